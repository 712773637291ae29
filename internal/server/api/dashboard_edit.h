// The dashboard editor: the new-dashboard page, the editor page with its fallback forms for
// browsers without scripts, the form targets that change one thing of a dashboard, and the two
// JSON targets of the drag editor (adding a library widget, saving a dragged layout). Every change
// loads the dashboard as stored, changes it in memory and saves it whole with SaveDashboard,
// which validates, assigns keys and refs, raises minimum sizes and packs the grid.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/model/dashboard.h"

namespace quillfern::api {

// The first text that is not blank, trimmed; empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// text split at every ",", each piece trimmed, blank pieces dropped.
std::vector<std::string> splitCSV(std::string_view text);

// The panels in their stored order, in the panel JSON form, escaped for a script; "[]" when
// there are none or the encoding fails.
std::string panelsJSON(const std::vector<model::Panel>& panels);
// {"<type>":{"h":min_h,"w":min_w},...} with the keys in byte order; "{}" on failure.
std::string minSizesJSON();
// The "unit" of the panel's field configuration; empty when it has none or does not decode.
std::string unitOf(const model::Panel& p);
// The query of the panel's first target; an empty one when it has none.
model::QuerySpec queryOf(const model::Panel& p);

// One preset of the fallback size form.
struct sizePreset {
  std::string label;
  int64_t size = 0;
  static void TemplateMembers(tmpl::Members<sizePreset>& m);
};

// One panel as the editor page shows it (fallback table, inspector).
struct editPanelRow {
  int64_t key = 0;
  std::string type;
  std::string title;
  model::Grid grid;
  static void TemplateMembers(tmpl::Members<editPanelRow>& m);
};

// One variable of the editor's table.
struct editVariableRow {
  std::string name;
  std::string type;
  std::string resolver;
  std::string resolver_arg;
  // Whether an address can carry the name as one segment: a browser resolves "." and ".."
  // (escaped or not) as steps of the path, so the "Remove" form of ".." would post to the
  // dashboard's own delete route.
  bool removable = true;
  static void TemplateMembers(tmpl::Members<editVariableRow>& m);
};

// One widget button of the library drawer.
struct editWidget {
  std::string id;
  std::string label;
  std::string blurb;
  std::string icon;
  bool needs_scope = false;
  static void TemplateMembers(tmpl::Members<editWidget>& m);
};

// One section of the library drawer.
struct editWidgetGroup {
  std::string category;
  std::vector<editWidget> widgets;
  static void TemplateMembers(tmpl::Members<editWidgetGroup>& m);
};

// One panel type of the add form.
struct editPanelType {
  std::string type;
  std::string label;
  static void TemplateMembers(tmpl::Members<editPanelType>& m);
};

// "dashboard_new_content" and "dashboard_edit_content".
struct dashboardEditData {
  std::optional<model::Dashboard> dashboard;  // absent on the new-dashboard page
  std::vector<editPanelType> types;
  std::vector<sizePreset> widths;
  std::vector<sizePreset> heights;
  std::vector<std::string> resolvers;
  std::vector<std::string> kinds;
  std::vector<editWidgetGroup> library;
  std::vector<editPanelRow> panels;
  std::vector<editVariableRow> variables;
  std::string error;
  bool saved = false;

  std::string PanelsJSON() const;
  std::vector<std::string> Units() const;
  std::string MinSizes() const { return minSizesJSON(); }
  int64_t Revision() const { return dashboard ? dashboard->revision : 0; }
  int64_t GridColumns() const;
  int64_t GridRowPixels() const;
  static void TemplateMembers(tmpl::Members<dashboardEditData>& m);
};

// The editor's pages and form and JSON targets, all for editors. Safe from any number of request
// threads; keeps no state between requests.
class DashboardEditRoutes : public RouteModule {
 public:
  explicit DashboardEditRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleNewDashboardForm(http::ResponseWriter& w, http::Request& r);
  void handleCreateDashboard(http::ResponseWriter& w, http::Request& r);
  void handleDashboardEditor(http::ResponseWriter& w, http::Request& r);
  void handleSaveDashboardSettings(http::ResponseWriter& w, http::Request& r);
  void handleCloneDashboardWeb(http::ResponseWriter& w, http::Request& r);
  void handleDeleteDashboardWeb(http::ResponseWriter& w, http::Request& r);
  void handleAddPanel(http::ResponseWriter& w, http::Request& r);
  // {"widget": id}: 200 {"dashboard": stored, "added": new key}; 400 {"error":"malformed
  // request"}, 403 for a shipped dashboard, 400 for any other failure.
  void handleAddFromLibrary(http::ResponseWriter& w, http::Request& r);
  // {"panels":[{"id","gridPos"}]}: 200 {"dashboard": stored}; 400 {"error":"malformed
  // layout"}, 403 for a shipped dashboard, 400 for any other failure.
  void handleSaveLayout(http::ResponseWriter& w, http::Request& r);
  void handlePanelAction(http::ResponseWriter& w, http::Request& r);
  void handleAddVariable(http::ResponseWriter& w, http::Request& r);
  void handleDeleteVariable(http::ResponseWriter& w, http::Request& r);

 private:
  using Change = std::function<Status(model::Dashboard&)>;
  // Load, refuse a shipped dashboard, change, save; answers the form post's redirect.
  void editDashboard(http::ResponseWriter& w, http::Request& r, const Change& change);
  // Load, change, save; the dashboard as stored after the save.
  Result<model::Dashboard> mutateDashboard(std::string_view uid, const Change& change);

  Web& web_;
};

}  // namespace quillfern::api
