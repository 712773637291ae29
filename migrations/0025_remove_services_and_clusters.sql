-- Service checks and clusters are gone: their rules (also rules that users added on those
-- metrics; instances and episodes follow by cascade), their series, availability targets of the
-- service scope and cluster hosts are deleted, and host.enrolled_by is dropped.

DELETE FROM alert_rule
WHERE metric GLOB 'svc.*' OR metric GLOB 'pg.*' OR metric GLOB 'redis.*' OR metric GLOB 'mongo.*'
   OR metric GLOB 'oracle.*' OR metric GLOB 'haproxy.*' OR metric GLOB 'nginx.*'
   OR metric GLOB 'k8s.*';

DELETE FROM series
WHERE metric GLOB 'svc.*' OR metric GLOB 'pg.*' OR metric GLOB 'redis.*' OR metric GLOB 'mongo.*'
   OR metric GLOB 'oracle.*' OR metric GLOB 'haproxy.*' OR metric GLOB 'nginx.*'
   OR metric GLOB 'k8s.*';

DELETE FROM sla WHERE scope_kind = 'service_type';

DELETE FROM host WHERE kind = 'cluster';

DROP INDEX IF EXISTS idx_host_enrolled_by;
ALTER TABLE host DROP COLUMN enrolled_by;
