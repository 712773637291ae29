// Tests of the pure functions of chart.js under Node, without a DOM: formatting, the columns and
// statistics of the data, nearest-bucket search, the zoom history and the crosshair bus.
// Run: node static/chart_test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const Q = createRequire(import.meta.url)("./chart.js");

test("loads without a DOM and exports the component", () => {
  assert.equal(typeof Q.create, "function");
  assert.equal(globalThis.Quillfern, Q);
  assert.deepEqual([Q.SYNC_OFF, Q.SYNC_CROSSHAIR, Q.SYNC_TOOLTIP], ["off", "crosshair", "crosshair+tooltip"]);
  // Without a document every token is its fallback.
  assert.equal(Q.token("--chart-grid", "#eaeef2"), "#eaeef2");
  assert.equal(Q.palette(7), "#1d7cbf");
  assert.equal(Q.chartColors().baseline, "#3b4657");
  assert.equal(typeof Q.onThemeChange(() => {}), "function");
});

test("formatValue by unit", () => {
  const cases = [
    [1536, "bytes", "2 KB"],
    [1048576, "bytes/s", "1.0 MB/s"],
    [0.5, "seconds", "0.50s"],
    [12345, "ops/s", "12345 IOPS"],
    [undefined, "percent", "—"],
    [null, "bytes", "—"],
    [NaN, "", "—"],
    ["12", "", "—"],
    [50, "percent", "50.0%"],
    [1234.5, "packets/s", "1235 pkt/s"],
    [12.34, "hours", "12.3h"],
    [12.34, "", "12.3"],
    [-12.34, "", "-12.3"],
    [9.999, "", "10.00"],
    [0, undefined, "0.00"],
  ];
  for (const [v, unit, want] of cases) assert.equal(Q.formatValue(v, unit), want, `${v} ${unit}`);
});

test("formatBytes keeps the sign and steps at 1024, 2^20 and 2^30", () => {
  const cases = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
    [5.5 * 1073741824, "5.50 GB"],
    [-1536, "-2 KB"],
    [-10, "-10 B"],
  ];
  for (const [v, want] of cases) assert.equal(Q.formatBytes(v), want, String(v));
});

test("formatTimestamp and formatAxisTime in local time", () => {
  const t = new Date(2024, 2, 7, 6, 5, 4).getTime();
  assert.equal(Q.formatTimestamp(t), "2024-03-07 06:05:04");
  const midnight = new Date(2024, 2, 7, 0, 0, 0).getTime();
  const hour = 3600000;
  const cases = [
    [t, hour, "06:05"],
    [midnight, 36 * hour, "00:00"],
    [midnight, 37 * hour, "7 Mar"],
    [t, 37 * hour, "06:05"],
    [t, 5 * 24 * hour, "06:05"],
    [t, 5 * 24 * hour + 1, "7 Mar"],
  ];
  for (const [ms, span, want] of cases) assert.equal(Q.formatAxisTime(ms, span), want, `${ms} ${span}`);
});

test("nearestIndex", () => {
  const cases = [
    [[], 5, -1],
    [[10], 3, 0],
    [[10, 20], 15, 0], // equally near: the earlier
    [[10, 20], 16, 1],
    [[10, 20], 5, 0],
    [[10, 20], 25, 1],
    [[10, 20, 30, 40, 50], 30, 2],
    [[10, 20, 30, 40, 50], 34, 2],
    [[10, 20, 30, 40, 50], 36, 3],
    [[10, 20, 30, 40, 50], 50, 4],
  ];
  for (const [xs, x, want] of cases) assert.equal(Q.nearestIndex(xs, x), want, `${xs} ${x}`);
});

const b = (ts, av, lo = av, hi = av, n = 1) => ({ ts, lo, hi, av, n });

test("toUPlotData lines series up on the first series' bucket times", () => {
  const cols = Q.toUPlotData([
    { key: "a", points: [] },
    { key: "b", points: [b(10000, 1), b(20000, 2), b(30000, 3)] },
    { key: "c", points: [b(10000, 5), b(30000, 7), b(40000, 9)] }, // misses 20 s; 40 s is not drawn
    { key: "d", points: [b(10000, null), b(20000, 4)] },
  ]);
  assert.deepEqual(cols, [
    [10, 20, 30],
    [null, null, null],
    [1, 2, 3],
    [5, null, 7],
    [null, 4, null],
  ]);
  assert.deepEqual(Q.toUPlotData([{ key: "a", points: [] }, { key: "b" }]), [[], [], []]);
  assert.deepEqual(Q.toUPlotData([]), [[]]);
});

test("rangeStats", () => {
  assert.equal(Q.rangeStats([]), null);
  assert.equal(Q.rangeStats(undefined), null);
  assert.deepEqual(Q.rangeStats([b(1, 5, 2, 9, 3), b(2, 7, 6, 11, 2), b(3, 3)]), {
    min: 2,
    max: 11,
    avg: 5,
    last: 3,
    n: 3,
  });
  // Without lo and hi the means stand in; a missing mean counts for nothing.
  assert.deepEqual(Q.rangeStats([{ ts: 1, av: 4 }, { ts: 2, av: 8 }, { ts: 3, av: null }]), {
    min: 4,
    max: 8,
    avg: 6,
    last: null,
    n: 3,
  });
});

test("withAlpha", () => {
  const cases = [
    ["#1d7cbf", 0.5, "rgba(29, 124, 191, 0.5)"],
    ["1D7CBF", 1, "rgba(29, 124, 191, 1)"],
    ["#fff", 0.5, "#fff"],
    ["rgb(1,2,3)", 0.5, "rgb(1,2,3)"],
    ["#1d7cbf80", 0.5, "#1d7cbf80"],
  ];
  for (const [hex, a, want] of cases) assert.equal(Q.withAlpha(hex, a), want, hex);
});

test("ZoomStack", () => {
  const z = new Q.ZoomStack({ from: 0, to: 100 });
  assert.deepEqual(z.current(), { from: 0, to: 100 });
  assert.equal(z.depth(), 0);
  assert.equal(z.back(), null);
  z.push({ from: 10, to: 50 });
  z.push({ from: 20, to: 30 });
  assert.equal(z.depth(), 2);
  assert.deepEqual(z.current(), { from: 20, to: 30 });
  assert.deepEqual(z.back(), { from: 10, to: 50 });
  assert.deepEqual(z.current(), { from: 10, to: 50 });
  assert.deepEqual(z.back(), { from: 0, to: 100 });
  assert.equal(z.back(), null);
  assert.deepEqual(z.current(), { from: 0, to: 100 });
  z.push({ from: 1, to: 2 });
  z.reset({ from: 5, to: 6 });
  assert.equal(z.depth(), 0);
  assert.deepEqual(z.current(), { from: 5, to: 6 });
});

test("CrosshairBus", () => {
  const bus = new Q.CrosshairBus();
  const heard = [];
  const offA = bus.subscribe((e) => heard.push(["a", e]));
  // A subscriber that leaves while an event is delivered does not stop the others hearing it.
  const offB = bus.subscribe((e) => {
    heard.push(["b", e]);
    offB();
  });
  bus.subscribe((e) => heard.push(["c", e]));
  bus.publish({ kind: "hover", x: 1000 });
  offA();
  bus.publish({ kind: "clear" });
  assert.deepEqual(heard, [
    ["a", { kind: "hover", x: 1000 }],
    ["b", { kind: "hover", x: 1000 }],
    ["c", { kind: "hover", x: 1000 }],
    ["c", { kind: "clear" }],
  ]);
});
