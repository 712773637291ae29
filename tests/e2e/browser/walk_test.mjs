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
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { request } from "playwright-core";
import { findBrowser, runInOrder, startServer } from "./harness.mjs";
import { seedWalkFleet, setUpWalkFleet, walkAddress, walkPages, walkPeople, walkShotName } from "./walk_fleet.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = path.join(process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots"), "walk");
fs.rmSync(shotDir, { recursive: true, force: true }); // the walk's own: no shot of an older run stays
const server = await startServer("", { prepare: seedWalkFleet() });
const { base, log, stop: stopServer } = server;

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;
let faults = [];
const rank = { viewer: 1, operator: 2, editor: 3, admin: 4 };
let ids = {};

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

async function signIn(role) {
  const out = await page.request.post(`${base}/logout`, { maxRedirects: 0 });
  assert.ok([200, 303].includes(out.status()), `sign-out: ${out.status()}`);
  await page.goto(`${base}/login`);
  await page.fill('input[name="username"]', walkPeople[role].username);
  await page.fill('input[name="password"]', walkPeople[role].password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type="submit"]')]);
}

test("set up: the seeded fleet, an alert, an endpoint, a dashboard, a channel and three people", async () => {
  ids = await setUpWalkFleet(page, server);
});

for (const role of ["admin", "editor", "viewer"]) {
  test(`every page as ${role}`, async () => {
    if (role !== "admin") await signIn(role);
    const problems = [];
    for (const [template, least] of walkPages) {
      const p = walkAddress(template, ids);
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
        await page.screenshot({ path: path.join(shotDir, walkShotName(template)), fullPage: true });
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
