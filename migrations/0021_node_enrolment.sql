-- Who enrolled a host (removed again by 0025).

ALTER TABLE host ADD COLUMN enrolled_by TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_host_enrolled_by ON host (enrolled_by);
