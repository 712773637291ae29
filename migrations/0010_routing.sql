-- Per-channel subject and body templates; empty means the default rendering.

ALTER TABLE notification_channel ADD COLUMN subject_template TEXT NOT NULL DEFAULT '';
ALTER TABLE notification_channel ADD COLUMN body_template TEXT NOT NULL DEFAULT '';
