// The JSON form of the dashboard records, in both file formats on reading, and the check of a
// query target.
#include "internal/server/model/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdint>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {
namespace {

// Reads a member that holds raw JSON: its text, "null" included; absent leaves out as it is.
void readRaw(const boost::json::object& o, std::string_view key, std::string& out) {
  if (const boost::json::value* v = json::Find(o, key)) out = RawJSON(*v);
}

// Only the empty string means absent. The text "null" is not empty, so a null that was read is
// written again as null.
void writeRaw(json::Writer& w, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  w.Key(key).Raw(raw);
}
// Zero stands for unset, so the key is left out; on reading, the absent key leaves the member at
// its default of 0.
void writeInt(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void writeTags(json::Writer& w, const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  w.Key("tags").BeginArray();
  for (const std::string& t : tags) w.String(t);
  w.EndArray();
}

// Shared by the stored spec and the flat target. An absent key leaves the member as it was, which
// lets a nested query be laid over keys already read. Reading stops at the first failure, with the
// earlier members already changed.
Status readSpecKeys(const boost::json::object& o, QuerySpec& q) {
  QF_TRY(json::ReadField(o, "ref", q.ref));
  QF_TRY(json::ReadField(o, "kind", q.kind));
  QF_TRY(json::ReadField(o, "host_id", q.host_id));
  QF_TRY(json::ReadField(o, "host", q.host));
  QF_TRY(json::ReadField(o, "metric", q.metric));
  QF_TRY(json::ReadField(o, "subkey", q.subkey));
  return json::ReadField(o, "limit", q.limit);
}

// Turns a panel id into its number. Empty text gives 0 without an error; other text must parse as
// a whole, so "+4" gives 4 and " 3" fails.
Result<int64_t> panelKey(const boost::json::value& id) {
  if (id.is_string()) {
    std::string_view s(id.get_string().data(), id.get_string().size());
    if (s.empty()) return int64_t{0};
    Result<int64_t> n = text::ParseInt64(s);
    if (!n)
      return Fail(Error(json::kInvalid, fmt::format("panel id {} is not a number", Quote(s))));
    return *n;
  }
  if (id.is_int64()) return id.get_int64();
  // The range is checked before the cast, so a number above INT64_MAX ends in the error below and
  // does not wrap to a negative key. A fraction such as 1.5 matches neither integer test and ends
  // there too.
  if (id.is_uint64() && id.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(id.get_uint64());
  return Fail(Error(json::kInvalid,
                    fmt::format("panel id must be a string or a number, got {}", RawJSON(id))));
}

// An absent or null grid is no error and leaves g untouched, so the caller can try another key
// afterwards.
Status readGrid(const boost::json::object& o, std::string_view key, Grid& g) {
  const boost::json::value* v = json::Find(o, key);
  if (v == nullptr || v->is_null()) return {};
  // Adds the key to the error, so that a bad coordinate is reported under "gridPos" or "grid",
  // whichever was being read.
  const auto wrap = [key](Error e) { return Fail(std::move(e).Wrap("field " + Quote(key))); };
  Result<const boost::json::object*> go = json::AsObject(*v);
  if (!go) return wrap(go.error());
  // The pairs hold pointers into g, so each coordinate is stored as it is read; a failure at "w"
  // leaves x and y already set.
  for (auto [name, field] : {std::pair{"x", &g.x}, {"y", &g.y}, {"w", &g.w}, {"h", &g.h}}) {
    if (Status st = json::ReadField(**go, name, *field); !st) return wrap(st.error());
  }
  return {};
}

Status decodeVariable(const boost::json::value& v, Variable& var, bool strict) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  // The keys are checked before any member is read, so an unknown key leaves var unchanged. The
  // list has to match the reads below: a key read there but missing here would work in a request
  // body and be refused in a file.
  if (strict) {
    QF_TRY(json::RejectUnknown(*o, {"name", "label", "type", "resolver", "resolver_arg", "multi",
                                    "include_all", "all_value", "current", "options"}));
  }
  QF_TRY(json::ReadField(*o, "name", var.name));
  QF_TRY(json::ReadField(*o, "label", var.label));
  QF_TRY(json::ReadField(*o, "type", var.type));
  QF_TRY(json::ReadField(*o, "resolver", var.resolver));
  QF_TRY(json::ReadField(*o, "resolver_arg", var.resolver_arg));
  QF_TRY(json::ReadField(*o, "multi", var.multi));
  QF_TRY(json::ReadField(*o, "include_all", var.include_all));
  QF_TRY(json::ReadField(*o, "all_value", var.all_value));
  readRaw(*o, "current", var.current);
  readRaw(*o, "options", var.options);
  return {};
}

// Reads both request bodies and files; strict decides whether unknown keys fail. Members are
// written into d one after another, so after an error d may be partly changed and should not be
// used as a whole record.
Status decodeDashboard(const boost::json::value& v, Dashboard& d, bool strict) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  if (strict) {
    // Local members such as is_system are not in this list and are not read below either. A file
    // that carries one is refused, and a request body that carries one has no effect on the
    // record.
    QF_TRY(json::RejectUnknown(
        *o, {"uid", "title", "description", "format_version", "revision", "time_from", "time_to",
             "refresh_seconds", "crosshair_sync", "derived_from_uid", "derived_from_version",
             "tags", "panels", "variables"}));
  }
  QF_TRY(json::ReadField(*o, "uid", d.uid));
  QF_TRY(json::ReadField(*o, "title", d.title));
  QF_TRY(json::ReadField(*o, "description", d.description));
  QF_TRY(json::ReadField(*o, "format_version", d.format_version));
  QF_TRY(json::ReadField(*o, "revision", d.revision));
  QF_TRY(json::ReadField(*o, "time_from", d.time_from));
  QF_TRY(json::ReadField(*o, "time_to", d.time_to));
  QF_TRY(json::ReadField(*o, "refresh_seconds", d.refresh_seconds));
  QF_TRY(json::ReadField(*o, "crosshair_sync", d.crosshair_sync));
  QF_TRY(json::ReadField(*o, "derived_from_uid", d.derived_from_uid));
  QF_TRY(json::ReadField(*o, "derived_from_version", d.derived_from_version));
  QF_TRY(json::ReadField(*o, "tags", d.tags));
  // Panels are decoded without the strict flag, so unknown keys inside them and their targets are
  // ignored in files too.
  QF_TRY(json::ReadField(*o, "panels", d.panels));
  // Read by hand because strict has to reach each variable; the public Decode for a variable
  // passes false. An absent key keeps the list d already has, while null empties it.
  const boost::json::value* vars = json::Find(*o, "variables");
  if (vars == nullptr) return {};
  const auto wrap = [](Error e) { return Fail(std::move(e).Wrap("field \"variables\"")); };
  if (vars->is_null()) {
    d.variables.clear();
    return {};
  }
  Result<const boost::json::array*> a = json::AsArray(*vars);
  if (!a) return wrap(a.error());
  // The variables are decoded into a fresh list that replaces the old one only after the last has
  // succeeded. They start from default values, so nothing carries over from the variables d held
  // before.
  std::vector<Variable> out((*a)->size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Errors are wrapped from the inside out, which gives texts such as: field "variables": index
    // 0: json: unknown field "id".
    if (Status st = decodeVariable((**a)[i], out[i], strict); !st)
      return wrap(std::move(st).error().Wrap(fmt::format("index {}", i)));
  }
  d.variables = std::move(out);
  return {};
}

}  // namespace

