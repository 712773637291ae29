// Browser test of the rule editor of the real quillfern-server in headless Chromium, on a host
// whose agent reported a day of history over HTTP with a stretch of high CPU: the shipped "CPU
// usage" rule's editor shows its summary and replays the day (episodes, the timeline drawn in
// its canvas, the per-entity table); raising the warning threshold above the stretch updates the
// summary and the replay once 400 ms have passed without a keystroke, with one request for the
// burst of typing. A screenshot of the editor is saved for review. Each test also fails on a
// console error, a page error or a failed request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/rules_test.mjs
// QF_SCREENSHOT_DIR says where the screenshot goes (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { agentSnapshot, findBrowser, runClean, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;
let cpuRule = 0;
const previews = []; // the bodies of the preview requests sent

// The pixels drawn into the timeline above its 3-pixel baseline.
const barPixels = () =>
  page.evaluate(() => {
    const c = document.getElementById("backtest-chart");
    const { data, width } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    const above = c.height - Math.ceil(3 * (window.devicePixelRatio || 1));
    let n = 0;
    for (let i = 0; i < width * above; i++) if (data[i * 4 + 3] > 0) n++;
    return n;
  });

test("set up, then a host that reported a day of history with a stretch of high CPU", async () => {
  const tokenLine = await waitForLog(/\/setup\?token=/);
  await waitForLog(/quillfern-server: listening on/);
  const token = tokenLine.match(/\/setup\?token=([A-Za-z0-9_-]{32})/)[1];
  await page.goto(`${base}/setup?token=${token}`);
  await page.fill('input[name="username"]', "owner");
  await page.fill('input[name="display_name"]', "The Owner");
  await page.fill('input[name="password"]', "a long browser passphrase");
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type="submit"]')]);

  const made = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: "web-01" } });
  assert.equal(made.status(), 201, await made.text());
  const host = await made.json();
  // One report every ten minutes for a day; 87% CPU from 16 to 12 hours ago.
  const now = Date.now();
  for (let m = 24 * 60; m >= 10; m -= 10) {
    const cpu = m <= 16 * 60 && m >= 12 * 60 ? 87 : 30;
    const pushed = await page.request.post(`${base}/api/v1/metrics`, {
      headers: { "X-API-Key": host.api_key },
      data: agentSnapshot(now - m * 60000, { cpu, interval: 600 }),
    });
    assert.equal(pushed.status(), 204, await pushed.text());
  }
  const rules = await (await page.request.get(`${base}/api/v1/alert-rules`)).json();
  cpuRule = rules.find((r) => r.name === "CPU usage").id;
});

test("the editor summarises the rule and replays the day", async () => {
  page.on("request", (r) => {
    if (r.url() === `${base}/api/v1/alert-rules/preview?days=7`) previews.push(r.postDataJSON());
  });
  await page.goto(`${base}/alerts/rules/${cpuRule}`);
  assert.equal(await page.title(), "Quillfern — Edit rule");
  await page.waitForFunction(() => /times this rule would have fired/.test(document.getElementById("backtest").textContent));
  assert.equal(previews.length, 1, "one preview when the page loads");
  assert.equal(previews[0].warn_threshold, 85);
  assert.equal(previews[0].magic_factor, 0.8);
  assert.equal(previews[0].enabled, true);
  const status = await page.textContent("#backtest");
  assert.match(status, /^1times this rule would have fired, across 1 matching entity, firing \d+\.\d% of the time\./);
  assert.match(status, /Replayed at 10m resolution rather than the 30s evaluation tick/);
  assert.match(await page.textContent("#rule-summary"), /Warns when CPU usage is at or above 85% on any host, and goes critical at 95%\./);
  assert.equal(await page.isHidden("#rule-error"), true);
  assert.ok((await barPixels()) > 0, "bars in the timeline");
  const row = await page.$$eval("#backtest-table tbody tr td", (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(row, ["web-01", "85.0", "95.0", "1"]);

  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "rule-editor.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
});

test("raising the warning threshold updates the summary and the replay after the pause", async () => {
  const warn = page.locator('input[name="warn_threshold"]');
  await warn.click();
  await warn.press("Control+A");
  await warn.pressSequentially("88", { delay: 40 });
  // Nothing is asked while the keys come faster than the pause.
  await page.waitForTimeout(150);
  assert.equal(previews.length, 1);
  await page.waitForFunction(() => /at or above 88%/.test(document.getElementById("rule-summary").textContent));
  await page.waitForFunction(() => /^0times/.test(document.getElementById("backtest").textContent));
  assert.equal(previews.length, 2, "one preview for the burst of typing");
  assert.equal(previews[1].warn_threshold, 88);
  assert.equal(await barPixels(), 0, "no bars once nothing fires");
  const row = await page.$$eval("#backtest-table tbody tr td", (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(row, ["web-01", "88.0", "95.0", "0"]);

  // A rule that would not save: its reason above the replay, which keeps what it showed.
  const samples = page.locator('input[name="violating_samples"]');
  await samples.fill("50");
  await page.waitForFunction(() => !document.getElementById("rule-error").hidden);
  assert.equal(await page.textContent("#rule-error"), "violating_samples must be between 1 and samples (10)");
  assert.equal(await page.textContent("#backtest"), "Fix the rule above to see how it would have behaved.");
  assert.deepEqual(
    await page.$$eval("#backtest-table tbody tr td", (tds) => tds.map((td) => td.textContent)),
    ["web-01", "88.0", "95.0", "0"],
  );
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
