// The browser shell of every framed page: the collapsible rail and its phone drawer, the command
// palette, keyboard shortcuts, confirmation of destructive forms, the in-place live refresh,
// self-submitting controls, detail drawers and the alert action drawer. Every page works without
// it; each behaviour does nothing when its markup is absent. Defines no global names.
(() => {
  "use strict";

  const root = document.documentElement;
  const PHONE_MAX_WIDTH = 860;
  const RAIL_KEY = "quillfern-rail";
  const LIVE_PERIOD_MS = 10000;
  const LIVE_TIMEOUT_MS = 30000;
  const VISIBLE_REFRESH_GAP_MS = 1000;
  const TICK_MS = 900;
  const PALETTE_LIMIT = 40;

  const isPhone = () => window.innerWidth <= PHONE_MAX_WIDTH;

  const escapeHTML = (s) =>
    String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

  const typingIn = (el) =>
    !!el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT");

  // ---- Rail and phone drawer ----

  const railToggle = document.querySelector("[data-rail-toggle]");
  const sidebar = document.querySelector(".sidebar");

  const railCollapsed = () => root.getAttribute("data-rail") === "collapsed";
  const drawerOpen = () => root.getAttribute("data-nav") === "open";

  function labelToggle() {
    if (!railToggle) return;
    if (isPhone()) {
      const open = drawerOpen();
      railToggle.setAttribute("aria-expanded", open ? "true" : "false");
      railToggle.setAttribute("aria-label", open ? "Close navigation" : "Open navigation");
      railToggle.title = railToggle.getAttribute("aria-label");
    } else {
      railToggle.removeAttribute("aria-expanded");
      const label = railCollapsed() ? "Expand navigation" : "Collapse navigation";
      railToggle.setAttribute("aria-label", label);
      railToggle.title = label + " (\\)";
    }
  }

  function toggleRail() {
    const collapse = !railCollapsed();
    if (collapse) {
      root.setAttribute("data-rail", "collapsed");
    } else {
      root.removeAttribute("data-rail");
    }
    try {
      window.localStorage.setItem(RAIL_KEY, collapse ? "collapsed" : "open");
    } catch (e) {
      // Storage unavailable: the rail still toggles, it is just not remembered.
    }
    labelToggle();
  }

  function setDrawer(open) {
    if (open) {
      root.setAttribute("data-nav", "open");
    } else {
      root.removeAttribute("data-nav");
    }
    labelToggle();
  }

  if (railToggle) {
    railToggle.addEventListener("click", (e) => {
      e.stopPropagation();
      if (isPhone()) {
        setDrawer(!drawerOpen());
      } else {
        toggleRail();
      }
    });
    labelToggle();
  }

  document.addEventListener("click", (e) => {
    if (!drawerOpen()) return;
    const inRail = sidebar && sidebar.contains(e.target);
    if (!inRail || (e.target.closest && e.target.closest("a"))) setDrawer(false);
  });

  let wasPhone = isPhone();
  window.addEventListener("resize", () => {
    const phone = isPhone();
    if (!phone && drawerOpen()) setDrawer(false);
    if (phone !== wasPhone) {
      wasPhone = phone;
      labelToggle();
    }
  });

  // ---- Command palette ----

  const palette = document.querySelector("[data-cmdk]");
  const paletteInput = palette && palette.querySelector("[data-cmdk-input]");
  const paletteList = palette && palette.querySelector("[data-cmdk-list]");
  const hasPalette = !!(palette && paletteInput && paletteList);

  const FIXED_ENTRIES = [
    { label: "Overview", href: "/", kind: "page" },
    { label: "Hosts", href: "/hosts", kind: "page" },
    { label: "Dashboards", href: "/dashboards", kind: "page" },
    { label: "Certificates", href: "/certificates", kind: "page" },
    { label: "Alerts", href: "/alerts", kind: "page" },
    { label: "Settings", href: "/settings", kind: "page" },
    { label: "Notification channels", href: "/settings/channels", kind: "page" },
    { label: "Users and roles", href: "/settings/users", kind: "page" },
    { label: "Add a server", href: "/hosts/new", kind: "action" },
    { label: "Unhandled alerts", href: "/alerts?filter=unhandled", kind: "action" },
    { label: "Hosts that are not reporting", href: "/hosts?status=no_data", kind: "action" },
  ];

  let hostItems = null; // null until the first opening asks for them
  let shown = []; // the items on screen, in order
  let highlight = 0;

  // The score of label against query (both compared in lower case); -1 drops the item.
  function score(label, query) {
    if (query === "") return 1;
    const l = label.toLowerCase();
    const q = query.toLowerCase();
    if (l.startsWith(q)) return 1000 - l.length;
    const at = l.indexOf(q);
    if (at > 0) return 500 - at;
    let total = 0;
    let j = 0;
    for (let i = 0; i < l.length && j < q.length; i++) {
      if (l[i] === q[j]) {
        total += i === 0 ? 8 : 2;
        j++;
      }
    }
    return j === q.length ? total : -1;
  }

  function loadHosts() {
    hostItems = [];
    fetch("/api/v1/servers", { headers: { Accept: "application/json" }, credentials: "same-origin" })
      .then((r) => (r.ok ? r.json() : []))
      .then((hosts) => {
        if (!Array.isArray(hosts)) return;
        hostItems = hosts
          .filter((h) => h && h.hostname !== undefined && h.id !== undefined)
          .map((h) => ({
            label: String(h.hostname),
            href: "/hosts/" + encodeURIComponent(String(h.id)),
            kind: h.status ? String(h.status) : "host",
          }));
      })
      .catch(() => {
        hostItems = [];
      })
      .then(() => {
        if (!palette.hidden) drawPalette();
      });
  }

  function drawPalette() {
    const query = paletteInput.value.trim();
    const candidates = (hostItems || []).concat(FIXED_ENTRIES);
    shown = candidates
      .map((item, order) => ({ item, order, s: score(item.label, query) }))
      .filter((c) => c.s >= 0)
      .sort((a, b) => b.s - a.s || a.order - b.order)
      .slice(0, PALETTE_LIMIT)
      .map((c) => c.item);
    if (highlight >= shown.length) highlight = 0;
    if (shown.length === 0) {
      paletteList.innerHTML = '<li class="cmdk-empty">Nothing matches ' + escapeHTML(query) + "</li>";
      paletteInput.removeAttribute("aria-activedescendant");
      return;
    }
    paletteList.innerHTML = shown
      .map(
        (item, i) =>
          '<li class="cmdk-item" role="option" id="cmdk-option-' + i + '" data-index="' + i +
          '" aria-selected="' + (i === highlight ? "true" : "false") + '">' +
          '<span class="cmdk-label">' + escapeHTML(item.label) + "</span>" +
          '<span class="cmdk-kind">' + escapeHTML(item.kind) + "</span></li>",
      )
      .join("");
    paletteInput.setAttribute("aria-activedescendant", "cmdk-option-" + highlight);
  }

  function moveHighlight(delta) {
    if (shown.length === 0) return;
    highlight = Math.max(0, Math.min(shown.length - 1, highlight + delta));
    paletteList.querySelectorAll(".cmdk-item").forEach((el, i) => {
      el.setAttribute("aria-selected", i === highlight ? "true" : "false");
    });
    paletteInput.setAttribute("aria-activedescendant", "cmdk-option-" + highlight);
    const current = paletteList.querySelector('[data-index="' + highlight + '"]');
    if (current) current.scrollIntoView({ block: "nearest" });
  }

  const paletteOpen = () => hasPalette && !palette.hidden;

  function openPalette() {
    palette.hidden = false;
    paletteInput.value = "";
    highlight = 0;
    drawPalette();
    paletteInput.focus();
    if (hostItems === null) loadHosts();
  }

  function closePalette() {
    palette.hidden = true;
  }

  if (hasPalette) {
    const trigger = document.querySelector("[data-cmdk-open]");
    if (trigger) {
      trigger.addEventListener("click", (e) => {
        e.preventDefault();
        openPalette();
      });
    }
    paletteInput.addEventListener("input", () => {
      highlight = 0;
      drawPalette();
    });
    paletteList.addEventListener("click", (e) => {
      const el = e.target.closest(".cmdk-item");
      if (!el) return;
      const item = shown[Number(el.getAttribute("data-index"))];
      if (item) window.location.assign(item.href);
    });
    palette.addEventListener("click", (e) => {
      if (e.target === palette) closePalette();
    });
  }

  // ---- Alert action drawer ----

  const actDrawer = document.getElementById("act-drawer");
  const actScrim = document.getElementById("act-scrim");
  const actionShown = () => !!actDrawer && !actDrawer.hidden;

  function hideActions() {
    if (!actDrawer) return;
    actDrawer.hidden = true;
    if (actScrim) actScrim.hidden = true;
  }

  function stateChipClass(state) {
    if (state === "critical" || state === "unreachable" || state === "down") return "chip-critical";
    if (state === "warning") return "chip-warning";
    if (state === "no_data") return "chip-offline";
    return "chip-ok";
  }

  function openActions(button) {
    const d = button.dataset;
    const acked = d.acked === "1";
    const snoozed = d.snoozed === "1";
    const setText = (id, text) => {
      const el = document.getElementById(id);
      if (el) el.textContent = text;
    };
    setText("act-title", d.rule || "Alert");
    setText("act-sub", d.entity || "");

    const state = document.getElementById("act-state");
    if (state) {
      state.textContent = "";
      const chip = document.createElement("span");
      chip.className = "chip " + stateChipClass(d.state || "");
      chip.textContent = d.state || "";
      state.appendChild(chip);
      if (d.value) {
        const value = document.createElement("span");
        value.className = "code-pill";
        value.textContent = d.value;
        state.appendChild(document.createTextNode(" "));
        state.appendChild(value);
      }
      if (acked && d.ackby) {
        const by = document.createElement("span");
        by.className = "muted";
        by.textContent = "claimed by " + d.ackby;
        state.appendChild(document.createTextNode(" "));
        state.appendChild(by);
      }
    }

    const base = "/alerts/" + encodeURIComponent(d.alert || "") + "/";
    const forms = {
      "act-ack": "ack",
      "act-unack": "unack",
      "act-snooze": "snooze",
      "act-unsnooze": "unsnooze",
      "act-close-form": "close",
    };
    Object.keys(forms).forEach((id) => {
      const form = document.getElementById(id);
      if (form) form.setAttribute("action", base + forms[id]);
    });

    const visible = { ack: !acked, unack: acked, snooze: !snoozed, unsnooze: snoozed };
    actDrawer.querySelectorAll("[data-act]").forEach((section) => {
      const name = section.getAttribute("data-act");
      if (!(name in visible)) return;
      section.hidden = !visible[name];
      section.querySelectorAll("input, select, textarea, button").forEach((el) => {
        el.disabled = !visible[name];
      });
    });

    actDrawer.hidden = false;
    if (actScrim) actScrim.hidden = false;
    const first = Array.from(actDrawer.querySelectorAll("section input, section select")).find(
      (el) => !el.disabled && !el.closest("[hidden]") && el.type !== "hidden",
    );
    if (first) first.focus();
  }

  if (actDrawer) {
    // Capturing, so that the button's click reaches no other handler.
    document.addEventListener(
      "click",
      (e) => {
        const button = e.target.closest && e.target.closest(".act-open");
        if (!button) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        openActions(button);
      },
      true,
    );
    if (actScrim) actScrim.addEventListener("click", hideActions);
    const closeButton = document.getElementById("act-close");
    if (closeButton) {
      closeButton.addEventListener("click", (e) => {
        e.preventDefault();
        hideActions();
      });
    }
  }

  // ---- Keyboard ----

  document.addEventListener("keydown", (e) => {
    const key = e.key;
    if (hasPalette && (e.ctrlKey || e.metaKey) && !e.altKey && (key === "k" || key === "K")) {
      e.preventDefault();
      if (paletteOpen()) {
        closePalette();
      } else {
        openPalette();
      }
      return;
    }
    if (paletteOpen()) {
      if (key === "Escape") {
        e.preventDefault();
        closePalette();
      } else if (key === "ArrowDown") {
        e.preventDefault();
        moveHighlight(1);
      } else if (key === "ArrowUp") {
        e.preventDefault();
        moveHighlight(-1);
      } else if (key === "Enter") {
        e.preventDefault();
        const item = shown[highlight];
        if (item) window.location.assign(item.href);
      }
      return;
    }
    if (key === "Escape") {
      if (actionShown()) {
        hideActions();
        return;
      }
      if (drawerOpen()) {
        setDrawer(false);
        return;
      }
      const detailClose = document.querySelector(".drawer a.drawer-close[href]");
      if (detailClose) window.location.assign(detailClose.href);
      return;
    }
    if (key === "\\" && !e.ctrlKey && !e.metaKey && !e.altKey && !typingIn(document.activeElement)) {
      if (!railToggle && !sidebar) return;
      e.preventDefault();
      toggleRail();
    }
  });

  // ---- Confirmations and self-submitting controls ----

  document.addEventListener("submit", (e) => {
    const form = e.target;
    const submitter = e.submitter;
    let text = null;
    if (submitter && submitter.hasAttribute && submitter.hasAttribute("data-confirm")) {
      text = submitter.getAttribute("data-confirm");
    } else if (form && form.hasAttribute && form.hasAttribute("data-confirm")) {
      text = form.getAttribute("data-confirm");
    }
    if (text !== null && !window.confirm(text)) e.preventDefault();
  });

  document.addEventListener("change", (e) => {
    const el = e.target;
    if (!el || !el.hasAttribute || !el.hasAttribute("data-autosubmit") || !el.form) return;
    if (typeof el.form.requestSubmit === "function") {
      el.form.requestSubmit();
    } else {
      el.form.submit();
    }
  });

  // ---- Live refresh ----

  if (document.querySelector("[data-live-region]")) {
    const pill = document.querySelector(".live-pill");
    let failures = 0;
    let inFlight = null; // the AbortController of the refresh under way
    let leaving = false;
    let lastVisibleRefresh = 0;

    const setLive = (on) => {
      if (!pill) return;
      pill.setAttribute("data-live", on ? "on" : "off");
      const label = pill.querySelector("[data-live-label]");
      if (label) label.textContent = on ? "live" : "stalled";
    };

    const flash = (el) => {
      el.classList.remove("ticked");
      void el.offsetWidth; // restart the animation
      el.classList.add("ticked");
      window.setTimeout(() => el.classList.remove("ticked"), TICK_MS);
    };

    const apply = (doc) => {
      const reduceMotion = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
      const fresh = new Map();
      doc.querySelectorAll("[data-live-region]").forEach((el) => {
        const name = el.getAttribute("data-live-region");
        if (!fresh.has(name)) fresh.set(name, el);
      });
      document.querySelectorAll("[data-live-region]").forEach((region) => {
        const next = fresh.get(region.getAttribute("data-live-region"));
        if (!next) return;
        const before = new Map();
        region.querySelectorAll("[data-tick]").forEach((el) => {
          before.set(el.getAttribute("data-tick"), el.textContent.trim());
        });
        region.innerHTML = next.innerHTML;
        if (reduceMotion) return;
        region.querySelectorAll("[data-tick]").forEach((el) => {
          const key = el.getAttribute("data-tick");
          if (before.has(key) && before.get(key) !== el.textContent.trim()) flash(el);
        });
      });
    };

    const refresh = () => {
      if (document.hidden || inFlight || leaving) return;
      const controller = new AbortController();
      inFlight = controller;
      let timedOut = false;
      const timer = window.setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, LIVE_TIMEOUT_MS);
      fetch(window.location.href, {
        headers: { "X-Quillfern-Live": "1" },
        credentials: "same-origin",
        cache: "no-store",
        signal: controller.signal,
      })
        .then((r) => {
          if (!r.ok) throw new Error("live refresh: status " + r.status);
          return r.text();
        })
        .then((html) => {
          apply(new DOMParser().parseFromString(html, "text/html"));
          failures = 0;
          setLive(true);
        })
        .catch(() => {
          // A refresh that the page itself cut short on its way out is no failure.
          if (controller.signal.aborted && !timedOut) return;
          failures++;
          if (failures >= 2) setLive(false);
        })
        .finally(() => {
          window.clearTimeout(timer);
          if (inFlight === controller) inFlight = null;
        });
    };

    window.setInterval(refresh, LIVE_PERIOD_MS);
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) return;
      const now = Date.now();
      if (now - lastVisibleRefresh < VISIBLE_REFRESH_GAP_MS) return;
      lastVisibleRefresh = now;
      refresh();
    });
    window.addEventListener("pagehide", () => {
      leaving = true;
      if (inFlight) inFlight.abort();
    });
    window.addEventListener("pageshow", (e) => {
      if (e.persisted) leaving = false;
    });
  }
})();
