// Browser tests of the chart component in headless Chromium: a fixture page on 127.0.0.1 loads
// uPlot, chart.js and the style sheets from the real binary's /static/ and draws two charts of
// different widths on one crosshair bus. Hovering one moves the other's cursor to the same time
// (its tooltip only in "crosshair+tooltip" mode); a drag of 10 pixels chooses a window and one of
// 8 does not; Ctrl+wheel zooms out around the cursor; Shift and a drag pan; Ctrl+Z steps back;
// "T" shows the data table; without uPlot the container says the library failed to load. Each test also fails on a
// console error, a page error or a failed request. Run:
//   QF_SERVER_BIN=path/to/quillfern-server node tests/e2e/browser/chart_test.mjs
// CHROMIUM names another browser. Exits 77 ("skipped") when no browser is installed.
import assert from "node:assert/strict";
import http from "node:http";
import { findBrowser, runInOrder, startServer } from "./harness.mjs";

findBrowser();
const { base, log, waitForLog, stop } = await startServer();
await waitForLog(/quillfern-server: listening on/);

// ---- The fixture pages ----

const T0 = Date.UTC(2024, 2, 7, 6, 0, 0);
const STEP = 60000;
const BUCKETS = 61; // one hour of minute buckets

function fixture({ withUPlot }) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>charts</title>
<link rel="stylesheet" href="${base}/static/theme.css">
<link rel="stylesheet" href="${base}/static/quillfern.css">
<link rel="stylesheet" href="${base}/static/vendor/uPlot.min.css">
${withUPlot ? `<script src="${base}/static/vendor/uPlot.min.js"></script>` : ""}
<script src="${base}/static/chart.js"></script>
</head><body>
<div id="a" style="width:600px"></div>
<div id="b" style="width:900px"></div>
<div id="c" style="width:400px"></div>
<script>
const T0 = ${T0}, STEP = ${STEP}, BUCKETS = ${BUCKETS};
function points(f, skip) {
  const out = [];
  for (let i = 0; i < BUCKETS; i++) {
    if (i === skip) continue;
    const v = f(i);
    out.push({ ts: T0 + i * STEP, lo: v - 1, hi: v + 1, av: v, n: 6 });
  }
  return out;
}
// The series of a chart over [from, to], as its caller would load them.
function dataFor(name, from, to) {
  const inside = (p) => p.ts >= from && p.ts <= to;
  const series = name === "a"
    ? [{ key: "cpu", label: "CPU <b>", unit: "percent", points: points((i) => 20 + i).filter(inside) },
       { key: "steal", label: "Steal", unit: "percent", points: points((i) => 90 - i, 30).filter(inside) }]
    : [{ key: "rx", label: "Received", unit: "bytes/s", points: points((i) => 1024 * i).filter(inside) }];
  return { from, to, bucketMs: STEP, resolution: "raw", series };
}
window.ranges = { a: [], b: [] };
window.reload = false;
window.created = {};
if (window.Quillfern) {
  const bus = new Quillfern.CrosshairBus();
  const to = T0 + (BUCKETS - 1) * STEP;
  window.charts = {};
  for (const name of ["a", "b"]) {
    const chart = Quillfern.create({
      el: document.getElementById(name),
      title: name === "a" ? "CPU" : "Network",
      data: dataFor(name, T0, to),
      height: 200,
      bus,
      syncMode: Quillfern.SYNC_CROSSHAIR,
      onRange: (from, to) => {
        window.ranges[name].push([from, to]);
        if (window.reload) window.charts[name].setData(dataFor(name, from, to));
      },
    });
    window.created[name] = chart === null ? "null" : typeof chart;
    window.charts[name] = chart;
  }
  // A chart whose series have no points, with a unit each.
  window.charts.c = Quillfern.create({
    el: document.getElementById("c"),
    data: { from: T0, to, series: [{ key: "a", unit: "percent", points: [] }, { key: "b", unit: "bytes" }] },
  });
}
</script></body></html>`;
}

const pageServer = http.createServer((req, res) => {
  const withUPlot = req.url !== "/without-uplot";
  res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
  res.end(fixture({ withUPlot }));
});
await new Promise((resolve) => pageServer.listen(0, "127.0.0.1", resolve));
const pageBase = `http://127.0.0.1:${pageServer.address().port}`;

// ---- Helpers over the page ----

let page;

