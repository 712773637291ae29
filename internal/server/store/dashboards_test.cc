/*
 * Runs the dashboard store against the database that the fixture opens, which already holds one
 * shipped dashboard with four panels. The tests build small records with the helpers below, send
 * them through save, import, clone or delete, and then compare three views: the record the call
 * left behind, the record read back by uid, and raw row counts. A save rewrites the record it is
 * given, filling in uid, keys, layout and revision, so later steps work from that returned copy.
 * The revision in a record ties it to the stored state it was loaded from, and the stale-save
 * tests depend on holding an old one.
 */
#include "internal/server/store/dashboards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/json/writer.h"
#include "internal/server/model/panel.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Dashboard;
using model::Panel;
using model::PanelQuery;
using model::Variable;

constexpr std::string_view kShipped = "quillfern-fleet-health";

// An empty ref asks the save to letter the query by its position in the panel; a given ref is kept
// and must be unique within that panel.
PanelQuery target(std::string kind, std::string ref = "") {
  PanelQuery q;
  q.ref_id = std::move(ref);
  q.spec.kind = std::move(kind);
  return q;
}

// The grid reads as column, row, width, height on a board 12 columns wide. The default has no
// queries, which suits a text panel; a timeseries panel without one is refused.
Panel panel(std::string type, model::Grid g = {0, 0, 6, 8}, std::vector<PanelQuery> qs = {}) {
  Panel p;
  p.type = std::move(type);
  p.grid = g;
  p.queries = std::move(qs);
  return p;
}

// The smallest record that the checks accept with a data panel: a title plus one timeseries panel
// holding one query. Tests change one thing in it, so a failure points to that change.
Dashboard dashboard(std::string title = "Mine") {
  Dashboard d;
  d.title = std::move(title);
  d.panels = {panel("timeseries", {0, 0, 6, 8}, {target("top_hosts")})};
  return d;
}

class DashboardsTest : public testing::StoreTest {
 protected:
  // The base set-up has to run before open(), and both before dashboards(), which dereferences
  // store_.
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  Dashboards dashboards() { return Dashboards(*store_); }

  // Takes its own copy, because the save fills that record in place. The returned value carries
  // the new uid, ids and revision, which a follow-up save or lookup needs; the caller's original
  // stays as it was.
  Dashboard saved(Dashboard d) {
    Status st = dashboards().SaveDashboard(d);
    EXPECT_TRUE(st) << st.error().text();
    return d;
  }
  Dashboard get(std::string_view uid) {
    Result<std::optional<Dashboard>> d = dashboards().GetDashboard(uid);
    EXPECT_TRUE(d) << d.error().text();
    EXPECT_TRUE(d && *d) << uid;
    // The expectations above do not stop the test, so a missing dashboard yields a blank record
    // here instead of dereferencing an empty optional.
    return d && *d ? **d : Dashboard{};
  }
  // Rows of the four tables, in one text.
  std::string rows() {
    // The order is dashboards, panels, queries, variables. With only the shipped dashboard stored
    // the text is "1/4/4/0"; adding dashboard() makes it "2/5/5/0".
    return fmt::format("{}/{}/{}/{}", count("SELECT COUNT(*) FROM dashboard"),
                       count("SELECT COUNT(*) FROM panel"),
                       count("SELECT COUNT(*) FROM panel_query"),
                       count("SELECT COUNT(*) FROM dashboard_variable"));
  }
};

