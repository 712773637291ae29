// Browser tests of the dashboard editor of the real quillfern-server in headless Chromium: the
// drag canvas drawn by gridedit.js, a drag that pushes another panel and a saved layout that the
// server stores as shown, a widget added from the library drawer, the inspector of a text panel,
// a duplicated and a deleted panel, and a refused save of a shipped dashboard; screenshots of the editor are saved for review.
// Each test also fails on a console error, a page error or a failed request that it did not
// cause on purpose. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/dashboard_editor_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, runClean, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

const board = {
  uid: "edit-me",
  title: "Edit me",
  panels: [
    { id: "1", type: "timeseries", title: "CPU", gridPos: { x: 0, y: 0, w: 6, h: 8 }, targets: [{ kind: "top_hosts", metric: "cpu.usage_pct", limit: 5 }] },
    { id: "2", type: "stat", title: "Peak", gridPos: { x: 6, y: 0, w: 6, h: 4 }, targets: [{ kind: "top_hosts", metric: "cpu.usage_pct" }] },
  ],
};

async function stored(uid) {
  const res = await page.request.get(`${base}/api/v1/dashboards/${uid}`);
  assert.equal(res.status(), 200);
  return res.json();
}
const grids = (d) => Object.fromEntries(d.panels.map((p) => [p.id, p.gridPos]));

async function shot(name) {
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`      screenshot: ${file}`);
}

test("set up and a dashboard to edit", async () => {
  await setUpOwner(page, base, waitForLog);
  const made = await page.request.post(`${base}/api/v1/dashboards`, { data: board });
  assert.equal(made.status(), 201, await made.text());
});

test("the editor draws one card per panel", async () => {
  await page.goto(`${base}/dashboards/edit-me/edit`);
  assert.equal(await page.title(), "Quillfern — Edit Edit me");
  await page.waitForSelector(".grid-panel");
  assert.equal(await page.locator(".grid-panel").count(), 2);
  assert.equal(await page.locator('.grid-panel[data-id="1"] .gp-size').textContent(), "6×8");
  assert.ok(await page.locator("#vedit-save").isDisabled());
  assert.ok(await page.locator("noscript").count());
  await shot("dashboard-editor.png");
});

test("dragging a panel onto another pushes it below; the saved layout is the one shown", async () => {
  const head = page.locator('.grid-panel[data-id="2"] .gp-head');
  const canvas = await page.locator("#vedit-canvas").boundingBox();
  const from = await head.boundingBox();
  await page.mouse.move(from.x + 20, from.y + 8);
  await page.mouse.down();
  await page.mouse.move(canvas.x + 20, from.y + 8, { steps: 8 });
  await page.mouse.up();
  assert.equal(await page.locator("#vedit-status").textContent(), "Unsaved layout changes");
  assert.ok(await page.locator("#vedit-save").isEnabled());
  const shown = await page.evaluate(() =>
    [...document.querySelectorAll(".grid-panel")].map((c) => [c.dataset.id, c.style.gridColumn, c.style.gridRow]),
  );
  await page.click("#vedit-save");
  await page.waitForFunction(() => document.getElementById("vedit-status").textContent === "Layout saved");
  assert.ok(await page.locator("#vedit-save").isDisabled());
  const g = grids(await stored("edit-me"));
  assert.deepEqual(g["2"], { x: 0, y: 0, w: 6, h: 4 });
  assert.deepEqual(g["1"], { x: 0, y: 4, w: 6, h: 8 });
  const after = await page.evaluate(() =>
    [...document.querySelectorAll(".grid-panel")].map((c) => [c.dataset.id, c.style.gridColumn, c.style.gridRow]),
  );
  assert.deepEqual(after, shown);
});

test("a widget from the library lands without a reload and is highlighted", async () => {
  await page.click("#vedit-add");
  assert.ok(await page.locator("#lib-drawer").isVisible());
  await page.click('#lib-drawer [data-widget="text-heading"]');
  await page.waitForFunction(() => document.getElementById("vedit-status").textContent === "Added Heading");
  assert.ok(await page.locator("#lib-drawer").isHidden());
  assert.equal(await page.locator(".grid-panel").count(), 3);
  assert.equal(await page.locator(".grid-panel.is-new").count(), 1);
  await shot("dashboard-editor-added.png");
  assert.equal((await stored("edit-me")).panels.length, 3);
});

test("the inspector of a text panel disables the query fields", async () => {
  const id = await page.locator(".grid-panel.is-new, .grid-panel").last().getAttribute("data-id");
  await page.click(`.grid-panel[data-id="${id}"] .gp-btn[data-action="edit"]`);
  assert.ok(await page.locator("#insp-drawer").isVisible());
  assert.ok(await page.locator("#insp-kind").isDisabled());
  assert.ok(await page.locator("#insp-content").isEnabled());
  assert.equal(await page.getAttribute("#insp-form", "action"), `/dashboards/edit-me/panels/${id}/update`);
  await page.fill("#insp-title-input", "Section");
  await page.fill("#insp-content", "What follows");
  await Promise.all([page.waitForURL(/saved=1/), page.click('#insp-form button[type="submit"]')]);
  const p = (await stored("edit-me")).panels.find((q) => q.id === id);
  assert.equal(p.title, "Section");
  assert.deepEqual(p.options, { content: "What follows", mode: "plain" });
});

test("Duplicate posts at once; Delete on a focused card asks first, then posts", async () => {
  await page.waitForSelector('.grid-panel[data-id="1"]');
  await Promise.all([
    page.waitForURL(/saved=1/),
    page.click('.grid-panel[data-id="1"] .gp-btn[data-action="duplicate"]'),
  ]);
  await page.waitForSelector(".grid-panel");
  const keys = (d) => d.panels.map((p) => p.id).sort();
  assert.deepEqual(keys(await stored("edit-me")), ["1", "2", "3", "4"]);

  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.accept();
  });
  await page.locator('.grid-panel[data-id="2"]').focus();
  await Promise.all([page.waitForURL(/saved=1/), page.keyboard.press("Delete")]);
  assert.equal(asked, "Remove this panel? The dashboard keeps its other panels.");
  await page.waitForSelector(".grid-panel");
  assert.deepEqual(keys(await stored("edit-me")), ["1", "3", "4"]);
  assert.equal(await page.locator(".grid-panel").count(), 3);
});

test("saving the layout of a shipped dashboard is refused and keeps the unsaved positions", async (errors, faults) => {
  const list = await (await page.request.get(`${base}/api/v1/dashboards`)).json();
  const shipped = list.find((d) => d.is_system);
  await page.goto(`${base}/dashboards/${shipped.uid}/edit`);
  await page.waitForSelector(".grid-panel");
  const card = page.locator(".grid-panel").first();
  await card.focus();
  await page.keyboard.press("ArrowDown");
  const before = await card.evaluate((c) => c.style.gridRow);
  await page.click("#vedit-save");
  await page.waitForFunction(() => document.getElementById("vedit-status").classList.contains("is-error"));
  assert.equal(await page.locator("#vedit-status").textContent(), "shipped dashboards are read-only — use Save as");
  assert.ok(await page.locator("#vedit-save").isEnabled());
  assert.equal(await card.evaluate((c) => c.style.gridRow), before);
  // The refused save is this test's own doing.
  const ours = faults.findIndex((f) => /^status 403: POST .*\/layout$/.test(f));
  assert.ok(ours >= 0, faults.join("\n"));
  faults.splice(ours, 1);
  const console403 = faults.findIndex((f) => /403/.test(f) && f.startsWith("console error"));
  if (console403 >= 0) faults.splice(console403, 1);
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
