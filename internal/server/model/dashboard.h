// The dashboard records and their JSON form, which is also the dashboard file (format version
// 2, and the field names of version 1 on reading) and the "dashboards" section of the
// configuration bundle: a dashboard with its panels, each panel's query targets and the
// dashboard's variables, the list line of a dashboard, and the check of a query target that the
// editor runs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/grid.h"

namespace boost::json {
class value;
}
namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// The format version of the dashboards written here; files of version 1 are read too.
inline constexpr int64_t kDashboardFormatVersion = 2;

// What a query target can ask for, in the order the editor lists them.
inline constexpr std::array<std::string_view, 8> kQueryKinds = {
    "top_hosts",   "host_series",  "top_volumes", "volume_growth",
    "open_alerts", "rule_summary", "sla_status",  "cert_expiry"};
// The current host values that hosts can be ranked by ("top_hosts").
inline constexpr std::array<std::string_view, 4> kRankableMetrics = {
    "cpu.usage_pct", "mem.used_pct", "swap.used_pct", "load.per_core"};

// The built-in resolvers of "query" variables, sorted.
inline constexpr std::array<std::string_view, 5> kVariableResolvers = {"hosts", "interfaces",
                                                                       "metrics", "mounts", "tags"};

// What one target asks for; its meaning per kind is the query engine's. JSON (keys in this
// order, all but "kind" left out when empty or 0): "ref", "kind", "host_id", "host", "metric",
// "subkey", "limit"; this is also the stored query_json.
struct QuerySpec {
  std::string ref{};  // the caller's label in a query request; empty in a stored target
  std::string kind{};
  int64_t host_id = 0;
  std::string host{};  // a host name or a variable reference such as "$host"
  std::string metric{};
  std::string subkey{};
  int64_t limit = 0;

  bool operator==(const QuerySpec&) const = default;
};

// One target of a panel. JSON: one flat object of the spec's keys with "ref" (the reference,
// when set) and "hidden": true (only when hidden), keys in ascending order.
struct PanelQuery {
  int64_t id = 0;  // row id; not in JSON
  std::string ref_id{};
  bool hidden = false;
  int64_t ord = 0;  // position in the panel's list; not in JSON
  QuerySpec spec{};

  bool operator==(const PanelQuery&) const = default;
};

// One panel. JSON: "id" (the panel key as decimal text), "type", "title", "description",
// "gridPos", "repeat_var", "options", "field_config", "targets"; all but "id", "type" and
// "gridPos" left out when empty.
struct Panel {
  int64_t id = 0;         // row id; not in JSON
  int64_t panel_key = 0;  // stable number within the dashboard
  std::string type{};
  std::string title{};
  std::string description{};
  Grid grid{};
  std::optional<int64_t> parent_panel_id{};  // read from the row, never written back
  std::string repeat_var{};
  std::string options{};       // raw JSON; empty: none
  std::string field_config{};  // raw JSON; empty: none
  std::vector<PanelQuery> queries{};

  bool operator==(const Panel&) const = default;
};

// One dashboard variable. JSON: "name", "label", "type", "resolver", "resolver_arg", "multi",
// "include_all", "all_value", "current", "options"; all but "name" and "type" left out when
// empty.
struct Variable {
  int64_t id = 0;  // row id; not in JSON
  std::string name{};
  std::string label{};
  std::string type{};  // "query", "custom", "constant" or "textbox"
  std::string resolver{};
  std::string resolver_arg{};
  bool multi = false;
  bool include_all = false;
  std::string all_value{};
  std::string current{};  // raw JSON; empty: none
  std::string options{};  // raw JSON; empty: none
  int64_t ord = 0;        // position; not in JSON

  bool operator==(const Variable&) const = default;
};

