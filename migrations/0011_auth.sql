-- Accounts and browser sessions. Only digests of session tokens are stored.

CREATE TABLE app_user (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  username      TEXT NOT NULL UNIQUE COLLATE NOCASE,
  provider      TEXT NOT NULL DEFAULT 'local',
  subject       TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL DEFAULT '',
  display_name  TEXT NOT NULL DEFAULT '',
  email         TEXT NOT NULL DEFAULT '',
  role          TEXT NOT NULL DEFAULT 'viewer',
  enabled       INTEGER NOT NULL DEFAULT 1,
  theme         TEXT NOT NULL DEFAULT 'system',
  timezone      TEXT NOT NULL DEFAULT '',
  default_range TEXT NOT NULL DEFAULT '',
  last_login_at INTEGER,
  created_at    INTEGER NOT NULL,
  updated_at    INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_user_provider_subject ON app_user (provider, subject) WHERE subject <> '';

CREATE TABLE session (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  token_hash   TEXT NOT NULL UNIQUE,
  user_id      INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
  user_agent   TEXT NOT NULL DEFAULT '',
  ip           TEXT NOT NULL DEFAULT '',
  created_at   INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at   INTEGER NOT NULL
);
CREATE INDEX idx_session_user ON session (user_id);
CREATE INDEX idx_session_expires ON session (expires_at);

INSERT INTO setting (key, value) VALUES ('session_lifetime_hours', '720')
  ON CONFLICT (key) DO NOTHING;