TEST_F(DashboardsTest, TheShippedDashboard) {
  Dashboard d = get(kShipped);
  EXPECT_TRUE(d.is_system);
  EXPECT_EQ(d.title, "Fleet health");
  EXPECT_EQ(d.description, R"(Shipped with Quillfern. Clone it with "Save as" to make it yours.)");
  EXPECT_EQ(d.format_version, 2);
  EXPECT_EQ(d.revision, 1);
  EXPECT_EQ(d.refresh_seconds, 60);
  EXPECT_EQ(d.crosshair_sync, 2);
  EXPECT_EQ(d.tags, std::vector<std::string>{"shipped"});
  EXPECT_TRUE(d.variables.empty());
  // One row per shipped panel, in the order they are read back. Spec fields not named in a row
  // keep their defaults, so the comparison of whole specs also catches a value set where none is
  // expected.
  struct {
    int64_t key;
    const char* type;
    const char* title;
    model::Grid grid;
    const char* options;
    const char* field_config;
    model::QuerySpec spec;
  } want[] = {
      {1,
       "timeseries",
       "CPU — busiest hosts",
       {0, 0, 6, 8},
       R"({"legend":"list"})",
       R"({"unit":"percent","min":0,"max":100})",
       {.kind = "top_hosts", .metric = "cpu.usage_pct", .limit = 5}},
      {2,
       "timeseries",
       "Memory — busiest hosts",
       {6, 0, 6, 8},
       R"({"legend":"list"})",
       R"({"unit":"percent","min":0,"max":100})",
       {.kind = "top_hosts", .metric = "mem.used_pct", .limit = 5}},
      {3,
       "topn",
       "Fullest filesystems",
       {0, 8, 6, 8},
       R"({"limit":10})",
       R"({"unit":"percent"})",
       {.kind = "top_volumes", .limit = 10}},
      {4,
       "alertlist",
       "Open alerts",
       {6, 8, 6, 8},
       R"({"limit":10})",
       "{}",
       {.kind = "open_alerts", .limit = 10}},
  };
  // A fatal check, since the loop indexes want by the panel's position and would run past its end
  // if there were more panels.
  ASSERT_EQ(d.panels.size(), std::size(want));
  for (size_t i = 0; i < d.panels.size(); ++i) {
    const Panel& p = d.panels[i];
    EXPECT_EQ(p.panel_key, want[i].key);
    EXPECT_EQ(p.type, want[i].type);
    EXPECT_EQ(p.title, want[i].title);
    EXPECT_EQ(p.grid, want[i].grid) << p.title;
    EXPECT_EQ(p.options, want[i].options);
    EXPECT_EQ(p.field_config, want[i].field_config);
    // Also fatal: queries[0] is read on the next lines and must exist.
    ASSERT_EQ(p.queries.size(), 1U);
    EXPECT_EQ(p.queries[0].ref_id, "A");
    EXPECT_FALSE(p.queries[0].hidden);
    EXPECT_EQ(p.queries[0].spec, want[i].spec) << p.title;
    // Every shipped panel passes the checks of a save.
    EXPECT_TRUE(model::ValidatePanelOptions(p.type, p.options, p.field_config)) << p.title;
  }
}

