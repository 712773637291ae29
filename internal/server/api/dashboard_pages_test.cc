/*
 * Checks the panel definitions and sync modes as plain functions, then the pages and JSON reads
 * through whole requests. One sample board, kBoard, feeds most of the tests: DashboardSpecTest
 * decodes it and compares the encoded panels directly, while DashboardPagesTest saves it to the
 * store and requests it as a viewer. The page tests look for exact pieces of HTML and script, so a
 * change to the templates' wording, spacing or attribute order can fail them. The store also holds
 * shipped dashboards, which some tests rely on being listed first.
 */
#include "internal/server/api/dashboard_pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/platform/json/writer.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/store/dashboards.h"

namespace quillfern::api {
namespace {

using testing::contains;

// Panel 3 with a visible and a hidden target, panel 7 with only a hidden one, and a text panel
// without field configuration; a saved window of the last hour.
constexpr std::string_view kBoard = R"({
  "uid": "ops-board",
  "title": "Ops <board>",
  "description": "What the on-call looks at",
  "time_from": "now-1h",
  "time_to": "now",
  "refresh_seconds": 60,
  "crosshair_sync": 2,
  "tags": ["ops", "prod"],
  "panels": [
    {"id": "3", "type": "timeseries", "title": "CPU", "description": "per host",
     "gridPos": {"x": 0, "y": 0, "w": 6, "h": 8}, "field_config": {"unit": "percent"},
     "targets": [{"kind": "host_series", "host": "web-1", "metric": "cpu.usage_pct", "ref": "A"},
                 {"kind": "top_hosts", "metric": "mem.used_pct", "hidden": true, "ref": "B"},
                 {"kind": "host_series", "host": "web-2", "metric": "cpu.usage_pct", "ref": "C"}]},
    {"id": "7", "type": "stat", "title": "Hidden </script>", "gridPos": {"x": 6, "y": 0, "w": 2, "h": 4},
     "options": {"reducer": "max"},
     "targets": [{"kind": "top_hosts", "metric": "cpu.usage_pct", "hidden": true, "ref": "A"}]},
    {"id": "9", "type": "text", "gridPos": {"x": 8, "y": 0, "w": 4, "h": 2}}
  ]
})";

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a failed decode the caller goes on with whatever d holds by then, and
// the test is already marked as failed.
model::Dashboard decodeBoard(std::string_view doc) {
  model::Dashboard d;
  Status st = model::Decode(boost::json::parse(doc), d);
  EXPECT_TRUE(st) << st.error().text();
  return d;
}

TEST(DashboardSpecTest, PanelsAsTheRendererTakesThem) {
  model::Dashboard d = decodeBoard(kBoard);
  // Runs before the specs are built, and a board that it refuses ends the test here.
  ASSERT_TRUE(store::prepareForSave(d));
  std::string out;
  json::Writer w(out);
  writeValue(w, dashboardSpec(d));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      out,
      R"([{"id":"3","type":"timeseries","title":"CPU","description":"per host",)"
      R"("gridPos":{"x":0,"y":0,"w":6,"h":8},"options":{},"field_config":{"unit":"percent"},)"
      R"("targets":[{"ref":"3:A","kind":"host_series","host":"web-1","metric":"cpu.usage_pct"},)"
      R"({"ref":"3:C","kind":"host_series","host":"web-2","metric":"cpu.usage_pct"}]},)"
      R"({"id":"7","type":"stat","title":"Hidden \u003c/script\u003e","gridPos":{"x":6,"y":0,"w":2,"h":4},)"
      R"("options":{"reducer":"max"},"field_config":{},"targets":null},)"
      R"({"id":"9","type":"text","title":"","gridPos":{"x":8,"y":0,"w":4,"h":2},)"
      R"("options":{},"field_config":{},"targets":null}])");
}

// The value 5 stands for the numbers without a mode of their own, which fall through to
// "crosshair" just as 1 does.
TEST(DashboardSpecTest, SyncModes) {
  struct {
    int64_t sync;
    std::string_view want;
  } cases[] = {{0, "off"}, {1, "crosshair"}, {2, "crosshair+tooltip"}, {5, "crosshair"}};
  for (const auto& c : cases) EXPECT_EQ(syncModeFor(c.sync), c.want) << c.sync;
}

// Each test starts with ops-board saved next to the shipped dashboards and with a viewer's token
// for its requests. The base class is set up first, since the handler, the account and the store
// used afterwards belong to it.
class DashboardPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    viewer_ = account("vera", "viewer").token;
    model::Dashboard d = decodeBoard(kBoard);
    Status saved = store::Dashboards(*store_).SaveDashboard(d);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // board.
    ASSERT_TRUE(saved) << saved.error().text();
  }

  // The preset labels marked active on a view page.
  static std::vector<std::string> activePresets(const std::string& body) {
    std::vector<std::string> out;
    for (std::string_view label : {"30m", "1h", "6h", "24h", "7d", "30d"}) {
      // The label is matched together with the end of the opening tag and the closing "</a>", so
      // only a link with exactly this text counts. The result follows the order of the label list,
      // not that of the page.
      if (contains(body, std::string("aria-current=\"true\">") + std::string(label) + "</a>"))
        out.emplace_back(label);
    }
    return out;
  }

  std::string viewer_;
};

