// The panel library: a fixed catalogue of ready-made panels ("widgets"), each a panel type
// already pointed at something (title, size, options, field configuration and query target),
// so that a widget added to a fresh installation renders with data at once; its grouping into
// the editor drawer's sections, and how a widget becomes a new panel of a dashboard.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/dashboard.h"

namespace quillfern::store {

// One catalogue entry.
struct PanelWidget {
  std::string id{};        // unique in the catalogue; the editor posts it back
  std::string category{};  // the drawer section (model::kCategoryOrder)
  std::string label{};
  std::string blurb{};
  std::string icon{};  // the drawer's thumbnail: "lines", "bars", "ring", "rows" or "text"
  std::string type{};  // the new panel's type
  std::string title{};
  int64_t w = 0;  // size in grid units
  int64_t h = 0;
  std::string options{};       // raw JSON; empty: none
  std::string field_config{};  // raw JSON; empty: none
  std::vector<model::PanelQuery> targets{};
  bool needs_scope = false;  // the target names its host through "$host"
};

// One section of the drawer.
struct WidgetGroup {
  std::string category{};
  std::vector<PanelWidget> widgets{};
};

// The whole catalogue, in drawer order. Built once and never changed, so any thread may read
// it.
std::span<const PanelWidget> PanelCatalogue();

// The entry whose id equals id exactly (no trimming, case counts); nullptr when there is none.
const PanelWidget* LookupWidget(std::string_view id);

// One group per category of model::kCategoryOrder that has a widget, in that order, each with
// its widgets in catalogue order; a widget of any other category is in no group.
std::vector<WidgetGroup> CatalogueByCategory();

// The largest panel key of the dashboard; 0 when it has no panel or no key above 0.
int64_t HighestPanelKey(const model::Dashboard& d);

// Appends a new panel made from the widget with that id to d's panels, in memory only: key
// HighestPanelKey + 1, placed by model::Place beside the existing layout, with copies of the
// widget's type, title, options, field configuration and targets. Returns the appended panel,
// valid until d's panel list changes. Error: "no panel called %q in the library", d unchanged.
Result<model::Panel*> NewPanelFromWidget(model::Dashboard& d, std::string_view widget_id);

}  // namespace quillfern::store
