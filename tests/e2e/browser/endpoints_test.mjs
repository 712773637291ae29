// Browser tests of the endpoint pages of the real quillfern-server in headless Chromium: an
// endpoint made through the new form, its detail page, the edit form's Delete with its
// confirmation (refused once, then accepted, without the form's own validation); screenshots of
// the list, the form and the detail page are saved for review. Every endpoint is disabled, so
// the server never probes one. Each test also fails on a console error, a page error or a failed
// request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/endpoints_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default); CHROMIUM names
// another browser. Exits 77 ("skipped") when no browser is installed.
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

const shot = async (name) => {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.waitForFunction(() => document.readyState === "complete");
  await page.waitForTimeout(600);  // the page's fade-in
  const file = path.join(shotDir, name);
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, `${name} has content`);
  console.log(`      screenshot: ${file}`);
};

let detailURL;

test("set up, then two endpoints through the JSON API", async () => {
  await setUpOwner(page, base, waitForLog);
  for (const data of [
    { name: "db", url: "db.test:5432", check_tcp: true, enabled: false },
    { name: "shop cert", url: "shop.test:443", check_tls: true, keyword: "", enabled: false },
  ]) {
    const made = await page.request.post(`${base}/api/v1/endpoints`, { data });
    assert.equal(made.status(), 201, await made.text());
  }
});

test("the new form makes an endpoint and lands on its page", async () => {
  await page.goto(`${base}/endpoints`);
  await page.click("text=New endpoint");
  await page.waitForURL(`${base}/endpoints/new`);
  await shot("endpoint-form.png");
  await page.fill('input[name="url"]', "https://api.test/health?full=1");
  await page.fill('input[name="keyword"]', "ok");
  await page.uncheck('input[name="enabled"]');
  await page.click("text=Create endpoint");
  await page.waitForURL(/\/endpoints\/\d+\?ok=Created$/);
  detailURL = page.url().replace(/\?.*$/, "");
  assert.equal(await page.textContent("h1.page-title"), "api.test disabled");
  assert.ok((await page.textContent("table.endpoint-checks")).includes("must be present"));
  await shot("endpoint-detail.png");
  await page.goto(`${base}/endpoints`);
  assert.equal(await page.locator("table.endpoint-list tbody tr").count(), 3);
  await shot("endpoint-list.png");
});

test("Delete asks first and skips the form's validation", async () => {
  await page.goto(`${detailURL}/edit`);
  await page.fill('input[name="url"]', "");  // would fail the required check of a save
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.dismiss();
  });
  await page.click('button:has-text("Delete")');
  assert.equal(asked, "Delete api.test? Its history goes with it.");
  assert.equal(page.url(), `${detailURL}/edit`);
  page.once("dialog", (d) => d.accept());
  await page.click('button:has-text("Delete")');
  await page.waitForURL(`${base}/endpoints?ok=Deleted`);
  assert.equal(await page.locator("table.endpoint-list tbody tr").count(), 2);
  assert.ok((await page.textContent(".banner-ok")).includes("Deleted"));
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
