-- Host parents, close reasons, and indexes for the alert lifecycle.

ALTER TABLE host ADD COLUMN parent_host_id INTEGER REFERENCES host(id) ON DELETE SET NULL;
CREATE INDEX idx_host_parent ON host (parent_host_id);

CREATE TABLE host_parent (
  host_id   INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  parent_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  PRIMARY KEY (host_id, parent_id),
  CHECK (host_id <> parent_id)
);
CREATE INDEX idx_host_parent_parent ON host_parent (parent_id);

ALTER TABLE host_current ADD COLUMN in_maintenance INTEGER NOT NULL DEFAULT 0;

CREATE TABLE IF NOT EXISTS close_reason (
  code             TEXT PRIMARY KEY,
  label            TEXT NOT NULL,
  guard_seconds    INTEGER NOT NULL,
  requires_comment INTEGER NOT NULL DEFAULT 0,
  sort_order       INTEGER NOT NULL
);
INSERT OR IGNORE INTO close_reason (code, label, guard_seconds, requires_comment, sort_order) VALUES
  ('fixed', 'Fixed — the underlying problem was resolved', 900, 0, 1),
  ('expected', 'Expected — known or planned behaviour', 86400, 0, 2),
  ('false_positive', 'False positive — the rule is wrong', 0, 0, 3),
  ('wont_fix', 'Won''t fix — real but accepted', 604800, 0, 4),
  ('duplicate', 'Duplicate — covered by another alert', 86400, 0, 5),
  ('other', 'Other', 3600, 1, 6);

CREATE INDEX idx_ai_closed ON alert_instance (closed_at) WHERE closed_at IS NOT NULL;
CREATE INDEX idx_ai_snoozed ON alert_instance (snooze_until) WHERE snooze_until IS NOT NULL;
