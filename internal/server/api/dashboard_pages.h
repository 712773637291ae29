// The reading side of dashboards: the list page ("/dashboards"), the view page of one dashboard
// ("/dashboards/{uid}"), which carries the panel definitions, the window and the grid settings
// for the renderer in the browser (dashboard.js) but no panel data, and the JSON reads under
// "/api/v1/dashboards".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/host_detail.h"
#include "internal/server/api/timerange.h"
#include "internal/server/api/web.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/model/grid.h"

namespace quillfern::json {
class Writer;
}

namespace quillfern::api {

// The grid of the view page: 12 columns of rows 30 pixels high.
inline constexpr int64_t kViewGridColumns = 12;
inline constexpr int64_t kViewGridRowPixels = 30;

// One panel as the view page hands it to the renderer. JSON: "id", "type", "title",
// "description" (left out when empty), "gridPos", "options", "field_config" (raw JSON, "{}"
// when the panel has none), "targets" (null when no target is visible).
struct panelSpec {
  std::string id;  // the panel key as decimal text
  std::string type;
  std::string title;
  std::string description;
  model::Grid grid;
  std::string options;
  std::string field_config;
  std::vector<model::QuerySpec> targets;  // the visible ones, each ref "<panel key>:<ref letter>"
};
void WriteJSON(json::Writer& w, const panelSpec& p);

// The panels of d in its panel order, as the renderer takes them.
std::vector<panelSpec> dashboardSpec(const model::Dashboard& d);

// The synchronisation mode of the charts for a dashboard's crosshair_sync: "off" for 0,
// "crosshair+tooltip" for 2, "crosshair" for any other value.
std::string_view syncModeFor(int64_t crosshair_sync);

// "dashboard_list_content": Dashboards, Error.
struct dashboardListData {
  std::vector<model::DashboardSummary> dashboards;
  std::string error;
  static void TemplateMembers(tmpl::Members<dashboardListData>& m);
};

// "dashboard_view_content": Dashboard, Range, Ranges, SpecJSON, Error, and the methods
// GridColumns, GridRowPixels, SyncMode and RefreshSeconds (0 when the dashboard has none).
struct dashboardViewData {
  model::Dashboard dashboard;
  TimeRange range;
  std::vector<rangeOption> ranges;
  std::string spec_json;
  std::string error;

  int64_t GridColumns() const { return kViewGridColumns; }
  int64_t GridRowPixels() const { return kViewGridRowPixels; }
  std::string SyncMode() const;
  int64_t RefreshSeconds() const { return dashboard.refresh_seconds.value_or(0); }
  static void TemplateMembers(tmpl::Members<dashboardViewData>& m);
};

// The list and view pages and the JSON reads (all for viewers). Safe from any number of
// request threads; keeps no state of its own.
class DashboardPages : public RouteModule {
 public:
  explicit DashboardPages(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // The list page; 500 "db error" when the dashboards cannot be read.
  void handleDashboardList(http::ResponseWriter& w, http::Request& r);
  // The view page over the window of "from" and "to", or the dashboard's saved window when
  // both are empty; 404 for an unknown uid, 500 "db error" or "encode error".
  void handleDashboardView(http::ResponseWriter& w, http::Request& r);
  // 200 with the list of DashboardSummary; 500 {"error":"db error"}.
  void handleListDashboardsAPI(http::ResponseWriter& w, http::Request& r);
  // 200 with the Dashboard; 404 {"error":"no such dashboard"}, 500 {"error":"db error"}.
  void handleGetDashboardAPI(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
