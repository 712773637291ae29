// Dashboards in the fleet database: the checks and normalisation of a save, whole saves with a
// revision check, reads, clones with lineage, imports and deletes.
#include "internal/server/store/dashboards.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <map>
#include <set>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/model/grid.h"
#include "internal/server/model/panel.h"

namespace quillfern::store {
namespace {

using model::Dashboard;
using model::DashboardSummary;
using model::Panel;
using model::PanelQuery;
using model::Variable;

constexpr int64_t kMinRefreshSeconds = 5;

// Puts ", " before every name but the first, since out is still empty only then; {"a", "b"} gives
// "a, b".
std::string joined(const auto& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Checks the type, its resolver and the options document, in that order. Only a query variable may
// name a resolver, and it has to be one in kVariableResolvers; on the other three types a resolver
// left behind after a change of type fails the save. The messages carry no variable name, because
// prepareVariables wraps them with it.
Status validateVariable(const Variable& v) {
  if (v.type == "query") {
    const auto& known = model::kVariableResolvers;
    if (std::find(known.begin(), known.end(), v.resolver) == known.end())
      return Fail(fmt::format("unknown resolver {} (known: {})", Quote(v.resolver), joined(known)));
  } else if (v.type == "custom" || v.type == "constant" || v.type == "textbox") {
    if (!v.resolver.empty()) return Fail(fmt::format("a {} variable has no resolver", v.type));
  } else {
    return Fail(
        fmt::format("type must be query, custom, constant or textbox, got {}", Quote(v.type)));
  }
  // Empty options pass here because prepareVariables turns them into "[]" afterwards. Anything
  // else has to parse, whatever the variable's type.
  if (!v.options.empty() && !json::Parse(v.options)) return Fail("options is not valid JSON");
  return {};
}

// The keys the panels of one save hold, and the smallest key that may be free: every key below
// it is taken, so the search for a free key goes on from there instead of from 1 each time
// (which took time quadratic in the number of panels).
struct PanelKeys {
  // Keys are only ever added during a save. That is what lets free_from move forward without going
  // back, so removing a key from the set would break the search.
  std::set<int64_t> taken;
  int64_t free_from = 1;
};

// The smallest key from 1 up that no earlier panel holds, unless the panel's own key is
// positive and free.
int64_t nextPanelKey(int64_t key, PanelKeys& keys) {
  if (key > 0 && !keys.taken.contains(key)) return key;
  while (keys.taken.contains(keys.free_from)) ++keys.free_from;
  return keys.free_from;
}

// Normalises one panel in place; n is its position counted from 1 and serves only the messages.
// The type is looked up first because the option check, the need for a query and the minimum size
// all depend on it. A failure can leave the panel partly changed.
Status preparePanel(Panel& p, size_t n, PanelKeys& keys) {
  const model::PanelSpec* spec = model::LookupPanel(p.type);
  if (spec == nullptr) return Fail(fmt::format("panel {}: unknown type {}", n, Quote(p.type)));
  // The options and field configuration are checked as they came in, before empty ones are
  // replaced by "{}" below.
  if (Status st = model::ValidatePanelOptions(p.type, p.options, p.field_config); !st)
    return Fail(std::move(st).error().Wrap(fmt::format("panel {} ({})", n, p.type)));
  if (spec->needs_query && p.queries.empty())
    return Fail(fmt::format("panel {} ({}): needs at least one query", n, p.type));
  p.panel_key = nextPanelKey(p.panel_key, keys);
  keys.taken.insert(p.panel_key);
  // Sizes below the type's minimum are raised, not refused. A wider or taller panel may now
  // overlap its neighbours, which is why prepareForSave packs the layout only after every panel
  // has been through here.
  p.grid.w = std::max<int64_t>(p.grid.w, spec->min_w);
  p.grid.h = std::max<int64_t>(p.grid.h, spec->min_h);
  QF_ASSIGN_OR_RETURN(p.options, compactJSON(p.options, "{}"), fmt::format("panel {} options", n));
  QF_ASSIGN_OR_RETURN(p.field_config, compactJSON(p.field_config, "{}"),
                      fmt::format("panel {} field config", n));
  // The set belongs to one panel, so two panels may both have a target "A".
  std::set<std::string, std::less<>> refs;
  for (size_t k = 0; k < p.queries.size(); ++k) {
    PanelQuery& q = p.queries[k];
    // The letter comes from the position, not from the letters still free: three targets without a
    // reference become A, B, C, while "B" followed by an empty one gives B twice and fails as a
    // duplicate.
    if (q.ref_id.empty()) q.ref_id = refLetter(k);
    if (!refs.insert(q.ref_id).second)
      return Fail(fmt::format("panel {}: duplicate query ref {}", n, Quote(q.ref_id)));
  }
  return {};
}

// Normalises the variables in order and stops at the first failure, leaving the earlier ones
// already changed. Names are trimmed before they are compared, so "host" and " host " count as
// duplicates, while "Host" and "host" differ.
Status prepareVariables(std::vector<Variable>& vars) {
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < vars.size(); ++i) {
    Variable& v = vars[i];
    v.name = std::string(text::TrimSpace(v.name));
    if (v.name.empty()) return Fail(fmt::format("variable {}: needs a name", i + 1));
    if (!names.insert(v.name).second)
      return Fail(fmt::format("duplicate variable {}", Quote(v.name)));
    const std::string quoted = Quote(v.name);
    QF_TRY(validateVariable(v), fmt::format("variable {}", quoted));
    // An unset current value becomes the JSON value null and unset options an empty list, so both
    // always hold a document by the time they are stored.
    QF_ASSIGN_OR_RETURN(v.current, compactJSON(v.current, "null"),
                        fmt::format("variable {} current value", quoted));
    QF_ASSIGN_OR_RETURN(v.options, compactJSON(v.options, "[]"),
                        fmt::format("variable {} options", quoted));
  }
  return {};
}

// The JSON list of the tags, "[]" when there are none.
std::string encodeTags(const std::vector<std::string>& tags) {
  std::string out;
  json::Writer w(out, {.html_safe = false});
  w.BeginArray();
  for (const std::string& t : tags) w.String(t);
  w.EndArray();
  return out;
}

// The tags of tags_json; a value that does not read gives none.
std::vector<std::string> decodeTags(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return {};
  std::vector<std::string> tags;
  // Returns a fresh empty list instead of tags, which may hold some elements from before the
  // decoding failed. Bad tags thus cost a dashboard its tags but not the whole read.
  if (!json::Decode(*v, tags)) return {};
  return tags;
}

// The nullable text column col: NULL reads as empty, text or bytes as text.
Result<std::string> nullableString(const sqlite::Stmt& s, int col) {
  // Goes by the storage class of the value in this row, since SQLite can hold a different one in
  // each row whatever the column declares. A number is an error and is not turned into its digits.
  switch (sqlite3_column_type(s.raw(), col)) {
    case SQLITE_NULL:
      return std::string();
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return s.Text(col);
    case SQLITE_INTEGER:
      return Fail("cannot scan int64 into string");
    default:
      return Fail("cannot scan float64 into string");
  }
}

std::string specJSON(const model::QuerySpec& spec) {
  std::string out;
  json::Writer w(out, {.html_safe = false});
  WriteJSON(w, spec);
  return out;
}

// The columns are read by a running index, so the SELECT list and the assignments have to stay in
// the same order. The queries of each panel are left empty for loadPanelQueries to fill. The sort
// by row, then column gives reading order, and panel_key settles ties.
Result<std::vector<Panel>> loadPanels(sqlite::Conn& c, int64_t dashboard_id) {
  std::vector<Panel> panels;
  QF_TRY(c.Query(
      "SELECT id, panel_key, type, title, description, grid_x, grid_y, grid_w, grid_h, "
      "parent_panel_id, repeat_var, options_json, field_config_json FROM panel "
      "WHERE dashboard_id = ? ORDER BY grid_y, grid_x, panel_key",
      [&](const sqlite::Stmt& s) {
        Panel p;
        int i = 0;
        p.id = s.Int(i++);
        p.panel_key = s.Int(i++);
        p.type = s.Text(i++);
        p.title = s.Text(i++);
        p.description = s.Text(i++);
        p.grid.x = s.Int(i++);
        p.grid.y = s.Int(i++);
        p.grid.w = s.Int(i++);
        p.grid.h = s.Int(i++);
        p.parent_panel_id = s.Get<std::optional<int64_t>>(i++);
        p.repeat_var = s.Text(i++);
        p.options = s.Text(i++);
        p.field_config = s.Text(i++);
        panels.push_back(std::move(p));
      },
      dashboard_id));
  return panels;
}

// Reads the targets of all the panels with one query and hands each to its panel by row id,
// instead of running a query per panel. Rows arrive by ord within a panel, so appending keeps the
// saved order.
Status loadPanelQueries(sqlite::Conn& c, int64_t dashboard_id, std::vector<Panel>& panels) {
  std::map<int64_t, Panel*> by_id;
  // The map points into the vector, so panels must not grow, shrink or be reordered until the
  // query has finished.
  for (Panel& p : panels) by_id[p.id] = &p;
  return c.Query(
      "SELECT q.id, q.panel_id, q.ref_id, q.query_json, q.hidden, q.ord FROM panel_query q "
      "JOIN panel p ON p.id = q.panel_id WHERE p.dashboard_id = ? "
      "ORDER BY q.panel_id, q.ord, q.ref_id",
      [&](const sqlite::Stmt& s) -> Status {
        PanelQuery q;
        q.id = s.Int(0);
        const int64_t panel_id = s.Int(1);
        q.ref_id = s.Text(2);
        Result<boost::json::value> v = json::Parse(s.TextView(3));
        // A parse error and a decoding error end up in the same status, so both are reported with
        // the row id of the target.
        Status st = v ? model::Decode(*v, q.spec) : Status(std::unexpected(v.error()));
        if (!st) return Fail(std::move(st).error().Wrap(fmt::format("panel query {}", q.id)));
        // The reference of a stored target is the ref_id column; one that came inside the JSON
        // document is dropped so that there are not two to keep in step.
        q.spec.ref.clear();
        q.hidden = s.Get<bool>(4);
        q.ord = s.Int(5);
        if (auto it = by_id.find(panel_id); it != by_id.end())
          it->second->queries.push_back(std::move(q));
        return {};
      },
      dashboard_id);
}

Result<std::vector<Variable>> loadVariables(sqlite::Conn& c, int64_t dashboard_id) {
  std::vector<Variable> vars;
  QF_TRY(c.Query(
      "SELECT id, name, label, type, resolver, resolver_arg, multi, include_all, all_value, "
      "current_json, options_json, ord FROM dashboard_variable WHERE dashboard_id = ? "
      "ORDER BY ord, name",
      [&](const sqlite::Stmt& s) {
        Variable v;
        int i = 0;
        v.id = s.Int(i++);
        v.name = s.Text(i++);
        v.label = s.Text(i++);
        v.type = s.Text(i++);
        v.resolver = s.Text(i++);
        v.resolver_arg = s.Text(i++);
        v.multi = s.Get<bool>(i++);
        v.include_all = s.Get<bool>(i++);
        v.all_value = s.Text(i++);
        v.current = s.Text(i++);
        v.options = s.Text(i++);
        v.ord = s.Int(i++);
        vars.push_back(std::move(v));
      },
      dashboard_id));
  return vars;
}

// Inserts the panels with their targets, and the variables, of a dashboard whose row is d.id.
Status insertParts(sqlite::Tx& tx, Dashboard& d) {
  for (Panel& p : d.panels) {
    QF_ASSIGN_OR_RETURN(
        p.id,
        tx.Insert("INSERT INTO panel (dashboard_id, panel_key, type, title, description, grid_x, "
                  "grid_y, grid_w, grid_h, parent_panel_id, repeat_var, options_json, "
                  "field_config_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?)",
                  d.id, p.panel_key, p.type, p.title, p.description, p.grid.x, p.grid.y, p.grid.w,
                  p.grid.h,
                  p.repeat_var.empty() ? std::nullopt : std::optional<std::string>(p.repeat_var),
                  p.options, p.field_config),
        fmt::format("insert panel {}", p.panel_key));
    // The row was inserted with a NULL parent, so the record is cleared to match what a later read
    // would return.
    p.parent_panel_id.reset();
    for (size_t k = 0; k < p.queries.size(); ++k) {
      PanelQuery& q = p.queries[k];
      // The position in the vector becomes the stored order, and whatever ord the caller set is
      // overwritten. Variables are treated the same way below.
      q.ord = static_cast<int64_t>(k);
      QF_ASSIGN_OR_RETURN(q.id,
                          tx.Insert("INSERT INTO panel_query (panel_id, ref_id, query_json, "
                                    "hidden, ord) VALUES (?, ?, ?, ?, ?)",
                                    p.id, q.ref_id, specJSON(q.spec), q.hidden, q.ord),
                          fmt::format("insert query {} on panel {}", q.ref_id, p.panel_key));
    }
  }
  for (size_t i = 0; i < d.variables.size(); ++i) {
    Variable& v = d.variables[i];
    v.ord = static_cast<int64_t>(i);
    QF_ASSIGN_OR_RETURN(
        v.id,
        tx.Insert("INSERT INTO dashboard_variable (dashboard_id, name, label, type, resolver, "
                  "resolver_arg, multi, include_all, all_value, current_json, options_json, ord) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  d.id, v.name, v.label, v.type, v.resolver, v.resolver_arg, v.multi, v.include_all,
                  v.all_value, v.current.empty() ? "null" : v.current,
                  v.options.empty() ? "[]" : v.options, v.ord),
        fmt::format("insert variable {}", Quote(v.name)));
  }
  return {};
}

}  // namespace

// The last letter is k % 26 and the rest is the name for k / 26 - 1. The minus 1 is there because
// the letters have no zero digit: 25 gives "Z", 26 gives refLetter(0) + "A" = "AA", 701 gives
// refLetter(25) + "Z" = "ZZ" and 702 gives refLetter(26) + "A" = "AAA".
std::string refLetter(size_t k) {
  std::string letter(1, static_cast<char>('A' + k % 26));
  if (k < 26) return letter;
  return refLetter(k / 26 - 1) + letter;
}

// An empty doc gives def as it is, without checking it, so callers have to pass valid compact JSON
// there. A doc of white space alone is not empty and fails as invalid.
Result<std::string> compactJSON(std::string_view doc, std::string_view def) {
  if (doc.empty()) return std::string(def);
  QF_TRY(json::Parse(doc));  // "invalid JSON: ..." for anything but one value
  std::string out;
  json::Writer w(out, {.html_safe = false});
  w.Raw(doc);
  QF_TRY(w.status(), "invalid JSON");
  return out;
}

Result<std::string> NewUID() {
  unsigned char raw[9];
  // RAND_bytes returns 1 only on success; with any other result the buffer must not be used as a
  // uid.
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("generate uid: the random source failed");
  // The length is passed explicitly because a random byte may be zero, which would end a C string
  // early.
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Works on d directly, so a failure leaves the steps before it applied. It sets no row id and
// reads nothing from the database; whether the uid is already in use comes out only at the insert.
Status prepareForSave(Dashboard& d) {
  d.title = std::string(text::TrimSpace(d.title));
  if (d.title.empty()) return Fail("a dashboard needs a title");
  // A uid that is already set is kept, which lets an import keep its identity. CloneDashboard
  // clears it to have a new one drawn here.
  if (d.uid.empty()) {
    QF_ASSIGN_OR_RETURN(d.uid, NewUID());
  }
  if (d.format_version == 0) d.format_version = model::kDashboardFormatVersion;
  if (d.format_version > model::kDashboardFormatVersion) {
    return Fail(
        fmt::format("dashboard format version {} is newer than this Quillfern understands "
                    "({})",
                    d.format_version, model::kDashboardFormatVersion));
  }
  if (d.revision == 0) d.revision = 1;
  if (d.time_from.empty()) d.time_from = "now-6h";
  if (d.time_to.empty()) d.time_to = "now";
  if (d.crosshair_sync < 0 || d.crosshair_sync > 2)
    return Fail(fmt::format("crosshair_sync must be 0, 1 or 2, got {}", d.crosshair_sync));
  // No refresh interval at all is allowed, but 0 is not a way to switch it off: it is below the
  // minimum and fails like 4 does.
  if (d.refresh_seconds && *d.refresh_seconds < kMinRefreshSeconds) {
    return Fail(fmt::format("refresh interval must be at least {}s, got {}s", kMinRefreshSeconds,
                            *d.refresh_seconds));
  }
  // One set of keys is shared by all the panels of the save, which makes the keys unique within
  // the dashboard.
  PanelKeys keys;
  for (size_t i = 0; i < d.panels.size(); ++i) QF_TRY(preparePanel(d.panels[i], i + 1, keys));
  // Pack works on bare grids, so they are copied out, packed and copied back by index; this relies
  // on Pack keeping their order and number.
  std::vector<model::Grid> grids;
  grids.reserve(d.panels.size());
  for (const Panel& p : d.panels) grids.push_back(p.grid);
  model::Pack(grids);
  for (size_t i = 0; i < d.panels.size(); ++i) d.panels[i].grid = grids[i];
  return prepareVariables(d.variables);
}

Result<std::vector<DashboardSummary>> Dashboards::ListDashboards() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "list dashboards");
  std::vector<DashboardSummary> out;
  QF_TRY(conn->Query("SELECT d.id, d.uid, d.title, d.description, d.is_system, d.tags_json, "
                     "d.updated_at, (SELECT COUNT(*) FROM panel p WHERE p.dashboard_id = d.id) "
                     "FROM dashboard d ORDER BY d.is_system DESC, d.title COLLATE NOCASE, d.id",
                     [&](const sqlite::Stmt& s) {
                       DashboardSummary d;
                       d.id = s.Int(0);
                       d.uid = s.Text(1);
                       d.title = s.Text(2);
                       d.description = s.Text(3);
                       d.is_system = s.Get<bool>(4);
                       d.tags = decodeTags(s.TextView(5));
                       d.updated_at = s.Int(6);
                       d.panel_count = s.Int(7);
                       out.push_back(std::move(d));
                     }),
         "list dashboards");
  return out;
}

