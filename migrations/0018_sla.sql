-- Availability targets, computed from alert episodes, and the default fleet-wide target.

CREATE TABLE sla (
  id                  INTEGER PRIMARY KEY AUTOINCREMENT,
  name                TEXT NOT NULL,
  enabled             INTEGER NOT NULL DEFAULT 1,
  scope_kind          TEXT NOT NULL DEFAULT 'global',
  scope_value         TEXT NOT NULL DEFAULT '',
  target_pct          REAL NOT NULL DEFAULT 99.9,
  window_kind         TEXT NOT NULL DEFAULT 'rolling',
  window_days         INTEGER NOT NULL DEFAULT 30,
  counts              TEXT NOT NULL DEFAULT 'unavailable',
  exclude_maintenance INTEGER NOT NULL DEFAULT 1,
  created_at          INTEGER NOT NULL,
  updated_at          INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_sla_name ON sla (name);
CREATE INDEX idx_sla_enabled ON sla (enabled) WHERE enabled = 1;

-- Every evaluation reads episodes by time range.
CREATE INDEX idx_ep_window ON alert_episode (started_at, resolved_at);

INSERT INTO sla (name, enabled, scope_kind, scope_value, target_pct, window_kind, window_days,
                 counts, exclude_maintenance, created_at, updated_at)
VALUES ('Fleet availability', 1, 'global', '', 99.9, 'rolling', 30, 'unavailable', 1,
        unixepoch() * 1000, unixepoch() * 1000);
