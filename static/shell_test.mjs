// Browser tests of shell.js in Chromium, over a page that carries the frame's hooks and the real
// style sheets, served from 127.0.0.1. Run: node static/shell_test.mjs (exits 77, "skipped", when
// no Chromium is installed; CHROMIUM names another binary).
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
if (!fs.existsSync(browserPath)) {
  console.log(`skipped: no browser at ${browserPath}`);
  process.exit(77);
}

// ---- The fixture server ----

const state = {
  hosts: [
    { id: 1, hostname: "db-1", status: "up" },
    { id: 2, hostname: "web-02", status: "warning" },
    { id: 3, hostname: "myweb", status: "" },
  ],
  hostsStatus: 200,
  hostRequests: 0,
  live: { cpu: "12%", mem: "40%", extra: false, fail: false },
  liveRequests: 0,
  liveHeaders: [],
  posts: [],
};

function frame(body, { region = "" } = {}) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<link rel="stylesheet" href="/static/theme.css"><link rel="stylesheet" href="/static/quillfern.css">
<script src="/static/shell.js" defer></script></head>
<body><div class="shell">
<aside class="sidebar" id="sidebar"><nav><a class="nav-item" id="nav-hosts" href="/hosts"><span class="nav-label">Hosts</span></a></nav></aside>
<div class="main"><header class="topbar">
<button type="button" class="rail-toggle" data-rail-toggle aria-label="Collapse navigation">=</button>
<div class="topbar-title">T</div>
<button type="button" class="cmdk-trigger" data-cmdk-open>Search</button>
<span class="live-pill" data-live="on"><span class="live-dot"></span><span class="live-label" data-live-label>live</span></span>
</header><main class="page" id="main">${region}${body}</main></div></div>
<div class="cmdk-backdrop" data-cmdk hidden><div class="cmdk-box" role="dialog">
<input class="cmdk-input" data-cmdk-input type="text"><ul class="cmdk-list" data-cmdk-list></ul></div></div>
</body></html>`;
}

function liveRegion() {
  const l = state.live;
  return `<div data-live-region="overview"><span id="cpu" data-tick="cpu">${l.cpu}</span>
<span id="mem" data-tick="mem">${l.mem}</span><span id="plain">${l.cpu}</span>
${l.extra ? '<span id="extra" data-tick="extra">new</span>' : ""}</div>`;
}

const pages = {
  "/": () => frame(`<input id="search" type="search">
<form id="danger" method="post" action="/posted" data-confirm="Really delete?"><button id="danger-go">Delete</button></form>
<form id="filter" method="get" action="/filtered"><select id="auto" name="s" data-autosubmit><option>a</option><option>b</option></select></form>`),
  "/live": () => frame("", { region: liveRegion() }),
  "/actions": () => frame(`<button class="act-open" id="open-acked" data-alert="a/7" data-rule="Disk full" data-entity="/var on db-1"
  data-state="critical" data-value="97.2%" data-acked="1" data-snoozed="1" data-ackby="ada"><span id="inner">Actions</span></button>
