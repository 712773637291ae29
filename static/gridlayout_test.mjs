// Tests of gridlayout.js under Node: the server's rules of clamping, packing and placing (the
// cases of testdata/grid_cases.json are checked against the server's engine too), the drag
// operations, and that no function changes what it was given. Run: node static/gridlayout_test.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";

const G = createRequire(import.meta.url)("./gridlayout.js");
const here = path.dirname(fileURLToPath(import.meta.url));
const shared = JSON.parse(fs.readFileSync(path.join(here, "testdata/grid_cases.json"), "utf8"));

const g = (x, y, w, h) => ({ x, y, w, h });
// A (0, 0, 6, 8), B (6, 0, 6, 8), C (0, 8, 12, 4).
const abc = () => [g(0, 0, 6, 8), g(6, 0, 6, 8), g(0, 8, 12, 4)];

// Clamped, free of collisions, and every panel resting on the panels above it.
function assertPacked(layout, what) {
  layout.forEach((p, i) => {
    assert.deepEqual(G.clamp(p), p, `${what}: panel ${i} is clamped`);
    assert.equal(G.collidesWith(p, layout), false, `${what}: panel ${i} collides`);
    let rest = 0;
    for (const o of layout) {
      if (o !== p && o.y < p.y && G.overlapsColumns(o, p)) rest = Math.max(rest, o.y + o.h);
    }
    assert.equal(p.y, rest, `${what}: panel ${i} rests`);
  });
}

test("the cases shared with the server's engine", () => {
  assert.ok(shared.length >= 20);
  for (const c of shared) {
    assert.deepEqual(c.layout.map((p) => G.clamp(p)), c.clamped);
    assert.deepEqual(G.pack(c.layout), c.packed);
    assert.deepEqual(G.place(c.packed, c.place.w, c.place.h), c.place.want);
  }
});

test("clamping holds a grid inside the columns", () => {
  assert.deepEqual(G.clamp(g(3, 0, 14, 2)), g(0, 0, 12, 2));
  assert.deepEqual(G.clamp(g(10, 5, 6, 3)), g(6, 5, 6, 3));
  assert.deepEqual(G.clamp(g(-2, -3, 0, 0)), g(0, 0, 1, 1));
  // Numbers are truncated to integers first; the column count defaults to 12.
  assert.deepEqual(G.clamp(g(2.9, 1.5, 3.7, "4")), g(2, 1, 3, 4));
  assert.deepEqual(G.clamp(g(5, 0, 6, 1), 8), g(2, 0, 6, 1));
  assert.deepEqual(G.clamp(g(5, 0, 20, 1), 0), g(0, 0, 12, 1));
  assert.equal(G.DEFAULT_COLUMNS, 12);
});

test("packing", () => {
  assert.deepEqual(G.pack([]), []);
  assert.deepEqual(G.pack([g(0, 0, 6, 4), g(6, 0, 6, 8), g(0, 10, 12, 2)]), [
    g(0, 0, 6, 4),
    g(6, 0, 6, 8),
    g(0, 8, 12, 2),
  ]);
  assert.deepEqual(G.pack([g(0, 0, 6, 8), g(0, 0, 6, 8)]), [g(0, 0, 6, 8), g(0, 8, 6, 8)]);
  assert.deepEqual(G.pack([g(0, 20, 4, 4)]), [g(0, 0, 4, 4)]);
});

test("placing a new panel takes the first gap", () => {
  assert.deepEqual(G.place([], 0, 0), g(0, 0, 1, 1));
  assert.deepEqual(G.place([g(0, 0, 6, 8)], 6, 8), g(6, 0, 6, 8));
  assert.deepEqual(G.place([g(0, 0, 6, 8), g(6, 0, 6, 8)], 6, 8), g(0, 8, 6, 8));
});

test("a dropped panel lands where it was put and the layout gives way below it", () => {
  const moved = G.moveTo(abc(), 2, 0, 0);
  assert.deepEqual(moved, [g(0, 4, 6, 8), g(6, 4, 6, 8), g(0, 0, 12, 4)]);
  assert.deepEqual(G.pack(moved), moved);
  // Dropped over empty rows, it rises until it rests.
  assert.deepEqual(G.moveTo(abc(), 0, 0, 8), abc());
  // Off the grid to the right: clamped back inside.
  assert.deepEqual(G.moveTo(abc(), 0, 11, 0)[0], g(6, 0, 6, 8));
});

test("a resized panel keeps its minimum and the columns, and pushes the rest down", () => {
  const wide = G.resizeTo(abc(), 0, 12, 8, { w: 2, h: 4 });
  assert.deepEqual(wide, [g(0, 0, 12, 8), g(6, 12, 6, 8), g(0, 8, 12, 4)]);
  assert.deepEqual(G.pack(wide), wide);
  assert.deepEqual(G.resizeTo(abc(), 0, 1, 1, { w: 2, h: 4 })[0], g(0, 0, 2, 4));
  assert.deepEqual(G.resizeTo(abc(), 0, 0, 0, {})[0], g(0, 0, 1, 1));
  assert.deepEqual(G.resizeTo(abc(), 0, 0, 0, null)[0], g(0, 0, 1, 1));
  assert.deepEqual(G.resizeTo([g(4, 0, 2, 2)], 0, 30, 2, { w: 1, h: 1 }), [g(0, 0, 12, 2)]);
});

test("pinned packing puts the pinned panel first on its row", () => {
  const layout = [g(0, 3, 12, 2), g(0, 3, 12, 2)];
  assert.deepEqual(G.packPinned(layout, 1), [g(0, 2, 12, 2), g(0, 0, 12, 2)]);
  assert.deepEqual(G.pack(layout), [g(0, 0, 12, 2), g(0, 2, 12, 2)]);
});

test("drags of random layouts come out packed, as the server would store them", () => {
  let seed = 11;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return Math.floor(seed / 65536) % n;
  };
  for (let round = 0; round < 300; round++) {
    const layout = G.pack(
      Array.from({ length: 1 + rnd(7) }, () => g(rnd(12), rnd(20), 1 + rnd(12), 1 + rnd(8))),
    );
    const i = rnd(layout.length);
    const results = {
      moveTo: G.moveTo(layout, i, rnd(14) - 1, rnd(30) - 2),
      resizeTo: G.resizeTo(layout, i, rnd(14), rnd(10), { w: 1 + rnd(3), h: 1 + rnd(4) }),
      packPinned: G.packPinned(layout, i),
    };
    for (const [name, got] of Object.entries(results)) {
      assertPacked(got, name);
      assert.deepEqual(G.pack(got), got, `${name}: packing again changes nothing`);
    }
  }
});

test("no function changes its arguments", () => {
  const layout = [g(0, 5, 6, 8), g(20, 0, 30, 0), g(0, 8, 12, 4)];
  const before = JSON.stringify(layout);
  G.clamp(layout[1]);
  G.pack(layout);
  G.packPinned(layout, 1);
  G.place(layout, 3, 3);
  G.moveTo(layout, 0, 4, 0);
  G.resizeTo(layout, 2, 3, 3, { w: 1, h: 1 });
  G.collidesWith(layout[0], layout);
  assert.equal(JSON.stringify(layout), before);
  // An index outside the list gives a copy of the layout.
  const same = G.moveTo(layout, 7, 0, 0);
  assert.deepEqual(same, layout);
  assert.notEqual(same[0], layout[0]);
});