Result<std::optional<Dashboard>> Dashboards::GetDashboard(std::string_view uid) {
  const std::string context = fmt::format("get dashboard {}", Quote(uid));
  // The one reader connection is held until the function returns and serves the queries for the
  // panels, targets and variables as well.
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), context);
  std::optional<Dashboard> found;
  QF_TRY(conn->Query(
             "SELECT id, uid, title, description, is_system, owner_user_id, folder_id, "
             "format_version, revision, time_from, time_to, refresh_seconds, "
             "crosshair_sync, derived_from_uid, derived_from_version, tags_json, "
             "created_at, updated_at FROM dashboard WHERE uid = ?",
             [&](const sqlite::Stmt& s) -> Status {
               Dashboard d;
               int i = 0;
               d.id = s.Int(i++);
               d.uid = s.Text(i++);
               d.title = s.Text(i++);
               d.description = s.Text(i++);
               d.is_system = s.Get<bool>(i++);
               d.owner_user_id = s.Get<std::optional<int64_t>>(i++);
               d.folder_id = s.Get<std::optional<int64_t>>(i++);
               d.format_version = s.Int(i++);
               d.revision = s.Int(i++);
               d.time_from = s.Text(i++);
               d.time_to = s.Text(i++);
               d.refresh_seconds = s.Get<std::optional<int64_t>>(i++);
               d.crosshair_sync = s.Int(i++);
               QF_ASSIGN_OR_RETURN(d.derived_from_uid, nullableString(s, i++));
               d.derived_from_version = s.Get<std::optional<int64_t>>(i++);
               d.tags = decodeTags(s.TextView(i++));
               d.created_at = s.Int(i++);
               d.updated_at = s.Int(i++);
               found = std::move(d);
               return {};
             },
             uid),
         context);
  // An unknown uid ends here as an empty optional, not as an error, and callers such as
  // ImportDashboard rely on telling the two apart.
  if (!found) return found;
  QF_ASSIGN_OR_RETURN(found->panels, loadPanels(*conn, found->id), "load panels");
  if (!found->panels.empty())
    QF_TRY(loadPanelQueries(*conn, found->id, found->panels), "load panel queries");
  QF_ASSIGN_OR_RETURN(found->variables, loadVariables(*conn, found->id), "load variables");
  return found;
}

