-- Hosts, their current state, the series registry, settings and the first alert rule model.

CREATE TABLE host (
  id                 INTEGER PRIMARY KEY,
  hostname           TEXT NOT NULL UNIQUE,
  api_key            TEXT NOT NULL UNIQUE,
  tags               TEXT NOT NULL DEFAULT '',
  monitoring_enabled INTEGER NOT NULL DEFAULT 1,
  created_at         INTEGER NOT NULL
);

CREATE TABLE host_current (
  host_id        INTEGER PRIMARY KEY REFERENCES host(id) ON DELETE CASCADE,
  status         TEXT NOT NULL DEFAULT 'unknown',
  cpu_pct        REAL,
  mem_pct        REAL,
  swap_pct       REAL,
  load_1         REAL,
  load_per_core  REAL,
  max_fs_pct     REAL,
  max_fs_mount   TEXT,
  open_crit      INTEGER NOT NULL DEFAULT 0,
  open_warn      INTEGER NOT NULL DEFAULT 0,
  uptime_seconds INTEGER,
  last_seen      INTEGER NOT NULL,
  updated_at     INTEGER NOT NULL
);

CREATE TABLE volume_current (
  host_id              INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  mount                TEXT NOT NULL,
  device               TEXT,
  fstype               TEXT,
  size_bytes           INTEGER,
  used_bytes           INTEGER,
  used_pct             REAL,
  inodes_free_pct      REAL,
  growth_bytes_per_day REAL,
  hours_to_full        REAL,
  last_seen            INTEGER NOT NULL,
  PRIMARY KEY (host_id, mount)
);
CREATE INDEX idx_vol_used ON volume_current (used_pct DESC);

-- AUTOINCREMENT: samples outlive a deleted series row, so an id must never be handed out twice.
CREATE TABLE series (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id    INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  metric     TEXT NOT NULL,
  subkey     TEXT NOT NULL DEFAULT '',
  unit       TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  UNIQUE (host_id, metric, subkey)
);
CREATE INDEX idx_series_host ON series (host_id);

CREATE TABLE host_process_current (
  host_id   INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  pid       INTEGER NOT NULL,
  name      TEXT NOT NULL,
  state     TEXT NOT NULL DEFAULT '',
  cpu_pct   REAL NOT NULL DEFAULT 0,
  mem_bytes INTEGER NOT NULL DEFAULT 0,
  ts        INTEGER NOT NULL,
  PRIMARY KEY (host_id, pid)
);

CREATE TABLE setting (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- The first alert model: one threshold per metric, for one host or all of them.
CREATE TABLE alert_rule (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  host_id    INTEGER REFERENCES host(id) ON DELETE CASCADE,
  metric     TEXT NOT NULL,
  threshold  REAL NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE alert_event (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER REFERENCES alert_rule(id) ON DELETE CASCADE,
  host_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  ts      INTEGER NOT NULL,
  value   REAL,
  message TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_alert_event_v1_ts ON alert_event (ts DESC);
