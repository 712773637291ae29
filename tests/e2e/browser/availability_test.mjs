// Browser tests of the availability page of the real quillfern-server in headless Chromium, on
// an outage written into fleet.db beside it: the target card with its figures and 30-day
// timelines, the Export CSV menu, the target form, and deletion after the browser's
// confirmation. A screenshot of the page is saved for review. Each test also fails on a console
// error, a page error or a failed request.
// Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/availability_test.mjs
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

const day = 86400000;

test("set up, then two hosts watched for ten days, one of them down for an hour", async () => {
  await setUpOwner(page, base, waitForLog);
  const ids = [];
  for (const name of ["web-01", "db-01"]) {
    const made = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: name } });
    assert.equal(made.status(), 201, await made.text());
    ids.push((await made.json()).id);
  }
  const now = Date.now();
  fleet(`
    UPDATE host SET created_at = ${now - 10 * day};
    INSERT INTO alert_rule (id, name, metric, created_at, updated_at)
      VALUES (900, 'Host unreachable', 'host.reachable', 1, 1);
    INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, state,
      state_since, last_eval_at) VALUES (900, 900, 'host', 'h:${ids[1]}', ${ids[1]}, 1, 'ok', 1, 1);
    INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, resolved_at, worst_state)
      VALUES (900, 900, 900, ${ids[1]}, ${now - 2 * day}, ${now - 2 * day + 3600000}, 'unreachable');`);
});

test("the card shows the figures, worst host first, and timelines; a screenshot is saved", async () => {
  await page.goto(`${base}/availability`);
  assert.equal(await page.title(), "Quillfern — Availability");
  assert.equal(await page.textContent(".sla-name"), "Fleet availability");
  assert.match(await page.textContent(".sla-note"), /partial history/);
  assert.equal(await page.textContent(".sla-figures .miss"), "99.583%");
  const rows = await page.$$eval(".sla-matrix tbody tr td:first-child", (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(rows, ["db-01", "web-01"]);
  // Three timelines of 30 days: two hosts and the whole scope; the day of the outage misses.
  assert.equal(await page.$$eval(".ub-bar", (b) => b.length), 3);
  assert.equal(await page.$$eval(".ub-bar .ub-day", (d) => d.length), 90);
  assert.ok((await page.$$eval(".ub-day.is-warn", (d) => d.length)) >= 1);
  assert.ok((await page.$$eval(".ub-day.is-empty", (d) => d.length)) >= 19 * 3);
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "availability.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "availability.png has content");
  console.log(`      screenshot: ${file}`);
});

test("the Export CSV menu opens over the card, where its fields can be clicked", async () => {
  await page.goto(`${base}/availability`);
  await page.click(".export-menu > summary");
  for (const field of ['input[name="from"]', 'input[name="to"]', 'button[type="submit"]']) {
    await page.click(`.export-menu ${field}`, { timeout: 3000, trial: field.startsWith("button") });
  }
});

test("a new target from the form; a refused one keeps its values", async () => {
  await page.goto(`${base}/availability/new`);
  await page.fill('input[name="name"]', "Fleet availability");
  await page.fill('input[name="target_pct"]', "99.5");
  await Promise.all([page.waitForLoadState(), page.click('form.form-grid button[type="submit"]')]);
  assert.match(await page.textContent(".banner-error"), /a target called "Fleet availability" already exists/);
  assert.equal(await page.inputValue('input[name="target_pct"]'), "99.5");
  await page.fill('input[name="name"]', "Databases");
  await page.selectOption('select[name="scope_kind"]', "host");
  await page.fill('input[name="scope_value"]', "db-01");
  await Promise.all([page.waitForURL(`${base}/availability`), page.click('form.form-grid button[type="submit"]')]);
  assert.deepEqual(await page.$$eval(".sla-name", (n) => n.map((e) => e.textContent)), ["Databases", "Fleet availability"]);
});

test("deleting asks first; a refusal keeps the target", async () => {
  await page.goto(`${base}/availability`);
  const card = page.locator(".sla-card", { hasText: "Databases" });
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.dismiss();
  });
  await card.locator('button:has-text("Delete")').click();
  assert.equal(asked, "Delete the target Databases? The alert history it reads is untouched.");
  assert.equal(await page.locator(".sla-card").count(), 2);
  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(`${base}/availability`), card.locator('button:has-text("Delete")').click()]);
  assert.equal(await page.locator(".sla-card").count(), 1);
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
