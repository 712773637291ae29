/*
 * Sends requests to the dashboard editor's pages, form targets and JSON targets, and calls its
 * text and JSON helpers directly. A fixture test starts from kBoard saved in the store and an
 * editor's session token, sends a request, and mostly reads the dashboard back from the store, so
 * that the answer and the saved state are checked separately. Form targets report their outcome in
 * the redirect address ("saved=1" or "err=..."), while the JSON targets report it in the status
 * and body. The revision shows whether anything was saved: it starts at 1, a save raises it, and a
 * refused request must leave it alone.
 */
#include "internal/server/api/dashboard_edit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

#include "internal/server/api/pages_testing.h"
#include "internal/server/store/dashboards.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::Form;

// Panels 1, 2 and 5 side by side; a text panel 5 and no variables.
constexpr std::string_view kBoard = R"({
  "uid": "ed-board", "title": "Ops", "time_from": "now-1h", "time_to": "now",
  "panels": [
    {"id": "1", "type": "timeseries", "title": "CPU", "gridPos": {"x": 0, "y": 0, "w": 6, "h": 8},
     "field_config": {"unit": "percent", "min": 0},
     "targets": [{"kind": "top_hosts", "metric": "cpu.usage_pct", "limit": 5}]},
    {"id": "2", "type": "stat", "title": "Load </script>", "gridPos": {"x": 6, "y": 0, "w": 3, "h": 4},
     "targets": [{"kind": "top_hosts", "metric": "load.per_core"}]},
    {"id": "5", "type": "text", "title": "", "gridPos": {"x": 9, "y": 0, "w": 3, "h": 5},
     "options": {"mode": "markdown", "content": "hi"}}
  ]
})";

// Each test gets its own fixture object, so SetUp runs afresh and one test's changes to kBoard are
// not meant to reach another. Tests that compare the revision with 1 depend on SetUp saving the
// board exactly once.
class DashboardEditTest : public testing::PagesTest {
 protected:
  // The base SetUp comes first because the steps after it use what the base provides, such as the
  // store. The board is written directly through the store rather than through the editor's own
  // routes, so a broken route cannot spoil the starting state.
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    editor_ = account("eddie", "editor").token;
    model::Dashboard d;
    ASSERT_TRUE(model::Decode(boost::json::parse(kBoard), d));
    Status saved = store::Dashboards(*store_).SaveDashboard(d);
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // Reads the store again on each call, so a copy taken before a request does not show that
  // request's change. The two checks cover a failed read and a uid that is not there. Either one
  // fails the test without stopping it, and the empty dashboard returned then keeps the caller
  // from dereferencing nothing.
  model::Dashboard stored(std::string_view uid = "ed-board") {
    Result<std::optional<model::Dashboard>> d = store::Dashboards(*store_).GetDashboard(uid);
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : model::Dashboard{};
  }
  // Relies on the shipped dashboard being listed ahead of ed-board, and the is_system check fails
  // the test if that order ever changes. On an empty list the result is an empty uid.
  std::string shippedUID() {
    Result<std::vector<model::DashboardSummary>> l = store::Dashboards(*store_).ListDashboards();
    EXPECT_TRUE(l && !l->empty() && l->front().is_system);
    return l && !l->empty() ? l->front().uid : "";
  }
  // Sends the body as given, with the editor's cookie as the only header listed here, so tests can
  // post text that is cut off or is not JSON at all.
  Answer postJSON(std::string_view target, std::string_view body) {
    return serve("POST", target, {testing::cookie(editor_)}, body);
  }
  // The result points into d.panels, so d must outlive it. Tests that keep the pointer first store
  // the dashboard in a named variable; writing panel(stored(), 1)->field_config is fine only
  // because the temporary lives to the end of that full expression. A key that is not on the board
  // gives nullptr.
  static const model::Panel* panel(const model::Dashboard& d, int64_t key) {
    for (const model::Panel& p : d.panels) {
      if (p.panel_key == key) return &p;
    }
    return nullptr;
  }
  // Where a redirect points.
  static std::string location(const Answer& a) { return std::string(a.header.Get("Location")); }

  // Set in SetUp. post and get take the token as their last argument, while postJSON turns it into
  // a cookie itself.
  std::string editor_;
};

