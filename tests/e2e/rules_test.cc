// The rule pages and rule JSON routes of the real binary: the list with its order and its 43
// keys under both addresses, create, get, patch and delete with their refusals, the preview's
// summary, validation error and replay over history that an agent pushed over HTTP, the list
// and editor pages, and the editor's, delete and quick forms with their redirects, on a built-in
// rule and on rules made over the JSON API.
#include "internal/server/store/rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// The expected keys of one listed rule, in the order the JSON must have them. The list test walks
// an object and this array in step, so a column that is added, dropped or moved in the reply has
// to be changed here at the same place.
constexpr std::string_view kRuleColumns[] = {"id",
                                             "name",
                                             "description",
                                             "enabled",
                                             "builtin",
                                             "metric",
                                             "scope_kind",
                                             "scope_value",
                                             "instance_selector",
                                             "aggregation",
                                             "window_seconds",
                                             "samples",
                                             "violating_samples",
                                             "dealerting_samples",
                                             "direction",
                                             "warn_threshold",
                                             "crit_threshold",
                                             "warn_threshold_hi",
                                             "crit_threshold_hi",
                                             "warn_recovery",
                                             "crit_recovery",
                                             "guard_metric",
                                             "guard_direction",
                                             "guard_warn_threshold",
                                             "guard_crit_threshold",
                                             "no_data_policy",
                                             "no_data_after_seconds",
                                             "notifications_enabled",
                                             "first_notification_delay_seconds",
                                             "renotify_interval_seconds",
                                             "severity_cap",
                                             "auto_resolve_after_seconds",
                                             "reopen_guard_seconds",
                                             "reopen_guard_break_on_escalation",
                                             "new_instance_grace_seconds",
                                             "flap_detection",
                                             "size_scaling_enabled",
                                             "magic_factor",
                                             "magic_normsize_gb",
                                             "magic_warn_floor",
                                             "magic_crit_floor",
                                             "created_at",
                                             "updated_at"};

// The editor form as the page posts it for a rule with every box ticked.
std::string editorForm(std::string_view name, std::string_view metric, std::string_view crit,
                       std::string_view samples = "5", std::string_view renotify = "") {
  // Only the fields that the tests vary are parameters. With the defaults the form asks for 3
  // violating samples out of 5, 5 to stop alerting, and an empty renotify field, which the server
  // stores as null. Empty strings stand for inputs left blank, which a browser still posts, unlike
  // an unticked box.
  return formBody({{"name", name},
                   {"metric", metric},
                   {"scope_kind", "global"},
                   {"scope_value", ""},
                   {"instance_selector", ""},
                   {"description", ""},
                   {"direction", "above"},
                   {"warn_threshold", ""},
                   {"warn_recovery", ""},
                   {"crit_threshold", crit},
                   {"crit_recovery", ""},
                   {"violating_samples", "3"},
                   {"samples", samples},
                   {"dealerting_samples", "5"},
                   {"window_seconds", "0"},
                   {"aggregation", "avg"},
                   {"guard_metric", ""},
                   {"guard_direction", "above"},
                   {"guard_crit_threshold", ""},
                   {"no_data_policy", "ignore"},
                   {"severity_cap", ""},
                   {"new_instance_grace_seconds", "600"},
                   {"renotify_interval_seconds", renotify},
                   {"auto_resolve_after_seconds", ""},
                   {"enabled", "1"},
                   {"notifications_enabled", "1"},
                   {"flap_detection", "1"}});
}

