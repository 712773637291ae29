// One alert and the alert reads of the real binary, on alert rows written into fleet.db beside
// it and channels made over the JSON API: the alert quality report, the alert read routes, the
// alert series with its modes and bucket widths, and the detail page with its notification
// explanation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Seeds rules, instances, episodes and events by SQL while the server runs, then checks what its
// JSON routes and HTML pages make of them. The fixture creates accounts and hosts through the
// store first, starts the server, and only then opens a second connection to the same database.
// Tests build a state with the row helpers, read it back through get() with an account's session,
// and change it over that connection when a later answer should differ. Rows are dated back from
// one nowMillis() value per test, so expected times can be computed exactly. An end time that
// comes from the server's own clock is left out of the comparison.
constexpr int64_t kSecondMS = 1000;
constexpr int64_t kMinuteMS = 60 * kSecondMS;
constexpr int64_t kHourMS = 60 * kMinuteMS;
constexpr int64_t kDayMS = 24 * kHourMS;
constexpr std::string_view kConsoleUser = "console";
constexpr std::string_view kConsolePass = "console-e2e-detail-41b7";

// Hosts 1 (web-01, whose agent key pushes) and 2 (db-01); rule 100 "CPU usage high" on
// cpu.usage_pct with thresholds 80 and 95, a warning recovery at 70 and a 300-second window;
// rule 200 "Disk filling" on disk.usage_pct.
class AlertDetail : public ::testing::Test {
 protected:
  // The order matters: the configuration is written before the start, and web-01 is created before
  // db-01 because the rows and paths in the tests refer to them as hosts 1 and 2.
  void SetUp() override {
    server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                        "\nadmin_password=" + std::string(kConsolePass) + "\n");
    // An ASSERT inside this lambda leaves only the lambda, so SetUp goes on to start the server
    // even when a host could not be created.
    withStore(server_, [&](store::Store& s) {
      otto_ = makeAccount(s, "otto", "operator");
      vic_ = makeAccount(s, "vic", "viewer");
      Result<model::CreatedHost> web = store::Hosts(s).CreateHost("web-01");
      ASSERT_TRUE(web);
      // The key is kept from the creation result because push() has to present it as web-01's
      // agent.
      key_ = web->api_key;
      ASSERT_TRUE(store::Hosts(s).CreateHost("db-01"));
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    fleet_ = sideConn(server_.DataDir() + "/fleet.db");
    // Foreign keys are switched on for this connection, so a row that breaks a declared reference
    // fails in exec() instead of giving the server an inconsistent state. Rule 200 has NULL for
    // its critical and recovery thresholds and a window of 0.
    exec(
        "PRAGMA foreign_keys = ON;"
        "INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, "
        "warn_recovery, window_seconds, created_at, updated_at) VALUES "
        "(100, 'CPU usage high', 'cpu.usage_pct', 80, 95, 70, 300, 1, 1),"
        "(200, 'Disk filling', 'disk.usage_pct', 85, NULL, NULL, 0, 1, 1)");
  }

  // Runs one or more statements on the side connection. A failure is fatal only for this helper:
  // ASSERT returns from exec(), and the calling test continues with the failure recorded.
  void exec(const std::string& sql) {
    Status st = fleet_.ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }

  // An instance of the rule on the host in the state, since the given time, with an open
  // current episode that started then.
  int64_t instance(int64_t rule, int64_t host, std::string_view state, int64_t since,
                   std::string_view entity = "") {
    // The number serves as the id of both the instance and its episode, which lets a test update
    // either row with the one id it gets back. Episodes inserted by hand without an id therefore
    // come after the instance() calls of a test, or a later explicit id could already be taken.
    const int64_t id = ++instances_;
    // The default entity id contains the instance number, so several instances of one rule on one
    // host stay distinct: the third on host 1 is "h:1:3". Tests that want the host's own entity
    // pass "h:1".
    const std::string entity_id =
        entity.empty() ? fmt::format("h:{}:{}", host, id) : std::string(entity);
    // The instance and the episode point at each other, so the instance goes in first without a
    // link and the UPDATE adds it once the episode exists. The last value 88.5 and the worst value
    // 91.25 differ on purpose of telling them apart on the detail page.
    exec(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at, last_value) VALUES ({0}, {1}, 'host', '{2}', {3}, 1, "
        "'{4}', {5}, {5}, 88.5);"
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state, "
        "worst_value) VALUES ({0}, {0}, {1}, {3}, {5}, '{4}', 91.25);"
        "UPDATE alert_instance SET current_episode_id = {0} WHERE id = {0}",
        id, rule, entity_id, host, state, since));
    return id;
  }
  // An ended episode of the rule on the host (instance of its own, state "ok").
  void endedEpisode(int64_t rule, int64_t host, int64_t started, int64_t length_ms,
                    int notify_count = 0) {
    // A fresh instance for each episode still counts as the same host in the quality report,
    // because the host id is stored on the episode too. The instance gets no current episode, as
    // it is already back to "ok".
    const int64_t inst = ++instances_;
    exec(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at) VALUES ({0}, {1}, 'host', 'h:{2}:{0}', {2}, 1, 'ok', "
        "1, 1);"
        "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, "
        "worst_state, notify_count) VALUES ({0}, {1}, {2}, {3}, {4}, 'warning', {5})",
        inst, rule, host, started, started + length_ms, notify_count));
  }

  // Reads a path with the given account's session cookie. A transport failure is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and the empty response
  // then lets the caller's own checks fail without touching an absent result.
  HTTPResponse get(std::string_view path, const std::string& session) {
    Result<HTTPResponse> r = client_.Get(server_.BaseURL() + std::string(path),
                                         {{"Cookie", "quillfern_session=" + session}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // Calls the API with the configured admin credentials instead of a session of one of the two
  // accounts; the tests use it to create channels.
  HTTPResponse console(std::string method, std::string_view path, std::string body = "") {
    return consoleCall(client_, server_, kConsoleUser, kConsolePass, std::move(method), path,
                       std::move(body));
  }
  // Pushes CPU readings at each of the times as web-01's agent.
  void push(const std::vector<int64_t>& times) {
    // One request for each reading, in the order given. The first that is not answered with 204
    // ends the loop, but not the calling test.
    for (int64_t t : times) {
      Result<HTTPResponse> r = client_.Post(server_.BaseURL() + "/api/v1/metrics", snapshotAt(t),
                                            jsonWith({{"X-API-Key", key_}}));
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 204) << r->body;
    }
  }

  // GoogleTest builds a new fixture for each test, so the server, the connection and the instance
  // counter start afresh and ids begin at 1 every time.
  ServerProcess server_;
  HTTPClient client_;
  sqlite::Conn fleet_;
  // Session values of the operator and the viewer, as sent in the cookie by get(), and the API key
  // of web-01.
  std::string otto_, vic_, key_;
  int64_t instances_ = 0;
};

// The fixture's two rules exist here, yet the summary counts 0 rules: the report covers rules that
// have fired in its window. With none, the list is null and not an empty array.
TEST_F(AlertDetail, QualityOfAnEmptyDatabase) {
  HTTPResponse json = get("/api/v1/alerts/quality", vic_);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json");
  EXPECT_EQ(json.body,
            "{\"rules\":null,\"summary\":{\"rules\":0,\"need_tuning\":0,\"fires\":0,"
            "\"fires_from_top\":0,\"window_days\":30}}\n");
  HTTPResponse page = get("/alerts/quality", vic_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Quillfern — Alert quality</title>"), std::string::npos);
  EXPECT_NE(page.body.find("No rule has fired in the last 30 days."), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/alerts/rules\">rules page</a>"), std::string::npos);
}

// Builds one rule for each outcome: disk fires too often, CPU firing periods are too short, memory
// has no verdict. The fires in the window are 13 + 4 + 2 = 19, and the 17 from the two rules with
// a verdict are the share from the top. The disk episode of 31 days ago would make it 14 and 20 if
// the window let it in.
TEST_F(AlertDetail, QualityWithEpisodes) {
  const int64_t now = nowMillis();
  // CPU: four firing periods of 10, 20, 30 and 1000 seconds on two hosts, notified.
  int64_t started = now - 5 * kDayMS;
  // The lengths are out of order so that the median has to sort them: 10, 20, 30, 1000 gives (20 +
  // 30) / 2 = 25 seconds, while the mean would be 265. Only the 20-second period is on host 2,
  // which makes two hosts.
  for (int64_t seconds : {30, 1000, 10, 20}) {
    endedEpisode(100, seconds == 20 ? 2 : 1, started, seconds * kSecondMS, 1);
    started += kHourMS;
  }
  // Disk: 13 fires on one host, each for ten minutes, and one before the window.
  for (int i = 0; i < 13; ++i) endedEpisode(200, 1, now - (i + 1) * kDayMS, 10 * kMinuteMS);
  endedEpisode(200, 1, now - 31 * kDayMS, 10 * kMinuteMS);
  // Memory: two long firing periods, nothing to say about it.
  exec(
      "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
      "(300, 'Memory', 'mem.usage_pct', 1, 1)");
  for (int i = 0; i < 2; ++i) endedEpisode(300, 2, now - (i + 2) * kDayMS, 2 * kHourMS);

  HTTPResponse json = get("/api/v1/alerts/quality", vic_);
  ASSERT_EQ(json.status, 200) << json.body;
  boost::json::object report = parseJSON(json.body).as_object();
  boost::json::array& rules = report.at("rules").as_array();
  ASSERT_EQ(rules.size(), 3u);
  // Both rules with a verdict first, the one firing more often per host first.
  const boost::json::object& disk = rules[0].as_object();
  EXPECT_EQ(disk.at("rule_id").as_int64(), 200);
  EXPECT_EQ(disk.at("fires").as_int64(), 13);
  EXPECT_EQ(disk.at("hosts").as_int64(), 1);
  // 13 fires on one host in 30 days are 13 / 30 * 7 = 3.03 a week, printed as 3.0. The whole array
  // is compared, so a second verdict would fail the test as well.
  EXPECT_EQ(boost::json::serialize(disk.at("verdicts")),
            "[\"fires 3.0 times a week on every host it watches \u2014 raise the threshold, "
            "widen the window, or require more violating samples\"]");
  const boost::json::object& cpu = rules[1].as_object();
  EXPECT_EQ(cpu.at("rule_id").as_int64(), 100);
  EXPECT_EQ(cpu.at("rule_name").as_string(), "CPU usage high");
  EXPECT_EQ(cpu.at("fires").as_int64(), 4);
  EXPECT_EQ(cpu.at("hosts").as_int64(), 2);
  EXPECT_EQ(cpu.at("notifications").as_int64(), 4);
  // The number is converted and not read as one fixed kind, so the check holds whether the JSON
  // writes the median as an integer or with a fraction.
  EXPECT_EQ(cpu.at("median_duration_ms").to_number<double>(), 25000);
  EXPECT_EQ(boost::json::serialize(cpu.at("verdicts")),
            "[\"the typical firing period lasts 25 seconds \u2014 over before anyone could act "
            "on it\"]");
  const boost::json::object& memory = rules[2].as_object();
  EXPECT_EQ(memory.at("rule_id").as_int64(), 300);
  // A rule without a verdict leaves the key out altogether, which is why the key list below does
  // not contain it.
  EXPECT_FALSE(memory.contains("verdicts"));
  EXPECT_EQ(memory.at("median_duration_ms").to_number<double>(), 2 * kHourMS);
  EXPECT_EQ(boost::json::serialize(report.at("summary")),
            R"({"rules":3,"need_tuning":2,"fires":19,"fires_from_top":17,"window_days":30})");
  // The keys of a rule, in order.
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, so this loop sees the keys as the server wrote
  // them.
  for (const auto& kv : memory) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rule_id", "rule_name", "metric", "enabled", "fires",
                                            "hosts", "notifications", "last_fired", "acked",
                                            "closed", "false_positives", "flap_starts",
                                            "median_duration_ms", "median_ack_ms"}));

  HTTPResponse page = get("/alerts/quality", vic_);
  ASSERT_EQ(page.status, 200);
  // The page has to keep the order of the JSON report, so the positions of the two links are
  // compared. Both are asserted to exist first, because npos would make the comparison
  // meaningless.
  const size_t disk_row = page.body.find("href=\"/alerts/rules/200\">Disk filling</a>");
  const size_t cpu_row = page.body.find("href=\"/alerts/rules/100\">CPU usage high</a>");
  ASSERT_NE(disk_row, std::string::npos);
  ASSERT_NE(cpu_row, std::string::npos);
  EXPECT_LT(disk_row, cpu_row);
  EXPECT_NE(page.body.find("Tune this rule →"), std::string::npos);
  EXPECT_NE(page.body.find("89%"), std::string::npos);  // the noise: 17 of 19
  EXPECT_NE(page.body.find("listed first below"), std::string::npos);
}

