// Browser tests of the alert detail page of the real quillfern-server in headless Chromium, on a
// host fed by agent pushes and alert rows written into fleet.db with sqlite3: the chart loads in
// the evaluated mode, switches to raw, draws the rule's threshold lines and the firing periods as
// bands, and a viewer, who may not read the series, sees the page with "—" for the current
// value. A screenshot of the page is saved for review. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/alert_detail_test.mjs
// QF_SCREENSHOT_DIR says where the screenshot goes (build/screenshots by default); CHROMIUM names
// another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { agentSnapshot, findBrowser, fleetSQL, runInOrder, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, dataDir, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;
const minute = 60000;
const now = Date.now();
const fired = now - 30 * minute;


function sql(text) {
  fleetSQL(dataDir, text);
}

// The series answers the page asked for, in order.
const seriesAnswers = [];

// Waits up to ten seconds for a series answer after the first count of them.
async function nextAnswer(count) {
  for (let i = 0; i < 100 && seriesAnswers.length <= count; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(seriesAnswers.length > count, "a series request");
  return seriesAnswers[seriesAnswers.length - 1];
}

async function signIn(username, password) {
  await page.goto(`${base}/login`);
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForURL(`${base}/`), page.click('button[type="submit"]')]);
}

// Counts of the chart canvas's pixels: rows mostly of a colour (a horizontal line across the
// plot), and the share of non-background pixels in a column at a fraction of the width.
const canvasFacts = (colours) =>
  page.evaluate((colours) => {
    const c = document.querySelector("#alert-chart canvas");
    const { data, width, height } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
    const near = (i, rgb) =>
      data[i + 3] > 150 && Math.abs(data[i] - rgb[0]) < 40 && Math.abs(data[i + 1] - rgb[1]) < 40 && Math.abs(data[i + 2] - rgb[2]) < 40;
    const lines = {};
    for (const [name, h] of Object.entries(colours)) {
      const rgb = hex(h);
      let rows = 0;
      for (let y = 0; y < height; y++) {
        let n = 0;
        for (let x = 0; x < width; x++) if (near((y * width + x) * 4, rgb)) n++;
        if (n > width * 0.3) rows++;
      }
      lines[name] = rows;
    }
    // The summed colour of a column over the middle half of the height.
    const column = (fraction) => {
      const x = Math.floor(width * fraction);
      const sum = [0, 0, 0, 0];
      for (let y = Math.floor(height / 4); y < Math.floor((3 * height) / 4); y++) {
        for (let k = 0; k < 4; k++) sum[k] += data[(y * width + x) * 4 + k];
      }
      return sum;
    };
    return { lines, outside: column(0.3), inside: column(0.93) };
  }, colours);

test("set up, a host with forty minutes of CPU, and a warning on it", async () => {
  await setUpOwner(page, base, waitForLog);

  const made = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: "web-01" } });
  assert.equal(made.status(), 201, await made.text());
  const host = await made.json();
  for (let m = 40; m >= 1; m--) {
    const cpu = 75 + 20 * Math.sin(m / 4);
    const pushed = await page.request.post(`${base}/api/v1/metrics`, {
      headers: { "X-API-Key": host.api_key },
      data: agentSnapshot(now - m * minute, { cpu }),
    });
    assert.equal(pushed.status(), 204, await pushed.text());
  }
  sql(`
    INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, warn_recovery, window_seconds, created_at, updated_at)
      VALUES (100, 'CPU usage high', 'cpu.usage_pct', 80, 95, 70, 300, 1, 1);
    INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, state, state_since, last_eval_at, last_value)
      VALUES (1, 100, 'host', 'h:${host.id}', ${host.id}, 1, 'warning', ${fired}, ${now}, 88.5);
    INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state, worst_value)
      VALUES (1, 1, 100, ${host.id}, ${fired}, 'warning', 91.25);
    INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, worst_state)
      VALUES (1, 100, ${host.id}, ${now - 60 * minute}, ${now - 55 * minute}, 'critical');
    UPDATE alert_instance SET current_episode_id = 1 WHERE id = 1;
  `);
  page.on("response", async (r) => {
    if (!/\/api\/v1\/alerts\/1\/series\?/.test(r.url())) return;
    seriesAnswers.push({ url: new URL(r.url()), status: r.status(), body: r.status() === 200 ? await r.json() : null });
  });
});