<button class="act-open" id="open-fresh" data-alert="8" data-state="warning" data-acked="0" data-snoozed="0">Actions</button>
<div id="act-scrim" hidden></div>
<div id="act-drawer" hidden><h2 id="act-title"></h2><p id="act-sub"></p><div id="act-state"></div>
<button id="act-close" type="button">Close</button>
<section data-act="ack"><form id="act-ack" method="post"><input name="note" id="ack-note"><button>Ack</button></form></section>
<section data-act="unack"><form id="act-unack" method="post"><button id="unack-go">Unack</button></form></section>
<section data-act="snooze"><form id="act-snooze" method="post"><select name="for" id="snooze-for"><option>1h</option></select></form></section>
<section data-act="unsnooze"><form id="act-unsnooze" method="post"><button>Unsnooze</button></form></section>
<section><form id="act-close-form" method="post"><select name="reason_code" id="close-reason"><option>fixed</option></select><button>Close alert</button></form></section>
</div>`),
  "/detail": () => frame(`<div class="drawer"><a class="drawer-close" href="/hosts?closed=1">x</a></div>`),
};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  if (url.pathname.startsWith("/static/")) {
    const file = path.join(here, path.basename(url.pathname));
    const type = file.endsWith(".js") ? "application/javascript" : "text/css";
    res.writeHead(200, { "Content-Type": type });
    res.end(fs.readFileSync(file));
    return;
  }
  if (url.pathname === "/api/v1/servers") {
    state.hostRequests++;
    res.writeHead(state.hostsStatus, { "Content-Type": "application/json" });
    res.end(state.hostsStatus === 200 ? JSON.stringify(state.hosts) : '{"error":"no"}');
    return;
  }
  if (req.method === "POST") {
    state.posts.push(url.pathname);
    res.writeHead(303, { Location: "/hosts" });
    res.end();
    return;
  }
  if (url.pathname === "/live" && req.headers["x-quillfern-live"]) {
    state.liveRequests++;
    state.liveHeaders.push(req.headers["x-quillfern-live"]);
    if (state.live.fail) {
      res.writeHead(500, { "Content-Type": "text/plain" });
      res.end("boom");
      return;
    }
  }
  const page = pages[url.pathname];
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(page ? page() : frame(`<p id="at">${url.pathname}${url.search}</p>`));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: browserPath,
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

async function openPage(url, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 800 } });
  const page = await context.newPage();
  if (opts.clock) await page.clock.install();
  await page.goto(base + url);
  await page.waitForFunction(() => document.readyState === "complete");
  return { page, context };
}

const paletteItems = (page) =>
  page.$$eval(".cmdk-item", (els) =>
    els.map((el) => [el.querySelector(".cmdk-label").textContent, el.querySelector(".cmdk-kind").textContent]),
  );

// ---- Command palette ----

test("palette lists hosts then fixed entries, ranks and filters", async () => {
  state.hostRequests = 0;
  const { page, context } = await openPage("/");
  await page.keyboard.press("Control+k");
  assert.equal(await page.isVisible("[data-cmdk]"), true);
  await page.waitForFunction(() => document.querySelectorAll(".cmdk-item").length === 14);
  const all = await paletteItems(page);
  assert.deepEqual(all.slice(0, 4), [["db-1", "up"], ["web-02", "warning"], ["myweb", "host"], ["Overview", "page"]]);
  assert.deepEqual(all[all.length - 1], ["Hosts that are not reporting", "action"]);
  assert.equal(await page.evaluate(() => document.activeElement.hasAttribute("data-cmdk-input")), true);

  await page.fill("[data-cmdk-input]", "wb2");
  assert.deepEqual((await paletteItems(page))[0], ["web-02", "warning"]);
  await page.fill("[data-cmdk-input]", "web");
  const web = await paletteItems(page);
  assert.deepEqual(web.slice(0, 2).map((i) => i[0]), ["web-02", "myweb"]);
  await page.fill("[data-cmdk-input]", "  <zq> ");
  assert.equal(await page.textContent(".cmdk-empty"), "Nothing matches <zq>");
  assert.equal(await page.$eval("[data-cmdk-list]", (el) => el.innerHTML), '<li class="cmdk-empty">Nothing matches &lt;zq&gt;</li>');

  // Ctrl K closes it again, even while typing; reopening keeps the hosts already read.
  await page.keyboard.press("Control+k");
  assert.equal(await page.isVisible("[data-cmdk]"), false);
  await page.keyboard.press("Control+k");
  assert.equal(await page.inputValue("[data-cmdk-input]"), "");
  assert.equal(state.hostRequests, 1);

  // Up never goes above the first item; Down moves; Enter follows the highlight.
  await page.fill("[data-cmdk-input]", "hosts");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowDown");
  const selected = await page.$eval('.cmdk-item[aria-selected="true"] .cmdk-label', (el) => el.textContent);
  assert.equal(selected, "Hosts that are not reporting");
  await Promise.all([page.waitForURL(base + "/hosts?status=no_data"), page.keyboard.press("Enter")]);
  await context.close();
});

test("palette closes on Escape and on a click of the backdrop; a failed host list leaves the fixed entries", async () => {
  state.hostsStatus = 500;
  const { page, context } = await openPage("/");
  await page.click("[data-cmdk-open]");
  await page.waitForTimeout(100);
  assert.equal((await paletteItems(page)).length, 11);
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("[data-cmdk]"), false);
  await page.click("[data-cmdk-open]");
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible("[data-cmdk]"), false);
  state.hostsStatus = 200;
  await page.click("[data-cmdk-open]");
  await page.fill("[data-cmdk-input]", "dashb");
  await Promise.all([page.waitForURL(base + "/dashboards"), page.click(".cmdk-item")]);
  await context.close();
});

// ---- Rail ----

test("backslash and the toggle collapse the rail, which is remembered; typing a backslash does not", async () => {
  const { page, context } = await openPage("/");
  await page.keyboard.press("\\");
  assert.equal(await page.getAttribute("html", "data-rail"), "collapsed");
  assert.equal(await page.evaluate(() => localStorage.getItem("quillfern-rail")), "collapsed");
  assert.equal(await page.getAttribute("[data-rail-toggle]", "aria-label"), "Expand navigation");
  await page.click("[data-rail-toggle]");
  assert.equal(await page.getAttribute("html", "data-rail"), null);
  assert.equal(await page.evaluate(() => localStorage.getItem("quillfern-rail")), "open");
  await page.click("#search");
  await page.keyboard.type("a\\b");
  assert.equal(await page.inputValue("#search"), "a\\b");
  assert.equal(await page.getAttribute("html", "data-rail"), null);
  await context.close();
});

test("at phone width the toggle opens the drawer; a link in it, Escape or a wide window close it", async () => {
  const { page, context } = await openPage("/", { viewport: { width: 600, height: 800 } });
  assert.equal(await page.getAttribute("[data-rail-toggle]", "aria-label"), "Open navigation");
  await page.click("[data-rail-toggle]");
  assert.equal(await page.getAttribute("html", "data-nav"), "open");
  assert.equal(await page.getAttribute("[data-rail-toggle]", "aria-expanded"), "true");
  assert.equal(await page.getAttribute("[data-rail-toggle]", "aria-label"), "Close navigation");
  await page.keyboard.press("Escape");
  assert.equal(await page.getAttribute("html", "data-nav"), null);
  await page.click("[data-rail-toggle]");
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.waitForFunction(() => !document.documentElement.hasAttribute("data-nav"));
  await page.setViewportSize({ width: 600, height: 800 });
  await page.click("[data-rail-toggle]");
  await Promise.all([page.waitForURL(base + "/hosts"), page.click("#nav-hosts")]);
  await context.close();
});

// ---- Forms ----

test("a form with data-confirm asks first; declining keeps the page", async () => {
  state.posts = [];
  const { page, context } = await openPage("/");
  const messages = [];
  page.once("dialog", (d) => {
    messages.push(d.message());
    d.dismiss();
  });
  await page.click("#danger-go");
  await page.waitForTimeout(200);
  assert.deepEqual(state.posts, []);
  page.once("dialog", (d) => {
    messages.push(d.message());
    d.accept();
  });
  await Promise.all([page.waitForURL(base + "/hosts"), page.click("#danger-go")]);
  assert.deepEqual(messages, ["Really delete?", "Really delete?"]);
  assert.deepEqual(state.posts, ["/posted"]);
  await context.close();
});

test("a data-autosubmit control submits its form", async () => {
  const { page, context } = await openPage("/");
  await Promise.all([page.waitForURL(base + "/filtered?s=b"), page.selectOption("#auto", "b")]);
  await context.close();
});

// ---- Live refresh ----

test("live refresh replaces regions, flashes changed figures only, and reports stalls", async () => {
  Object.assign(state.live, { cpu: "12%", mem: "40%", extra: false, fail: false });
  state.liveRequests = 0;
  state.liveHeaders = [];
  const { page, context } = await openPage("/live", { clock: true });
  state.live.cpu = "55%";
  state.live.extra = true;
  await page.clock.runFor(10000);
  await page.waitForFunction(() => document.getElementById("cpu").textContent === "55%");
  assert.deepEqual(state.liveHeaders, ["1"]);
  assert.equal(await page.$eval("#cpu", (el) => el.classList.contains("ticked")), true);
  assert.equal(await page.$eval("#mem", (el) => el.classList.contains("ticked")), false);
  assert.equal(await page.$eval("#plain", (el) => el.classList.contains("ticked")), false);
  assert.equal(await page.$eval("#extra", (el) => el.classList.contains("ticked")), false);
  await page.clock.runFor(1000);
  assert.equal(await page.$eval("#cpu", (el) => el.classList.contains("ticked")), false);

  state.live.fail = true;
  await page.clock.runFor(9000);
  await page.waitForFunction(() => true);
  await waitForRequests(2);
  await page.waitForTimeout(100);
  assert.equal(await page.getAttribute(".live-pill", "data-live"), "on");
  await page.clock.runFor(10000);
  await waitForRequests(3);
  await page.waitForFunction(() => document.querySelector(".live-pill").getAttribute("data-live") === "off");
  assert.equal(await page.textContent("[data-live-label]"), "stalled");
  assert.equal(await page.textContent("#cpu"), "55%");

  state.live.fail = false;
  state.live.mem = "41%";
  await page.clock.runFor(10000);
  await page.waitForFunction(() => document.querySelector(".live-pill").getAttribute("data-live") === "on");
  assert.equal(await page.textContent("[data-live-label]"), "live");
  assert.equal(await page.textContent("#mem"), "41%");
  await context.close();
});

async function waitForRequests(n) {
  for (let i = 0; i < 100 && state.liveRequests < n; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(state.liveRequests, n);
}

test("pages without a live region poll nothing", async () => {
  state.liveRequests = 0;
  const { page, context } = await openPage("/", { clock: true });
  await page.clock.runFor(30000);
  await page.waitForTimeout(100);
  assert.equal(state.liveRequests, 0);
  await context.close();
});

// ---- Drawers ----

test("the action drawer shows the sections that apply and points its forms at the alert", async () => {
  const { page, context } = await openPage("/actions");
  await page.click("#inner");
  assert.equal(await page.isVisible("#act-drawer"), true);
  assert.equal(await page.getAttribute("#act-scrim", "hidden"), null);
  assert.equal(await page.textContent("#act-title"), "Disk full");
  assert.equal(await page.textContent("#act-sub"), "/var on db-1");
  assert.equal(
    await page.$eval("#act-state", (el) => el.innerHTML),
    '<span class="chip chip-critical">critical</span> <span class="code-pill">97.2%</span> <span class="muted">claimed by ada</span>',
  );
  for (const [id, action] of [["act-ack", "ack"], ["act-unack", "unack"], ["act-snooze", "snooze"], ["act-unsnooze", "unsnooze"], ["act-close-form", "close"]]) {
    assert.equal(await page.getAttribute("#" + id, "action"), "/alerts/a%2F7/" + action);
  }
  assert.equal(await page.isVisible('[data-act="ack"]'), false);
  assert.equal(await page.isVisible('[data-act="snooze"]'), false);
  assert.equal(await page.isVisible('[data-act="unack"]'), true);
  assert.equal(await page.isVisible('[data-act="unsnooze"]'), true);
  assert.equal(await page.$eval("#ack-note", (el) => el.disabled), true);
  assert.equal(await page.$eval("#snooze-for", (el) => el.disabled), true);
  // Acknowledged and snoozed: the close section's reason is the first field there is.
  assert.equal(await page.evaluate(() => document.activeElement.id), "close-reason");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#act-drawer"), false);

  await page.click("#open-fresh");
  assert.equal(await page.textContent("#act-title"), "Alert");
  assert.equal(await page.$eval("#act-state", (el) => el.innerHTML), '<span class="chip chip-warning">warning</span>');
  assert.equal(await page.isVisible('[data-act="ack"]'), true);
  assert.equal(await page.$eval("#ack-note", (el) => el.disabled), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "ack-note");
  await page.click("#act-close");
  assert.equal(await page.isVisible("#act-drawer"), false);
  await context.close();
});

test("Escape follows the close link of a detail drawer", async () => {
  const { page, context } = await openPage("/detail");
  await Promise.all([page.waitForURL(base + "/hosts?closed=1"), page.keyboard.press("Escape")]);
  await context.close();
});

// ---- Run ----

let failed = 0;
for (const t of tests) {
  try {
    await t.fn();
    console.log(`ok    ${t.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL  ${t.name}\n${e.stack || e}`);
  }
}
await browser.close();
server.close();
console.log(failed ? `${failed} of ${tests.length} failed` : `all ${tests.length} passed`);
process.exit(failed ? 1 : 0);
