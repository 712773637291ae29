// The host page's script: six charts over one shared window, all fed by one series request so
// that their buckets line up; a zoom or a custom window pushes its address into the browser
// history and going back restores the window recorded there; a window that ends "now" follows
// the clock; the charts refresh in place; the crosshair choice is kept in local storage under
// "quillfern.sync"; the top processes; and the host's tags (tags.js). Every text from a host
// goes into the page as text, never as markup. Loads without a DOM and exports its pure
// functions to a module system, so they run under Node.
(function (root, factory) {
  "use strict";
  const page = factory(root);
  if (typeof module === "object" && module && module.exports) module.exports = page;
  if (root && root.document) page.start(root.document);
})(typeof globalThis !== "undefined" ? globalThis : this, function (root) {
  "use strict";

  const SYNC_KEY = "quillfern.sync";
  const FOLLOW_EVERY_MS = 30 * 1000;
  const RESIZE_QUIET_MS = 150;
  const CHART_HEIGHT = 190;
  const MAX_CORE_SERIES = 8;
  const PANELS = [
    { id: "cpu", title: "CPU", metrics: ["cpu.usage_pct", "cpu.core_pct"], yRange: [0, 100] },
    { id: "mem", title: "Memory and swap", metrics: ["mem.used_pct", "swap.used_pct"], yRange: [0, 100] },
    { id: "fs", title: "Filesystem usage", metrics: ["fs.used_pct"], yRange: [0, 100] },
    { id: "net", title: "Network I/O", metrics: ["net.rx_bps", "net.tx_bps"] },
    { id: "load", title: "Load average", metrics: ["load.1", "load.5", "load.15"] },
    { id: "disk", title: "Disk I/O", metrics: ["disk.read_bps", "disk.write_bps"] },
  ];

  // ---- Pure functions ----

  // Every panel metric once, in panel order.
  function allMetrics() {
    return [...new Set(PANELS.flatMap((p) => p.metrics))];
  }

  // The buckets to ask for: the CPU panel's width rounded, at least 320; 600 without a width.
  function pointsFor(width) {
    return width > 0 ? Math.max(320, Math.round(width)) : 600;
  }

  // The one series request of a load.
  function seriesURL(id, from, to, width) {
    return (
      `/api/v1/hosts/${encodeURIComponent(id)}/series?from=${from}&to=${to}` +
      `&points=${pointsFor(width)}&metrics=${encodeURIComponent(allMetrics().join(","))}`
    );
  }

  // The panel's share of one answer: the series of its metrics; the CPU panel without its
  // per-core series when there are more than 8; while a filesystem is highlighted, the
  // Filesystems panel with only that mount's series, when it has any.
  function panelSeries(panel, series, highlight) {
    let out = (series || []).filter((s) => panel.metrics.includes(s.metric));
    if (panel.id === "cpu" && out.filter((s) => s.metric === "cpu.core_pct").length > MAX_CORE_SERIES) {
      out = out.filter((s) => s.metric !== "cpu.core_pct");
    }
    if (panel.id === "fs" && highlight) {
      const only = out.filter((s) => s.subkey === highlight);
      if (only.length > 0) out = only;
    }
    return out;
  }

  // "12 series · 60s buckets · raw tier".
  function noteText(data) {
    const n = (data.series || []).length;
    return `${n} series · ${Math.round((data.bucket_ms || 0) / 1000)}s buckets · ${data.resolution || ""} tier`;
  }

  // The window moved to end at now, its span kept.
  function followClock(win, now) {
    return { from: now - (win.to - win.from), to: now };
  }

  // A local date-time input's text ("2026-03-04T05:06") of ms, and back (NaN when empty).
  function toLocalInput(ms) {
    const d = new Date(ms);
    const p = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
  }
  function fromLocalInput(text) {
    return text ? new Date(text).getTime() : NaN;
  }

  // The address href with "from" and "to" set to the window (and everything else kept).
  function windowAddress(href, win) {
    const u = new URL(href);
    u.searchParams.set("from", String(win.from));
    u.searchParams.set("to", String(win.to));
    return u.pathname + u.search + u.hash;
  }

  // The address href with "refresh" set to seconds ("0" included, so that "no refresh" stays).
  function refreshAddress(href, seconds) {
    const u = new URL(href);
    u.searchParams.set("refresh", String(seconds));
    return u.pathname + u.search + u.hash;
  }

  // The stored crosshair choice, or the chart component's default.
  function syncChoice(stored, fallback) {
    return ["off", "crosshair", "crosshair+tooltip"].includes(stored) ? stored : fallback;
  }

  // ---- The page ----

  function start(doc) {
    if (doc.readyState === "loading") {
      doc.addEventListener("DOMContentLoaded", () => start(doc), { once: true });
      return;
    }
    const box = doc.getElementById("host-charts");
    const Q = root.Quillfern;
    if (!box || !Q) return;

    const tagHolder = doc.querySelector(".host-tags[data-host-id]");
    if (tagHolder && root.QuillfernTags) {
      tagHolder.addEventListener("click", (e) => root.QuillfernTags.handleClick(doc, e.target, tagHolder));
    }

    const hostID = box.dataset.hostId;
    const highlight = box.dataset.highlight || "";
    const refreshSec = Number(box.dataset.refresh) || 0;
    let win = { from: Number(box.dataset.from), to: Number(box.dataset.to) };
    let follow = box.dataset.toExpr === "now";

    const storage = (() => {
      try {
        return root.localStorage;
      } catch {
        return null;
      }
    })();
    const bus = new Q.CrosshairBus();
    let syncMode = syncChoice(storage && storage.getItem(SYNC_KEY), Q.SYNC_CROSSHAIR);
    const syncSelect = doc.getElementById("sync-mode");
    if (syncSelect) syncSelect.value = syncMode;

    const charts = new Map(); // panel id -> chart handle
    const chartEl = (p) => doc.getElementById("chart-" + p.id);
    const panelWidth = () => {
      const el = chartEl(PANELS[0]);
      return el ? el.clientWidth : 0;
    };

    const fromExpr = doc.getElementById("range-from-expr");
    const toExpr = doc.getElementById("range-to-expr");
    const fromInput = doc.getElementById("range-from");
    const toInput = doc.getElementById("range-to");
    // The expressions shown beside the presets, and the custom inputs.
    const showWindow = (exprs) => {
      if (fromExpr) fromExpr.textContent = exprs.from;
      if (toExpr) toExpr.textContent = exprs.to;
      if (fromInput) fromInput.value = toLocalInput(win.from);
      if (toInput) toInput.value = toLocalInput(win.to);
    };
    const state = (exprs) => ({ from: win.from, to: win.to, follow, exprs });

    // A window the user chose: it no longer follows the clock, and it joins the history.
    const choose = (from, to) => {
      win = { from, to };
      follow = false;
      const exprs = { from: String(from), to: String(to) };
      root.history.pushState(state(exprs), "", windowAddress(root.location.href, win));
      showWindow(exprs);
      load();
    };

    const draw = (data) => {
      const note = doc.getElementById("range-note");
      if (note) note.textContent = noteText(data);
      for (const p of PANELS) {
        const d = { from: win.from, to: win.to, series: panelSeries(p, data.series, highlight), bucketMs: data.bucket_ms, resolution: data.resolution };
        const chart = charts.get(p.id);
        if (chart) {
          chart.setData(d);
          continue;
        }
        const made = Q.create({
          el: chartEl(p),
          title: p.title,
          data: d,
          bus,
          syncMode,
          height: CHART_HEIGHT,
          yRange: p.yRange,
          onRange: choose,
        });
        if (made) charts.set(p.id, made);
      }
    };

    const getJSON = (url) =>
      root
        .fetch(url, { headers: { Accept: "application/json" }, credentials: "same-origin" })
        .then((res) => (res.ok ? res.json() : Promise.reject(new Error(`${url}: ${res.status}`))));

    const procBody = doc.getElementById("proc-body");
    const drawProcesses = (list) => {
      const cell = (text) => {
        const td = doc.createElement("td");
        td.textContent = text;
        return td;
      };
      if (!list || list.length === 0) {
        const tr = doc.createElement("tr");
        const td = cell("No data");
        td.colSpan = 5;
        td.className = "muted";
        tr.append(td);
        procBody.replaceChildren(tr);
        return;
      }
      procBody.replaceChildren(
        ...list.map((p) => {
          const tr = doc.createElement("tr");
          tr.append(cell(String(p.pid)), cell(p.name), cell(Number(p.cpu_pct).toFixed(1) + "%"), cell(Q.formatBytes(p.mem_bytes)), cell(p.state));
          return tr;
        }),
      );
    };

    // The element the address's fragment names, into the middle of the view once the first
    // load has drawn the charts above it.
    let scrollPending = Boolean(root.location.hash);
    const scrollToFragment = () => {
      if (!scrollPending) return;
      scrollPending = false;
      // A fragment whose escapes do not decode names the element as written; a throw here
      // would keep the next load from being scheduled.
      let id = root.location.hash.slice(1);
      try {
        id = decodeURIComponent(id);
      } catch (e) {
        // kept as written
      }
      const target = doc.getElementById(id);
      if (target) target.scrollIntoView({ block: "center" });
    };

    let timer = 0;
    // One load: the series of every panel and the processes; a failed fetch leaves the page as
    // it was. The next load follows refreshSec later, whatever happened.
    function load() {
      root.clearTimeout(timer);
      const series = getJSON(seriesURL(hostID, win.from, win.to, panelWidth())).then(draw);
      const processes = procBody ? getJSON(`/api/v1/hosts/${encodeURIComponent(hostID)}/processes`).then(drawProcesses) : null;
      Promise.allSettled([series, processes]).then(() => {
        scrollToFragment();
        if (refreshSec > 0) timer = root.setTimeout(load, refreshSec * 1000);
      });
    }

    const firstExprs = { from: fromExpr ? fromExpr.textContent : "", to: toExpr ? toExpr.textContent : "" };
    root.history.replaceState(state(firstExprs), "", root.location.href);
    // Back or forward through the page's own entries: the window that entry recorded.
    root.addEventListener("popstate", (e) => {
      const s = e.state;
      if (!s || !(s.to > s.from)) return;
      win = { from: s.from, to: s.to };
      follow = Boolean(s.follow);
      showWindow(s.exprs || { from: String(s.from), to: String(s.to) });
      load();
    });

    const apply = doc.getElementById("range-apply");
    if (apply) {
      apply.addEventListener("click", () => {
        const from = fromLocalInput(fromInput.value);
        const to = fromLocalInput(toInput.value);
        if (from < to) choose(from, to);
      });
    }
    const back = doc.getElementById("zoom-back");
    if (back) {
      back.addEventListener("click", () => {
        const zoomed = [...charts.values()].find((c) => c.zoomDepth() > 0);
        if (zoomed) zoomed.back();
      });
    }
    if (syncSelect) {
      syncSelect.addEventListener("change", () => {
        syncMode = syncChoice(syncSelect.value, Q.SYNC_CROSSHAIR);
        if (storage) storage.setItem(SYNC_KEY, syncMode);
        for (const c of charts.values()) c.setSyncMode(syncMode);
      });
    }
    const refreshSelect = doc.getElementById("refresh-choice");
    if (refreshSelect) {
      refreshSelect.addEventListener("change", () => {
        root.location.assign(refreshAddress(root.location.href, refreshSelect.value));
      });
    }
    let resizeTimer = 0;
    root.addEventListener("resize", () => {
      root.clearTimeout(resizeTimer);
      resizeTimer = root.setTimeout(() => {
        for (const c of charts.values()) c.resize(panelWidth());
      }, RESIZE_QUIET_MS);
    });
    root.setInterval(() => {
      if (follow) win = followClock(win, Date.now());
    }, FOLLOW_EVERY_MS);

    showWindow(firstExprs);
    load();
  }

  return {
    start,
    PANELS,
    allMetrics,
    pointsFor,
    seriesURL,
    panelSeries,
    noteText,
    followClock,
    toLocalInput,
    fromLocalInput,
    windowAddress,
    refreshAddress,
    syncChoice,
  };
});