// The client position of bucket i of a chart's plot, and the plot's box.
async function at(name, i) {
  return page.evaluate(
    ([name, i]) => {
      const u = window.charts[name].uplot;
      const r = u.over.getBoundingClientRect();
      return { x: r.left + u.valToPos(u.data[0][i], "x"), y: r.top + r.height / 2, left: r.left, width: r.width };
    },
    [name, i],
  );
}

function cursorIdx(name) {
  return page.evaluate((name) => window.charts[name].uplot.cursor.idx, name);
}

function tipShown(name) {
  return page.evaluate((name) => !document.querySelector(`#${name} .vchart-tip`).hidden, name);
}

async function leave() {
  await page.mouse.move(5, 790);
}

// Each test runs on the one page and fails on whatever a person would see in its console.
const tests = [];
function test(name, fn) {
  tests.push({
    name,
    fn: async (p, errors, faults) => {
      page = p;
      await fn();
      assert.deepEqual(errors, []);
      assert.deepEqual(faults.splice(0), [], "the console and the network of the pages");
    },
  });
}

test("the fixture draws two charts with legends and an accessible description", async () => {
  await page.goto(pageBase);
  assert.deepEqual(await page.evaluate(() => window.created), { a: "object", b: "object" });
  const label = await page.getAttribute("#a .vchart", "aria-label");
  assert.match(label, /^CPU, 2 series from \d{4}-\d\d-\d\d \d\d:\d\d:00 to /);
  assert.match(label, /CPU <b>: min 19\.0%, max 81\.0%, last 80\.0%\. Steal: min 29\.0%/);
  assert.match(label, /Press T for a data table, arrow keys to move the cursor\.$/);
  // The legend shows the last values and the statistics without a cursor.
  assert.deepEqual(await page.$$eval("#a .vchart-legend-value", (els) => els.map((e) => e.textContent)), [
    "80.0%",
    "30.0%",
  ]);
  assert.equal(await page.textContent("#a .vchart-legend-stats"), "min 19.0% · max 81.0% · avg 50.0%");
  // One unit: the y labels carry it.
  const yLabels = await page.evaluate(() => window.charts.a.uplot.axes[1]._values);
  assert.ok(yLabels.length > 0 && yLabels.every((v) => /%$/.test(v)), String(yLabels));
});

test("a chart whose series have no points says so", async () => {
  assert.deepEqual(await page.$$eval("#c .vchart-legend-value", (els) => els.map((e) => e.textContent)), ["—", "—"]);
  assert.deepEqual(await page.$$eval("#c .vchart-legend-label", (els) => els.map((e) => e.textContent)), ["a", "b"]);
  assert.match(await page.getAttribute("#c .vchart", "aria-label"), /^Chart, 2 series from .*\. a: no data\. b: no data\. Press T/);
  assert.deepEqual(await page.evaluate(() => window.charts.c.uplot.data), [[], [], []]);
  // With points in "percent" and "bytes" the y labels are plain numbers.
  const labels = await page.evaluate(async () => {
    const p = (v) => [0, 1, 2].map((i) => ({ ts: T0 + i * STEP, lo: v, hi: v * 2, av: v * (1 + i / 2), n: 1 }));
    window.charts.c.setData({
      from: T0,
      to: T0 + 2 * STEP,
      series: [{ key: "a", unit: "percent", points: p(40) }, { key: "b", unit: "bytes", points: p(30) }],
    });
    await new Promise(requestAnimationFrame);
    return window.charts.c.uplot.axes[1]._values;
  });
  assert.ok(labels.length > 0 && labels.every((v) => /^-?\d+(\.\d+)?$/.test(v)), String(labels));
});

test("a theme change repaints with the tokens of the new theme", async () => {
  await page.evaluate(() => {
    document.documentElement.style.setProperty("--series-3", "#123456");
    document.dispatchEvent(new Event("quillfern:themechange"));
  });
  // The first series takes the first palette token, "--series-3".
  assert.equal(
    await page.$eval("#b .vchart-legend-item .vchart-swatch", (e) => getComputedStyle(e).backgroundColor),
    "rgb(18, 52, 86)",
  );
  await page.evaluate(() => {
    document.documentElement.style.removeProperty("--series-3");
    document.dispatchEvent(new Event("quillfern:themechange"));
  });
});

