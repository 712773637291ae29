// Browser tests of the host list of the real quillfern-server in headless Chromium, on hosts
// made through the JSON API and fed by agent pushes: the network sparklines, the quick look, a
// tag added and removed, grouping by tag, a click on a row, and the install command of a new
// host copied; screenshots of the host list and of the overview are saved for review. Each test also fails on a console error, a page error or
// a failed request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/hosts_test.mjs
// QF_SCREENSHOT_DIR says where the screenshots go (build/screenshots by default); CHROMIUM names
// another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { agentSnapshot, findBrowser, runClean, setUpOwner, startServer } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../../..");

findBrowser();
const shotDir = process.env.QF_SCREENSHOT_DIR || path.join(repo, "build/screenshots");
const { base, log, waitForLog, stop: stopServer } = await startServer();

const tests = [];
const test = (name, fn) => tests.push({ name, fn });
let page;

// An agent snapshot at ms with the given CPU and network rates (bytes per second), two volumes
// and two interfaces.
const snapshot = (ms, cpu, rx, tx) =>
  agentSnapshot(ms, {
    cpu,
    disks: [
      { mount: "/", device: "sda1", fstype: "ext4", total_bytes: 100e9, used_bytes: 42e9, free_bytes: 58e9, usage_pct: 42 },
      { mount: "/var", device: "sda2", fstype: "ext4", total_bytes: 20e9, used_bytes: 17e9, free_bytes: 3e9, usage_pct: 85 },
    ],
    network: [
      { interface: "eth0", rx_bytes_per_sec: rx, tx_bytes_per_sec: tx },
      { interface: "eth1", rx_bytes_per_sec: rx / 4, tx_bytes_per_sec: 0 },
    ],
  });

const hostRow = (name) => `tr.host-row[data-hostname="${name}"]`;

// The pixels drawn into a canvas above its 2-pixel baseline.
const barPixels = (id) =>
  page.evaluate((id) => {
    const c = document.getElementById(id);
    const { data, width, height } = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    const above = Math.floor((height * (c.height - 2 * (window.devicePixelRatio || 1))) / c.height);
    let n = 0;
    for (let i = 0; i < width * above; i++) if (data[i * 4 + 3] > 0) n++;
    return n;
  }, id);

test("set up, then a fleet of four hosts that report", async () => {
  await setUpOwner(page, base, waitForLog);

  const now = Date.now();
  const hosts = [
    ["web-01", "web,prod", 35],
    ["web-02", "web", 62],
    ["db-01", "db", 91],
    ["cache-01", "", 12],
  ];
  for (const [name, tags, cpu] of hosts) {
    const made = await page.request.post(`${base}/api/v1/hosts`, { data: { hostname: name } });
    assert.equal(made.status(), 201, await made.text());
    const host = await made.json();
    if (tags) {
      const patched = await page.request.patch(`${base}/api/v1/hosts/${host.id}`, { data: { tags } });
      assert.equal(patched.status(), 200, await patched.text());
    }
    // Twenty minutes of reports, one a minute, the network rising and falling.
    for (let m = 20; m >= 0; m--) {
      const rx = 2000 + 1500 * Math.sin(m / 3) + 100 * cpu;
      const pushed = await page.request.post(`${base}/api/v1/metrics`, {
        headers: { "X-API-Key": host.api_key },
        data: snapshot(now - m * 60000 - 1000, cpu, rx, rx / 2),
      });
      assert.equal(pushed.status(), 204, await pushed.text());
    }
  }
});

test("the host list draws a sparkline for every row", async () => {
  await page.goto(`${base}/hosts`);
  assert.equal(await page.title(), "Quillfern — Hosts");
  const ids = await page.$$eval("tr.host-row", (rows) => rows.map((r) => r.dataset.hostId));
  assert.equal(ids.length, 4);
  for (const id of ids) {
    await page.waitForFunction((id) => {
      const c = document.getElementById("sp-net-" + id);
      const d = c.getContext("2d").getImageData(0, 0, c.width, Math.floor(c.height / 2)).data;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true;
      return false;
    }, id);
    assert.ok((await barPixels("sp-net-" + id)) > 20, `bars in the sparkline of host ${id}`);
  }
  // Worst first: db-01 is critical.
  const names = await page.$$eval("tr.host-row", (rows) => rows.map((r) => r.dataset.hostname));
  assert.equal(names[0], "db-01");
  assert.equal(await page.textContent(`${hostRow("db-01")} .col-status .chip`), "critical");
});

