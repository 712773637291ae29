// The host list's script: a network sparkline per row, the quick look (one row at a time opens
// into four small charts and a filesystem table), tag editing through PATCH, grouping the rows
// by their first tag, and a reload of the page every 30 seconds. Colours come from the style
// sheet through the chart component's Quillfern.token. Every text from a host or a user goes
// into the page as text, never as markup. Loads without a DOM and exports its pure functions to
// a module system, so they run under Node.
(function (root, factory) {
  "use strict";
  const hosts = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = hosts;
  if (root && root.document) hosts.start(root.document);
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const SPARK_WINDOW_MS = 30 * 60 * 1000;
  const RELOAD_AFTER_MS = 30 * 1000;
  const RANGES = [
    ["30m", 1800],
    ["1h", 3600],
    ["6h", 21600],
    ["24h", 86400],
  ];
  const PALETTE_TOKENS = ["--series-3", "--series-1", "--series-5", "--series-6", "--series-2", "--series-4"];
  const OLDER_BAR_ALPHA = 0x8c / 255;

  // ---- Pure functions ----

  // The style sheet's token through the chart component; the fallback without it.
  function token(name, fallback) {
    const Q = root && root.Quillfern;
    return Q && typeof Q.token === "function" ? Q.token(name, fallback) : fallback;
  }

  function colors() {
    return {
      network: token("--metric-network", "#40c8e0"),
      edge: token("--edge", "#05070a"),
      baseline: token("--chart-baseline", "#3b4657"),
      grid: token("--chart-grid", "#2d3542"),
      axis: token("--text-3", "#8a93a6"),
      labelFill: token("--surface-3", "#1b2029"),
      palette: PALETTE_TOKENS.map((t) => token(t, "#1d7cbf")),
    };
  }

  // Tags as stored and as typed, through the shared tag editor (tags.js, loaded before).
  const tags = root.QuillfernTags || require("./tags.js");
  const { splitTags, cleanTag, el } = tags;

  // The network rate of a host: received plus sent bytes per second of every interface, summed
  // per time, in time order.
  function networkSeries(points) {
    const byTime = new Map();
    for (const p of points || []) {
      byTime.set(p.ts, (byTime.get(p.ts) || 0) + (Number(p.rx_bps) || 0) + (Number(p.tx_bps) || 0));
    }
    return [...byTime.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  }

  // The bars of a sparkline width pixels wide: 3-pixel bars with 1-pixel gaps; each slot shows
  // the largest of the values that fall into it (0 at least).
  function sparkBars(values, width) {
    const slots = Math.max(1, Math.floor((width + 1) / 4));
    const count = values.length;
    if (count === 0) return [];
    const step = count / slots;
    const bars = [];
    for (let i = 0; i < slots; i++) {
      const from = Math.floor(i * step);
      const to = Math.max(Math.floor((i + 1) * step), from + 1);
      let v = 0;
      for (let k = from; k < to && k < count; k++) v = Math.max(v, values[k]);
      bars.push(v);
    }
    return bars;
  }

  // The bar rectangles, in CSS pixels, of a sparkline height pixels high: scaled to the largest
  // bar (peak) or to 100, at least 1 pixel above the 2-pixel baseline.
  function sparkRects(bars, height, peak) {
    const scale = peak ? Math.max(1e-9, ...bars) : 100;
    return bars.map((v, i) => {
      const h = Math.round(Math.max(1, Math.min(1, v / scale) * (height - 3)));
      return { x: i * 4, y: Math.round(height - 2 - h), w: 3, h, newest: i === bars.length - 1 };
    });
  }

  // A byte rate: "MB/s" with one decimal from 1e6, whole "KB/s" from 1e3, else whole "B/s".
  function formatRate(bps) {
    if (bps >= 1e6) return (bps / 1e6).toFixed(1) + " MB/s";
    if (bps >= 1e3) return Math.round(bps / 1e3) + " KB/s";
    return Math.round(bps) + " B/s";
  }

  // A size: GB with one decimal from 1e9 bytes, whole MB from 1e6, else whole KB.
  function formatSize(bytes) {
    if (bytes >= 1e9) return (bytes / 1e9).toFixed(1) + " GB";
    if (bytes >= 1e6) return Math.round(bytes / 1e6) + " MB";
    return Math.round(bytes / 1e3) + " KB";
  }

  function usageClass(pct) {
    if (pct >= 90) return "prog-crit";
    if (pct >= 80) return "prog-warn";
    return "prog-ok";
  }

  function clock(ms) {
    const d = new Date(ms);
    return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
  }

  // The rows' keys in grouped order: by first tag in locale order, untagged ("") last, each
  // group keeping the rows' order.
  function groupRows(rows) {
    const groups = new Map();
    for (const r of rows) {
      const first = splitTags(r.tags)[0] || "";
      if (!groups.has(first)) groups.set(first, []);
      groups.get(first).push(r);
    }
    const names = [...groups.keys()].filter((n) => n !== "").sort((a, b) => a.localeCompare(b));
    if (groups.has("")) names.push("");
    return names.map((name) => ({ name, rows: groups.get(name) }));
  }

  // ---- Drawing ----

  // Sizes the canvas for the device pixel ratio; returns its context in CSS pixels and its size.
  function fitCanvas(canvas, defaultWidth, defaultHeight) {
    if (!canvas.dataset.cssWidth) {
      canvas.dataset.cssWidth = canvas.clientWidth || Number(canvas.getAttribute("width")) || defaultWidth;
      canvas.dataset.cssHeight = canvas.clientHeight || Number(canvas.getAttribute("height")) || defaultHeight;
    }
    const width = Number(canvas.dataset.cssWidth);
    const height = Number(canvas.dataset.cssHeight);
    const dpr = root.devicePixelRatio || 1;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    const ctx = canvas.getContext("2d");
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    return { ctx, width, height };
  }

  function drawSparkline(canvas, values, color, baseline) {
    const { ctx, width, height } = fitCanvas(canvas, 72, 22);
    ctx.fillStyle = baseline;
    ctx.fillRect(0, height - 2, width, 2);
    ctx.fillStyle = color;
    for (const r of sparkRects(sparkBars(values, width), height, true)) {
      ctx.globalAlpha = r.newest ? 1 : OLDER_BAR_ALPHA;
      ctx.fillRect(r.x, r.y, r.w, r.h);
    }
    ctx.globalAlpha = 1;
  }

  // A small line chart: series [{values, color}] over times xs (ms), y from range or the data.
  function drawChart(canvas, xs, series, format, range) {
    const c = colors();
    const { ctx, width, height } = fitCanvas(canvas, 320, 120);
    const left = 44;
    const right = 24;
    const top = 8;
    const bottom = 24;
    const plotW = Math.max(1, width - left - right);
    const plotH = Math.max(1, height - top - bottom);
    let lo = range ? range[0] : Infinity;
    let hi = range ? range[1] : -Infinity;
    if (!range) {
      for (const s of series) {
        for (const v of s.values) {
          if (v === null || v === undefined || Number.isNaN(v)) continue;
          lo = Math.min(lo, v);
          hi = Math.max(hi, v);
        }
      }
      if (!Number.isFinite(lo)) [lo, hi] = [0, 1];
      if (lo === hi) hi = lo + 1;
    }
    const x0 = xs[0];
    const x1 = xs[xs.length - 1];
    const xAt = (t) => left + (x1 === x0 ? plotW : ((t - x0) / (x1 - x0)) * plotW);
    const yAt = (v) => top + plotH - ((v - lo) / (hi - lo)) * plotH;

    ctx.font = "10px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";
    ctx.lineWidth = 1;
    ctx.strokeStyle = c.grid;
    ctx.setLineDash([5, 5]);
    for (let i = 0; i <= 4; i++) {
      const y = Math.round(top + (plotH * i) / 4) + 0.5;
      ctx.beginPath();
      ctx.moveTo(left, y);
      ctx.lineTo(left + plotW, y);
      ctx.stroke();
    }
    ctx.setLineDash([]);

    // The y labels in boxes, right-aligned against the plot.
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (let i = 0; i <= 4; i++) {
      const v = hi - ((hi - lo) * i) / 4;
      const label = format(v);
      const y = top + (plotH * i) / 4;
      const w = ctx.measureText(label).width + 8;
      // A label wider than the margin keeps inside the canvas and reaches into the plot.
      const x = Math.max(0.5, left - 4 - w);
      ctx.fillStyle = c.labelFill;
      ctx.strokeStyle = c.edge;
      ctx.fillRect(x, y - 7, w, 14);
      ctx.strokeRect(x + 0.5, y - 6.5, w - 1, 13);
      ctx.fillStyle = c.axis;
      ctx.fillText(label, x + w - 4, y);
    }
    // The x labels as local hours and minutes.
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    ctx.fillStyle = c.axis;
    for (let i = 0; i <= 4; i++) {
      const t = x0 + ((x1 - x0) * i) / 4;
      ctx.fillText(clock(t), left + (plotW * i) / 4, top + plotH + 7);
    }
    ctx.fillStyle = c.baseline;
    ctx.fillRect(left, top + plotH, plotW, 3);

    ctx.lineWidth = series.length <= 3 ? 2.5 : 1.5;
    for (const s of series) {
      ctx.strokeStyle = s.color;
      ctx.beginPath();
      let drawing = false;
      s.values.forEach((v, i) => {
        if (v === null || v === undefined || Number.isNaN(v)) {
          drawing = false;
          return;
        }
        const x = Math.round(xAt(xs[i]));
        const y = Math.round(yAt(Math.min(hi, Math.max(lo, v))));
        if (drawing) ctx.lineTo(x, y);
        else ctx.moveTo(x, y);
        drawing = true;
      });
      ctx.stroke();
    }
  }

  // ---- The page ----

  function metricsURL(id, from, to) {
    return `/api/v1/hosts/${encodeURIComponent(id)}/metrics?from=${from}&to=${to}`;
  }

  async function fetchMetrics(id, seconds) {
    const to = Date.now();
    const res = await root.fetch(metricsURL(id, to - seconds * 1000, to), {
      headers: { Accept: "application/json" },
      credentials: "same-origin",
    });
    if (!res.ok) throw new Error(`metrics ${res.status}`);
    return res.json();
  }

  function start(doc) {
    const table = doc.getElementById("hosts-tbl");
    if (doc.readyState === "loading") {
      doc.addEventListener("DOMContentLoaded", () => start(doc), { once: true });
      return;
    }
    root.setTimeout(() => root.location.reload(), RELOAD_AFTER_MS);
    if (!table) return;
    const tbody = table.tBodies[0];
    const columns = table.tHead.rows[0].cells.length;
    const rows = () => [...tbody.querySelectorAll("tr.host-row")];

    // Sparklines, for every row at once.
    const drawSparks = () => {
      const c = colors();
      const to = Date.now();
      for (const row of rows()) {
        const id = row.dataset.hostId;
        const canvas = doc.getElementById("sp-net-" + id);
        if (!canvas) continue;
        root
          .fetch(metricsURL(id, to - SPARK_WINDOW_MS, to), { headers: { Accept: "application/json" } })
          .then((res) => (res.ok ? res.json() : Promise.reject(new Error(String(res.status)))))
          .then((data) => drawSparkline(canvas, networkSeries(data.network), c.network, c.baseline))
          .catch(() => {});
      }
    };
    if (doc.readyState === "complete") drawSparks();
    else root.addEventListener("load", drawSparks, { once: true });

    // ---- Quick look ----

    let open = null; // {row, panel}

    const closeQuickLook = () => {
      if (!open) return;
      open.panel.remove();
      open.row.querySelector("[data-quick-look]").setAttribute("aria-expanded", "false");
      open.row.classList.remove("is-open");
      open = null;
    };

    const chartBox = (title) => {
      const box = el(doc, "div", { class: "ql-chart" });
      const head = el(doc, "div", { class: "ql-chart-head" });
      head.append(el(doc, "span", { class: "ql-chart-title" }, title), el(doc, "span", { class: "ql-figure" }, ""));
      const canvas = el(doc, "canvas", { width: "320", height: "120" });
      box.append(head, canvas);
      return { box, figure: head.lastChild, canvas };
    };

    const fillQuickLook = (q, data) => {
      const scalar = data.scalar || [];
      if (!scalar.length) return;
      const c = colors();
      const xs = scalar.map((p) => p.ts);
      const last = scalar[scalar.length - 1];
      const pct = (v) => Math.round(v) + "%";
      q.cpu.figure.textContent = Number(last.cpu_pct).toFixed(1) + "%";
      q.mem.figure.textContent = Number(last.mem_pct).toFixed(1) + "%";
      drawChart(q.cpu.canvas, xs, [{ values: scalar.map((p) => p.cpu_pct), color: c.palette[0] }], pct, [0, 100]);
      drawChart(q.mem.canvas, xs, [{ values: scalar.map((p) => p.mem_pct), color: c.palette[1] }], pct, [0, 100]);

      // One line per mount, at the scalar times.
      const mounts = [];
      const byMount = new Map();
      for (const p of data.disk || []) {
        if (!byMount.has(p.mount)) {
          byMount.set(p.mount, new Map());
          mounts.push(p.mount);
        }
        byMount.get(p.mount).set(p.ts, p.usage_pct);
      }
      const disk = mounts.map((m, i) => ({
        values: xs.map((t) => (byMount.get(m).has(t) ? byMount.get(m).get(t) : null)),
        color: c.palette[i % c.palette.length],
      }));
      let fullest = null;
      for (const s of disk) {
        const v = [...s.values].reverse().find((x) => x !== null);
        if (v !== undefined && (fullest === null || v > fullest)) fullest = v;
      }
      q.disk.figure.textContent = fullest === null ? "—" : Number(fullest).toFixed(1) + "%";
      drawChart(q.disk.canvas, xs, disk, pct, [0, 100]);

      // The first two interfaces, received plus sent, in KB/s.
      const ifaces = [];
      const byIface = new Map();
      for (const p of data.network || []) {
        if (!byIface.has(p.interface)) {
          if (ifaces.length === 2) continue;
          byIface.set(p.interface, new Map());
          ifaces.push(p.interface);
        }
        byIface.get(p.interface).set(p.ts, (Number(p.rx_bps) || 0) + (Number(p.tx_bps) || 0));
      }
      const net = ifaces.map((name, i) => ({
        values: xs.map((t) => (byIface.get(name).has(t) ? byIface.get(name).get(t) / 1024 : null)),
        color: c.palette[i % c.palette.length],
      }));
      if (ifaces.length) {
        const rates = [...byIface.get(ifaces[0]).entries()].sort((a, b) => a[0] - b[0]);
        q.net.figure.textContent = formatRate(rates[rates.length - 1][1]);
      } else {
        q.net.figure.textContent = "—";
      }
      drawChart(q.net.canvas, xs, net, (v) => Math.round(v) + " KB/s");

      // The filesystems.
      const tb = q.fs.tBodies[0];
      tb.replaceChildren();
      for (const v of data.volumes || []) {
        const tr = el(doc, "tr");
        const usage = Number(v.usage_pct) || 0;
        const bar = el(doc, "div", { class: "prog" });
        bar.append(el(doc, "span", { class: usageClass(usage), style: `width: ${Math.min(100, usage)}%` }));
        const usageCell = el(doc, "td", { class: "ql-usage" });
        usageCell.append(bar, el(doc, "span", {}, usage.toFixed(1) + "%"));
        tr.append(
          el(doc, "td", { class: "mono" }, v.mount),
          el(doc, "td", { class: "mono" }, v.device || "—"),
          el(doc, "td", {}, formatSize(v.used_bytes)),
          el(doc, "td", {}, formatSize(v.total_bytes)),
          usageCell,
        );
        tb.append(tr);
      }
    };

    const openQuickLook = (row) => {
      const id = row.dataset.hostId;
      const panel = el(doc, "tr", { class: "quick-look" });
      const cell = el(doc, "td", { colspan: String(columns) });
      const head = el(doc, "div", { class: "ql-head" });
      head.append(el(doc, "strong", { class: "ql-name" }, row.dataset.hostname));
      const ranges = el(doc, "div", { class: "ql-ranges", role: "group", "aria-label": "Range" });
      for (const [label, seconds] of RANGES) {
        const b = el(doc, "button", { type: "button", class: "btn btn-xs", "data-range": String(seconds) }, label);
        ranges.append(b);
      }
      head.append(ranges, el(doc, "a", { href: "/hosts/" + encodeURIComponent(id) }, "Full detail →"));
      const charts = el(doc, "div", { class: "ql-charts" });
      const q = { cpu: chartBox("CPU"), mem: chartBox("Memory"), disk: chartBox("Disk"), net: chartBox("Network") };
      charts.append(q.cpu.box, q.mem.box, q.disk.box, q.net.box);
      const fsBox = el(doc, "div", { class: "ql-fs" });
      fsBox.append(el(doc, "h4", {}, "Disk Partitions"));
      q.fs = el(doc, "table", { class: "tbl ql-fs-tbl" });
      const hr = el(doc, "tr");
      for (const h of ["Mount", "Device", "Used", "Total", "Usage"]) hr.append(el(doc, "th", {}, h));
      q.fs.append(el(doc, "thead"), el(doc, "tbody"));
      q.fs.tHead.append(hr);
      fsBox.append(q.fs);
      const body = el(doc, "div", { class: "ql-body" });
      body.append(head, charts, fsBox);
      cell.append(body);
      panel.append(cell);
      row.after(panel);
      row.classList.add("is-open");
      row.querySelector("[data-quick-look]").setAttribute("aria-expanded", "true");
      open = { row, panel };

      const choose = (seconds) => {
        for (const b of ranges.children) b.classList.toggle("active", b.dataset.range === String(seconds));
        fetchMetrics(id, seconds)
          .then((data) => {
            if (open && open.panel === panel) fillQuickLook(q, data);
          })
          .catch(() => {});
      };
      ranges.addEventListener("click", (e) => {
        const b = e.target.closest("[data-range]");
        if (b) choose(Number(b.dataset.range));
      });
      choose(RANGES[0][1]);
    };

    // ---- Group by tag ----

    const groupButton = doc.querySelector("[data-group-by-tag]");
    let grouped = false;
    if (groupButton) {
      groupButton.addEventListener("click", () => {
        closeQuickLook();
        if (grouped) {
          for (const h of tbody.querySelectorAll("tr.group-head")) h.remove();
          grouped = false;
          groupButton.textContent = "Group by tag";
          return;
        }
        const byTags = rows().map((row) => ({ row, tags: row.dataset.tags }));
        for (const g of groupRows(byTags)) {
          const head = el(doc, "tr", { class: "group-head" });
          head.append(el(doc, "th", { colspan: String(columns), scope: "rowgroup" }, `${g.name || "Untagged"} (${g.rows.length})`));
          tbody.append(head);
          for (const r of g.rows) tbody.append(r.row);
        }
        grouped = true;
        groupButton.textContent = "Ungroup";
      });
    }

    // ---- Clicks on the table ----

    const notRowClick = (target) => target.closest("[data-no-row-click], a, button, input, form, .quick-look");

    tbody.addEventListener("click", (e) => {
      const chevron = e.target.closest("[data-quick-look]");
      const row = e.target.closest("tr.host-row");
      if (row && tags.handleClick(doc, e.target, row)) return;
      if (chevron && row) {
        const same = open && open.row === row;
        closeQuickLook();
        if (!same) openQuickLook(row);
        return;
      }
      if (!row || notRowClick(e.target)) return;
      const href = "/hosts/" + encodeURIComponent(row.dataset.hostId);
      if (e.ctrlKey || e.metaKey) root.open(href, "_blank");
      else root.location.assign(href);
    });
    // The middle button opens the host in a new window.
    tbody.addEventListener("auxclick", (e) => {
      const row = e.target.closest("tr.host-row");
      if (e.button !== 1 || !row || notRowClick(e.target)) return;
      e.preventDefault();
      root.open("/hosts/" + encodeURIComponent(row.dataset.hostId), "_blank");
    });
  }

  return {
    start,
    splitTags,
    cleanTag,
    networkSeries,
    sparkBars,
    sparkRects,
    formatRate,
    formatSize,
    usageClass,
    groupRows,
  };
});
