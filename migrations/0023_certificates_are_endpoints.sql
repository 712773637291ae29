-- Certificate monitors become endpoints: each monitor turns into a host of kind "endpoint" with
-- an endpoint row that runs only the TLS check, and its certificate state is re-keyed by host.

ALTER TABLE endpoint ADD COLUMN cert_interval_seconds INTEGER NOT NULL DEFAULT 3600;
ALTER TABLE endpoint ADD COLUMN allow_self_signed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE endpoint ADD COLUMN ignore_expiry INTEGER NOT NULL DEFAULT 0;
ALTER TABLE endpoint ADD COLUMN info_days REAL NOT NULL DEFAULT 30;
ALTER TABLE endpoint ADD COLUMN warn_days REAL NOT NULL DEFAULT 14;
ALTER TABLE endpoint ADD COLUMN crit_days REAL NOT NULL DEFAULT 7;
ALTER TABLE endpoint ADD COLUMN emerg_days REAL NOT NULL DEFAULT 1;
ALTER TABLE endpoint ADD COLUMN warn_fraction REAL NOT NULL DEFAULT 0.33;
ALTER TABLE endpoint ADD COLUMN fresh_hours REAL NOT NULL DEFAULT 0;
ALTER TABLE endpoint ADD COLUMN ca_cert TEXT NOT NULL DEFAULT '';
ALTER TABLE endpoint ADD COLUMN server_name TEXT NOT NULL DEFAULT '';
ALTER TABLE endpoint ADD COLUMN check_domain INTEGER NOT NULL DEFAULT 0;
ALTER TABLE endpoint ADD COLUMN attached_host_id INTEGER REFERENCES host(id) ON DELETE SET NULL;

-- New host ids above the highest existing one, in monitor id order.
CREATE TABLE cert_migration_map (
  monitor_id INTEGER PRIMARY KEY,
  host_id    INTEGER NOT NULL
);
INSERT INTO cert_migration_map (monitor_id, host_id)
SELECT id, (SELECT COALESCE(MAX(id), 0) FROM host) + ROW_NUMBER() OVER (ORDER BY id)
FROM cert_monitor
ORDER BY id;

-- Hosts are made one monitor at a time (a trigger per queued monitor), so that each name is
-- tested against the existing hosts and against the names the earlier monitors received: the
-- trimmed name (or the URL when it is blank) cut to 200 characters; when that is taken, the name
-- followed by " (certificate N)"; when that is taken too, "certificate-monitor-N".
CREATE TABLE cert_migration_queue (monitor_id INTEGER PRIMARY KEY);
CREATE TRIGGER cert_migration_make_host AFTER INSERT ON cert_migration_queue
BEGIN
  INSERT INTO host (id, hostname, api_key, api_key_hash, tags, monitoring_enabled, created_at, kind)
  SELECT mp.host_id,
         CASE
           WHEN NOT EXISTS (SELECT 1 FROM host h WHERE h.hostname = nm.base) THEN nm.base
           WHEN NOT EXISTS (SELECT 1 FROM host h
                            WHERE h.hostname = nm.base || ' (certificate ' || m.id || ')')
             THEN nm.base || ' (certificate ' || m.id || ')'
           ELSE 'certificate-monitor-' || m.id
         END,
         'migrated-certificate:' || m.id, 'migrated-certificate:' || m.id, '', 1, m.created_at,
         'endpoint'
  FROM cert_monitor m
  JOIN cert_migration_map mp ON mp.monitor_id = m.id
  JOIN (SELECT c.id AS id,
               substr(CASE WHEN trim(c.name, ' ' || char(9, 10, 11, 12, 13)) = '' THEN c.url
                           ELSE trim(c.name, ' ' || char(9, 10, 11, 12, 13)) END, 1, 200) AS base
        FROM cert_monitor c) nm ON nm.id = m.id
  WHERE m.id = NEW.monitor_id;
END;
INSERT INTO cert_migration_queue (monitor_id)
SELECT monitor_id FROM cert_migration_map ORDER BY monitor_id;
DROP TRIGGER cert_migration_make_host;
DROP TABLE cert_migration_queue;