test("hovering one chart moves the other's cursor to the same time", async () => {
  const p = await at("a", 10);
  await page.mouse.move(p.x, p.y);
  assert.equal(await cursorIdx("a"), 10);
  assert.equal(await cursorIdx("b"), 10); // a wider chart: the same time, another pixel
  assert.equal(await tipShown("a"), true);
  assert.equal(await tipShown("b"), false); // "crosshair": no tooltip on the peer
  assert.equal(await page.textContent("#b .vchart-legend-value"), "10 KB/s");

  // And the other way, with the peer's tooltip in "crosshair+tooltip".
  await page.evaluate(() => window.charts.a.setSyncMode(Quillfern.SYNC_TOOLTIP));
  const q = await at("b", 40);
  await page.mouse.move(q.x, q.y);
  assert.equal(await cursorIdx("a"), 40);
  assert.equal(await tipShown("a"), true);

  // Leaving clears the peer.
  await leave();
  assert.equal(await cursorIdx("a"), null);
  assert.equal(await tipShown("a"), false);
  assert.deepEqual(await page.$$eval("#a .vchart-legend-value", (els) => els.map((e) => e.textContent)), [
    "80.0%",
    "30.0%",
  ]);

  // A peer in "off" neither follows nor publishes.
  await page.evaluate(() => window.charts.b.setSyncMode(Quillfern.SYNC_OFF));
  await page.mouse.move(p.x, p.y);
  assert.equal(await cursorIdx("b"), null);
  await leave();
  await page.mouse.move(q.x, q.y);
  assert.equal(await cursorIdx("a"), null);
  await leave();
  await page.evaluate(() => {
    window.charts.a.setSyncMode(Quillfern.SYNC_CROSSHAIR);
    window.charts.b.setSyncMode(Quillfern.SYNC_CROSSHAIR);
  });
});

test("the tooltip lists the series with a value at that time, highest first", async () => {
  const p = await at("a", 5);
  await page.mouse.move(p.x, p.y);
  const rows = () =>
    page.$$eval("#a .vchart-tip-row:not([hidden])", (els) =>
      els.map((e) => [e.querySelector(".vchart-tip-label").textContent, e.querySelector(".vchart-tip-value").textContent]),
    );
  assert.deepEqual(await rows(), [
    ["Steal", "85.0%"],
    ["CPU <b>", "25.0%"],
  ]);
  // "Steal" has no bucket at 30 minutes: left out there.
  const gap = await at("a", 30);
  await page.mouse.move(gap.x, gap.y);
  assert.deepEqual(await rows(), [["CPU <b>", "50.0%"]]);
  await leave();
});

test("a drag of 10 pixels chooses a window and one of 8 does not", async () => {
  const p = await at("a", 20);
  const drag = async (dx) => {
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    await page.mouse.move(p.x + dx / 2, p.y);
    await page.mouse.move(p.x + dx, p.y);
    await page.mouse.up();
  };
  await drag(8);
  assert.deepEqual(await page.evaluate(() => window.ranges.a), []);
  await drag(10);
  const ranges = await page.evaluate(() => window.ranges.a);
  assert.equal(ranges.length, 1);
  const [from, to] = ranges[0];
  // The span under the 10 pixels, in whole ms: an hour over the plot's width.
  const msPerPx = (3600 * 1000) / p.width;
  assert.ok(Number.isInteger(from) && Number.isInteger(to));
  assert.ok(Math.abs(to - from - 10 * msPerPx) <= msPerPx, `${to - from} vs ${10 * msPerPx}`);
  assert.ok(Math.abs(from - (T0 + 20 * STEP)) <= msPerPx, `${from}`);
  assert.equal(await page.evaluate(() => window.charts.a.zoomDepth()), 1);
  assert.equal(await page.$$eval("#a .u-select", (els) => els[0].style.width), "0px");
  await leave();
});

test("Ctrl+Z steps back through the windows the chart chose", async () => {
  // The caller loads the data of each window it is told of.
  await page.evaluate(() => {
    window.reload = true;
    const [from, to] = window.ranges.a[0];
    window.charts.a.setData(window.dataFor("a", from, to));
  });
  assert.equal(await page.evaluate(() => window.charts.a.zoomDepth()), 1);
  await page.focus("#a .vchart");
  await page.keyboard.press("Control+z");
  const ranges = await page.evaluate(() => window.ranges.a);
  assert.deepEqual(ranges[1], [T0, T0 + (BUCKETS - 1) * STEP]);
  assert.equal(await page.evaluate(() => window.charts.a.zoomDepth()), 0);
  // Nothing more to undo.
  await page.keyboard.press("Control+z");
  assert.equal((await page.evaluate(() => window.ranges.a)).length, 2);
  assert.equal(await page.evaluate(() => window.charts.a.back()), null);
});

