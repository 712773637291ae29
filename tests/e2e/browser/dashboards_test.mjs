// Browser tests of the dashboard pages of the real quillfern-server in headless Chromium: the
// list with its import form, a dashboard imported through the JSON API and drawn by
// dashboard.js from one panel query over what an agent pushed, a zoom that writes the window into the address and survives a reload, and a
// failed query shown in every panel; screenshots of the list and the view are saved for review.
// Each test also fails on a console error, a page error or a failed request that it did not
// cause on purpose. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/dashboards_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { agentSnapshot, findBrowser, runClean, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

const target = (kind, extra = {}) => ({ kind, metric: "cpu.usage_pct", host: "web-1", ...extra });
const board = {
  uid: "fleet-look",
  title: "Fleet look",
  description: "CPU and disks at a glance",
  time_from: "now-6h",
  time_to: "now",
  crosshair_sync: 1,
  tags: ["ops"],
  panels: [
    { id: "1", type: "timeseries", title: "CPU", gridPos: { x: 0, y: 0, w: 8, h: 8 }, field_config: { unit: "percent" }, targets: [target("host_series")] },
    { id: "2", type: "stat", title: "Peak CPU", description: "highest bucket", gridPos: { x: 8, y: 0, w: 2, h: 4 }, options: { reducer: "max" }, targets: [target("host_series")] },
    { id: "3", type: "gauge", title: "Now", gridPos: { x: 10, y: 0, w: 2, h: 4 }, field_config: { unit: "percent" }, targets: [target("host_series")] },
    { id: "4", type: "topn", title: "Fullest disks", gridPos: { x: 8, y: 4, w: 4, h: 4 }, field_config: { unit: "percent" }, targets: [{ kind: "top_volumes", limit: 5 }] },
    { id: "5", type: "text", title: "Runbook", gridPos: { x: 0, y: 8, w: 12, h: 2 }, options: { content: "<b>Page the on-call</b> when the ring turns red." } },
  ],
};

// The panel query requests since the last call, with their bodies.
const queries = [];
const takeQueries = () => queries.splice(0);

test("set up, a host that reports for an hour, and a dashboard imported through the JSON API", async () => {
  await setUpOwner(page, base, waitForLog);
  const host = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: "web-1" } });
  assert.equal(host.status(), 201, await host.text());
  const { api_key: key } = await host.json();
  const now = Date.now();
  for (let m = 60; m >= 0; m--) {
    const pushed = await page.request.post(`${base}/api/v1/metrics`, {
      headers: { "X-API-Key": key },
      data: agentSnapshot(now - m * 60000 - 1000, { cpu: 50 + 30 * Math.sin(m / 6) }),
    });
    assert.equal(pushed.status(), 204, await pushed.text());
  }
  const made = await page.request.post(`${base}/api/v1/dashboards/import`, { data: board });
  assert.equal(made.status(), 201, await made.text());
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/v1/query") queries.push(JSON.parse(r.postData()));
  });
});

test("the list shows the tiles and the import form on demand; a screenshot", async () => {
  await page.goto(`${base}/dashboards`);
  assert.equal(await page.title(), "Quillfern — Dashboards");
  const tile = page.locator('a.dash-tile[href="/dashboards/fleet-look"]');
  assert.match(await tile.textContent(), /Fleet look[\s\S]*5 panels · ops/);
  assert.ok(await page.locator("#dash-import").isHidden());
  await page.click("#dash-import-toggle");
  assert.ok(await page.locator("#dash-import").isVisible());
  assert.equal(await page.getAttribute("#dash-import-toggle", "aria-expanded"), "true");
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "dashboard-list.png");
  await page.screenshot({ path: file, fullPage: true });
  console.log(`      screenshot: ${file}`);
});

