// The dashboard editor's pages, form targets and JSON targets.
#include "internal/server/api/dashboard_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <map>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/model/grid.h"
#include "internal/server/model/panel.h"
#include "internal/server/store/dashboards.h"
#include "internal/server/store/library.h"

namespace quillfern::api {
namespace {

// A library request names just one widget, so 4 KiB is enough.
constexpr size_t kLibraryBody = 4096;
// 1 << 20 is 1,048,576 bytes, as a layout lists panels one by one. The route table and the handler
// both use this constant, so that the two limits stay the same.
constexpr size_t kLayoutBody = 1 << 20;
constexpr std::string_view kListPage = "/dashboards";
// For the form routes, where editDashboard refuses before it runs the change. The JSON routes show
// the store's own message instead.
constexpr std::string_view kShippedRefused =
    "this dashboard ships with Quillfern — use Save as to make an editable copy";
// Shown in place of the store's text when a form's save finds a newer revision.
constexpr std::string_view kStaleRefused =
    "someone else saved this dashboard while you were editing; reload and try again";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A uid is kept as given (also from an imported file), so it goes into an address as one
// escaped segment.
std::string editorAddress(std::string_view uid) {
  return fmt::format("/dashboards/{}/edit", http::PathEscape(uid));
}

// The grids in panel order: element i belongs to d.panels[i]. setGrids depends on this, so the
// panels must not be reordered, added or removed between the two calls.
std::vector<model::Grid> gridsOf(const model::Dashboard& d) {
  std::vector<model::Grid> grids;
  grids.reserve(d.panels.size());
  for (const model::Panel& p : d.panels) grids.push_back(p.grid);
  return grids;
}

// Writes grids back by index. The double bound stops at the shorter list, so a mismatch in length
// cannot run past either end.
void setGrids(model::Dashboard& d, const std::vector<model::Grid>& grids) {
  for (size_t i = 0; i < d.panels.size() && i < grids.size(); ++i) d.panels[i].grid = grids[i];
}

// The query of the form; its check's message on failure.
Result<model::QuerySpec> queryFromForm(http::Request& r) {
  model::QuerySpec q;
  q.kind = std::string(r.FormValue("kind"));
  q.host = trimmed(r.FormValue("host"));
  q.metric = trimmed(r.FormValue("metric"));
  q.subkey = trimmed(r.FormValue("subkey"));
  // A missing or non-numeric limit becomes 0 and goes to ValidateQuerySpec with the rest of the
  // query.
  q.limit = atoiDefault(r.FormValue("limit"), 0);
  if (Status st = model::ValidateQuerySpec(q); !st) return Fail(st.error());
  return q;
}

// The field configuration with "unit" set to unit (removed when empty), members in byte order.
Result<std::string> withUnit(std::string_view field_config, std::string_view unit) {
  // Members are held as raw JSON text by name, so settings this editor does not know survive. With
  // unit "percent", {"unit":"bytes","decimals":2} becomes {"decimals":2,"unit":"percent"}. A
  // configuration that does not parse or is no object counts as empty.
  std::map<std::string, std::string, std::less<>> members;
  if (Result<boost::json::value> v = json::Parse(field_config); v && v->is_object()) {
    for (const auto& [k, member] : v->as_object()) members[std::string(k)] = model::RawJSON(member);
  }
  // The old unit has to go first even when a new one follows: AppendString adds to the end of the
  // string, which must therefore start out empty.
  members.erase("unit");
  if (!unit.empty()) json::AppendString(members["unit"], unit);
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  for (const auto& [k, raw] : members) jw.Key(k).Raw(raw);
  jw.EndObject();
  if (!jw.ok()) return Fail(jw.status().error());
  return out;
}

// Applies one panel's form to p in place. It may fail after some fields have changed, which is
// harmless because editDashboard saves only when the whole change succeeds.
Status updatePanelFromForm(model::Panel& p, http::Request& r) {
  // Values that do not decode are skipped; the rest still counts.
  (void)r.ParseForm();
  const http::Values& form = r.Form();
  // Has tells a field that was not sent from one sent blank: an absent title is left alone, a
  // blank one clears it.
  if (form.Has("title")) p.title = trimmed(form.Get("title"));
  if (form.Has("description")) p.description = trimmed(form.Get("description"));
  if (form.Has("unit")) {
    Result<std::string> fc = withUnit(p.field_config, form.Get("unit"));
    if (!fc) return Fail(fc.error());
    p.field_config = std::move(*fc);
  }
  // A text panel has no query, so its options are rebuilt from the content field and the query
  // fields are not looked at.
  if (p.type == "text") {
    std::string out;
    json::Writer jw(out);
    jw.BeginObject();
    jw.Key("content").String(form.Get("content"));
    jw.Key("mode").String("plain");
    jw.EndObject();
    if (!jw.ok()) return Fail(jw.status().error());
    p.options = std::move(out);
    return {};
  }
  // A form without "kind" has no query part, so the stored queries stay as they are.
  if (!form.Has("kind")) return {};
  Result<model::QuerySpec> q = queryFromForm(r);
  if (!q) return Fail(q.error());
  // Only the first query can be edited here; further ones are kept. A panel that has none gets its
  // first, with the ref "A".
  if (p.queries.empty()) p.queries.push_back(model::PanelQuery{.ref_id = "A"});
  p.queries.front().spec = std::move(*q);
  return {};
}

// Runs one editor action on the panel with this key. Delete, duplicate and update finish on their
// own; the moves and the resize work on a copy of the grids, which is written back at the end.
Status panelAction(model::Dashboard& d, int64_t key, std::string_view action, http::Request& r) {
  auto it = std::ranges::find(d.panels, key, &model::Panel::panel_key);
  if (it == d.panels.end()) return Fail(fmt::format("no panel {} on this dashboard", key));
  const auto index = it - d.panels.begin();
  if (action == "delete") {
    d.panels.erase(it);
    return {};
  }
  if (action == "duplicate") {
    // Copied before push_back below, which may move the vector's storage and leave `it` dangling.
    model::Panel copy = *it;
    // The copy and its queries drop the row ids of the source, so that they are not taken for the
    // same rows in the save.
    copy.id = 0;
    // One above the highest key in use: if that is 5, the copy gets 6.
    copy.panel_key = store::HighestPanelKey(d) + 1;
    for (model::PanelQuery& q : copy.queries) q.id = 0;
    // Keeps the size of the source but takes a position of its own, worked out from the grids
    // already on the dashboard.
    copy.grid = model::Place(gridsOf(d), copy.grid.w, copy.grid.h);
    d.panels.push_back(std::move(copy));
    return {};
  }
  if (action == "update") return updatePanelFromForm(*it, r);
  // The helpers below get the grids of the whole dashboard and not just one, since moving a panel
  // can concern its neighbours.
  std::vector<model::Grid> grids = gridsOf(d);
  if (action == "up" || action == "down") {
    model::Nudge(grids, index, action == "up" ? -1 : 1);
  } else if (action == "left" || action == "right") {
    model::Slide(grids, index, action == "left" ? -1 : 1);
  } else if (action == "size") {
    model::Resize(grids, index, atoiDefault(r.FormValue("w"), 0), atoiDefault(r.FormValue("h"), 0));
  } else {
    // Returning here skips setGrids, so an unknown action leaves the dashboard as it was.
    return Fail(fmt::format("unknown action {}", Quote(action)));
  }
  setGrids(d, grids);
  return {};
}

// The body of a JSON target, at most limit bytes; nullopt when it does not read or decode.
std::optional<boost::json::value> readBody(http::Request& r, size_t limit) {
  Result<std::string_view> body = r.ReadBody(limit);
  if (!body) return std::nullopt;
  Result<boost::json::value> v = json::Parse(*body);
  // Callers depend on the object check: they use as_object() on the result without testing it
  // again.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

// One entry of a posted layout.
struct layoutEntry {
  // Kept as the posted text. It becomes a number only in applyLayout, so that the message there
  // can quote what was sent.
  std::string id;
  model::Grid grid;
};

// Tells an empty layout from a malformed one: absent or null "panels" gives an empty list, while a
// value of the wrong type anywhere gives nullopt and refuses the whole layout.
std::optional<std::vector<layoutEntry>> decodeLayout(const boost::json::value& v) {
  std::vector<layoutEntry> out;
  const boost::json::value* panels = json::Find(v.as_object(), "panels");
  if (panels == nullptr || panels->is_null()) return out;
  if (!panels->is_array()) return std::nullopt;
  for (const boost::json::value& e : panels->as_array()) {
    if (!e.is_object()) return std::nullopt;
    layoutEntry entry;
    const boost::json::value* id = json::Find(e.as_object(), "id");
    // A missing id is let through with an empty string, and applyLayout decides about it.
    if (id != nullptr && !json::Decode(*id, entry.id)) return std::nullopt;
    if (const boost::json::value* g = json::Find(e.as_object(), "gridPos"); g != nullptr) {
      if (!g->is_object()) return std::nullopt;
      // Pairs each JSON name with the field it fills. A coordinate that is not sent keeps the
      // default of a fresh Grid, not the panel's stored value.
      for (auto [name, dest] : {std::pair{"x", &entry.grid.x}, std::pair{"y", &entry.grid.y},
                                std::pair{"w", &entry.grid.w}, std::pair{"h", &entry.grid.h}}) {
        const boost::json::value* n = json::Find(g->as_object(), name);
        if (n != nullptr && !json::Decode(*n, *dest)) return std::nullopt;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Moves the listed panels and leaves the others where they are. If a key is listed twice, the last
// entry counts. An error may come after some grids have been set, but the caller then drops the
// dashboard unsaved.
Status applyLayout(model::Dashboard& d, const std::vector<layoutEntry>& entries) {
  std::map<int64_t, model::Panel*> by_key;
  // The pointers stay valid because d.panels is not resized in this function. Should two panels
  // share a key, try_emplace keeps the first.
  for (model::Panel& p : d.panels) by_key.try_emplace(p.panel_key, &p);
  for (const layoutEntry& e : entries) {
    Result<int64_t> key = text::ParseInt64(e.id);
    if (!key) return Fail(fmt::format("panel id {} is not a number", Quote(e.id)));
    auto it = by_key.find(*key);
    if (it == by_key.end()) {
      return Fail(fmt::format(
          "panel {} is no longer on this dashboard — reload to see the current layout", *key));
    }
    it->second->grid = e.grid;
  }
  return {};
}

// Gives a JSON route's failed change its status. Only the shipped refusal gets 403; the rest, a
// missing dashboard and a stale revision included, get 400 with their message.
void mutationError(http::ResponseWriter& w, const Error& err) {
  writeError(w, err.Is(store::kDashboardShipped) ? 403 : 400, err.text());
}

}  // namespace

// Trims each text and returns the first that still has characters, so {"  ", "now-6h"} gives
// "now-6h". With nothing left the result is empty. Callers put the default last.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view s = text::TrimSpace(t);
    if (!s.empty()) return std::string(s);
  }
  return {};
}

// Splits at commas, trims the items and drops blank ones: " prod, ,eu" gives "prod" and "eu".
// There is no quoting, so an item cannot contain a comma. Duplicates are kept.
std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // start may equal the size, as after a trailing comma. The last round sets end to the size, so
  // start becomes size + 1 and the loop ends: for "a,b" start goes 0, 2, 4.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text::TrimSpace(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// Falls back to "[]" when the writer fails, so the page still receives a valid JSON array and not
// half of one.
std::string panelsJSON(const std::vector<model::Panel>& panels) {
  if (panels.empty()) return "[]";
  std::string out;
  json::Writer jw(out);
  writeValue(jw, panels);
  return jw.ok() ? out : "[]";
}

std::string minSizesJSON() {
  std::vector<model::PanelSpec> types = model::PanelTypes();
  // Sorted by type so that the output does not depend on the order of the panel table. An entry
  // has the form "timeseries":{"h":4,"w":2}.
  std::ranges::sort(types, {}, &model::PanelSpec::type);
  std::string out;
  json::Writer jw(out);
  jw.BeginObject();
  for (const model::PanelSpec& t : types) {
    jw.Key(t.type).BeginObject().Key("h").Int(t.min_h).Key("w").Int(t.min_w).EndObject();
  }
  jw.EndObject();
  return jw.ok() ? out : "{}";
}

// Reads back what withUnit writes. A configuration that does not parse, has no unit or has one
// that is no string gives an empty text.
std::string unitOf(const model::Panel& p) {
  Result<boost::json::value> v = json::Parse(p.field_config);
  if (!v || !v->is_object()) return {};
  const boost::json::value* unit = json::Find(v->as_object(), "unit");
  return unit != nullptr && unit->is_string() ? std::string(unit->as_string()) : std::string();
}

// The first query, the same one updatePanelFromForm edits, or an empty one for a panel without
// queries.
model::QuerySpec queryOf(const model::Panel& p) {
  return p.queries.empty() ? model::QuerySpec{} : p.queries.front().spec;
}

// In this and the following functions the quoted names are the ones templates use. Renaming one
// means changing the templates that read it, while the C++ member can be renamed freely.
void sizePreset::TemplateMembers(tmpl::Members<sizePreset>& m) {
  m.Field("Label", &sizePreset::label);
  m.Field("Size", &sizePreset::size);
}

void editPanelRow::TemplateMembers(tmpl::Members<editPanelRow>& m) {
  m.Field("Key", &editPanelRow::key);
  m.Field("Type", &editPanelRow::type);
  m.Field("Title", &editPanelRow::title);
  // The four grid values are offered on the row itself, so a template can write X without going
  // through the grid.
  m.Method("X", [](const editPanelRow& p) { return p.grid.x; });
  m.Method("Y", [](const editPanelRow& p) { return p.grid.y; });
  m.Method("W", [](const editPanelRow& p) { return p.grid.w; });
  m.Method("H", [](const editPanelRow& p) { return p.grid.h; });
}

void editVariableRow::TemplateMembers(tmpl::Members<editVariableRow>& m) {
  m.Field("Name", &editVariableRow::name);
  m.Field("Type", &editVariableRow::type);
  m.Field("Resolver", &editVariableRow::resolver);
  m.Field("ResolverArg", &editVariableRow::resolver_arg);
  m.Field("Removable", &editVariableRow::removable);
}

void editWidget::TemplateMembers(tmpl::Members<editWidget>& m) {
  m.Field("ID", &editWidget::id);
  m.Field("Label", &editWidget::label);
  m.Field("Blurb", &editWidget::blurb);
  m.Field("Icon", &editWidget::icon);
  m.Field("NeedsScope", &editWidget::needs_scope);
}

void editWidgetGroup::TemplateMembers(tmpl::Members<editWidgetGroup>& m) {
  m.Field("Category", &editWidgetGroup::category);
  m.Field("Widgets", &editWidgetGroup::widgets);
}

void editPanelType::TemplateMembers(tmpl::Members<editPanelType>& m) {
  m.Field("Type", &editPanelType::type);
  m.Field("Label", &editPanelType::label);
}

// The new dashboard form renders this type without a dashboard, so the pointer is tested and an
// empty list stands in.
std::string dashboardEditData::PanelsJSON() const {
  return dashboard ? panelsJSON(dashboard->panels) : "[]";
}

std::vector<std::string> dashboardEditData::Units() const { return model::KnownUnits(); }
int64_t dashboardEditData::GridColumns() const { return model::kGridColumns; }
int64_t dashboardEditData::GridRowPixels() const { return model::kGridRowPixels; }

// Fields are filled by the handler before rendering. The methods are worked out from the data or
// the model when the template asks for them.
void dashboardEditData::TemplateMembers(tmpl::Members<dashboardEditData>& m) {
  m.Field("Dashboard", &dashboardEditData::dashboard);
  m.Field("Types", &dashboardEditData::types);
  m.Field("Widths", &dashboardEditData::widths);
  m.Field("Heights", &dashboardEditData::heights);
  m.Field("Resolvers", &dashboardEditData::resolvers);
  m.Field("Kinds", &dashboardEditData::kinds);
  m.Field("Library", &dashboardEditData::library);
  m.Field("Panels", &dashboardEditData::panels);
  m.Field("Variables", &dashboardEditData::variables);
  m.Field("Error", &dashboardEditData::error);
  m.Field("Saved", &dashboardEditData::saved);
  m.Method("PanelsJSON", &dashboardEditData::PanelsJSON);
  m.Method("Units", &dashboardEditData::Units);
  m.Method("MinSizes", &dashboardEditData::MinSizes);
  m.Method("Revision", &dashboardEditData::Revision);
  m.Method("GridColumns", &dashboardEditData::GridColumns);
  m.Method("GridRowPixels", &dashboardEditData::GridRowPixels);
}

void DashboardEditRoutes::Register(Routes& routes) {
  using R = DashboardEditRoutes;
  // "panels/add" and "panels/library" do not clash with "panels/{key}/{action}", because that
  // pattern needs two segments after "panels". The layout route has its own limit, since it takes
  // JSON and not a form.
  static constexpr GuardedRoute<R> kRoutes[] = {
      {"GET /dashboards/new", auth::kEditor, kNoBody, &R::handleNewDashboardForm},
      {"POST /dashboards/new", auth::kEditor, kFormBody, &R::handleCreateDashboard},
      {"GET /dashboards/{uid}/edit", auth::kEditor, kNoBody, &R::handleDashboardEditor},
      {"POST /dashboards/{uid}/save", auth::kEditor, kFormBody, &R::handleSaveDashboardSettings},
      {"POST /dashboards/{uid}/clone", auth::kEditor, kFormBody, &R::handleCloneDashboardWeb},
      {"POST /dashboards/{uid}/delete", auth::kEditor, kFormBody, &R::handleDeleteDashboardWeb},
      {"POST /dashboards/{uid}/panels/add", auth::kEditor, kFormBody, &R::handleAddPanel},
      {"POST /dashboards/{uid}/panels/library", auth::kEditor, kNoBody, &R::handleAddFromLibrary},
      {"POST /dashboards/{uid}/layout", auth::kEditor, kLayoutBody, &R::handleSaveLayout},
      {"POST /dashboards/{uid}/panels/{key}/{action}", auth::kEditor, kFormBody,
       &R::handlePanelAction},
      {"POST /dashboards/{uid}/variables/add", auth::kEditor, kFormBody, &R::handleAddVariable},
      {"POST /dashboards/{uid}/variables/{name}/delete", auth::kEditor, kFormBody,
       &R::handleDeleteVariable},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// The shared path of the form routes: load the dashboard, let change edit the copy in memory, save
// it, and redirect with the outcome. change runs before this function returns, so callers may
// capture their locals by reference. When change fails nothing is saved.
void DashboardEditRoutes::editDashboard(http::ResponseWriter& w, http::Request& r,
                                        const Change& change) {
  const std::string uid(r.PathValue("uid"));
  const std::string editor = editorAddress(uid);
  store::Dashboards dashboards(web_.store);
  Result<std::optional<model::Dashboard>> got = dashboards.GetDashboard(uid);
  if (!got) return serverError(w, r, "edit dashboard", got.error());
  if (!*got) return http::NotFound(w, r);
  model::Dashboard& d = **got;
  // Refused before change runs. The redirect goes to the dashboard's own page and not to the
  // editor, as there is nothing to edit.
  if (d.is_system)
    return redirectWithError(w, r, "/dashboards/" + http::PathEscape(uid), kShippedRefused);
  if (Status st = change(d); !st) return redirectWithError(w, r, editor, st.error().text());
  // d still has the revision it was loaded with, so if someone else saves between the load and
  // this line, the save fails as stale and does not overwrite their work.
  if (Status st = dashboards.SaveDashboard(d); !st) {
    const Error& err = st.error();
    return redirectWithError(w, r, editor,
                             err.Is(store::kDashboardStale) ? kStaleRefused : err.text());
  }
  // 303 makes the browser fetch the editor with GET, so a reload does not post the form again. The
  // editor page reads saved=1 to show that the save worked.
  http::Redirect(w, r, editor + "?saved=1", 303);
}

// The JSON counterpart of editDashboard: it returns the saved dashboard or the error and leaves
// the answer to the caller. It has no check for shipped dashboards itself; the save refuses them,
// and mutationError turns that into 403.
Result<model::Dashboard> DashboardEditRoutes::mutateDashboard(std::string_view uid,
                                                              const Change& change) {
  store::Dashboards dashboards(web_.store);
  Result<std::optional<model::Dashboard>> got = dashboards.GetDashboard(uid);
  if (!got) return Fail(got.error());
  if (!*got) return Fail("no such dashboard");
  model::Dashboard& d = **got;
  if (Status st = change(d); !st) return Fail(st.error());
  if (Status st = dashboards.SaveDashboard(d); !st) return Fail(st.error());
  // Read again, so that the caller sends the dashboard as the store now holds it and not the copy
  // that was edited.
  Result<std::optional<model::Dashboard>> stored = dashboards.GetDashboard(d.uid);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail("no such dashboard");
  return std::move(**stored);
}

// A failed create redirects back here with its message in the err parameter. The dashboard pointer
// stays null, which PanelsJSON allows for.
void DashboardEditRoutes::handleNewDashboardForm(http::ResponseWriter& w, http::Request& r) {
  dashboardEditData d;
  d.error = std::string(r.Query().Get("err"));
  web_.pages.renderPageFor(w, r, "New dashboard", "dashboards", "dashboard_new_content", d);
}

void DashboardEditRoutes::handleCreateDashboard(http::ResponseWriter& w, http::Request& r) {
  model::Dashboard d;
  d.title = trimmed(r.FormValue("title"));
  d.description = trimmed(r.FormValue("description"));
  // A blank time field falls back to the last six hours up to now, since the default stands last
  // in each list.
  d.time_from = firstNonEmpty({r.FormValue("time_from"), "now-6h"});
  d.time_to = firstNonEmpty({r.FormValue("time_to"), "now"});
  d.crosshair_sync = 1;
  if (Status st = store::Dashboards(web_.store).SaveDashboard(d); !st) {
    return redirectWithError(w, r, "/dashboards/new", st.error().text());
  }
  // The form sends no uid, so this is the one the save put into d.
  http::Redirect(w, r, editorAddress(d.uid), 303);
}

void DashboardEditRoutes::handleDashboardEditor(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<model::Dashboard>> got =
      store::Dashboards(web_.store).GetDashboard(r.PathValue("uid"));
  if (!got) return serverError(w, r, "dashboard editor", got.error());
  if (!*got) return http::NotFound(w, r);

  dashboardEditData d;
  for (const model::PanelSpec& t : model::PanelTypes()) {
    d.types.push_back({.type = std::string(t.type), .label = std::string(t.label)});
  }
  // Widths are in grid columns, where a full row is 12: a half is 6, a third 4 and a quarter 3.
  // Heights are in grid rows.
  d.widths = {{"quarter", 3}, {"third", 4}, {"half", 6}, {"two thirds", 8}, {"full", 12}};
  d.heights = {{"short", 4}, {"normal", 8}, {"tall", 12}};
  d.resolvers.assign(model::kVariableResolvers.begin(), model::kVariableResolvers.end());
  d.kinds.assign(model::kQueryKinds.begin(), model::kQueryKinds.end());
  // The store's catalogue is copied into the page's own row types, which carry the template names.
  // The order of groups and widgets is kept.
  for (const store::WidgetGroup& g : store::CatalogueByCategory()) {
    editWidgetGroup group{.category = g.category, .widgets = {}};
    for (const store::PanelWidget& wd : g.widgets) {
      group.widgets.push_back({.id = wd.id,
                               .label = wd.label,
                               .blurb = wd.blurb,
                               .icon = wd.icon,
                               .needs_scope = wd.needs_scope});
    }
    d.library.push_back(std::move(group));
  }
  for (const model::Panel& p : (*got)->panels) {
    d.panels.push_back({.key = p.panel_key, .type = p.type, .title = p.title, .grid = p.grid});
  }
  // A variable named "." or ".." is not removable from the page: its name would be a path segment
  // of the delete address, and browsers resolve such segments away before sending.
  for (const model::Variable& v : (*got)->variables) {
    d.variables.push_back({.name = v.name,
                           .type = v.type,
                           .resolver = v.resolver,
                           .resolver_arg = v.resolver_arg,
                           .removable = v.name != "." && v.name != ".."});
  }
  d.error = std::string(r.Query().Get("err"));
  d.saved = r.Query().Get("saved") == "1";
  // Has to come after the loops over panels and variables, since the move empties *got. From here
  // on the title is read from d.dashboard.
  d.dashboard = std::move(**got);
  web_.pages.renderPageFor(w, r, "Edit " + d.dashboard->title, "dashboards",
                           "dashboard_edit_content", d);
}

void DashboardEditRoutes::handleSaveDashboardSettings(http::ResponseWriter& w, http::Request& r) {
  editDashboard(w, r, [&r](model::Dashboard& d) -> Status {
    // Taken as sent, even when blank, and then the save refuses it: a dashboard needs a title. The
    // time fields below keep their stored value when left blank.
    d.title = trimmed(r.FormValue("title"));
    d.description = trimmed(r.FormValue("description"));
    d.time_from = firstNonEmpty({r.FormValue("time_from"), d.time_from});
    d.time_to = firstNonEmpty({r.FormValue("time_to"), d.time_to});
    d.crosshair_sync = atoiDefault(r.FormValue("crosshair_sync"), d.crosshair_sync);
    // The tags are replaced as a whole, so an empty field removes them all.
    d.tags = splitCSV(r.FormValue("tags"));
    const std::string_view refresh = text::TrimSpace(r.FormValue("refresh_seconds"));
    // Blank switches the interval off by clearing it, which differs from storing 0. Text that is
    // not a number fails the change, so the other fields of the form are not saved either.
    if (refresh.empty()) {
      d.refresh_seconds.reset();
    } else {
      Result<int64_t> secs = text::ParseInt64(refresh);
      if (!secs) return Fail("refresh interval must be a number of seconds");
      d.refresh_seconds = *secs;
    }
    return {};
  });
}

// Goes to the store directly and not through editDashboard, which would refuse a shipped
// dashboard; cloning one is how a user gets an editable copy.
void DashboardEditRoutes::handleCloneDashboardWeb(http::ResponseWriter& w, http::Request& r) {
  const std::string uid(r.PathValue("uid"));
  Result<model::Dashboard> clone =
      store::Dashboards(web_.store).CloneDashboard(uid, text::TrimSpace(r.FormValue("title")));
  // A failure returns to the source dashboard, while success opens the editor of the clone.
  if (!clone)
    return redirectWithError(w, r, "/dashboards/" + http::PathEscape(uid), clone.error().text());
  http::Redirect(w, r, editorAddress(clone->uid), 303);
}

void DashboardEditRoutes::handleDeleteDashboardWeb(http::ResponseWriter& w, http::Request& r) {
  const std::string uid(r.PathValue("uid"));
  if (Status st = store::Dashboards(web_.store).DeleteDashboard(uid); !st) {
    // The dashboard may still exist after a failure, as when it is shipped, so the message is
    // shown on its page. After a success that page is gone, hence the list.
    return redirectWithError(w, r, "/dashboards/" + http::PathEscape(uid), st.error().text());
  }
  http::Redirect(w, r, kListPage, 303);
}

void DashboardEditRoutes::handleAddPanel(http::ResponseWriter& w, http::Request& r) {
  editDashboard(w, r, [&r](model::Dashboard& d) -> Status {
    const std::string type(r.FormValue("type"));
    const model::PanelSpec* spec = model::LookupPanel(type);
    if (spec == nullptr) return Fail(fmt::format("unknown panel type {}", Quote(type)));
    model::Panel p;
    p.type = type;
    // Placed with the default size of its type, based on the panels already there; the new one is
    // not in d.panels yet.
    p.grid = model::Place(gridsOf(d), spec->default_w, spec->default_h);
    // A blank title falls back to the label of the panel type.
    p.title = firstNonEmpty({r.FormValue("title"), spec->label});
    // A type that needs a query must come with a valid one, or no panel is added. The others start
    // with empty plain text, in the same form updatePanelFromForm writes.
    if (spec->needs_query) {
      Result<model::QuerySpec> q = queryFromForm(r);
      if (!q) return Fail(q.error());
      p.queries.push_back(model::PanelQuery{.ref_id = "A", .spec = std::move(*q)});
    } else {
      p.options = R"({"mode":"plain","content":""})";
    }
    d.panels.push_back(std::move(p));
    return {};
  });
}

void DashboardEditRoutes::handleAddFromLibrary(http::ResponseWriter& w, http::Request& r) {
  std::optional<boost::json::value> body = readBody(r, kLibraryBody);
  std::string widget;
  // v is null both when the body is unreadable and when "widget" is missing. Only the first is
  // malformed; a missing widget goes on as an empty id for NewPanelFromWidget to answer.
  if (const boost::json::value* v = body ? json::Find(body->as_object(), "widget") : nullptr;
      !body || (v != nullptr && !json::Decode(*v, widget))) {
    return writeError(w, 400, "malformed request");
  }
  int64_t added = 0;
  Result<model::Dashboard> stored =
      mutateDashboard(r.PathValue("uid"), [&](model::Dashboard& d) -> Status {
        Result<model::Panel*> p = store::NewPanelFromWidget(d, widget);
        if (!p) return Fail(p.error());
        // Only the key is kept. The pointer leads into the dashboard being edited, which no longer
        // exists once mutateDashboard has returned.
        added = (*p)->panel_key;
        return {};
      });
  if (!stored) return mutationError(w, stored.error());
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("dashboard");
    writeValue(jw, *stored);
    // The key of the new panel, next to the whole dashboard, so that the page can tell which panel
    // was added.
    jw.Key("added").Int(added);
    jw.EndObject();
  });
}

void DashboardEditRoutes::handleSaveLayout(http::ResponseWriter& w, http::Request& r) {
  std::optional<boost::json::value> body = readBody(r, kLayoutBody);
  // An unreadable body and a layout of the wrong shape both end as nullopt and get the same 400,
  // before the store is touched.
  std::optional<std::vector<layoutEntry>> entries =
      body ? decodeLayout(*body) : std::optional<std::vector<layoutEntry>>();
  if (!entries) return writeError(w, 400, "malformed layout");
  Result<model::Dashboard> stored = mutateDashboard(
      r.PathValue("uid"), [&](model::Dashboard& d) { return applyLayout(d, *entries); });
  if (!stored) return mutationError(w, stored.error());
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("dashboard");
    // The answer has the positions as stored after the save, which may differ from the posted
    // ones.
    writeValue(jw, *stored);
    jw.EndObject();
  });
}

void DashboardEditRoutes::handlePanelAction(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> key = text::ParseInt64(r.PathValue("key"));
  // Checked before the dashboard is loaded. With a key that is no number the redirect goes to the
  // list and not to an editor.
  if (!key) return redirectWithError(w, r, kListPage, "bad panel");
  const std::string action(r.PathValue("action"));
  editDashboard(w, r, [&](model::Dashboard& d) { return panelAction(d, *key, action, r); });
}

void DashboardEditRoutes::handleAddVariable(http::ResponseWriter& w, http::Request& r) {
  editDashboard(w, r, [&r](model::Dashboard& d) -> Status {
    model::Variable v;
    v.name = trimmed(r.FormValue("name"));
    v.label = trimmed(r.FormValue("label"));
    v.type = std::string(r.FormValue("type"));
    v.resolver = std::string(r.FormValue("resolver"));
    v.resolver_arg = trimmed(r.FormValue("resolver_arg"));
    // Only the value "1" switches a flag on; a missing field, as from an unticked checkbox, leaves
    // it off.
    v.multi = r.FormValue("multi") == "1";
    v.include_all = r.FormValue("include_all") == "1";
    // A custom variable carries its own values. "a, b" is stored as options ["a","b"] with the
    // first, "a", as the current value, both as JSON text. For other types the values field is
    // ignored.
    if (v.type == "custom") {
      std::vector<std::string> values = splitCSV(r.FormValue("values"));
      // The check also protects values.front() below, which must not be called on an empty list.
      if (values.empty()) return Fail("a custom variable needs at least one value");
      std::string options;
      json::Writer ow(options);
      writeValue(ow, values);
      std::string current;
      json::Writer cw(current);
      cw.String(values.front());
      if (!ow.ok() || !cw.ok()) return Fail("encode variable values");
      v.options = std::move(options);
      v.current = std::move(current);
    }
    d.variables.push_back(std::move(v));
    return {};
  });
}

void DashboardEditRoutes::handleDeleteVariable(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.PathValue("name"));
  editDashboard(w, r, [&name](model::Dashboard& d) -> Status {
    // Removes each variable with this exact name. When none matches it is no error: the dashboard
    // is saved and the editor reports success.
    std::erase_if(d.variables, [&](const model::Variable& v) { return v.name == name; });
    return {};
  });
}

}  // namespace quillfern::api
