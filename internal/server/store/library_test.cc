/*
 * Tests the panel library from three sides: making a panel from a widget in memory, the
 * consistency of the catalogue itself, and a round trip of a dashboard holding every widget
 * through the store. The withKeys helper supplies small layouts with chosen keys for the key and
 * placement cases. The round trip depends on adding the widgets in catalogue order to an empty
 * dashboard, because it finds each panel's widget again from its key.
 */
#include "internal/server/store/library.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "internal/server/model/panel.h"
#include "internal/server/store/dashboards.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Dashboard;
using model::Grid;
using model::Panel;

// Lays the panels side by side in one row, each 2 wide and 4 high. Three keys therefore cover
// columns 0 to 5, and the next free column is 6.
Dashboard withKeys(std::initializer_list<int64_t> keys) {
  Dashboard d;
  int64_t x = 0;
  for (int64_t k : keys) {
    Panel p;
    p.panel_key = k;
    p.grid = {x, 0, 2, 4};
    x += 2;
    d.panels.push_back(p);
  }
  return d;
}

TEST(NewPanelFromWidgetTest, CPUTopOnAnEmptyDashboard) {
  Dashboard d;
  Result<Panel*> p = NewPanelFromWidget(d, "cpu-top");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(d.panels.size(), 1U);
  // The returned pointer must be the element inside the dashboard, so that a caller's edits reach
  // it; a pointer to a copy would fail here.
  EXPECT_EQ(*p, &d.panels[0]);
  EXPECT_EQ(d.panels[0].panel_key, 1);
  EXPECT_EQ(d.panels[0].grid, (Grid{0, 0, 6, 8}));
  EXPECT_EQ(d.panels[0].type, "timeseries");
  EXPECT_EQ(d.panels[0].title, "CPU — busiest hosts");
  // Nothing has been saved, so the id stays 0 although the key is already assigned.
  EXPECT_EQ(d.panels[0].id, 0);
  EXPECT_EQ(d.panels[0].options, R"({"legend":"list"})");
  EXPECT_EQ(d.panels[0].field_config, R"({"unit":"percent","min":0,"max":100})");
  ASSERT_EQ(d.panels[0].queries.size(), 1U);
  const model::PanelQuery& q = d.panels[0].queries[0];
  EXPECT_EQ(q.ref_id, "A");
  EXPECT_FALSE(q.hidden);
  EXPECT_EQ(q.spec, (model::QuerySpec{.kind = "top_hosts", .metric = "cpu.usage_pct", .limit = 5}));
}

// The expected grids follow from withKeys. After keys 1, 2 and 7 the gauge starts at column 6 and
// ends at 9, inside the 12 columns. The heading needs all 12, so next to a panel of height 4 it
// can only start at row 4.
TEST(NewPanelFromWidgetTest, KeysAndPlaces) {
  struct {
    const char* name;
    Dashboard d;
    const char* widget;
    int64_t want_key;
    Grid want_grid;
  } cases[] = {
      // The second lands beside the first.
      {"second cpu-top", withKeys({1}), "cpu-top", 2, {2, 0, 6, 8}},
      // One above the highest, not the first free key.
      {"keys 1, 2, 7", withKeys({1, 2, 7}), "gauge-cpu", 8, {6, 0, 3, 5}},
      {"only key 0", withKeys({0}), "text-notes", 1, {2, 0, 4, 6}},
      // A full-width panel goes below the lowest one.
      {"heading below", withKeys({3}), "text-heading", 4, {0, 4, 12, 2}},
  };
  // The cases are taken by mutable reference because the call appends to each case's own
  // dashboard.
  for (auto& c : cases) {
    Result<Panel*> p = NewPanelFromWidget(c.d, c.widget);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(&c.d.panels.back(), *p) << c.name;
    EXPECT_EQ((*p)->panel_key, c.want_key) << c.name;
    EXPECT_EQ((*p)->grid, c.want_grid) << c.name;
  }

  // The second call has to see the panel added by the first: it gets key 2 and starts at column 6,
  // which fills the row exactly, as 6 + 6 = 12.
  Dashboard twice;
  ASSERT_TRUE(NewPanelFromWidget(twice, "cpu-top"));
  ASSERT_TRUE(NewPanelFromWidget(twice, "cpu-top"));
  ASSERT_EQ(twice.panels.size(), 2U);
  EXPECT_EQ(twice.panels[1].panel_key, 2);
  EXPECT_EQ(twice.panels[1].grid, (Grid{6, 0, 6, 8}));
}

