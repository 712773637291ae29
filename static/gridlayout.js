// The dashboard grid's layout engine in the browser: the server's rules of clamping, packing and
// placing a new panel, unit for unit, so that a layout the drag editor shows is the one the server
// stores after it packs the layout again on save; and the drag operations (moveTo, resizeTo) with
// the pinned packing that keeps a dropped panel where it was dropped. Grids are plain objects
// {x, y, w, h}; every function returns new objects and never changes its input. Defines the
// global QuillfernGrid and exports the same object to a module system, so it runs under Node.
(function (root, factory) {
  "use strict";
  const QuillfernGrid = factory();
  if (typeof module === "object" && module && module.exports) module.exports = QuillfernGrid;
  if (root) root.QuillfernGrid = QuillfernGrid;
})(typeof globalThis !== "undefined" ? globalThis : this, function () {
  "use strict";

  const DEFAULT_COLUMNS = 12;

  function columns(cols) {
    return cols ? cols : DEFAULT_COLUMNS;
  }

  function int(v) {
    return Math.trunc(Number(v)) || 0;
  }

  function copy(g) {
    return { x: g.x, y: g.y, w: g.w, h: g.h };
  }

  function overlapsColumns(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w;
  }

  function overlapsRows(a, b) {
    return a.y < b.y + b.h && b.y < a.y + a.h;
  }

  function collides(a, b) {
    return overlapsColumns(a, b) && overlapsRows(a, b);
  }

  // True when any member of others but g itself collides with g.
  function collidesWith(g, others) {
    return others.some((o) => o !== g && collides(g, o));
  }

  // A new grid held inside the grid of cols columns, its numbers truncated to integers first.
  function clamp(g, cols) {
    const c = columns(cols);
    let x = int(g.x);
    let y = int(g.y);
    let w = int(g.w);
    let h = int(g.h);
    if (w < 1) w = 1;
    if (w > c) w = c;
    if (h < 1) h = 1;
    if (x < 0) x = 0;
    if (x + w > c) x = c - w;
    if (y < 0) y = 0;
    return { x, y, w, h };
  }

  // Drops the clamped grids in the given order: each rests on the largest bottom of the grids
  // dropped before it that share a column, or on row 0.
  function drop(grids, order) {
    const dropped = [];
    for (const i of order) {
      let y = 0;
      for (const j of dropped) {
        if (overlapsColumns(grids[i], grids[j])) y = Math.max(y, grids[j].y + grids[j].h);
      }
      grids[i].y = y;
      dropped.push(i);
    }
    return grids;
  }

  // The server's Pack: clamp, then drop in reading order (y, x, list order).
  function pack(panels, cols) {
    const grids = panels.map((g) => clamp(g, cols));
    const order = grids.map((_, i) => i);
    order.sort((a, b) => grids[a].y - grids[b].y || grids[a].x - grids[b].x || a - b);
    return drop(grids, order);
  }

  // pack, except that the pinned panel goes ahead of every other panel on its row, so that a
  // panel just dropped below another does not float back past it.
  function packPinned(panels, index, cols) {
    const grids = panels.map((g) => clamp(g, cols));
    const order = grids.map((_, i) => i);
    order.sort(
      (a, b) =>
        grids[a].y - grids[b].y ||
        (b === index) - (a === index) ||
        grids[a].x - grids[b].x ||
        a - b,
    );
    return drop(grids, order);
  }

  // The server's Place: the first spot of size w x h (clamped) that collides with no existing
  // panel, on the rows 0, every panel's y and every panel's bottom, left to right.
  function place(existing, w, h, cols) {
    const c = columns(cols);
    w = Math.min(Math.max(int(w), 1), c);
    h = Math.max(int(h), 1);
    const rows = new Set([0]);
    for (const g of existing) {
      rows.add(g.y);
      rows.add(g.y + g.h);
    }
    const sorted = [...rows].filter((y) => y >= 0).sort((a, b) => a - b);
    for (const y of sorted) {
      for (let x = 0; x + w <= c; x++) {
        const g = { x, y, w, h };
        if (!existing.some((e) => collides(g, e))) return g;
      }
    }
    return { x: 0, y: sorted[sorted.length - 1], w, h };
  }

  // Gives way below the moved panel: every other panel that collides with it moves to its
  // bottom; then packs with the moved panel pinned.
  function giveWay(grids, index, cols) {
    const moved = grids[index];
    for (let j = 0; j < grids.length; j++) {
      if (j !== index && collides(grids[j], moved)) grids[j].y = moved.y + moved.h;
    }
    return packPinned(grids, index, cols);
  }

  function validIndex(panels, index) {
    return Number.isInteger(index) && index >= 0 && index < panels.length;
  }

  // The panel at index dropped where the pointer put it, at (x, y).
  function moveTo(panels, index, x, y, cols) {
    const grids = panels.map(copy);
    if (!validIndex(grids, index)) return grids;
    grids[index] = clamp({ x, y, w: grids[index].w, h: grids[index].h }, cols);
    return giveWay(grids, index, cols);
  }

  // The panel at index resized to w x h, never below min ({w, h}; a missing or zero member
  // counts as 1) nor wider than the grid.
  function resizeTo(panels, index, w, h, min, cols) {
    const grids = panels.map(copy);
    if (!validIndex(grids, index)) return grids;
    const minW = (min && min.w) || 1;
    const minH = (min && min.h) || 1;
    const g = grids[index];
    grids[index] = clamp(
      { x: g.x, y: g.y, w: Math.max(minW, Math.min(w, columns(cols))), h: Math.max(minH, h) },
      cols,
    );
    return giveWay(grids, index, cols);
  }

  return {
    DEFAULT_COLUMNS,
    clamp,
    pack,
    place,
    moveTo,
    resizeTo,
    packPinned,
    collidesWith,
    overlapsColumns,
    overlapsRows,
  };
});