test("Ctrl and the wheel over a 60-minute window widen it to 75 minutes around the cursor", async () => {
  const p = await at("a", 30); // the middle of the hour
  await page.mouse.move(p.x, p.y);
  await page.keyboard.down("Control");
  await page.mouse.wheel(0, 100);
  await page.keyboard.up("Control");
  const ranges = await page.evaluate(() => window.ranges.a);
  assert.equal(ranges.length, 3);
  const [from, to] = ranges[2];
  const mid = T0 + 30 * STEP;
  assert.ok(Math.abs(to - from - 75 * STEP) <= 1, `${to - from}`);
  assert.ok(Math.abs((from + to) / 2 - mid) < STEP / 10, `${(from + to) / 2 - mid}`);
  await leave();
  // Back to the hour for the tests that follow.
  await page.focus("#a .vchart");
  await page.keyboard.press("Control+z");
  assert.equal(await page.evaluate(() => window.charts.a.uplot.data[0].length), BUCKETS);
});

test("Shift and a drag pan the window by the pointer's travel", async () => {
  const p = await at("a", 30);
  const before = (await page.evaluate(() => window.ranges.a)).length;
  await page.keyboard.down("Shift");
  await page.mouse.move(p.x, p.y);
  await page.mouse.down();
  await page.mouse.move(p.x - 50, p.y, { steps: 5 });
  await page.mouse.move(p.x - 100, p.y, { steps: 5 });
  await page.mouse.up();
  await page.keyboard.up("Shift");
  const ranges = await page.evaluate(() => window.ranges.a);
  assert.equal(ranges.length, before + 1);
  const [from, to] = ranges[before];
  const msPerPx = (3600 * 1000) / p.width;
  assert.ok(Math.abs(to - from - 60 * STEP) <= 1, `${to - from}`);
  assert.ok(Math.abs(from - (T0 + 100 * msPerPx)) <= 2 * msPerPx, `${from - T0}`);
  await leave();
  await page.focus("#a .vchart");
  await page.keyboard.press("Control+z");
  assert.equal(await page.evaluate(() => window.charts.a.zoomDepth()), 0);
});

test("the keys move the cursor and T shows the data table", async () => {
  await page.focus("#a .vchart");
  await page.keyboard.press("ArrowRight");
  assert.equal(await cursorIdx("a"), 0);
  await page.keyboard.press("End");
  assert.equal(await cursorIdx("a"), BUCKETS - 1);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await cursorIdx("a"), BUCKETS - 2);
  assert.equal(await tipShown("a"), true);
  await page.keyboard.press("Escape");
  assert.equal(await cursorIdx("a"), null);
  assert.equal(await tipShown("a"), false);

  assert.equal(await page.isHidden("#a .vchart-table"), true);
  await page.keyboard.press("t");
  assert.equal(await page.isVisible("#a .vchart-table table.tbl"), true);
  assert.deepEqual(await page.$$eval("#a .vchart-table th", (els) => els.map((e) => e.textContent)), [
    "Time",
    "CPU <b>",
    "Steal",
  ]);
  assert.equal(await page.$$eval("#a .vchart-table tbody tr", (els) => els.length), BUCKETS);
  const row30 = await page.$$eval("#a .vchart-table tbody tr:nth-child(31) td", (els) => els.map((e) => e.textContent));
  assert.deepEqual(row30.slice(1), ["50.0%", "—"]);
  await page.keyboard.press("Shift+T");
  assert.equal(await page.isHidden("#a .vchart-table"), true);
});

test("without uPlot the container says the library failed to load", async () => {
  await page.goto(`${pageBase}/without-uplot`);
  assert.deepEqual(await page.evaluate(() => window.created), { a: "null", b: "null" });
  for (const name of ["a", "b"]) {
    assert.equal(await page.textContent(`#${name} .chart-error`), "Chart library failed to load.");
    assert.equal(await page.textContent(`#${name}`), "Chart library failed to load.");
  }
});

await runInOrder(tests, {
  after: async () => {
    await new Promise((resolve) => pageServer.close(resolve));
    await stop();
  },
  onFailure: () => console.log(`server log:\n${log.join("\n")}`),
});