// Each case breaks a single rule in an otherwise valid dashboard, then expects the matching
// message and unchanged row counts. Positions in the messages count from 1, so panels[0] is
// reported as "panel 1".
TEST_F(DashboardsTest, ChecksOfASaveWriteNothing) {
  // Applies one change to a fresh dashboard(), so no case inherits the damage done by another.
  const auto with = [](auto change) {
    Dashboard d = dashboard();
    change(d);
    return d;
  };
  const auto var = [](std::string name, std::string type, std::string resolver = "") {
    Variable v;
    v.name = std::move(name);
    v.type = std::move(type);
    v.resolver = std::move(resolver);
    return v;
  };
  struct {
    const char* name;
    Dashboard d;
    std::string want;
  } cases[] = {
      {"blank title", with([](Dashboard& d) { d.title = " \t "; }), "a dashboard needs a title"},
      {"newer format", with([](Dashboard& d) { d.format_version = 3; }),
       "dashboard format version 3 is newer than this Quillfern understands (2)"},
      {"crosshair", with([](Dashboard& d) { d.crosshair_sync = 3; }),
       "crosshair_sync must be 0, 1 or 2, got 3"},
      {"refresh", with([](Dashboard& d) { d.refresh_seconds = 4; }),
       "refresh interval must be at least 5s, got 4s"},
      {"unknown type", with([](Dashboard& d) { d.panels.push_back(panel("graph")); }),
       R"(panel 2: unknown type "graph")"},
      {"options", with([](Dashboard& d) { d.panels[0].options = R"({"fill_alpha":101})"; }),
       "panel 1 (timeseries): fill_alpha must be 0-100, got 101"},
      {"unknown option key",
       with([](Dashboard& d) { d.panels[0].options = R"({"legend":"list","rows":3})"; }),
       R"(panel 1 (timeseries): timeseries options: json: unknown field "rows")"},
      {"trailing text in options",
       with([](Dashboard& d) { d.panels[0].options = R"({"legend":"list"} x)"; }),
       "panel 1 options: invalid JSON"},
      {"no query", with([](Dashboard& d) { d.panels[0].queries.clear(); }),
       "panel 1 (timeseries): needs at least one query"},
      {"duplicate ref", with([](Dashboard& d) {
         // Refs need only be unique within their panel; the two kinds differ here to show that the
         // ref alone decides.
         d.panels[0].queries = {target("a", "A"), target("b", "A")};
       }),
       R"(panel 1: duplicate query ref "A")"},
      {"ref follows the position", with([](Dashboard& d) {
         // The second query has no ref and sits at index 1, so it is lettered "B" and meets the
         // explicit "B" of the first. Lettering therefore has to happen before the duplicate
         // check.
         d.panels[0].queries = {target("a", "B"), target("b")};
       }),
       R"(panel 1: duplicate query ref "B")"},
      {"nameless variable", with([&](Dashboard& d) { d.variables = {var(" ", "textbox")}; }),
       "variable 1: needs a name"},
      {"duplicate variable", with([&](Dashboard& d) {
         // The second name has a leading space. Names are trimmed before they are compared, so "
         // h" and "h" count as the same variable.
         d.variables = {var("h", "textbox"), var(" h", "constant")};
       }),
       R"(duplicate variable "h")"},
      {"unknown resolver", with([&](Dashboard& d) { d.variables = {var("h", "query", "sql")}; }),
       R"(variable "h": unknown resolver "sql" (known: hosts, interfaces, metrics, mounts, tags))"},
      {"resolver on custom",
       with([&](Dashboard& d) { d.variables = {var("h", "custom", "hosts")}; }),
       R"(variable "h": a custom variable has no resolver)"},
      {"variable type", with([&](Dashboard& d) { d.variables = {var("h", "list")}; }),
       R"(variable "h": type must be query, custom, constant or textbox, got "list")"},
      {"variable options", with([&](Dashboard& d) {
         d.variables = {var("h", "custom")};
         // The text stops in the middle of an array. Options and current are both checked as JSON,
         // each with its own message.
         d.variables[0].options = "[1,";
       }),
       R"(variable "h": options is not valid JSON)"},
      {"variable current", with([&](Dashboard& d) {
         d.variables = {var("h", "custom")};
         d.variables[0].current = "{";
       }),
       R"(variable "h" current value: invalid JSON)"},
  };
  // Taken once before the loop: no case may write anything, so the same text must hold after every
  // one of them.
  const std::string before = rows();
  for (auto& c : cases) {
    Status st = dashboards().SaveDashboard(c.d);
    // Fatal, because the next line reads the error, which exists only after a failed save.
    ASSERT_FALSE(st) << c.name;
    // The JSON reader's own words may follow.
    EXPECT_EQ(st.error().text().substr(0, c.want.size()), c.want) << c.name;
    // Counting all four tables catches a save that wrote the dashboard row first and found the bad
    // panel or variable only afterwards.
    EXPECT_EQ(rows(), before) << c.name;
  }
}

