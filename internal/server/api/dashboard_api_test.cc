/*
 * Sends requests through the real handler and then reads the store directly, so each change is
 * checked both in the answer and in what was saved. The store starts with one shipped dashboard,
 * which is why the expected counts are one higher than the number of dashboards a test makes.
 * Requests go out as the editor unless a test passes another token. Refusals are written as tables
 * of cases that run in order against the same store, followed by a check that the stored rows did
 * not change.
 */
#include "internal/server/api/dashboard_api.h"

#include <gtest/gtest.h>

#include "internal/server/api/pages_testing.h"
#include "internal/server/store/dashboards.h"
#include "internal/server/store/hosts.h"

namespace quillfern::api {
namespace {

using testing::Headers;

// The uid of the one dashboard the store holds before a test adds its own. It serves as the
// read-only target and as the source of clones.
constexpr std::string_view kShipped = "quillfern-fleet-health";
constexpr std::string_view kShippedMessage = "shipped dashboards are read-only — use Save as";

// Holds one signed-in account for each role the routes ask for, and helpers that look at the store
// without going through HTTP.
class DashboardAPITest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    // The viewer's token is for the role refusals and the variable route, which viewers may call.
    // The editor's token is the default in call().
    viewer_ = account("vera", "viewer").token;
    editor_ = account("eddie", "editor").token;
  }

  // An empty token means the editor. The headers are taken by value, so adding the cookie leaves
  // the headers of a table's case as they were.
  Answer call(std::string_view method, std::string_view target, std::string_view body = "",
              Headers extra = {}, const std::string& token = "") {
    extra.push_back(testing::cookie(token.empty() ? editor_ : token));
    return serve(method, target, extra, body);
  }
  // A user dashboard made through the create route; its uid.
  std::string created(std::string_view body = R"({"title":"Mine"})") {
    Answer a = call("POST", "/api/v1/dashboards", body);
    // EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and so cannot be
    // used in a function that returns a string.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.str("uid");
  }
  // Gives nullopt both for a missing row and for a failed read, but a failed read also fails the
  // test, so EXPECT_FALSE(stored(uid)) cannot pass on a store error.
  std::optional<model::Dashboard> stored(std::string_view uid) {
    Result<std::optional<model::Dashboard>> d = store::Dashboards(*store_).GetDashboard(uid);
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : std::nullopt;
  }
  int64_t count() {
    Result<std::vector<model::DashboardSummary>> l = store::Dashboards(*store_).ListDashboards();
    EXPECT_TRUE(l);
    // -1 matches no real count, so a failed listing also fails the caller's comparison.
    return l ? static_cast<int64_t>(l->size()) : -1;
  }
  // The integer member of an answer, or -1 when the answer is no object, the key is absent or the
  // value is not an integer. A number sent as a string, "1", therefore gives -1.
  static int64_t num(const Answer& a, std::string_view key) {
    // The parsed document is kept in a local because v points into it.
    const boost::json::value doc = a.json();
    const boost::json::value* v = doc.is_object() ? doc.as_object().if_contains(key) : nullptr;
    return v != nullptr && v->is_int64() ? v->as_int64() : -1;
  }

  std::string viewer_;
  std::string editor_;
};

TEST_F(DashboardAPITest, CreateFillsTheDefaults) {
  Answer a = call("POST", "/api/v1/dashboards", R"({"title":"Mine","is_system":true,"id":1})");
  ASSERT_EQ(a.status, 201) << a.body;
  // The body gives no uid, so one of 18 characters is drawn. The revision, format version and time
  // range are not in the body either and come from the defaults.
  EXPECT_EQ(a.str("uid").size(), 18U);
  EXPECT_EQ(num(a, "revision"), 1);
  EXPECT_EQ(num(a, "format_version"), 2);
  EXPECT_EQ(a.str("time_from"), "now-6h");
  EXPECT_EQ(a.str("time_to"), "now");
  std::optional<model::Dashboard> d = stored(a.str("uid"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Mine");
  // A body cannot claim to be shipped, nor take the shipped dashboard's row.
  EXPECT_FALSE(d->is_system);
  EXPECT_NE(d->id, 1);
  // The shipped dashboard and the new one: "id":1 in the body led to a second row, not to an
  // overwrite of the first.
  EXPECT_EQ(count(), 2);
}

TEST_F(DashboardAPITest, CreateKeepsAGivenUidAndNormalisesPanels) {
  Answer a = call("POST", "/api/v1/dashboards", R"({"uid":"ops","title":"Ops","panels":[
    {"type":"timeseries","gridPos":{"x":3,"y":9,"w":1,"h":1},
     "targets":[{"kind":"top_hosts","metric":"cpu.usage_pct"}]}]})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.str("uid"), "ops");
  const boost::json::value panel = a.json().at("panels").at(0);
  // The posted panel has no id and its target no ref, so they become "1" and "A".
  EXPECT_EQ(panel.at("id"), "1");
  // The posted 1 by 1 panel grows to 2 columns by 4 rows, the least a timeseries may have. It
  // keeps x at 3 and moves from y 9 up to 0, since no panel lies above it.
  EXPECT_EQ(panel.at("gridPos"), boost::json::parse(R"({"x":3,"y":0,"w":2,"h":4})"));
  EXPECT_EQ(panel.at("targets").at(0).at("ref"), "A");
}

