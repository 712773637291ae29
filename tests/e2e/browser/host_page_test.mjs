// Browser tests of the host page of the real quillfern-server in headless Chromium, on a host
// made through the JSON API and fed by agent pushes: six charts drawn from one series request,
// a zoom that pushes its address into the history and a step back that restores the window,
// a custom window applied from its box above the charts, the crosshair choice surviving a
// reload, the processes, a tag added, a firing alert (written into fleet.db beside the server)
// acknowledged through the action drawer, the silence control pressed and lifted, and a
// highlighted filesystem narrowing its chart; a screenshot of the page is saved for review.
// Each test also fails on a console error, a page error or a failed request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/host_page_test.mjs
// QF_SCREENSHOT_DIR says where the screenshot goes (build/screenshots by default); CHROMIUM
// names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { findBrowser, fleetSQL, runClean, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, dataDir, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;
let hostID = 0;

// An agent snapshot at ms, its values moving with i.
function snapshot(ms, i) {
  const wave = Math.sin(i / 4);
  return {
    hostname: "ignored",
    timestamp: new Date(ms).toISOString(),
    meta: { os: "Debian GNU/Linux 12", kernel: "6.1.0", ip_address: "10.0.0.9", agent_version: "1.4.0", interval_sec: 60 },
    cpu: { usage_pct: 40 + 20 * wave, cores_pct: [35 + 20 * wave, 45 + 15 * wave] },
    memory: {
      total_bytes: 8589934592,
      used_bytes: Math.round(3221225472 + 200e6 * wave),
      free_bytes: 1073741824,
      buffers_bytes: 0,
      cached_bytes: 0,
      available_bytes: 5368709120,
      swap_total_bytes: 2147483648,
      swap_used_bytes: 107374182,
    },
    disks: [
      { mount: "/", device: "sda1", fstype: "ext4", total_bytes: 100e9, used_bytes: 42e9, free_bytes: 58e9, usage_pct: 42 + wave },
      { mount: "/var", device: "sda2", fstype: "ext4", total_bytes: 20e9, used_bytes: 17e9, free_bytes: 3e9, usage_pct: 85 + wave },
    ],
    network: [{ interface: "eth0", rx_bytes_per_sec: 3000 + 1500 * wave, tx_bytes_per_sec: 1200 - 400 * wave }],
    load: { one: 0.8 + 0.3 * wave, five: 0.7, fifteen: 0.6 },
    uptime_sec: 5 * 86400,
    processes: [
      { pid: 812, name: "<b>postgres</b>", state: "S", cpu_pct: 12.34, mem_bytes: 536870912 },
      { pid: 1, name: "init", state: "S", cpu_pct: 0.1, mem_bytes: 1048576 },
    ],
  };
}

// The series requests the page has made since the last call.
const seriesRequests = [];
const takeSeries = () => seriesRequests.splice(0).map((u) => new URL(u));

test("set up, then a host that reports for an hour", async () => {
  await setUpOwner(page, base, waitForLog);

  const made = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: "app-01" } });
  assert.equal(made.status(), 201, await made.text());
  const host = await made.json();
  hostID = host.id;
  const now = Date.now();
  for (let m = 60; m >= 0; m--) {
    const pushed = await page.request.post(`${base}/api/v1/metrics`, {
      headers: { "X-API-Key": host.api_key },
      data: snapshot(now - m * 60000 - 1000, m),
    });
    assert.equal(pushed.status(), 204, await pushed.text());
  }
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === `/api/v1/hosts/${hostID}/series`) seriesRequests.push(r.url());
  });
});

test("the page draws six charts from one series request", async () => {
  takeSeries();
  await page.goto(`${base}/hosts/${hostID}?from=now-2h&to=now`);
  assert.equal(await page.title(), "Quillfern — app-01");
  await page.waitForFunction(() => document.querySelectorAll("#host-charts .vchart canvas").length === 6);
  const requests = takeSeries();
  assert.equal(requests.length, 1, "one request feeds every chart");
  const q = requests[0].searchParams;
  assert.equal(q.get("metrics").split(",").length, 12);
  const width = await page.$eval("#chart-cpu", (e) => e.clientWidth);
  assert.equal(Number(q.get("points")), Math.max(320, Math.round(width)));
  // Each chart has lines of its own panel.
  const legends = await page.$$eval("#host-charts .chart-box", (boxes) =>
    boxes.map((b) => [b.dataset.panel, b.querySelectorAll(".vchart-legend > *").length]),
  );
  assert.deepEqual(
    legends.map(([p]) => p),
    ["cpu", "mem", "fs", "net", "load", "disk"],
  );
  for (const [panel, n] of legends.slice(0, 5)) assert.ok(n > 0, `the ${panel} chart has series`);
  await page.waitForFunction(() => /series · \d+s buckets · \S+ tier/.test(document.getElementById("range-note").textContent));
  // The processes, busiest first, names as text.
  await page.waitForFunction(() => document.querySelectorAll("#proc-body tr").length === 2);
  assert.deepEqual(
    await page.$$eval("#proc-body tr:first-child td", (tds) => tds.map((t) => t.textContent)),
    ["812", "<b>postgres</b>", "12.3%", "512.0 MB", "S"],
  );
  assert.equal(await page.$$eval("#proc-body b", (bs) => bs.length), 0);
});

