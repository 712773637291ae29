// The panel library's catalogue and the making of a panel from one of its widgets.
#include "internal/server/store/library.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/server/model/grid.h"
#include "internal/server/model/library.h"

namespace quillfern::store {
namespace {

using model::PanelQuery;
using model::QuerySpec;

// These names must equal entries of model::kCategoryOrder character for character.
// CatalogueByCategory compares the strings, so a widget with a misspelt category would drop out of
// the drawer although LookupWidget still finds it.
constexpr std::string_view kTelemetry = "Telemetry & metrics";
constexpr std::string_view kSystem = "System & filesystem";
constexpr std::string_view kAlerting = "Alerting";
constexpr std::string_view kAvailability = "Availability & probes";
constexpr std::string_view kAnnotations = "Annotations";

// Raw JSON shared by several widgets. Nothing in this code parses it; it is copied as text into
// the widget and from there into the panel.
constexpr std::string_view kPercent0To100 = R"({"unit":"percent","min":0,"max":100})";
constexpr std::string_view kLegendList = R"({"legend":"list"})";
constexpr std::string_view kLimit10 = R"({"limit":10})";

// The one target "A" of a widget.
std::vector<PanelQuery> target(QuerySpec spec) {
  return {PanelQuery{.ref_id = "A", .spec = std::move(spec)}};
}
// The limit is chosen per widget: the line charts ask for 5 hosts, the ranked bars for 10.
std::vector<PanelQuery> topHosts(std::string_view metric, int64_t limit) {
  return target({.kind = "top_hosts", .metric = std::string(metric), .limit = limit});
}
// The host is the literal text "$host", which is not resolved here. A widget built with this
// helper must also set needs_scope to true by hand, because nothing derives the flag from the
// target.
std::vector<PanelQuery> hostSeries(std::string_view metric) {
  return target({.kind = "host_series", .host = "$host", .metric = std::string(metric)});
}
// The fixed 10 agrees with kLimit10, which the widgets using this helper pass as their panel
// options; change the two together.
std::vector<PanelQuery> listOf(std::string_view kind) {
  return target({.kind = std::string(kind), .limit = 10});
}

// The drawer's half of an entry, kept apart from what the panel will contain. It is filled by
// position, and neighbouring members share a type, so swapping two strings still compiles and only
// shows in the result.
struct Presentation {
  std::string_view id, category, label, icon;
  bool needs_scope;
  std::string_view blurb;
};

// The panel's half of an entry, also filled by position: type before title, width before height,
// options before field_config. An empty options or field_config string means the widget brings
// none.
struct Made {
  std::string_view type, title;
  int64_t w, h;
  std::string_view options, field_config;
  std::vector<PanelQuery> targets;
};

// Joins the two halves and copies the string views into owned strings. Made is taken by value so
// that its targets can be moved out. The designated initialisers have to follow the declaration
// order of PanelWidget, so a new member goes in at the same place in both.
PanelWidget widget(const Presentation& p, Made m) {
  return PanelWidget{.id = std::string(p.id),
                     .category = std::string(p.category),
                     .label = std::string(p.label),
                     .blurb = std::string(p.blurb),
                     .icon = std::string(p.icon),
                     .type = std::string(m.type),
                     .title = std::string(m.title),
                     .w = m.w,
                     .h = m.h,
                     .options = std::string(m.options),
                     .field_config = std::string(m.field_config),
                     .targets = std::move(m.targets),
                     .needs_scope = p.needs_scope};
}

// The order of the entries is the order inside each drawer section. Sizes are in grid units: two
// widgets of width 6 fill a row of 12, which the heading takes alone.
std::vector<PanelWidget> buildCatalogue() {
  return {
      widget({"cpu-top", kTelemetry, "CPU over time", "lines", false,
              "The busiest hosts by processor use, as lines."},
             {"timeseries", "CPU — busiest hosts", 6, 8, kLegendList, kPercent0To100,
              topHosts("cpu.usage_pct", 5)}),
      widget({"memory-top", kTelemetry, "Memory over time", "lines", false,
              "The busiest hosts by memory use, as lines."},
             {"timeseries", "Memory — busiest hosts", 6, 8, kLegendList, kPercent0To100,
              topHosts("mem.used_pct", 5)}),
      widget({"network-host", kTelemetry, "Network over time", "lines", true,
              "Inbound throughput per interface, for one machine. Pick the host after adding."},
             {"timeseries", "Network in", 6, 8, kLegendList, R"({"unit":"bytes_per_second"})",
              hostSeries("net.rx_bps")}),
      widget({"load-top", kTelemetry, "Load average", "lines", false,
              "Run-queue depth per core, across the busiest hosts. Above 1.0 means work is "
              "waiting."},
             {"timeseries", "Load per core — busiest hosts", 6, 8, kLegendList,
              R"({"unit":"count","min":0})", topHosts("load.per_core", 5)}),
      widget({"host-cpu", kTelemetry, "One host, one metric", "lines", true,
              "A single machine's history. Pick the host after adding."},
             {"timeseries", "CPU", 6, 8, R"({"legend":"none"})", kPercent0To100,
              hostSeries("cpu.usage_pct")}),
      widget({"topn-cpu", kTelemetry, "Busiest hosts", "bars", false,
              "Which machines are working hardest, right now, as a ranked list."},
             {"topn", "Busiest hosts — CPU", 6, 8, kLimit10, R"({"unit":"percent"})",
              topHosts("cpu.usage_pct", 10)}),
      widget({"topn-memory", kTelemetry, "Hungriest hosts", "bars", false,
              "The same ranking, by memory rather than processor."},
             {"topn", "Hungriest hosts — memory", 6, 8, kLimit10, R"({"unit":"percent"})",
              topHosts("mem.used_pct", 10)}),
      widget({"gauge-cpu", kTelemetry, "Gauge ring", "ring", true,
              "One number as a proportion of its ceiling. Pick the host after adding."},
             {"gauge", "CPU", 3, 5, R"({"reducer":"last"})", kPercent0To100,
              hostSeries("cpu.usage_pct")}),
      widget({"fs-fullest", kSystem, "Fullest filesystems", "bars", false,
              "Where the disks are, as progress bars, worst first."},
             {"topn", "Fullest filesystems", 6, 8, kLimit10, R"({"unit":"percent"})",
              listOf("top_volumes")}),
      widget({"fs-growth", kSystem, "Storage growth", "bars", false,
              "How fast each filesystem is filling, and when it runs out. A volume at 94% that "
              "has not moved in a year is not urgent; one at 31% gaining 8 GB a day is."},
             {"topn", "Filling fastest", 6, 8, kLimit10, R"({"unit":"bytes_per_second"})",
              listOf("volume_growth")}),
      widget({"alerts-open", kAlerting, "Open alerts", "rows", false,
              "What is firing now, worst first, with the value that tripped it."},
             {"alertlist", "Open alerts", 6, 8, kLimit10, "", listOf("open_alerts")}),
      widget({"alerts-rules", kAlerting, "Rule summary", "rows", false,
              "Which rule is noisy, rather than what is broken."},
             {"alertlist", "Firing by rule", 6, 8, kLimit10, "", listOf("rule_summary")}),
      widget(
          {"sla-uptime", kAvailability, "Uptime targets", "rows", false,
           "Each availability target, its percentage and how much of its error budget is "
           "gone."},
          {"topn", "Availability", 6, 6, kLimit10, R"({"unit":"percent"})", listOf("sla_status")}),
      widget({"endpoint-latency", kAvailability, "Probe latency", "lines", true,
              "How long an endpoint takes to answer. Pick the endpoint after adding."},
             {"timeseries", "Probe latency", 6, 8, kLegendList,
              R"({"unit":"milliseconds","min":0})", hostSeries("http.latency_ms")}),
      widget({"cert-expiry", kAvailability, "Certificate expiry", "rows", false,
              "Days left on every watched certificate, soonest first."},
             {"topn", "Certificates expiring", 6, 6, kLimit10, R"({"unit":"count"})",
              listOf("cert_expiry")}),
      widget({"text-heading", kAnnotations, "Heading", "text", false,
              "A title across the grid, to say what the panels under it are for."},
             {"text", "", 12, 2, R"({"mode":"markdown","content":"## Section"})", "", {}}),
      widget({"text-notes", kAnnotations, "Notes", "text", false,
              "Markdown: a runbook link, what the numbers mean, who to call."},
             {"text",
              "Notes",
              4,
              6,
              R"({"mode":"markdown","content":"Escalate to the platform team.\n\n- )"
              R"md([Runbook](https://runbooks.internal.example/fleet)"})md",
              "",
              {}}),
  };
}

}  // namespace