// The value is written anew, not copied from its source text, so spacing is lost and 2.50 comes
// out as 2.5. Key order survives because of kAsRead.
std::string RawJSON(const boost::json::value& v) {
  std::string out;
  json::Writer w(out, {.html_safe = false});
  json::WriteValue(w, v, json::KeyOrder::kAsRead);
  return out;
}

// Unlike the target below, this form keeps the declaration order of the members. Only "kind" is
// written when empty, so a default spec gives {"kind":""}.
void WriteJSON(json::Writer& w, const QuerySpec& q) {
  w.BeginObject();
  w.NonEmptyMember("ref", q.ref);
  w.Key("kind").String(q.kind);
  writeInt(w, "host_id", q.host_id);
  w.NonEmptyMember("host", q.host);
  w.NonEmptyMember("metric", q.metric);
  w.NonEmptyMember("subkey", q.subkey);
  writeInt(w, "limit", q.limit);
  w.EndObject();
}

// The calls follow the ascending order of the keys by hand, so a new key has to be put at its
// place in the alphabet. "ref" comes from q.ref_id, not from the spec's own ref, which decoding
// leaves empty.
void WriteJSON(json::Writer& w, const PanelQuery& q) {
  const QuerySpec& s = q.spec;
  w.BeginObject();
  if (q.hidden) w.Key("hidden").Bool(true);
  w.NonEmptyMember("host", s.host);
  writeInt(w, "host_id", s.host_id);
  w.Key("kind").String(s.kind);
  writeInt(w, "limit", s.limit);
  w.NonEmptyMember("metric", s.metric);
  w.NonEmptyMember("ref", q.ref_id);
  w.NonEmptyMember("subkey", s.subkey);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Panel& p) {
  w.BeginObject();
  // The id in JSON is the panel key as text, not the row id; panelKey turns the text back into the
  // number.
  w.Key("id").String(std::to_string(p.panel_key));
  w.Key("type").String(p.type);
  w.NonEmptyMember("title", p.title);
  w.NonEmptyMember("description", p.description);
  // Written even when all four numbers are 0. Reading such a grid makes Decode look for the older
  // "grid" key, and without one the grid stays zero.
  w.Key("gridPos").BeginObject();
  w.Key("x").Int(p.grid.x).Key("y").Int(p.grid.y).Key("w").Int(p.grid.w).Key("h").Int(p.grid.h);
  w.EndObject();
  w.NonEmptyMember("repeat_var", p.repeat_var);
  writeRaw(w, "options", p.options);
  writeRaw(w, "field_config", p.field_config);
  if (!p.queries.empty()) {
    w.Key("targets").BeginArray();
    // The order of the array is the only trace of a target's position, since ord is not written.
    for (const PanelQuery& q : p.queries) WriteJSON(w, q);
    w.EndArray();
  }
  w.EndObject();
}

