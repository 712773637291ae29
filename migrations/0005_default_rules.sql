-- Size-scaled filesystem thresholds and the default rules of a new installation.

ALTER TABLE alert_rule ADD COLUMN size_scaling_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE alert_rule ADD COLUMN magic_factor REAL NOT NULL DEFAULT 0.8;
ALTER TABLE alert_rule ADD COLUMN magic_normsize_gb REAL NOT NULL DEFAULT 20;
ALTER TABLE alert_rule ADD COLUMN magic_warn_floor REAL NOT NULL DEFAULT 50;
ALTER TABLE alert_rule ADD COLUMN magic_crit_floor REAL NOT NULL DEFAULT 60;

INSERT INTO alert_rule (name, description, metric, aggregation, window_seconds, samples,
                        violating_samples, dealerting_samples, direction, warn_threshold,
                        warn_recovery, crit_threshold, crit_recovery, no_data_policy,
                        created_at, updated_at)
VALUES
  ('CPU usage',
   'Sustained CPU saturation. 95% for critical rather than 90%: modern multi-core machines run hot without being in trouble.',
   'cpu.usage_pct', 'avg', 0, 10, 6, 5, 'above', 85, 80, 95, 90, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Memory usage',
   'Memory pressure, measured from MemAvailable rather than MemTotal - MemFree, so page cache does not count as used.',
   'mem.used_pct', 'avg', 0, 10, 6, 5, 'above', 85, 80, 95, 90, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Swap usage',
   'Sustained swapping is the signal; a spike is not. Ten minutes of it before anyone is told.',
   'swap.used_pct', 'avg', 0, 20, 12, 5, 'above', 50, 45, 80, 75, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Load average per core',
   'Load normalised by core count. A raw load of 8 is fine on 32 cores and a fire on 2.',
   'load.per_core', 'avg', 0, 10, 6, 5, 'above', 2.0, 1.7, 4.0, 3.5, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Filesystem usage',
   'Percent used. 80 for a warning and 90 for critical is where most monitoring setups end up after a few years of tuning.',
   'fs.used_pct', 'avg', 0, 5, 3, 5, 'above', 80, 75, 90, 85, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Filesystem inodes',
   'Inodes remaining. Running out of them with most of the space free is a genuinely confusing outage.',
   'fs.inodes_free_pct', 'avg', 0, 5, 3, 5, 'below', 10, 15, 5, 8, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Filesystem free space',
   'A last-ditch rule in absolute terms. 90% of a 10 TB volume is a terabyte of headroom; 90% of a 20 GB volume is about to break something.',
   'fs.free_bytes', 'avg', 0, 5, 3, 5, 'below', NULL, NULL, 3221225472, 4294967296, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000);
