-- What the agent last reported about itself, and entity and state columns on the first event log.

ALTER TABLE host ADD COLUMN ip_address TEXT NOT NULL DEFAULT '';
ALTER TABLE host ADD COLUMN os_name TEXT NOT NULL DEFAULT '';
ALTER TABLE host ADD COLUMN kernel TEXT NOT NULL DEFAULT '';
ALTER TABLE host ADD COLUMN agent_version TEXT NOT NULL DEFAULT '';
ALTER TABLE host ADD COLUMN interval_seconds INTEGER NOT NULL DEFAULT 30;

ALTER TABLE alert_event ADD COLUMN entity_type TEXT NOT NULL DEFAULT 'host';
ALTER TABLE alert_event ADD COLUMN entity_id TEXT NOT NULL DEFAULT '';
ALTER TABLE alert_event ADD COLUMN from_state TEXT NOT NULL DEFAULT '';
ALTER TABLE alert_event ADD COLUMN to_state TEXT NOT NULL DEFAULT '';
