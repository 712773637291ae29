/*
 * Sends requests to the availability pages and their JSON twin as an editor and as a viewer, and
 * checks the answers, the stored targets and the audit entries. The fixture builds the handler and
 * both accounts before each test; hosts are inserted with plain SQL where a test needs them. The
 * tests rely on the store starting with one enabled target, "Fleet availability", so counts begin
 * at 1, not 0.
 */
#include "internal/server/api/sla_pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/server/api/pages_testing.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/availability.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::Form;

class SLAPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    editor_ = account("erin", std::string(auth::kEditor)).token;
    viewer_ = account("vic", std::string(auth::kViewer)).token;
  }
  std::vector<model::SLA> targets() {
    Result<std::vector<model::SLA>> l = store::Availability(*store_).ListSLAs();
    // EXPECT, not ASSERT, because ASSERT needs a function that returns void. A failed read is
    // reported and gives an empty list.
    EXPECT_TRUE(l);
    return l ? *l : std::vector<model::SLA>{};
  }
  // A form that the store accepts as it stands; tests change the name or the target to get one
  // refused. The two switches are sent as "1", as when ticked.
  static Form form(std::string name, std::string target = "99.5") {
    return {{"name", std::move(name)},   {"target_pct", std::move(target)},
            {"scope_kind", "global"},    {"scope_value", ""},
            {"window_kind", "rolling"},  {"window_days", "30"},
            {"counts", "unavailable"},   {"enabled", "1"},
            {"exclude_maintenance", "1"}};
  }

  std::string editor_, viewer_;
};

TEST_F(SLAPagesTest, PageAndJSONShowEnabledTargets) {
  // created_at is 1 ms after the epoch, far before the start of the 30-day window.
  exec("INSERT INTO host (id, hostname, api_key, created_at) VALUES (7, 'web1', 'k', 1)");
  Answer page = get("/availability", viewer_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Fleet availability"));
  EXPECT_TRUE(contains(page.body, "every monitored host · target 99.900% · rolling 30 days"));
  EXPECT_TRUE(contains(page.body, "href=\"/hosts/7\">web1</a>"));
  EXPECT_TRUE(contains(page.body, "All of it"));
  EXPECT_TRUE(contains(page.body, "aria-label=\"Availability, last 30 days\""));
  // The host has existed for the whole window, so the figure is not partial.
  EXPECT_FALSE(contains(page.body, "partial history"));

  Answer json = get("/api/v1/sla", viewer_);
  ASSERT_EQ(json.status, 200);
  boost::json::value v = json.json();
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 1u);
  const boost::json::object& s = v.as_array()[0].as_object();
  EXPECT_EQ(s.at("sla").at("name"), "Fleet availability");
  EXPECT_EQ(s.at("entities").as_array()[0].at("subkey"), "");
  EXPECT_EQ(s.at("timeline").as_array().size(), 30u);

  exec("UPDATE sla SET enabled = 0");
  page = get("/availability", viewer_);
  EXPECT_TRUE(contains(page.body, "No availability targets are defined yet."));
  json = get("/api/v1/sla", viewer_);
  EXPECT_EQ(json.status, 200);
  // The target still exists but is off, so the list has nothing to write and the body is null.
  EXPECT_EQ(json.body, "null\n");
  // A disabled target's form is still there.
  EXPECT_EQ(get("/availability/" + std::to_string(targets()[0].id), editor_).status, 200);
}

TEST_F(SLAPagesTest, YoungInstallIsPartial) {
  // One day, 86,400,000 ms, before the test's present: the host covers 1 of the 30 days in the
  // window, so the figure is marked as partial.
  exec(fmt::format(
      "INSERT INTO host (id, hostname, api_key, created_at) VALUES (7, 'web1', 'k', {})",
      kNow - 86'400'000));
  Answer page = get("/availability", viewer_);
  EXPECT_TRUE(contains(page.body, ">partial history</span>"));
}

