// Every framed page of the walk at phone width (375 x 740) in headless Chromium, on the walk's
// seeded fleet with the long names a real one has (fully qualified host names, IPv6 addresses,
// long tags, endpoint, dashboard and channel names), as the administrator, who may open them all.
// No page scrolls sideways: wide tables scroll inside their own box and long texts wrap or are
// cut, so the document is never wider than the window. A page that is names the outermost
// element that sticks out past the window's right edge, the widest first. Each pop-up of a page
// is opened in turn and held to the same, and to being cut off at neither edge; so are the pages
// that show a new host's install command and a new token. The overview and the host list are
// saved as screenshots. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/narrow_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default, in narrow/);
// CHROMIUM names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, fleetSQL, runClean, startServer } from "./harness.mjs";
import { seedWalkFleet, setUpWalkFleet, walkAddress, walkPages, walkShotName } from "./walk_fleet.mjs";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

findBrowser();
const shotDir = path.join(process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots"), "narrow");
fs.rmSync(shotDir, { recursive: true, force: true });
const prefix = "db-primary.payments.production.internal.examplecorp.net";
const server = await startServer("", { prepare: seedWalkFleet({ hosts: 4, prefix }) });
const { base, dataDir, log, stop } = server;
const phone = { width: 375, height: 740 };
let ids = {};

// The parts of the document that reach past the window's right edge and are not inside a box
// that scrolls or clips them, outermost only (a wide table, not each of its cells), widest first.
// A box clips what it contains, except an absolutely placed element whose containing block lies
// outside it (a hidden label that escapes a scrolling table); what is fixed never scrolls the page.
// Text that runs out of its element names that element.
function overflowing() {
  const limit = window.innerWidth + 0.5;
  const clipped = (el) => {
    let escaping = getComputedStyle(el).position === "absolute";
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.position === "fixed") return true;
      const holds = cs.position !== "static" || cs.transform !== "none";
      if ((!escaping || holds) && cs.overflowX !== "visible") return true;
      if (escaping && holds) escaping = cs.position === "absolute";
    }
    return false;
  };
  const describe = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += `#${el.id}`;
    for (const c of el.classList) s += `.${c}`;
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `${s} (${Math.round(el.getBoundingClientRect().width)} px wide${text ? `, "${text}"` : ""})`;
  };
  const out = new Set();
  for (const el of document.body.querySelectorAll("*")) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.right > limit && getComputedStyle(el).position !== "fixed" && !clipped(el)) out.add(el);
  }
  // Text that runs out of a box too narrow for it (a fixed-layout table's cell): its element.
  const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let t = texts.nextNode(); t; t = texts.nextNode()) {
    const el = t.parentElement;
    if (out.has(el) || !t.textContent.trim()) continue;
    range.selectNodeContents(t);
    const r = range.getBoundingClientRect();
    const cs = getComputedStyle(el);
    if (r.width > 0 && r.right > limit && cs.position !== "fixed" && cs.overflowX === "visible" && !clipped(el)) out.add(el);
  }
  const outermost = [...out].filter((el) => {
    for (let a = el.parentElement; a; a = a.parentElement) if (out.has(a)) return false;
    return true;
  });
  outermost.sort((a, b) => b.getBoundingClientRect().width - a.getBoundingClientRect().width);
  return {
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    culprits: outermost.slice(0, 3).map(describe),
  };
}

// What on the page shown, named label, scrolls the page sideways: the page as it is, and with each
// of its pop-ups (a silence card, an export menu, a custom range) opened in turn, which must also
// not be cut off at the left, where no scrolling reaches.
async function sideways(page, label) {
  await page.waitForFunction(() => document.readyState === "complete");
  await page.waitForLoadState("networkidle", { timeout: 5000 }).catch(() => {});
  const found = [];
  const check = async (state) => {
    const o = await page.evaluate(overflowing);
    if (o.scrollWidth > o.innerWidth) {
      found.push(`${label}${state}: ${o.scrollWidth} px wide in ${o.innerWidth}; sticking out: ${o.culprits.join("; ") || "nothing found"}`);
    }
  };
  await check("");
  const popups = await page.locator("main details").count();
  for (let i = 0; i < popups; i++) {
    const opened = await page.evaluate((i) => {
      const d = document.querySelectorAll("main details")[i];
      d.open = true;
      const left = Math.min(...[...d.children].filter((c) => c.tagName !== "SUMMARY").map((c) => c.getBoundingClientRect().left));
      return { name: `details${[...d.classList].map((c) => `.${c}`).join("")} "${d.querySelector("summary")?.textContent.trim()}"`, left };
    }, i);
    if (opened.left < -0.5) found.push(`${label} with ${opened.name} open: cut off ${Math.round(-opened.left)} px at the left`);
    await check(` with ${opened.name} open`);
    await page.evaluate((i) => { document.querySelectorAll("main details")[i].open = false; }, i);
  }
  return found;
}

const tests = [
  {
    name: "set up: the walk's fleet with long names",
    fn: async (page) => {
      ids = await setUpWalkFleet(page, server, {
        endpoint: "checkout-api-health-eu-central-1-primary",
        endpointHost: "api.checkout.payments.production.examplecorp.net",
        board: "Payments platform: database replicas, queue workers and edge caches (eu-central-1)",
        channel: "Payments on-call webhook for the primary rotation",
      });
      fleetSQL(dataDir, `
        UPDATE host SET ip_address = '2001:0db8:85a3:0000:0000:8a2e:0370:7334',
          os_name = 'Debian GNU/Linux 12 (bookworm)', kernel = '6.1.0-18-cloud-amd64',
          tags = 'env:prod,team:payments-platform-database-reliability,region:eu-central-1';`);
    },
  },
  {
    name: "every framed page fits a phone's width",
    fn: async (page) => {
      await page.setViewportSize(phone);
      const wide = [];
      for (const [template] of walkPages) {
        const p = walkAddress(template, ids);
        const r = await page.goto(`${base}${p}`);
        assert.equal(r.status(), 200, p);
        wide.push(...(await sideways(page, p)));
        if (p === "/" || p === "/hosts") {
          await page.waitForTimeout(300); // the rise of the page's blocks
          fs.mkdirSync(shotDir, { recursive: true });
          await page.screenshot({ path: path.join(shotDir, walkShotName(template)), fullPage: true });
        }
      }
      assert.deepEqual(wide, [], "pages that scroll sideways at 375 px");
    },
  },
  {
    name: "a new host's install command and a new token fit a phone's width",
    fn: async (page) => {
      const wide = [];
      await page.goto(`${base}/hosts/new`);
      await page.fill('input[name="hostname"]', `${prefix}-0099`);
      await Promise.all([page.waitForLoadState("load"), page.click('main form[action="/hosts/new"] button')]);
      await page.waitForSelector("#install-cmd");
      wide.push(...(await sideways(page, "a new host")));
      await page.goto(`${base}/profile`);
      await page.fill('.token-form input[name="name"]', "deploy pipeline of the payments platform");
      await Promise.all([page.waitForLoadState("load"), page.click('.token-form button[type="submit"]')]);
      await page.waitForSelector(".token-once");
      wide.push(...(await sideways(page, "a new token")));
      assert.deepEqual(wide, [], "pages that scroll sideways at 375 px");
    },
  },
];

await runClean(tests, { after: stop, log });