TEST(NewPanelFromWidgetTest, Heading) {
  Dashboard d;
  Result<Panel*> p = NewPanelFromWidget(d, "text-heading");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->grid, (Grid{0, 0, 12, 2}));
  EXPECT_EQ((*p)->title, "");
  // A text panel has no data source, so it gets no query at all rather than one empty query.
  EXPECT_TRUE((*p)->queries.empty());
  EXPECT_EQ((*p)->options, R"({"mode":"markdown","content":"## Section"})");
  EXPECT_EQ((*p)->field_config, "");
}

// The ids are near misses in case, leading space and trailing newline, plus the empty one, which
// shows that lookup does not normalise its input. The newline appears escaped in the message, so
// the error stays on one line.
TEST(NewPanelFromWidgetTest, UnknownIdsLeaveTheDashboardAlone) {
  struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"CPU-TOP", R"(no panel called "CPU-TOP" in the library)"},
      {" cpu-top", R"(no panel called " cpu-top" in the library)"},
      {"", R"(no panel called "" in the library)"},
      {"cpu-top\n", R"(no panel called "cpu-top\n" in the library)"},
  };
  for (const auto& c : cases) {
    Dashboard d = withKeys({1});
    // A full copy taken beforehand lets one comparison cover the whole dashboard, not just its
    // number of panels.
    const Dashboard before = d;
    Result<Panel*> p = NewPanelFromWidget(d, c.id);
    ASSERT_FALSE(p) << c.id;
    EXPECT_EQ(p.error().text(), c.want);
    EXPECT_EQ(d, before);
    EXPECT_EQ(LookupWidget(c.id), nullptr);
  }
}

// Zero is the floor: no panels, a zero key and a negative key all give 0, and the position of the
// largest key does not matter.
TEST(HighestPanelKeyTest, Keys) {
  struct {
    Dashboard d;
    int64_t want;
  } cases[] = {
      {withKeys({}), 0},
      {withKeys({0}), 0},
      {withKeys({-3}), 0},
      {withKeys({7, 2, 1}), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(HighestPanelKey(c.d), c.want);
}

TEST(CatalogueTest, GroupsInDrawerOrder) {
  std::vector<WidgetGroup> groups = CatalogueByCategory();
  // This must stop the test on failure, since the loop below indexes the five expected rows by
  // group number.
  ASSERT_EQ(groups.size(), 5U);
  // The counts add up to 8 + 2 + 2 + 3 + 2 = 17, the catalogue size asserted in
  // EveryWidgetIsAValidPanel. A new widget changes both places.
  const std::pair<const char*, size_t> want[] = {{"Telemetry & metrics", 8},
                                                 {"System & filesystem", 2},
                                                 {"Alerting", 2},
                                                 {"Availability & probes", 3},
                                                 {"Annotations", 2}};
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].category, want[i].first);
    EXPECT_EQ(groups[i].widgets.size(), want[i].second) << want[i].first;
  }
  EXPECT_EQ(groups[0].widgets.front().id, "cpu-top");
  EXPECT_EQ(groups[0].widgets.back().id, "gauge-cpu");
  ASSERT_EQ(groups[4].widgets.size(), 2U);
  EXPECT_EQ(groups[4].widgets[0].id, "text-heading");
  EXPECT_EQ(groups[4].widgets[1].id, "text-notes");
}

