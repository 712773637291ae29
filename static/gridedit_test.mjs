// Tests of gridedit.js under Node over a small stand-in DOM: drawing, pointer drags, the
// keyboard, and save() against a stand-in fetch. Run: node static/gridedit_test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const require = createRequire(import.meta.url);
globalThis.QuillfernGrid = require("./gridlayout.js");
const GridEdit = require("./gridedit.js");

class FakeElement {
  constructor(tag) {
    this.tagName = tag;
    this.className = "";
    this.attrs = {};
    this.dataset = {};
    this.style = {};
    this.children = [];
    this.parent = null;
    this.textContent = "";
    this.listeners = {};
    this.clientWidth = 12 * 50 + 11 * 8; // cells of 50 pixels
    this.captured = new Set();
    const self = this;
    this.classList = {
      add: (c) => {
        const set = new Set(self.className.split(" ").filter(Boolean));
        set.add(c);
        self.className = [...set].join(" ");
      },
      remove: (c) => {
        self.className = self.className
          .split(" ")
          .filter((x) => x && x !== c)
          .join(" ");
      },
      contains: (c) => self.className.split(" ").includes(c),
    };
  }
  setAttribute(k, v) {
    this.attrs[k] = v;
  }
  appendChild(c) {
    c.parent = this;
    this.children.push(c);
  }
  append(...cs) {
    for (const c of cs) this.appendChild(c);
  }
  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this);
    this.parent = null;
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  fire(type, ev) {
    for (const fn of this.listeners[type] || []) fn(ev);
  }
  getBoundingClientRect() {
    return { left: 0, top: 0 };
  }
  closest(sel) {
    for (let e = this; e; e = e.parent) if (sel === ".gp-btn" && e.className === "gp-btn") return e;
    return null;
  }
  setPointerCapture(id) {
    this.captured.add(id);
  }
  releasePointerCapture(id) {
    if (!this.captured.delete(id)) throw new Error("no capture");
  }
  focus() {
    globalThis.focused = this;
  }
  find(cls) {
    for (const c of this.children) {
      if (c.className.split(" ").includes(cls)) return c;
      const f = c.find(cls);
      if (f) return f;
    }
    return null;
  }
}

const docListeners = new Map();
globalThis.document = {
  createElement: (tag) => new FakeElement(tag),
  addEventListener: (t, fn) => docListeners.set(t, fn),
  removeEventListener: (t) => docListeners.delete(t),
};

function cards(container) {
  return container.children.filter((c) => c.className.includes("grid-panel"));
}
function card(container, id) {
  return cards(container).find((c) => c.dataset.id === id);
}
// A pointer event at grid cell (x, y): 58 pixels a column, 38 a row.
function at(x, y, extra = {}) {
  return {
    button: 0,
    pointerId: 1,
    clientX: x * 58,
    clientY: y * 38,
    preventDefault() {},
    target: null,
    ...extra,
  };
}

const PANELS = [
  { id: "1", type: "timeseries", title: "CPU", gridPos: { x: 0, y: 0, w: 6, h: 8 } },
  { id: "2", type: "stat", title: "", gridPos: { x: 6, y: 0, w: 6, h: 4 } },
];
const MIN = { timeseries: { w: 4, h: 4 }, stat: { w: 2, h: 3 } };

function mounted(panels = PANELS, extra = {}) {
  const container = new FakeElement("div");
  const log = { dirty: [], errors: [], actions: [] };
  const h = GridEdit.mount(container, {
    uid: "b/1",
    panels,
    minSizes: MIN,
    onDirty: (f) => log.dirty.push(f),
    onError: (m) => log.errors.push(m),
    onAction: (a, id) => log.actions.push([a, id]),
    ...extra,
  });
  return { container, h, log };
}

function drag(container, id, handle, from, to) {
  const c = card(container, id);
  c.find(handle).fire("pointerdown", at(...from));
  docListeners.get("pointermove")(at(...to));
  docListeners.get("pointerup")(at(...to));
}

test("draws one card per panel in its place, with the defaults of a panel without gridPos", () => {
  const { container, h } = mounted([...PANELS, { id: "7", type: "gauge" }]);
  assert.equal(cards(container).length, 3);
  const c1 = card(container, "1");
  assert.equal(c1.style.gridColumn, "1 / span 6");
  assert.equal(c1.style.gridRow, "1 / span 8");
  assert.equal(c1.find("gp-size").textContent, "6×8");
  assert.equal(card(container, "2").find("gp-title").textContent, "(untitled)");
  assert.deepEqual(h.panels()[2], { id: "7", gridPos: { x: 0, y: 0, w: 4, h: 4 } });
  assert.equal(container.style.minHeight, (8 + 2) * 38 + "px");
  h.setPanels([PANELS[0]]);
  assert.equal(cards(container).length, 1);
  assert.equal(card(container, "1"), c1, "cards are kept by id");
  assert.equal(h.isDirty(), false);
});

test("a press and release in the starting cell changes nothing", () => {
  const { container, h, log } = mounted();
  drag(container, "1", "gp-head", [1, 1], [1, 1]);
  assert.equal(h.isDirty(), false);
  assert.deepEqual(log.dirty, []);
  assert.equal(docListeners.size, 0);
  assert.equal(card(container, "1").classList.contains("is-dragging"), false);
});