// The local static is built by the first call, and the language makes that safe when several
// threads arrive together. Later calls return a view of the same vector, so spans and entry
// pointers handed out earlier stay valid.
std::span<const PanelWidget> PanelCatalogue() {
  static const std::vector<PanelWidget> catalogue = buildCatalogue();
  return catalogue;
}

// A linear scan is enough for a catalogue this small. The result points into the static vector,
// not into a temporary, so a caller may keep it after the call.
const PanelWidget* LookupWidget(std::string_view id) {
  std::span<const PanelWidget> all = PanelCatalogue();
  auto it = std::find_if(all.begin(), all.end(), [&](const PanelWidget& w) { return w.id == id; });
  return it == all.end() ? nullptr : &*it;
}

std::vector<WidgetGroup> CatalogueByCategory() {
  std::vector<WidgetGroup> groups;
  // The category order drives the outer loop, so the sections follow it even if the entries of one
  // category are scattered through the catalogue. Each widget is copied into its group.
  for (std::string_view category : model::kCategoryOrder) {
    WidgetGroup g{.category = std::string(category)};
    for (const PanelWidget& w : PanelCatalogue()) {
      if (w.category == category) g.widgets.push_back(w);
    }
    // A category without widgets is left out, so the drawer gets no empty section.
    if (!g.widgets.empty()) groups.push_back(std::move(g));
  }
  return groups;
}