// Fixture for all tests here. GoogleTest builds a new object for each test, so each one gets its
// own server process and store, and may delete or rename shipped rules without disturbing the
// others.
class Rules : public ::testing::Test {
 protected:
  // Works in a fixed order: the config is written, then the accounts and rule ids are set up
  // straight through the store, and only then is the binary started. A failed ASSERT inside the
  // lambda leaves just the lambda, but GoogleTest counts it as a fatal failure of SetUp and skips
  // the test body.
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      vic_ = makeAccount(s, "vic", "viewer");
      edie_ = makeAccount(s, "edie", "editor");
      Result<std::vector<model::AlertRule>> rules = store::Rules(s).ListRules();
      ASSERT_TRUE(rules);
      for (const model::AlertRule& r : *rules) {
        // Ids are looked up by name so that no test depends on the order in which the shipped
        // rules were inserted. If one of these names changes, its id stays 0 and the tests that
        // use it fail on their first request.
        if (r.name == "Agent not reporting") agent_rule_ = r.id;
        if (r.name == "CPU usage") cpu_rule_ = r.id;
      }
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  // Sends one request with a session. A null session means the editor, so a test names a session
  // only when the role matters. Page requests pass an empty header list to drop the JSON content
  // type that is sent by default.
  HTTPResponse call(std::string method, std::string_view path, std::string body = "",
                    const std::string* session = nullptr, HeaderList headers = kJSON) {
    return sessionCall(client_, server_, std::move(method), path, std::move(body),
                       session ? *session : edie_, std::move(headers));
  }
  // Posts a form as the editor. The redirect is handed back, not followed, which is what lets the
  // tests check the 303 and its Location.
  HTTPResponse form(std::string_view path, std::string body) {
    return sessionForm(client_, server_, path, std::move(body), edie_);
  }
  // Reads the rule again with its own GET, so callers compare what the server kept and not what a
  // write replied. It uses EXPECT because ASSERT cannot be used in a function that returns a
  // value. A reply that is no object becomes an empty one, on which a later at() throws and fails
  // the test.
  boost::json::object rule(int64_t id) {
    HTTPResponse r = call("GET", fmt::format("/api/v1/alert-rules/{}", id));
    EXPECT_EQ(r.status, 200) << r.body;
    boost::json::value v = parseJSON(r.body);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  // Creates a rule over the JSON API and returns its id.
  int64_t create(const std::string& body) {
    HTTPResponse r = call("POST", "/api/v1/alert-rules", body);
    EXPECT_EQ(r.status, 201) << r.body;
    boost::json::value v = parseJSON(r.body);
    // Returns 0 when the reply is no JSON object; callers that go on to use the id can check for
    // that with ASSERT_GT. An object without an id makes at() throw instead.
    return v.is_object() ? v.as_object().at("id").to_number<int64_t>() : 0;
  }

  ServerProcess server_;
  HTTPClient client_;
  // Sessions of a viewer and an editor, as makeAccount returned them. They are passed as they are
  // to the session helpers.
  std::string vic_, edie_;
  int64_t agent_rule_ = 0, cpu_rule_ = 0;
};

TEST_F(Rules, ListOrderAndKeysUnderBothAddresses) {
  for (const char* path : {"/api/v1/alert-rules", "/api/v1/alerts/rules"}) {
    // Read as the viewer, which also shows that listing rules needs no editor role.
    HTTPResponse r = call("GET", path, "", &vic_);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    boost::json::value v = parseJSON(r.body);
    ASSERT_TRUE(v.is_array());
    const boost::json::array& rules = v.as_array();
    // The test creates nothing, so these are the rules a new store starts with. Shipping one more
    // or one fewer rule changes this number.
    ASSERT_EQ(rules.size(), 11U) << path;
    // Start values below any real row: a non-empty metric sorts after the empty string, so the
    // first rule passes the order check without a special case.
    std::string last_metric;
    int64_t last_id = 0;
    for (const boost::json::value& e : rules) {
      const boost::json::object& o = e.as_object();
      // Has to be an ASSERT: the loop below indexes kRuleColumns by position, and an object with
      // more keys than the array would read past its end.
      ASSERT_EQ(o.size(), std::size(kRuleColumns));
      size_t i = 0;
      // Boost.JSON keeps members in the order they were parsed, so this compares the order of the
      // keys in the reply as well as their names.
      for (const auto& kv : o) EXPECT_EQ(kv.key(), kRuleColumns[i++]);
      const std::string metric(o.at("metric").as_string());
      const int64_t id = o.at("id").to_number<int64_t>();
      // The order is by metric, then by id within one metric. Both comparisons are strict, so a
      // row listed twice fails. For example, ids 3 and 7 on the same metric pass in that order and
      // fail the other way round.
      EXPECT_TRUE(metric > last_metric || (metric == last_metric && id > last_id))
          << metric << " " << id << " after " << last_metric << " " << last_id;
      last_metric = metric;
      last_id = id;
    }
  }
}

// The body asks for a disabled, built-in rule with zero sample counts, and the test shows which of
// these wishes the server overrides. The same body is posted three times with success, so neither
// the name nor the metric has to be unique.
TEST_F(Rules, CreateTakesEveryFieldButEnabledAndBuiltin) {
  const char* body =
      R"({"name":"Queue","metric":"custom.queue","enabled":false,"builtin":true,"samples":0,)"
      R"("violating_samples":0,"dealerting_samples":0,"crit_threshold":100,"severity_cap":"warning"})";
  for (const char* path : {"/api/v1/alert-rules", "/api/v1/alerts/rules"}) {
    HTTPResponse made = call("POST", path, body);
    ASSERT_EQ(made.status, 201) << path << ": " << made.body;
    boost::json::object o = parseJSON(made.body).as_object();
    EXPECT_GT(o.at("id").to_number<int64_t>(), 0);
    EXPECT_EQ(o.at("enabled"), true);
    EXPECT_EQ(o.at("builtin"), false);
    // A zero count is taken as not given and replaced by the default: 5 samples, 3 violating, 5 to
    // stop alerting. Unlike the fields checked further down, these defaults are already in the
    // create reply.
    EXPECT_EQ(o.at("samples"), 5);
    EXPECT_EQ(o.at("violating_samples"), 3);
    EXPECT_EQ(o.at("dealerting_samples"), 5);
    EXPECT_EQ(o.at("severity_cap"), "warning");
    EXPECT_GT(o.at("created_at").to_number<int64_t>(), 0);
    // A new rule carries one timestamp in both fields.
    EXPECT_EQ(o.at("created_at"), o.at("updated_at"));
    // Optional fields the body left out are null here; the stored row holds their effective
    // values, which a read shows.
    EXPECT_TRUE(o.at("notifications_enabled").is_null());
    EXPECT_TRUE(o.at("new_instance_grace_seconds").is_null());
    // The second read is needed because the create reply and the stored row differ: what was null
    // above comes back as true and 600.
    boost::json::object stored = rule(o.at("id").to_number<int64_t>());
    EXPECT_EQ(stored.at("notifications_enabled"), true);
    EXPECT_EQ(stored.at("new_instance_grace_seconds"), 600);
    EXPECT_EQ(stored.at("builtin"), false);
  }
  // A rule made with the flag in its body can be deleted like any other.
  const int64_t id = create(body);
  // Had the server honoured the builtin flag in the body, this would be the 409 that the built-in
  // rule gets.
  EXPECT_EQ(call("DELETE", fmt::format("/api/v1/alert-rules/{}", id)).status, 204);
}

// Each row is one request with its status and error text, sent as the editor so that no refusal
// here comes from the role. The role checks follow after the table.
TEST_F(Rules, Refusals) {
  struct {
    const char* method;
    std::string path;
    std::string body;
    HeaderList headers;
    int status;
    // Null means that the exact wording is not pinned; the loop then looks only for the "create
    // rule: " text in the error.
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/alert-rules", R"({"metric":"cpu.usage_pct","crit_threshold":90})", kJSON,
       400, "a rule needs a name"},
      {"POST", "/api/v1/alert-rules", R"({"name":"x","metric":"cpu.usage_pct","direction":"up"})",
       kJSON, 400, R"(direction "up" must be above, below or outside)"},
      {"POST", "/api/v1/alert-rules",
       R"({"name":"x","metric":"cpu.usage_pct","crit_threshold":1,"scope_kind":"planet"})", kJSON,
       400, nullptr},
      {"POST", "/api/v1/alert-rules", "{nope", kJSON, 400, "invalid JSON"},
      {"POST",
       "/api/v1/alert-rules",
       R"({"name":"x"})",
       {{"Content-Type", "text/plain"}},
       415,
       "this endpoint takes application/json"},
      {"POST", "/api/v1/alert-rules/preview", "[1", kJSON, 400, "invalid JSON"},
      {"GET", "/api/v1/alert-rules/abc", "", kJSON, 400, "invalid id"},
      {"GET", "/api/v1/alert-rules/99999", "", kJSON, 404, "rule not found"},
      {"PATCH", "/api/v1/alert-rules/abc", "{}", kJSON, 400, "invalid id"},
      {"PATCH", "/api/v1/alert-rules/99999", R"({"enabled":false})", kJSON, 404, "rule not found"},
      {"PATCH", "/api/v1/alert-rules/1", R"({"enabled":"no"})", kJSON, 400, "invalid JSON"},
      {"DELETE", "/api/v1/alert-rules/abc", "", kJSON, 400, "invalid id"},
      {"DELETE", "/api/v1/alert-rules/99999", "", kJSON, 404, "rule not found"},
  };
  for (const auto& c : cases) {
    // The null session selects the editor. The headers come from the row because the 415 case
    // needs a content type other than JSON.
    HTTPResponse r = call(c.method, c.path, c.body, nullptr, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.error != nullptr) {
      EXPECT_EQ(jsonText(r, "error"), c.error) << c.method << " " << c.path;
    } else {
      EXPECT_TRUE(contains(jsonText(r, "error"), "create rule: ")) << r.body;
    }
  }
  // The built-in rule refuses deletion and stays.
  HTTPResponse builtin = call("DELETE", fmt::format("/api/v1/alert-rules/{}", agent_rule_));
  // A conflict, not a 403: the editor may delete rules, but this rule does not allow it. The read
  // below proves that the row is still there.
  EXPECT_EQ(builtin.status, 409);
  EXPECT_EQ(jsonText(builtin, "error"),
            "this rule is built in and cannot be deleted, only disabled");
  EXPECT_EQ(rule(agent_rule_).at("name"), "Agent not reporting");
  // A viewer reads but does not write.
  EXPECT_EQ(call("POST", "/api/v1/alert-rules", "{}", &vic_).status, 403);
  // Preview is held to the same role as creating a rule, so a viewer cannot use it either.
  EXPECT_EQ(call("POST", "/api/v1/alert-rules/preview", "{}", &vic_).status, 403);
  EXPECT_EQ(call("GET", fmt::format("/api/v1/alert-rules/{}", agent_rule_), "", &vic_).status, 200);
}