// Follows one untidy record through trimming, defaults, key assignment, query lettering and
// layout, first in the record the save filled in and then in the one read back.
TEST_F(DashboardsTest, ANewDashboardIsNormalised) {
  Dashboard d;
  d.title = "  Mine  ";
  // The lowest interval the save accepts; 4 is refused in the checks above.
  d.refresh_seconds = 5;
  d.panels = {
      panel("timeseries", {0, 4, 6, 8}, {target("top_hosts"), target("x"), target("y")}),
      panel("stat", {6, 0, 1, 1}, {target("host_series")}),
      panel("text", {0, 30, 3, 1}),
      panel("gauge", {0, 0, 12, 20}, {target("host_series")}),
  };
  // A key of 0 means none yet. Of the two panels that claim 7, the first in the list keeps it and
  // the other gets the lowest free key.
  d.panels[0].panel_key = 0;
  d.panels[2].panel_key = 7;
  d.panels[3].panel_key = 7;
  Variable host;
  host.name = " host ";
  host.type = "query";
  host.resolver = "hosts";
  Variable other = host;
  // "Host" and "host" are both accepted, so variable names differ by case.
  other.name = "Host";
  d.variables = {host, other};
  Dashboard s = saved(d);

  EXPECT_EQ(s.title, "Mine");
  // The record came without a uid, so the save makes one of 18 lower-case hex digits.
  EXPECT_EQ(s.uid.size(), 18U);
  EXPECT_EQ(s.uid.find_first_not_of("0123456789abcdef"), std::string::npos) << s.uid;
  EXPECT_EQ(s.format_version, 2);
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.time_from, "now-6h");
  EXPECT_EQ(s.time_to, "now");
  // Equality with the fixture's clock works because the test does not move it between the save and
  // this line.
  EXPECT_EQ(s.created_at, clock_.NowMS());
  EXPECT_EQ(s.updated_at, clock_.NowMS());
  EXPECT_GT(s.id, 0);
  // Keys 0, 0, 7, 7 become 1, 2, 7, 3; targets are lettered by position.
  std::vector<int64_t> keys;
  for (const Panel& p : s.panels) keys.push_back(p.panel_key);
  EXPECT_EQ(keys, (std::vector<int64_t>{1, 2, 7, 3}));
  EXPECT_EQ(s.panels[0].queries[0].ref_id, "A");
  EXPECT_EQ(s.panels[0].queries[1].ref_id, "B");
  EXPECT_EQ(s.panels[0].queries[2].ref_id, "C");
  EXPECT_EQ(s.panels[0].queries[2].ord, 2);
  // Minimum sizes, then the packed layout; the list order stays.
  EXPECT_EQ(s.panels[3].grid, (model::Grid{0, 0, 12, 20}));
  EXPECT_EQ(s.panels[1].grid, (model::Grid{6, 20, 1, 3}));
  EXPECT_EQ(s.panels[0].grid, (model::Grid{0, 20, 6, 8}));
  EXPECT_EQ(s.panels[2].grid, (model::Grid{0, 28, 3, 2}));
  EXPECT_EQ(s.panels[0].options, "{}");
  EXPECT_EQ(s.variables[0].name, "host");
  EXPECT_EQ(s.variables[0].current, "null");
  EXPECT_EQ(s.variables[0].options, "[]");

  // What is read back is what the save left in the record, in reading order.
  Dashboard back = get(s.uid);
  EXPECT_EQ(back.variables, s.variables);
  std::vector<int64_t> read_keys;
  for (const Panel& p : back.panels) read_keys.push_back(p.panel_key);
  // A read sorts by row and then column: the gauge (key 3) at row 0, keys 1 and 2 side by side at
  // row 20, then key 7 at row 28. Indexes into back and s therefore name different panels.
  EXPECT_EQ(read_keys, (std::vector<int64_t>{3, 1, 2, 7}));
  EXPECT_EQ(back.panels[1], s.panels[0]);
  EXPECT_EQ(back.refresh_seconds, 5);
}