test("the quick look opens one row at a time and follows its range", async () => {
  await page.goto(`${base}/hosts`);
  await page.click(`${hostRow("web-01")} [data-quick-look]`);
  const panel = `${hostRow("web-01")} + tr.quick-look`;
  await page.waitForSelector(panel);
  assert.equal(await page.textContent(`${panel} .ql-name`), "web-01");
  assert.equal(await page.getAttribute(`${hostRow("web-01")} [data-quick-look]`, "aria-expanded"), "true");
  assert.deepEqual(await page.$$eval(`${panel} [data-range]`, (bs) => bs.map((b) => b.textContent)), ["30m", "1h", "6h", "24h"]);
  assert.equal(await page.textContent(`${panel} [data-range].active`), "30m");
  assert.equal(await page.getAttribute(`${panel} .ql-head a`, "href"), await page.getAttribute(`${hostRow("web-01")} .host-name`, "href"));
  // The figures and the filesystem table fill in from the host's chart data.
  await page.waitForFunction((p) => document.querySelector(`${p} .ql-fs-tbl tbody tr`), panel);
  const figures = await page.$$eval(`${panel} .ql-figure`, (fs) => fs.map((f) => f.textContent));
  assert.deepEqual(figures.slice(0, 3), ["35.0%", "37.5%", "85.0%"]);
  assert.match(figures[3], /^\d+ (KB|B)\/s$/);
  const fsRows = await page.$$eval(`${panel} .ql-fs-tbl tbody tr`, (rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent)),
  );
  assert.deepEqual(fsRows, [
    ["/", "sda1", "42.0 GB", "100.0 GB", "42.0%"],
    ["/var", "sda2", "17.0 GB", "20.0 GB", "85.0%"],
  ]);
  assert.equal(await page.getAttribute(`${panel} .ql-fs-tbl tbody tr:nth-child(2) .prog span`, "class"), "prog-warn");
  assert.equal(await page.$$eval(`${panel} .ql-chart canvas`, (cs) => cs.length), 4);

  // Another range asks for that window.
  const [req] = await Promise.all([
    page.waitForRequest((r) => /\/api\/v1\/hosts\/\d+\/metrics/.test(r.url())),
    page.click(`${panel} [data-range="21600"]`),
  ]);
  const q = new URL(req.url()).searchParams;
  assert.equal(Number(q.get("to")) - Number(q.get("from")), 21600 * 1000);
  assert.equal(await page.textContent(`${panel} [data-range].active`), "6h");

  // Opening another row closes the first; the same chevron closes it.
  await page.click(`${hostRow("web-02")} [data-quick-look]`);
  await page.waitForSelector(`${hostRow("web-02")} + tr.quick-look`);
  assert.equal(await page.$$eval("tr.quick-look", (ps) => ps.length), 1);
  assert.equal(await page.getAttribute(`${hostRow("web-01")} [data-quick-look]`, "aria-expanded"), "false");
  await page.click(`${hostRow("web-02")} [data-quick-look]`);
  assert.equal(await page.$$eval("tr.quick-look", (ps) => ps.length), 0);
});

test("a tag is added and removed through the server", async () => {
  await page.goto(`${base}/hosts`);
  const row = hostRow("cache-01");
  const tags = () => page.$$eval(`${row} .tag`, (ts) => ts.map((t) => t.firstChild.textContent));
  assert.deepEqual(await tags(), []);
  await page.click(`${row} [data-tag-add]`);
  const input = `${row} input.tag-input`;
  assert.equal(await page.getAttribute(input, "placeholder"), "e.g. web");
  // Escape cancels.
  await page.fill(input, "nope");
  await page.press(input, "Escape");
  assert.deepEqual(await tags(), []);
  // Only letters, digits, "_", "." and "-" are kept; markup stays text.
  await page.click(`${row} [data-tag-add]`);
  await page.fill(input, "  <b>edge</b>-1 ");
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === "PATCH" && r.status() === 200),
    page.press(input, "Enter"),
  ]);
  await page.waitForFunction((r) => document.querySelector(`${r} .tag`), row);
  assert.deepEqual(await tags(), ["bedgeb-1"]);
  assert.equal(await page.getAttribute(row, "data-tags"), "bedgeb-1");
  await page.click(`${hostRow("web-01")} [data-tag-add]`);
  await page.fill(`${hostRow("web-01")} input.tag-input`, "eu");
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === "PATCH"),
    page.press(`${hostRow("web-01")} input.tag-input`, "Enter"),
  ]);
  await page.reload();
  assert.deepEqual(await tags(), ["bedgeb-1"]);
  assert.equal(await page.getAttribute(hostRow("web-01"), "data-tags"), "web,prod,eu");

  // × removes one tag and keeps the others.
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === "PATCH"),
    page.click(`${hostRow("web-01")} [data-tag-remove="prod"]`),
  ]);
  await page.waitForFunction((r) => document.querySelector(r).dataset.tags === "web,eu", hostRow("web-01"));
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === "PATCH"),
    page.click(`${row} [data-tag-remove="bedgeb-1"]`),
  ]);
  await page.reload();
  assert.deepEqual(await tags(), []);
  assert.equal(await page.getAttribute(hostRow("web-01"), "data-tags"), "web,eu");
  // The page is still where it was: a click on a tag control is not a click on the row.
  assert.equal(new URL(page.url()).pathname, "/hosts");
});

