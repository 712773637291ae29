// Browser test of directory sign-in in headless Chromium: a person with a directory account and
// no local one signs in through the form, lands on the page asked for with the mapped role,
// sees a profile without a password form, signs out, and a wrong directory password is refused.
// A screenshot of the profile page is saved for review. The server and the directory are
// started by the test that runs this script (qf_e2e_directory_test, with a slapd on loopback):
//   node tests/e2e/browser/directory_signin_test.mjs BASE_URL USER PASSWORD DISPLAY ROLE SHOT_DIR
// CHROMIUM names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { findBrowser, runInOrder } from "./harness.mjs";

const [base, user, password, display, role, shotDir] = process.argv.slice(2);
assert.ok(base && user && password && display && role && shotDir, "usage: BASE USER PASSWORD DISPLAY ROLE SHOT_DIR");

findBrowser(); // exits 77 without one

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function signIn(page, name, pass) {
  await page.fill('input[name="username"]', name);
  await page.fill('input[name="password"]', pass);
  await Promise.all([page.waitForNavigation(), page.click('button[type="submit"]')]);
}

test("a directory user signs in through the form and lands where they were going", async (page) => {
  await page.goto(`${base}/profile`);
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await page.inputValue('input[name="next"]'), "/profile");
  await signIn(page, user, password);
  assert.equal(new URL(page.url()).pathname, "/profile");
  assert.equal(await page.title(), "Quillfern — Profile");
  assert.equal(await page.textContent(".viewer-name"), user);
  assert.equal(await page.textContent(".viewer-role"), role);
});

test("the profile shows the directory account without a password form", async (page) => {
  assert.equal((await page.textContent("h1.page-title")).trim(), display);
  assert.match(await page.textContent(".page-sub"), new RegExp(`${user} · ${role} · signs in with ldap`));
  assert.equal(await page.locator('input[name="current_password"]').count(), 0);
  assert.equal(await page.locator("text=this one").count(), 1);
  await page.waitForTimeout(600); // let the staggered entrance of the page area settle
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "directory-user-profile.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
});

test("sign out, and a wrong directory password is refused", async (page, pageErrors) => {
  await Promise.all([page.waitForURL(`${base}/login`), page.click('form[action="/logout"] button')]);
  await signIn(page, user, `${password}-wrong`);
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal((await page.textContent(".banner-error")).trim(), "that username and password do not match");
  // The same person signs in again with the right one.
  await signIn(page, user, password);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.textContent(".viewer-name"), user);
  assert.deepEqual(pageErrors, []);
});

await runInOrder(tests);