// Every entry obeys the panel type table and the editor's target check, and names its host
// through "$host" exactly when it is marked as needing one.
TEST(CatalogueTest, EveryWidgetIsAValidPanel) {
  std::set<std::string> ids;
  for (const PanelWidget& w : PanelCatalogue()) {
    SCOPED_TRACE(w.id);
    // The insertion reports false for an id seen before, so a duplicate fails on its second
    // appearance.
    EXPECT_TRUE(ids.insert(w.id).second);
    // Comparing addresses shows that the lookup returns this very entry and not an earlier one
    // with the same id.
    EXPECT_EQ(LookupWidget(w.id), &w);
    const model::PanelSpec* spec = model::LookupPanel(w.type);
    // The checks below read through spec, so an unknown panel type has to end the test here.
    ASSERT_NE(spec, nullptr);
    Status st = model::ValidatePanelOptions(w.type, w.options, w.field_config);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_GE(w.w, spec->min_w);
    EXPECT_GE(w.h, spec->min_h);
    EXPECT_EQ(w.targets.size(), spec->needs_query ? 1U : 0U);
    for (const model::PanelQuery& q : w.targets) {
      EXPECT_EQ(q.ref_id, "A");
      EXPECT_FALSE(q.hidden);
      EXPECT_EQ(q.ord, 0);
      EXPECT_EQ(q.spec.ref, "");
      EXPECT_EQ(q.spec.host_id, 0);
      Status valid = model::ValidateQuerySpec(q.spec);
      EXPECT_TRUE(valid) << valid.error().text();
      // Comparing the two booleans catches a mismatch in either direction. A widget without
      // targets never reaches this line, so its flag is not checked.
      EXPECT_EQ(q.spec.host == "$host", w.needs_scope);
    }
  }
  EXPECT_EQ(ids.size(), 17U);
}

TEST(CatalogueTest, NotesLinkARunbook) {
  const PanelWidget* w = LookupWidget("text-notes");
  ASSERT_NE(w, nullptr);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test that
  // leaves the rest of the link free to change. In the raw string \n is a backslash and an n, the
  // escape as it stands in the JSON.
  EXPECT_EQ(w->options.rfind(R"({"mode":"markdown","content":"Escalate to the platform team.\n\n- )"
                             R"md([Runbook](https://)md",
                             0),
            0U)
      << w->options;
}

class LibrarySaveTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, then open() provides the store that the test reaches
    // through store_.
    StoreTest::SetUp();
    open();
  }
};

// A dashboard of one of every widget saves as it is and reads back with the catalogue's
// documents and targets.
TEST_F(LibrarySaveTest, EveryWidgetSaves) {
  Dashboard d;
  d.title = "Everything";
  // Starting from an empty dashboard, the widgets receive keys 1 to 17 in catalogue order.
  for (const PanelWidget& w : PanelCatalogue()) ASSERT_TRUE(NewPanelFromWidget(d, w.id));
  Status st = Dashboards(*store_).SaveDashboard(d);
  ASSERT_TRUE(st) << st.error().text();
  Result<std::optional<Dashboard>> back = Dashboards(*store_).GetDashboard(d.uid);
  // There are two layers to check: the read may fail, or it may succeed and find no dashboard.
  ASSERT_TRUE(back && *back);
  ASSERT_EQ((*back)->panels.size(), PanelCatalogue().size());
  for (const Panel& p : (*back)->panels) {
    // Key n belongs to catalogue entry n - 1, so the comparison does not depend on the order in
    // which the panels come back.
    const PanelWidget& w = PanelCatalogue()[static_cast<size_t>(p.panel_key - 1)];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(p.type, w.type);
    EXPECT_EQ(p.title, w.title);
    EXPECT_EQ(p.grid.w, w.w);
    EXPECT_EQ(p.grid.h, w.h);
    // An empty document reads back as an empty JSON object, so the two are treated as equal here
    // and for field_config.
    EXPECT_EQ(p.options, w.options.empty() ? "{}" : w.options);
    EXPECT_EQ(p.field_config, w.field_config.empty() ? "{}" : w.field_config);
    ASSERT_EQ(p.queries.size(), w.targets.size());
    if (!w.targets.empty()) {
      EXPECT_EQ(p.queries[0].spec, w.targets[0].spec);
    }
  }
}

}  // namespace
}  // namespace quillfern::store