test("grouping by tag gathers rows under their first tag", async () => {
  await page.goto(`${base}/hosts`);
  await page.click(`${hostRow("web-01")} [data-quick-look]`);
  await page.waitForSelector("tr.quick-look");
  await page.click("[data-group-by-tag]");
  assert.equal(await page.textContent("[data-group-by-tag]"), "Ungroup");
  assert.equal(await page.$$eval("tr.quick-look", (ps) => ps.length), 0, "the quick look closes first");
  const layout = () =>
    page.$$eval("#hosts-tbl tbody tr", (rows) =>
      rows.map((r) => (r.classList.contains("group-head") ? `# ${r.textContent}` : r.dataset.hostname)),
    );
  assert.deepEqual(await layout(), ["# db (1)", "db-01", "# web (2)", "web-01", "web-02", "# Untagged (1)", "cache-01"]);
  await page.click("[data-group-by-tag]");
  assert.equal(await page.textContent("[data-group-by-tag]"), "Group by tag");
  assert.deepEqual(await layout(), ["db-01", "web-01", "web-02", "cache-01"]);
});

test("a click on a row opens the host", async () => {
  await page.goto(`${base}/hosts`);
  const href = await page.getAttribute(`${hostRow("web-02")} .host-name`, "href");
  await Promise.all([page.waitForURL(`${base}${href}`), page.click(`${hostRow("web-02")} td.num >> nth=1`)]);
});

test("the install command of a new host is copied, also without the asynchronous clipboard", async () => {
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  await page.goto(`${base}/hosts/new`);
  await page.fill('input[name="hostname"]', "new-01");
  await Promise.all([page.waitForURL(`${base}/hosts/new`), page.click('button:text("Create")')]);
  const command = await page.textContent("#install-cmd");
  assert.match(command, /--key qfn_[0-9a-f]{32}$/);
  await page.click("[data-copy]");
  await page.waitForFunction(() => document.querySelector("[data-copy]").textContent === "Copied!");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);

  // A page served over plain HTTP to another machine has no navigator.clipboard.
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    document.execCommand = (name) => {
      window.copiedBySelection = [name, document.activeElement.value];
      return true;
    };
  });
  await page.waitForFunction(() => document.querySelector("[data-copy]").textContent === "Copy", null, { timeout: 5000 });
  await page.click("[data-copy]");
  await page.waitForFunction(() => document.querySelector("[data-copy]").textContent === "Copied!");
  assert.deepEqual(await page.evaluate(() => window.copiedBySelection), ["copy", command]);
});

test("screenshots of the host list and the overview", async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.goto(`${base}/hosts`);
  await page.waitForFunction(() => document.readyState === "complete");
  await page.click(`${hostRow("db-01")} [data-quick-look]`);
  await page.waitForFunction(() => document.querySelector("tr.quick-look .ql-fs-tbl tbody tr"));
  await page.waitForTimeout(600);
  for (const [name, url] of [
    ["host-list.png", null],
    ["overview.png", `${base}/`],
  ]) {
    if (url) {
      await page.goto(url);
      await page.waitForFunction(() => document.readyState === "complete");
      await page.waitForTimeout(600);
    }
    const file = path.join(shotDir, name);
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(fs.statSync(file).size > 10000, `${name} has content`);
    console.log(`      screenshot: ${file}`);
  }
  assert.equal(await page.textContent(".status-filters .sfilter.chip-critical .sfilter-n"), "1");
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
