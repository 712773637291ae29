// The alerts page of the real binary on alert instances and episodes written into fleet.db beside
// it: the three views with their empty texts, the saved-filter chips in order with their counts,
// the page's own address in its forms, and the bulk form's answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Tests an HTML page from outside: a second database connection plants rows, an HTTP request with
// a session cookie fetches the page, and the test searches the returned text. SetUp makes the
// accounts and hosts through the store, starts the server, then opens fleet_ and adds two rules.
// Tests call instance to plant rows, get to read pages and bulk to post the form. GoogleTest
// builds a new fixture for each test, so the counter instances_ starts again from 0, and expected
// strings such as /alerts/3 depend on the order of the instance calls.
class AlertList : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      otto_ = makeAccount(s, "otto", "operator");
      vic_ = makeAccount(s, "vic", "viewer");
      // The tests refer to these hosts as ids 1 and 2, in this order. A failed ASSERT_TRUE returns
      // from the lambda, not from SetUp.
      for (const char* name : {"web-01", "db-01"}) ASSERT_TRUE(store::Hosts(s).CreateHost(name));
    });
    // A fatal failure here keeps GoogleTest from running the test body, and the message carries
    // the server's log.
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    fleet_ = sideConn(server_.DataDir() + "/fleet.db");
    // Instance ids count up from 1, so with rules at 100 and 200 a matched rule link cannot be an
    // instance link.
    exec(
        "INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, created_at, "
        "updated_at) VALUES (100, 'CPU usage high', 'cpu.usage_pct', 80, 90, 1, 1), "
        "(200, 'Root full', 'disk.used_pct', 85, 95, 1, 1)");
  }

  void exec(const std::string& sql) {
    Status st = fleet_.ExecScript("PRAGMA foreign_keys = ON;" + sql);
    // A failure ends exec only; the calling test goes on with the row missing.
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }
  // An instance of rule on host in state, firing since since_ms in an open episode; set adds
  // columns ("ack_at = 5").
  int64_t instance(int64_t rule, int64_t host, std::string_view state, int64_t since_ms,
                   std::string_view set = "") {
    // The same number serves as instance id and episode id, so one value finds both rows.
    const int64_t id = ++instances_;
    // The instance and its episode point at each other, so the instance goes in without an
    // episode, the episode follows, and the update closes the loop. The id is part of entity_id
    // ("h:1:5" for the fifth instance on host 1), which lets one rule have several instances on
    // one host.
    exec(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at, last_value) VALUES ({0}, {1}, 'host', 'h:{2}:{0}', {2}, "
        "1, '{3}', {4}, {5}, 93);"
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state) "
        "VALUES ({0}, {0}, {1}, {2}, {4}, '{3}');"
        "UPDATE alert_instance SET current_episode_id = {0} WHERE id = {0}",
        id, rule, host, state, since_ms, nowMillis()));
    // The text of set is pasted into the statement as it is, so it has to be valid SQL
    // assignments, separated by commas when there are several.
    if (!set.empty()) exec(fmt::format("UPDATE alert_instance SET {} WHERE id = {}", set, id));
    return id;
  }

  // target is a path with its query, already encoded; the session value goes out as the cookie.
  HTTPResponse get(std::string_view target, const std::string& session) {
    Result<HTTPResponse> r = client_.Get(server_.BaseURL() + std::string(target),
                                         {{"Cookie", "quillfern_session=" + session}});
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed request is recorded
    // here and yields an empty response, which the caller then checks like a real one.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse bulk(std::string body, const std::string& session) {
    return sessionForm(client_, server_, "/alerts/bulk", std::move(body), session);
  }

  // Members are destroyed in reverse order, so the connection and the client go before the server.
  ServerProcess server_;
  HTTPClient client_;
  sqlite::Conn fleet_;
  std::string otto_, vic_;
  // The last id handed out by instance; 0 means none yet.
  int64_t instances_ = 0;
};