test("the chart loads in the evaluated mode", async () => {
  await page.goto(`${base}/alerts/1`);
  assert.equal(await page.title(), "Quillfern — CPU usage high on web-01");
  const first = await nextAnswer(0);
  await page.waitForSelector("#alert-chart canvas");
  await page.waitForFunction(() => document.getElementById("alert-chart-current").textContent !== "—");
  assert.equal(first.url.searchParams.get("mode"), "evaluated");
  assert.equal(first.body.mode, "evaluated");
  assert.equal(first.body.bucket_ms, 300000);
  assert.ok(Number(first.url.searchParams.get("points")) >= 320);
  assert.equal(first.url.searchParams.get("from"), String(fired - 3600000));
  assert.equal(await page.textContent("#alert-chart-title"), "Evaluated — as the rule sees it");
  assert.match(await page.textContent("#alert-chart-current"), /^\d+\.\d%$/);
  assert.equal(await page.getAttribute('[data-mode="evaluated"]', "aria-pressed"), "true");
});

test("it switches to raw and loads again", async () => {
  const before = seriesAnswers.length;
  await page.click('[data-mode="raw"]');
  const raw = await nextAnswer(before);
  await page.waitForSelector("#alert-chart canvas");
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(raw.url.searchParams.get("mode"), "raw");
  assert.equal(raw.body.mode, "raw");
  assert.equal(raw.body.bucket_ms, 10000);
  assert.equal(raw.body.points.length, 40);
  assert.equal(await page.textContent("#alert-chart-title"), "Raw — the underlying series");
  assert.equal(await page.getAttribute('[data-mode="raw"]', "aria-pressed"), "true");
  assert.equal(await page.getAttribute('[data-mode="evaluated"]', "aria-pressed"), "false");
  // The current value is the last bucket's mean, formatted for percent.
  const last = raw.body.points[raw.body.points.length - 1].av;
  assert.equal(await page.textContent("#alert-chart-current"), `${last.toFixed(1)}%`);
});

test("it draws the threshold lines and the firing periods", async () => {
  const colours = await page.evaluate(() => ({
    warn: Quillfern.token("--status-warn-fill", "#f59e0b"),
    crit: Quillfern.token("--status-crit-fill", "#ef4444"),
  }));
  const facts = await canvasFacts(colours);
  // Solid lines at 80 and 95 and a dashed one at 70; the dashed one covers half its row.
  assert.ok(facts.lines.warn >= 1, `a warning line: ${JSON.stringify(facts)}`);
  assert.ok(facts.lines.crit >= 1, `a critical line: ${JSON.stringify(facts)}`);
  // The open warning period covers the right third of the window: its column is tinted.
  const diff = facts.inside.map((v, k) => Math.abs(v - facts.outside[k]));
  assert.ok(Math.max(...diff) > 500, `a band over the firing period: ${JSON.stringify(facts)}`);
  const answer = seriesAnswers[seriesAnswers.length - 1].body;
  assert.deepEqual(
    answer.violations.map((v) => v.state),
    ["warning", "critical"],
  );
  assert.equal(answer.warn_threshold, 80);
  assert.equal(answer.crit_threshold, 95);
  assert.equal(answer.warn_recovery, 70);
  assert.equal(answer.crit_recovery, null);

  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, "alert-detail.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
});

test("a viewer sees the page with an empty chart and no current value", async () => {
  const made = await page.request.post(`${base}/settings/users`, {
    form: { username: "vic", role: "viewer", password: "a long viewer passphrase" },
    maxRedirects: 0,
  });
  assert.equal(made.status(), 303, await made.text());
  const out = await page.request.post(`${base}/logout`, { maxRedirects: 0 });
  assert.equal(out.status(), 303);
  await signIn("vic", "a long viewer passphrase");
  const before = seriesAnswers.length;
  await page.goto(`${base}/alerts/1`);
  assert.equal((await nextAnswer(before)).status, 403);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await page.textContent("#alert-chart-current"), "—");
  assert.equal(await page.$("#alert-chart canvas"), null);
  assert.match(await page.textContent(".explain-headline"), /This alert would send a page/);
});

// ---- Run ----

await runInOrder(
  tests.map((t) => ({
    name: t.name,
    fn: async (p, errors, faults) => {
      page = p;
      await t.fn();
      assert.deepEqual(errors.splice(0), [], "page errors");
      // The viewer's series request is refused by design; nothing else may fail.
      const refused = /status 403: GET .*\/api\/v1\/alerts\/1\/series|status of 403/;
      const others = faults.splice(0).filter((f) => !refused.test(f));
      assert.deepEqual(others, [], "the console and the network of the pages");
    },
  })),
  {
    after: stopServer,
    onFailure: () => console.log(`server log:\n${log.join("\n")}`),
  },
);
