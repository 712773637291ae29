// Browser tests of the alerts page of the real quillfern-server in headless Chromium, on alert
// instances written into fleet.db beside it: the action drawer opens from a rendered row with
// the sections that apply, acknowledges and returns to the page, and shows the other sections
// once the alert is claimed; the bulk bar counts its selection; the Export CSV menu opens above
// the list. A screenshot of the page is saved for review. Each test also fails on a console
// error, a page error or a failed request.
// Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/alerts_test.mjs
// QF_SCREENSHOT_DIR says where the screenshot goes (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, fleetSQL, runClean, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, dataDir, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

// Runs sql on fleet.db beside the running server.
function fleet(sql) {
  fleetSQL(dataDir, sql);
}

const row = (id) => `tr.alert-row[data-alert="${id}"]`;

test("set up, then two hosts with three firing alerts", async () => {
  await setUpOwner(page, base, waitForLog);

  const ids = [];
  for (const name of ["web-01", "db-01"]) {
    const made = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: name } });
    assert.equal(made.status(), 201, await made.text());
    ids.push((await made.json()).id);
  }
  const now = Date.now();
  fleet(`
    INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, created_at, updated_at)
      VALUES (900, 'Disk almost full', 'disk.used_pct', 85, 95, 1, 1);
    INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, entity_label,
      discovered_at, state, state_since, last_eval_at, last_value) VALUES
      (1, 900, 'volume', 'v:${ids[1]}:/var', ${ids[1]}, '/var', 1, 'critical', ${now - 3600000}, ${now}, 97.2),
      (2, 900, 'volume', 'v:${ids[0]}:/', ${ids[0]}, '/', 1, 'warning', ${now - 600000}, ${now}, 88.5),
      (3, 900, 'volume', 'v:${ids[0]}:/srv', ${ids[0]}, '/srv', 1, 'warning', ${now - 60000}, ${now}, 86.0);
    INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state)
      SELECT id, id, rule_id, host_id, state_since, state FROM alert_instance WHERE rule_id = 900;
    UPDATE alert_instance SET current_episode_id = id WHERE rule_id = 900;`);
});

test("the page lists the alerts worst first; a screenshot is saved", async () => {
  await page.goto(`${base}/alerts`);
  assert.equal(await page.title(), "Quillfern — Alerts");
  const order = await page.$$eval("tr.alert-row", (rows) => rows.map((r) => r.dataset.alert));
  assert.deepEqual(order, ["1", "2", "3"]);
  assert.equal(await page.textContent(`${row(1)} .chip`), "critical");
  assert.equal(await page.isVisible("#act-drawer"), false);
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "alerts.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "alerts.png has content");
  console.log(`      screenshot: ${file}`);
});

test("the bulk bar counts the selection and shows the fields of its action", async () => {
  await page.goto(`${base}/alerts`);
  assert.equal(await page.textContent("#bulk-count"), "none selected");
  await page.check(`${row(2)} input[name="alert"]`);
  assert.equal(await page.textContent("#bulk-count"), "1 alert selected");
  await page.check("#bulk-all");
  assert.equal(await page.textContent("#bulk-count"), "3 alerts selected");
  assert.equal(await page.isVisible("#bulk-minutes"), false);
  await page.selectOption("#bulk-action", "snooze");
  assert.equal(await page.isVisible("#bulk-minutes"), true);
  assert.equal(await page.isVisible("#bulk-reason"), false);
  await page.selectOption("#bulk-action", "close");
  assert.equal(await page.isVisible("#bulk-reason"), true);
  assert.equal(await page.isVisible("#bulk-minutes"), false);
});

test("the Export CSV menu opens above the list, where its fields can be clicked", async () => {
  await page.goto(`${base}/alerts`);
  await page.click(".export-menu > summary");
  // Real clicks: they fail while the filter bar or the table below cover the open menu.
  for (const field of ['select[name="kind"]', 'input[name="from"]', 'button[type="submit"]']) {
    await page.click(`.export-menu ${field}`, { timeout: 3000, trial: field.startsWith("button") });
  }
});

test("the drawer opens from a row, acknowledges and returns to the page", async () => {
  await page.goto(`${base}/alerts?filter=all`);
  await page.click(`${row(1)} .act-open`);
  assert.equal(await page.isVisible("#act-drawer"), true);
  assert.equal(await page.isVisible("#act-scrim"), true);
  assert.equal(await page.textContent("#act-title"), "Disk almost full");
  assert.equal(await page.textContent("#act-sub"), "db-01 · /var");
  assert.equal(await page.textContent("#act-state .chip-critical"), "critical");
  assert.equal(await page.getAttribute("#act-ack", "action"), "/alerts/1/ack");
  assert.equal(await page.getAttribute("#act-close-form", "action"), "/alerts/1/close");
  assert.equal(await page.isVisible('[data-act="ack"]'), true);
  assert.equal(await page.isVisible('[data-act="unack"]'), false);
  assert.equal(await page.isVisible('[data-act="snooze"]'), true);
  assert.equal(await page.isVisible('[data-act="unsnooze"]'), false);
  // The comment is where the typing starts.
  assert.equal(await page.evaluate(() => document.activeElement.name), "comment");

  await page.fill('#act-ack input[name="comment"]', "owner is replacing the disk");
  await Promise.all([
    page.waitForURL(`${base}/alerts?filter=all&view=instances`),
    page.click('#act-ack button[type="submit"]'),
  ]);
  assert.equal(await page.isVisible("#act-drawer"), false);
  assert.match(await page.textContent(`${row(1)} .badges`), /acked owner/);

  await page.click(`${row(1)} .act-open`);
  assert.equal(await page.isVisible('[data-act="ack"]'), false);
  assert.equal(await page.isVisible('[data-act="unack"]'), true);
  assert.match(await page.textContent("#act-state"), /claimed by owner/);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#act-drawer"), false);

  // No longer unhandled.
  await page.goto(`${base}/alerts`);
  const order = await page.$$eval("tr.alert-row", (rows) => rows.map((r) => r.dataset.alert));
  assert.deepEqual(order, ["2", "3"]);
});

test("a bulk snooze from the page returns with its outcome", async () => {
  await page.goto(`${base}/alerts`);
  await page.check("#bulk-all");
  await page.selectOption("#bulk-action", "snooze");
  await page.fill('#bulk-form input[name="comment"]', "deploy window");
  await Promise.all([page.waitForURL(/ok=2\+alerts\+updated/), page.click('#bulk-form button[type="submit"]')]);
  assert.equal(await page.textContent(".notice-ok"), "2 alerts updated");
  assert.equal(await page.$$eval("tr.alert-row", (rows) => rows.length), 0);
  assert.match(await page.textContent(".empty-state"), /Nothing unclaimed\./);
});

// ---- Run ----

await runClean(
  tests.map((t) => ({
    name: t.name,
    fn: async (p) => {
      page = p;
      await t.fn();
    },
  })),
  { after: stopServer, log },
);