TEST_F(DashboardAPITest, CreateRefusals) {
  // An empty want_error means the exact text is not compared. The body "null" reads without error
  // but sets no field, so it fails on the title and not as invalid JSON.
  struct {
    const char* name;
    std::string body;
    Headers headers;
    int want_status;
    std::string want_error;
  } cases[] = {
      {"plain text", R"({"title":"t"})", {{"Content-Type", "text/plain"}}, 415, ""},
      {"malformed", R"({"title":)", {}, 400, "invalid JSON"},
      {"no title", R"({"title":""})", {}, 400, "a dashboard needs a title"},
      {"blank title", R"({"title":" \t "})", {}, 400, "a dashboard needs a title"},
      {"only null", "null", {}, 400, "a dashboard needs a title"},
      {"newer format", R"({"title":"t","format_version":3})", {}, 400, ""},
      {"taken uid", R"({"title":"t","uid":"quillfern-fleet-health"})", {}, 400, ""},
      {"bad panel", R"({"title":"t","panels":[{"type":"pie"}]})", {}, 400, ""},
  };
  for (const auto& c : cases) {
    Answer a = call("POST", "/api/v1/dashboards", c.body, c.headers);
    EXPECT_EQ(a.status, c.want_status) << c.name << ": " << a.body;
    if (!c.want_error.empty()) {
      EXPECT_EQ(a.err(), c.want_error) << c.name;
    } else if (c.want_status == 400) {
      // For a 400 whose wording is not fixed here, the answer must still carry some message.
      EXPECT_FALSE(a.err().empty()) << c.name;
    }
  }
  // Still only the shipped dashboard: no refused create left a row behind.
  EXPECT_EQ(count(), 1);
  // The "taken uid" case aimed at this row, so its title shows that a create does not overwrite an
  // existing dashboard.
  std::optional<model::Dashboard> shipped = stored(kShipped);
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->title, "Fleet health");
}

TEST_F(DashboardAPITest, ReplaceChecksTheRevision) {
  const std::string uid = created();
  const std::string path = "/api/v1/dashboards/" + uid;
  // Sent twice on purpose. The first time revision 1 matches the stored one and the save raises it
  // to 2; the second time the same body is stale and gets 409.
  const std::string body = R"({"uid":"elsewhere","title":"Renamed","revision":1})";

  Answer first = call("PUT", path, body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(num(first, "revision"), 2);
  EXPECT_EQ(first.str("uid"), uid);
  EXPECT_EQ(first.str("title"), "Renamed");

  Answer again = call("PUT", path, body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.err(), "dashboard changed since it was loaded");

  // With no revision in the body the handler fills in the stored 2, so the save goes through and
  // gives 3.
  Answer blind = call("PUT", path, R"({"title":"Latest"})");
  ASSERT_EQ(blind.status, 200) << blind.body;
  EXPECT_EQ(num(blind, "revision"), 3);

  std::optional<model::Dashboard> d = stored(uid);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Latest");
  EXPECT_EQ(d->revision, 3);
  // The uid in the body was ignored; it neither renamed the dashboard nor made another.
  EXPECT_FALSE(stored("elsewhere"));
}

// Two stored panels and a body with one must leave one: the list is replaced, not merged.
TEST_F(DashboardAPITest, ReplaceReplacesThePanels) {
  const std::string uid = created(R"({"title":"Mine","panels":[
    {"type":"text","gridPos":{"x":0,"y":0,"w":6,"h":4}},
    {"type":"text","gridPos":{"x":6,"y":0,"w":6,"h":4}}]})");
  Answer a = call("PUT", "/api/v1/dashboards/" + uid, R"({"title":"Mine","panels":[
    {"id":"5","type":"alertlist","gridPos":{"x":0,"y":0,"w":6,"h":8},
     "targets":[{"kind":"open_alerts"}]}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  std::optional<model::Dashboard> d = stored(uid);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->panels.size(), 1U);
  // The id "5" is a string in the JSON and a number in the model. It is kept as given, not
  // renumbered from 1.
  EXPECT_EQ(d->panels[0].panel_key, 5);
  EXPECT_EQ(d->panels[0].type, "alertlist");
}

