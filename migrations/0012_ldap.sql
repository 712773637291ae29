-- Directory sign-in settings, group-to-role rules and personal access tokens.

CREATE TABLE directory_config (
  id                   INTEGER PRIMARY KEY CHECK (id = 1),
  enabled              INTEGER NOT NULL DEFAULT 0,
  preset               TEXT NOT NULL DEFAULT 'ad',
  host                 TEXT NOT NULL DEFAULT '',
  port                 INTEGER NOT NULL DEFAULT 389,
  tls_mode             TEXT NOT NULL DEFAULT 'starttls',
  ca_cert              TEXT NOT NULL DEFAULT '',
  insecure_skip_verify INTEGER NOT NULL DEFAULT 0,
  bind_dn              TEXT NOT NULL DEFAULT '',
  bind_password        TEXT NOT NULL DEFAULT '',
  base_dn              TEXT NOT NULL DEFAULT '',
  user_filter          TEXT NOT NULL DEFAULT '',
  group_filter         TEXT NOT NULL DEFAULT '',
  attr_username        TEXT NOT NULL DEFAULT 'sAMAccountName',
  attr_display         TEXT NOT NULL DEFAULT 'displayName',
  attr_email           TEXT NOT NULL DEFAULT 'mail',
  attr_groups          TEXT NOT NULL DEFAULT 'memberOf',
  group_cache_minutes  INTEGER NOT NULL DEFAULT 15,
  default_role         TEXT NOT NULL DEFAULT 'viewer',
  require_group        INTEGER NOT NULL DEFAULT 0,
  last_test_at         INTEGER,
  last_test_error      TEXT NOT NULL DEFAULT '',
  updated_at           INTEGER NOT NULL
);

CREATE TABLE group_role (
  id       INTEGER PRIMARY KEY AUTOINCREMENT,
  provider TEXT NOT NULL DEFAULT 'ldap',
  pattern  TEXT NOT NULL,
  role     TEXT NOT NULL,
  ord      INTEGER NOT NULL
);
CREATE INDEX idx_group_role_ord ON group_role (ord);

CREATE TABLE api_token (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  name         TEXT NOT NULL,
  token_hash   TEXT NOT NULL UNIQUE,
  hint         TEXT NOT NULL DEFAULT '',
  role         TEXT NOT NULL,
  user_id      INTEGER REFERENCES app_user(id) ON DELETE CASCADE,
  created_at   INTEGER NOT NULL,
  created_by   TEXT NOT NULL DEFAULT '',
  expires_at   INTEGER,
  last_used_at INTEGER,
  revoked_at   INTEGER
);
CREATE INDEX idx_api_token_user ON api_token (user_id);
