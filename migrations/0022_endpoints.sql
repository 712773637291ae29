-- Outside targets probed by the server itself. Each is a host of kind "endpoint"; its probe
-- settings and its newest result live in separate tables so a probe never touches a row that a
-- form is editing.

CREATE TABLE endpoint (
  host_id          INTEGER PRIMARY KEY REFERENCES host(id) ON DELETE CASCADE,
  url              TEXT NOT NULL,
  method           TEXT NOT NULL DEFAULT 'GET',
  expect_status    INTEGER NOT NULL DEFAULT 0,
  keyword          TEXT NOT NULL DEFAULT '',
  keyword_absent   INTEGER NOT NULL DEFAULT 0,
  check_http       INTEGER NOT NULL DEFAULT 1,
  check_tcp        INTEGER NOT NULL DEFAULT 0,
  check_tls        INTEGER NOT NULL DEFAULT 1,
  tcp_port         INTEGER NOT NULL DEFAULT 0,
  interval_seconds INTEGER NOT NULL DEFAULT 60,
  timeout_seconds  INTEGER NOT NULL DEFAULT 10,
  follow_redirects INTEGER NOT NULL DEFAULT 1,
  verify_tls       INTEGER NOT NULL DEFAULT 1,
  enabled          INTEGER NOT NULL DEFAULT 1,
  created_at       INTEGER NOT NULL,
  CHECK (interval_seconds >= 10),
  CHECK (timeout_seconds >= 1 AND timeout_seconds <= 120)
);
CREATE INDEX idx_endpoint_enabled ON endpoint (enabled);

CREATE TABLE endpoint_current (
  host_id      INTEGER PRIMARY KEY REFERENCES host(id) ON DELETE CASCADE,
  up           INTEGER NOT NULL DEFAULT 0,
  status       INTEGER NOT NULL DEFAULT 0,
  latency_ms   REAL NOT NULL DEFAULT 0,
  error        TEXT NOT NULL DEFAULT '',
  keyword_ok   INTEGER NOT NULL DEFAULT 1,
  tcp_up       INTEGER NOT NULL DEFAULT 0,
  tls_days     REAL NOT NULL DEFAULT 0,
  tls_issuer   TEXT NOT NULL DEFAULT '',
  tls_error    TEXT NOT NULL DEFAULT '',
  last_checked INTEGER NOT NULL DEFAULT 0,
  next_due     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_endpoint_due ON endpoint_current (next_due);