// A file of many panels (a 4 MiB body holds a quarter of a million) is saved in time
// proportional to its size: the search for a free key and the layout each compared a panel with
// every one before it, so 32,000 panels took minutes.
TEST_F(DashboardsTest, ManyPanelsGetFreeKeysAndStack) {
  constexpr int64_t kPanels = 20'000;
  Dashboard d = dashboard();
  d.panels.clear();
  // Rows run downwards from 20,000 to 1 while the list runs upwards, so the layout has to reorder
  // the whole list. Full width makes every panel overlap every other in columns, which forces one
  // single stack.
  for (int64_t i = 0; i < kPanels; ++i) d.panels.push_back(panel("text", {0, kPanels - i, 12, 2}));
  // A taken key in the middle of the search: panel 0 gets 1, this one keeps 2, and panel 2 must
  // skip to 3. No number is lost, so the last key equals the panel count.
  d.panels[1].panel_key = 2;
  Dashboard s = saved(d);
  ASSERT_EQ(s.panels.size(), static_cast<size_t>(kPanels));
  EXPECT_EQ(s.panels[0].panel_key, 1);
  EXPECT_EQ(s.panels[1].panel_key, 2);
  EXPECT_EQ(s.panels[2].panel_key, 3);
  EXPECT_EQ(s.panels.back().panel_key, kPanels);
  // Reading order is the reverse of list order here: the last panel lands on top.
  EXPECT_EQ(s.panels.back().grid, (model::Grid{0, 0, 12, 2}));
  // The first panel is lowest, with 19,999 panels of height 2 above it: row 39,998.
  EXPECT_EQ(s.panels.front().grid, (model::Grid{0, 2 * (kPanels - 1), 12, 2}));
}

// Options and field config are stored without the spaces between tokens, but numbers keep their
// spelling: 2.50 does not become 2.5. Key order stays as given too.
TEST_F(DashboardsTest, DocumentsAreCompacted) {
  Dashboard d = dashboard();
  d.panels[0].options = "  { \"legend\" : \"table\",\n \"fill_alpha\": 20 }  ";
  d.panels[0].field_config = R"({ "unit": "bytes", "thresholds": [ 1, 2.50 ] })";
  d.panels[0].repeat_var = "host";
  Dashboard s = saved(d);
  Dashboard back = get(s.uid);
  EXPECT_EQ(back.panels[0].options, R"({"legend":"table","fill_alpha":20})");
  EXPECT_EQ(back.panels[0].field_config, R"({"unit":"bytes","thresholds":[1,2.50]})");
  EXPECT_EQ(back.panels[0].repeat_var, "host");
  // The four rows without a repeat variable are the shipped panels; the one saved here holds
  // "host".
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel WHERE repeat_var IS NULL"), 4);
}