INSERT INTO endpoint (host_id, url, method, expect_status, keyword, keyword_absent, check_http,
                      check_tcp, check_tls, tcp_port, interval_seconds, timeout_seconds,
                      follow_redirects, verify_tls, enabled, created_at, cert_interval_seconds,
                      allow_self_signed, ignore_expiry, info_days, warn_days, crit_days,
                      emerg_days, warn_fraction, fresh_hours, ca_cert, server_name, check_domain,
                      attached_host_id)
SELECT mp.host_id, m.url, 'GET', 0, '', 0, 0, 0, 1, 0, MAX(m.check_interval_seconds, 60), 10, 1,
       m.verify_chain, m.enabled, m.created_at, MAX(m.check_interval_seconds, 60),
       m.allow_self_signed, m.ignore_expiry, m.info_days, m.warn_days, m.crit_days, m.emerg_days,
       m.warn_fraction, m.fresh_hours, m.ca_cert, m.server_name, m.check_domain, m.host_id
FROM cert_monitor m
JOIN cert_migration_map mp ON mp.monitor_id = m.id
ORDER BY m.id;

-- Due at once, so every migrated endpoint is probed within one pass.
INSERT INTO endpoint_current (host_id, next_due)
SELECT host_id, 0 FROM cert_migration_map ORDER BY monitor_id;

CREATE TABLE cert_state_new (
  host_id           INTEGER PRIMARY KEY REFERENCES host(id) ON DELETE CASCADE,
  subject           TEXT NOT NULL DEFAULT '',
  issuer            TEXT NOT NULL DEFAULT '',
  serial            TEXT NOT NULL DEFAULT '',
  not_before        INTEGER,
  not_after         INTEGER,
  sans_json         TEXT NOT NULL DEFAULT '[]',
  sig_algorithm     TEXT NOT NULL DEFAULT '',
  key_bits          INTEGER NOT NULL DEFAULT 0,
  tls_version       TEXT NOT NULL DEFAULT '',
  chain_valid       INTEGER NOT NULL DEFAULT 0,
  chain_error       TEXT NOT NULL DEFAULT '',
  hostname_matches  INTEGER NOT NULL DEFAULT 0,
  hostname_error    TEXT NOT NULL DEFAULT '',
  self_signed       INTEGER NOT NULL DEFAULT 0,
  chain_json        TEXT NOT NULL DEFAULT '[]',
  chain_tier        TEXT NOT NULL DEFAULT '',
  tier              TEXT NOT NULL DEFAULT '',
  days_left         REAL,
  threshold         REAL,
  reason            TEXT NOT NULL DEFAULT '',
  weak_json         TEXT NOT NULL DEFAULT '[]',
  domain            TEXT NOT NULL DEFAULT '',
  domain_registrar  TEXT NOT NULL DEFAULT '',
  domain_expires    INTEGER,
  domain_tier       TEXT NOT NULL DEFAULT '',
  domain_error      TEXT NOT NULL DEFAULT '',
  domain_checked_at INTEGER,
  last_checked      INTEGER,
  last_error        TEXT NOT NULL DEFAULT ''
);
INSERT INTO cert_state_new (host_id, subject, issuer, serial, not_before, not_after, sans_json,
                            sig_algorithm, key_bits, tls_version, chain_valid, chain_error,
                            hostname_matches, hostname_error, self_signed, chain_json, chain_tier,
                            tier, days_left, threshold, reason, weak_json, domain,
                            domain_registrar, domain_expires, domain_tier, domain_error,
                            domain_checked_at, last_checked, last_error)
SELECT mp.host_id, s.subject, s.issuer, s.serial, s.not_before, s.not_after, s.sans_json,
       s.sig_algorithm, s.key_bits, s.tls_version, s.chain_valid, s.chain_error,
       s.hostname_matches, s.hostname_error, s.self_signed, s.chain_json, s.chain_tier, s.tier,
       s.days_left, s.threshold, s.reason, s.weak_json, s.domain, s.domain_registrar,
       s.domain_expires, s.domain_tier, s.domain_error, s.domain_checked_at, s.last_checked,
       s.last_error
FROM cert_state s
JOIN cert_migration_map mp ON mp.monitor_id = s.monitor_id;
DROP TABLE cert_state;
ALTER TABLE cert_state_new RENAME TO cert_state;

DROP TABLE cert_monitor;
DROP TABLE cert_migration_map;
