-- Notification channels, their routes and the log of every delivery attempt.

CREATE TABLE notification_channel (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  name             TEXT NOT NULL UNIQUE,
  type             TEXT NOT NULL,
  enabled          INTEGER NOT NULL DEFAULT 1,
  config_json      TEXT NOT NULL DEFAULT '{}',
  config_encrypted TEXT NOT NULL DEFAULT '',
  min_severity     TEXT NOT NULL DEFAULT 'warning',
  schedule_json    TEXT NOT NULL DEFAULT '',
  last_status      TEXT NOT NULL DEFAULT '',
  last_error       TEXT NOT NULL DEFAULT '',
  last_sent_at     INTEGER,
  created_at       INTEGER NOT NULL,
  updated_at       INTEGER NOT NULL
);

CREATE TABLE notification_route (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id    INTEGER NOT NULL REFERENCES notification_channel(id) ON DELETE CASCADE,
  matcher_kind  TEXT NOT NULL,
  matcher_value TEXT NOT NULL DEFAULT '',
  ord           INTEGER NOT NULL
);
CREATE INDEX idx_notification_route_channel ON notification_route (channel_id);

CREATE TABLE notification_log (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id   INTEGER,
  episode_id    INTEGER,
  channel_id    INTEGER REFERENCES notification_channel(id) ON DELETE SET NULL,
  channel_name  TEXT NOT NULL DEFAULT '',
  kind          TEXT NOT NULL DEFAULT '',
  ts            INTEGER NOT NULL,
  status        TEXT NOT NULL,
  attempt       INTEGER NOT NULL DEFAULT 1,
  error         TEXT NOT NULL DEFAULT '',
  response_code INTEGER,
  duration_ms   INTEGER
);
CREATE INDEX idx_notification_log_ts ON notification_log (ts DESC);
CREATE INDEX idx_notification_log_instance ON notification_log (instance_id, ts DESC);
CREATE INDEX idx_notification_log_channel ON notification_log (channel_id, ts DESC);

INSERT INTO setting (key, value) VALUES ('notification_log_retention_days', '30')
  ON CONFLICT (key) DO NOTHING;
