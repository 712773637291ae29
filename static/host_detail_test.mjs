// Tests of the pure functions of host_detail.js under Node, without a DOM: the one series
// request, each panel's share of its answer, the note, the window that follows the clock, and
// the addresses of a zoom and of a refresh choice. Run: node static/host_detail_test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const H = createRequire(import.meta.url)("./host_detail.js");

test("one request asks for every panel metric once, about one bucket per pixel", () => {
  assert.deepEqual(H.allMetrics(), [
    "cpu.usage_pct",
    "cpu.core_pct",
    "mem.used_pct",
    "swap.used_pct",
    "fs.used_pct",
    "net.rx_bps",
    "net.tx_bps",
    "load.1",
    "load.5",
    "load.15",
    "disk.read_bps",
    "disk.write_bps",
  ]);
  assert.equal(H.pointsFor(0), 600);
  assert.equal(H.pointsFor(200), 320);
  assert.equal(H.pointsFor(571.6), 572);
  const url = new URL(H.seriesURL("7", 1000, 2000, 640), "http://x");
  assert.equal(url.pathname, "/api/v1/hosts/7/series");
  assert.equal(url.searchParams.get("from"), "1000");
  assert.equal(url.searchParams.get("to"), "2000");
  assert.equal(url.searchParams.get("points"), "640");
  assert.equal(url.searchParams.get("metrics"), H.allMetrics().join(","));
  assert.ok(!url.search.includes(",") && url.search.includes("%2C"), "the list is URI-encoded");
});

test("each panel takes the series of its metrics", () => {
  const s = (metric, subkey = "") => ({ key: `${metric} ${subkey}`, metric, subkey, points: [] });
  const cores = (n) => Array.from({ length: n }, (_, i) => s("cpu.core_pct", String(i)));
  const panel = (id) => H.PANELS.find((p) => p.id === id);
  const answer = [s("cpu.usage_pct"), ...cores(8), s("mem.used_pct"), s("fs.used_pct", "/"), s("fs.used_pct", "/var"), s("load.1")];

  assert.equal(H.panelSeries(panel("cpu"), answer, "").length, 9, "eight cores stay");
  assert.deepEqual(
    H.panelSeries(panel("cpu"), [s("cpu.usage_pct"), ...cores(9)], "").map((x) => x.metric),
    ["cpu.usage_pct"],
    "more than eight cores go",
  );
  assert.deepEqual(H.panelSeries(panel("mem"), answer, "").map((x) => x.metric), ["mem.used_pct"]);
  assert.deepEqual(H.panelSeries(panel("fs"), answer, "").map((x) => x.subkey), ["/", "/var"]);
  assert.deepEqual(H.panelSeries(panel("fs"), answer, "/var").map((x) => x.subkey), ["/var"]);
  // A highlighted mount without a series of its own leaves every filesystem.
  assert.deepEqual(H.panelSeries(panel("fs"), answer, "/gone").map((x) => x.subkey), ["/", "/var"]);
  assert.deepEqual(H.panelSeries(panel("net"), answer, ""), []);
  assert.deepEqual(H.panelSeries(panel("disk"), null, ""), []);
});

test("the note, the clock and the addresses", () => {
  assert.equal(H.noteText({ series: [{}, {}, {}], bucket_ms: 60000, resolution: "1m" }), "3 series · 60s buckets · 1m tier");
  assert.equal(H.noteText({ series: null, bucket_ms: 15500, resolution: "raw" }), "0 series · 16s buckets · raw tier");
  assert.deepEqual(H.followClock({ from: 1000, to: 4000 }, 10000), { from: 7000, to: 10000 });

  assert.equal(
    H.windowAddress("http://h/hosts/3?from=now-6h&highlight=%2Fvar&tab=volumes&to=now&refresh=60#volumes", { from: 5, to: 9 }),
    "/hosts/3?from=5&highlight=%2Fvar&tab=volumes&to=9&refresh=60#volumes",
  );
  assert.equal(H.refreshAddress("http://h/hosts/3", "0"), "/hosts/3?refresh=0");
  assert.equal(H.refreshAddress("http://h/hosts/3?refresh=30&from=now-1h", "300"), "/hosts/3?refresh=300&from=now-1h");

  const ms = new Date(2026, 2, 4, 5, 6).getTime();
  assert.equal(H.toLocalInput(ms), "2026-03-04T05:06");
  assert.equal(H.fromLocalInput("2026-03-04T05:06"), ms);
  assert.ok(Number.isNaN(H.fromLocalInput("")));

  assert.equal(H.syncChoice("off", "crosshair"), "off");
  assert.equal(H.syncChoice("crosshair+tooltip", "crosshair"), "crosshair+tooltip");
  assert.equal(H.syncChoice(null, "crosshair"), "crosshair");
  assert.equal(H.syncChoice("bogus", "crosshair"), "crosshair");
});
