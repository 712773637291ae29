// The panel type table, the field units, and the strict readers and checks of a panel's options
// and field configuration.
#include "internal/server/model/panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>

#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"

namespace quillfern::model {
namespace {

// The options records and the field configuration. For the optional members only absence or
// null means "not set"; for the others the zero value means it too.
struct TimeseriesOptions {
  std::string legend;
  bool stack = false;
  std::optional<int64_t> fill_alpha;
  std::optional<bool> show_band;

  // Must name the same keys as read: decode refuses a document holding a key absent from this
  // list, while a key listed here but not read would be accepted and silently dropped.
  static std::vector<std::string_view> keys() {
    return {"legend", "stack", "fill_alpha", "show_band"};
  }
  // Stops at the first member that fails, so a document with several wrong types reports the
  // earliest in this order, not in the document's order.
  Status read(const boost::json::object& o) {
    QF_TRY(json::ReadField(o, "legend", legend));
    QF_TRY(json::ReadField(o, "stack", stack));
    QF_TRY(json::ReadField(o, "fill_alpha", fill_alpha));
    return json::ReadField(o, "show_band", show_band);
  }
};

// Shared by the stat and gauge panels through validateStat, so a reading failure of a gauge is
// also prefixed "stat options: ".
struct StatOptions {
  std::string reducer;
  bool sparkline = false;

  static std::vector<std::string_view> keys() { return {"reducer", "sparkline"}; }
  Status read(const boost::json::object& o) {
    QF_TRY(json::ReadField(o, "reducer", reducer));
    return json::ReadField(o, "sparkline", sparkline);
  }
};

// Shared by the alertlist and topn panels; a reading failure of either is prefixed "list options:
// " rather than with its type name.
struct ListOptions {
  int64_t limit = 0;

  static std::vector<std::string_view> keys() { return {"limit"}; }
  Status read(const boost::json::object& o) { return json::ReadField(o, "limit", limit); }
};

struct TextOptions {
  std::string content;
  std::string mode;

  static std::vector<std::string_view> keys() { return {"content", "mode"}; }
  Status read(const boost::json::object& o) {
    QF_TRY(json::ReadField(o, "content", content));
    return json::ReadField(o, "mode", mode);
  }
};

// One record for every panel type. Colors are checked only for being strings, and their number is
// not compared with the number of thresholds.
struct FieldConfig {
  std::string unit;
  std::optional<int64_t> decimals;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<double> thresholds;
  std::vector<std::string> colors;

