-- Service checks and their rules.
-- The feature was removed again by 0025, which deletes these rules; they are kept as placeholders
-- so that the rule ids they took stay taken and later rules keep the ids they always had.
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
INSERT INTO alert_rule (name, enabled, metric, aggregation, samples, violating_samples,
                        dealerting_samples, direction, crit_threshold, no_data_policy,
                        created_at, updated_at)
SELECT 'Service check ' || i, 0, 'svc.check_' || i, 'last', 3, 2, 2, 'below', 0, 'ignore',
       unixepoch() * 1000, unixepoch() * 1000
FROM n ORDER BY i;