// Binds the names a template may use to the members behind them. These names are separate from the
// JSON keys, so renaming a member does not change them.
void TemplateMembers(tmpl::Members<Dashboard>& m) {
  m.Field("UID", &Dashboard::uid);
  m.Field("Title", &Dashboard::title);
  m.Field("Description", &Dashboard::description);
  m.Field("IsSystem", &Dashboard::is_system);
  m.Field("TimeFrom", &Dashboard::time_from);
  m.Field("TimeTo", &Dashboard::time_to);
  m.Field("RefreshSeconds", &Dashboard::refresh_seconds);
  m.Field("CrosshairSync", &Dashboard::crosshair_sync);
  m.Field("Tags", &Dashboard::tags);
  // Computed from the list, because a dashboard holds no count of its own; the summary below has
  // it as a field. The cast gives both the same signed type.
  m.Method("PanelCount", [](const Dashboard& d) { return static_cast<int64_t>(d.panels.size()); });
}

void TemplateMembers(tmpl::Members<DashboardSummary>& m) {
  m.Field("UID", &DashboardSummary::uid);
  m.Field("Title", &DashboardSummary::title);
  m.Field("Description", &DashboardSummary::description);
  m.Field("IsSystem", &DashboardSummary::is_system);
  m.Field("Tags", &DashboardSummary::tags);
  m.Field("PanelCount", &DashboardSummary::panel_count);
  m.Field("UpdatedAt", &DashboardSummary::updated_at);
}

void WriteJSON(json::Writer& w, const Variable& v) {
  w.BeginObject();
  w.Key("name").String(v.name);
  w.NonEmptyMember("label", v.label);
  w.Key("type").String(v.type);
  w.NonEmptyMember("resolver", v.resolver);
  w.NonEmptyMember("resolver_arg", v.resolver_arg);
  // A false flag is left out, and reading an absent flag leaves the default, false.
  if (v.multi) w.Key("multi").Bool(true);
  if (v.include_all) w.Key("include_all").Bool(true);
  w.NonEmptyMember("all_value", v.all_value);
  writeRaw(w, "current", v.current);
  writeRaw(w, "options", v.options);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Dashboard& d) {
  w.BeginObject();
  w.Key("uid").String(d.uid);
  w.Key("title").String(d.title);
  w.NonEmptyMember("description", d.description);
  w.Key("format_version").Int(d.format_version);
  w.Key("revision").Int(d.revision);
  w.Key("time_from").String(d.time_from);
  w.Key("time_to").String(d.time_to);
  // Tests whether a value is present, not whether it is above 0: an interval of 0 is written as 0
  // and stays distinct from an absent one.
  if (d.refresh_seconds) w.Key("refresh_seconds").Int(*d.refresh_seconds);
  w.Key("crosshair_sync").Int(d.crosshair_sync);
  w.NonEmptyMember("derived_from_uid", d.derived_from_uid);
  if (d.derived_from_version) w.Key("derived_from_version").Int(*d.derived_from_version);
  writeTags(w, d.tags);
  w.Key("panels");
  // The key is written even without panels, and then holds null instead of an empty array.
  if (d.panels.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Panel& p : d.panels) WriteJSON(w, p);
    w.EndArray();
  }
  if (!d.variables.empty()) {
    w.Key("variables").BeginArray();
    for (const Variable& v : d.variables) WriteJSON(w, v);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DashboardSummary& s) {
  w.BeginObject();
  w.Key("uid").String(s.uid);
  w.Key("title").String(s.title);
  w.NonEmptyMember("description", s.description);
  w.Key("is_system").Bool(s.is_system);
  writeTags(w, s.tags);
  w.Key("panel_count").Int(s.panel_count);
  w.Key("updated_at").Int(s.updated_at);
  w.EndObject();
}