// The cases pin the order of the checks as well as the statuses: first the row is looked up, then
// the body is read, then the record is checked, and only then come the shipped and stale refusals.
TEST_F(DashboardAPITest, ReplaceRefusals) {
  const std::string uid = created();
  const std::string mine = "/api/v1/dashboards/" + uid;
  const std::string shipped = "/api/v1/dashboards/" + std::string(kShipped);
  struct {
    const char* name;
    std::string path;
    std::string body;
    Headers headers;
    int want_status;
    std::string want_error;
  } cases[] = {
      // An unknown uid is answered before the body is read.
      {"unknown", "/api/v1/dashboards/nope", R"({"title":"t"})", {}, 404, "no such dashboard"},
      {"unknown, no title", "/api/v1/dashboards/nope", "{}", {}, 404, "no such dashboard"},
      {"unknown, plain text",
       "/api/v1/dashboards/nope",
       "x",
       {{"Content-Type", "text/plain"}},
       404,
       "no such dashboard"},
      {"shipped", shipped, R"({"title":"Mine now"})", {}, 403, std::string(kShippedMessage)},
      // The save checks the record before it looks at the row.
      {"shipped, no title", shipped, R"({"title":""})", {}, 400, "a dashboard needs a title"},
      {"stale",
       mine,
       R"({"title":"t","revision":7})",
       {},
       409,
       "dashboard changed since it was loaded"},
      {"stale, no title", mine, R"({"revision":7})", {}, 400, "a dashboard needs a title"},
      {"plain text", mine, R"({"title":"t"})", {{"Content-Type", "text/plain"}}, 415, ""},
      {"malformed", mine, "{", {}, 400, "invalid JSON"},
  };
  for (const auto& c : cases) {
    Answer a = call("PUT", c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.want_status) << c.name << ": " << a.body;
    // The 415 case compares the status alone, as its wording is not fixed here.
    if (!c.want_error.empty()) {
      EXPECT_EQ(a.err(), c.want_error) << c.name;
    }
  }
  std::optional<model::Dashboard> d = stored(uid);
  ASSERT_TRUE(d);
  // The title and revision 1 from the create show that none of the refused replaces was saved, not
  // even in part.
  EXPECT_EQ(d->title, "Mine");
  EXPECT_EQ(d->revision, 1);
  std::optional<model::Dashboard> s = stored(kShipped);
  ASSERT_TRUE(s);
  // The refused title "Mine now" did not reach the shipped row.
  EXPECT_EQ(s->title, "Fleet health");
}