// One saved dashboard. JSON: "uid", "title", "description", "format_version", "revision",
// "time_from", "time_to", "refresh_seconds", "crosshair_sync", "derived_from_uid",
// "derived_from_version", "tags", "panels" (null when there are none), "variables";
// description, refresh, lineage, tags and variables are left out when empty or absent. Row id,
// shipped flag, owner, folder and times are local and never part of it.
struct Dashboard {
  int64_t id = 0;
  std::string uid{};  // portable identity across export and import
  std::string title{};
  std::string description{};
  bool is_system = false;  // shipped: read-only and not deletable
  std::optional<int64_t> owner_user_id{};
  std::optional<int64_t> folder_id{};
  int64_t format_version = 0;
  int64_t revision = 0;
  std::string time_from{};  // time expressions of the default range ("now-6h", "now")
  std::string time_to{};
  std::optional<int64_t> refresh_seconds{};  // absent: refresh by hand only
  int64_t crosshair_sync = 0;                // 0 off, 1 crosshair, 2 crosshair and tooltip
  std::string derived_from_uid{};
  std::optional<int64_t> derived_from_version{};
  std::vector<std::string> tags{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::vector<Panel> panels{};
  std::vector<Variable> variables{};

  bool operator==(const Dashboard&) const = default;
};

// One line of the dashboard list. JSON: "uid", "title", "description" (left out when empty),
// "is_system", "tags" (left out when empty), "panel_count", "updated_at".
struct DashboardSummary {
  int64_t id = 0;  // not in JSON
  std::string uid{};
  std::string title{};
  std::string description{};
  bool is_system = false;
  std::vector<std::string> tags{};
  int64_t panel_count = 0;
  int64_t updated_at = 0;
};

void WriteJSON(json::Writer& w, const QuerySpec& q);
void WriteJSON(json::Writer& w, const PanelQuery& q);
void WriteJSON(json::Writer& w, const Panel& p);
void WriteJSON(json::Writer& w, const Variable& v);
void WriteJSON(json::Writer& w, const Dashboard& d);
void WriteJSON(json::Writer& w, const DashboardSummary& s);

// UID, Title, Description, IsSystem, TimeFrom, TimeTo, RefreshSeconds, CrosshairSync, Tags,
// PanelCount.
void TemplateMembers(tmpl::Members<Dashboard>& m);
// UID, Title, Description, IsSystem, Tags, PanelCount, UpdatedAt.
void TemplateMembers(tmpl::Members<DashboardSummary>& m);

// The QuerySpec keys onto q; unknown keys are ignored.
Status Decode(const boost::json::value& v, QuerySpec& q);
// A target, in either format: the spec's keys at the top level, "ref" (else "ref_id") and
// "hidden"; when "kind" is empty, a nested "query" object (version 1) is read over the spec
// ("target %q: <cause>" on failure). The spec's own ref is cleared. Unknown keys are ignored.
Status Decode(const boost::json::value& v, PanelQuery& q);
// A panel, in either format: "id" as decimal text or a whole number ("panel id %q is not a
// number", "panel id must be a string or a number, got <raw JSON>"), else "panel_key"; "grid"
// when "gridPos" is absent or all zero; "queries" when "targets" is absent or empty. Unknown
// keys are ignored.
Status Decode(const boost::json::value& v, Panel& p);
// A variable; unknown keys are ignored.
Status Decode(const boost::json::value& v, Variable& var);
// A dashboard (a request body); unknown keys are ignored at every level.
Status Decode(const boost::json::value& v, Dashboard& d);
// A dashboard file: as Decode, but a key the record does not know at the dashboard level or
// inside a variable fails (json::kUnknownField, `json: unknown field "x"`); panels and targets
// ignore unknown keys.
Status DecodeDashboardFile(const boost::json::value& v, Dashboard& d);

// The check of the editor's target form (saves do not run it): a kind is picked and known,
// "top_hosts" ranks by a rankable value or a variable, "host_series" names a metric and a host
// (an id above 0, a name or a variable), and the limit lies in 0..100. The texts are the ones
// the editor shows.
Status ValidateQuerySpec(const QuerySpec& q);

// The text of a decoded JSON value with the keys of its objects in their order, without
// insignificant white space and without HTML escaping.
std::string RawJSON(const boost::json::value& v);

}  // namespace quillfern::model
