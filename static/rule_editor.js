// The rule editor's live preview: once when the page loads and 400 ms after the last change to
// the form, the rule as edited is sent to the server, which answers with its plain-English
// summary, the reason it would not save, and a replay of the last seven days; the side pane
// shows the summary, the count of firing episodes, a timeline of how many entities fired in each
// bucket and the effective thresholds per entity. An answer that arrives after a newer request
// was sent is ignored. The page leaves the script out for callers who may not ask for it.
(function () {
  "use strict";

  const form = document.getElementById("rule-form");
  if (!form || !form.hasAttribute("data-preview")) return;
  const summaryBox = document.getElementById("rule-summary");
  const errorBox = document.getElementById("rule-error");
  const status = document.getElementById("backtest");
  const canvas = document.getElementById("backtest-chart");
  const tableArea = document.getElementById("backtest-table");
  if (!summaryBox || !errorBox || !status || !canvas || !tableArea) return;

  const DEBOUNCE_MS = 400;
  const CHART_HEIGHT = 70;
  const BASELINE = 3;
  const HEADROOM = 5;
  const TABLE_ROWS = 12;
  let timer = 0;
  // The chart component, loaded in the page head before this script: its escaping and tokens.
  const { escapeHTML, token } = window.Quillfern;
  let sent = 0; // requests sent so far; only the newest one's answer is shown

  // A field's text; "" when the form has no such field.
  function text(data, name) {
    const v = data.get(name);
    return v === null ? "" : String(v);
  }
  function number(data, name, fallback) {
    const t = text(data, name).trim();
    if (t === "") return fallback;
    const n = Number(t);
    return Number.isFinite(n) ? n : fallback;
  }

  function ruleFromForm() {
    const data = new FormData(form);
    return {
      name: text(data, "name") || "Untitled rule",
      metric: text(data, "metric"),
      scope_kind: text(data, "scope_kind"),
      scope_value: text(data, "scope_value"),
      instance_selector: text(data, "instance_selector"),
      direction: text(data, "direction"),
      aggregation: text(data, "aggregation"),
      window_seconds: number(data, "window_seconds", 0),
      samples: number(data, "samples", 5),
      violating_samples: number(data, "violating_samples", 3),
      dealerting_samples: number(data, "dealerting_samples", 5),
      new_instance_grace_seconds: number(data, "new_instance_grace_seconds", 600),
      warn_threshold: number(data, "warn_threshold", null),
      crit_threshold: number(data, "crit_threshold", null),
      warn_recovery: number(data, "warn_recovery", null),
      crit_recovery: number(data, "crit_recovery", null),
      guard_crit_threshold: number(data, "guard_crit_threshold", null),
      auto_resolve_after_seconds: number(data, "auto_resolve_after_seconds", null),
      renotify_interval_seconds: number(data, "renotify_interval_seconds", null),
      guard_metric: text(data, "guard_metric"),
      guard_direction: text(data, "guard_direction"),
      no_data_policy: text(data, "no_data_policy"),
      severity_cap: text(data, "severity_cap"),
      notifications_enabled: text(data, "notifications_enabled") === "1",
      flap_detection: text(data, "flap_detection") === "1",
      size_scaling_enabled: text(data, "size_scaling_enabled") === "1",
      magic_factor: 0.8,
      magic_normsize_gb: 20,
      enabled: true,
    };
  }

  function drawTimeline(timeline) {
    const dpr = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(CHART_HEIGHT * dpr);
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, CHART_HEIGHT);
    if (!Array.isArray(timeline) || timeline.length === 0) return;
    const highest = Math.max(1, ...timeline);
    const step = width / timeline.length;
    const barWidth = Math.max(1, step - 0.5);
    ctx.fillStyle = token("--status-crit-fill", "#ef4444");
    timeline.forEach((count, i) => {
      if (!(count > 0)) return;
      const h = Math.max(2, (count / highest) * (CHART_HEIGHT - BASELINE - HEADROOM));
      ctx.fillRect(i * step, CHART_HEIGHT - BASELINE - h, barWidth, h);
    });
    ctx.fillStyle = token("--chart-baseline", "#3b4657");
    ctx.fillRect(0, CHART_HEIGHT - BASELINE, width, BASELINE);
  }

  function fixed1(v) {
    return typeof v === "number" && Number.isFinite(v) ? v.toFixed(1) : "—";
  }

  function fillTable(rows) {
    if (!Array.isArray(rows) || rows.length === 0) {
      tableArea.replaceChildren();
      return;
    }
    const body = rows
      .slice(0, TABLE_ROWS)
      .map(
        (e) =>
          "<tr><td>" +
          escapeHTML(e.label) +
          '</td><td class="num">' +
          fixed1(e.effective_warn) +
          '</td><td class="num">' +
          fixed1(e.effective_crit) +
          '</td><td class="num">' +
          escapeHTML(e.episodes) +
          "</td></tr>",
      )
      .join("");
    tableArea.innerHTML =
      '<h3>Effective thresholds per entity</h3><table class="tbl"><thead><tr><th>Entity</th>' +
      "<th>Warn</th><th>Crit</th><th>Fired</th></tr></thead><tbody>" +
      body +
      "</tbody></table>";
  }

  function showBacktest(bt) {
    if (!bt.matched_entities) {
      status.textContent = bt.note || "Nothing matches this rule yet.";
    } else {
      const entities = bt.matched_entities === 1 ? "entity" : "entities";
      const pct = bt.total_ticks > 0 ? (100 * bt.firing_ticks) / bt.total_ticks : 0;
      status.innerHTML =
        '<div class="backtest-count">' +
        escapeHTML(bt.episodes) +
        "</div><div>times this rule would have fired, across " +
        escapeHTML(bt.matched_entities) +
        " matching " +
        entities +
        ", firing " +
        pct.toFixed(1) +
        "% of the time.</div>" +
        '<small class="help">' +
        escapeHTML(bt.note || "") +
        "</small>";
    }
    drawTimeline(bt.timeline);
    fillTable(bt.per_entity);
  }

  async function refresh() {
    const seq = ++sent;
    status.textContent = "Replaying…";
    let answer;
    try {
      const res = await fetch("/api/v1/alert-rules/preview?days=7", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify(ruleFromForm()),
      });
      answer = await res.json();
    } catch (e) {
      answer = null;
    }
    if (seq !== sent) return;
    if (!answer || typeof answer !== "object") {
      status.textContent = "Could not replay history.";
      return;
    }
    const sentences = Array.isArray(answer.summary) ? answer.summary : [];
    summaryBox.innerHTML = sentences.map((s) => "<p>" + escapeHTML(s) + "</p>").join("");
    if (answer.error) {
      errorBox.textContent = String(answer.error);
      errorBox.hidden = false;
    } else {
      errorBox.textContent = "";
      errorBox.hidden = true;
    }
    if (!answer.backtest) {
      status.textContent = "Fix the rule above to see how it would have behaved.";
      return;
    }
    showBacktest(answer.backtest);
  }

  form.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, DEBOUNCE_MS);
  });
  refresh();
})();