test("dragging onto another panel pushes it below", () => {
  const { container, h, log } = mounted();
  drag(container, "2", "gp-head", [7, 0], [1, 0]);
  const [p1, p2] = h.panels();
  assert.deepEqual(p2.gridPos, { x: 0, y: 0, w: 6, h: 4 });
  assert.deepEqual(p1.gridPos, { x: 0, y: 4, w: 6, h: 8 });
  assert.deepEqual(log.dirty, [true]);
  drag(container, "2", "gp-head", [1, 0], [7, 0]);
  assert.deepEqual(log.dirty, [true], "onDirty is called once");
  assert.equal(h.panels()[0].gridPos.y, 0, "the pushed panel floats back");
});

test("resizing stops at the type's minimum and at the grid's edge", () => {
  const { container, h } = mounted();
  drag(container, "1", "gp-resize", [6, 8], [0, 8]);
  assert.equal(h.panels()[0].gridPos.w, 4);
  drag(container, "2", "gp-resize", [12, 4], [20, 4]);
  assert.deepEqual(h.panels()[1].gridPos, { x: 0, y: 0, w: 12, h: 4 });
  assert.equal(h.panels()[0].gridPos.y, 4);
});

test("other pointers and buttons are ignored", () => {
  const { container, h } = mounted();
  const head = card(container, "1").find("gp-head");
  head.fire("pointerdown", at(1, 1, { button: 2 }));
  assert.equal(docListeners.size, 0);
  const btn = card(container, "1").find("gp-actions").children[0];
  head.fire("pointerdown", at(1, 1, { target: btn }));
  assert.equal(docListeners.size, 0);
  head.fire("pointerdown", at(1, 1));
  docListeners.get("pointermove")(at(5, 5, { pointerId: 2 }));
  assert.equal(h.isDirty(), false);
  docListeners.get("pointercancel")(at(5, 5));
  assert.equal(docListeners.size, 0);
});

test("arrow keys move and resize; a handled key always counts as a change", () => {
  const { container, h, log } = mounted([
    { id: "1", type: "text", gridPos: { x: 0, y: 0, w: 12, h: 4 } },
  ]);
  const c = card(container, "1");
  let prevented = 0;
  const key = (k, shiftKey = false) =>
    c.fire("keydown", { key: k, shiftKey, preventDefault: () => prevented++ });
  key("ArrowRight", true);
  assert.deepEqual(h.panels()[0].gridPos, { x: 0, y: 0, w: 12, h: 4 });
  assert.equal(h.isDirty(), true);
  assert.equal(globalThis.focused, c);
  key("ArrowLeft", true);
  key("ArrowDown", true);
  assert.deepEqual(h.panels()[0].gridPos, { x: 0, y: 0, w: 11, h: 5 });
  key("ArrowRight");
  assert.equal(h.panels()[0].gridPos.x, 1);
  key("Delete");
  assert.deepEqual(log.actions, [["delete", "1"]]);
  key("a");
  assert.equal(prevented, 5);
});

test("a type without a minimum resizes down to 1 x 1", () => {
  const { container, h } = mounted([{ id: "1", type: "odd", gridPos: { x: 0, y: 0, w: 3, h: 3 } }]);
  drag(container, "1", "gp-resize", [3, 3], [0, 0]);
  assert.deepEqual(h.panels()[0].gridPos, { x: 0, y: 0, w: 1, h: 1 });
});

test("action buttons ask onAction", () => {
  const { container, log } = mounted();
  for (const b of card(container, "2").find("gp-actions").children) {
    b.fire("click", { stopPropagation() {} });
  }
  assert.deepEqual(log.actions, [
    ["edit", "2"],
    ["duplicate", "2"],
    ["delete", "2"],
  ]);
});

function answer(status, body) {
  return async (url, init) => {
    answer.last = { url, init };
    return {
      ok: status >= 200 && status < 300,
      status,
      json: async () => {
        if (body === undefined) throw new SyntaxError("not JSON");
        return body;
      },
    };
  };
}

test("save posts every position and redraws from what the server stored", async () => {
  const { container, h, log } = mounted();
  drag(container, "2", "gp-head", [7, 0], [1, 0]);
  const storedPanels = [
    { id: "1", type: "timeseries", gridPos: { x: 0, y: 0, w: 6, h: 8 } },
    { id: "2", type: "stat", gridPos: { x: 6, y: 0, w: 6, h: 4 } },
  ];
  globalThis.fetch = answer(200, { dashboard: { uid: "b/1", panels: storedPanels } });
  const d = await h.save();
  assert.equal(answer.last.url, "/dashboards/b%2F1/layout");
  assert.equal(answer.last.init.headers["Content-Type"], "application/json");
  assert.deepEqual(JSON.parse(answer.last.init.body).panels[1], {
    id: "2",
    gridPos: { x: 0, y: 0, w: 6, h: 4 },
  });
  assert.equal(d.uid, "b/1");
  assert.deepEqual(h.panels()[1].gridPos, { x: 6, y: 0, w: 6, h: 4 });
  assert.equal(h.isDirty(), false);
  assert.deepEqual(log.dirty, [true, false]);
});

test("a refused or failed save keeps the unsaved positions", async () => {
  const cases = [
    [answer(403, { error: "shipped dashboards are read-only — use Save as" }), "shipped dashboards are read-only — use Save as"],
    [answer(502, undefined), "save failed with 502"],
    [async () => { throw new TypeError("network down"); }, "network down"],
  ];
  for (const [fetcher, message] of cases) {
    const { container, h, log } = mounted();
    drag(container, "2", "gp-head", [7, 0], [1, 0]);
    globalThis.fetch = fetcher;
    await assert.rejects(h.save(), { message });
    assert.deepEqual(log.errors, [message]);
    assert.equal(h.isDirty(), true);
    assert.equal(h.panels()[1].gridPos.x, 0);
  }
});
