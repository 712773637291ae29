// The chart component: every time-series chart of the web interface, drawn with uPlot
// (vendor/uPlot.min.js, loaded just before). It turns the server's series into uPlot's columns
// and owns what surrounds the plot: legend, tooltip, a crosshair shared between charts by time,
// zoom history, keyboard use, the data table, value and time formatting, and the colours of the
// style sheet's tokens. It makes no requests: callers fetch the data and decide what a new window
// means. Defines the global Quillfern, exports the same object to a module system, and loads
// without a DOM, so its pure functions run under Node.
(function (root, factory) {
  "use strict";
  const Quillfern = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = Quillfern;
  if (root) root.Quillfern = Quillfern;
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const SYNC_OFF = "off";
  const SYNC_CROSSHAIR = "crosshair";
  const SYNC_TOOLTIP = "crosshair+tooltip";
  const SYNC_MODES = [SYNC_OFF, SYNC_CROSSHAIR, SYNC_TOOLTIP];

  const HOUR = 3600000;
  const DAY = 24 * HOUR;
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const DASH = "—";
  const AXIS_FONT = '11px ui-monospace, "SF Mono", SFMono-Regular, Menlo, Consolas, monospace';
  const MIN_DRAG_PX = 10;
  const TIP_GAP = 14;
  const TIP_MARGIN = 4;
  const TIP_HEIGHT_GUESS = 64;

  // ---- Formatting ----

  function isValue(v) {
    return typeof v === "number" && !Number.isNaN(v);
  }

  // No decimals from 1000 (in magnitude) up, one from 10, two below.
  function compact(v) {
    const a = Math.abs(v);
    return v.toFixed(a >= 1000 ? 0 : a >= 10 ? 1 : 2);
  }

  function formatBytes(v) {
    if (!isValue(v)) return DASH;
    const sign = v < 0 ? "-" : "";
    const a = Math.abs(v);
    if (a >= 1073741824) return sign + (a / 1073741824).toFixed(2) + " GB";
    if (a >= 1048576) return sign + (a / 1048576).toFixed(1) + " MB";
    if (a >= 1024) return sign + (a / 1024).toFixed(0) + " KB";
    return sign + a.toFixed(0) + " B";
  }

  function formatValue(v, unit) {
    if (!isValue(v)) return DASH;
    switch (unit) {
      case "percent":
        return v.toFixed(1) + "%";
      case "bytes":
        return formatBytes(v);
      case "bytes/s":
        return formatBytes(v) + "/s";
      case "packets/s":
        return compact(v) + " pkt/s";
      case "ops/s":
        return compact(v) + " IOPS";
      case "seconds":
        return compact(v) + "s";
      case "hours":
        return v.toFixed(1) + "h";
      default:
        return compact(v);
    }
  }

  function pad2(n) {
    return n < 10 ? "0" + n : String(n);
  }

  function timeOfDay(d) {
    return pad2(d.getHours()) + ":" + pad2(d.getMinutes());
  }

  // Local "YYYY-MM-DD HH:MM:SS".
  function formatTimestamp(ms) {
    const d = new Date(ms);
    return (
      d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " +
      timeOfDay(d) + ":" + pad2(d.getSeconds())
    );
  }

  // An x-axis label for a tick at ms on an axis spanning spanMs: the date ("7 Mar") over five
  // days, the date at local midnight and the time of day elsewhere over 36 hours, else the time.
  function formatAxisTime(ms, spanMs) {
    const d = new Date(ms);
    const date = d.getDate() + " " + MONTHS[d.getMonth()];
    if (spanMs > 5 * DAY) return date;
    if (spanMs > 36 * HOUR) {
      const midnight = d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0;
      return midnight ? date : timeOfDay(d);
    }
    return timeOfDay(d);
  }

  function escapeHTML(s) {
    return String(s).replace(/[&<>"']/g, (c) => "&#" + c.charCodeAt(0) + ";");
  }

  // ---- Colours ----

  function token(name, fallback) {
    try {
      const doc = root.document;
      if (!doc || !doc.documentElement || typeof root.getComputedStyle !== "function") return fallback;
      const v = root.getComputedStyle(doc.documentElement).getPropertyValue(name).trim();
      return v || fallback;
    } catch (e) {
      return fallback;
    }
  }

  const PALETTE_TOKENS = ["--series-3", "--series-1", "--series-5", "--series-6", "--series-2", "--series-4"];
  const PALETTE_FALLBACK = "#1d7cbf";

  function seriesPalette() {
    return PALETTE_TOKENS.map((t) => token(t, PALETTE_FALLBACK));
  }

  function palette(i) {
    const n = PALETTE_TOKENS.length;
    return token(PALETTE_TOKENS[((i % n) + n) % n], PALETTE_FALLBACK);
  }

  function chartColors() {
    return {
      series: seriesPalette(),
      grid: token("--chart-grid", "#eaeef2"),
      axis: token("--chart-axis", "#6e7781"),
      band: token("--chart-band", "rgba(0,0,0,0.06)"),
      edge: token("--edge", "#05070a"),
      baseline: token("--chart-baseline", "#3b4657"),
      labelFill: token("--surface-3", "#1b2029"),
      crit: token("--status-crit-fill", "#cf222e"),
      warn: token("--status-warn-fill", "#a97400"),
      ok: token("--status-ok-fill", "#2da44e"),
      fg: token("--fg", "#24292f"),
    };
  }

  function withAlpha(hex, alpha) {
    const m = /^#?([0-9a-fA-F]{6})$/.exec(typeof hex === "string" ? hex : "");
    if (!m) return hex;
    const n = parseInt(m[1], 16);
    return "rgba(" + ((n >> 16) & 255) + ", " + ((n >> 8) & 255) + ", " + (n & 255) + ", " + alpha + ")";
  }

  const THEME_EVENT = "quillfern:themechange";

  function onThemeChange(fn) {
    const doc = root.document;
    if (!doc || typeof doc.addEventListener !== "function") return function () {};
    doc.addEventListener(THEME_EVENT, fn);
    return function () {
      doc.removeEventListener(THEME_EVENT, fn);
    };
  }

  // ---- Data ----

  // The index in the ascending xs nearest x; the lower one of two equally near; -1 for none.
  function nearestIndex(xs, x) {
    const n = xs ? xs.length : 0;
    if (n === 0) return -1;
    if (x <= xs[0]) return 0;
    if (x >= xs[n - 1]) return n - 1;
    let lo = 0;
    let hi = n - 1; // xs[lo] < x < xs[hi]
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (xs[mid] <= x) lo = mid;
      else hi = mid;
    }
    if (xs[lo] === x) return lo;
    return x - xs[lo] <= xs[hi] - x ? lo : hi;
  }

  function finite(v) {
    return typeof v === "number" && Number.isFinite(v);
  }

  // uPlot's columns: the bucket times (seconds) of the first series with points, then per series
  // the av of its bucket at exactly each of those times, or null.
  function toUPlotData(series) {
    const list = series || [];
    const first = list.find((s) => s && s.points && s.points.length > 0);
    if (!first) return [[]].concat(list.map(() => []));
    const times = first.points.map((p) => p.ts);
    const cols = [times.map((t) => t / 1000)];
    for (const s of list) {
      const points = (s && s.points) || [];
      if (s === first) {
        cols.push(points.map((p) => (finite(p.av) ? p.av : null)));
        continue;
      }
      const at = new Map();
      for (const p of points) at.set(p.ts, finite(p.av) ? p.av : null);
      cols.push(times.map((t) => (at.has(t) ? at.get(t) : null)));
    }
    return cols;
  }

  // min (the smallest lo, av where lo is absent), max (the largest hi, or av), avg (the mean of
  // av), last (the last point's av) and n (points); null for a series without points.
  function rangeStats(points) {
    if (!points || points.length === 0) return null;
    let min = Infinity;
    let max = -Infinity;
    let sum = 0;
    let count = 0;
    for (const p of points) {
      const lo = finite(p.lo) ? p.lo : p.av;
      const hi = finite(p.hi) ? p.hi : p.av;
      if (finite(lo) && lo < min) min = lo;
      if (finite(hi) && hi > max) max = hi;
      if (finite(p.av)) {
        sum += p.av;
        count++;
      }
    }
    const last = points[points.length - 1].av;
    return {
      min: min === Infinity ? null : min,
      max: max === -Infinity ? null : max,
      avg: count > 0 ? sum / count : null,
      last: finite(last) ? last : null,
      n: points.length,
    };
  }

  // The chart's unit: the one unit the series name, or none when they name none or several.
  function commonUnit(series) {
    const units = new Set();
    for (const s of series) if (s.unit) units.add(s.unit);
    return units.size === 1 ? units.values().next().value : "";
  }

  // ---- Zoom history and crosshair bus ----

  class ZoomStack {
    constructor(initial) {
      this._current = initial || null;
      this._stack = [];
    }
    // Stacks the current window and makes range current.
    push(range) {
      this._stack.push(this._current);
      this._current = range;
    }
    // Makes the top of the stack current and returns it; null when the stack is empty.
    back() {
      if (this._stack.length === 0) return null;
      this._current = this._stack.pop();
      return this._current;
    }
    current() {
      return this._current;
    }
    depth() {
      return this._stack.length;
    }
    reset(range) {
      this._stack = [];
      this._current = range;
    }
  }

  // Subscribers hear {kind: "hover", x: ms} or {kind: "clear"}: a time, never a pixel, so charts
  // of different widths line up.
  class CrosshairBus {
    constructor() {
      this._subs = new Set();
    }
    subscribe(fn) {
      this._subs.add(fn);
      return () => {
        this._subs.delete(fn);
      };
    }
    publish(event) {
      for (const fn of Array.from(this._subs)) fn(event);
    }
  }

  // ---- The chart ----

  function el(tag, className) {
    const e = root.document.createElement(tag);
    if (className) e.className = className;
    return e;
  }

  function lineWidth(count) {
    return count <= 3 ? 3 : count <= 6 ? 2 : 1.5;
  }

  function sameWindow(a, b) {
    return !!a && !!b && a.from === b.from && a.to === b.to;
  }

  function windowOf(data) {
    return { from: data.from, to: data.to };
  }

  // Rounded rectangle path (canvas pixels).
  function roundRect(ctx, x, y, w, h, r) {
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.lineTo(x + w - r, y);
    ctx.arcTo(x + w, y, x + w, y + r, r);
    ctx.lineTo(x + w, y + h - r);
    ctx.arcTo(x + w, y + h, x + w - r, y + h, r);
    ctx.lineTo(x + r, y + h);
    ctx.arcTo(x, y + h, x, y + h - r, r);
    ctx.lineTo(x, y + r);
    ctx.arcTo(x, y, x + r, y, r);
    ctx.closePath();
  }

  function Chart(opts) {
    const uPlot = root.uPlot;
    const container = opts.el;
    const title = opts.title || "Chart";
    const height = opts.height || 200;
    const bus = opts.bus || null;
    const onRange = typeof opts.onRange === "function" ? opts.onRange : null;
    const thresholds = opts.thresholds || [];
    const bands = opts.bands || [];
    const yRange = Array.isArray(opts.yRange) && opts.yRange.length === 2 ? opts.yRange : null;
    let syncMode = SYNC_MODES.includes(opts.syncMode) ? opts.syncMode : SYNC_CROSSHAIR;

    let colors = chartColors();
    let data = null; // the data given, normalised
    let series = [];
    let cols = [[]];
    let stats = [];
    let unit = "";
    let view = null; // the visible x range in seconds: {min, max}
    let zoom = new ZoomStack(null);
    let u = null;
    let hovering = false; // the pointer is over the plot
    let following = false; // the cursor is being moved to follow a peer
    let topKnown = false; // the cursor's height came from the pointer
    let pan = null; // {x0, min, max, moved} while Shift and a drag pan
    let plotOffset = { left: 0, top: 0 };
    let legendItems = [];
    let tipRows = [];

    const wrap = el("div", "vchart");
    wrap.tabIndex = 0;
    wrap.setAttribute("role", "img");
    const plotEl = el("div", "vchart-plot");
    const tip = el("div", "vchart-tip");
    tip.hidden = true;
    const tipTime = el("div", "vchart-tip-time");
    tip.appendChild(tipTime);
    const legend = el("div", "vchart-legend");
    const table = el("div", "vchart-table");
    table.hidden = true;
    wrap.append(plotEl, tip, legend, table);
    container.replaceChildren(wrap);

    function color(i) {
      const s = series[i];
      return (s && s.color) || colors.series[i % colors.series.length];
    }

    function normalise(d) {
      const src = d || {};
      const list = Array.isArray(src.series) ? src.series : [];
      return {
        from: src.from,
        to: src.to,
        series: list.map((s) => ({
          key: s.key,
          label: s.label || s.key || "",
          unit: s.unit || "",
          points: Array.isArray(s.points) ? s.points : [],
          color: s.color,
        })),
      };
    }

    function xs() {
      return cols[0];
    }

    // ---- Building from data ----

    function load(d) {
      data = normalise(d);
      series = data.series;
      cols = toUPlotData(series);
      stats = series.map((s) => rangeStats(s.points));
      unit = commonUnit(series);
      view = finite(data.from) && finite(data.to) && data.to > data.from
        ? { min: data.from / 1000, max: data.to / 1000 }
        : null;
      wrap.setAttribute("aria-label", describe());
    }

    function describe() {
      const parts = series.map((s, i) => {
        const st = stats[i];
        if (!st) return s.label + ": no data";
        return (
          s.label + ": min " + formatValue(st.min, s.unit) + ", max " + formatValue(st.max, s.unit) +
          ", last " + formatValue(st.last, s.unit)
        );
      });
      let text = title + ", " + series.length + " series from " + formatTimestamp(data.from) + " to " +
        formatTimestamp(data.to) + ". ";
      if (parts.length) text += parts.join(". ") + ". ";
      return text + "Press T for a data table, arrow keys to move the cursor.";
    }

    function xRange(self, min, max) {
      return view ? [view.min, view.max] : [min, max];
    }

    function yGutter(self, values) {
      if (!values || values.length === 0) return 56;
      let longest = 0;
      for (const v of values) if (v != null && String(v).length > longest) longest = String(v).length;
      if (longest === 0) return 56;
      return Math.min(126, Math.max(56, Math.ceil(7.4 * longest + 31)));
    }

    function uplotOptions(width) {
      const w = lineWidth(series.length);
      const axisStroke = () => colors.axis;
      const gridStroke = () => colors.grid;
      return {
        width,
        height,
        legend: { show: false },
        focus: { alpha: 0.3 },
        cursor: {
          x: true,
          y: false,
          points: {
            size: 7,
            width: 2,
            stroke: (self, i) => color(i - 1),
            fill: () => colors.labelFill,
          },
          focus: { prox: 24 },
          drag: { x: true, y: false, setScale: false, dist: MIN_DRAG_PX },
          bind: {
            mousedown: (self, targ, handler) => (e) => {
              if (e.button !== 0) return null;
              if (e.shiftKey) {
                startPan(e);
                return null;
              }
              handler(e);
              return null;
            },
          },
        },
        scales: {
          x: { time: true, range: xRange },
          y: yRange ? { range: () => [yRange[0], yRange[1]] } : {},
        },
        axes: [
          {
            stroke: axisStroke,
            font: AXIS_FONT,
            grid: { stroke: gridStroke, width: 1, dash: [5, 5] },
            ticks: { stroke: gridStroke, width: 2, size: 5 },
            values: (self, splits) => {
              const sc = self.scales.x;
              const span = (sc.max - sc.min) * 1000;
              return splits.map((v) => formatAxisTime(v * 1000, span));
            },
          },
          {
            stroke: axisStroke,
            font: AXIS_FONT,
            grid: { stroke: gridStroke, width: 1, dash: [5, 5] },
            ticks: { stroke: gridStroke, width: 2 },
            size: yGutter,
            values: (self, splits) => splits.map((v) => formatValue(v, unit)),
          },
        ],
        series: [{}].concat(
          series.map((s, i) => ({
            label: s.label,
            stroke: () => color(i),
            width: w,
            cap: "butt",
            points: { show: false },
            spanGaps: false,
          })),
        ),
        hooks: {
          drawClear: [drawUnder],
          draw: [drawOver],
          setCursor: [onCursor],
          setSelect: [onSelect],
          setSize: [measure],
          ready: [measure],
        },
      };
    }

    function build(width) {
      if (u) u.destroy();
      plotEl.replaceChildren();
      u = new uPlot(uplotOptions(width), cols, plotEl);
      bindPlot();
    }

    // ---- Drawing beside the lines ----

    function drawUnder(self) {
      const ctx = self.ctx;
      const bb = self.bbox;
      const pxr = root.devicePixelRatio || 1;
      const axis = self.axes[1];
      ctx.save();
      if (axis && axis._values && axis._splits && axis.show !== false) {
        ctx.font = axis.font && axis.font[0] ? axis.font[0] : AXIS_FONT;
        const tickSize = axis.ticks && axis.ticks.show ? Math.round(axis.ticks.size * pxr) : 0;
        const right = Math.round(axis._pos * pxr) - tickSize - Math.round(axis.gap * pxr);
        const padX = 5 * pxr;
        const padY = 4 * pxr;
        const lineH = 11 * pxr;
        ctx.fillStyle = colors.labelFill;
        ctx.strokeStyle = colors.edge;
        ctx.lineWidth = Math.max(1, 1.5 * pxr);
        for (let i = 0; i < axis._values.length; i++) {
          const text = axis._values[i];
          if (text == null || text === "") continue;
          const y = Math.round(self.valToPos(axis._splits[i], "y", true));
          if (!(y >= bb.top && y <= bb.top + bb.height)) continue;
          const tw = ctx.measureText(String(text)).width;
          roundRect(ctx, right - tw - padX, y - lineH / 2 - padY, tw + 2 * padX, lineH + 2 * padY, 3 * pxr);
          ctx.fill();
          ctx.stroke();
        }
      }
      const base = Math.round(3 * pxr);
      ctx.fillStyle = colors.baseline;
      ctx.fillRect(bb.left, bb.top + bb.height - base, bb.width, base);
      ctx.restore();
    }

    function drawOver(self) {
      const ctx = self.ctx;
      const bb = self.bbox;
      const pxr = root.devicePixelRatio || 1;
      const sc = self.scales.x;
      ctx.save();
      ctx.beginPath();
      ctx.rect(bb.left, bb.top, bb.width, bb.height);
      ctx.clip();
      if (finite(sc.min) && finite(sc.max)) {
        for (const b of bands) {
          if (!finite(b.from) || !finite(b.to) || b.to < b.from) continue;
          const from = Math.max(b.from, sc.min * 1000);
          const to = Math.min(b.to, sc.max * 1000);
          if (to < from) continue;
          const x0 = self.valToPos(from / 1000, "x", true);
          const x1 = self.valToPos(to / 1000, "x", true);
          ctx.fillStyle = b.color || "rgba(240,80,80,0.12)";
          ctx.fillRect(x0, bb.top, Math.max(1, x1 - x0), bb.height);
        }
      }
      for (const t of thresholds) {
        if (!finite(t.value)) continue;
        const y = self.valToPos(t.value, "y", true);
        if (!finite(y)) continue;
        ctx.beginPath();
        ctx.strokeStyle = t.color || colors.warn;
        ctx.lineWidth = pxr;
        ctx.setLineDash(t.dashed ? [4 * pxr, 4 * pxr] : []);
        const yy = Math.round(y) + 0.5;
        ctx.moveTo(bb.left, yy);
        ctx.lineTo(bb.left + bb.width, yy);
        ctx.stroke();
      }
      ctx.restore();
    }

    // ---- Legend and tooltip ----

    function swatch(i) {
      const s = el("span", "vchart-swatch");
      s.style.background = color(i);
      return s;
    }

    function statsLine(i) {
      const st = stats[i];
      if (!st) return "";
      const un = series[i].unit;
      return "min " + formatValue(st.min, un) + " · max " + formatValue(st.max, un) + " · avg " +
        formatValue(st.avg, un);
    }

    function buildLegend() {
      legendItems = series.map((s, i) => {
        const item = el("div", "vchart-legend-item");
        const label = el("span", "vchart-legend-label");
        label.textContent = s.label;
        const value = el("span", "vchart-legend-value");
        const line = el("div", "vchart-legend-stats");
        line.textContent = statsLine(i);
        item.append(swatch(i), label, value, line);
        return { item, value };
      });
      legend.replaceChildren(...legendItems.map((l) => l.item));
      updateLegend(null);
    }

    function updateLegend(idx) {
      for (let i = 0; i < legendItems.length; i++) {
        let text;
        if (idx != null) text = formatValue(cols[i + 1][idx], series[i].unit);
        else text = stats[i] ? formatValue(stats[i].last, series[i].unit) : DASH;
        if (legendItems[i].value.textContent !== text) legendItems[i].value.textContent = text;
      }
    }

    function buildTip() {
      tipRows = series.map((s, i) => {
        const row = el("div", "vchart-tip-row");
        const label = el("span", "vchart-tip-label");
        label.textContent = s.label;
        const value = el("span", "vchart-tip-value");
        row.append(swatch(i), label, value);
        row.hidden = true;
        tip.appendChild(row);
        return { row, value, v: null };
      });
      tip.replaceChildren(tipTime, ...tipRows.map((r) => r.row));
      tip.hidden = true;
    }

    function hideTip() {
      tip.hidden = true;
    }

    function showTip(idx) {
      if (idx == null || !u) return hideTip();
      const shown = [];
      for (let i = 0; i < tipRows.length; i++) {
        const v = cols[i + 1][idx];
        const r = tipRows[i];
        if (v == null) {
          r.row.hidden = true;
          continue;
        }
        r.v = v;
        r.value.textContent = formatValue(v, series[i].unit);
        r.row.hidden = false;
        shown.push(r);
      }
      if (shown.length === 0) return hideTip();
      tipTime.textContent = formatTimestamp(xs()[idx] * 1000);
      shown.sort((a, b) => b.v - a.v);
      for (const r of shown) tip.appendChild(r.row);
      tip.hidden = false;
      placeTip();
    }

    function placeTip() {
      const left = u.cursor.left;
      const plotW = u.over.clientWidth;
      const plotH = u.over.clientHeight;
      const tipW = tip.offsetWidth;
      const tipH = tip.offsetHeight || TIP_HEIGHT_GUESS;
      const x = left > plotW / 2 ? left - TIP_GAP - tipW : left + TIP_GAP;
      const centre = topKnown && u.cursor.top >= 0 ? u.cursor.top : plotH / 2;
      const y = Math.max(TIP_MARGIN, Math.min(plotH - TIP_MARGIN - tipH, centre - tipH / 2));
      tip.style.left = Math.round(plotOffset.left + x) + "px";
      tip.style.top = Math.round(plotOffset.top + y) + "px";
    }

    function measure(self) {
      const a = self.over.getBoundingClientRect();
      const b = wrap.getBoundingClientRect();
      plotOffset = { left: a.left - b.left, top: a.top - b.top };
    }

    // ---- Data table ----

    function renderTable() {
      const head = "<th>Time</th>" + series.map((s) => "<th>" + escapeHTML(s.label) + "</th>").join("");
      const rows = [];
      const times = xs();
      for (let r = 0; r < times.length; r++) {
        let row = "<tr><td>" + escapeHTML(formatTimestamp(times[r] * 1000)) + "</td>";
        for (let i = 0; i < series.length; i++) {
          row += "<td>" + escapeHTML(formatValue(cols[i + 1][r], series[i].unit)) + "</td>";
        }
        rows.push(row + "</tr>");
      }
      table.innerHTML =
        '<table class="tbl"><thead><tr>' + head + "</tr></thead><tbody>" + rows.join("") + "</tbody></table>";
    }

    function toggleTable() {
      table.hidden = !table.hidden;
      if (!table.hidden) renderTable();
      else table.replaceChildren();
    }

    // ---- Cursor and crosshair ----

    function onCursor(self) {
      const idx = self.cursor.idx;
      updateLegend(idx);
      if (following) return;
      if (idx == null) hideTip();
      else showTip(idx);
      if (hovering && bus && syncMode !== SYNC_OFF) {
        bus.publish(idx == null ? { kind: "clear" } : { kind: "hover", x: xs()[idx] * 1000 });
      }
    }

    function moveCursor(idx, fromPointer) {
      if (!u) return;
      topKnown = fromPointer;
      const left = idx == null ? -10 : u.valToPos(xs()[idx], "x");
      const top = idx == null ? -10 : u.over.clientHeight / 2;
      u.setCursor({ left, top });
    }

    function onBus(ev) {
      if (!u || hovering || syncMode === SYNC_OFF || !ev) return;
      following = true;
      try {
        if (ev.kind === "clear") {
          moveCursor(null, false);
          hideTip();
        } else if (ev.kind === "hover") {
          const i = nearestIndex(xs(), ev.x / 1000);
          if (i < 0) return;
          moveCursor(i, false);
          if (syncMode === SYNC_TOOLTIP) showTip(u.cursor.idx);
          else hideTip();
        }
      } finally {
        following = false;
      }
    }

    const unsubscribe = bus ? bus.subscribe(onBus) : null;

    // ---- Choosing a window ----

    function choose(from, to) {
      const range = { from: Math.round(from), to: Math.round(to) };
      if (!(range.to > range.from)) return;
      zoom.push(range);
      if (onRange) onRange(range.from, range.to);
    }

    function back() {
      const range = zoom.back();
      if (!range) return null;
      if (onRange) onRange(range.from, range.to);
      return range;
    }

    function onSelect(self) {
      const sel = self.select;
      if (sel.width > 0) {
        const plotW = self.over.clientWidth;
        const left = Math.max(0, sel.left);
        const right = Math.min(plotW, sel.left + sel.width);
        self.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
        if (right - left >= MIN_DRAG_PX) {
          choose(self.posToVal(left, "x") * 1000, self.posToVal(right, "x") * 1000);
        }
      }
    }

    function startPan(e) {
      if (!u || !view) return;
      pan = { x0: e.clientX, min: view.min, max: view.max, moved: false };
      root.document.addEventListener("mousemove", panMove);
      root.document.addEventListener("mouseup", panEnd);
    }

    function panMove(e) {
      if (!pan || !u) return;
      const dx = e.clientX - pan.x0;
      if (dx === 0) return;
      const perPx = (pan.max - pan.min) / Math.max(1, u.over.clientWidth);
      view = { min: pan.min - dx * perPx, max: pan.max - dx * perPx };
      pan.moved = true;
      u.setScale("x", view);
    }

    function stopPanning() {
      root.document.removeEventListener("mousemove", panMove);
      root.document.removeEventListener("mouseup", panEnd);
      pan = null;
    }

    function panEnd() {
      const moved = pan && pan.moved;
      stopPanning();
      if (moved) choose(view.min * 1000, view.max * 1000);
    }

    function onWheel(e) {
      if (!(e.ctrlKey || e.metaKey) || !u || e.deltaY === 0) return;
      e.preventDefault();
      const sc = u.scales.x;
      if (!finite(sc.min) || !finite(sc.max)) return;
      const rect = u.over.getBoundingClientRect();
      const t = u.posToVal(e.clientX - rect.left, "x");
      const f = e.deltaY > 0 ? 1.25 : 0.8;
      choose((t - (t - sc.min) * f) * 1000, (t + (sc.max - t) * f) * 1000);
    }

    function bindPlot() {
      const over = u.over;
      over.addEventListener("mouseenter", () => {
        hovering = true;
        topKnown = true;
      });
      over.addEventListener("mouseleave", () => {
        hovering = false;
        hideTip();
        if (bus && syncMode !== SYNC_OFF) bus.publish({ kind: "clear" });
      });
      over.addEventListener("mousemove", () => {
        topKnown = true;
      });
      over.addEventListener("pointerdown", (e) => {
        wrap.focus({ preventScroll: true });
        if (!e.shiftKey && e.button === 0 && over.setPointerCapture) {
          try {
            over.setPointerCapture(e.pointerId);
          } catch (err) {
            // a pointer the browser no longer tracks: nothing to capture
          }
        }
      });
      over.addEventListener("wheel", onWheel, { passive: false });
      // uPlot listens passively; a Shift press must not start a text selection.
      over.addEventListener("mousedown", (e) => {
        if (e.shiftKey) e.preventDefault();
      });
    }

    // ---- Keyboard ----

    function onKey(e) {
      const n = xs().length;
      if (n === 0 || !u) return;
      const mod = e.ctrlKey || e.metaKey;
      const idx = u.cursor.idx;
      let next;
      switch (e.key) {
        case "ArrowLeft":
          next = idx == null ? n - 1 : Math.max(0, idx - 1);
          break;
        case "ArrowRight":
          next = idx == null ? 0 : Math.min(n - 1, idx + 1);
          break;
        case "Home":
          next = 0;
          break;
        case "End":
          next = n - 1;
          break;
        case "Escape":
          moveCursor(null, false);
          updateLegend(null);
          hideTip();
          return;
        case "z":
        case "Z":
          if (mod) {
            e.preventDefault();
            back();
          }
          return;
        case "t":
        case "T":
          if (!mod && !e.altKey) toggleTable();
          return;
        default:
          return;
      }
      e.preventDefault();
      moveCursor(next, false);
    }
    wrap.addEventListener("keydown", onKey);

    // ---- Theme ----

    const offTheme = onThemeChange(() => {
      colors = chartColors();
      buildLegend();
      buildTip();
      if (u) u.redraw(false, true);
    });

    // ---- Handle ----

    function width() {
      return container.clientWidth || 600;
    }

    // What a new plot is built for when it changes: the series' labels, units and colours.
    function shape() {
      return JSON.stringify(series.map((s) => [s.label, s.unit, s.color || ""]));
    }

    function setData(d) {
      const before = shape();
      load(d);
      const after = shape();
      const win = windowOf(data);
      // Data for the window this chart chose (a zoom, a step back) keeps the history that led
      // there; any other window starts it afresh.
      if (!sameWindow(zoom.current(), win)) zoom.reset(win);
      if (!u || before !== after || u.series.length !== series.length + 1) {
        build(u ? u.width : width());
      } else {
        u.setData(cols);
      }
      buildLegend();
      buildTip();
      if (!table.hidden) renderTable();
    }

    load(opts.data);
    zoom.reset(windowOf(data));
    build(width());
    buildLegend();
    buildTip();

    this.handle = {
      el: wrap,
      get uplot() {
        return u;
      },
      setSyncMode(mode) {
        syncMode = SYNC_MODES.includes(mode) ? mode : SYNC_CROSSHAIR;
        if (!hovering) hideTip();
      },
      back,
      zoomDepth() {
        return zoom.depth();
      },
      setData,
      resize(w) {
        if (u) u.setSize({ width: w, height });
      },
      destroy() {
        offTheme();
        if (unsubscribe) unsubscribe();
        stopPanning();
        wrap.removeEventListener("keydown", onKey);
        if (u) u.destroy();
        u = null;
      },
    };
  }

  function create(opts) {
    const o = opts || {};
    if (typeof root.uPlot !== "function") {
      const msg = root.document.createElement("div");
      msg.className = "chart-error";
      msg.textContent = "Chart library failed to load.";
      o.el.replaceChildren(msg);
      return null;
    }
    return new Chart(o).handle;
  }

  return {
    create,
    CrosshairBus,
    ZoomStack,
    token,
    escapeHTML,
    chartColors,
    seriesPalette,
    palette,
    onThemeChange,
    nearestIndex,
    rangeStats,
    formatValue,
    formatBytes,
    formatTimestamp,
    formatAxisTime,
    toUPlotData,
    withAlpha,
    SYNC_OFF,
    SYNC_CROSSHAIR,
    SYNC_TOOLTIP,
  };
});