test("a zoom pushes its address into the history and going back restores the window", async () => {
  const startURL = page.url();
  const before = Number(await page.getAttribute("#host-charts", "data-from"));
  const box = await page.locator("#chart-cpu .u-over").boundingBox();
  const y = box.y + box.height / 2;
  takeSeries();
  await page.mouse.move(box.x + box.width * 0.3, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, y, { steps: 4 });
  await page.mouse.move(box.x + box.width * 0.7, y, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction((u) => location.href !== u, startURL);
  const zoomed = new URL(page.url());
  const from = Number(zoomed.searchParams.get("from"));
  const to = Number(zoomed.searchParams.get("to"));
  assert.ok(from > before && to > from, `a narrower window: ${zoomed.search}`);
  assert.ok(to - from < 2 * 3600 * 1000 * 0.5, "about 40% of the two hours");
  assert.equal(await page.textContent("#range-from-expr"), String(from));
  await waitForSeries((q) => Number(q.get("from")) === from && Number(q.get("to")) === to);

  await page.goBack();
  assert.equal(page.url(), startURL);
  await page.waitForFunction(() => document.getElementById("range-from-expr").textContent === "now-2h");
  await waitForSeries((q) => Number(q.get("to")) - Number(q.get("from")) === 2 * 3600 * 1000);

  await page.goForward();
  assert.equal(page.url(), zoomed.href);
  await page.waitForFunction((f) => document.getElementById("range-from-expr").textContent === f, String(from));
  await waitForSeries((q) => Number(q.get("from")) === from);
});

// Waits until the page has asked for series matching ok.
async function waitForSeries(ok) {
  const deadline = Date.now() + 10000;
  const seen = [];
  while (Date.now() < deadline) {
    for (const u of takeSeries()) {
      seen.push(u.search);
      if (ok(u.searchParams)) return;
    }
    await page.waitForTimeout(50);
  }
  assert.fail(`no matching series request among ${JSON.stringify(seen)}`);
}

// A local date-time input's text of ms.
function localInput(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

test("a custom window's Apply, above the charts, pushes its address and loads it", async () => {
  await page.goto(`${base}/hosts/${hostID}?from=now-2h&to=now`);
  await page.waitForFunction(() => document.querySelectorAll("#host-charts .vchart canvas").length === 6);
  const minute = 60000;
  const to = Math.floor(Date.now() / minute) * minute - 30 * minute;
  const from = to - 45 * minute;
  await page.click(".range-custom > summary");
  await page.fill("#range-from", localInput(from));
  await page.fill("#range-to", localInput(to));
  takeSeries();
  // A real click: it fails while the charts below cover the open box.
  await page.click("#range-apply", { timeout: 3000 });
  await page.waitForFunction((f) => new URL(location.href).searchParams.get("from") === f, String(from));
  assert.equal(new URL(page.url()).searchParams.get("to"), String(to));
  assert.equal(await page.textContent("#range-to-expr"), String(to));
  await waitForSeries((q) => Number(q.get("from")) === from && Number(q.get("to")) === to);
});

test("the crosshair choice survives a reload", async () => {
  await page.goto(`${base}/hosts/${hostID}`);
  assert.equal(await page.inputValue("#sync-mode"), "crosshair");
  await page.selectOption("#sync-mode", "off");
  assert.equal(await page.evaluate(() => localStorage.getItem("quillfern.sync")), "off");
  await page.reload();
  assert.equal(await page.inputValue("#sync-mode"), "off");
  await page.selectOption("#sync-mode", "crosshair+tooltip");
  await page.reload();
  assert.equal(await page.inputValue("#sync-mode"), "crosshair+tooltip");
});

test("a refresh choice reloads with it, and a tag is added", async () => {
  await page.goto(`${base}/hosts/${hostID}?from=now-1h&to=now`);
  await Promise.all([page.waitForURL(/refresh=0/), page.selectOption("#refresh-choice", "0")]);
  assert.equal(await page.getAttribute("#host-charts", "data-refresh"), "0");
  assert.equal(await page.inputValue("#refresh-choice"), "0");
  assert.equal(new URL(page.url()).searchParams.get("from"), "now-1h");

  await page.click(".host-tags [data-tag-add]");
  await page.fill(".host-tags .tag-input", "db");
  await page.press(".host-tags .tag-input", "Enter");
  await page.waitForSelector('.host-tags [data-tag-remove="db"]');
  const got = await page.request.get(`${base}/api/v1/hosts`);
  assert.equal((await got.json()).find((h) => h.id === hostID).tags, "db");
});

test("a firing alert's actions open the drawer over the page, and acknowledge it", async () => {
  // An alert on /var, written beside the running server.
  const now = Date.now();
  fleetSQL(
    dataDir,
    `INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, created_at, updated_at)
       VALUES (900, 'Disk almost full', 'fs.used_pct', 80, 90, 1, 1);
     INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, state,
       state_since, last_eval_at, last_value) VALUES (900, 900, 'volume', 'v:${hostID}:/var', ${hostID},
       1, 'critical', ${now - 600000}, ${now}, 95.5);`,
  );
  await page.goto(`${base}/hosts/${hostID}#alerts`);
  const row = "#alerts .host-alert:has(.act-open)";
  assert.match(await page.textContent(row), /critical\s+Filesystem usage\s+on \/var\s+95\.5% vs 90\.0%/);
  await page.click(`${row} .act-open`);
  await page.waitForSelector("#act-drawer:not([hidden])");
  const drawer = await page.locator("#act-drawer").boundingBox();
  assert.equal(Math.round(drawer.height), 800, "the drawer spans the window, not the card");
  assert.equal(await page.textContent("#act-title"), "Disk almost full");
  assert.equal(await page.getAttribute("#act-ack", "action"), "/alerts/900/ack");
  await page.fill('#act-ack input[name="comment"]', "looking at the log rotation");
  const [ack] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/alerts/900/ack"),
    page.click('#act-ack button[type="submit"]'),
  ]);
  assert.equal(ack.status(), 303);
  assert.equal(new URL(ack.headers().location, base).pathname, `/hosts/${hostID}`);
  await page.waitForFunction((r) => /acked owner/.test(document.querySelector(r)?.textContent || ""), row);
});

