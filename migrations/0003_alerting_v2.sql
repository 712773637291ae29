-- The second alert model: rules with N-of-M windows and recovery levels, durable instances per
-- rule and entity, firing episodes, an append-only event log and maintenance windows. The first
-- model's tables are kept aside, read by nothing.

ALTER TABLE alert_rule RENAME TO alert_rule_v1;
ALTER TABLE alert_event RENAME TO alert_event_v1;

CREATE TABLE alert_rule (
  id                                INTEGER PRIMARY KEY AUTOINCREMENT,
  name                              TEXT NOT NULL,
  description                       TEXT,
  enabled                           INTEGER NOT NULL DEFAULT 1,
  builtin                           INTEGER NOT NULL DEFAULT 0,
  metric                            TEXT NOT NULL,
  scope_kind                        TEXT NOT NULL DEFAULT 'global',
  scope_value                       TEXT,
  instance_selector                 TEXT,
  aggregation                       TEXT NOT NULL DEFAULT 'avg',
  window_seconds                    INTEGER NOT NULL DEFAULT 0,
  samples                           INTEGER NOT NULL DEFAULT 5,
  violating_samples                 INTEGER NOT NULL DEFAULT 3,
  dealerting_samples                INTEGER NOT NULL DEFAULT 5,
  direction                         TEXT NOT NULL DEFAULT 'above',
  warn_threshold                    REAL,
  crit_threshold                    REAL,
  warn_threshold_hi                 REAL,
  crit_threshold_hi                 REAL,
  warn_recovery                     REAL,
  crit_recovery                     REAL,
  guard_metric                      TEXT,
  guard_direction                   TEXT,
  guard_warn_threshold              REAL,
  guard_crit_threshold              REAL,
  no_data_policy                    TEXT NOT NULL DEFAULT 'alert',
  no_data_after_seconds             INTEGER,
  notifications_enabled             INTEGER NOT NULL DEFAULT 1,
  first_notification_delay_seconds  INTEGER NOT NULL DEFAULT 0,
  renotify_interval_seconds         INTEGER,
  severity_cap                      TEXT,
  auto_resolve_after_seconds        INTEGER,
  reopen_guard_seconds              INTEGER NOT NULL DEFAULT 0,
  reopen_guard_break_on_escalation  INTEGER NOT NULL DEFAULT 1,
  new_instance_grace_seconds        INTEGER NOT NULL DEFAULT 600,
  flap_detection                    INTEGER NOT NULL DEFAULT 1,
  created_at                        INTEGER NOT NULL,
  updated_at                        INTEGER NOT NULL,
  CHECK (violating_samples BETWEEN 1 AND samples),
  CHECK (dealerting_samples BETWEEN 1 AND samples),
  CHECK (direction IN ('above','below','outside')),
  CHECK (aggregation IN ('avg','min','max','p95','last')),
  CHECK (scope_kind IN ('global','host','host_group','tag')),
  CHECK (no_data_policy IN ('alert','ok','keep_last','ignore'))
);
CREATE INDEX idx_rule_enabled_metric ON alert_rule (enabled, metric);

CREATE TABLE alert_rule_override (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id         INTEGER NOT NULL REFERENCES alert_rule(id) ON DELETE CASCADE,
  entity_selector TEXT NOT NULL,
  host_id         INTEGER REFERENCES host(id) ON DELETE CASCADE,
  warn_threshold  REAL,
  crit_threshold  REAL,
  warn_recovery   REAL,
  crit_recovery   REAL,
  enabled         INTEGER NOT NULL DEFAULT 1,
  UNIQUE (rule_id, host_id, entity_selector)
);

CREATE TABLE alert_instance (
  id                        INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id                   INTEGER NOT NULL REFERENCES alert_rule(id) ON DELETE CASCADE,
  entity_type               TEXT NOT NULL CHECK (entity_type IN ('host','volume','interface')),
  entity_id                 TEXT NOT NULL,
  host_id                   INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  entity_label              TEXT,
  discovered_at             INTEGER NOT NULL,
  state                     TEXT NOT NULL
                            CHECK (state IN ('ok','pending','warning','critical','unreachable','no_data')),
  previous_state            TEXT,
  state_since               INTEGER NOT NULL,
  last_eval_at              INTEGER NOT NULL,
  last_sample_at            INTEGER,
  last_value                REAL,
  current_episode_id        INTEGER REFERENCES alert_episode(id) ON DELETE SET NULL,
  sample_window             TEXT NOT NULL DEFAULT '[]',
  dealert_count             INTEGER NOT NULL DEFAULT 0,
  flap_buffer               INTEGER NOT NULL DEFAULT 0,
  is_flapping               INTEGER NOT NULL DEFAULT 0,
  ack_by                    TEXT,
  ack_at                    INTEGER,
  ack_comment               TEXT,
  ack_sticky                INTEGER NOT NULL DEFAULT 1,
  ack_expires_at            INTEGER,
  snooze_until              INTEGER,
  snooze_by                 TEXT,
  snooze_reason             TEXT,
  suppressed_by_maintenance INTEGER NOT NULL DEFAULT 0,
  suppressed_by_dependency  INTEGER NOT NULL DEFAULT 0,
  closed_at                 INTEGER,
  closed_by                 TEXT,
  close_reason_code         TEXT,
  close_comment             TEXT,
  close_state               TEXT,
  reopen_not_before         INTEGER,
  UNIQUE (rule_id, entity_type, entity_id)
);
CREATE INDEX idx_ai_host_state ON alert_instance (host_id, state);
CREATE INDEX idx_ai_open ON alert_instance (state, host_id) WHERE state != 'ok' AND closed_at IS NULL;
CREATE INDEX idx_ai_rule ON alert_instance (rule_id);