// The cases cover blanks around a value, blanks only, and a trailing comma: "a, , b ," splits into
// four pieces, of which the two blank ones are dropped.
TEST(EditHelpersTest, FirstNonEmptyAndSplitCSV) {
  EXPECT_EQ(firstNonEmpty({"  ", " now-24h ", "now"}), "now-24h");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
  EXPECT_EQ(splitCSV("a, , b ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitCSV(" , ,").empty());
}

// These values are placed inside a script element of the page, where a raw "<" in a title could
// start "</script>" and end it early. U+2028 is escaped as well, because older script engines
// treat it as a line break inside a string literal.
TEST(EditHelpersTest, PageJSONValues) {
  EXPECT_EQ(panelsJSON({}), "[]");
  model::Panel p{.panel_key = 4, .type = "text", .title = "a</script>\u2028"};
  p.options = R"({"content":"<b>&"})";
  // Both the title and the raw options carry markup, so the checks below also cover JSON that is
  // stored as text and passed through. The key 4 has to come out as the string "4", the same form
  // in which the layout target expects ids.
  const std::string out = panelsJSON({p});
  EXPECT_FALSE(contains(out, "<")) << out;
  EXPECT_FALSE(contains(out, "&")) << out;
  EXPECT_TRUE(contains(out, R"("id":"4")")) << out;
  EXPECT_TRUE(contains(out, R"(\u2028)")) << out;
  const std::string sizes = minSizesJSON();
  // rfind with position 0 can only match at the start, so this is a prefix test. It pins the key
  // order (alertlist first, "h" ahead of "w") without fixing the numbers.
  EXPECT_EQ(sizes.rfind(R"({"alertlist":{"h":)", 0), 0U) << sizes;

  model::Panel q{.field_config = R"({"unit":"bytes"})"};
  EXPECT_EQ(unitOf(q), "bytes");
  // Text that does not decode counts as having no unit, so one damaged panel gives an empty field
  // instead of an error.
  q.field_config = "not json";
  EXPECT_EQ(unitOf(q), "");
  EXPECT_EQ(queryOf(q), model::QuerySpec{});
}

TEST_F(DashboardEditTest, CreateDashboard) {
  Answer a = post("/dashboards/new", {{"title", " Fresh "}, {"time_from", " now-24h "}}, editor_);
  ASSERT_EQ(a.status, 303) << a.body;
  const std::string loc = location(a);
  ASSERT_TRUE(loc.starts_with("/dashboards/") && loc.ends_with("/edit")) << loc;
  // The uid lies between "/dashboards/" (12 characters) and "/edit" (5), so its length is the size
  // less 17.
  model::Dashboard d = stored(loc.substr(12, loc.size() - 12 - 5));
  EXPECT_EQ(d.title, "Fresh");
  EXPECT_EQ(d.time_from, "now-24h");
  EXPECT_EQ(d.time_to, "now");
  EXPECT_EQ(d.crosshair_sync, 1);
  EXPECT_EQ(d.revision, 1);

  // The title is trimmed before it is tested, so a single blank counts as missing. The message
  // goes back to the new-dashboard form, since there is no dashboard yet whose editor could show
  // it.
  Answer blank = post("/dashboards/new", {{"title", " "}, {"time_from", ""}}, editor_);
  EXPECT_EQ(location(blank), "/dashboards/new?err=a+dashboard+needs+a+title");
  EXPECT_EQ(get("/dashboards/new", editor_).status, 200);
  EXPECT_EQ(get("/dashboards/new", account("vera", "viewer").token).status, 403);
}

// A range of blanks only is treated like an absent one and takes the default instead of being
// stored as it stands.
TEST_F(DashboardEditTest, DefaultRangeOfANewDashboard) {
  Answer a = post("/dashboards/new", {{"title", "T"}, {"time_from", "  "}}, editor_);
  const std::string loc = location(a);
  EXPECT_EQ(stored(loc.substr(12, loc.size() - 17)).time_from, "now-6h");
}

// The order of the cases matters: the first three are refused, and the last one saves the values
// that are checked after the loop.
TEST_F(DashboardEditTest, SettingsForm) {
  struct {
    Form form;
    std::string location;  // after "/dashboards/ed-board/edit"
  } cases[] = {
      {{{"title", "Ops"}, {"refresh_seconds", "abc"}},
       "?err=refresh+interval+must+be+a+number+of+seconds"},
      {{{"title", ""}}, "?err=a+dashboard+needs+a+title"},
      {{{"title", "Ops"}, {"refresh_seconds", "3"}}, "?err="},
      {{{"title", " Renamed "}, {"tags", "a, , b ,"}, {"refresh_seconds", " 30 "}}, "?saved=1"},
  };
  for (const auto& c : cases) {
    Answer a = post("/dashboards/ed-board/save", c.form, editor_);
    EXPECT_EQ(a.status, 303);
    // Compared as a prefix, so the refusal of a 3 second refresh is checked only up to "?err=" and
    // the wording of that message stays free to change.
    EXPECT_TRUE(location(a).starts_with("/dashboards/ed-board/edit" + c.location)) << location(a);
  }
  model::Dashboard d = stored();
  EXPECT_EQ(d.title, "Renamed");
  EXPECT_EQ(d.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.refresh_seconds, 30);
  EXPECT_EQ(d.time_from, "now-1h");  // a blank field keeps the range

  // A blank refresh field clears the stored 30, unlike a blank time range, which keeps what was
  // stored. Absent and zero are different states here, hence the check on has_value.
  post("/dashboards/ed-board/save", {{"title", "Renamed"}, {"refresh_seconds", ""}}, editor_);
  EXPECT_FALSE(stored().refresh_seconds.has_value());
}

// The form targets send the user to the dashboard's own page with the message, not back to the
// editor, whereas the JSON targets answer 403. The same title field is posted to three different
// targets because the refusal has to come before the form's contents matter.
TEST_F(DashboardEditTest, ShippedDashboardRefusesEveryChange) {
  const std::string uid = shippedUID();
  const model::Dashboard before = stored(uid);
  for (std::string_view path : {"/save", "/panels/add", "/variables/add"}) {
    Answer a = post("/dashboards/" + uid + std::string(path), {{"title", "x"}}, editor_);
    EXPECT_EQ(location(a),
              "/dashboards/" + uid + "?err=" +
                  http::QueryEscape("this dashboard ships with Quillfern — use Save as to make an "
                                    "editable copy"))
        << path;
  }
  Answer lib = postJSON("/dashboards/" + uid + "/panels/library", R"({"widget":"cpu-top"})");
  EXPECT_EQ(lib.status, 403);
  EXPECT_EQ(lib.err(), "shipped dashboards are read-only — use Save as");
  // An empty list moves no panel, so the 403 comes from the dashboard being shipped and not from
  // anything in the layout.
  Answer lay = postJSON("/dashboards/" + uid + "/layout", R"({"panels":[]})");
  EXPECT_EQ(lay.status, 403);
  EXPECT_EQ(stored(uid).revision, before.revision);
}

// The failures are found at different stages. "x1" is not a number, so the answer leads to the
// dashboard list; key 99 and the action "spin" are reported in the editor of the dashboard that
// was named.
TEST_F(DashboardEditTest, PanelActionFailures) {
  struct {
    std::string path;
    std::string location;
  } cases[] = {
      {"/dashboards/ed-board/panels/x1/up", "/dashboards?err=bad+panel"},
      {"/dashboards/ed-board/panels/99/up",
       "/dashboards/ed-board/edit?err=no+panel+99+on+this+dashboard"},
      {"/dashboards/ed-board/panels/1/spin",
       "/dashboards/ed-board/edit?err=unknown+action+%22spin%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(location(post(c.path, {}, editor_)), c.location) << c.path;
  // An unknown dashboard is a 404 page here and not a redirect, as there is no editor to return
  // to.
  EXPECT_EQ(post("/dashboards/nope/panels/1/up", {}, editor_).status, 404);
  EXPECT_EQ(stored().revision, 1);
}

// Every page and target of the editor needs the editor role: an operator is refused before
// anything is read or saved.
TEST_F(DashboardEditTest, OperatorsAreRefused) {
  const std::string op = account("otto", "operator").token;
  struct {
    const char* method;
    std::string path;
  } cases[] = {
      {"GET", "/dashboards/new"},
      {"POST", "/dashboards/new"},
      {"GET", "/dashboards/ed-board/edit"},
      {"POST", "/dashboards/ed-board/save"},
      {"POST", "/dashboards/ed-board/clone"},
      {"POST", "/dashboards/ed-board/delete"},
      {"POST", "/dashboards/ed-board/panels/add"},
      {"POST", "/dashboards/ed-board/panels/library"},
      {"POST", "/dashboards/ed-board/layout"},
      {"POST", "/dashboards/ed-board/panels/1/delete"},
      {"POST", "/dashboards/ed-board/variables/add"},
      {"POST", "/dashboards/ed-board/variables/x/delete"},
  };
  for (const auto& c : cases) {
    // The posted fields would do for creating a dashboard or adding a text panel, so what gets
    // refused is the role and not a poor form.
    Answer a = serve(c.method, c.path,
                     {testing::cookie(op), {"Content-Type", "application/x-www-form-urlencoded"}},
                     c.method == std::string_view("POST") ? "title=x&type=text" : "");
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(a.body, "this needs the editor role\n") << c.method << " " << c.path;
  }
  Result<std::vector<model::DashboardSummary>> all = store::Dashboards(*store_).ListDashboards();
  ASSERT_TRUE(all);
  // A create or clone that slipped past the role check would raise this count, and a delete would
  // lower it.
  EXPECT_EQ(all->size(), 2U);  // the shipped one and ed-board
  EXPECT_EQ(stored().revision, 1);
}

// Panel 1 starts at 6 by 8. Posting only w=4 must give 4 by 8, so a missing height means keeping
// the stored one and not zero or the type's minimum.
TEST_F(DashboardEditTest, SizeWithOnlyAWidth) {
  Answer a = post("/dashboards/ed-board/panels/1/size", {{"w", "4"}}, editor_);
  EXPECT_EQ(location(a), "/dashboards/ed-board/edit?saved=1");
  const model::Dashboard d = stored();
  const model::Panel* p = panel(d, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->grid.w, 4);
  EXPECT_EQ(p->grid.h, 8);
}

// The board holds keys 1, 2 and 5, and the copy gets 6, one past the highest, not the free key 3
// that the add form hands out.
TEST_F(DashboardEditTest, DuplicateTakesTheNextKey) {
  post("/dashboards/ed-board/panels/2/duplicate", {}, editor_);
  model::Dashboard d = stored();
  ASSERT_EQ(d.panels.size(), 4U);
  const model::Panel* copy = panel(d, 6);
  ASSERT_NE(copy, nullptr);
  const model::Panel* source = panel(d, 2);
  EXPECT_EQ(copy->title, source->title);
  EXPECT_EQ(copy->queries.size(), 1U);
  EXPECT_EQ(copy->queries[0].spec, source->queries[0].spec);
  EXPECT_EQ(copy->grid.w, 3);
  EXPECT_EQ(copy->grid.h, 4);
  // The query's contents are copied but its id must not be: the copy owns a query of its own,
  // stored apart from the source's.
  EXPECT_NE(copy->queries[0].id, source->queries[0].id);
}

TEST_F(DashboardEditTest, AddPanel) {
  post("/dashboards/ed-board/panels/add", {{"type", "text"}}, editor_);
  model::Dashboard d = stored();
  const model::Panel* p = panel(d, 3);  // the smallest free key
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->title, "Text");
  EXPECT_EQ(p->options, R"({"mode":"plain","content":""})");

  EXPECT_EQ(location(post("/dashboards/ed-board/panels/add", {{"type", "pie"}}, editor_)),
            "/dashboards/ed-board/edit?err=unknown+panel+type+%22pie%22");
  // The form carries no query fields, and a timeseries panel is refused without them, although a
  // text panel is accepted with nothing but its type. Only the start of the address is compared,
  // so the message is not pinned.
  Answer bad = post("/dashboards/ed-board/panels/add", {{"type", "timeseries"}}, editor_);
  EXPECT_TRUE(location(bad).starts_with("/dashboards/ed-board/edit?err=")) << location(bad);
}

// An update changes what its fields name and leaves the rest of the stored JSON in place, which is
// why "min" has to survive both the removal and the later setting of "unit".
TEST_F(DashboardEditTest, UpdatePanel) {
  post("/dashboards/ed-board/panels/5/update", {{"title", " Notes "}, {"content", "<b>x</b>"}},
       editor_);
  post("/dashboards/ed-board/panels/1/update", {{"unit", ""}, {"title", "CPU"}}, editor_);
  model::Dashboard d = stored();
  EXPECT_EQ(panel(d, 5)->title, "Notes");
  EXPECT_EQ(panel(d, 5)->options, R"({"content":"\u003cb\u003ex\u003c/b\u003e","mode":"plain"})");
  // An empty unit removes the key altogether instead of storing an empty string.
  EXPECT_EQ(panel(d, 1)->field_config, R"({"min":0})");

  post("/dashboards/ed-board/panels/1/update", {{"unit", "bytes"}}, editor_);
  EXPECT_EQ(panel(stored(), 1)->field_config, R"({"min":0,"unit":"bytes"})");

  // Panel 2 had one query of kind top_hosts. Posting a kind replaces its contents instead of
  // adding a second query, so the count stays at 1 and the ref is still "A".
  post("/dashboards/ed-board/panels/2/update",
       {{"kind", "top_volumes"}, {"limit", "3"}, {"title", "Disks"}}, editor_);
  const model::Dashboard after = stored();
  const model::Panel* p = panel(after, 2);
  ASSERT_EQ(p->queries.size(), 1U);
  EXPECT_EQ(p->queries[0].ref_id, "A");
  EXPECT_EQ(p->queries[0].spec.kind, "top_volumes");
  EXPECT_EQ(p->queries[0].spec.limit, 3);
}

TEST_F(DashboardEditTest, Variables) {
  // The values consist of commas and blanks only, so after splitting nothing is left to choose
  // from and the variable is refused.
  Answer none = post("/dashboards/ed-board/variables/add",
                     {{"name", "env"}, {"type", "custom"}, {"values", " , ,"}}, editor_);
  EXPECT_EQ(location(none),
            "/dashboards/ed-board/edit?err=a+custom+variable+needs+at+least+one+value");
  post("/dashboards/ed-board/variables/add",
       {{"name", " env "}, {"type", "custom"}, {"values", "prod, staging"}}, editor_);
  model::Dashboard d = stored();
  ASSERT_EQ(d.variables.size(), 1U);
  EXPECT_EQ(d.variables[0].name, "env");
  EXPECT_EQ(d.variables[0].options, R"(["prod","staging"])");
  // With no choice posted, the first value becomes the current one. Options and current are both
  // stored as JSON text, hence the quotes inside the string.
  EXPECT_EQ(d.variables[0].current, R"("prod")");

  const int64_t rev = d.revision;
  // Removing a variable that is not there is no error: the unchanged dashboard is still saved, so
  // the revision goes up by one.
  EXPECT_EQ(location(post("/dashboards/ed-board/variables/gone/delete", {}, editor_)),
            "/dashboards/ed-board/edit?saved=1");
  EXPECT_EQ(stored().revision, rev + 1);
  post("/dashboards/ed-board/variables/env/delete", {}, editor_);
  EXPECT_TRUE(stored().variables.empty());
}

TEST_F(DashboardEditTest, SaveLayout) {
  // Panel 2 across the top and panel 1 below it; panel 5, not named, packs around them.
  Answer a = postJSON("/dashboards/ed-board/layout",
                      R"({"panels":[{"id":"2","gridPos":{"x":0,"y":0,"w":12,"h":8}},)"
                      R"({"id":"1","gridPos":{"x":0,"y":8,"w":6,"h":8}}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  model::Dashboard d = stored();
  EXPECT_EQ(panel(d, 2)->grid, (model::Grid{0, 0, 12, 8}));
  EXPECT_EQ(panel(d, 1)->grid, (model::Grid{0, 8, 6, 8}));
  // Panel 5 was at column 9, row 0, which panel 2 now covers down to row 8. It keeps its column
  // and size and drops to row 8, where panel 1 takes only columns 0 to 5.
  EXPECT_EQ(panel(d, 5)->grid, (model::Grid{9, 8, 3, 5}));
  const boost::json::value answer = a.json();
  // The answer carries the dashboard as stored after the save, so the drag editor holds the new
  // revision and not the one it loaded.
  EXPECT_EQ(answer.at("dashboard").at("revision").as_int64(), d.revision);

  // Ids have to be JSON strings, so a bare 3 is malformed while "x" decodes and fails later as a
  // number. Key 3 is well formed but not on the board, which gets a message of its own telling the
  // user to reload.
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"panels":[{"id":3}]})", 400, "malformed layout"},
      {R"({"panels":[{"id":"2","gridPos":{"x":0)", 400, "malformed layout"},
      {R"({"panels":[{"id":"x"}]})", 400, R"(panel id "x" is not a number)"},
      {R"({"panels":[{"id":"3","gridPos":{"x":0,"y":0,"w":1,"h":1}}]})", 400,
       "panel 3 is no longer on this dashboard — reload to see the current layout"},
  };
  for (const auto& c : cases) {
    Answer bad = postJSON("/dashboards/ed-board/layout", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    EXPECT_EQ(bad.err(), c.error) << c.body;
  }
  EXPECT_EQ(stored().revision, d.revision);
  EXPECT_EQ(postJSON("/dashboards/nope/layout", R"({"panels":[]})").err(), "no such dashboard");
}

// What the layout target takes at its edges: 1 MiB is read and a byte more is cut off, numbers are
// held to 64 bits (any such number is packed without overflow), and shapes other than the
// documented one are malformed.
TEST_F(DashboardEditTest, LayoutBodiesAtTheEdges) {
  // Blanks before the body, so that a cut at the limit falls inside the JSON.
  const auto padded = [](const std::string& body, size_t size) {
    // size must not be smaller than body.size(), since the subtraction is unsigned and would wrap
    // to a huge length.
    return std::string(size - body.size(), ' ') + body;
  };
  const std::string move1 = R"({"panels":[{"id":"1","gridPos":{"x":6,"y":0,"w":6,"h":8}}]})";
  // With 1048576 bytes the body is read to its end. With 1048577 the last one, the closing brace,
  // is cut off and the JSON no longer decodes, so that case is malformed instead of saving part of
  // a layout.
  struct {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"exactly 1 MiB", padded(move1, 1 << 20), 200},
      {"one byte over", padded(move1, (1 << 20) + 1), 400},
      {"64-bit ends",
       R"({"panels":[{"id":"1","gridPos":{"x":9223372036854775807,"y":9223372036854775807,)"
       R"("w":9223372036854775807,"h":9223372036854775807}},)"
       R"({"id":"2","gridPos":{"x":-9223372036854775808,"y":-9223372036854775808,)"
       R"("w":-9223372036854775808,"h":-9223372036854775808}}]})",
       200},
      {"past 64 bits", R"({"panels":[{"id":"1","gridPos":{"w":9223372036854775808}}]})", 400},
      {"a fraction", R"({"panels":[{"id":"1","gridPos":{"w":1.5}}]})", 400},
      {"gridPos a list", R"({"panels":[{"id":"1","gridPos":[0,0,6,8]}]})", 400},
      {"panels an object", R"({"panels":{"id":"1"}})", 400},
      {"an entry a text", R"({"panels":["1"]})", 400},
      {"not an object", R"([{"id":"1"}])", 400},
      {"empty", "", 400},
  };
  for (const auto& c : cases) {
    // Read anew for each case because the accepted ones raise the revision, so a fixed number
    // would not do.
    const int64_t before = stored().revision;
    Answer a = postJSON("/dashboards/ed-board/layout", c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.err(), "malformed layout") << c.name;
      EXPECT_EQ(stored().revision, before) << c.name;
    }
  }
  // The 64-bit ends were clamped and packed: full width on the left, stacked below the rest.
  const model::Dashboard d = stored();
  // The later cases are refused, so the grid is still the one from the 64-bit case. The width is
  // held to the 12 columns, which forces x to 0, but the height stays at 9223372036854775807.
  // Adding any positive y to it would pass 64 bits, so code that works out a panel's bottom edge
  // has to allow for that.
  EXPECT_EQ(panel(d, 1)->grid.x, 0);
  EXPECT_EQ(panel(d, 1)->grid.w, 12);
  EXPECT_EQ(panel(d, 1)->grid.h, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(panel(d, 2)->grid.x, 0);
  EXPECT_EQ(panel(d, 2)->grid.y, 0);
  // The grid operations still work over such a layout.
  EXPECT_EQ(location(post("/dashboards/ed-board/panels/5/down", {}, editor_)),
            "/dashboards/ed-board/edit?saved=1");
  EXPECT_EQ(location(post("/dashboards/ed-board/panels/2/duplicate", {}, editor_)),
            "/dashboards/ed-board/edit?saved=1");
}

TEST_F(DashboardEditTest, AddFromLibrary) {
  Answer a = postJSON("/dashboards/ed-board/panels/library", R"({"widget":"cpu-top"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const boost::json::value answer = a.json();
  // Library panels take the key after the highest, as a duplicate does: 1, 2 and 5 are in use, so
  // 6 is reported as added and must also be found in the store.
  EXPECT_EQ(answer.at("added").as_int64(), 6);
  EXPECT_EQ(answer.at("dashboard").at("panels").as_array().size(), 4U);
  EXPECT_NE(panel(stored(), 6), nullptr);

  Answer unknown = postJSON("/dashboards/ed-board/panels/library", R"({"widget":"nope"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.err(), R"(no panel called "nope" in the library)");
  for (std::string_view body : {R"({"widget":1})", "{", "[]"}) {
    Answer bad = postJSON("/dashboards/ed-board/panels/library", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.err(), "malformed request") << body;
  }
  // This body of 5013 bytes is complete JSON, yet it gets the malformed answer and not the one for
  // an unknown widget, so its length alone is enough to have it refused.
  const std::string big = R"({"widget":")" + std::string(5000, 'a') + R"("})";
  EXPECT_EQ(postJSON("/dashboards/ed-board/panels/library", big).err(), "malformed request");
}

TEST_F(DashboardEditTest, EditorPage) {
  // The err parameter decodes to "<b>" and has to appear on the page as "&lt;b&gt;", because
  // anyone who writes the link chooses its text.
  Answer a = get("/dashboards/ed-board/edit?saved=1&err=%3Cb%3E", editor_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "<title>Quillfern — Edit Ops</title>"));
  EXPECT_TRUE(contains(a.body, "Revision 1."));
  EXPECT_TRUE(contains(a.body, "role=\"status\">Saved.</div>"));
  EXPECT_TRUE(contains(a.body, "role=\"alert\">&lt;b&gt;</div>"));
  EXPECT_TRUE(contains(a.body, R"(data-uid="ed-board" data-cols="12" data-row-pixels="30")"));
  // Panel 2's title contains a closing script tag, which must not appear raw anywhere on the page,
  // neither in the table nor in the embedded panel JSON.
  EXPECT_FALSE(contains(a.body, "Load </script>"));
  EXPECT_TRUE(contains(a.body, R"(action="/dashboards/ed-board/panels/2/left")"));
  // Panel 1 is 6 wide and 8 high: "half" and "normal" selected; panel 2 (3 x 4): quarter, short.
  EXPECT_TRUE(contains(a.body, R"(<option value="6" selected>half</option>)"));
  EXPECT_TRUE(contains(a.body, R"(<option value="8" selected>normal</option>)"));
  EXPECT_TRUE(contains(a.body, "0,0 · 6×8"));
  EXPECT_TRUE(contains(a.body, R"(data-widget="cpu-top")"));
  EXPECT_TRUE(contains(a.body, "needs a host"));
  EXPECT_TRUE(contains(a.body, "No variables."));
  EXPECT_FALSE(contains(a.body, "Nothing on this dashboard yet."));
  EXPECT_EQ(get("/dashboards/nope/edit", editor_).status, 404);
}

TEST_F(DashboardEditTest, CloneAndDelete) {
  Answer clone = post("/dashboards/ed-board/clone", {}, editor_);
  EXPECT_TRUE(location(clone).ends_with("/edit")) << location(clone);
  // Cloning an unknown uid redirects with a message, unlike the editor page and the panel actions,
  // which answer 404 for one.
  EXPECT_EQ(location(post("/dashboards/nope/clone", {}, editor_)),
            "/dashboards/nope?err=no+dashboard+%22nope%22");
  const std::string shipped = shippedUID();
  EXPECT_TRUE(location(post("/dashboards/" + shipped + "/delete", {}, editor_))
                  .starts_with("/dashboards/" + shipped + "?err=shipped"));
  EXPECT_EQ(location(post("/dashboards/ed-board/delete", {}, editor_)), "/dashboards");
}

// A uid is kept as given, also from an imported file: the editor's links and redirects keep it
// in one segment, so it cannot point them at another address.
TEST_F(DashboardEditTest, AddressesKeepTheUidInOneSegment) {
  model::Dashboard d;
  ASSERT_TRUE(model::Decode(boost::json::parse(R"({"uid": "../users/5?x#y", "title": "Odd"})"), d));
  ASSERT_TRUE(store::Dashboards(*store_).SaveDashboard(d));
  // The "/", "?" and "#" of the uid are escaped and the dots stay as they are. Unescaped, a
  // browser would resolve /dashboards/../users/5 to /users/5 and take the rest as query and
  // fragment.
  constexpr std::string_view kSegment = "/dashboards/..%2Fusers%2F5%3Fx%23y";
  Answer page = get(std::string(kSegment) + "/edit", editor_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(fmt::format(R"(action="{}/save")", kSegment)), std::string::npos);
  EXPECT_EQ(page.body.find("/dashboards/../"), std::string::npos);
  // Posting to the escaped address must reach the same dashboard, which shows that the segment is
  // decoded back to the stored uid before the lookup.
  Answer saved = post(std::string(kSegment) + "/save", {{"title", "Odder"}}, editor_);
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(location(saved), std::string(kSegment) + "/edit?saved=1");
}

// Another save lands between a request's load and its own save: the trigger makes the writer's
// UPDATE of the dashboard row match nothing, as a revision that moved on does. The forms go
// back to the editor with the stale message, the JSON targets answer 400, and nothing is saved.
TEST_F(DashboardEditTest, AStaleRevisionSavesNothing) {
  // In SQLite, RAISE(IGNORE) in a BEFORE UPDATE trigger skips the row without an error, so the
  // statement succeeds with no rows changed. That is how the writer notices a revision that has
  // moved on, and no second request has to be timed against the first.
  exec(
      "CREATE TRIGGER moved_on BEFORE UPDATE ON dashboard WHEN OLD.uid = 'ed-board' "
      "BEGIN SELECT RAISE(IGNORE); END");
  const std::string stale =
      "/dashboards/ed-board/edit?err=" +
      http::QueryEscape(
          "someone else saved this dashboard while you were editing; reload and try again");
  // One set of fields serves four targets. Removing the absent variable "x" also gets as far as
  // the save, since a missing name is not an error.
  for (std::string_view path : {"/save", "/panels/1/down", "/panels/add", "/variables/x/delete"}) {
    Answer a = post("/dashboards/ed-board" + std::string(path),
                    {{"title", "Renamed"}, {"type", "text"}}, editor_);
    EXPECT_EQ(a.status, 303) << path;
    EXPECT_EQ(location(a), stale) << path;
  }
  for (auto [path, body] :
       {std::pair{"/layout", R"({"panels":[{"id":"1","gridPos":{"x":6,"y":0,"w":6,"h":8}}]})"},
        std::pair{"/panels/library", R"({"widget":"cpu-top"})"}}) {
    Answer a = postJSON("/dashboards/ed-board" + std::string(path), body);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.err(), "dashboard changed since it was loaded") << path;
  }
  // Panels and title are checked along with the revision, because a save that wrote some rows
  // before noticing the stale revision would show up only there.
  const model::Dashboard d = stored();
  EXPECT_EQ(d.revision, 1);
  EXPECT_EQ(d.title, "Ops");
  ASSERT_EQ(d.panels.size(), 3U);
  EXPECT_EQ(panel(d, 1)->grid, (model::Grid{0, 0, 6, 8}));
}

// A variable's name is not examined either: its "Remove" form keeps the name in one segment, so
// a name with "/" cannot aim it at another route (such as a host's delete), and a name that a
// browser resolves as a step of the path ("..", which would reach the dashboard's own delete)
// gets no form at all.
TEST_F(DashboardEditTest, VariableRemoveFormsKeepTheNameInOneSegment) {
  struct {
    std::string name;
    std::string action;  // the Remove form's address; empty when there is none
  } cases[] = {
      {"../../../hosts/5", "/dashboards/ed-board/variables/..%2F..%2F..%2Fhosts%2F5/delete"},
      {"a?b#c", "/dashboards/ed-board/variables/a%3Fb%23c/delete"},
      {"..", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    post("/dashboards/ed-board/variables/add", {{"name", c.name}, {"type", "constant"}}, editor_);
  }
  // The count shows that the odd names were accepted and stored, so a missing form further down is
  // the page's choice and not the result of a refused variable.
  ASSERT_EQ(stored().variables.size(), std::size(cases));
  const Answer page = get("/dashboards/ed-board/edit", editor_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(contains(page.body, "/variables/../")) << page.body;
  EXPECT_FALSE(contains(page.body, "/variables/./")) << page.body;
  // Escaping the dots would not help, as browsers treat "%2E%2E" as ".." when they resolve a path.
  EXPECT_FALSE(contains(page.body, "/variables/%2E")) << page.body;
  for (const auto& c : cases) {
    if (c.action.empty()) continue;
    EXPECT_TRUE(contains(page.body, fmt::format(R"(action="{}")", c.action))) << c.name;
    // Posts to the address exactly as the page gives it. Since removing an absent variable also
    // answers saved=1, only the list of remaining names below proves that the right ones went.
    EXPECT_EQ(location(post(c.action, {}, editor_)), "/dashboards/ed-board/edit?saved=1");
  }
  std::vector<std::string> left;
  for (const model::Variable& v : stored().variables) left.push_back(v.name);
  EXPECT_EQ(left, (std::vector<std::string>{"..", "."}));
}

}  // namespace
}  // namespace quillfern::api