// The row id alone decides between update and insert; the uid plays no part in it. That is why
// CloneDashboard and ImportDashboard reset or set d.id before they call this.
Status Dashboards::SaveDashboard(Dashboard& d) {
  QF_TRY(prepareForSave(d));
  // The transaction works on a copy, so that a failed save leaves the caller's record as it
  // was after normalisation.
  Dashboard saved = d;
  // Taken once, so that a new dashboard has equal creation and update times.
  const int64_t t = s_.NowMS();
  QF_TRY(s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    if (saved.id != 0) {
      // The WHERE clause checks the revision in the same statement that raises it. If two people
      // load revision 4, the first save makes it 5 and the second, still asking for 4, changes no
      // row. The uid, owner, folder, format version and lineage are not in the SET list and stay
      // as stored.
      QF_ASSIGN_OR_RETURN(
          int64_t changed,
          tx.Exec(
              "UPDATE dashboard SET title = ?, description = ?, time_from = ?, time_to = ?, "
              "refresh_seconds = ?, crosshair_sync = ?, tags_json = ?, revision = revision + 1, "
              "updated_at = ? WHERE id = ? AND revision = ? AND is_system = 0",
              saved.title, saved.description, saved.time_from, saved.time_to, saved.refresh_seconds,
              saved.crosshair_sync, encodeTags(saved.tags), t, saved.id, saved.revision),
          "update dashboard");
      // No changed row can mean a shipped dashboard, another revision or a deleted row. The extra
      // read only picks the message; when it finds no row or fails, the result is kDashboardStale.
      if (changed == 0) {
        Result<bool> shipped =
            tx.QueryValue<bool>("SELECT is_system FROM dashboard WHERE id = ?", saved.id);
        if (shipped && *shipped) return Fail(kDashboardShipped);
        return Fail(kDashboardStale);
      }
      // Follows the revision + 1 of the UPDATE, so that the caller can save again from the
      // returned record without reloading it.
      saved.revision++;
      // The old parts have to go before insertParts writes the new ones. Panels, targets and
      // variables therefore get new row ids with each save, and panel_key is what carries a
      // panel's identity across saves.
      QF_TRY(tx.Exec("DELETE FROM panel WHERE dashboard_id = ?", saved.id), "clear panels");
      QF_TRY(tx.Exec("DELETE FROM dashboard_variable WHERE dashboard_id = ?", saved.id),
             "clear variables");
    } else {
      // The revision is stored as the record carries it, so an imported file at revision 7 whose
      // uid is new here starts at 7, not at 1.
      QF_ASSIGN_OR_RETURN(
          saved.id,
          tx.Insert("INSERT INTO dashboard (uid, title, description, is_system, owner_user_id, "
                    "folder_id, format_version, revision, time_from, time_to, refresh_seconds, "
                    "crosshair_sync, derived_from_uid, derived_from_version, tags_json, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?)",
                    saved.uid, saved.title, saved.description, saved.is_system, saved.owner_user_id,
                    saved.folder_id, saved.format_version, saved.revision, saved.time_from,
                    saved.time_to, saved.refresh_seconds, saved.crosshair_sync,
                    saved.derived_from_uid.empty()
                        ? std::nullopt
                        : std::optional<std::string>(saved.derived_from_uid),
                    saved.derived_from_version, encodeTags(saved.tags), t, t),
          "create dashboard");
      saved.created_at = t;
    }
    saved.updated_at = t;
    return insertParts(tx, saved);
  }));
  // Reached only once the transaction has succeeded. Until then d.id is still 0 for a new
  // dashboard, so a retry after a failure inserts again instead of trying to update a row that was
  // never kept.
  d = std::move(saved);
  return {};
}

