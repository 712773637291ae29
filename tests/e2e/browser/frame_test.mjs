// Browser tests of the real quillfern-server in headless Chromium: first-run setup and sign-in
// through the forms, sign-out, the command palette (Ctrl K, jump to a page) and the collapsible
// rail; a screenshot of the signed-in frame is saved for review. Each test also fails on a
// console error, a page error or a failed request of the pages it went through. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/frame_test.mjs
// QF_SCREENSHOT_DIR says where the screenshot goes (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, runInOrder, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, log, waitForLog, stop: stopServer } = await startServer();

// ---- The tests, in order: each builds on the state the one before left ----

const password = "a long browser passphrase";
const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;
let pageErrors = [];

test("setup through the form signs the first administrator in", async () => {
  const tokenLine = await waitForLog(/\/setup\?token=/);
  await waitForLog(/quillfern-server: listening on/);
  const token = tokenLine.match(/\/setup\?token=([A-Za-z0-9_-]{32})/)[1];
  await page.goto(`${base}/`);
  assert.equal(new URL(page.url()).pathname, "/setup");
  await page.goto(`${base}/setup?token=${token}`);
  assert.equal(await page.title(), "Set up Quillfern");
  assert.equal(await page.inputValue('input[name="token"]'), token);
  await page.fill('input[name="username"]', "owner");
  await page.fill('input[name="display_name"]', "The Owner");
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type="submit"]')]);
  assert.equal(await page.title(), "Quillfern — Overview");
  assert.equal(await page.textContent(".viewer-name"), "owner");
});

test("sign out, then sign in through the form", async () => {
  await Promise.all([page.waitForURL(`${base}/login`), page.click('form[action="/logout"] button')]);
  assert.equal(await page.title(), "Sign in to Quillfern");
  // A wrong password comes back with the message.
  await page.fill('input[name="username"]', "owner");
  await page.fill('input[name="password"]', "not the password");
  await Promise.all([page.waitForURL(/\/login\?err=/), page.click('button[type="submit"]')]);
  assert.equal((await page.textContent(".banner-error")).trim(), "that username and password do not match");
  // A page asked for while signed out is where the sign-in lands.
  await page.goto(`${base}/alerts/rules`);
  assert.equal(new URL(page.url()).pathname, "/login");
  await page.fill('input[name="username"]', "owner");
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForURL(`${base}/alerts/rules`), page.click('button[type="submit"]')]);
  assert.equal(await page.title(), "Quillfern — Alert rules");
  await page.goto(`${base}/`);
  assert.equal(await page.title(), "Quillfern — Overview");
  // The administrator sees the Admin group.
  assert.equal(await page.isVisible('.nav-item[href="/settings/users"]'), true);
});

test("Ctrl K opens the command palette and jumps to a page", async () => {
  await page.waitForFunction(() => document.readyState === "complete");
  assert.equal(await page.isVisible("[data-cmdk]"), false);
  await page.keyboard.press("Control+K");
  await page.waitForSelector("[data-cmdk]", { state: "visible" });
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute("data-cmdk-input")), true);
  await page.keyboard.type("users");
  await page.waitForFunction(() => {
    const first = document.querySelector("[data-cmdk-list] .cmdk-item");
    return first && first.textContent.includes("Users and roles");
  });
  await Promise.all([page.waitForURL(`${base}/settings/users`), page.keyboard.press("Enter")]);
  assert.equal(await page.title(), "Quillfern — Users");
  assert.equal(await page.getAttribute(".nav-item.active", "href"), "/settings/users");
  // Ctrl K twice: open, then closed again.
  await page.keyboard.press("Control+K");
  await page.waitForSelector("[data-cmdk]", { state: "visible" });
  await page.keyboard.press("Control+K");
  await page.waitForSelector("[data-cmdk]", { state: "hidden" });
});

test("the rail collapses, stays collapsed across pages and expands again", async () => {
  await page.goto(`${base}/`);
  const toggle = "[data-rail-toggle]";
  const railWidth = () => page.$eval(".sidebar", (el) => el.getBoundingClientRect().width);
  const wide = await railWidth();
  await page.click(toggle);
  assert.equal(await page.getAttribute("html", "data-rail"), "collapsed");
  assert.equal(await page.getAttribute(toggle, "aria-label"), "Expand navigation");
  assert.equal(await page.evaluate(() => localStorage.getItem("quillfern-rail")), "collapsed");
  await page.waitForFunction((w) => document.querySelector(".sidebar").getBoundingClientRect().width < w, wide);
  assert.ok((await railWidth()) < wide, "the collapsed rail is narrower");
  // The pre-paint script keeps it collapsed on the next page.
  await page.goto(`${base}/hosts`);
  assert.equal(await page.getAttribute("html", "data-rail"), "collapsed");
  await page.click(toggle);
  assert.equal(await page.getAttribute("html", "data-rail"), null);
  assert.equal(await page.getAttribute(toggle, "aria-label"), "Collapse navigation");
  assert.equal(await page.evaluate(() => localStorage.getItem("quillfern-rail")), "open");
});

test("a screenshot of the signed-in frame", async () => {
  await page.goto(`${base}/settings/users`);
  await page.waitForFunction(() => document.readyState === "complete");
  // Let the staggered entrance of the page area settle first.
  await page.waitForTimeout(600);
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "signed-in-frame.png");
  await page.screenshot({ path: file, fullPage: false });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
  assert.deepEqual(pageErrors, []);
});

// ---- Run ----

await runInOrder(
  tests.map((t) => ({
    name: t.name,
    fn: async (p, errors, faults) => {
      page = p;
      pageErrors = errors;
      await t.fn();
      // Every page on the way is clean: nothing in the console, no failed or refused request.
      assert.deepEqual(faults.splice(0), [], "the console and the network of the pages");
    },
  })),
  { after: stopServer, onFailure: () => console.log(`server log:\n${log.join("\n")}`) },
);
