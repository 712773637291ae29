// The dashboard list and view pages and the JSON reads of dashboards.
#include "internal/server/api/dashboard_pages.h"

#include <optional>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/dashboards.h"

namespace quillfern::api {

// The members come out in this fixed order. options and field_config are copied in as JSON text,
// so both must already hold a complete JSON value: an empty string would leave a key without one.
// dashboardSpec keeps that rule by putting "{}" in place of empty text.
void WriteJSON(json::Writer& w, const panelSpec& p) {
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("type").String(p.type);
  w.Key("title").String(p.title);
  w.NonEmptyMember("description", p.description);
  w.Key("gridPos").BeginObject();
  w.Key("x").Int(p.grid.x).Key("y").Int(p.grid.y).Key("w").Int(p.grid.w).Key("h").Int(p.grid.h);
  w.EndObject();
  w.Key("options").Raw(p.options);
  w.Key("field_config").Raw(p.field_config);
  w.Key("targets");
  // A panel whose queries are all hidden gets null here, not an empty array, and so does one with
  // no queries at all.
  if (p.targets.empty()) {
    w.Null();
  } else {
    writeValue(w, p.targets);
  }
  w.EndObject();
}

// Works on copies and leaves d as it is. Hidden queries are dropped here, so they never reach the
// page.
std::vector<panelSpec> dashboardSpec(const model::Dashboard& d) {
  std::vector<panelSpec> out;
  out.reserve(d.panels.size());
  for (const model::Panel& p : d.panels) {
    panelSpec s{.id = std::to_string(p.panel_key),
                .type = p.type,
                .title = p.title,
                .description = p.description,
                .grid = p.grid,
                .options = p.options.empty() ? "{}" : p.options,
                .field_config = p.field_config.empty() ? "{}" : p.field_config,
                .targets = {}};
    for (const model::PanelQuery& q : p.queries) {
      if (q.hidden) continue;
      model::QuerySpec t = q.spec;
      // Ref letters repeat between panels, so the panel key goes in front: query "A" of panel 3
      // becomes "3:A" and cannot be confused with "A" of panel 7. This needs s.id, so s may be
      // moved into out only after the loop.
      t.ref = s.id + ":" + q.ref_id;
      s.targets.push_back(std::move(t));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The result points at string literals and stays valid for any caller.
std::string_view syncModeFor(int64_t crosshair_sync) {
  if (crosshair_sync == 0) return "off";
  if (crosshair_sync == 2) return "crosshair+tooltip";
  return "crosshair";
}

void dashboardListData::TemplateMembers(tmpl::Members<dashboardListData>& m) {
  m.Field("Dashboards", &dashboardListData::dashboards);
  m.Field("Error", &dashboardListData::error);
}

std::string dashboardViewData::SyncMode() const {
  return std::string(syncModeFor(dashboard.crosshair_sync));
}

// The view template reaches the data through these names, so a change here has to be made in the
// template as well.
void dashboardViewData::TemplateMembers(tmpl::Members<dashboardViewData>& m) {
  m.Field("Dashboard", &dashboardViewData::dashboard);
  m.Field("Range", &dashboardViewData::range);
  m.Field("Ranges", &dashboardViewData::ranges);
  m.Field("SpecJSON", &dashboardViewData::spec_json);
  m.Field("Error", &dashboardViewData::error);
  m.Method("GridColumns", &dashboardViewData::GridColumns);
  m.Method("GridRowPixels", &dashboardViewData::GridRowPixels);
  m.Method("SyncMode", &dashboardViewData::SyncMode);
  m.Method("RefreshSeconds", &dashboardViewData::RefreshSeconds);
}

// The handlers are member functions called on this object, so it has to outlive the routes
// registered here.
void DashboardPages::Register(Routes& routes) {
  static constexpr GuardedRoute<DashboardPages> kRoutes[] = {
      {"GET /dashboards", auth::kViewer, kNoBody, &DashboardPages::handleDashboardList},
      {"GET /dashboards/{uid}", auth::kViewer, kNoBody, &DashboardPages::handleDashboardView},
      {"GET /api/v1/dashboards", auth::kViewer, kNoBody, &DashboardPages::handleListDashboardsAPI},
      {"GET /api/v1/dashboards/{uid}", auth::kViewer, kNoBody,
       &DashboardPages::handleGetDashboardAPI},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void DashboardPages::handleDashboardList(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::DashboardSummary>> list =
      store::Dashboards(web_.store).ListDashboards();
  if (!list) return serverError(w, r, "dashboard list", list.error());
  dashboardListData d{.dashboards = std::move(*list), .error = std::string(r.Query().Get("err"))};
  web_.pages.renderPageFor(w, r, "Dashboards", "dashboards", "dashboard_list_content", d);
}

void DashboardPages::handleDashboardView(http::ResponseWriter& w, http::Request& r) {
  const std::string_view uid = r.PathValue("uid");
  Result<std::optional<model::Dashboard>> got = store::Dashboards(web_.store).GetDashboard(uid);
  if (!got) return serverError(w, r, "dashboard view", got.error());
  // Two layers are unpacked in order: a failed read was answered above, and an empty optional in a
  // good result means that no dashboard has this uid.
  if (!*got) return http::NotFound(w, r);

  dashboardViewData d;
  d.dashboard = std::move(**got);
  const http::Values& q = r.Query();
  std::string_view from = q.Get("from");
  std::string_view to = q.Get("to");
  // The saved window applies only when both bounds are missing. With "?from=now-1h" alone, to
  // stays empty and ParseTimeRange supplies "now". The views taken here point into d.dashboard,
  // which is why the dashboard is moved into d first.
  if (from.empty() && to.empty()) {
    from = d.dashboard.time_from;
    to = d.dashboard.time_to;
  }
  d.range = ParseTimeRange(from, to, web_.clock.NowMS());
  d.ranges = rangeOptions(d.range);
  json::Writer jw(d.spec_json);
  writeValue(jw, dashboardSpec(d.dashboard));
  // Checked before anything is rendered, so a failed encoding can still be answered with a 500
  // instead of a broken page.
  if (!jw.ok()) return serverError(w, r, "dashboard view", jw.status().error(), "encode error");
  d.error = std::string(q.Get("err"));
  web_.pages.renderPageFor(w, r, d.dashboard.title, "dashboards", "dashboard_view_content", d);
}

void DashboardPages::handleListDashboardsAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::DashboardSummary>> list =
      store::Dashboards(web_.store).ListDashboards();
  if (!list) return serverError(w, r, "list dashboards", list.error());
  writeJSON(w, 200, *list);
}

void DashboardPages::handleGetDashboardAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::optional<model::Dashboard>> got =
      store::Dashboards(web_.store).GetDashboard(r.PathValue("uid"));
  if (!got) return serverError(w, r, "get dashboard", got.error());
  if (!*got) return writeError(w, 404, "no such dashboard");
  // The dashboard is sent without passing through dashboardSpec, so the refs get no panel key in
  // front here.
  writeJSON(w, 200, **got);
}

}  // namespace quillfern::api