// There is no zero digit, so the count carries from Z to AA. One and two letters cover 26 + 26 *
// 26 = 702 positions, 0 to 701, and 702 is the first with three.
TEST(RefLetterTest, SpreadsheetColumns) {
  struct {
    size_t k;
    const char* want;
  } cases[] = {{0, "A"},   {25, "Z"},  {26, "AA"},  {27, "AB"},
               {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& c : cases) EXPECT_EQ(refLetter(c.k), c.want) << c.k;
}

TEST(CompactJSONTest, OneValueOnly) {
  // Empty input gives the fallback, whereas the JSON text null is a value of its own and is kept.
  EXPECT_EQ(*compactJSON("", "{}"), "{}");
  EXPECT_EQ(*compactJSON(" [ 1 , \"a b\" ] ", "[]"), R"([1,"a b"])");
  EXPECT_EQ(*compactJSON("null", "{}"), "null");
  // Each half is valid JSON, but a column holds one value, so anything after the first is refused.
  EXPECT_FALSE(compactJSON("{} {}", "{}"));
  EXPECT_FALSE(compactJSON("{", "{}"));
}

TEST_F(DashboardsTest, TheSecondSaveFromOneRevisionIsStale) {
  Dashboard first = saved(dashboard());
  // Copied before either save, so both records hold revision 1. The first save matches the stored
  // 1 and raises it to 2; the second still presents 1 and is refused.
  Dashboard second = first;
  first.title = "First";
  ASSERT_TRUE(dashboards().SaveDashboard(first));
  EXPECT_EQ(first.revision, 2);
  second.title = "Second";
  second.panels.clear();
  second.panels.push_back(panel("text"));
  Status st = dashboards().SaveDashboard(second);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDashboardStale));
  EXPECT_EQ(st.error().text(), "dashboard changed since it was loaded");
  Dashboard stored = get(first.uid);
  EXPECT_EQ(stored.title, "First");
  EXPECT_EQ(stored.revision, 2);
  // The stale record had swapped its panel for a text one. Finding the timeseries proves that the
  // refusal came before the panels were replaced.
  ASSERT_EQ(stored.panels.size(), 1U);
  EXPECT_EQ(stored.panels[0].type, "timeseries");
}

// All the writers start from revision 1, so exactly one may win whatever order they run in. The
// losers must see the stale error and no other.
TEST_F(DashboardsTest, ConcurrentSavesFromOneRevision) {
  const Dashboard base = saved(dashboard());
  constexpr int kWriters = 6;
  std::atomic<int> ok{0}, stale{0};
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    // The thread works on its own copy of the record and its own view over the shared store. The
    // index is captured by value because the loop goes on changing it.
    writers.emplace_back([&, i] {
      Dashboard d = base;
      d.title = fmt::format("writer {}", i);
      Status st = Dashboards(*store_).SaveDashboard(d);
      if (st) ++ok;
      // Other errors raise neither counter, so a writer that failed for a different reason, such
      // as a locked database, makes the stale count fall short of five.
      if (!st && st.error().Is(kDashboardStale)) ++stale;
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(stale.load(), kWriters - 1);
  EXPECT_EQ(get(base.uid).revision, 2);
  // One panel in total shows that the losers left no rows behind next to the winner's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM panel p JOIN dashboard d ON d.id = p.dashboard_id "
                  "WHERE d.uid = '" +
                  base.uid + "'"),
            1);
}

TEST_F(DashboardsTest, ShippedDashboardsAreReadOnly) {
  Dashboard d = get(kShipped);
  d.title = "Mine now";
  Status st = dashboards().SaveDashboard(d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDashboardShipped));
  EXPECT_EQ(st.error().text(), "shipped dashboards are read-only — use Save as");
  Status del = dashboards().DeleteDashboard(kShipped);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(kDashboardShipped));
  // Both refusals must leave the stored record whole, so title and panel count are read again.
  EXPECT_EQ(get(kShipped).title, "Fleet health");
  EXPECT_EQ(get(kShipped).panels.size(), 4U);
}

TEST_F(DashboardsTest, DeleteTakesTheParts) {
  Dashboard d = dashboard();
  Variable v;
  v.name = "h";
  v.type = "textbox";
  d.variables = {v};
  Dashboard s = saved(d);
  const std::string before = rows();
  ASSERT_TRUE(dashboards().DeleteDashboard(s.uid));
  // Just the shipped rows remain, so the panel, its query and the variable went with the
  // dashboard. The earlier counts are printed if this fails.
  EXPECT_EQ(rows(), "1/4/4/0") << before;
  Status again = dashboards().DeleteDashboard(s.uid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("no dashboard \"{}\"", s.uid));
  Result<std::optional<Dashboard>> gone = dashboards().GetDashboard(s.uid);
  ASSERT_TRUE(gone);
  // A missing uid is an error for a delete but an empty result for a read.
  EXPECT_FALSE(*gone);
}