int64_t HighestPanelKey(const model::Dashboard& d) {
  // Starting from 0 makes negative keys count for nothing: a lone key of -3 gives 0, and the next
  // panel gets key 1.
  int64_t highest = 0;
  for (const model::Panel& p : d.panels) highest = std::max(highest, p.panel_key);
  return highest;
}

Result<model::Panel*> NewPanelFromWidget(model::Dashboard& d, std::string_view widget_id) {
  const PanelWidget* w = LookupWidget(widget_id);
  // The lookup is settled before anything in the dashboard is touched, which is what keeps it
  // unchanged on an unknown id.
  if (w == nullptr) return Fail(fmt::format("no panel called {} in the library", Quote(widget_id)));
  std::vector<model::Grid> grids;
  grids.reserve(d.panels.size());
  // The occupied cells are collected before the new panel is appended. Afterwards the list would
  // include the new panel's own unset grid, and the placement would have to work around it.
  for (const model::Panel& p : d.panels) grids.push_back(p.grid);
  // Gaps are not filled: keys 1, 2 and 7 give 8, not 3.
  const int64_t key = HighestPanelKey(d) + 1;
  // Appending may reallocate the vector, so a panel pointer returned by an earlier call on the
  // same dashboard must not be used after this one.
  model::Panel& p = d.panels.emplace_back();
  p.panel_key = key;
  p.type = w->type;
  p.title = w->title;
  p.grid = model::Place(grids, w->w, w->h);
  p.options = w->options;
  p.field_config = w->field_config;
  // The targets are copied, so later edits to the panel leave the catalogue as it was.
  p.queries = w->targets;
  return &p;
}

}  // namespace quillfern::store