test("the view draws every panel from one query; a screenshot", async () => {
  takeQueries();
  await page.goto(`${base}/dashboards/fleet-look`);
  assert.equal(await page.title(), "Quillfern — Fleet look");
  await page.waitForSelector("#vdash .vpanel .vchart canvas");
  await page.waitForSelector("#vdash .vpanel-stat-value");
  const sent = takeQueries();
  assert.equal(sent.length, 1, "one request for the whole dashboard");
  assert.deepEqual(sent[0].queries.map((q) => q.ref), ["1:A", "2:A", "3:A", "4:A"]);
  assert.deepEqual([sent[0].from, sent[0].to], ["now-6h", "now"]);
  assert.ok(sent[0].points >= 200 && sent[0].points <= 2000, String(sent[0].points));
  assert.equal(sent[0].vars, undefined);

  // Panels sit at their stored places: the chart spans 8 of 12 columns.
  const [gridWidth, chartWidth] = await page.$$eval("#vdash .vdash-grid, #vdash .vpanel", (els) => [els[0].clientWidth, els[1].clientWidth]);
  assert.ok(Math.abs(chartWidth / gridWidth - 8 / 12) < 0.03, `${chartWidth} of ${gridWidth}`);
  assert.equal(await page.getAttribute("#vdash .vpanel-hint", "title"), "highest bucket");
  assert.match(await page.textContent("#vdash .vpanel-stat-label"), /^max · \S/);
  assert.match(await page.textContent("#vdash .ring-figure"), /^[\d.]+%$/);
  await page.waitForSelector("#vdash .vpanel-row");
  assert.ok((await page.textContent("#vdash .vpanel-rows")).includes("web-1"));
  assert.match(await page.$eval("#vdash .vpanel-row-fill", (e) => e.style.width), /^[\d.]+%$/);
  assert.equal(await page.textContent("#vdash .vpanel-text"), board.panels[4].options.content);
  assert.equal(await page.$$eval("#vdash .vpanel-text b", (bs) => bs.length), 0, "text stays text");
  assert.equal(await page.getAttribute(".range-preset.active", "href"), "/dashboards/fleet-look?from=now-6h&to=now");

  await page.waitForTimeout(400);
  const file = path.join(shotDir, "dashboard-view.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
});

test("Refresh fetches again", async () => {
  takeQueries();
  await page.click("#vdash-refresh");
  await page.waitForFunction(() => document.querySelectorAll("#vdash .vchart canvas").length === 1);
  await page.waitForTimeout(200);
  assert.equal(takeQueries().length, 1);
});

test("a zoom writes the window into the address and a reload keeps it", async () => {
  takeQueries();
  const box = await page.locator("#vdash .u-over").first().boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.3, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, y, { steps: 4 });
  await page.mouse.move(box.x + box.width * 0.7, y, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => /from=\d+&to=\d+/.test(location.search));
  const url = new URL(page.url());
  const from = url.searchParams.get("from");
  const to = url.searchParams.get("to");
  assert.ok(Number(from) < Number(to), `${from} → ${to}`);
  await page.waitForFunction(() => document.querySelectorAll("#vdash .vchart canvas").length === 1);
  const sent = takeQueries();
  assert.ok(sent.length >= 1);
  assert.deepEqual([sent.at(-1).from, sent.at(-1).to], [from, to], "every panel reloads with the new window");

  await page.reload();
  await page.waitForSelector("#vdash .vchart canvas");
  assert.equal(await page.textContent(".range-exprs"), `${from} → ${to}`);
  assert.equal(await page.locator(".range-preset.active").count(), 0);
  const again = takeQueries();
  assert.deepEqual([again.at(-1).from, again.at(-1).to], [from, to]);
});

test("a failed query shows the failure in every panel", async (errors, faults) => {
  await page.route("**/api/v1/query", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"query error"}' }),
  );
  await page.goto(`${base}/dashboards/fleet-look?from=now-1h`);
  await page.waitForFunction(() => [...document.querySelectorAll("#vdash .vpanel-body")].every((b) => b.textContent === "Could not load data"));
  assert.equal(await page.locator("#vdash .vpanel-error").count(), 5);
  await page.unroute("**/api/v1/query");
  // The 500 was asked for, and the browser reports it.
  const expected = (f) => /status 500: POST .*\/api\/v1\/query/.test(f) || /500 \(Internal Server Error\)/.test(f);
  const left = faults.splice(0).filter((f) => !expected(f));
  faults.push(...left);
});

await runClean(
  tests.map((t) => ({
    name: t.name,
    fn: (p, errors, faults) => {
      page = p;
      return t.fn(errors, faults);
    },
  })),
  { after: stopServer, log },
);
