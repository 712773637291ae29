// A walk through every page of the real quillfern-server in headless Chromium, on a seeded fleet
// with one of everything (an alert, an endpoint with its certificate, a dashboard of our own, a
// channel), as an administrator, an editor and a viewer. Each page answers 200, or 403 for a
// role below its minimum, naming that role; it raises no page or console error and no
// sub-request of it fails; every same-origin link and form target on it answers with neither 404
// nor 5xx for that role; its rail offers only pages that the role may open; its ids are unique
// and every reference to one names an element. The administrator's pages, and the command
// palette, are saved as screenshots for review. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/walk_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default, in walk/);
// CHROMIUM names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { request } from "playwright-core";
import { findBrowser, fleetSQL, runInOrder, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = path.join(process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots"), "walk");
fs.rmSync(shotDir, { recursive: true, force: true }); // the walk's own: no shot of an older run stays
const seedFleet = (dataDir, serverBin) =>
  execFileSync(serverBin, [
    "seed", "-data-dir", dataDir, "-hosts", "3", "-days", "0.25", "-interval", "60", "-cores", "2",
    "-mounts", "1", "-disks", "1", "-interfaces", "1", "-seed", "7",
  ], { stdio: ["ignore", "ignore", "pipe"] });
const { base, dataDir, log, waitForLog, stop: stopServer } = await startServer("", { prepare: seedFleet });

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;
let faults = [];
const now = Date.now();
const minute = 60000;

function sql(text) {
  fleetSQL(dataDir, text);
}

const rank = { viewer: 1, operator: 2, editor: 3, admin: 4 };
const people = {
  admin: { username: "owner", password: "a long browser passphrase" },
  editor: { username: "eddie", password: "a long editor passphrase" },
  viewer: { username: "vic", password: "a long viewer passphrase" },
};
const ids = {};

// The pages of the walk: the address, with "{name}" for the id of what the set-up made, and the
// lowest role that may see it.
const pages = [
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

// What the console shows by design: a refused page's own 403 (plain text, so the browser also
// asks for /favicon.ico, which no route serves), and on the alert page the 403 of its chart's
// data, which needs the operator role: a viewer's chart stays empty, the rest of the page
// complete.
const refusedByDesign = (role, p, allowed, fault) =>
  (!allowed && (fault.includes(`(${base}${p})`) || fault.includes(`(${base}/favicon.ico)`))) ||
  (role === "viewer" &&
    /^\/alerts\/\d+$/.test(p) &&
    /status 403: GET .*\/api\/v1\/alerts\/\d+\/series|status of 403/.test(fault));

// Link answers already seen, per role: the walk asks for each address once.
const linkStatus = new Map();
const anonymous = await request.newContext();

async function checkTargets(role, from) {
  // Links and GET forms are asked for with HEAD and the role's cookie. The target of a POST form
  // is sent an empty POST without any cookie: the guard turns that away before the handler runs
  // (a redirect to sign in, or 401), while a target that no route takes answers 404.
  const found = await page.$$eval("a[href], form", (els) =>
    els.map((e) =>
      // The attributes, not the properties: a field named "method" or "action" shadows those.
      e.tagName === "FORM"
        ? {
            url: new URL(e.getAttribute("action") || "", document.baseURI).href,
            post: (e.getAttribute("method") || "").toLowerCase() === "post",
          }
        : { url: e.href, post: false },
    ),
  );
  const targets = new Map();
  for (const { url, post } of found) {
    const u = new URL(url);
    if (u.origin !== base) continue;
    const t = `${u.pathname}${u.search}`;
    targets.set(t, (targets.get(t) ?? true) && post);
  }
  const unseen = [...targets.keys()].filter((t) => !linkStatus.has(`${role} ${t}`));
  // A few at a time: the server's pool of readers is small.
  for (let i = 0; i < unseen.length; i += 4) {
    await Promise.all(
      unseen.slice(i, i + 4).map(async (t) => {
        const r = targets.get(t)
          ? await anonymous.fetch(`${base}${t}`, { method: "POST", maxRedirects: 0 })
          : await page.request.fetch(`${base}${t}`, { method: "HEAD" });
        linkStatus.set(`${role} ${t}`, r.status());
      }),
    );
  }
  const bad = [];
  for (const [t, postOnly] of targets) {
    const status = linkStatus.get(`${role} ${t}`);
    if (status === 404 || status >= 500) bad.push(`${from} ${postOnly ? "posts" : "links"} to ${t}: ${status}`);
    if (process.env.QF_WALK_TIMES && status !== 200 && status !== 303) console.log(`      ${role} ${from} -> ${t} ${status}`);
  }
  return bad;
}

// Ids are unique, and every reference to one (a label's for, a field's form, aria-controls,
// aria-labelledby, aria-describedby, a link to a fragment on the page itself) names one that
// exists: a script or a control wired to a missing or doubled id is silently dead.
async function checkReferences(from) {
  const found = await page.evaluate(() => {
    const out = [];
    const seen = new Map();
    for (const el of document.querySelectorAll("[id]")) seen.set(el.id, (seen.get(el.id) || 0) + 1);
    for (const [id, n] of seen) if (n > 1) out.push(`id "${id}" ${n} times`);
    const refs = [
      ["label[for]", "for"],
      ["[form]", "form"],
      ["[aria-controls]", "aria-controls"],
      ["[aria-labelledby]", "aria-labelledby"],
      ["[aria-describedby]", "aria-describedby"],
    ];
    for (const [sel, attr] of refs) {
      for (const el of document.querySelectorAll(sel)) {
        for (const id of el.getAttribute(attr).split(/\s+/).filter(Boolean)) {
          if (!seen.has(id)) out.push(`${el.tagName.toLowerCase()} ${attr}="${id}" names no element`);
        }
      }
    }
    for (const a of document.querySelectorAll('a[href^="#"]')) {
      const id = decodeURIComponent(a.getAttribute("href").slice(1));
      if (id && !seen.has(id)) out.push(`a href="#${id}" names no element`);
    }
    return out;
  });
  return found.map((f) => `${from}: ${f}`);
}

// Waits for the page's own requests (panel queries, sparklines, charts), then for a screenshot
// also its fade-in.
async function settle(forShot) {
  await page.waitForFunction(() => document.readyState === "complete");
  await page.waitForLoadState("networkidle", { timeout: 5000 }).catch(() => {});
  if (forShot) await page.waitForTimeout(300);
}

const address = (template) => template.replace(/\{(\w+)\}/g, (_, name) => String(ids[name]));

function shotName(template) {
  const name = template.replace(/[^a-z0-9]+/gi, "-").replace(/^-+|-+$/g, "");
  return `${name || "overview"}.png`;
}

async function signIn(role) {
  const out = await page.request.post(`${base}/logout`, { maxRedirects: 0 });
  assert.ok([200, 303].includes(out.status()), `sign-out: ${out.status()}`);
  await page.goto(`${base}/login`);
  await page.fill('input[name="username"]', people[role].username);
  await page.fill('input[name="password"]', people[role].password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type="submit"]')]);
}

test("set up: the seeded fleet, an alert, an endpoint, a dashboard, a channel and three people", async () => {
  await setUpOwner(page, base, waitForLog);
  for (const role of ["editor", "viewer"]) {
    const made = await page.request.post(`${base}/settings/users`, {
      form: { username: people[role].username, role, password: people[role].password },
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
    data: { name: "shop", url: "https://shop.test/health", check_tls: true, enabled: false },
  });
  assert.equal(ep.status(), 201, await ep.text());
  ids.endpoint = (await ep.json()).host_id ?? (await ep.json()).id;
  sql(`INSERT OR REPLACE INTO cert_state (host_id, subject, issuer, serial, not_before, not_after, sans_json, sig_algorithm,
      key_bits, tls_version, chain_valid, hostname_matches, chain_json, chain_tier, tier, days_left, threshold, reason, last_checked)
    VALUES (${ids.endpoint}, 'CN=shop.test', 'CN=Test CA', '0ABC', ${now - 30 * 1440 * minute}, ${now + 60 * 1440 * minute},
      '["shop.test"]', 'ECDSA-SHA256', 256, 'TLS 1.3', 1, 1, '[]', 'ok', 'ok', 60, 19.8, '2 months left', ${now - 2 * minute});`);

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
      title: "Every panel",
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
    data: { name: "Receiver", type: "webhook", config: { url: "http://127.0.0.1:9/hook" } },
  });
  assert.equal(channel.status(), 201, await channel.text());
  ids.channel = (await channel.json()).id;

  const slas = await (await page.request.get(`${base}/api/v1/sla`)).json();
  const targets = Array.isArray(slas) ? slas : slas.slas ?? slas.targets;
  assert.ok(targets.length >= 1, JSON.stringify(slas));
  ids.sla = targets[0].id ?? targets[0].sla?.id;
  for (const [k, v] of Object.entries(ids)) assert.ok(v !== undefined && v !== null, `no id for ${k}`);
});

for (const role of ["admin", "editor", "viewer"]) {
  test(`every page as ${role}`, async () => {
    if (role !== "admin") await signIn(role);
    const problems = [];
    for (const [template, least] of pages) {
      const p = address(template);
      const allowed = rank[role] >= rank[least];
      const started = Date.now();
      const r = await page.goto(`${base}${p}`);
      await settle(role === "admin");
      if (process.env.QF_WALK_TIMES) console.log(`      ${role} ${p} ${Date.now() - started} ms`);
      const status = r.status();
      if (status !== (allowed ? 200 : 403)) problems.push(`${p}: status ${status}, want ${allowed ? 200 : 403}`);
      // The guard names the page's own minimum role.
      if (!allowed && status === 403) {
        const said = (await r.text()).trim();
        if (said !== `this needs the ${least} role`) problems.push(`${p}: refused with "${said}"`);
      }
      for (const f of faults.splice(0)) if (!refusedByDesign(role, p, allowed, f)) problems.push(`${p}: ${f}`);
      problems.push(...(await checkTargets(role, p)));
      problems.push(...(await checkReferences(p)));
      // The navigation rail offers only pages that the role may open.
      if (status === 200) {
        for (const href of await page.$$eval(".sidebar a.nav-item", (as) => as.map((a) => a.getAttribute("href")))) {
          const answer = linkStatus.get(`${role} ${href}`);
          if (answer !== 200) problems.push(`${p}: the rail offers ${href}, which answers ${answer}`);
        }
      }
      if (role === "admin") {
        fs.mkdirSync(shotDir, { recursive: true });
        await page.screenshot({ path: path.join(shotDir, shotName(template)), fullPage: true });
      }
    }
    // The command palette, opened on the overview, lists the pages and hosts without a fault.
    await page.goto(`${base}/`);
    await settle();
    await page.keyboard.press("Control+K");
    await page.waitForSelector("[data-cmdk]", { state: "visible" });
    await page.waitForSelector("[data-cmdk-list] .cmdk-item");
    await settle(role === "admin");
    if (role === "admin") await page.screenshot({ path: path.join(shotDir, "palette.png") });
    await page.keyboard.press("Escape");
    for (const f of faults.splice(0)) problems.push(`palette: ${f}`);
    assert.deepEqual(problems, [], `${role}'s walk`);
  });
}

// ---- Run ----

await runInOrder(
  tests.map((t) => ({
    name: t.name,
    fn: async (p, errors, pageFaults) => {
      page = p;
      faults = pageFaults;
      await t.fn();
      assert.deepEqual(errors.splice(0), [], "page errors");
      assert.deepEqual(faults.splice(0), [], "the console and the network of the pages");
    },
  })),
  { after: async () => { await anonymous.dispose(); await stopServer(); }, onFailure: () => console.log(`server log:\n${log.join("\n").slice(-20000)}`) },
);
