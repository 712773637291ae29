-- Rules of the service packs (databases, caches, proxies).
-- The feature was removed again by 0025, which deletes these rules; they are kept as placeholders
-- so that the rule ids they took stay taken and later rules keep the ids they always had.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 14)
INSERT INTO alert_rule (name, enabled, metric, aggregation, samples, violating_samples,
                        dealerting_samples, direction, crit_threshold, no_data_policy,
                        created_at, updated_at)
SELECT 'Service pack check ' || i, 0,
       CASE WHEN i <= 4 THEN 'pg.'
            WHEN i <= 7 THEN 'redis.'
            WHEN i <= 10 THEN 'mongo.'
            WHEN i <= 12 THEN 'haproxy.'
            ELSE 'nginx.' END || 'check_' || i,
       'last', 3, 2, 2, 'below', 0, 'ignore', unixepoch() * 1000, unixepoch() * 1000
FROM n ORDER BY i;