// The saved window of ops-board is the last hour, which separates two cases that look alike. With
// no query both bounds are empty and now-1h is shown. With "?from=yesterday" the lower bound is
// not empty, so the saved window is passed over and the parser's own default, now-6h, appears.
TEST_F(DashboardPagesTest, ViewWindowAndActivePreset) {
  struct {
    std::string query;
    std::string window;  // the expressions shown
    std::vector<std::string> active;
  } cases[] = {
      // Neither given: the saved window.
      {"", "<code>now-1h</code> → <code>now</code>", {"1h"}},
      {"?from=now-1h", "<code>now-1h</code> → <code>now</code>", {"1h"}},
      {"?from=now-7d&to=now", "<code>now-7d</code> → <code>now</code>", {"7d"}},
      // After a zoom: epoch milliseconds match no preset.
      {"?from=1709800000000&to=1709850000000",
       "<code>1709800000000</code> → <code>1709850000000</code>",
       {}},
      // A window that ends earlier than now is no preset either.
      {"?from=now-6h&to=now-1h", "<code>now-6h</code> → <code>now-1h</code>", {}},
      // What does not parse falls back to the default window.
      {"?from=yesterday", "<code>now-6h</code> → <code>now</code>", {"6h"}},
  };
  for (const auto& c : cases) {
    Answer a = get("/dashboards/ops-board" + c.query, viewer_);
    ASSERT_EQ(a.status, 200) << c.query << a.body;
    EXPECT_TRUE(contains(a.body, c.window)) << c.query;
    // Comparing the full list also fails when a second preset is marked active by mistake.
    EXPECT_EQ(activePresets(a.body), c.active) << c.query;
  }
}

