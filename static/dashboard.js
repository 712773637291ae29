// The dashboard renderer: the view page's panels on a CSS grid at the positions the server
// stored, the data of all of them from one "POST /api/v1/query", and each panel drawn by its
// type (time-series charts through the chart component of chart.js, single values, gauges,
// ranked rows and text). It holds no layout logic of its own. Defines the global
// QuillfernDashboard, exports the same object to a module system, and loads without a DOM, so
// its pure functions run under Node.
(function (root, factory) {
  "use strict";
  const QuillfernDashboard = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = QuillfernDashboard;
  if (root) root.QuillfernDashboard = QuillfernDashboard;
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const QUERY_URL = "/api/v1/query";
  const HEAD_PX = 34;
  const PAD_PX = 10;
  const MIN_CHART_PX = 60;
  const DEFAULT_POINTS = 1200;
  const MIN_POINTS = 200;
  const MAX_POINTS = 2000;
  const SVG_NS = "http://www.w3.org/2000/svg";
  const RING_RADIUS = 15.915; // a circumference of 100 units: the dash length is the percentage

  // ---- Pure helpers ----

  // {panel, ref} of a result's ref "<panel key>:<target ref>", or null when it names no panel.
  function splitRef(ref) {
    const text = ref == null ? "" : String(ref);
    const at = text.indexOf(":");
    if (at <= 0) return null;
    return { panel: text.slice(0, at), ref: text.slice(at + 1) };
  }

  // The results by panel key, each panel's in their order.
  function groupResults(results) {
    const byPanel = new Map();
    for (const r of Array.isArray(results) ? results : []) {
      const split = splitRef(r && r.ref);
      if (!split) continue;
      if (!byPanel.has(split.panel)) byPanel.set(split.panel, []);
      byPanel.get(split.panel).push(r);
    }
    return byPanel;
  }

  function int(v) {
    return Math.trunc(Number(v)) || 0;
  }

  // The CSS grid placement of a panel's box; a box never reaches past the last column.
  function gridStyle(grid, cols) {
    const g = grid || {};
    const x = int(g.x);
    const span = Math.max(1, Math.min(int(g.w), int(cols) - x));
    return {
      gridColumn: x + 1 + " / span " + span,
      gridRow: int(g.y) + 1 + " / span " + Math.max(1, int(g.h)),
    };
  }

  // The height a chart may take inside a panel: computed from the row count, never measured.
  function panelHeight(grid, rowPixels) {
    return Math.max(MIN_CHART_PX, int(grid && grid.h) * rowPixels - HEAD_PX - PAD_PX);
  }

  // Every panel's targets, in panel order, as one list.
  function panelQueries(panels) {
    const out = [];
    for (const p of panels || []) {
      if (Array.isArray(p.targets)) out.push(...p.targets);
    }
    return out;
  }

  // About one bucket per pixel of the widest panel, within 200..2000.
  function pointsFor(width) {
    const w = Math.round(Number(width)) || DEFAULT_POINTS;
    return Math.min(MAX_POINTS, Math.max(MIN_POINTS, w));
  }

  function isNumber(v) {
    return typeof v === "number" && !Number.isNaN(v);
  }

  // One value of buckets ({lo, hi, av}): min and max read lo and hi, so that a spike the
  // averages hide still counts.
  function reduce(points, how) {
    const list = Array.isArray(points) ? points : [];
    const pick = (v, fallback) => (v == null ? fallback : v);
    switch (how) {
      case "min": {
        let m = Infinity;
        for (const p of list) {
          const v = pick(p.lo, p.av);
          if (v != null && v < m) m = v;
        }
        return m;
      }
      case "max": {
        let m = -Infinity;
        for (const p of list) {
          const v = pick(p.hi, p.av);
          if (v != null && v > m) m = v;
        }
        return m;
      }
      case "sum": {
        let s = 0;
        for (const p of list) s += p.av == null ? 0 : p.av;
        return s;
      }
      case "avg": {
        let s = 0;
        let n = 0;
        for (const p of list) {
          if (p.av == null) continue;
          s += p.av;
          n++;
        }
        return n ? s / n : NaN;
      }
      default:
        for (let i = list.length - 1; i >= 0; i--) {
          if (list[i].av != null) return list[i].av;
        }
        return NaN;
    }
  }

  // The thresholds of the server's bars, so that a ring and a bar change colour together.
  function progClass(pct) {
    if (pct >= 90) return "prog-crit";
    if (pct >= 80) return "prog-warn";
    return "prog-ok";
  }

  function statusClass(status) {
    switch (status) {
      case "up":
        return "status-ok";
      case "warning":
        return "status-warning";
      case "critical":
      case "down":
      case "unreachable":
        return "status-critical";
      default:
        return "status-offline";
    }
  }

  function clampPct(v) {
    return Math.min(100, Math.max(0, v));
  }

  // ---- Drawing ----

  function chart() {
    return root.Quillfern;
  }

  function formatValue(v, unit) {
    return chart().formatValue(v, unit);
  }

  function el(tag, className, text) {
    const e = root.document.createElement(tag);
    if (className) e.className = className;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function svg(tag, attrs) {
    const e = root.document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    return e;
  }

  function showEmpty(body, text) {
    body.replaceChildren(el("div", "vpanel-empty", text));
  }

  function showError(body, text) {
    body.replaceChildren(el("div", "vpanel-error", text));
  }

  function options(panel) {
    return panel.options || {};
  }

  function fieldConfig(panel) {
    return panel.field_config || {};
  }

  function renderTimeseries(body, panel, results, ctx) {
    const series = [];
    for (const r of results) {
      if (r.error) return showError(body, r.error);
      if (Array.isArray(r.series)) series.push(...r.series);
    }
    if (series.length === 0) return showEmpty(body, "No data in this range");
    const fc = fieldConfig(panel);
    const yRange = isNumber(fc.min) && isNumber(fc.max) ? [fc.min, fc.max] : null;
    const made = chart().create({
      el: body,
      title: panel.title,
      height: panelHeight(panel.gridPos, ctx.rowPixels),
      data: {
        from: ctx.from,
        to: ctx.to,
        bucket_ms: ctx.bucket_ms,
        resolution: ctx.resolution,
        series: series.map((s) => (s.unit ? s : Object.assign({}, s, { unit: fc.unit || "" }))),
      },
      bus: ctx.bus,
      syncMode: ctx.syncMode,
      yRange,
      onRange: ctx.onRange,
    });
    if (made) ctx.charts.push(made);
  }

  // The first series' points of the first result, or null after showing why there are none.
  function firstPoints(body, results) {
    const r = results[0];
    if (!r) {
      showEmpty(body, "No query");
      return null;
    }
    if (r.error) {
      showError(body, r.error);
      return null;
    }
    const s = Array.isArray(r.series) ? r.series[0] : null;
    if (!s || !Array.isArray(s.points) || s.points.length === 0) {
      showEmpty(body, "No data");
      return null;
    }
    return s;
  }

  function renderStat(body, panel, results) {
    const s = firstPoints(body, results);
    if (!s) return;
    const reducer = options(panel).reducer || "last";
    const value = reduce(s.points, reducer);
    const unit = s.unit || fieldConfig(panel).unit;
    const block = el("div", "vpanel-stat");
    block.append(
      el("div", "vpanel-stat-value", formatValue(value, unit)),
      el("div", "vpanel-stat-label", reducer + " · " + (s.label || "")),
    );
    body.replaceChildren(block);
  }

  function renderGauge(body, panel, results) {
    const s = firstPoints(body, results);
    if (!s) return;
    const fc = fieldConfig(panel);
    const value = reduce(s.points, options(panel).reducer || "last");
    const max = isNumber(fc.max) ? fc.max : 100;
    const min = isNumber(fc.min) ? fc.min : 0;
    const span = max - min || 1;
    const pct = clampPct(((value - min) / span) * 100) || 0;
    const unit = fc.unit || s.unit;

    const block = el("div", "vital tone-cpu vital-gauge");
    const wrap = el("div", "ring-wrap");
    const ring = svg("svg", { class: "ring", viewBox: "0 0 40 40", "aria-hidden": "true" });
    ring.append(
      svg("circle", { class: "ring-track", cx: 20, cy: 20, r: RING_RADIUS }),
      svg("circle", {
        class: "ring-value " + progClass(pct),
        cx: 20,
        cy: 20,
        r: RING_RADIUS,
        "stroke-dasharray": pct.toFixed(1) + " 100",
        transform: "rotate(-90 20 20)",
      }),
    );
    wrap.append(ring, el("div", "ring-figure num", formatValue(value, unit)));
    block.append(wrap, el("div", "vital-sub", s.label || ""));
    body.replaceChildren(block);
  }

  function renderRows(body, panel, results) {
    const r = results[0];
    if (!r) return showEmpty(body, "No query");
    if (r.error) return showError(body, r.error);
    const rows = Array.isArray(r.rows) ? r.rows : [];
    if (rows.length === 0) return showEmpty(body, "Nothing to show");
    const unit = fieldConfig(panel).unit;
    const list = el("div", "vpanel-rows");
    for (const row of rows) {
      const line = row.link ? el("a", "vpanel-row") : el("div", "vpanel-row");
      if (row.link) line.setAttribute("href", row.link);
      if (row.status) line.append(el("span", "status-dot " + statusClass(row.status)));
      const name = el("div", "vpanel-row-label");
      name.append(el("span", "vpanel-row-name", row.label || ""));
      if (row.sublabel) name.append(el("span", "vpanel-row-sub", row.sublabel));
      line.append(name);
      const hasValue = isNumber(row.value);
      const text = row.value_text ? row.value_text : hasValue ? formatValue(row.value, unit) : "";
      line.append(el("span", "vpanel-row-value mono", text));
      if (hasValue && unit === "percent") {
        const bar = el("div", "vpanel-row-bar");
        const fill = el("div", "vpanel-row-fill " + statusClass(row.status));
        fill.style.width = clampPct(row.value) + "%";
        bar.append(fill);
        line.append(bar);
      }
      list.append(line);
    }
    body.replaceChildren(list);
  }

  // Plain text, never markup: a text panel may come from another installation's file.
  function renderText(body, panel) {
    const content = options(panel).content;
    body.replaceChildren(el("div", "vpanel-text", content == null ? "" : content));
  }

  const renderers = {
    timeseries: renderTimeseries,
    stat: renderStat,
    gauge: renderGauge,
    topn: renderRows,
    alertlist: renderRows,
    text: renderText,
  };

  // ---- Mounting ----

  function mount(opts) {
    const o = opts || {};
    const container = o.el;
    const state = {
      panels: Array.isArray(o.panels) ? o.panels : [],
      from: o.from,
      to: o.to,
      cols: o.cols,
      rowPixels: o.rowPixels || 30,
      syncMode: o.syncMode || "crosshair",
      refresh: Number(o.refresh) > 0 ? Number(o.refresh) : 0,
      bus: new (chart().CrosshairBus)(),
      charts: [],
      bodies: new Map(),
      timer: null,
      inflight: null,
      destroyed: false,
    };

    const grid = el("div", "vdash-grid");
    grid.style.display = "grid";
    grid.style.gridTemplateColumns = "repeat(" + state.cols + ", 1fr)";
    grid.style.gridAutoRows = state.rowPixels + "px";
    for (const p of state.panels) {
      const box = el("div", "vpanel");
      Object.assign(box.style, gridStyle(p.gridPos, state.cols));
      const head = el("div", "vpanel-head");
      head.append(el("span", "vpanel-title", p.title || ""));
      if (p.description) {
        const hint = el("span", "vpanel-hint", "i");
        hint.setAttribute("title", p.description);
        head.append(hint);
      }
      const body = el("div", "vpanel-body");
      box.append(head, body);
      grid.append(box);
      state.bodies.set(String(p.id), body);
    }
    container.replaceChildren(grid);

    function destroyCharts() {
      for (const c of state.charts) c.destroy();
      state.charts = [];
    }

    function draw(response) {
      destroyCharts();
      const res = response || {};
      const groups = groupResults(res.results);
      const ctx = {
        from: res.from,
        to: res.to,
        bucket_ms: res.bucket_ms,
        resolution: res.resolution,
        bus: state.bus,
        syncMode: state.syncMode,
        rowPixels: state.rowPixels,
        charts: state.charts,
        onRange: (from, to) => setRange(String(Math.round(from)), String(Math.round(to))),
      };
      for (const p of state.panels) {
        const body = state.bodies.get(String(p.id));
        body.replaceChildren();
        const fn = Object.prototype.hasOwnProperty.call(renderers, p.type) ? renderers[p.type] : null;
        if (!fn) {
          showError(body, "Unknown panel type: " + p.type);
          continue;
        }
        try {
          fn(body, p, groups.get(String(p.id)) || [], ctx);
        } catch (e) {
          showError(body, (e && e.message) || String(e));
        }
      }
    }

    function fail() {
      destroyCharts();
      for (const body of state.bodies.values()) showError(body, "Could not load data");
    }

    function load() {
      if (state.destroyed) return Promise.resolve();
      const queries = panelQueries(state.panels);
      if (queries.length === 0) {
        draw({ results: [] });
        return Promise.resolve();
      }
      if (state.inflight) state.inflight.abort();
      const request = new AbortController();
      state.inflight = request;
      const body = {
        from: state.from,
        to: state.to,
        points: pointsFor(container.clientWidth),
        queries,
      };
      return root
        .fetch(QUERY_URL, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
          credentials: "same-origin",
          signal: request.signal,
        })
        .then((res) => {
          if (!res.ok) throw new Error("HTTP " + res.status);
          return res.json();
        })
        .then((answer) => {
          if (state.inflight === request && !state.destroyed) draw(answer);
        })
        .catch(() => {
          // An aborted request was replaced by a newer one (or the dashboard went away).
          if (request.signal.aborted || state.destroyed) return;
          fail();
        })
        .finally(() => {
          if (state.inflight === request) state.inflight = null;
        });
    }

    function hidden() {
      return !!root.document && root.document.visibilityState === "hidden";
    }

    function stopTimer() {
      if (state.timer !== null) root.clearInterval(state.timer);
      state.timer = null;
    }

    function startTimer() {
      stopTimer();
      if (state.refresh > 0 && !hidden()) state.timer = root.setInterval(load, state.refresh * 1000);
    }

    // Refresh pauses while the page is hidden, so pages left open put no load on the server.
    function onVisibility() {
      if (state.refresh <= 0) return;
      if (hidden()) return stopTimer();
      load();
      startTimer();
    }

    function setRange(from, to) {
      state.from = from;
      state.to = to;
      const loc = root.location;
      if (loc && root.history) {
        const url = new URL(loc.href);
        url.searchParams.set("from", from);
        url.searchParams.set("to", to);
        root.history.replaceState(root.history.state, "", url.toString());
      }
      return load();
    }

    root.document.addEventListener("visibilitychange", onVisibility);
    load();
    startTimer();

    return {
      reload: load,
      setRange,
      setSyncMode(mode) {
        state.syncMode = mode;
        for (const c of state.charts) c.setSyncMode(mode);
      },
      destroy() {
        state.destroyed = true;
        stopTimer();
        root.document.removeEventListener("visibilitychange", onVisibility);
        destroyCharts();
        if (state.inflight) state.inflight.abort();
        state.inflight = null;
      },
    };
  }

  return {
    mount,
    groupResults,
    splitRef,
    gridStyle,
    panelHeight,
    panelQueries,
    pointsFor,
    reduce,
    progClass,
    statusClass,
    renderers,
  };
});
