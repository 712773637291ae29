// The dashboard editor's drag canvas: a 12-column grid of panel cards that are dragged by their
// header, resized from their corner and moved or resized with the arrow keys. It does no layout
// arithmetic of its own: every move and resize goes through QuillfernGrid.moveTo and resizeTo
// (gridlayout.js, loaded first), which pack as the server does, so what the user drops is what
// the server stores. Changes stay in the browser until save() posts every panel's position to
// the layout target and redraws from what the server stored. Defines the global
// QuillfernGridEdit and exports the same object to a module system, so it runs under Node.
(function (root, factory) {
  "use strict";
  const QuillfernGridEdit = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = QuillfernGridEdit;
  if (root) root.QuillfernGridEdit = QuillfernGridEdit;
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const GAP = 8;
  const DEFAULT_ROW_PIXELS = 30;

  function gridModule() {
    if (root && root.QuillfernGrid) return root.QuillfernGrid;
    if (typeof require === "function") return require("./gridlayout.js");
    throw new Error("gridlayout.js must be loaded before gridedit.js");
  }

  // The sketches of the card bodies: the marks of each type, never its data.
  const SKETCHES = {
    timeseries:
      '<polyline points="2,30 14,20 26,24 38,12 58,6" fill="none" stroke="currentColor" stroke-width="2"/>' +
      '<polyline points="2,34 16,28 30,30 44,22 58,18" fill="none" stroke="currentColor" stroke-width="1.5" opacity="0.5"/>',
    stat: '<text x="30" y="24" text-anchor="middle" font-size="16" fill="currentColor">42%</text>',
    gauge:
      '<circle cx="30" cy="18" r="13" fill="none" stroke="currentColor" stroke-width="4" opacity="0.25"/>' +
      '<path d="M30 5 A13 13 0 0 1 42.4 22" fill="none" stroke="currentColor" stroke-width="4"/>',
    topn:
      '<rect x="4" y="4" width="52" height="7" fill="currentColor"/>' +
      '<rect x="4" y="14" width="38" height="7" fill="currentColor" opacity="0.7"/>' +
      '<rect x="4" y="24" width="22" height="7" fill="currentColor" opacity="0.5"/>',
    alertlist:
      '<circle cx="7" cy="7" r="3" fill="currentColor"/><rect x="14" y="5" width="40" height="4" fill="currentColor" opacity="0.6"/>' +
      '<circle cx="7" cy="18" r="3" fill="currentColor"/><rect x="14" y="16" width="32" height="4" fill="currentColor" opacity="0.6"/>' +
      '<circle cx="7" cy="29" r="3" fill="currentColor"/><rect x="14" y="27" width="36" height="4" fill="currentColor" opacity="0.6"/>',
    text:
      '<rect x="4" y="5" width="40" height="8" fill="currentColor"/>' +
      '<rect x="4" y="19" width="52" height="2" fill="currentColor" opacity="0.5"/>' +
      '<rect x="4" y="27" width="46" height="2" fill="currentColor" opacity="0.5"/>',
  };

  function sketch(type) {
    const marks = SKETCHES[type] || SKETCHES.text;
    return '<svg viewBox="0 0 60 36" width="60" height="36" aria-hidden="true">' + marks + "</svg>";
  }

  const ACTIONS = [
    { action: "edit", glyph: "\u270e", title: "Edit this panel" },
    { action: "duplicate", glyph: "\u29c9", title: "Duplicate" },
    { action: "delete", glyph: "\u2715", title: "Remove from the grid" },
  ];

  // One working-copy entry of a page panel.
  function entry(p) {
    const grid = { x: 0, y: 0, w: 4, h: 4 };
    const pos = (p && p.gridPos) || {};
    for (const k of ["x", "y", "w", "h"]) if (pos[k] !== undefined) grid[k] = pos[k];
    return { id: String(p.id), type: p.type, title: p.title || "", grid };
  }

  function sameGrid(a, b) {
    return a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;
  }

  function el(tag, className) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    return e;
  }

  function mount(container, opts) {
    const Grid = gridModule();
    const options = opts || {};
    const cols = options.cols || Grid.DEFAULT_COLUMNS;
    const rowPixels = options.rowPixels || DEFAULT_ROW_PIXELS;
    const minSizes = options.minSizes || {};
    const onDirty = options.onDirty || (() => {});
    const onError = options.onError || (() => {});
    const onAction = options.onAction || (() => {});

    let panels = (options.panels || []).map(entry);
    let dirty = false;
    let drag = null;
    const cards = new Map();

    function minOf(type) {
      return minSizes[type] || { w: 1, h: 1 };
    }

    function markDirty() {
      if (dirty) return;
      dirty = true;
      onDirty(true);
    }

    function indexOf(id) {
      return panels.findIndex((p) => p.id === id);
    }

    function makeCard(p) {
      const card = el("div", "grid-panel");
      card.dataset.id = p.id;
      card.tabIndex = 0;
      card.setAttribute("role", "group");
      const head = el("div", "gp-head");
      const grip = el("span", "gp-grip");
      grip.textContent = "\u2807";
      const title = el("span", "gp-title");
      const size = el("span", "gp-size");
      const actions = el("span", "gp-actions");
      for (const a of ACTIONS) {
        const b = el("button", "gp-btn");
        b.type = "button";
        b.dataset.action = a.action;
        b.title = a.title;
        b.setAttribute("aria-label", a.title);
        b.textContent = a.glyph;
        b.addEventListener("click", (e) => {
          e.stopPropagation();
          onAction(a.action, card.dataset.id);
        });
        actions.appendChild(b);
      }
      head.append(grip, title, size, actions);
      const body = el("div", "gp-body");
      const sk = el("div", "gp-sketch");
      sk.innerHTML = sketch(p.type);
      const type = el("div", "gp-type");
      type.textContent = p.type || "";
      body.append(sk, type);
      const resize = el("div", "gp-resize");
      resize.title = "Resize";
      card.append(head, body, resize);
      head.addEventListener("pointerdown", (e) => startDrag(e, card, "move"));
      resize.addEventListener("pointerdown", (e) => startDrag(e, card, "resize"));
      card.addEventListener("keydown", (e) => onKey(e, card));
      card.parts = { title, size, body, sk, type };
      return card;
    }

    function render() {
      container.style.display = "grid";
      container.style.gridTemplateColumns = "repeat(" + cols + ", minmax(0, 1fr))";
      container.style.gridAutoRows = rowPixels + "px";
      container.style.gap = GAP + "px";
      const seen = new Set();
      let rows = 1;
      for (const p of panels) {
        let card = cards.get(p.id);
        if (!card) {
          card = makeCard(p);
          cards.set(p.id, card);
          container.appendChild(card);
        }
        seen.add(p.id);
        card.parts.title.textContent = p.title || "(untitled)";
        card.parts.size.textContent = p.grid.w + "\u00d7" + p.grid.h;
        card.style.gridColumn = p.grid.x + 1 + " / span " + p.grid.w;
        card.style.gridRow = p.grid.y + 1 + " / span " + p.grid.h;
        rows = Math.max(rows, p.grid.y + p.grid.h);
      }
      for (const [id, card] of cards) {
        if (seen.has(id)) continue;
        card.remove();
        cards.delete(id);
      }
      container.style.minHeight = (rows + 2) * (rowPixels + GAP) + "px";
    }

    function cellAt(e) {
      const box = container.getBoundingClientRect();
      const cell = (container.clientWidth - GAP * (cols - 1)) / cols;
      return {
        x: Math.round((e.clientX - box.left) / (cell + GAP)),
        y: Math.round((e.clientY - box.top) / (rowPixels + GAP)),
      };
    }

    // Takes the new layout when it differs from the current one; whether it did.
    function take(grids) {
      if (grids.every((g, i) => sameGrid(g, panels[i].grid))) return false;
      grids.forEach((g, i) => (panels[i].grid = g));
      render();
      markDirty();
      return true;
    }

    function startDrag(e, card, mode) {
      if (e.button !== 0) return;
      if (e.target && e.target.closest && e.target.closest(".gp-btn")) return;
      const index = indexOf(card.dataset.id);
      if (index < 0) return;
      e.preventDefault();
      drag = {
        mode,
        index,
        pointer: e.pointerId,
        start: cellAt(e),
        grid: Object.assign({}, panels[index].grid),
        card,
      };
      try {
        card.setPointerCapture(e.pointerId);
      } catch (err) {
        // A pointer that is already gone cannot be captured; the document listeners still end it.
      }
      card.classList.add("is-dragging");
      container.classList.add("is-editing-live");
      document.addEventListener("pointermove", onMove);
      document.addEventListener("pointerup", endDrag);
      document.addEventListener("pointercancel", endDrag);
    }

    function onMove(e) {
      if (!drag || e.pointerId !== drag.pointer) return;
      const at = cellAt(e);
      const dx = at.x - drag.start.x;
      const dy = at.y - drag.start.y;
      const grids = panels.map((p) => p.grid);
      if (drag.mode === "move") {
        if (dx === 0 && dy === 0) return;
        take(Grid.moveTo(grids, drag.index, drag.grid.x + dx, drag.grid.y + dy, cols));
      } else {
        const min = minOf(panels[drag.index].type);
        take(Grid.resizeTo(grids, drag.index, drag.grid.w + dx, drag.grid.h + dy, min, cols));
      }
    }

    function endDrag(e) {
      if (!drag || (e && e.pointerId !== drag.pointer)) return;
      const { card, pointer } = drag;
      drag = null;
      card.classList.remove("is-dragging");
      container.classList.remove("is-editing-live");
      try {
        card.releasePointerCapture(pointer);
      } catch (err) {
        // The capture is already gone.
      }
      document.removeEventListener("pointermove", onMove);
      document.removeEventListener("pointerup", endDrag);
      document.removeEventListener("pointercancel", endDrag);
    }

    const MOVES = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };

    function onKey(e, card) {
      const id = card.dataset.id;
      if (e.key === "Delete" || e.key === "Backspace") {
        e.preventDefault();
        onAction("delete", id);
        return;
      }
      const step = MOVES[e.key];
      if (!step) return;
      const index = indexOf(id);
      if (index < 0) return;
      e.preventDefault();
      const g = panels[index].grid;
      const grids = panels.map((p) => p.grid);
      const next = e.shiftKey
        ? Grid.resizeTo(grids, index, g.w + step[0], g.h + step[1], minOf(panels[index].type), cols)
        : Grid.moveTo(grids, index, g.x + step[0], g.y + step[1], cols);
      // A handled key always counts as a change, even where the grid stops the panel.
      next.forEach((n, i) => (panels[i].grid = n));
      render();
      markDirty();
      const again = cards.get(id);
      if (again) again.focus();
    }

    function setPanels(list) {
      panels = (list || []).map(entry);
      render();
    }

    async function save() {
      const body = { panels: panels.map((p) => ({ id: p.id, gridPos: Object.assign({}, p.grid) })) };
      let res;
      try {
        res = await fetch("/dashboards/" + encodeURIComponent(options.uid) + "/layout", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
      } catch (err) {
        const message = (err && err.message) || String(err);
        onError(message);
        throw new Error(message);
      }
      let answer = {};
      try {
        answer = (await res.json()) || {};
      } catch (err) {
        answer = {};
      }
      if (!res.ok) {
        const message = answer.error || "save failed with " + res.status;
        onError(message);
        throw new Error(message);
      }
      const stored = answer.dashboard || {};
      setPanels(stored.panels || []);
      dirty = false;
      onDirty(false);
      return stored;
    }

    function onResize() {
      render();
    }
    if (root && root.addEventListener) root.addEventListener("resize", onResize);

    render();

    return {
      save,
      setPanels,
      isDirty: () => dirty,
      panels: () => panels.map((p) => ({ id: p.id, gridPos: Object.assign({}, p.grid) })),
      destroy() {
        if (root && root.removeEventListener) root.removeEventListener("resize", onResize);
        if (drag) endDrag();
      },
    };
  }

  return { mount };
});
