// Browser test of the channel editor in headless Chromium: signed in with the console
// credential, a webhook channel is made through the new-channel form; typing into its subject
// template updates the preview once 250 ms have passed without a keystroke (one request for a
// burst of typing), and a template that does not parse shows its error above the preview,
// which a good template clears again. Each test also fails on a console error, a page error or
// a failed request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/channels_test.mjs
// CHROMIUM names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import { findBrowser, runClean, startServer } from "./harness.mjs";

findBrowser();
const consoleUser = "console";
const consolePass = "console-browser-channels-5e0b";
const { base, log, waitForLog, stop } = await startServer(
  `admin_username=${consoleUser}\nadmin_password=${consolePass}\n`,
);
await waitForLog(/quillfern-server: listening on/);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

// The preview requests the page has sent so far.
const previews = [];

test("the console credential signs in and makes a webhook channel through the form", async () => {
  page.on("request", (r) => {
    if (r.url() === `${base}/api/v1/notifications/preview`) previews.push(r.postDataJSON());
  });
  await page.goto(`${base}/login`);
  await page.fill('input[name="username"]', consoleUser);
  await page.fill('input[name="password"]', consolePass);
  // The console credential is sent to make an account of its own first.
  await Promise.all([page.waitForURL(`${base}/settings/users`), page.click('button[type="submit"]')]);

  await page.goto(`${base}/settings/channels`);
  assert.equal(await page.title(), "Quillfern — Notification channels");
  await Promise.all([page.waitForURL(/\/settings\/channels\/new\?type=webhook$/), page.click("text=Add Webhook")]);
  await page.fill('input[name="name"]', "Receiver");
  await page.fill('input[name="url"]', "http://127.0.0.1:9/hook");
  await Promise.all([page.waitForURL(/\/settings\/channels\/1\?notice=/), page.click('button:has-text("Save")')]);
  assert.equal(await page.title(), "Quillfern — Edit Receiver");
  assert.match(await page.textContent(".banner-ok"), /Saved\. Send a test before you rely on it\./);
  assert.equal(await page.textContent("[data-preview-subject]"), "[TEST] web-01 /var — Filesystem usage");
});

test("typing into the subject template updates the preview after the pause", async () => {
  const subject = page.locator('input[name="subject_template"]');
  await subject.click();
  await subject.pressSequentially("{{.Hostname}} is {{.Severity}}", { delay: 15 });
  // Nothing is asked while the keys come faster than the pause.
  assert.equal(previews.length, 0);
  await page.waitForFunction(
    () => document.querySelector("[data-preview-subject]").textContent === "web-01 is critical",
  );
  assert.deepEqual(previews, [{ subject: "{{.Hostname}} is {{.Severity}}", body: "" }]);
  assert.equal(await page.isHidden("[data-preview-error]"), true);
});

test("a template that does not parse shows its error, and a good one clears it", async () => {
  const body = page.locator('textarea[name="body_template"]');
  await body.fill("{{if .Hostname}}unclosed");
  await page.waitForSelector("[data-preview-error]:not([hidden])");
  assert.match(await page.textContent("[data-preview-error]"), /^the body template will not parse: /);
  // The last good preview stays while the error shows.
  assert.equal(await page.textContent("[data-preview-subject]"), "web-01 is critical");

  await body.fill("on {{.Hostname}}");
  await page.waitForSelector("[data-preview-error]", { state: "hidden" });
  assert.equal(await page.textContent("[data-preview-body]"), "on web-01");
  assert.equal(previews.length, 3);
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