TEST_F(DashboardAPITest, Delete) {
  const std::string uid = created();
  Answer shipped = call("DELETE", "/api/v1/dashboards/" + std::string(kShipped));
  EXPECT_EQ(shipped.status, 403);
  EXPECT_EQ(shipped.err(), kShippedMessage);

  Answer unknown = call("DELETE", "/api/v1/dashboards/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.err(), R"(no dashboard "nope")");

  Answer gone = call("DELETE", "/api/v1/dashboards/" + uid);
  // 204 means success without content, so the body has to be empty.
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(stored(uid));

  // Deleting again is not a silent success: the row is gone, so the answer is the one for an
  // unknown uid.
  Answer twice = call("DELETE", "/api/v1/dashboards/" + uid);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(twice.err(), "no dashboard " + Quote(uid));
  EXPECT_TRUE(stored(kShipped));
}

TEST_F(DashboardAPITest, Clone) {
  Answer copy = call("POST", "/api/v1/dashboards/" + std::string(kShipped) + "/clone");
  ASSERT_EQ(copy.status, 201) << copy.body;
  // The request names no title, so the clone's is made from the source's title.
  EXPECT_EQ(copy.str("title"), "Fleet health copy");
  EXPECT_EQ(copy.str("derived_from_uid"), kShipped);
  EXPECT_EQ(num(copy, "revision"), 1);
  EXPECT_NE(copy.str("uid"), kShipped);
  std::optional<model::Dashboard> d = stored(copy.str("uid"));
  ASSERT_TRUE(d);
  // The copy of a shipped dashboard is an ordinary one; the edit further down depends on that.
  EXPECT_FALSE(d->is_system);
  std::optional<model::Dashboard> src = stored(kShipped);
  ASSERT_TRUE(src);
  EXPECT_EQ(d->panels.size(), src->panels.size());

  // The clone is the user's: it can be replaced, and a replace keeps its lineage.
  Answer edit = call("PUT", "/api/v1/dashboards/" + copy.str("uid"),
                     R"({"title":"Edited","derived_from_uid":"other","format_version":1})");
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(edit.str("derived_from_uid"), kShipped);
  // The body asked for format version 1 and lineage "other". The answer shows the row's own values
  // instead of echoing the request.
  EXPECT_EQ(num(edit, "format_version"), 2);
  std::optional<model::Dashboard> edited = stored(copy.str("uid"));
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->derived_from_uid, kShipped);

  // The title comes from the query: %20 decodes to spaces, which are trimmed, and of the two title
  // values the first is used, giving "Mine".
  Answer named = call("POST", "/api/v1/dashboards/" + std::string(kShipped) +
                                  "/clone?title=%20Mine%20&title=Other");
  ASSERT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(named.str("title"), "Mine");

  Answer unknown = call("POST", "/api/v1/dashboards/nope/clone");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.err(), R"(no dashboard "nope")");
  // The shipped dashboard and two clones; the clone of the unknown uid added nothing.
  EXPECT_EQ(count(), 3);
}

TEST_F(DashboardAPITest, ViewersAreRefused) {
  const std::string uid = created();
  const std::string mine = "/api/v1/dashboards/" + uid;
  // The routes that change dashboards, each with a request an editor could make, so that only the
  // role can be the cause of the 403.
  struct {
    const char* method;
    std::string path;
    std::string body;
  } cases[] = {
      {"POST", "/api/v1/dashboards", R"({"title":"t"})"},
      {"PUT", mine, R"({"title":"t"})"},
      {"DELETE", mine, ""},
      {"POST", mine + "/clone", ""},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, c.body, {}, viewer_);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(a.err(), "this needs the editor role");
  }
  // The shipped dashboard and the one made by the editor: neither the refused create nor the
  // refused clone added a row.
  EXPECT_EQ(count(), 2);
  std::optional<model::Dashboard> d = stored(uid);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "Mine");
}

TEST_F(DashboardAPITest, VariableValuesForViewers) {
  struct {
    const char* target;
    int status;
    const char* body;
  } before[] = {
      {"/api/v1/variables/hosts", 200, "null\n"},
      {"/api/v1/variables/tags", 200, "[]\n"},
      {"/api/v1/variables/nodes", 400,
       R"x({"error":"unknown resolver \"nodes\" (known: hosts, interfaces, metrics, mounts, tags)"})x"
       "\n"},
  };
  // Run before any host exists, so this covers the empty answers: null for hosts and [] for tags.
  // The bodies are compared byte for byte, including the closing newline.
  for (const auto& c : before) {
    Answer a = call("GET", c.target, "", {}, viewer_);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
  store::Hosts hosts(*store_);
  // web-2 is made before web-1 and "prod" is given to two hosts, so the answers below can show
  // both the sorting and the removal of duplicates. The host without tags must not appear under
  // arg=prod.
  for (const auto& [name, tags] : {std::pair{"web-2", "prod"}, {"web-1", "prod, eu"}, {"db", ""}}) {
    Result<model::CreatedHost> h = hosts.CreateHost(name);
    ASSERT_TRUE(h) << h.error().text();
    ASSERT_TRUE(hosts.UpdateHostTags(h->host.id, tags));
  }
  struct {
    const char* target;
    const char* body;
  } after[] = {
      {"/api/v1/variables/hosts?arg=prod", R"([{"value":"web-1"},{"value":"web-2"}])"
                                           "\n"},
      {"/api/v1/variables/hosts?arg=staging", "null\n"},
      {"/api/v1/variables/tags", R"([{"value":"eu"},{"value":"prod"}])"
                                 "\n"},
  };
  // arg=prod finds web-1 through its list "prod, eu" as well as web-2. The tags come out as eu and
  // prod, once each, and an argument no host has gives null again.
  for (const auto& c : after) {
    Answer a = call("GET", c.target, "", {}, viewer_);
    EXPECT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace quillfern::api