// Takes one shipped rule through an empty patch, off, on and deletion. The order matters: the rule
// has to exist for the patches, and the delete at the end makes the last read a 404.
TEST_F(Rules, PatchSwitchesAndDeleteRemoves) {
  const std::string path = fmt::format("/api/v1/alert-rules/{}", cpu_rule_);
  const boost::json::object before = rule(cpu_rule_);
  HTTPResponse same = call("PATCH", path, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  // The whole object is compared, so an empty patch that touched any field at all would fail here.
  EXPECT_EQ(parseJSON(same.body).as_object(), before);

  HTTPResponse off = call("PATCH", path, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(parseJSON(off.body).at("enabled"), false);
  // Checked twice on purpose: the line above reads the patch's own reply, this one a new GET of
  // the rule.
  EXPECT_EQ(rule(cpu_rule_).at("enabled"), false);
  EXPECT_EQ(parseJSON(call("PATCH", path, R"({"enabled":true})").body).at("enabled"), true);

  // The CPU rule ships with the server but is not flagged as built in, so it can be deleted. Being
  // in a new store does not protect a rule; the builtin flag does.
  HTTPResponse gone = call("DELETE", path);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty()) << gone.body;
  EXPECT_EQ(call("GET", path).status, 404);
}

// Disables the CPU rule before loading the page, so that one page shows both kinds of special row:
// the built-in one and a disabled one.
TEST_F(Rules, ListPage) {
  ASSERT_EQ(call("PATCH", fmt::format("/api/v1/alert-rules/{}", cpu_rule_), R"({"enabled":false})")
                .status,
            200);
  // Both banners take their text from the query string, which is how the form handlers report back
  // after a redirect. The err value decodes to "<b>boom", so the page has to escape it; the check
  // below expects the escaped form.
  HTTPResponse page = call("GET", "/alerts/rules?ok=Saved&err=%3Cb%3Eboom", "", &vic_, {});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Alert rules</title>"));
  EXPECT_TRUE(contains(
      page.body, R"(<a class="btn btn-sm btn-primary" href="/alerts/rules/new">New rule</a>)"));
  EXPECT_TRUE(contains(page.body, R"(<div class="banner banner-ok" role="status">Saved</div>)"));
  EXPECT_TRUE(contains(page.body, "&lt;b&gt;boom"));
  // The built-in rule: its chip, no delete form.
  EXPECT_TRUE(contains(
      page.body,
      fmt::format(
          R"(<a href="/alerts/rules/{}">Agent not reporting</a> <span class="chip" title="Ships with Quillfern and cannot be deleted">built in</span>)",
          agent_rule_)));
  EXPECT_TRUE(contains(page.body, "cannot be deleted"));
  // Looks for the address of the delete form, since the form's other markup is shared with the
  // rows that do have one.
  EXPECT_FALSE(contains(page.body, fmt::format("/alerts/rules/{}/delete", agent_rule_)));
  // A disabled rule is dimmed and marked; its thresholds and debounce as the list shows them.
  EXPECT_TRUE(contains(page.body, fmt::format(R"(<tr class="rule-row is-disabled">
        <td><a href="/alerts/rules/{}">CPU usage</a> <span class="chip chip-offline">disabled</span></td>)",
                                              cpu_rule_)));
  // The cell shows the metric's display name and keeps the raw key in the title. The thresholds
  // appear with their unit and one decimal, so a stored 85 reads as 85.0%.
  EXPECT_TRUE(contains(page.body, R"(<td title="cpu.usage_pct">CPU usage</td>
        <td class="num">≥ 85.0%</td>
        <td class="num">≥ 95.0%</td>
        <td class="num">6/10</td>)"));
  EXPECT_TRUE(contains(
      page.body,
      fmt::format(
          R"(action="/alerts/rules/{}/delete" class="inline-form" data-confirm="Delete CPU usage? Its alert history is kept.")",
          cpu_rule_)));
}

// Covers the blank editor, the editor of the built-in rule and that of an ordinary rule, then the
// refusals for a bad and an unknown id.
TEST_F(Rules, EditorPages) {
  HTTPResponse fresh = call("GET", "/alerts/rules/new", "", &edie_, {});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_TRUE(contains(fresh.body, "<title>Quillfern — New rule</title>"));
  EXPECT_TRUE(contains(fresh.body, R"(action="/alerts/rules/new/save")"));
  EXPECT_TRUE(contains(fresh.body, ">Create rule</button>"));
  EXPECT_TRUE(
      contains(fresh.body, R"(<option value="ignore" selected>Leave the state alone</option>)"));
  EXPECT_TRUE(
      contains(fresh.body,
               R"(<option value="host.reachable">Agent reachability · host.reachable</option>)"));
  // The blank editor is closed to viewers, while the page of an existing rule opens for them, as
  // the next request shows.
  EXPECT_EQ(call("GET", "/alerts/rules/new", "", &vic_, {}).status, 403);

  HTTPResponse builtin =
      call("GET", fmt::format("/alerts/rules/{}?err=nope", agent_rule_), "", &vic_, {});
  ASSERT_EQ(builtin.status, 200);
  EXPECT_TRUE(contains(builtin.body, "<title>Quillfern — Edit rule</title>"));
  EXPECT_TRUE(
      contains(builtin.body, R"(<div class="banner banner-error" role="alert">nope</div>)"));
  EXPECT_TRUE(
      contains(builtin.body,
               R"(name="name" value="Agent not reporting" autocomplete="off" required readonly>)"));
  // Browsers do not submit a disabled select, so the metric travels in the hidden input checked
  // next. The name field is readonly instead, which browsers do submit, and so it needs no such
  // twin.
  EXPECT_TRUE(contains(builtin.body, R"(<select name="metric" disabled>)"));
  EXPECT_TRUE(
      contains(builtin.body, R"(<input type="hidden" name="metric" value="host.reachable">)"));
  EXPECT_TRUE(contains(builtin.body, ">Save changes</button>"));

  HTTPResponse cpu = call("GET", fmt::format("/alerts/rules/{}", cpu_rule_), "", &edie_, {});
  // The input holds the plain number, which can be posted back as it is; the formatted value with
  // its unit stands only in the help text beside it.
  EXPECT_TRUE(contains(cpu.body, R"(name="warn_threshold" value="85">)"));
  EXPECT_TRUE(contains(cpu.body, R"(<small class="help">= 85.0%</small>)"));

  struct {
    const char* path;
    int status;
    const char* body;
  } refusals[] = {{"/alerts/rules/abc", 400, "invalid id\n"},
                  {"/alerts/rules/99999", 404, "rule not found\n"}};
  for (const auto& c : refusals) {
    HTTPResponse r = call("GET", c.path, "", &vic_, {});
    EXPECT_EQ(r.status, c.status) << c.path;
    // The page routes answer errors as plain text with a trailing newline, not as a JSON object
    // with an error key, so the whole body is compared.
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(Rules, EditorSaves) {
  // A new rule, then a failing save of it, then a good one.
  HTTPResponse made =
      form("/alerts/rules/new/save", editorForm("Queue deep", "custom.queue", "100"));
  // A save that succeeds redirects to the list without naming the new rule, which is why the test
  // has to search the list for its id.
  ASSERT_EQ(made.status, 303);
  EXPECT_EQ(made.Header("Location"), "/alerts/rules");
  const boost::json::value list = parseJSON(call("GET", "/api/v1/alert-rules").body);
  // Stays 0 when no rule has the name, and the ASSERT below then ends the test before 0 is used in
  // an address.
  int64_t id = 0;
  for (const boost::json::value& v : list.as_array()) {
    if (v.at("name") == "Queue deep") id = v.at("id").to_number<int64_t>();
  }
  ASSERT_GT(id, 0);
  boost::json::object stored = rule(id);
  EXPECT_EQ(stored.at("crit_threshold"), 100);
  EXPECT_EQ(stored.at("builtin"), false);
  // The form posted this field empty, and an empty number is stored as null, not as 0.
  EXPECT_EQ(stored.at("renotify_interval_seconds"), nullptr);

  // A form that fails validation goes back to the editor it came from, with the reason in the err
  // parameter. An id that is malformed or unknown has no editor to return to and gets a 400 or 404
  // with no Location. The limit case is 121 samples at a 30 second tick: 121 x 30 = 3630 seconds,
  // more than the 3600 in 60 minutes.
  struct {
    std::string path;
    std::string body;
    int status;
    std::string location;
  } cases[] = {
      {"/alerts/rules/new/save", editorForm("", "cpu.usage_pct", "1"), 303,
       "/alerts/rules/"
       "new?err=give+the+rule+a+name+%E2%80%94+it+is+what+appears+in+the+notification"},
      {"/alerts/rules/new/save", editorForm("x", "", "1"), 303,
       "/alerts/rules/new?err=pick+a+metric+for+this+rule+to+watch"},
      {fmt::format("/alerts/rules/{}/save", id), editorForm("x", "cpu.usage_pct", "1", "121"), 303,
       fmt::format(
           "/alerts/rules/{}?err=samples+x+tick+is+3630s%2C+which+exceeds+the+60+minute+limit",
           id)},
      {"/alerts/rules/abc/save", editorForm("x", "cpu.usage_pct", "1"), 400, ""},
      {"/alerts/rules/99999/save", editorForm("x", "cpu.usage_pct", "1"), 404, ""},
  };
  for (const auto& c : cases) {
    HTTPResponse r = form(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.Header("Location"), c.location) << c.path;
  }
  // The refused save for this id carried the name "x", so the old name shows that nothing of that
  // form was written.
  EXPECT_EQ(rule(id).at("name"), "Queue deep") << "a refused save changes nothing";

  // Unticking the boxes switches them off; renotify 0 is absent, 3600 is kept.
  std::string body = formBody({{"name", "Queue deeper"},
                               {"metric", "custom.queue"},
                               {"direction", "above"},
                               {"crit_threshold", "200"},
                               {"no_data_policy", "ignore"},
                               {"renotify_interval_seconds", "3600"}});
  // The body leaves out the three box fields, just as a browser does for unticked boxes, and the
  // form handler reads a missing box as off. The JSON route differs: there a missing
  // notifications_enabled ends up true.
  ASSERT_EQ(form(fmt::format("/alerts/rules/{}/save", id), body).status, 303);
  stored = rule(id);
  EXPECT_EQ(stored.at("name"), "Queue deeper");
  EXPECT_EQ(stored.at("enabled"), false);
  EXPECT_EQ(stored.at("notifications_enabled"), false);
  EXPECT_EQ(stored.at("flap_detection"), false);
  EXPECT_EQ(stored.at("renotify_interval_seconds"), 3600);
  // Runs after 3600 was stored, so the null below shows that posting 0 clears the old interval and
  // does not merely leave it alone.
  ASSERT_EQ(form(fmt::format("/alerts/rules/{}/save", id),
                 editorForm("Queue deeper", "custom.queue", "200", "5", "0"))
                .status,
            303);
  EXPECT_EQ(rule(id).at("renotify_interval_seconds"), nullptr);
}

// The form tries to rename the built-in rule and move it to another metric. The save succeeds
// without an error and drops just those two changes; the sample counts are still applied.
TEST_F(Rules, BuiltInRuleKeepsItsNameAndMetric) {
  HTTPResponse r = form(fmt::format("/alerts/rules/{}/save", agent_rule_),
                        formBody({{"name", "Renamed"},
                                  {"metric", "cpu.usage_pct"},
                                  {"direction", "above"},
                                  {"aggregation", "last"},
                                  {"samples", "2"},
                                  {"violating_samples", "2"},
                                  {"dealerting_samples", "2"},
                                  {"no_data_policy", "alert"},
                                  {"notifications_enabled", "1"}}));
  ASSERT_EQ(r.status, 303) << r.Header("Location");
  EXPECT_EQ(r.Header("Location"), "/alerts/rules");
  boost::json::object stored = rule(agent_rule_);
  EXPECT_EQ(stored.at("name"), "Agent not reporting");
  EXPECT_EQ(stored.at("metric"), "host.reachable");
  EXPECT_EQ(stored.at("builtin"), true);
  EXPECT_EQ(stored.at("samples"), 2);
  // The form has no enabled field, which counts as an unticked box. A built-in rule can therefore
  // be switched off, though not deleted.
  EXPECT_EQ(stored.at("enabled"), false);
}

// Guards against a save that rebuilds the rule from the form alone. The rule is made over the JSON
// API because the form has no inputs for several of its fields, and those have to survive the
// save.
TEST_F(Rules, EditorSaveKeepsWhatThePageDoesNotShow) {
  const int64_t id =
      create(R"({"name":"Band","metric":"custom.temp","direction":"outside","warn_threshold":10,)"
             R"("warn_threshold_hi":80,"crit_threshold":5,"crit_threshold_hi":90,)"
             R"("first_notification_delay_seconds":120,"reopen_guard_seconds":300,)"
             R"("reopen_guard_break_on_escalation":false,"guard_metric":"custom.load",)"
             R"("guard_warn_threshold":3,"guard_crit_threshold":4,"no_data_after_seconds":900,)"
             R"("size_scaling_enabled":true,"magic_factor":0.5,"magic_normsize_gb":50,)"
             R"("magic_warn_floor":40,"magic_crit_floor":45,"no_data_policy":"ignore"})");
  ASSERT_GT(id, 0);
  // Taken before the save, as the values to compare with afterwards. Reading them back also picks
  // up what the server filled in by itself, such as created_at.
  const boost::json::object before = rule(id);
  // The page's own form, as a browser posts it untouched but for the name.
  std::string body = formBody({{"name", "Band 2"},
                               {"metric", "custom.temp"},
                               {"scope_kind", "global"},
                               {"direction", "outside"},
                               {"warn_threshold", "10"},
                               {"crit_threshold", "5"},
                               {"violating_samples", "3"},
                               {"samples", "5"},
                               {"dealerting_samples", "5"},
                               {"window_seconds", "0"},
                               {"aggregation", "avg"},
                               {"guard_metric", "custom.load"},
                               {"guard_direction", "above"},
                               {"guard_crit_threshold", "4"},
                               {"no_data_policy", "ignore"},
                               {"new_instance_grace_seconds", "600"},
                               {"enabled", "1"},
                               {"notifications_enabled", "1"},
                               {"flap_detection", "1"},
                               {"size_scaling_enabled", "1"}});
  HTTPResponse saved = form(fmt::format("/alerts/rules/{}/save", id), body);
  ASSERT_EQ(saved.status, 303) << saved.Header("Location");
  boost::json::object after = rule(id);
  EXPECT_EQ(after.at("name"), "Band 2");
  // None of these keys is in the posted form. A missing box means off, but a missing field of this
  // kind means keep the stored value. An input added to the page for one of them has to be posted
  // above as well.
  for (const char* key :
       {"warn_threshold_hi", "crit_threshold_hi", "first_notification_delay_seconds",
        "reopen_guard_seconds", "reopen_guard_break_on_escalation", "guard_warn_threshold",
        "no_data_after_seconds", "magic_factor", "magic_normsize_gb", "magic_warn_floor",
        "magic_crit_floor", "created_at"}) {
    EXPECT_EQ(after.at(key), before.at(key)) << key;
  }
}

TEST_F(Rules, DeleteAndQuickForms) {
  // This rule exists to be deleted by the table below.
  const int64_t id = create(R"({"name":"Gone soon","metric":"cpu.usage_pct","crit_threshold":99})");
  // The rows run in order and depend on it: the same id is deleted twice, first with success and
  // then with "not found". The quick form is refused without a metric or without a threshold, and
  // for 200 samples, since 200 x 30 = 6000 seconds is over the limit.
  struct {
    std::string path;
    std::string body;
    std::string location;
  } cases[] = {
      {"/alerts/rules/abc/delete", "", "/alerts"},
      {fmt::format("/alerts/rules/{}/delete", agent_rule_), "",
       "/alerts/rules?err=this+rule+is+built+in+and+cannot+be+deleted%2C+only+disabled"},
      {fmt::format("/alerts/rules/{}/delete", id), "", "/alerts/rules"},
      {fmt::format("/alerts/rules/{}/delete", id), "", "/alerts/rules?err=not+found"},
      {"/alerts/rules", formBody({{"warn_threshold", "80"}}), "/alerts/rules?err=pick+a+metric"},
      {"/alerts/rules", formBody({{"metric", "cpu.usage_pct"}}),
       "/alerts/rules?err=set+a+warning+threshold%2C+a+critical+threshold%2C+or+both"},
      {"/alerts/rules",
       formBody({{"metric", "mem.used_pct"},
                 {"host_id", "0"},
                 {"warn_threshold", "80"},
                 {"direction", "below"}}),
       "/alerts/rules"},
      {"/alerts/rules",
       formBody({{"metric", "mem.used_pct"}, {"warn_threshold", "80"}, {"samples", "200"}}),
       "/alerts/rules?err=samples+x+tick+is+6000s%2C+which+exceeds+the+60+minute+limit"},
  };
  for (const auto& c : cases) {
    HTTPResponse r = form(c.path, c.body);
    // These forms answer every row with a redirect, even for a malformed id, which goes to the
    // alerts page. Success and failure can be told apart only by the Location.
    EXPECT_EQ(r.status, 303) << c.path << " " << c.body;
    EXPECT_EQ(r.Header("Location"), c.location) << c.path << " " << c.body;
  }
  // The quick rule: global, its warn recovery 5 above the threshold for "below".
  bool found = false;
  const boost::json::value list = parseJSON(call("GET", "/api/v1/alert-rules").body);
  for (const boost::json::value& v : list.as_array()) {
    // The quick form sent no name, and the rule took its metric key as its name. That is what the
    // search goes by.
    if (v.at("name") != "mem.used_pct") continue;
    found = true;
    EXPECT_EQ(v.at("scope_kind"), "global");
    // The form gave a warning at 80 and no recovery value. With direction "below" the value has to
    // climb back past the threshold, so the recovery is 80 + 5 = 85.
    EXPECT_EQ(v.at("warn_recovery"), 85);
    // The quick form picks "alert" here, whereas the blank editor page preselects "ignore".
    EXPECT_EQ(v.at("no_data_policy"), "alert");
  }
  // Without this check a missing rule would pass unnoticed, since the loop would then compare
  // nothing.
  EXPECT_TRUE(found);
}

// Three stages that build on each other: a valid rule with no hosts, a rule that fails validation,
// and the valid rule again once a host has pushed metrics. The empty case has to come first,
// because the host cannot be taken away again here.
TEST_F(Rules, PreviewSummaryValidationAndReplay) {
  // The shipped CPU rule as sent by the editor, against an empty fleet.
  const std::string cpu = boost::json::serialize(rule(cpu_rule_));
  // The rule is sent exactly as the API returned it, id and timestamps included, and preview
  // accepts the extra keys.
  HTTPResponse alone = call("POST", "/api/v1/alert-rules/preview", cpu);
  ASSERT_EQ(alone.status, 200) << alone.body;
  boost::json::object o = parseJSON(alone.body).as_object();
  ASSERT_EQ(o.at("summary").as_array().size(), 5U) << alone.body;
  EXPECT_EQ(o.at("summary").as_array()[0],
            "Warns when CPU usage is at or above 85% on any host, and goes critical at 95%.");
  // A valid rule has no error key at all, rather than an empty or null one.
  EXPECT_FALSE(o.contains("error"));
  const boost::json::object& none = o.at("backtest").as_object();
  EXPECT_EQ(none.at("matched_entities"), 0);
  EXPECT_EQ(none.at("note"), "Nothing matches this rule yet, so there is no history to replay.");
  // With nothing to replay the timeline is null, not an empty array, so a reader has to test for
  // that before looping over it.
  EXPECT_TRUE(none.at("timeline").is_null());

  // A rule that does not validate: its summary and the reason, no replay.
  HTTPResponse bad =
      call("POST", "/api/v1/alert-rules/preview",
           R"({"name":"x","metric":"cpu.usage_pct","crit_threshold":90,"samples":121,)"
           R"("violating_samples":3,"dealerting_samples":5})");
  // A rule that fails validation is still a 200, with the reason in the body; preview answers 400
  // for JSON it cannot parse. The figures are again 121 x 30 = 3630 seconds.
  ASSERT_EQ(bad.status, 200) << bad.body;
  boost::json::object b = parseJSON(bad.body).as_object();
  EXPECT_EQ(b.at("error"), "samples x tick is 3630s, which exceeds the 60 minute limit");
  EXPECT_FALSE(b.contains("backtest"));
  EXPECT_FALSE(b.at("summary").as_array().empty());

  // A host that reported: the replay covers it, over the days asked for.
  HTTPResponse host = call("POST", "/api/v1/hosts", R"({"hostname":"web-01"})");
  ASSERT_EQ(host.status, 201) << host.body;
  // Metrics are pushed with the new host's own key in a header, not with a user session, so the
  // loop below calls the client directly.
  const std::string key = jsonText(host, "api_key");
  const int64_t now = nowMillis();
  // Pushes three snapshots, dated 30, 20 and 10 minutes ago, oldest first. The factor 60'000 turns
  // minutes into milliseconds.
  for (int64_t m = 30; m >= 10; m -= 10) {
    Result<HTTPResponse> pushed =
        client_.Post(server_.BaseURL() + "/api/v1/metrics", snapshotAt(now - m * 60'000, 50, 600),
                     jsonWith({{"X-API-Key", key}}));
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 204) << pushed->body;
  }
  // No days value, 45 and "abc" all give the 7 day window: a number out of range falls back to the
  // default and is not cut down to the nearest limit. A window of 30 days is accepted and gets
  // wider buckets, 30 minutes instead of 10.
  struct {
    const char* days;
    int64_t span_days;
    int64_t bucket_ms;
    const char* note;
  } cases[] = {
      {"", 7, 600'000,
       "Replayed at 10m resolution rather than the 30s evaluation tick, so short spikes may be "
       "smoothed away."},
      {"?days=45", 7, 600'000, nullptr},
      {"?days=abc", 7, 600'000, nullptr},
      {"?days=30", 30, 1'800'000,
       "Replayed at 30m resolution rather than the 30s evaluation tick, so short spikes may be "
       "smoothed away."},
  };
  for (const auto& c : cases) {
    HTTPResponse r = call("POST", std::string("/api/v1/alert-rules/preview") + c.days, cpu);
    ASSERT_EQ(r.status, 200) << r.body;
    boost::json::object a = parseJSON(r.body).as_object();
    ASSERT_TRUE(a.contains("backtest")) << r.body;
    const boost::json::object& bt = a.at("backtest").as_object();
    // The window is exact to the millisecond. span_days is 64 bits wide because 30 x 86'400'000 =
    // 2'592'000'000 does not fit a signed 32-bit integer.
    EXPECT_EQ(bt.at("to").to_number<int64_t>() - bt.at("from").to_number<int64_t>(),
              c.span_days * 86'400'000)
        << c.days;
    EXPECT_EQ(bt.at("bucket_ms"), c.bucket_ms) << c.days;
    EXPECT_EQ(bt.at("matched_entities"), 1) << c.days;
    EXPECT_EQ(bt.at("per_entity").as_array().size(), 1U);
    EXPECT_EQ(bt.at("per_entity").as_array()[0].at("label"), "web-01");
    // One point per bucket plus one, as both ends of the window are included: 7 days give
    // 604'800'000 / 600'000 + 1 = 1009 points, and 30 days give 1441. Buckets without data count
    // too, since the host has only three snapshots.
    EXPECT_EQ(bt.at("timeline").as_array().size(),
              static_cast<size_t>(c.span_days * 86'400'000 / c.bucket_ms + 1));
    EXPECT_EQ(bt.at("episodes"), 0);
    // A null note skips the check; those rows use the same window and buckets as the first, whose
    // text is already compared.
    if (c.note != nullptr) {
      EXPECT_EQ(bt.at("note"), c.note) << c.days;
    }
  }
}

}  // namespace
}  // namespace quillfern::e2e
