// What the page walks share: the seeded fleet with one of everything (an alert, an endpoint with
// its certificate, a dashboard of our own and one of every panel, a channel, an availability
// target), the three people who walk it, and the framed pages with the lowest role that may see
// each.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { fleetSQL, setUpOwner } from "./harness.mjs";

// The pages of the walk: the address, with "{name}" for the id of what the set-up made, and the
// lowest role that may see it.
export const walkPages = [
  ["/", "viewer"],
  ["/hosts", "viewer"],
  ["/hosts/{host}", "viewer"],
  ["/hosts/new", "editor"],
  ["/alerts", "viewer"],
  ["/alerts?view=rules", "viewer"],
  ["/alerts?view=resolved", "viewer"],
  ["/alerts/{alert}", "viewer"],
  ["/alerts/rules", "viewer"],
  ["/alerts/rules/new", "editor"],
  ["/alerts/rules/{rule}", "viewer"],
  ["/alerts/quality", "viewer"],
  ["/dashboards", "viewer"],
  ["/dashboards/{shipped}", "viewer"],
  ["/dashboards/{shipped}/edit", "editor"],
  ["/dashboards/{board}", "viewer"],
  ["/dashboards/{board}/edit", "editor"],
  ["/dashboards/{mixed}", "viewer"],
  ["/dashboards/{mixed}/edit", "editor"],
  ["/dashboards/new", "editor"],
  ["/endpoints", "viewer"],
  ["/endpoints/new", "editor"],
  ["/endpoints/{endpoint}", "viewer"],
  ["/endpoints/{endpoint}/edit", "editor"],
  ["/certificates", "viewer"],
  ["/certificates/new", "editor"],
  ["/certificates/{endpoint}", "viewer"],
  ["/availability", "viewer"],
  ["/availability/new", "editor"],
  ["/availability/{sla}", "editor"],
  ["/settings", "admin"],
  ["/settings/channels", "admin"],
  ["/settings/channels/new?type=webhook", "admin"],
  ["/settings/channels/{channel}", "admin"],
  ["/settings/users", "admin"],
  ["/settings/directory", "admin"],
  ["/settings/tls", "admin"],
  ["/settings/import", "admin"],
  ["/profile", "viewer"],
];

export const walkPeople = {
  admin: { username: "owner", password: "a long browser passphrase" },
  editor: { username: "eddie", password: "a long editor passphrase" },
  viewer: { username: "vic", password: "a long viewer passphrase" },
};

// The startServer prepare step: a quarter of a day of history for `hosts` hosts named prefix-0001
// and on.
export const seedWalkFleet =
  ({ hosts = 3, prefix = "seed" } = {}) =>
  (dataDir, serverBin) =>
    execFileSync(serverBin, [
      "seed", "-data-dir", dataDir, "-hosts", String(hosts), "-days", "0.25", "-interval", "60",
      "-cores", "2", "-mounts", "1", "-disks", "1", "-interfaces", "1", "-prefix", prefix, "-seed", "7",
    ], { stdio: ["ignore", "ignore", "pipe"] });

// A walk page's address with the set-up's ids filled in.
export const walkAddress = (template, ids) => template.replace(/\{(\w+)\}/g, (_, name) => String(ids[name]));

// The screenshot file of a walk page.
export function walkShotName(template) {
  const name = template.replace(/[^a-z0-9]+/gi, "-").replace(/^-+|-+$/g, "");
  return `${name || "overview"}.png`;
}

