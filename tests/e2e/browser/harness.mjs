// What the browser tests share: finding Chromium (CHROMIUM, /usr/bin/chromium, then PATH; exit
// 77, "skipped", without one) and running tests in order in one page, each standing on the state
// the one before left, with the closing "N passed, N failed" line.
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

// The browser to drive; ends the process with 77 when there is none.
export function findBrowser() {
  const candidates = [process.env.CHROMIUM, "/usr/bin/chromium"];
  for (const dir of (process.env.PATH || "").split(":")) {
    if (dir) candidates.push(path.join(dir, "chromium"));
  }
  const found = candidates.find((p) => p && fs.existsSync(p));
  if (!found) {
    console.log("skipped: no chromium found");
    process.exit(77);
  }
  return found;
}

// Runs tests ({name, fn(page, pageErrors, faults)}) in order in one 1280x800 page and stops at
// the first failure; pageErrors collects the page's uncaught errors (an aborted view transition
// is the browser's own business). faults collects, as one line each, those errors and all else
// a person would find in the console: console errors, requests that failed, and subresources
// answered with a status of 400 or more (a page itself may be a deliberate 4xx). after() runs
// last, whatever happened. Exits 0 when all passed.
export async function runInOrder(tests, { after = async () => {}, onFailure = () => {} } = {}) {
  let passed = 0;
  let failed = 0;
  let browser;
  try {
    browser = await chromium.launch({ executablePath: findBrowser() });
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const pageErrors = [];
    const faults = [];
    page.on("pageerror", (e) => {
      if (/Transition was aborted/.test(String(e))) return;
      pageErrors.push(String(e));
      faults.push(`page error: ${e}`);
    });
    page.on("console", (m) => {
      if (m.type() === "error") faults.push(`console error: ${m.text()} (${m.location().url})`);
    });
    // Leaving a page cancels what it still loads (its icon, the palette's host list): a request
    // aborted after a later navigation began is no fault.
    let navigations = 0;
    const issuedAt = new WeakMap();
    page.on("request", (r) => {
      if (r.isNavigationRequest() && r.frame() === page.mainFrame()) navigations++;
      issuedAt.set(r, navigations);
    });
    page.on("requestfailed", (r) => {
      const error = r.failure()?.errorText;
      if (error === "net::ERR_ABORTED" && navigations > issuedAt.get(r)) return;
      faults.push(`request failed: ${r.url()} ${error}`);
    });
    page.on("response", (r) => {
      if (r.status() >= 400 && !r.request().isNavigationRequest()) {
        faults.push(`status ${r.status()}: ${r.request().method()} ${r.url()}`);
      }
    });
    for (const t of tests) {
      try {
        await t.fn(page, pageErrors, faults);
        passed++;
        console.log(`ok    ${t.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL  ${t.name}\n${e.stack || e}`);
        break; // the later tests stand on this one
      }
    }
  } finally {
    if (browser) await browser.close();
    await after();
  }
  if (failed) onFailure();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}
