-- Dashboards, their panels, panel queries and variables, and the shipped fleet dashboard
-- (laid out on the 24-column grid of the time).

CREATE TABLE dashboard (
  id                   INTEGER PRIMARY KEY AUTOINCREMENT,
  uid                  TEXT NOT NULL UNIQUE,
  title                TEXT NOT NULL,
  description          TEXT NOT NULL DEFAULT '',
  is_system            INTEGER NOT NULL DEFAULT 0,
  owner_user_id        INTEGER,
  folder_id            INTEGER,
  format_version       INTEGER NOT NULL DEFAULT 1,
  revision             INTEGER NOT NULL DEFAULT 1,
  time_from            TEXT NOT NULL DEFAULT 'now-6h',
  time_to              TEXT NOT NULL DEFAULT 'now',
  refresh_seconds      INTEGER,
  crosshair_sync       INTEGER NOT NULL DEFAULT 1,
  derived_from_uid     TEXT,
  derived_from_version INTEGER,
  tags_json            TEXT NOT NULL DEFAULT '[]',
  created_at           INTEGER NOT NULL,
  updated_at           INTEGER NOT NULL
);

CREATE TABLE panel (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  dashboard_id      INTEGER NOT NULL REFERENCES dashboard(id) ON DELETE CASCADE,
  panel_key         INTEGER NOT NULL,
  type              TEXT NOT NULL,
  title             TEXT NOT NULL DEFAULT '',
  description       TEXT NOT NULL DEFAULT '',
  grid_x            INTEGER NOT NULL,
  grid_y            INTEGER NOT NULL,
  grid_w            INTEGER NOT NULL,
  grid_h            INTEGER NOT NULL,
  parent_panel_id   INTEGER REFERENCES panel(id) ON DELETE CASCADE,
  repeat_var        TEXT,
  options_json      TEXT NOT NULL DEFAULT '{}',
  field_config_json TEXT NOT NULL DEFAULT '{}',
  UNIQUE (dashboard_id, panel_key)
);
CREATE INDEX idx_panel_dashboard ON panel (dashboard_id);
CREATE INDEX idx_panel_parent ON panel (parent_panel_id);

CREATE TABLE panel_query (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  panel_id   INTEGER NOT NULL REFERENCES panel(id) ON DELETE CASCADE,
  ref_id     TEXT NOT NULL,
  query_json TEXT NOT NULL,
  hidden     INTEGER NOT NULL DEFAULT 0,
  ord        INTEGER NOT NULL,
  UNIQUE (panel_id, ref_id)
);
CREATE INDEX idx_panel_query_panel ON panel_query (panel_id);

CREATE TABLE dashboard_variable (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  dashboard_id INTEGER NOT NULL REFERENCES dashboard(id) ON DELETE CASCADE,
  name         TEXT NOT NULL,
  label        TEXT NOT NULL DEFAULT '',
  type         TEXT NOT NULL,
  resolver     TEXT NOT NULL DEFAULT '',
  resolver_arg TEXT NOT NULL DEFAULT '',
  multi        INTEGER NOT NULL DEFAULT 0,
  include_all  INTEGER NOT NULL DEFAULT 0,
  all_value    TEXT NOT NULL DEFAULT '',
  current_json TEXT NOT NULL DEFAULT 'null',
  options_json TEXT NOT NULL DEFAULT '[]',
  ord          INTEGER NOT NULL,
  UNIQUE (dashboard_id, name)
);
CREATE INDEX idx_dashvar_dashboard ON dashboard_variable (dashboard_id);

INSERT INTO dashboard (uid, title, description, is_system, format_version, revision, time_from,
                       time_to, refresh_seconds, crosshair_sync, tags_json, created_at, updated_at)
VALUES ('ombra-fleet-health', 'Fleet health',
        'Shipped with Ombra. Clone it with "Save as" to make it yours.',
        1, 1, 1, 'now-6h', 'now', 60, 2, '["shipped"]', unixepoch() * 1000, unixepoch() * 1000);

INSERT INTO panel (dashboard_id, panel_key, type, title, grid_x, grid_y, grid_w, grid_h,
                   options_json, field_config_json)
SELECT d.id, p.panel_key, p.type, p.title, p.grid_x, p.grid_y, p.grid_w, p.grid_h, p.options,
       p.field_config
FROM dashboard d,
     (SELECT 1 AS panel_key, 'timeseries' AS type, 'CPU — busiest hosts' AS title, 0 AS grid_x,
             0 AS grid_y, 12 AS grid_w, 8 AS grid_h, '{"legend":"list"}' AS options,
             '{"unit":"percent","min":0,"max":100}' AS field_config
      UNION ALL
      SELECT 2, 'timeseries', 'Memory — busiest hosts', 12, 0, 12, 8, '{"legend":"list"}',
             '{"unit":"percent","min":0,"max":100}'
      UNION ALL
      SELECT 3, 'topn', 'Fullest filesystems', 0, 8, 12, 8, '{"limit":10}', '{"unit":"percent"}'
      UNION ALL
      SELECT 4, 'alertlist', 'Open alerts', 12, 8, 12, 8, '{"limit":10}', '{}') AS p
WHERE d.uid = 'ombra-fleet-health'
ORDER BY p.panel_key;

INSERT INTO panel_query (panel_id, ref_id, query_json, hidden, ord)
SELECT p.id, 'A', q.query_json, 0, 0
FROM panel p
JOIN dashboard d ON d.id = p.dashboard_id
JOIN (SELECT 1 AS panel_key, '{"kind":"top_hosts","metric":"cpu.usage_pct","limit":5}' AS query_json
      UNION ALL SELECT 2, '{"kind":"top_hosts","metric":"mem.used_pct","limit":5}'
      UNION ALL SELECT 3, '{"kind":"top_volumes","limit":10}'
      UNION ALL SELECT 4, '{"kind":"open_alerts","limit":10}') AS q ON q.panel_key = p.panel_key
WHERE d.uid = 'ombra-fleet-health'
ORDER BY p.panel_key;