// Completes first-run setup as the administrator, makes the editor and the viewer, and puts one
// of everything on the seeded fleet, with the names given (the defaults are short). Leaves the
// administrator signed in; returns the ids that the walk pages' addresses name.
export async function setUpWalkFleet(page, { base, dataDir, waitForLog }, names = {}) {
  const endpointName = names.endpoint ?? "shop";
  const endpointHost = names.endpointHost ?? "shop.test";
  const boardTitle = names.board ?? "Every panel";
  const channelName = names.channel ?? "Receiver";
  const sql = (text) => fleetSQL(dataDir, text);
  const now = Date.now();
  const minute = 60000;
  const ids = {};

  await setUpOwner(page, base, waitForLog);
  for (const role of ["editor", "viewer"]) {
    const made = await page.request.post(`${base}/settings/users`, {
      form: { username: walkPeople[role].username, role, password: walkPeople[role].password },
      maxRedirects: 0,
    });
    assert.equal(made.status(), 303, await made.text());
  }
  const hosts = await (await page.request.get(`${base}/api/v1/hosts`)).json();
  assert.ok(hosts.length >= 3, JSON.stringify(hosts));
  ids.host = hosts[0].id;
  const rules = await (await page.request.get(`${base}/api/v1/alert-rules`)).json();
  assert.ok(rules.length >= 1);
  ids.rule = rules[0].id;
  sql(`
    INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, state, state_since, last_eval_at, last_value)
      VALUES (1, ${ids.rule}, 'host', 'h:${ids.host}', ${ids.host}, 1, 'warning', ${now - 30 * minute}, ${now}, 88.5);
    INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state, worst_value)
      VALUES (1, 1, ${ids.rule}, ${ids.host}, ${now - 30 * minute}, 'warning', 91.25);
    UPDATE alert_instance SET current_episode_id = 1 WHERE id = 1;
    INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, state, state_since, last_eval_at, last_value)
      VALUES (2, ${ids.rule}, 'host', 'h:${hosts[1].id}', ${hosts[1].id}, 1, 'ok', ${now - 60 * minute}, ${now}, 20);
    INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, worst_state, worst_value)
      VALUES (2, ${ids.rule}, ${hosts[1].id}, ${now - 120 * minute}, ${now - 60 * minute}, 'critical', 97.5);
    UPDATE host_current SET open_warn = 1 WHERE host_id = ${ids.host};`);
  ids.alert = 1;
  // The states the pages show besides: an acknowledgement, a maintenance window and a token.
  const acked = await page.request.post(`${base}/api/v1/alerts/1/ack`, { data: { comment: "looking" } });
  assert.equal(acked.status(), 200, await acked.text());
  const window = await page.request.post(`${base}/api/v1/maintenance`, {
    data: { name: "Patch night", matcher_kind: "tag", matcher_value: "env:prod", starts_at: now - 60 * minute, ends_at: now + 60 * minute },
  });
  assert.equal(window.status(), 201, await window.text());
  const token = await page.request.post(`${base}/profile/tokens`, { form: { name: "walk", role: "viewer" }, maxRedirects: 0 });
  assert.ok(token.status() < 400, `${token.status()} ${await token.text()}`);

  // A disabled endpoint, so the checkers leave it alone, with its certificate state stored.
  const ep = await page.request.post(`${base}/api/v1/endpoints`, {
    data: { name: endpointName, url: `https://${endpointHost}/health`, check_tls: true, enabled: false },
  });
  assert.equal(ep.status(), 201, await ep.text());
  ids.endpoint = (await ep.json()).host_id ?? (await ep.json()).id;
  sql(`INSERT OR REPLACE INTO cert_state (host_id, subject, issuer, serial, not_before, not_after, sans_json, sig_algorithm,
      key_bits, tls_version, chain_valid, hostname_matches, chain_json, chain_tier, tier, days_left, threshold, reason, last_checked)
    VALUES (${ids.endpoint}, 'CN=${endpointHost}', 'CN=Test CA', '0ABC', ${now - 30 * 1440 * minute}, ${now + 60 * 1440 * minute},
      '["${endpointHost}"]', 'ECDSA-SHA256', 256, 'TLS 1.3', 1, 1, '[]', 'ok', 'ok', 60, 19.8, '2 months left', ${now - 2 * minute});`);

  sql(`INSERT OR REPLACE INTO endpoint_current (host_id, up, status, latency_ms, tcp_up, tls_days, tls_issuer, last_checked, next_due)
    VALUES (${ids.endpoint}, 1, 200, 42, 1, 60, 'CN=Test CA', ${now - minute}, ${now + 3600 * minute});`);

  const boards = await (await page.request.get(`${base}/api/v1/dashboards`)).json();
  const list = Array.isArray(boards) ? boards : boards.dashboards;
  assert.ok(list.length >= 1, JSON.stringify(boards));
  ids.shipped = list[0].uid;
  const clone = await page.request.post(`${base}/api/v1/dashboards/${ids.shipped}/clone`);
  assert.equal(clone.status(), 201, await clone.text());
  ids.board = (await clone.json()).uid;

  // A dashboard of every panel type and query kind, its host panels on a variable.
  const hostPanel = (id, type, x, w, h) => ({
    id, type, title: type, gridPos: { x, y: 0, w, h },
    targets: [{ kind: "host_series", host: "$host", metric: "cpu.usage_pct" }],
  });
  const rowPanel = (id, type, kind, x) => ({ id, type, title: kind, gridPos: { x, y: 8, w: 4, h: 8 }, targets: [{ kind, limit: 5 }] });
  const mixed = await page.request.post(`${base}/api/v1/dashboards`, {
    data: {
      uid: "walk-mixed",
      title: boardTitle,
      variables: [{ name: "host", type: "query", resolver: "hosts" }],
      panels: [
        hostPanel("1", "timeseries", 0, 6, 8),
        hostPanel("2", "stat", 6, 3, 4),
        hostPanel("3", "gauge", 9, 3, 5),
        rowPanel("4", "topn", "volume_growth", 0),
        rowPanel("5", "alertlist", "open_alerts", 4),
        rowPanel("6", "topn", "rule_summary", 8),
        { ...rowPanel("7", "topn", "sla_status", 0), gridPos: { x: 0, y: 16, w: 6, h: 6 } },
        { ...rowPanel("8", "topn", "cert_expiry", 6), gridPos: { x: 6, y: 16, w: 6, h: 6 } },
        { id: "9", type: "text", title: "Notes", gridPos: { x: 0, y: 22, w: 12, h: 2 }, options: { content: "Walked." } },
      ],
    },
  });
  assert.equal(mixed.status(), 201, await mixed.text());
  ids.mixed = "walk-mixed";

  const channel = await page.request.post(`${base}/api/v1/channels`, {
    data: { name: channelName, type: "webhook", config: { url: "http://127.0.0.1:9/hook" } },
  });
  assert.equal(channel.status(), 201, await channel.text());
  ids.channel = (await channel.json()).id;

  const slas = await (await page.request.get(`${base}/api/v1/sla`)).json();
  const targets = Array.isArray(slas) ? slas : slas.slas ?? slas.targets;
  assert.ok(targets.length >= 1, JSON.stringify(slas));
  ids.sla = targets[0].id ?? targets[0].sla?.id;
  for (const [k, v] of Object.entries(ids)) assert.ok(v !== undefined && v !== null, `no id for ${k}`);
  return ids;
}
