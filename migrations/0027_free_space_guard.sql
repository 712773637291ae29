-- The absolute free-space rule fires only on volumes that are also mostly full, so a big volume
-- with a few GB left but most of it free does not page. Rules that someone changed keep theirs.

UPDATE alert_rule
SET guard_metric = 'fs.used_pct',
    guard_direction = 'above',
    guard_warn_threshold = 80,
    guard_crit_threshold = 80,
    updated_at = unixepoch() * 1000
WHERE metric = 'fs.free_bytes'
  AND name = 'Filesystem free space'
  AND crit_threshold = 3221225472
  AND (guard_metric IS NULL OR guard_metric = '');