CREATE TABLE alert_episode (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id       INTEGER NOT NULL REFERENCES alert_instance(id) ON DELETE CASCADE,
  rule_id           INTEGER NOT NULL,
  host_id           INTEGER NOT NULL,
  entity_label      TEXT,
  started_at        INTEGER NOT NULL,
  resolved_at       INTEGER,
  resolution        TEXT,
  worst_state       TEXT NOT NULL,
  worst_value       REAL,
  notified          INTEGER NOT NULL DEFAULT 0,
  notify_count      INTEGER NOT NULL DEFAULT 0,
  last_notified_at  INTEGER,
  acked_at          INTEGER,
  close_reason_code TEXT
);
CREATE INDEX idx_ep_open ON alert_episode (resolved_at) WHERE resolved_at IS NULL;
CREATE INDEX idx_ep_rule_time ON alert_episode (rule_id, started_at DESC);
CREATE INDEX idx_ep_instance ON alert_episode (instance_id, started_at DESC);

-- Append-only: rows are never changed or deleted, and keep the rule and entity names they had.
CREATE TABLE alert_event (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id  INTEGER REFERENCES alert_instance(id) ON DELETE SET NULL,
  episode_id   INTEGER,
  rule_name    TEXT NOT NULL,
  entity_label TEXT NOT NULL,
  host_id      INTEGER,
  ts           INTEGER NOT NULL,
  kind         TEXT NOT NULL,
  from_state   TEXT,
  to_state     TEXT,
  actor        TEXT,
  value        REAL,
  detail       TEXT
);
CREATE INDEX idx_ae_instance_ts ON alert_event (instance_id, ts DESC);
CREATE INDEX idx_ae_ts ON alert_event (ts DESC);

CREATE TABLE maintenance_window (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  name          TEXT NOT NULL,
  matcher_kind  TEXT NOT NULL CHECK (matcher_kind IN ('all','host','host_group','tag','rule')),
  matcher_value TEXT,
  mode          TEXT NOT NULL DEFAULT 'suppress_notify'
                CHECK (mode IN ('suppress_notify','suppress_detect','no_collect')),
  starts_at     INTEGER NOT NULL,
  ends_at       INTEGER NOT NULL,
  rrule         TEXT,
  created_by    TEXT,
  comment       TEXT
);
CREATE INDEX idx_mw_window ON maintenance_window (starts_at, ends_at);

CREATE TABLE metric_ema_state (
  host_id      INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  subkey       TEXT NOT NULL DEFAULT '',
  metric       TEXT NOT NULL,
  last_value   REAL,
  last_ts      INTEGER,
  rate_avg     REAL,
  sample_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (host_id, subkey, metric)
);

-- Rules of the first model become critical thresholds of the new one.
INSERT INTO alert_rule (name, description, metric, scope_kind, scope_value, direction,
                        crit_threshold, created_at, updated_at)
SELECT CASE metric
         WHEN 'cpu_pct' THEN 'CPU usage'
         WHEN 'mem_pct' THEN 'Memory usage'
         WHEN 'disk_pct' THEN 'Filesystem usage'
         WHEN 'load_1' THEN 'Load average (1m)'
         WHEN 'load_5' THEN 'Load average (5m)'
         WHEN 'load_15' THEN 'Load average (15m)'
         ELSE metric END,
       'Carried over from the pre-v2 alerting model on upgrade.',
       CASE metric
         WHEN 'cpu_pct' THEN 'cpu.usage_pct'
         WHEN 'mem_pct' THEN 'mem.used_pct'
         WHEN 'disk_pct' THEN 'fs.used_pct'
         WHEN 'load_1' THEN 'load.1'
         WHEN 'load_5' THEN 'load.5'
         WHEN 'load_15' THEN 'load.15'
         ELSE metric END,
       CASE WHEN host_id IS NULL THEN 'global' ELSE 'host' END,
       CASE WHEN host_id IS NULL THEN NULL ELSE CAST(host_id AS TEXT) END,
       'above', threshold, created_at, created_at
FROM alert_rule_v1
ORDER BY id;

INSERT INTO alert_rule (name, description, builtin, metric, aggregation, window_seconds, samples,
                        violating_samples, dealerting_samples, direction, no_data_policy,
                        created_at, updated_at)
VALUES ('Agent not reporting',
        'Fires when a host stops sending data. Cannot be deleted, only disabled.',
        1, 'host.reachable', 'last', 0, 1, 1, 1, 'above', 'alert',
        unixepoch() * 1000, unixepoch() * 1000);
