// Tests of the pure functions of hosts.js under Node, without a DOM: the sparkline's slots and
// bars, the network sum, tags as typed and as stored, grouping by first tag, and the formats of
// the quick look. Run: node static/hosts_test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const H = createRequire(import.meta.url)("./hosts.js");

test("a sparkline spreads the values over 3-pixel bars with 1-pixel gaps", () => {
  // 72 pixels hold 18 slots.
  assert.equal(H.sparkBars([1], 72).length, 18);
  assert.equal(H.sparkBars([1], 1).length, 1);
  assert.deepEqual(H.sparkBars([], 72), []);
  // More values than slots: each slot shows the largest value among its share.
  assert.deepEqual(H.sparkBars([1, 5, 2, 2, 0, 3, 9, 1], 7), [5, 9]);
  // Fewer values than slots: values repeat across the slots that share them.
  assert.deepEqual(H.sparkBars([4, 8], 15), [4, 4, 8, 8]);
  // Negative values show as nothing.
  assert.deepEqual(H.sparkBars([-3, -1], 3), [0]);
});

test("sparkline bars are scaled to the peak, at least a pixel above the baseline", () => {
  const rects = H.sparkRects([0, 50, 100], 22, true);
  assert.deepEqual(
    rects.map((r) => [r.x, r.y, r.w, r.h, r.newest]),
    [
      [0, 19, 3, 1, false],
      [4, 10, 3, 10, false],
      [8, 1, 3, 19, true],
    ],
  );
  // Without the peak the scale is 100; all-zero values still draw 1-pixel bars.
  assert.equal(H.sparkRects([50], 22, false)[0].h, 10);
  assert.equal(H.sparkRects([0, 0], 22, true)[1].h, 1);
});

test("the network rate sums every interface per time, in time order", () => {
  const points = [
    { ts: 20, interface: "eth0", rx_bps: 1, tx_bps: 2 },
    { ts: 10, interface: "eth0", rx_bps: 5, tx_bps: 5 },
    { ts: 20, interface: "eth1", rx_bps: 10, tx_bps: 0 },
  ];
  assert.deepEqual(H.networkSeries(points), [10, 13]);
  assert.deepEqual(H.networkSeries(null), []);
});

test("tags as stored and as typed", () => {
  assert.deepEqual(H.splitTags(" web, ,db ,"), ["web", "db"]);
  assert.deepEqual(H.splitTags(null), []);
  const cases = [
    ["  web  ", "web"],
    ["eu-west.1_a", "eu-west.1_a"],
    ["<b>x</b>", "bxb"],
    ["a,b c", "abc"],
    ["café", "café"],
    [" ,; ", ""],
  ];
  for (const [typed, want] of cases) assert.equal(H.cleanTag(typed), want, typed);
});

test("rows group by first tag in locale order, untagged last", () => {
  const rows = [
    { id: 1, tags: "web,prod" },
    { id: 2, tags: "" },
    { id: 3, tags: "db" },
    { id: 4, tags: " web" },
    { id: 5, tags: "Cache" },
  ];
  const groups = H.groupRows(rows);
  assert.deepEqual(
    groups.map((g) => [g.name, g.rows.map((r) => r.id)]),
    [
      ["Cache", [5]],
      ["db", [3]],
      ["web", [1, 4]],
      ["", [2]],
    ],
  );
});

test("rates, sizes and usage classes of the quick look", () => {
  const rates = [
    [999, "999 B/s"],
    [1000, "1 KB/s"],
    [123456, "123 KB/s"],
    [2500000, "2.5 MB/s"],
  ];
  for (const [v, want] of rates) assert.equal(H.formatRate(v), want);
  const sizes = [
    [512, "1 KB"],
    [2.5e6, "3 MB"],
    [1.25e9, "1.3 GB"],
  ];
  for (const [v, want] of sizes) assert.equal(H.formatSize(v), want);
  assert.deepEqual([H.usageClass(90), H.usageClass(80), H.usageClass(79.9)], ["prog-crit", "prog-warn", "prog-ok"]);
});