TEST_F(DashboardsTest, CloneTheShippedDashboard) {
  // A title of blanks counts as none, so the clone takes the source's title plus " copy".
  Result<Dashboard> c = dashboards().CloneDashboard(kShipped, "  ");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->title, "Fleet health copy");
  EXPECT_FALSE(c->is_system);
  EXPECT_EQ(c->revision, 1);
  EXPECT_EQ(c->derived_from_uid, kShipped);
  EXPECT_EQ(c->derived_from_version, 1);
  EXPECT_NE(c->uid, kShipped);
  Dashboard back = get(c->uid);
  Dashboard shipped = get(kShipped);
  ASSERT_EQ(back.panels.size(), 4U);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(back.panels[i].id, shipped.panels[i].id);
    // Row ids are the one thing that may differ between a clone and its source. Copying them over
    // lets the whole panels be compared, queries included.
    back.panels[i].id = shipped.panels[i].id;
    back.panels[i].queries[0].id = shipped.panels[i].queries[0].id;
    EXPECT_EQ(back.panels[i], shipped.panels[i]);
  }
  // A clone is the user's: it can change, and its lineage stays.
  back.title = "Edited";
  ASSERT_TRUE(dashboards().SaveDashboard(back));
  EXPECT_EQ(get(c->uid).derived_from_uid, kShipped);

  Result<Dashboard> named = dashboards().CloneDashboard(c->uid, " Named ");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->title, "Named");
  // The save of "Edited" raised the clone to revision 2, and a clone records the revision it was
  // taken from.
  EXPECT_EQ(named->derived_from_version, 2);
  Result<Dashboard> none = dashboards().CloneDashboard("nope", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), R"(no dashboard "nope")");
}

TEST_F(DashboardsTest, ImportByUid) {
  Dashboard mine = saved(dashboard("Mine"));
  Dashboard file = mine;
  file.id = 0;
  file.title = "From a file";
  // A revision and a shipped flag that an import must not simply trust: the cases below show when
  // 40 survives, and that the flag never does.
  file.revision = 40;
  file.is_system = true;

  // The uid is taken and overwriting is off, so the import gets a new uid and the stored dashboard
  // stays untouched.
  Result<Dashboard> beside = dashboards().ImportDashboard(file, false);
  ASSERT_TRUE(beside) << beside.error().text();
  EXPECT_NE(beside->uid, mine.uid);
  EXPECT_FALSE(beside->is_system);
  EXPECT_EQ(get(mine.uid).title, "Mine");

  Result<Dashboard> over = dashboards().ImportDashboard(file, true);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->uid, mine.uid);
  EXPECT_EQ(over->id, mine.id);
  Dashboard stored = get(mine.uid);
  EXPECT_EQ(stored.title, "From a file");
  // An overwrite continues the stored count, 1 + 1 = 2, and ignores the file's 40. Anyone still
  // holding revision 1 is then stale.
  EXPECT_EQ(stored.revision, mine.revision + 1);
  EXPECT_FALSE(stored.is_system);

  file.uid = "portable-uid";
  Result<Dashboard> fresh = dashboards().ImportDashboard(file, false);
  ASSERT_TRUE(fresh);
  // With a free uid there is no stored count to continue, so both the uid and the revision come
  // from the file.
  EXPECT_EQ(get("portable-uid").revision, 40);

  // The overwrite flag makes no difference for a shipped uid.
  for (bool overwrite : {false, true}) {
    Dashboard shipped = get(kShipped);
    Result<Dashboard> r = dashboards().ImportDashboard(shipped, overwrite);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kDashboardShipped));
    EXPECT_EQ(r.error().text(), R"("quillfern-fleet-health" is a shipped dashboard: shipped )"
                                "dashboards are read-only — use Save as");
  }
  Dashboard bad = dashboard("");
  Result<Dashboard> r = dashboards().ImportDashboard(bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "import: a dashboard needs a title");
}