TEST_F(SLAPagesTest, CreateSaveAndDelete) {
  // The spaces around the name are gone once it is stored and audited, which is why plain "Web"
  // counts as a duplicate further down.
  Answer made = post("/availability/new", form("  Web  "), editor_);
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.header.Get("Location"), "/availability");
  std::vector<model::SLA> all = targets();
  ASSERT_EQ(all.size(), 2u);
  // Targets are listed by name, and "Fleet availability" sorts before "Web", so the new one is at
  // index 1.
  const model::SLA web = all[1];
  EXPECT_EQ(web.name, "Web");
  EXPECT_EQ(web.target_pct, 99.5);
  ASSERT_TRUE(audited("sla.created"));
  EXPECT_EQ(audited("sla.created")->new_value, "Web");

  // Sent again, the name is taken: the form comes back with the message and the values.
  Answer again = post("/availability/new", form("Web", "99.25"), editor_);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(
      contains(again.body, "bad availability target: a target called &#34;Web&#34; already exists"))
      << again.body;
  EXPECT_TRUE(contains(again.body, "value=\"99.25\""));
  EXPECT_TRUE(contains(again.body, "Create target"));

  // "lots" does not parse and becomes 0, which the range rule refuses.
  Answer nan = post("/availability/new", form("Other", "lots"), editor_);
  EXPECT_EQ(nan.status, 200);
  EXPECT_TRUE(contains(nan.body, "the target must be above 0 and below 100."));

  Form off = form("Web");
  // Both fields are removed, not set to "0", because a browser sends nothing for an unticked
  // checkbox.
  std::erase_if(off, [](const auto& kv) {
    return kv.first == "enabled" || kv.first == "exclude_maintenance";
  });
  const std::string page = "/availability/" + std::to_string(web.id);
  // The target keeps its own name here; the duplicate rule does not count it against itself.
  ASSERT_EQ(post(page, off, editor_).status, 303);
  Result<model::SLA> saved = store::Availability(*store_).GetSLA(web.id);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->enabled);
  EXPECT_FALSE(saved->exclude_maintenance);
  EXPECT_TRUE(audited("sla.updated"));

  // The upper bound is exclusive, so 100 is refused. The "Save" button shows that the edit form
  // came back, not the one for a new target.
  Answer bad = post(page, form("Web", "100"), editor_);
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(contains(bad.body, ">Save</button>"));

  ASSERT_EQ(post(page + "/delete", {}, editor_).status, 303);
  ASSERT_TRUE(audited("sla.deleted"));
  EXPECT_EQ(audited("sla.deleted")->old_value, "Web");
  // The target is already gone, so the store reports a failure and the answer is 500.
  EXPECT_EQ(post(page + "/delete", {}, editor_).status, 500);
  EXPECT_EQ(post(page, form("Web"), editor_).status, 200);  // "not found" above the form
}

TEST_F(SLAPagesTest, Refusals) {
  struct {
    const char* method;
    const char* path;
    const std::string& token;
    int want;
    const char* body;
  } cases[] = {
      {"GET", "/availability/x", editor_, 400, "invalid id\n"},
      {"GET", "/availability/999", editor_, 404, "not found\n"},
      {"POST", "/availability/x", editor_, 400, "invalid id\n"},
      {"POST", "/availability/999/delete", editor_, 500, "could not delete\n"},
      {"GET", "/availability/new", viewer_, 403, "this needs the editor role\n"},
      {"POST", "/availability/new", viewer_, 403, "this needs the editor role\n"},
  };
  for (const auto& c : cases) {
    // The posts carry an empty form, since the role check or the id settles each answer before the
    // fields matter.
    Answer a =
        std::string_view(c.method) == "GET" ? get(c.path, c.token) : post(c.path, {}, c.token);
    EXPECT_EQ(a.status, c.want) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
  }
  // Still the one starting target: no refused request created or removed any.
  EXPECT_EQ(targets().size(), 1u);
}

TEST_F(SLAPagesTest, NewFormOffersTags) {
  exec(
      "INSERT INTO host (id, hostname, api_key, created_at, tags) VALUES (7, 'web1', 'k', 1, "
      "'prod, db')");
  Answer a = get("/availability/new", editor_);
  ASSERT_EQ(a.status, 200);
  // The host's tag text "prod, db" is split at the comma, so "prod" is offered by itself.
  EXPECT_TRUE(contains(a.body, "<option value=\"prod\">"));
  // 99.9 and 30 are the defaults of a fresh record; the handler sets neither.
  EXPECT_TRUE(contains(a.body, "value=\"99.9\""));
  EXPECT_TRUE(contains(a.body, "name=\"window_days\" value=\"30\""));
  EXPECT_TRUE(contains(a.body, "New availability target"));
}

}  // namespace
}  // namespace quillfern::api
