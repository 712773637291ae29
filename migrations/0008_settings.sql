-- The audit log of settings changes, also the system's audit log of security events.

CREATE TABLE setting_audit (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  key        TEXT NOT NULL,
  old_value  TEXT,
  new_value  TEXT NOT NULL,
  changed_by TEXT NOT NULL DEFAULT '',
  changed_at INTEGER NOT NULL
);
CREATE INDEX idx_setting_audit_at ON setting_audit (changed_at DESC);
CREATE INDEX idx_setting_audit_key ON setting_audit (key, changed_at DESC);