Result<Dashboard> Dashboards::CloneDashboard(std::string_view uid, std::string_view title) {
  QF_ASSIGN_OR_RETURN(std::optional<Dashboard> src, GetDashboard(uid));
  if (!src) return Fail(fmt::format("no dashboard {}", Quote(uid)));
  Dashboard copy = *src;
  // Without a row id the save inserts, and the source row is not touched. Owner and folder are not
  // reset and carry over from the source.
  copy.id = 0;
  copy.uid.clear();
  copy.is_system = false;
  copy.revision = 1;
  copy.derived_from_uid = src->uid;
  // Taken from src, because the copy's own revision has already been set back to 1.
  copy.derived_from_version = src->revision;
  const std::string_view trimmed = text::TrimSpace(title);
  copy.title = trimmed.empty() ? src->title + " copy" : std::string(trimmed);
  for (Panel& p : copy.panels) {
    p.id = 0;
    for (PanelQuery& q : p.queries) q.id = 0;
  }
  for (Variable& v : copy.variables) v.id = 0;
  QF_TRY(SaveDashboard(copy));
  return copy;
}

Result<Dashboard> Dashboards::ImportDashboard(Dashboard d, bool overwrite) {
  d.is_system = false;
  // A row id in the file belongs to another database and could match an unrelated dashboard here,
  // so it is dropped before the uid is looked up.
  d.id = 0;
  d.owner_user_id.reset();
  d.folder_id.reset();
  if (!d.uid.empty()) {
    QF_ASSIGN_OR_RETURN(std::optional<Dashboard> existing, GetDashboard(d.uid));
    if (existing) {
      // Tested before overwrite is considered, so a file with a shipped uid fails in both modes.
      if (existing->is_system) {
        return Fail(Error(kDashboardShipped, fmt::format("{} is a shipped dashboard: {}",
                                                         Quote(d.uid), kDashboardShipped.text)));
      }
      if (overwrite) {
        // Taking over the row id turns the save into an update, and the stored revision makes its
        // condition match: a file at revision 2 over a stored 9 is saved as 10. A save by someone
        // else between this read and the update still gives kDashboardStale.
        d.id = existing->id;
        d.revision = existing->revision;
      } else {
        // Only the uid changes; the title stays, so two dashboards may then show the same one.
        QF_ASSIGN_OR_RETURN(d.uid, NewUID());
      }
    }
  }
  QF_TRY(SaveDashboard(d), "import");
  return d;
}

Status Dashboards::DeleteDashboard(std::string_view uid) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(),
                      fmt::format("delete dashboard {}", Quote(uid)));
  // The condition on is_system keeps a shipped dashboard out of the delete itself, so no separate
  // check has to come first. There is no revision condition: a delete succeeds even if the
  // dashboard was saved in the meantime.
  QF_ASSIGN_OR_RETURN(int64_t deleted,
                      conn->Exec("DELETE FROM dashboard WHERE uid = ? AND is_system = 0", uid),
                      fmt::format("delete dashboard {}", Quote(uid)));
  if (deleted > 0) return {};
  // Nothing was deleted, so this read only tells a shipped dashboard from an unknown uid. If the
  // read itself fails, the answer is also "no dashboard".
  Result<bool> shipped =
      conn->QueryValue<bool>("SELECT is_system FROM dashboard WHERE uid = ?", uid);
  if (shipped && *shipped) return Fail(kDashboardShipped);
  return Fail(fmt::format("no dashboard {}", Quote(uid)));
}

}  // namespace quillfern::store