// The position of each part in text, in order; npos for a part missing after the one before.
std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& parts) {
  // The search for a part starts where the previous match ended, so matches follow each other
  // without overlap. In "a b a" the parts "b", "a", "x" give 2, 4, npos. Because the loop stops at
  // the first miss, the last entry alone tells whether the whole sequence was found, provided
  // parts is not empty.
  std::vector<size_t> out;
  size_t from = 0;
  for (const std::string& p : parts) {
    const size_t at = text.find(p, from);
    out.push_back(at);
    if (at == std::string::npos) break;
    from = at + p.size();
  }
  return out;
}

TEST_F(AlertList, DefaultsChipsAndSelf) {
  // Fetched before any instance exists, to see the empty text and the defaults that a bare /alerts
  // fills in: filter=unhandled and view=instances.
  HTTPResponse empty = get("/alerts", vic_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(contains(empty.body, "<title>Quillfern — Alerts</title>"));
  EXPECT_TRUE(contains(empty.body, "Nothing unclaimed."));
  EXPECT_TRUE(contains(empty.body,
                       "href=\"/alerts?filter=all&amp;view=instances\">Show everything "
                       "open →</a>"));
  // The page's own address is what every form returns to.
  EXPECT_TRUE(contains(empty.body,
                       "name=\"back\" value=\"/alerts?filter=unhandled&amp;view="
                       "instances\""));
  EXPECT_TRUE(contains(empty.body, "No window is scheduled. Anything that fires will page."));
  EXPECT_TRUE(contains(empty.body, "id=\"act-drawer\""));

  const int64_t now = nowMillis();
  // These calls give ids 1 to 5. Alerts 1 and 3 are unhandled, 2 is pending, 4 is acknowledged and
  // 5 is closed.
  instance(100, 1, "warning", now - 600'000);
  instance(100, 2, "pending", now - 600'000);
  instance(200, 1, "critical", now - 60'000);
  instance(200, 2, "warning", now - 900'000, "ack_at = 5, ack_by = 'otto'");
  // The guard at 9 ms after the epoch is long past, yet the alert is still expected under Muted.
  instance(100, 1, "critical", now - 60'000, "closed_at = 5, reopen_not_before = 9");
  HTTPResponse page = get("/alerts", vic_);
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> chips;
  const char* labels[][2] = {{"unhandled", "Unhandled"}, {"all", "All open"},
                             {"acked", "Acknowledged"},  {"snoozed", "Snoozed"},
                             {"flapping", "Flapping"},   {"muted", "Muted"}};
  // In the order of labels: unhandled is 1 and 3, all open is 1 to 4, acknowledged is 4, muted is
  // 5.
  const int counts[] = {2, 4, 1, 0, 0, 1};
  // Two parts per chip, link then label with count, so the search also proves that a count belongs
  // to its own link.
  for (size_t i = 0; i < 6; ++i) {
    chips.push_back(fmt::format("href=\"/alerts?filter={}&amp;view=instances\"", labels[i][0]));
    chips.push_back(
        fmt::format(">{} <span class=\"filter-chip-n\">{}</span></a>", labels[i][1], counts[i]));
  }
  std::vector<size_t> at = positions(page.body, chips);
  // A chip missing in the middle cuts the list short and fails here; only a miss on the very last
  // part leaves the size right, which the next check catches.
  ASSERT_EQ(at.size(), chips.size());
  EXPECT_EQ(at.back() == std::string::npos, false) << page.body;
  EXPECT_TRUE(contains(page.body, "class=\"filter-chip active\" href=\"/alerts?filter=unhandled"));
  // Unhandled: the critical one first, then the warning; the acknowledged and pending are not.
  at = positions(page.body,
                 {"href=\"/alerts/3\">Root full</a>", "href=\"/alerts/1\">CPU usage high"});
  // Alert 3 has fired for one minute and alert 1 for ten, so severity decides the order here, not
  // age.
  EXPECT_NE(at.back(), std::string::npos) << page.body;
  EXPECT_FALSE(contains(page.body, "href=\"/alerts/2\""));
  EXPECT_FALSE(contains(page.body, "href=\"/alerts/4\""));
  EXPECT_TRUE(contains(page.body,
                       "<input type=\"checkbox\" name=\"alert\" value=\"3\" "
                       "form=\"bulk-form\""));
  EXPECT_TRUE(
      contains(page.body, "data-alert=\"3\" data-rule=\"Root full\" data-entity=\"web-01 · 3\""));

  // Muted lists the closed one only; a rule filter is dropped by every chip; an unknown filter
  // lists like "all" with no chip marked.
  HTTPResponse muted = get("/alerts?filter=muted&rule=100&host=1", vic_);
  EXPECT_TRUE(contains(muted.body, "href=\"/alerts/5\""));
  EXPECT_FALSE(contains(muted.body, "href=\"/alerts/1\""));
  EXPECT_TRUE(contains(muted.body, "href=\"/alerts?filter=all&amp;host=1&amp;view=instances\""));
  EXPECT_FALSE(contains(muted.body, "rule=100"));
  EXPECT_TRUE(contains(muted.body, "Stop paging for <strong>web-01</strong>."));
  HTTPResponse odd = get("/alerts?filter=whatever", vic_);
  // Alert 2 is pending, which the default filter leaves out, so its presence shows that an unknown
  // filter does not fall back to unhandled.
  EXPECT_TRUE(contains(odd.body, "href=\"/alerts/2\""));
  EXPECT_FALSE(contains(odd.body, "filter-chip active"));
  EXPECT_TRUE(contains(get("/alerts?filter=snoozed", vic_).body, "Nothing matches this filter."));
}

TEST_F(AlertList, RuleAndHistoryViews) {
  HTTPResponse rules = get("/alerts?view=rules", vic_);
  ASSERT_EQ(rules.status, 200);
  EXPECT_TRUE(contains(rules.body, "No rule is firing on anything right now."));
  EXPECT_TRUE(contains(rules.body,
                       "class=\"btn btn-sm active\" href=\"/alerts?filter=unhandled&amp;"
                       "view=rules\">By rule</a>"));
  HTTPResponse history = get("/alerts?view=resolved", vic_);
  EXPECT_TRUE(contains(history.body, "No alert history yet."));
  // The history view has no filter chips at all.
  EXPECT_FALSE(contains(history.body, "filter-chip"));

  const int64_t now = nowMillis();
  // Rule 200 gets an unreachable alert two hours old and a pending one, rule 100 a single warning.
  instance(200, 1, "unreachable", now - 7'200'000);
  instance(200, 2, "pending", now - 60'000);
  instance(100, 1, "warning", now - 60'000);
  // A disabled rule with open alerts has to stay in the list, marked as disabled.
  exec("UPDATE alert_rule SET enabled = 0 WHERE id = 200");
  // An ended episode of an instance that is gone (written past the foreign key, as rows of an
  // older schema may be).
  exec(fmt::format(
      "PRAGMA foreign_keys = OFF; INSERT INTO alert_episode (id, instance_id, rule_id, host_id, "
      "started_at, resolved_at, "
      "resolution, worst_state, worst_value) VALUES (50, 999, 100, 2, {}, {}, 'recovered', "
      "'critical', 97.5)",
      now - 3'600'000, now - 3'000'000));
  rules = get("/alerts?view=rules", vic_);
  const std::string disabled =
      "href=\"/alerts/rules/200\">Root full</a> <span class=\"chip chip-offline\">disabled</span>";
  // The unreachable alert counts as critical, which puts rule 200 first with "1 critical" out of 2
  // entities. The "2h" is the age of its older alert.
  std::vector<size_t> at = positions(
      rules.body, {"<span class=\"chip chip-critical\">critical</span>", disabled, "2 entities",
                   "1 critical</span>", "2h",
                   "href=\"/alerts?view=instances&amp;filter=all&amp;rule=200\">Show alerts →",
                   "href=\"/alerts/rules/100\">CPU usage high</a>", "1 entity"});
  EXPECT_NE(at.back(), std::string::npos) << rules.body;

  history = get("/alerts?view=resolved", vic_);
  // Its host page with the window alone, its worst value, how long it lasted, how it ended.
  EXPECT_NE(positions(history.body, {fmt::format("href=\"/hosts/2?from={}&amp;to={}\">db-01</a>",
                                                 now - 7'200'000, now - 3'000'000 + 3'600'000),
                                     "<td>97.5%</td>", "<td>10m</td>", "<td>recovered</td>"})
                .back(),
            std::string::npos)
      << history.body;
  // The three episodes opened by instance have no end.
  EXPECT_TRUE(contains(history.body, "still firing"));
}

TEST_F(AlertList, BulkAnswers) {
  const int64_t now = nowMillis();
  const int64_t a = instance(100, 1, "warning", now - 60'000);
  const int64_t b = instance(100, 2, "critical", now - 60'000);
  // An instance in state "ok" is not open, so actions on it fail. It is the third call, hence
  // "alert 3" in the expected text.
  const int64_t gone = instance(200, 1, "ok", now - 60'000);
  struct {
    std::string body;
    // The exact redirect target. An answer joins a return address with "&" if that already has a
    // query, otherwise with "?"; the address "//elsewhere" is replaced by /alerts.
    const char* location;
  } cases[] = {
      {formBody({{"action", "ack"}, {"comment", "x"}}),
       "/alerts?err=select+at+least+one+alert+first"},
      {formBody({{"alert", "x"}, {"back", "/alerts?view=rules"}}),
       "/alerts?view=rules&err=select+at+least+one+alert+first"},
      {formBody({{"alert", "1"}, {"action", "ack"}, {"back", "//elsewhere"}}),
       "/alerts?err=alert+1%3A+an+acknowledgement+needs+a+comment+saying+who+is+on+it+and+why"},
      {fmt::format(
           "alert={}&alert={}&alert={}&action=ack&comment=on+it&back=%2Falerts%3Ffilter%3Dall", a,
           gone, b),
       "/alerts?filter=all&err=2+alerts+updated%2C+1+failed%3A+alert+3%3A+this+alert+is+not+open"},
      {fmt::format("alert={}&action=snooze&minutes=abc&comment=deploy", a),
       "/alerts?ok=1+alert+updated"},
      {fmt::format("alert={}&alert={}&action=close&reason_code=fixed", a, b),
       "/alerts?ok=2+alerts+updated"},
      {fmt::format("alert={}&action=mute", a),
       "/alerts?err=alert+1%3A+unknown+bulk+action+%22mute%22"},
  };
  // The cases share the alerts and run in order. The failure of alert 3 in the middle of the
  // fourth case does not stop b after it, and the close comes after the acknowledgement and the
  // snooze because a closed alert would refuse both.
  for (const auto& c : cases) {
    HTTPResponse r = bulk(c.body, otto_);
    EXPECT_EQ(r.status, 303) << c.body << ": " << r.body;
    EXPECT_EQ(r.Header("Location"), c.location) << c.body;
  }
  // The length "abc" is unusable and becomes an hour. The later close left snooze_until in place,
  // so it can still be read; the integer division drops the milliseconds that passed since now was
  // taken.
  Result<int64_t> snoozed = fleet_.QueryValue<int64_t>(
      fmt::format("SELECT (snooze_until - {}) / 60000 FROM alert_instance WHERE id = {}", now, a));
  ASSERT_TRUE(snoozed);
  EXPECT_NEAR(static_cast<double>(*snoozed), 60, 1);
  // A viewer gets a plain 403, not a redirect with an error text.
  EXPECT_EQ(bulk(fmt::format("alert={}&action=ack&comment=x", a), vic_).status, 403);
}

// The page shows the bulk form's answer: a failure in its "rule-error" block, a success in its
// "notice-ok" block.
TEST_F(AlertList, TheBulkAnswerShowsOnThePage) {
  const int64_t a = instance(100, 1, "warning", nowMillis() - 60'000);
  struct {
    std::string body;
    std::string block;
  } cases[] = {
      {formBody({{"action", "ack"}}),
       "rule-error\" role=\"alert\">select at least one alert first<"},
      {fmt::format("alert={}&action=ack&comment=on+it", a),
       "notice-ok\" role=\"status\">1 alert updated<"},
  };
  // The redirect is followed by hand: its Location is a local path, which get can put behind the
  // base URL.
  for (const auto& c : cases) {
    HTTPResponse r = bulk(c.body, otto_);
    // Without a redirect there is no address to fetch, so this check is fatal.
    ASSERT_EQ(r.status, 303) << c.body;
    HTTPResponse page = get(r.Header("Location"), otto_);
    EXPECT_NE(page.body.find(c.block), std::string::npos) << r.Header("Location");
  }
}

}  // namespace
}  // namespace quillfern::e2e