TEST_F(DashboardsTest, AnOlderFileKeepsItsVersionAndIsPacked) {
  Dashboard file = dashboard("Old");
  file.format_version = 1;
  // Too wide and starting at column 4: the width is cut to 12, which leaves column 0 as the sole
  // place it fits.
  file.panels[0].grid = {4, 3, 20, 6};
  file.panels.push_back(panel("text", {10, 0, 4, 2}));
  Result<Dashboard> r = dashboards().ImportDashboard(file, false);
  ASSERT_TRUE(r) << r.error().text();
  Dashboard back = get(r->uid);
  EXPECT_EQ(back.format_version, 1);
  ASSERT_EQ(back.panels.size(), 2U);
  // The text panel began at column 10 with width 4, so it moves left to 8 to end at column 12. It
  // sits in row 0 and is read first; the wide panel follows below its two rows.
  EXPECT_EQ(back.panels[0].grid, (model::Grid{8, 0, 4, 2}));
  EXPECT_EQ(back.panels[1].grid, (model::Grid{0, 2, 12, 6}));
}

TEST_F(DashboardsTest, ReadsThatFailAndReadsThatDoNot) {
  Dashboard s = saved(dashboard());
  // Unreadable tags cost only the tags, while an unreadable query, below, fails the whole read: a
  // panel must not come back with a query quietly missing.
  exec("UPDATE dashboard SET tags_json = 'not json' WHERE uid = '" + s.uid + "'");
  EXPECT_TRUE(get(s.uid).tags.empty());
  // The dashboard saved above was the last to add a query, so the highest id is its own.
  const int64_t qid = count("SELECT MAX(id) FROM panel_query");
  exec("UPDATE panel_query SET query_json = '{\"limit\":\"x\"}' WHERE id = " + std::to_string(qid));
  Result<std::optional<Dashboard>> d = dashboards().GetDashboard(s.uid);
  ASSERT_FALSE(d);
  // Finding the prefix at position 0 checks the start alone; the JSON reader's words after it are
  // left open.
  EXPECT_EQ(d.error().text().rfind(fmt::format("load panel queries: panel query {}: ", qid), 0), 0U)
      << d.error().text();
  // Lineage stored as bytes reads as text.
  exec("UPDATE dashboard SET derived_from_uid = CAST('src' AS BLOB) WHERE uid = '" +
       std::string(kShipped) + "'");
  EXPECT_EQ(get(kShipped).derived_from_uid, "src");
}

TEST_F(DashboardsTest, ListShippedFirstThenByTitle) {
  // Saved out of title order, so neither insertion order nor row id can produce the expected list.
  saved(dashboard("beta"));
  Dashboard a = dashboard("Alpha");
  a.tags = {"x"};
  a.description = "d";
  a.panels.push_back(panel("text"));
  saved(a);
  saved(dashboard("alpha 2"));
  Result<std::vector<model::DashboardSummary>> list = dashboards().ListDashboards();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> titles;
  for (const auto& s : *list) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Fleet health", "Alpha", "alpha 2", "beta"}));
  EXPECT_TRUE((*list)[0].is_system);
  EXPECT_EQ((*list)[0].panel_count, 4);
  EXPECT_EQ((*list)[1].panel_count, 2);
  EXPECT_EQ((*list)[1].tags, std::vector<std::string>{"x"});
  std::string out;
  json::Writer w(out);
  WriteJSON(w, (*list)[1]);
  // Doubled braces are literal ones for fmt; the two single pairs take the uid and the time.
  EXPECT_EQ(out, fmt::format(R"({{"uid":"{}","title":"Alpha","description":"d","is_system":false,)"
                             R"("tags":["x"],"panel_count":2,"updated_at":{}}})",
                             (*list)[1].uid, clock_.NowMS()));
}

}  // namespace
}  // namespace quillfern::store
