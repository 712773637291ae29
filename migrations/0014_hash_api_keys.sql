-- Agent keys are kept as SHA-256 digests. Existing plain keys are hashed by the start-up repair,
-- which also rewrites the file so that no freed page keeps them.

ALTER TABLE host ADD COLUMN api_key_hash TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_host_api_key_hash ON host (api_key_hash);