  static std::vector<std::string_view> keys() {
    return {"unit", "decimals", "min", "max", "thresholds", "colors"};
  }
  Status read(const boost::json::object& o) {
    QF_TRY(json::ReadField(o, "unit", unit));
    QF_TRY(json::ReadField(o, "decimals", decimals));
    QF_TRY(json::ReadField(o, "min", min));
    QF_TRY(json::ReadField(o, "max", max));
    QF_TRY(json::ReadField(o, "thresholds", thresholds));
    return json::ReadField(o, "colors", colors);
  }
};

// Reads the first JSON value of doc into rec, refusing keys rec does not know. An empty
// document and null leave rec unset. Failures are "<what>: <reader's message>"; text after the
// first value is not looked at (the save refuses it when it compacts the document).
template <class R>
Status decode(std::string_view doc, std::string_view what, R& rec) {
  // Handled before the parser is called, so an empty document counts as "nothing set" and rec
  // keeps its member defaults.
  if (doc.empty()) return {};
  const auto fail = [what](const Error& e) {
    return Fail(Error(fmt::format("{}: {}", what, e.text())));
  };
  Result<json::FirstValue> first = json::ParseFirst(doc);
  if (!first) return fail(first.error());
  // Null is let through before the object check; a number or an array goes on to AsObject and
  // fails there.
  if (first->value.is_null()) return {};
  Result<const boost::json::object*> o = json::AsObject(first->value);
  if (!o) return fail(o.error());
  // Runs before any member is read, so {"limit": "5", "rows": 3} reports the unknown key "rows"
  // and not the wrong type of limit.
  if (Status st = json::RejectUnknown(**o, R::keys()); !st) return fail(st.error());
  if (Status st = rec.read(**o); !st) return fail(st.error());
  return {};
}

// %v of a list of numbers: "[10 5]".
std::string numberList(const std::vector<double>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    // The space goes before every element but the first, so an empty list gives "[]".
    if (i > 0) out += ' ';
    out += text::FormatFloat(xs[i]);
  }
  return out + "]";
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

Status validateTimeseries(std::string_view options) {
  TimeseriesOptions o;
  QF_TRY(decode(options, "timeseries options", o));
  // The empty text is allowed because an absent legend leaves the member empty. The comparison is
  // exact, so "List" fails.
  if (!oneOf(o.legend, {"", "list", "table", "none"}))
    return Fail(fmt::format("legend must be list, table or none, got {}", Quote(o.legend)));
  // The bounds are read only when a value is present; 0 and 100 both pass.
  if (o.fill_alpha && (*o.fill_alpha < 0 || *o.fill_alpha > 100))
    return Fail(fmt::format("fill_alpha must be 0-100, got {}", *o.fill_alpha));
  return {};
}

Status validateStat(std::string_view options) {
  StatOptions o;
  QF_TRY(decode(options, "stat options", o));
  if (!oneOf(o.reducer, {"", "last", "min", "max", "avg", "sum"}))
    return Fail(
        fmt::format("reducer must be last, min, max, avg or sum, got {}", Quote(o.reducer)));
  return {};
}

Status validateLimit(std::string_view options) {
  ListOptions o;
  QF_TRY(decode(options, "list options", o));
  // An absent limit stays 0 and passes, the same as an explicit 0.
  if (o.limit < 0 || o.limit > 100)
    return Fail(fmt::format("limit must be 0-100, got {}", o.limit));
  return {};
}

// In bytes of the decoded content, not of the JSON document around it.
constexpr size_t kMaxTextContent = 8192;

Status validateText(std::string_view options) {
  TextOptions o;
  QF_TRY(decode(options, "text options", o));
  if (!oneOf(o.mode, {"", "plain", "markdown"}))
    return Fail(fmt::format("mode must be plain or markdown, got {}", Quote(o.mode)));
  if (o.content.size() > kMaxTextContent)
    return Fail(
        fmt::format("text content is {} bytes, limit is {}", o.content.size(), kMaxTextContent));
  return {};
}

// KnownUnits returns this order, so moving an entry changes what the editor gets. The empty entry
// is also what lets a configuration without a unit pass.
constexpr std::array<std::string_view, 8> kUnits = {
    "",        "percent",      "bytes", "bytes_per_second",
    "seconds", "milliseconds", "count", "ops_per_second"};

Status validateFieldConfig(std::string_view field_config) {
  FieldConfig c;
  QF_TRY(decode(field_config, "field config", c));
  if (std::find(kUnits.begin(), kUnits.end(), c.unit) == kUnits.end())
    return Fail(fmt::format("unknown unit {}", Quote(c.unit)));
  // Either bound may stand alone. Written as "not below" so that equal bounds fail too: 5 and 5
  // would leave an empty range.
  if (c.min && c.max && !(*c.min < *c.max))
    return Fail(fmt::format("min ({}) must be below max ({})", text::FormatFloat(*c.min),
                            text::FormatFloat(*c.max)));
  if (c.decimals && (*c.decimals < 0 || *c.decimals > 10))
    return Fail(fmt::format("decimals must be 0-10, got {}", *c.decimals));
  // Starts at the second element, so an empty list and a single threshold pass. Each value must be
  // strictly above its predecessor: [1, 2.5, 2] fails at index 2, and the message shows the whole
  // list.
  for (size_t i = 1; i < c.thresholds.size(); ++i) {
    if (!(c.thresholds[i] > c.thresholds[i - 1]))
      return Fail(fmt::format("thresholds must ascend, got {}", numberList(c.thresholds)));
  }
  return {};
}

// The table, in type-name order.
constexpr std::array<PanelSpec, 6> kPanels = {{
    {"alertlist", "Alert list", 6, 8, 3, 4, true, validateLimit},
    {"gauge", "Gauge", 3, 5, 2, 4, true, validateStat},
    {"stat", "Single stat", 2, 4, 1, 3, true, validateStat},
    {"text", "Text", 6, 4, 1, 2, false, validateText},
    {"timeseries", "Time series", 6, 8, 2, 4, true, validateTimeseries},
    {"topn", "Top N", 6, 8, 3, 4, true, validateLimit},
}};

// The type names sorted ascending and joined by ", ", for the unknown-type message.
std::string panelTypeNames() {
  std::string out;
  // Nothing is sorted here: the message is in order only because kPanels is kept in type-name
  // order.
  for (const PanelSpec& p : kPanels) {
    if (!out.empty()) out += ", ";
    out += p.type;
  }
  return out;
}

}  // namespace

const PanelSpec* LookupPanel(std::string_view type) {
  for (const PanelSpec& p : kPanels) {
    // The pointer is into the constant table, so it stays valid for the whole run and must not be
    // freed.
    if (p.type == type) return &p;
  }
  return nullptr;
}

std::vector<PanelSpec> PanelTypes() {
  // Sorts a copy, because kPanels itself has to stay in type-name order for the unknown-type
  // message.
  std::vector<PanelSpec> out(kPanels.begin(), kPanels.end());
  std::sort(out.begin(), out.end(),
            [](const PanelSpec& a, const PanelSpec& b) { return a.label < b.label; });
  return out;
}

std::vector<std::string> KnownUnits() { return {kUnits.begin(), kUnits.end()}; }

Status ValidatePanelOptions(std::string_view type, std::string_view options,
                            std::string_view field_config) {
  // The type comes first because the entry holds the options check to run; without one there is
  // nothing to judge the options by.
  const PanelSpec* spec = LookupPanel(type);
  if (spec == nullptr)
    return Fail(fmt::format("unknown panel type {} (known: {})", Quote(type), panelTypeNames()));
  // Before the options, so a topn panel with unit "furlongs" and limit 500 reports only the unit.
  QF_TRY(validateFieldConfig(field_config));
  // Called without a null check: every entry of kPanels sets validate, and a new entry must do so
  // too.
  return spec->validate(options);
}

}  // namespace quillfern::model
