// Tests of dashboard.js under Node: the pure helpers, each panel type's drawing, and a mounted
// dashboard's one request, its failures, aborts, refresh and zoom, over a small stand-in for the
// DOM and the chart component's create(). Run: node static/dashboard_test.mjs
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const require = createRequire(import.meta.url);
const Chart = require("./chart.js");
const D = require("./dashboard.js");

// ---- A small DOM: elements with classes, attributes, styles, text and children ----

class FakeElement {
  constructor(tag) {
    this.tagName = tag;
    this.className = "";
    this.attrs = {};
    this.style = {};
    this.children = [];
    this.text = "";
    this.clientWidth = 0;
  }
  get textContent() {
    return this.text + this.children.map((c) => c.textContent).join("");
  }
  set textContent(t) {
    this.text = t;
    this.children = [];
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  replaceChildren(...nodes) {
    this.text = "";
    this.children = nodes;
  }
  setAttribute(k, v) {
    this.attrs[k] = v;
    if (k === "class") this.className = v;
  }
  getAttribute(k) {
    return this.attrs[k];
  }
  // Every element below this one (depth first) whose classes include cls.
  all(cls) {
    const out = [];
    for (const c of this.children) {
      if (c.className.split(" ").includes(cls)) out.push(c);
      out.push(...c.all(cls));
    }
    return out;
  }
  one(cls) {
    return this.all(cls)[0];
  }
}

const listeners = new Map();
globalThis.document = {
  visibilityState: "visible",
  createElement: (tag) => new FakeElement(tag),
  createElementNS: (_ns, tag) => new FakeElement(tag),
  addEventListener: (type, fn) => listeners.set(type, fn),
  removeEventListener: (type, fn) => {
    if (listeners.get(type) === fn) listeners.delete(type);
  },
};

// The chart component with create() recorded instead of drawn.
const made = [];
globalThis.Quillfern = Object.assign({}, Chart, {
  create(opts) {
    const c = { opts, destroyed: false, mode: opts.syncMode };
    c.destroy = () => (c.destroyed = true);
    c.setSyncMode = (m) => (c.mode = m);
    made.push(c);
    return c;
  },
});

// fetch answered by answer(body) ({status, json}), with every request kept.
let requests = [];
function answerWith(answer) {
  requests = [];
  globalThis.fetch = (url, init) => {
    const req = { url, init, body: JSON.parse(init.body) };
    requests.push(req);
    return new Promise((resolve, reject) => {
      init.signal.addEventListener("abort", () => reject(new Error("aborted")));
      Promise.resolve(answer(req.body, req)).then((a) =>
        resolve({ ok: a.status >= 200 && a.status < 300, status: a.status, json: async () => a.json }),
      );
    });
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const bucket = (lo, hi, av) => ({ t: 0, lo, hi, av });
const series = (label, points, unit = "") => ({ key: label, label, unit, points });
const panel = (id, type, extra = {}) => ({ id, type, title: "P" + id, gridPos: { x: 0, y: 0, w: 6, h: 8 }, options: {}, field_config: {}, targets: null, ...extra });
const target = (ref) => ({ ref, kind: "host_series", host: "web-1", metric: "cpu.usage_pct" });

function mountOn(panels, extra = {}) {
  const el = new FakeElement("div");
  el.clientWidth = 900;
  const handle = D.mount({ el, panels, from: "now-6h", to: "now", cols: 12, rowPixels: 30, ...extra });
  const bodies = el.all("vpanel-body");
  return { el, handle, body: (i) => bodies[i] };
}

// ---- Pure helpers ----

test("a result reaches the panel its ref names", () => {
  const cases = [
    ["3:A", { panel: "3", ref: "A" }],
    ["12:B:x", { panel: "12", ref: "B:x" }],
    ["A", null],
    [":A", null],
    ["", null],
    [undefined, null],
  ];
  for (const [ref, want] of cases) assert.deepEqual(D.splitRef(ref), want, String(ref));
  const g = D.groupResults([{ ref: "3:A" }, { ref: "A" }, { ref: "4:A" }, { ref: "3:B" }]);
  assert.deepEqual([...g.keys()], ["3", "4"]);
  assert.deepEqual(g.get("3").map((r) => r.ref), ["3:A", "3:B"]);
  assert.equal(D.groupResults(null).size, 0);
});

test("grid placement, chart heights, point counts and the flat target list", () => {
  assert.deepEqual(D.gridStyle({ x: 10, y: 2, w: 4, h: 3 }, 12), { gridColumn: "11 / span 2", gridRow: "3 / span 3" });
  assert.deepEqual(D.gridStyle({ x: 0, y: 0, w: 6, h: 8 }, 12), { gridColumn: "1 / span 6", gridRow: "1 / span 8" });
  assert.equal(D.panelHeight({ h: 8 }, 30), 196);
  assert.equal(D.panelHeight({ h: 2 }, 30), 60);
  for (const [w, want] of [[0, 1200], [undefined, 1200], [150, 200], [640.4, 640], [5000, 2000]]) {
    assert.equal(D.pointsFor(w), want, String(w));
  }
  const a = target("1:A");
  const b = target("2:A");
  const c = target("2:B");
  assert.deepEqual(D.panelQueries([{ targets: [a] }, { targets: null }, { targets: [b, c] }]), [a, b, c]);
});

test("reducers read lo and hi for min and max and skip missing averages", () => {
  const pts = [bucket(1, 9, 5), bucket(2, 4, 3)];
  const cases = [
    [pts, "max", 9],
    [pts, "min", 1],
    [pts, "avg", 4],
    [pts, "sum", 8],
    [pts, "last", 3],
    [pts, undefined, 3],
    [[bucket(null, null, 6), bucket(2, 4, 3)], "min", 2],
    [[bucket(null, null, 6), bucket(2, 4, 3)], "max", 6],
    [[bucket(1, 2, null), bucket(1, 3, 4)], "sum", 4],
    [[bucket(1, 2, 7), bucket(1, 3, null)], "last", 7],
    [[bucket(1, 2, 4), bucket(1, 3, null)], "avg", 4],
  ];
  for (const [points, how, want] of cases) assert.equal(D.reduce(points, how), want, `${how} of ${JSON.stringify(points)}`);
  assert.ok(Number.isNaN(D.reduce([bucket(1, 2, null)], "avg")));
  assert.ok(Number.isNaN(D.reduce([], "last")));
});

test("status words and ring thresholds", () => {
  const cases = [["up", "status-ok"], ["warning", "status-warning"], ["critical", "status-critical"], ["down", "status-critical"], ["unreachable", "status-critical"], ["unknown", "status-offline"], [undefined, "status-offline"]];
  for (const [s, want] of cases) assert.equal(D.statusClass(s), want, String(s));
  for (const [pct, want] of [[95, "prog-crit"], [90, "prog-crit"], [89.9, "prog-warn"], [80, "prog-warn"], [10, "prog-ok"]]) {
    assert.equal(D.progClass(pct), want, String(pct));
  }
});

// ---- Drawing by type ----

function drawn(type, p, results) {
  const body = new FakeElement("div");
  D.renderers[type](body, panel("1", type, p), results, { rowPixels: 30, charts: [] });
  return body;
}

test("a gauge fills its share of the configured span", () => {
  const cases = [
    [{}, 95, "95.0 100", "ring-value prog-crit"],
    [{ field_config: { min: 0, max: 200 } }, 50, "25.0 100", "ring-value prog-ok"],
    [{ field_config: { max: 50 } }, 80, "100.0 100", "ring-value prog-crit"],
    [{ field_config: { min: 10, max: 10 } }, 5, "0.0 100", "ring-value prog-ok"],
  ];
  for (const [p, value, dash, cls] of cases) {
    const body = drawn("gauge", p, [{ ref: "1:A", series: [series("web-1", [bucket(value, value, value)], "percent")] }]);
    const ring = body.one("ring-value");
    assert.equal(ring.getAttribute("stroke-dasharray"), dash, JSON.stringify(p));
    assert.equal(ring.className, cls, JSON.stringify(p));
    assert.equal(ring.getAttribute("transform"), "rotate(-90 20 20)");
  }
  const body = drawn("gauge", { field_config: { unit: "percent" } }, [{ ref: "1:A", series: [series("web-1", [bucket(1, 1, 42)], "bytes")] }]);
  assert.equal(body.one("ring-figure").textContent, "42.0%", "the configured unit wins over the series'");
  assert.equal(body.one("vital-sub").textContent, "web-1");
});

test("a stat shows the reduced value with its reducer and label", () => {
  const results = [{ ref: "1:A", series: [series("web-1", [bucket(1, 9, 5), bucket(2, 4, 3)], "percent")] }];
  const body = drawn("stat", { options: { reducer: "max" }, field_config: { unit: "bytes" } }, results);
  assert.equal(body.one("vpanel-stat-value").textContent, "9.0%", "the series' unit wins over the configured one");
  assert.equal(body.one("vpanel-stat-label").textContent, "max · web-1");
  const cases = [
    [[], "vpanel-empty", "No query"],
    [[{ ref: "1:A", error: "no host \"x\"" }], "vpanel-error", "no host \"x\""],
    [[{ ref: "1:A", series: [series("a", null)] }], "vpanel-empty", "No data"],
  ];
  for (const [res, cls, text] of cases) {
    for (const type of ["stat", "gauge"]) assert.equal(drawn(type, {}, res).one(cls).textContent, text, type);
  }
});

test("rows draw a bar only for percentages, held at 100", () => {
  const rows = [
    { label: "web-1", sublabel: "/var", value: 150, status: "critical", link: "/hosts/1" },
    { label: "web-2", value: 12.5, value_text: "12 of 100" },
    { label: "web-3" },
  ];
  const pct = drawn("topn", { field_config: { unit: "percent" } }, [{ ref: "1:A", rows }]);
  const lines = pct.all("vpanel-row");
  assert.equal(lines.length, 3);
  assert.equal(lines[0].tagName, "a");
  assert.equal(lines[0].getAttribute("href"), "/hosts/1");
  assert.equal(lines[1].tagName, "div");
  assert.equal(lines[0].one("status-dot").className, "status-dot status-critical");
  assert.equal(lines[0].one("vpanel-row-sub").textContent, "/var");
  assert.equal(lines[0].one("vpanel-row-fill").style.width, "100%");
  assert.equal(lines[0].one("vpanel-row-value").textContent, "150.0%");
  assert.equal(lines[1].one("vpanel-row-value").textContent, "12 of 100");
  assert.equal(lines[2].one("vpanel-row-value").textContent, "");
  assert.equal(lines[2].all("vpanel-row-bar").length, 0, "no value, no bar");
  const bytes = drawn("alertlist", { field_config: { unit: "bytes" } }, [{ ref: "1:A", rows }]);
  assert.equal(bytes.all("vpanel-row-bar").length, 0);
  assert.equal(drawn("topn", {}, [{ ref: "1:A" }]).one("vpanel-empty").textContent, "Nothing to show");
});

test("a time-series panel pins its y range only with both ends and lends its unit", () => {
  made.length = 0;
  const ctx = { from: 1, to: 2, bucket_ms: 60000, resolution: "raw", rowPixels: 30, charts: [], syncMode: "off", bus: null, onRange: () => {} };
  const body = new FakeElement("div");
  const results = [{ ref: "1:A", series: [series("a", [], ""), series("b", [], "bytes")] }, { ref: "1:B", series: [series("c", [])] }];
  D.renderers.timeseries(body, panel("1", "timeseries", { field_config: { unit: "percent", min: 0, max: 100 } }), results, ctx);
  assert.equal(made.length, 1);
  const o = made[0].opts;
  assert.deepEqual(o.yRange, [0, 100]);
  assert.equal(o.height, 196);
  assert.deepEqual(o.data.series.map((s) => s.unit), ["percent", "bytes", "percent"]);
  assert.deepEqual([o.data.from, o.data.to, o.data.bucket_ms, o.data.resolution], [1, 2, 60000, "raw"]);
  assert.deepEqual(ctx.charts, [made[0]]);
  D.renderers.timeseries(body, panel("1", "timeseries", { field_config: { min: 0 } }), results, ctx);
  assert.equal(made[1].opts.yRange, null);
  D.renderers.timeseries(body, panel("1", "timeseries"), [{ ref: "1:A", series: [] }], ctx);
  assert.equal(body.one("vpanel-empty").textContent, "No data in this range");
});

// ---- A mounted dashboard ----

test("one request for every panel; each panel gets its own results and failures", async () => {
  made.length = 0;
  answerWith(() => ({
    status: 200,
    json: {
      from: 1000,
      to: 2000,
      bucket_ms: 10,
      resolution: "raw",
      results: [
        { ref: "3:A", series: [series("a", [bucket(1, 1, 1)])] },
        { ref: "3:B", error: "unknown metric \"nope\"" },
        { ref: "5:A", series: [series("s", [bucket(1, 9, 5)])] },
        { ref: "A", series: [series("stray", [bucket(1, 1, 1)])] },
      ],
    },
  }));
  const panels = [
    panel("3", "timeseries", { targets: [target("3:A"), target("3:B")], description: "two hosts" }),
    panel("5", "stat", { targets: [target("5:A")], gridPos: { x: 10, y: 0, w: 4, h: 4 } }),
    panel("6", "heatmap", { targets: null }),
    panel("7", "text", { options: { content: "<b>runbook</b>" } }),
    panel("8", "stat", { targets: null, title: "" }),
  ];
  const { el, handle, body } = mountOn(panels);
  const grid = el.one("vdash-grid");
  assert.equal(grid.style.gridTemplateColumns, "repeat(12, 1fr)");
  assert.equal(grid.style.gridAutoRows, "30px");
  assert.equal(el.all("vpanel")[1].style.gridColumn, "11 / span 2");
  assert.equal(el.all("vpanel")[0].one("vpanel-hint").getAttribute("title"), "two hosts");
  assert.equal(el.all("vpanel-hint").length, 1);
  assert.equal(el.all("vpanel-title")[4].textContent, "");
  await settle();

  assert.equal(requests.length, 1);
  const r = requests[0];
  assert.equal(r.url, "/api/v1/query");
  assert.equal(r.init.method, "POST");
  assert.equal(r.init.headers["Content-Type"], "application/json");
  assert.equal(r.init.credentials, "same-origin");
  assert.deepEqual(Object.keys(r.body), ["from", "to", "points", "queries"]);
  assert.deepEqual(r.body.queries.map((q) => q.ref), ["3:A", "3:B", "5:A"]);
  assert.equal(r.body.points, 900);

  assert.equal(body(0).textContent, "unknown metric \"nope\"", "the failing target replaces the chart");
  assert.equal(made.length, 0);
  assert.equal(body(1).one("vpanel-stat-value").textContent, "5.00");
  assert.equal(body(2).one("vpanel-error").textContent, "Unknown panel type: heatmap");
  assert.equal(body(3).one("vpanel-text").textContent, "<b>runbook</b>");
  assert.equal(body(3).one("vpanel-text").children.length, 0, "text stays text");
  assert.equal(body(4).one("vpanel-empty").textContent, "No query");
  handle.destroy();
});

test("a failing answer shows the failure in every panel; a throwing panel only in its own", async () => {
  const panels = [panel("1", "timeseries", { targets: [target("1:A")] }), panel("2", "text", { options: { content: "notes" } })];
  for (const status of [403, 500]) {
    answerWith(() => ({ status, json: { error: "no" } }));
    const { handle, body } = mountOn(panels);
    await settle();
    assert.equal(body(0).textContent, "Could not load data", String(status));
    assert.equal(body(1).textContent, "Could not load data", String(status));
    handle.destroy();
  }
  answerWith(() => ({ status: 200, json: { results: [{ ref: "1:A", series: [series("a", [])] }] } }));
  const create = globalThis.Quillfern.create;
  globalThis.Quillfern.create = () => {
    throw new Error("canvas gone");
  };
  const { handle, body } = mountOn(panels);
  await settle();
  globalThis.Quillfern.create = create;
  assert.equal(body(0).one("vpanel-error").textContent, "canvas gone");
  assert.equal(body(1).textContent, "notes");
  handle.destroy();
});

test("a dashboard of text panels sends no request", async () => {
  answerWith(() => assert.fail("no request expected"));
  const { handle, body } = mountOn([panel("1", "text", { options: { content: "a" } }), panel("2", "text")]);
  await settle();
  assert.equal(requests.length, 0);
  assert.equal(body(0).textContent, "a");
  assert.equal(body(1).one("vpanel-text").textContent, "");
  handle.destroy();
});

test("a newer load aborts the one in flight, whose answer is never drawn", async () => {
  const pending = [];
  answerWith((req) => new Promise((resolve) => pending.push(() => resolve({ status: 200, json: { results: [{ ref: "1:A", rows: [{ label: req.from }] }] } }))));
  const { handle, body } = mountOn([panel("1", "topn", { targets: [target("1:A")] })]);
  const second = handle.setRange("now-1h", "now");
  assert.equal(requests.length, 2);
  assert.ok(requests[0].init.signal.aborted);
  assert.ok(!requests[1].init.signal.aborted);
  pending[1]();
  await second;
  pending[0]();
  await settle();
  assert.equal(body(0).one("vpanel-row-name").textContent, "now-1h");
  handle.destroy();
});

test("zooming writes the window into the address and reloads with it", async () => {
  made.length = 0;
  const replaced = [];
  globalThis.location = { href: "http://monitor/dashboards/ops?from=now-6h&to=now&x=1" };
  globalThis.history = { state: null, replaceState: (_s, _t, url) => replaced.push(url) };
  answerWith(() => ({ status: 200, json: { results: [{ ref: "1:A", series: [series("a", [])] }] } }));
  const { handle } = mountOn([panel("1", "timeseries", { targets: [target("1:A")] })], { syncMode: "off" });
  await settle();
  assert.equal(made.length, 1);
  made[0].opts.onRange(1709800000000.4, 1709850000000.6);
  await settle();
  assert.deepEqual(replaced, ["http://monitor/dashboards/ops?from=1709800000000&to=1709850000001&x=1"]);
  assert.deepEqual([requests[1].body.from, requests[1].body.to], ["1709800000000", "1709850000001"]);
  assert.ok(made[0].destroyed, "the charts of the drawing before are destroyed");
  handle.setSyncMode("crosshair+tooltip");
  assert.equal(made[1].mode, "crosshair+tooltip");
  handle.destroy();
  assert.ok(made[1].destroyed);
  delete globalThis.location;
  delete globalThis.history;
});

test("refresh pauses while the page is hidden and reloads at once when it shows again", async () => {
  const timers = new Map();
  let nextTimer = 1;
  const { setInterval: realSet, clearInterval: realClear } = globalThis;
  globalThis.setInterval = (fn, ms) => {
    timers.set(nextTimer, { fn, ms });
    return nextTimer++;
  };
  globalThis.clearInterval = (id) => timers.delete(id);
  try {
    answerWith(() => ({ status: 200, json: { results: [] } }));
    const { handle } = mountOn([panel("1", "topn", { targets: [target("1:A")] })], { refresh: 60 });
    assert.equal(requests.length, 1);
    assert.deepEqual([...timers.values()].map((t) => t.ms), [60000]);
    [...timers.values()][0].fn();
    assert.equal(requests.length, 2, "the timer reloads");

    document.visibilityState = "hidden";
    listeners.get("visibilitychange")();
    assert.equal(timers.size, 0, "hidden: no timer");
    assert.equal(requests.length, 2);

    document.visibilityState = "visible";
    listeners.get("visibilitychange")();
    assert.equal(requests.length, 3, "shown: a load at once");
    assert.equal(timers.size, 1);

    handle.destroy();
    assert.equal(timers.size, 0);
    assert.ok(!listeners.has("visibilitychange"));
    await settle();

    const none = mountOn([panel("1", "topn", { targets: [target("1:A")] })], { refresh: 0 });
    assert.equal(timers.size, 0, "refresh 0: no timer");
    const before = requests.length;
    document.visibilityState = "hidden";
    listeners.get("visibilitychange")();
    document.visibilityState = "visible";
    listeners.get("visibilitychange")();
    assert.equal(requests.length, before, "refresh 0: showing the page again loads nothing");
    assert.equal(timers.size, 0);
    none.handle.destroy();
  } finally {
    globalThis.setInterval = realSet;
    globalThis.clearInterval = realClear;
    document.visibilityState = "visible";
  }
});
