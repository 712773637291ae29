-- Built-in rules over the probe series of endpoints.

INSERT INTO alert_rule (name, description, builtin, metric, aggregation, window_seconds, samples,
                        violating_samples, dealerting_samples, direction, warn_threshold,
                        crit_threshold, no_data_policy, created_at, updated_at)
VALUES
  ('Endpoint not responding',
   'Fires when an HTTP check fails. Two failed probes out of three, so a single blip does not page.',
   1, 'http.up', 'last', 0, 3, 2, 2, 'below', NULL, 0, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('TCP endpoint not responding',
   'Fires when a TCP port check fails. Two failed probes out of three.',
   1, 'tcp.up', 'last', 0, 3, 2, 2, 'below', NULL, 0, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000),
  ('Certificate expiring',
   'Fires 14 days before a monitored certificate expires, and escalates at 7. Renewal that was supposed to be automatic has already failed by then.',
   1, 'tls.days_remaining', 'last', 0, 1, 1, 1, 'below', 14, 7, 'ignore',
   unixepoch() * 1000, unixepoch() * 1000);