// Pins the exact form of each empty answer, since clients see a difference between [] and null:
// the alert list and "firing" are empty arrays, while episodes, events and "resolved" are null. An
// unknown host gets an empty answer and not an error, unlike an unknown alert.
TEST_F(AlertDetail, ReadRoutesWhenThereIsNothing) {
  struct {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/v1/alerts", "[]\n"},
      {"/api/v1/alerts?limit=5", "[]\n"},
      {"/api/v1/alerts/episodes", "null\n"},
      {"/api/v1/alerts/events", "null\n"},
      {"/api/v1/hosts/999999/alerts", "{\"host_id\":999999,\"firing\":[],\"resolved\":null}\n"},
      {"/api/v1/servers/999999/alerts", "{\"host_id\":999999,\"firing\":[],\"resolved\":null}\n"},
      {"/api/v1/hosts/abc/alerts", "{\"error\":\"invalid id\"}\n"},
      {"/api/v1/alerts/abc", "{\"error\":\"invalid id\"}\n"},
      {"/api/v1/alerts/999", "{\"error\":\"alert not found\"}\n"},
  };
  for (const auto& c : cases) {
    HTTPResponse r = get(c.path, vic_);
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(AlertDetail, ReadRoutes) {
  const int64_t now = nowMillis();
  std::vector<int64_t> open;
  open.reserve(6);
  // The six instances start 10, 9, 8, 7, 6 and 5 minutes ago, so open[5] is the newest and has to
  // come first in the list.
  for (int i = 0; i < 6; ++i)
    open.push_back(instance(100, 1, "warning", now - (10 - i) * kMinuteMS));
  const int64_t other_host = instance(100, 2, "critical", now - kHourMS);
  // 105 more episodes, ended, the newest ones an hour ago.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
      "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, "
      "worst_state) SELECT {}, 100, 1, {} - i * 60000, {} - i * 60000 + 1000, 'warning' FROM n",
      open[0], now - kHourMS, now - kHourMS));
  // Both events belong to open[5] and the acknowledgement is the later one, so it has to come
  // first in that alert's events. The other instances have no events.
  exec(fmt::format(
      "INSERT INTO alert_event (instance_id, rule_name, entity_label, ts, kind, from_state, "
      "to_state, actor) VALUES ({0}, 'CPU usage high', 'web-01', {1}, 'state_change', 'ok', "
      "'warning', 'system'), ({0}, 'CPU usage high', 'web-01', {2}, 'ack', NULL, NULL, 'otto')",
      open[5], now - 2 * kMinuteMS, now - kMinuteMS));

  // Counts the elements of a JSON answer. A null list counts as 0, so an empty result does not
  // throw.
  const auto count = [&](std::string_view path) -> size_t {
    HTTPResponse r = get(path, vic_);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    boost::json::value v = parseJSON(r.body);
    return v.is_array() ? v.as_array().size() : 0;
  };
  EXPECT_EQ(count("/api/v1/alerts"), 7u);
  // A limit of 0 does not mean no rows: it returns all seven alerts here, as a missing limit does.
  EXPECT_EQ(count("/api/v1/alerts?limit=0"), 7u);
  EXPECT_EQ(count("/api/v1/alerts?limit=1000"), 7u);
  EXPECT_EQ(count("/api/v1/alerts?limit=5"), 5u);
  EXPECT_EQ(count("/api/v1/alerts/episodes?limit=5"), 5u);
  // There are 7 open and 105 ended episodes, 112 in total, so 100 shows the default limit at work.
  EXPECT_EQ(count("/api/v1/alerts/episodes"), 100u);
  EXPECT_EQ(count("/api/v1/alerts/events?limit=5"), 100u);
  // The newest state change first.
  boost::json::array newest = parseJSON(get("/api/v1/alerts?limit=2", vic_).body).as_array();
  EXPECT_EQ(newest[0].at("id").as_int64(), open[5]);
  EXPECT_EQ(newest[0].at("hostname").as_string(), "web-01");

  boost::json::object one =
      parseJSON(get(fmt::format("/api/v1/alerts/{}", open[5]), vic_).body).as_object();
  EXPECT_EQ(one.at("alert").at("id").as_int64(), open[5]);
  ASSERT_EQ(one.at("events").as_array().size(), 2u);
  EXPECT_EQ(one.at("events").as_array()[0].at("kind").as_string(), "ack");
  boost::json::object quiet =
      parseJSON(get(fmt::format("/api/v1/alerts/{}", open[0]), vic_).body).as_object();
  EXPECT_TRUE(quiet.at("events").is_null());

  // The two prefixes are names for the same routes and have to give the same answers. The second
  // host checks that alerts are kept apart by host: it sees its single instance and none of the
  // ended episodes, which all belong to host 1.
  for (const char* prefix : {"/api/v1/hosts", "/api/v1/servers"}) {
    boost::json::object host =
        parseJSON(get(fmt::format("{}/1/alerts", prefix), vic_).body).as_object();
    EXPECT_EQ(host.at("host_id").as_int64(), 1);
    EXPECT_EQ(host.at("firing").as_array().size(), 6u) << prefix;
    // Ended within the last 24 hours, at most 50.
    EXPECT_EQ(host.at("resolved").as_array().size(), 50u) << prefix;
    boost::json::object db =
        parseJSON(get(fmt::format("{}/2/alerts", prefix), vic_).body).as_object();
    ASSERT_EQ(db.at("firing").as_array().size(), 1u);
    EXPECT_EQ(db.at("firing").as_array()[0].at("id").as_int64(), other_host);
    EXPECT_TRUE(db.at("resolved").is_null());
  }
}