Status Decode(const boost::json::value& v, QuerySpec& q) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  return readSpecKeys(*o, q);
}

// Reads the flat target first and falls back to the older nested form, so one reader serves both.
Status Decode(const boost::json::value& v, PanelQuery& q) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(readSpecKeys(*o, q.spec));
  // Saved before the nested query is read, because that query may hold a "ref" of its own which
  // would overwrite the spec's. With "ref":"A" outside and "ref":"Q" inside, the target keeps "A".
  q.ref_id = q.spec.ref;
  QF_TRY(json::ReadField(*o, "hidden", q.hidden));
  if (q.ref_id.empty()) QF_TRY(json::ReadField(*o, "ref_id", q.ref_id));
  // The nested query counts only when the top level named no kind. Its keys are laid over those
  // already read: a limit of 2 outside and 7 inside gives 7, while an outer limit stays if the
  // inner one is absent.
  if (const boost::json::value* nested = json::Find(*o, "query");
      q.spec.kind.empty() && nested != nullptr && !nested->is_null()) {
    if (Status st = Decode(*nested, q.spec); !st)
      return Fail(std::move(st).error().Wrap(fmt::format("target {}", Quote(q.ref_id))));
  }
  // The label now lives in ref_id alone. Left in place, a copy here would make a decoded target
  // differ from the equal one that was written.
  q.spec.ref.clear();
  return {};
}

Status Decode(const boost::json::value& v, Panel& p) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  const boost::json::value* id = json::Find(*o, "id");
  // Presence decides here, not content: "id":"" gives key 0 even when "panel_key" holds 3, whereas
  // a null id lets "panel_key" be read.
  if (id != nullptr && !id->is_null()) {
    QF_ASSIGN_OR_RETURN(p.panel_key, panelKey(*id));
  } else {
    QF_TRY(json::ReadField(*o, "panel_key", p.panel_key));
  }
  QF_TRY(json::ReadField(*o, "type", p.type));
  QF_TRY(json::ReadField(*o, "title", p.title));
  QF_TRY(json::ReadField(*o, "description", p.description));
  QF_TRY(readGrid(*o, "gridPos", p.grid));
  // The whole grid is compared with zero, so a gridPos with only w set to 1 counts as given and
  // "grid" is not consulted.
  if (p.grid == Grid{}) QF_TRY(readGrid(*o, "grid", p.grid));
  QF_TRY(json::ReadField(*o, "repeat_var", p.repeat_var));
  readRaw(*o, "options", p.options);
  readRaw(*o, "field_config", p.field_config);
  QF_TRY(json::ReadField(*o, "targets", p.queries));
  // Both keys use the same target reader, so a panel may mix the older list name with flat
  // targets, or the newer name with nested ones.
  if (p.queries.empty()) QF_TRY(json::ReadField(*o, "queries", p.queries));
  return {};
}

Status Decode(const boost::json::value& v, Variable& var) { return decodeVariable(v, var, false); }

Status Decode(const boost::json::value& v, Dashboard& d) { return decodeDashboard(v, d, false); }

Status DecodeDashboardFile(const boost::json::value& v, Dashboard& d) {
  return decodeDashboard(v, d, true);
}

// The checks run in order and the first failure is returned. The kind comes before the limit, so
// an unknown kind with a limit of 500 is reported as an unknown kind.
Status ValidateQuerySpec(const QuerySpec& q) {
  if (q.kind.empty()) return Fail("pick what this panel should show");
  if (q.kind == "top_hosts") {
    if (q.metric.empty()) return Fail("pick a metric to rank hosts by");
    // A metric with a dollar sign anywhere is taken as a variable reference and skips the lookup,
    // since its value is not known here.
    if (q.metric.find('$') == std::string::npos &&
        std::find(kRankableMetrics.begin(), kRankableMetrics.end(), q.metric) ==
            kRankableMetrics.end()) {
      return Fail(fmt::format(
          "hosts cannot be ranked by {} — it is not one of the values kept in host_current",
          Quote(q.metric)));
    }
  } else if (q.kind == "host_series") {
    if (q.metric.empty()) return Fail("pick a metric");
    // An id of 0 or below counts as no host, so -1 without a name fails just as an empty spec
    // does.
    if (q.host_id <= 0 && q.host.empty()) return Fail("pick a host, or use a variable");
  } else if (std::find(kQueryKinds.begin(), kQueryKinds.end(), q.kind) == kQueryKinds.end()) {
    return Fail(fmt::format("unknown query kind {}", Quote(q.kind)));
  }
  // Both ends are allowed; 0 is also the value of a spec that sets no limit.
  if (q.limit < 0 || q.limit > 100)
    return Fail(fmt::format("limit must be 0-100, got {}", q.limit));
  return {};
}

}  // namespace quillfern::model
