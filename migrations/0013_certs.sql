-- Certificate monitors and their newest evaluation (later folded into endpoints).

CREATE TABLE cert_monitor (
  id                     INTEGER PRIMARY KEY AUTOINCREMENT,
  url                    TEXT NOT NULL,
  name                   TEXT NOT NULL DEFAULT '',
  enabled                INTEGER NOT NULL DEFAULT 1,
  check_interval_seconds INTEGER NOT NULL DEFAULT 3600,
  verify_chain           INTEGER NOT NULL DEFAULT 1,
  allow_self_signed      INTEGER NOT NULL DEFAULT 0,
  ignore_expiry          INTEGER NOT NULL DEFAULT 0,
  warn_days              REAL NOT NULL DEFAULT 14,
  crit_days              REAL NOT NULL DEFAULT 7,
  info_days              REAL NOT NULL DEFAULT 30,
  emerg_days             REAL NOT NULL DEFAULT 1,
  warn_fraction          REAL NOT NULL DEFAULT 0.33,
  fresh_hours            REAL NOT NULL DEFAULT 0,
  host_id                INTEGER REFERENCES host(id) ON DELETE SET NULL,
  ca_cert                TEXT NOT NULL DEFAULT '',
  server_name            TEXT NOT NULL DEFAULT '',
  check_domain           INTEGER NOT NULL DEFAULT 0,
  created_at             INTEGER NOT NULL,
  updated_at             INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_cert_monitor_url ON cert_monitor (url);
CREATE INDEX idx_cert_monitor_host ON cert_monitor (host_id);

CREATE TABLE cert_state (
  monitor_id        INTEGER PRIMARY KEY REFERENCES cert_monitor(id) ON DELETE CASCADE,
  subject           TEXT NOT NULL DEFAULT '',
  issuer            TEXT NOT NULL DEFAULT '',
  serial            TEXT NOT NULL DEFAULT '',
  not_before        INTEGER,
  not_after         INTEGER,
  sans_json         TEXT NOT NULL DEFAULT '[]',
  sig_algorithm     TEXT NOT NULL DEFAULT '',
  key_bits          INTEGER NOT NULL DEFAULT 0,
  tls_version       TEXT NOT NULL DEFAULT '',
  chain_valid       INTEGER NOT NULL DEFAULT 0,
  chain_error       TEXT NOT NULL DEFAULT '',
  hostname_matches  INTEGER NOT NULL DEFAULT 0,
  hostname_error    TEXT NOT NULL DEFAULT '',
  self_signed       INTEGER NOT NULL DEFAULT 0,
  chain_json        TEXT NOT NULL DEFAULT '[]',
  chain_tier        TEXT NOT NULL DEFAULT '',
  tier              TEXT NOT NULL DEFAULT '',
  days_left         REAL,
  threshold         REAL,
  reason            TEXT NOT NULL DEFAULT '',
  weak_json         TEXT NOT NULL DEFAULT '[]',
  domain            TEXT NOT NULL DEFAULT '',
  domain_registrar  TEXT NOT NULL DEFAULT '',
  domain_expires    INTEGER,
  domain_tier       TEXT NOT NULL DEFAULT '',
  domain_error      TEXT NOT NULL DEFAULT '',
  domain_checked_at INTEGER,
  last_checked      INTEGER,
  last_error        TEXT NOT NULL DEFAULT ''
);