TEST_F(DashboardPagesTest, ViewPageMountsTheRenderer) {
  Answer a = get("/dashboards/ops-board", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "<title>Quillfern — Ops &lt;board&gt;</title>"));
  EXPECT_TRUE(contains(a.body, "What the on-call looks at"));
  EXPECT_TRUE(contains(a.body, R"(href="/dashboards/ops-board/edit")"));
  EXPECT_TRUE(contains(a.body, R"(action="/dashboards/ops-board/clone")"));
  EXPECT_TRUE(contains(a.body, R"(href="/dashboards/ops-board/export")"));
  EXPECT_TRUE(contains(a.body, R"(href="/dashboards/ops-board?from=now-30m&amp;to=now")"));
  // Cuts out the start of the mount call for the panel checks and for readable failure messages.
  // If the call is absent, find returns npos and substr throws, which fails the test at this
  // point.
  const std::string script = a.body.substr(a.body.find("QuillfernDashboard.mount"), 900);
  EXPECT_TRUE(contains(a.body, R"(from: "now-1h",)")) << script;
  // The spaces around the number are part of the page's output and have to match too.
  EXPECT_TRUE(contains(a.body, "cols:  12 ,")) << script;
  EXPECT_TRUE(contains(a.body, "rowPixels:  30 ,"));
  EXPECT_TRUE(contains(a.body, R"(syncMode: "crosshair+tooltip",)"));
  EXPECT_TRUE(contains(a.body, "refresh:  60 ,"));
  // The panels travel as one script string that cannot close the script.
  EXPECT_TRUE(contains(script, R"(panels: JSON.parse("[{\"id\":\"3\",)")) << script;
  EXPECT_TRUE(contains(script, R"(\"title\":\"Hidden \\u003c/script\\u003e\")")) << script;
  EXPECT_FALSE(contains(a.body, "Hidden </script>"));
  EXPECT_FALSE(contains(a.body, "Save as copy\" title"));
}

TEST_F(DashboardPagesTest, ShippedDashboardOffersOnlyACopy) {
  Result<std::vector<model::DashboardSummary>> list = store::Dashboards(*store_).ListDashboards();
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  const model::DashboardSummary& shipped = list->front();
  // The first entry is taken to be a shipped one. Were the order to change, the test would stop
  // here instead of checking the wrong kind of dashboard.
  ASSERT_TRUE(shipped.is_system);
  Answer a = get("/dashboards/" + shipped.uid, viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(contains(a.body, "/edit\""));
  EXPECT_TRUE(contains(
      a.body,
      R"(title="Shipped dashboards are read-only. This makes an editable copy.">Save as copy)"));
  EXPECT_TRUE(contains(a.body, "<span class=\"chip chip-offline\">shipped</span>"));
}

// The page answers an unknown uid with the plain text 404, unlike the JSON read. The err text
// arrives percent-encoded, is decoded to <b>bad</b> and must be shown as text, not as markup.
// Without a token the page redirects with 303.
TEST_F(DashboardPagesTest, ViewErrors) {
  Answer unknown = get("/dashboards/nope", viewer_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  Answer err = get("/dashboards/ops-board?err=%3Cb%3Ebad%3C%2Fb%3E", viewer_);
  EXPECT_TRUE(contains(err.body, "role=\"alert\">&lt;b&gt;bad&lt;/b&gt;</div>"));
  EXPECT_EQ(get("/dashboards/ops-board", "").status, 303);
}

// A uid comes from a file and is not examined, so the pages write it as one path segment: a
// "/", "?" or "#" in it must not turn a link or the copy form towards another address.
TEST_F(DashboardPagesTest, LinksKeepTheUidInOneSegment) {
  model::Dashboard d = decodeBoard(R"({"uid": "../users/5?x#y", "title": "Odd", "panels": []})");
  ASSERT_TRUE(store::Dashboards(*store_).SaveDashboard(d));
  // The uid "../users/5?x#y" as one segment: each "/" becomes %2F, "?" becomes %3F and "#" becomes
  // %23, while the dots stay as they are.
  constexpr std::string_view kSegment = "/dashboards/..%2Fusers%2F5%3Fx%23y";
  Answer list = get("/dashboards", viewer_);
  EXPECT_TRUE(contains(list.body, fmt::format(R"(class="card dash-tile" href="{}")", kSegment)));
  // Requests the address that the list links to, which shows that the segment is decoded back to
  // the very uid in the store.
  Answer view = get(std::string(kSegment), viewer_);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_TRUE(contains(view.body, "<h1 class=\"page-title\">Odd"));
  for (std::string_view link :
       {"href=\"{}/edit\"", "action=\"{}/clone\"", "href=\"{}/export\"", "href=\"{}?from=now-1h"}) {
    // The pattern is a loop variable and not a compile-time constant, so fmt has to be told to
    // check it at run time.
    EXPECT_TRUE(contains(view.body, fmt::format(fmt::runtime(link), kSegment))) << link;
  }
  EXPECT_FALSE(contains(view.body, "/dashboards/../"));
}

TEST_F(DashboardPagesTest, ListPage) {
  Answer a = get("/dashboards?err=gone", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "<title>Quillfern — Dashboards</title>"));
  EXPECT_TRUE(contains(a.body, "role=\"alert\">gone</div>"));
  EXPECT_TRUE(contains(a.body, R"(<a class="card dash-tile" href="/dashboards/ops-board">)"));
  EXPECT_TRUE(contains(a.body, "<strong>Ops &lt;board&gt;</strong>"));
  // The count takes in all three panels, also panel 7, whose only target is hidden. The tags
  // follow in the board's order.
  EXPECT_TRUE(contains(a.body, "3 panels · ops · prod"));
  EXPECT_TRUE(contains(
      a.body,
      R"(title="Shipped with Quillfern — read-only. Use Save as to make it yours.">shipped)"));
  // Shipped dashboards come first.
  EXPECT_LT(a.body.find("Shipped with Quillfern"), a.body.find("/dashboards/ops-board\""));
  EXPECT_TRUE(
      contains(a.body, R"(action="/dashboards/import" enctype="multipart/form-data" hidden>)"));
  EXPECT_FALSE(contains(a.body, "No dashboards yet."));
}

TEST_F(DashboardPagesTest, OnePanelIsSingular) {
  model::Dashboard d = decodeBoard(R"({"uid": "solo", "title": "Solo", "panels": [
    {"id": "1", "type": "text", "gridPos": {"x": 0, "y": 0, "w": 6, "h": 2}}]})");
  ASSERT_TRUE(store::Dashboards(*store_).SaveDashboard(d));
  // The closing tag right after the word rules out "1 panels", and it also shows that nothing
  // follows the count when a board has no tags.
  EXPECT_TRUE(contains(get("/dashboards", viewer_).body, "1 panel</div>"));
}

TEST_F(DashboardPagesTest, JSONReads) {
  Answer list = get("/api/v1/dashboards", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  // The parsed document is kept in a named value because rows refers into it.
  const boost::json::value listed = list.json();
  const boost::json::array& rows = listed.as_array();
  ASSERT_GE(rows.size(), 2U);
  EXPECT_TRUE(rows[0].at("is_system").as_bool());
  bool found = false;
  // The row is searched for by uid, since its position depends on how many shipped dashboards come
  // before it.
  for (const boost::json::value& row : rows) {
    if (row.at("uid").as_string() == "ops-board") {
      found = true;
      EXPECT_EQ(row.at("panel_count").as_int64(), 3);
    }
  }
  EXPECT_TRUE(found) << list.body;

  Answer one = get("/api/v1/dashboards/ops-board", viewer_);
  ASSERT_EQ(one.status, 200) << one.body;
  // The JSON read gives the title back unchanged once parsed, where the pages show it with HTML
  // escapes.
  EXPECT_EQ(one.str("title"), "Ops <board>");
  EXPECT_EQ(one.json().at("panels").as_array().size(), 3U);

  Answer missing = get("/api/v1/dashboards/nope", viewer_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.err(), "no such dashboard");
  // A JSON read without a token is answered with 401, where the page redirects with 303.
  EXPECT_EQ(get("/api/v1/dashboards", "").status, 401);
}

}  // namespace
}  // namespace quillfern::api