test("the silence control opens where its lengths can be pressed, and End now lifts it", async () => {
  await page.goto(`${base}/hosts/${hostID}`);
  await page.click(".host-chips .silence-control > summary");
  // Real clicks: they fail while the navigation or the cards below cover the open card.
  await Promise.all([
    page.waitForURL(/ok=Silenced\+app-01\+for\+1\+hour/),
    page.click('.host-chips .silence-form button[value="1h"]', { timeout: 3000 }),
  ]);
  assert.match(await page.textContent(".host-chips"), /silenced until \d\d:\d\d/);
  assert.equal(await page.$$eval(".host-chips .silence-control", (c) => c.length), 0);
  await Promise.all([page.waitForURL(/\/alerts/), page.click('.host-chips button:text("End now")', { timeout: 3000 })]);
  await page.goto(`${base}/hosts/${hostID}`);
  assert.equal(await page.$$eval(".host-chips .silence-control", (c) => c.length), 1);
});

test("a fragment whose escapes do not decode keeps the refresh going", async () => {
  const context = page.context();
  const own = await context.newPage();
  const errors = [];
  own.on("pageerror", (e) => errors.push(String(e)));
  own.on("request", (r) => {
    if (new URL(r.url()).pathname === `/api/v1/hosts/${hostID}/series`) seriesRequests.push(r.url());
  });
  await own.clock.install();
  takeSeries();
  await own.goto(`${base}/hosts/${hostID}?from=now-1h&to=now&refresh=30#%E0%A4%A`);
  await own.waitForFunction(() => document.querySelectorAll("#host-charts .vchart canvas").length === 6);
  assert.equal(takeSeries().length, 1);
  await own.clock.runFor(31000);
  for (let i = 0; i < 100 && seriesRequests.length === 0; i++) await own.waitForTimeout(20);
  assert.equal(takeSeries().length, 1, "the next load follows 30 s later");
  assert.deepEqual(errors, []);
  await own.close();
});

test("a highlighted filesystem narrows its chart; a screenshot of the host page", async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.goto(`${base}/hosts/${hostID}?from=now-1h&to=now&tab=volumes&highlight=%2Fvar#volumes`);
  await page.waitForFunction(() => document.querySelectorAll("#host-charts .vchart canvas").length === 6);
  const legend = (id) => page.$$eval(`#chart-${id} .vchart-legend > *`, (items) => items.length);
  assert.equal(await legend("fs"), 1, "only /var");
  assert.equal(await page.getAttribute('tr[id="vol-/var"]', "class"), "vol-hl");
  // The fragment's element is scrolled into view once the charts above it are drawn.
  await page.waitForFunction(() => {
    const r = document.getElementById("volumes").getBoundingClientRect();
    return r.top >= 0 && r.top < innerHeight;
  });
  await page.waitForFunction(() => document.querySelectorAll("#proc-body tr").length === 2);
  await page.waitForTimeout(600);
  const file = path.join(shotDir, "host-page.png");
  await page.screenshot({ path: file, fullPage: true });
  assert.ok(fs.statSync(file).size > 10000, "the screenshot has content");
  console.log(`      screenshot: ${file}`);
});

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