// The thresholds come from the rule and the violations from the episodes, so both are filled in
// even when no reading exists. Only the points, the unit and the resolution are empty.
TEST_F(AlertDetail, SeriesOfAMetricWithoutSeries) {
  const int64_t now = nowMillis();
  const int64_t id = instance(100, 2, "warning", now - 10 * kMinuteMS);  // db-01 never pushed
  HTTPResponse r = get(fmt::format("/api/v1/alerts/{}/series", id), otto_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string want_head =
      "{\"mode\":\"raw\",\"bucket_ms\":0,\"resolution\":\"\",\"points\":null,\"unit\":\"\","
      "\"warn_threshold\":80,\"crit_threshold\":95,\"warn_recovery\":70,\"crit_recovery\":null,"
      "\"violations\":[{\"from\":" +
      std::to_string(now - 10 * kMinuteMS) + ",\"to\":";
  // The open violation ends at a time taken by the server, which the test cannot predict. The body
  // is therefore compared up to "to": and again from the state onwards, leaving that number out.
  EXPECT_EQ(r.body.substr(0, want_head.size()), want_head) << r.body;
  EXPECT_NE(r.body.find(",\"state\":\"warning\"}]}"), std::string::npos) << r.body;

  // The two bad ids are asked for as the operator, so their 400 and 404 cannot be the result of a
  // missing role. The viewer asks for an alert that exists, which shows that the 403 comes from
  // the role alone.
  struct {
    std::string path;
    const std::string* session;
    int status;
    const char* body;
  } refusals[] = {
      {"/api/v1/alerts/abc/series", &otto_, 400, "{\"error\":\"invalid id\"}\n"},
      {"/api/v1/alerts/999/series", &otto_, 404, "{\"error\":\"alert not found\"}\n"},
      {fmt::format("/api/v1/alerts/{}/series", id), &vic_, 403,
       "{\"error\":\"this needs the operator role\"}\n"},
  };
  for (const auto& c : refusals) {
    HTTPResponse a = get(c.path, *c.session);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
}

TEST_F(AlertDetail, SeriesModesAndBucketWidths) {
  const int64_t now = nowMillis();
  std::vector<int64_t> times;
  // One reading a minute from 50 minutes ago to one minute ago, 50 in all. The oldest is ten
  // minutes inside the one-hour window, so the few moments between taking the time and the server
  // resolving "now" do not push it out.
  for (int64_t t = now - 50 * kMinuteMS; t < now; t += kMinuteMS) times.push_back(t);
  push(times);
  // The entity is the host's own "h:1" and not a generated one, for the series has to find the
  // readings pushed by web-01.
  const int64_t id = instance(100, 1, "warning", now - 20 * kMinuteMS, "h:1");
  // An episode that ended before the window is not drawn.
  exec(fmt::format(
      "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, "
      "worst_state) VALUES ({0}, 100, 1, {1}, {2}, 'critical'), ({0}, 100, 1, {3}, {4}, "
      "'critical')",
      id, now - 40 * kMinuteMS, now - 30 * kMinuteMS, now - 3 * kDayMS, now - 3 * kDayMS + 1000));

  // Returns the object by value: the auto return type drops the reference, so nothing refers to
  // the temporary parsed document. The query uses relative times, which the server resolves on
  // each call.
  const auto series = [&](std::string_view query) {
    HTTPResponse r = get(fmt::format("/api/v1/alerts/{}/series?{}", id, query), otto_);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    return parseJSON(r.body).as_object();
  };
  boost::json::object raw = series("from=now-1h&to=now&points=600");
  EXPECT_EQ(raw.at("mode").as_string(), "raw");
  // An hour over 600 points asks for 6 seconds a bucket, raised to the 10-second step. Readings a
  // minute apart never share such a bucket, so the number of points equals the number pushed.
  EXPECT_EQ(raw.at("bucket_ms").as_int64(), 10'000);
  EXPECT_EQ(raw.at("resolution").as_string(), "raw");
  EXPECT_EQ(raw.at("unit").as_string(), "percent");
  ASSERT_TRUE(raw.at("points").is_array());
  EXPECT_EQ(raw.at("points").as_array().size(), times.size());
  EXPECT_EQ(raw.at("points").as_array()[0].at("av").to_number<double>(), 37.5);
  // Two of the three episodes overlap the hour, the open warning and the critical one that ended
  // 30 minutes ago. The critical one is second, so the later start comes first.
  ASSERT_EQ(raw.at("violations").as_array().size(), 2u);
  EXPECT_EQ(raw.at("violations").as_array()[1].at("state").as_string(), "critical");
  EXPECT_EQ(raw.at("violations").as_array()[1].at("to").as_int64(), now - 30 * kMinuteMS);

  // Evaluated: the ladder's 10 seconds raised to the rule's 300-second window.
  boost::json::object evaluated = series("from=now-1h&to=now&points=600&mode=evaluated");
  EXPECT_EQ(evaluated.at("mode").as_string(), "evaluated");
  EXPECT_EQ(evaluated.at("bucket_ms").as_int64(), 300'000);
  // An hour holds 12 buckets of 300 seconds, and a window that does not begin on a bucket edge
  // touches one more.
  EXPECT_LE(evaluated.at("points").as_array().size(), 13u);
  // The mode is matched with its exact case, and a value that is not recognized falls back to raw
  // instead of being refused.
  EXPECT_EQ(series("from=now-1h&to=now&points=600&mode=EVALUATED").at("mode").as_string(), "raw");

  // Seven days: 400 points for a missing, zero or too large count, 1512 s a bucket raised to
  // 30 minutes; 5000 points ask for 121 s, raised to 5 minutes.
  for (const char* points : {"", "&points=0", "&points=9000", "&points=x"}) {
    EXPECT_EQ(series(std::string("from=now-7d&to=now") + points).at("bucket_ms").as_int64(),
              1'800'000)
        << points;
  }
  EXPECT_EQ(series("from=now-7d&to=now&points=5000").at("bucket_ms").as_int64(), 300'000);
}

// The page answers 404 for a malformed id, where the series route answers 400. The bodies still
// tell the two cases apart.
TEST_F(AlertDetail, PageOfABadAndAnUnknownId) {
  HTTPResponse bad = get("/alerts/abc", vic_);
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.body, "not found\n");
  HTTPResponse unknown = get("/alerts/999", vic_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "alert not found\n");
}

// Sets up one acknowledged alert with two neighbours: another rule on the same host and the same
// rule on another host. Each has to appear in its own "also firing" list with a link to its id, so
// their states and labels differ.
TEST_F(AlertDetail, ThePage) {
  const int64_t now = nowMillis();
  const int64_t fired = now - 30 * kMinuteMS;
  const int64_t id = instance(100, 1, "warning", fired, "h:1");
  const int64_t same_host = instance(200, 1, "critical", now - kHourMS);
  const int64_t same_rule = instance(100, 2, "warning", now - 2 * kHourMS);
  // The firing event has no previous state, and the timeline has to show that as "ok → warning".
  // The acknowledgement is written to the instance, which drives the chip and the explanation, and
  // as an event, which drives the timeline.
  exec(fmt::format(
      "UPDATE alert_instance SET ack_at = {1}, ack_by = 'otto' WHERE id = {0};"
      "INSERT INTO alert_event (instance_id, rule_name, entity_label, ts, kind, from_state, "
      "to_state, actor) VALUES ({0}, 'CPU usage high', 'web-01', {2}, 'state_change', NULL, "
      "'warning', 'system'), ({0}, 'CPU usage high', 'web-01', {1}, 'ack', NULL, NULL, 'otto')",
      id, now - kMinuteMS, fired));

  HTTPResponse page = get(fmt::format("/alerts/{}", id), vic_);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string& b = page.body;
  // Each fragment is looked up on its own, so a failure names the missing text and the order on
  // the page is not checked. 88.5 and 91.25 are the values written by instance(), and step 7 stops
  // the chain, so step 11 has to be marked as unreached.
  for (const std::string& want : std::vector<std::string>{
           "<title>Quillfern — CPU usage high on web-01</title>",
           "class=\"nav-item active\" href=\"/alerts\"",
           "<span class=\"chip chip-warning\">warning</span>",
           "acked otto",
           "<dt>current</dt><dd>88.5%</dd>",
           "<dt>threshold</dt><dd>80.0%</dd>",
           "<dt>worst this episode</dt><dd>91.25 (warning)</dd>",
           "<dt>claimed by</dt><dd>otto</dd>",
           "Evaluated — as the rule sees it",
           "id=\"alert-chart-current\">—</span>",
           // No "from": an hour before the start to "now" while it is open.
           fmt::format("data-from=\"{}\"", fired - kHourMS),
           "<span class=\"tl-label\">ok → warning</span>",
           "<span class=\"tl-label\">Acknowledged</span>",
           "Previous firing periods",
           " (open)",
           "No notification is sent, because acknowledged by otto (step 7 of the chain).",
           "class=\"card explain explain-blocked\"",
           "explain-stop\"><span class=\"badge\">7</span> Not acknowledged",
           "<li class=\"explain-step explain-unreached\"><span class=\"badge\">11</span>",
           "href=\"/alerts/rules/100\">Edit the rule →</a>",
           "Why this rule fires",
           "Also firing on web-01",
           fmt::format("href=\"/alerts/{}\"><span class=\"chip chip-critical\">critical</span> "
                       "Disk filling",
                       same_host),
           fmt::format("href=\"/alerts/{}\"><span class=\"chip chip-warning\">warning</span> "
                       "db-01",
                       same_rule),
           fmt::format("data-alert=\"{}\"", id),
           "id=\"act-drawer\"",
           fmt::format("name=\"back\" value=\"/alerts/{}\"", id),
       }) {
    EXPECT_NE(b.find(want), std::string::npos) << want;
  }
  // The chain lists no "And then" part when it stops the notification.
  EXPECT_EQ(b.find("And then, which channels carry it:"), std::string::npos);

  // With "from" the window is the query's.
  HTTPResponse windowed =
      get(fmt::format("/alerts/{}?from={}&to={}", id, now - 5 * kHourMS, now - 4 * kHourMS), vic_);
  EXPECT_NE(windowed.body.find(fmt::format("data-from=\"{}\" data-to=\"{}\"", now - 5 * kHourMS,
                                           now - 4 * kHourMS)),
            std::string::npos);
}

// Takes one alert through a series of states and reads the headline after each. The steps build on
// each other: channels accumulate and stay, while quiet hours and the acknowledgement are removed
// again before they could decide a later headline.
TEST_F(AlertDetail, NotificationHeadlines) {
  const int64_t now = nowMillis();
  const int64_t id = instance(100, 1, "warning", now - 10 * kMinuteMS);
  const std::string path = fmt::format("/alerts/{}", id);
  // Requests the page anew on each call, so it reflects the rows and channels changed just before.
  // It returns the text between the opening tag and the next closing one, or an empty string if
  // the page has no headline.
  const auto headline = [&]() -> std::string {
    HTTPResponse page = get(path, vic_);
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string open = "<p class=\"explain-headline\">";
    const size_t at = page.body.find(open);
    if (at == std::string::npos) return "";
    const size_t end = page.body.find("</p>", at);
    return page.body.substr(at + open.size(), end - at - open.size());
  };
  // Creates a webhook channel that carries alerts from the given severity upwards. The doubled
  // braces are fmt escapes for the literal braces of the JSON.
  const auto channel = [&](std::string_view name, std::string_view floor) {
    HTTPResponse made = console("POST", "/api/v1/channels",
                                fmt::format(R"({{"name":"{}","type":"webhook","min_severity":"{}",)"
                                            R"("config":{{"url":"http://127.0.0.1:9/{}"}}}})",
                                            name, floor, name));
    ASSERT_EQ(made.status, 201) << made.body;
  };

  EXPECT_EQ(headline(),
            "This alert would send a page, but no notification channel is configured to carry "
            "it.");
  EXPECT_NE(get(path, vic_).body.find("No channel is configured"), std::string::npos);

  // A floor that declines the warning.
  channel("pager", "critical");
  EXPECT_EQ(headline(),
            "This alert would send a page, but every configured channel declines it — see why "
            "below.");
  EXPECT_NE(get(path, vic_).body.find("this channel only carries critical and above"),
            std::string::npos);

  // The warning meets the floor of "ops" and, in the next step, of "team", while "pager" still
  // declines it. Hence one channel and then 2, although three exist.
  channel("ops", "warning");
  EXPECT_EQ(headline(), "This alert sends a page to one channel.");
  channel("team", "ok");
  EXPECT_EQ(headline(), "This alert sends a page to 2 channels.");
  EXPECT_NE(get(path, vic_).body.find("class=\"card explain explain-sends\""), std::string::npos);

  // Quiet hours from an hour ago to an hour from now hold the warning.
  const std::string until = utc(now + kHourMS, "%H:%M");
  exec(fmt::format(
      "INSERT OR REPLACE INTO setting (key, value) VALUES ('quiet_hours_enabled', '1'), "
      "('quiet_hours_start', '{}'), ('quiet_hours_end', '{}')",
      utc(now - kHourMS, "%H:%M"), until));
  EXPECT_EQ(headline(),
            "This alert is sending a page, but quiet hours are holding it until " + until + ".");
  // Without this the hold would still be in force for the checks that follow.
  exec("DELETE FROM setting WHERE key LIKE 'quiet_hours_%'");

  exec(fmt::format("UPDATE alert_instance SET ack_at = {}, ack_by = 'ops' WHERE id = {}",
                   now - kMinuteMS, id));
  EXPECT_EQ(headline(),
            "No notification is sent, because acknowledged by ops (step 7 of the chain).");

  // Recovered, and its episode was never notified. A recovery clears the link to the episode.
  exec(
      fmt::format("UPDATE alert_instance SET state = 'ok', ack_at = NULL, ack_by = NULL, "
                  "current_episode_id = NULL WHERE id = {}",
                  id));
  EXPECT_EQ(headline(),
            "No notification is sent, because no problem notification was sent for this "
            "episode.");
  // The instance id works here because instance() gave the episode the same one. With the flag
  // set, the recovery has an earlier problem notice to follow.
  exec(fmt::format("UPDATE alert_episode SET notified = 1 WHERE id = {}", id));
  // Every channel carries a recovery, whatever its floor.
  EXPECT_EQ(headline(), "This alert sends a recovery notice to 3 channels.");
}

}  // namespace
}  // namespace quillfern::e2e
