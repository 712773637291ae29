// Browser tests of the settings pages of the real quillfern-server in headless Chromium: a
// checkbox ticked and unticked through its section form, the support text that both copy
// buttons put on the clipboard (no setting value in it), "Compact now" asking first, and the
// HTTPS page generating a self-signed certificate after its confirmation. Screenshots of both
// pages are saved for review. Each test also fails on a console error, a page error or a
// failed request.
// Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/settings_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, runClean, setUpOwner, startServer } from "./harness.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, log, waitForLog, stop } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

// Clicks the element, answers the one dialog it opens (accepting or dismissing it) and returns
// the dialog's type, message and default value.
async function withDialog(selector, accept) {
  const seen = new Promise((resolve) => {
    page.once("dialog", async (d) => {
      const what = { type: d.type(), message: d.message(), value: d.defaultValue() };
      await (accept ? d.accept() : d.dismiss());
      resolve(what);
    });
  });
  await page.click(selector);
  return seen;
}

// The page's first screen (the frame scrolls its content inside the window, so a full-page
// capture would show nothing more).
async function shoot(name) {
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, name);
  await page.emulateMedia({ reducedMotion: "reduce" });  // the content's rise animation off
  await page.screenshot({ path: file });
  await page.emulateMedia({ reducedMotion: null });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
}

test("set up, then the settings page", async () => {
  await setUpOwner(page, base, waitForLog);
  await page.goto(`${base}/settings`);
  assert.equal(await page.title(), "Quillfern — Settings");
  assert.equal(await page.isChecked('input[name="quiet_hours_enabled"]'), false);
});

test("ticking and unticking a checkbox saves 1 and then 0", async () => {
  await page.fill('input[name="instance_name"]', "Lab monitor");
  await Promise.all([page.waitForURL(/\/settings\?saved=\d+#general$/), page.click('button:has-text("Save General")')]);
  await page.check('input[name="quiet_hours_enabled"]');
  await Promise.all([page.waitForURL(/\/settings\?saved=\d+#alerting$/), page.click('button:has-text("Save Alerting")')]);
  assert.match(await page.textContent(".banner-ok"), /quiet_hours_enabled/);
  assert.equal(await page.isChecked('input[name="quiet_hours_enabled"]'), true);

  await page.uncheck('input[name="quiet_hours_enabled"]');
  await Promise.all([page.waitForURL(`${base}/settings?saved=1#alerting`), page.click('button:has-text("Save Alerting")')]);
  assert.equal((await page.textContent(".banner-ok")).trim(), "Saved 1 change: quiet_hours_enabled");
  assert.equal(await page.isChecked('input[name="quiet_hours_enabled"]'), false);
  await page.goto(`${base}/settings`);
  await shoot("settings.png");
  await page.goto(`${base}/settings#agents`);
  await shoot("settings-agents.png");
});

test("both copy buttons put the support text on the clipboard", async () => {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  for (const button of ['button:has-text("Copy version")', 'button:has-text("Copy diagnostics")']) {
    const d = await withDialog(button, true);
    assert.equal(d.type, "alert");
    assert.match(d.message, /^Copied:\n\nQuillfern \S+\n/);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(d.message, `Copied:\n\n${copied}`);
    assert.match(copied, /\ninstance=[0-9a-f]{16} uptime=(\d+h)?(\d+m)?\d+s\n/);
    assert.match(copied, /\nnon-default: instance_name[ \n]/);
    assert.ok(!copied.includes("Lab monitor"), "no setting value in the support text");
  }
});

test("Compact now asks first, and runs only when confirmed", async () => {
  const asked = await withDialog('button:has-text("Compact now")', false);
  assert.equal(asked.type, "confirm");
  assert.match(asked.message, /^Compacting locks the database/);
  assert.equal(page.url(), `${base}/settings#agents`);
  await Promise.all([page.waitForURL(/\/settings\?compacted=.+#retention$/), withDialog('button:has-text("Compact now")', true)]);
  assert.match(await page.textContent(".banner-ok"), /^Compacted\. -?\d+ [KMG]?B returned to the filesystem\.$/);
});

test("the HTTPS page generates a self-signed certificate after confirming", async () => {
  await page.goto(`${base}/settings/tls`);
  assert.equal(await page.title(), "Quillfern — HTTPS");
  assert.match(await page.textContent("main"), /No certificate is stored\./);
  await page.fill('form[action="/settings/tls/generate"] input[name="hostname"]', "127.0.0.1");
  await Promise.all([
    page.waitForURL(/\/settings\/tls\?ok=/),
    withDialog('button:has-text("Generate")', true),
  ]);
  assert.equal(
    (await page.textContent(".banner-ok")).trim(),
    "Generated a self-signed certificate for 127.0.0.1.",
  );
  assert.match(await page.textContent("main"), /self-signed/);
  assert.match(await page.textContent("main"), /localhost, 127\.0\.0\.1 ::1|127\.0\.0\.1/);
  await shoot("settings-tls.png");
});

await runClean(
  tests.map((t) => ({
    name: t.name,
    fn: async (p) => {
      page = p;
      await t.fn();
    },
  })),
  { after: stop, log },
);
