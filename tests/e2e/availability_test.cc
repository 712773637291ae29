// Availability targets on the real binary, over an outage written into fleet.db beside it: the
// availability page, the target form, the JSON list, and the two CSV exports.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/http/http.h"
#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Timestamps in these tests are Unix times in milliseconds, so a day is 24 * 60 * 60 * 1000.
constexpr int64_t kDayMS = 86'400'000;

// Each test gets its own server and a host with one finished outage. Accounts and host go in
// through the store before the server starts; the outage is written by SQL afterwards, over a
// second connection, and the tests then read it back over HTTP.
class Availability : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      erin_ = makeAccount(s, "erin", "editor");
      vic_ = makeAccount(s, "vic", "viewer");
      Result<model::CreatedHost> h = store::Hosts(s).CreateHost("web-01");
      ASSERT_TRUE(h);
      host_id_ = h->host.id;
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    fleet_ = sideConn(server_.DataDir() + "/fleet.db");
    // The host has been watched for two days; it was unreachable for ten minutes an hour ago.
    now_ = nowMillis();
    // One hour back. With the 600'000 ms added below, the outage ended fifty minutes before now_.
    outage_start_ = now_ - 3'600'000;
    // The arguments are {0} host id, {1} creation time, {2} outage start and {3} outage end. Rule,
    // instance and episode are inserted in that order because the later rows refer to the earlier
    // ones and foreign keys are enforced. The creation time moves back two days so that the outage
    // falls within the host's life.
    exec(fmt::format(
        "UPDATE host SET created_at = {1} WHERE id = {0};"
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
        "(900, 'Host unreachable', 'host.reachable', 1, 1);"
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at) VALUES (900, 900, 'host', 'h:{0}', {0}, 1, 'ok', 1, 1);"
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, entity_label, started_at, "
        "resolved_at, worst_state, resolution) VALUES (900, 900, 900, {0}, 'web-01', {2}, {3}, "
        "'unreachable', 'recovered')",
        host_id_, now_ - 2 * kDayMS, outage_start_, outage_start_ + 600'000));
  }

  void exec(const std::string& sql) {
    Status st = fleet_.ExecScript("PRAGMA foreign_keys = ON;" + sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }
  // Sends the session as a cookie. A failed request is recorded with EXPECT_TRUE, since
  // ASSERT_TRUE can't be used where a value is returned, and the caller gets an empty response.
  HTTPResponse get(std::string_view target, const std::string& session) {
    Result<HTTPResponse> r = client_.Get(server_.BaseURL() + std::string(target),
                                         {{"Cookie", "quillfern_session=" + session}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }

  ServerProcess server_;
  HTTPClient client_;
  sqlite::Conn fleet_;
  // Session values for the cookie: erin_ is an editor, vic_ a viewer.
  std::string erin_, vic_;
  int64_t host_id_ = 0;
  int64_t now_ = 0;
  int64_t outage_start_ = 0;
};

TEST_F(Availability, PageFormAndJSON) {
  HTTPResponse page = get("/availability", vic_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "Fleet availability"));
  EXPECT_TRUE(contains(page.body, fmt::format("href=\"/hosts/{}\">web-01</a>", host_id_)));
  EXPECT_TRUE(contains(page.body, ">10m 0s<"));  // the downtime
  EXPECT_TRUE(contains(page.body, ">partial history</span>"));

  // A viewer may read the page but not add a target. The count of two in the list below also shows
  // that this post stored nothing.
  EXPECT_EQ(sessionForm(client_, server_, "/availability/new",
                        formBody({{"name", "Web"}, {"target_pct", "99"}}), vic_)
                .status,
            403);
  // The spaces around the name are deliberate: the list below must give it back as "Web".
  HTTPResponse made = sessionForm(client_, server_, "/availability/new",
                                  formBody({{"name", " Web "},
                                            {"target_pct", "99.5"},
                                            {"scope_kind", "host"},
                                            {"scope_value", "web-01"},
                                            {"window_kind", "rolling"},
                                            {"window_days", "7"},
                                            {"counts", "probes"},
                                            {"enabled", "1"},
                                            {"exclude_maintenance", "1"}}),
                                  erin_);
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("Location"), "/availability");

  HTTPResponse list = get("/api/v1/sla", vic_);
  ASSERT_EQ(list.status, 200);
  boost::json::value v = parseJSON(list.body);
  ASSERT_TRUE(v.is_array()) << list.body;
  // The built-in "Fleet availability" target comes first and the new one second.
  ASSERT_EQ(v.as_array().size(), 2u);
  const boost::json::object& web = v.as_array()[1].as_object();
  EXPECT_EQ(web.at("sla").at("name"), "Web");
  EXPECT_EQ(web.at("sla").at("window_days"), 7);
  const boost::json::object& entity = web.at("entities").as_array()[0].as_object();
  EXPECT_EQ(entity.at("hostname"), "web-01");
  // The whole ten minutes lie inside the seven days. The window is reported at its full
  // 604'800'000 ms although the host was created only two days ago.
  EXPECT_EQ(entity.at("result").at("down_ms"), 600'000);
  EXPECT_EQ(entity.at("result").at("window_ms"), 7 * kDayMS);
}

TEST_F(Availability, Exports) {
  const std::string today = utc(now_, "%Y-%m-%d");
  HTTPResponse a = get("/availability.csv?from=" + today, vic_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "text/csv; charset=utf-8");
  const std::string compact = utc(now_, "%Y%m%d");
  // With no end date in the request, the range ends today, so both dates in the file name are the
  // same.
  EXPECT_EQ(a.Header("Content-Disposition"),
            fmt::format("attachment; filename=\"quillfern-availability-{0}-to-{0}.csv\"", compact));
  // The target has one row for the fleet, with the entity columns empty, and one for the host. The
  // percentage is printed with four decimals.
  EXPECT_TRUE(contains(a.body, "Fleet availability,99.9000,global,,,")) << a.body;
  EXPECT_TRUE(contains(a.body, "Fleet availability,99.9000,global,web-01,web-01,")) << a.body;

  HTTPResponse inc = get("/alerts/incidents.csv?kind=availability", vic_);
  ASSERT_EQ(inc.status, 200) << inc.body;
  EXPECT_TRUE(contains(inc.Header("Content-Disposition"), "filename=\"quillfern-outages-"));
  // The row is matched in two pieces, which leaves out the columns between them. The leading 900
  // is the episode id from SetUp.
  EXPECT_TRUE(contains(inc.body,
                       "900,availability,web-01,web-01,Host unreachable,host.reachable,"
                       "unreachable,"))
      << inc.body;
  // 600'000 ms appears as 600 seconds and as "10m 0s". The newline pins "recovered" as the last
  // column.
  EXPECT_TRUE(contains(inc.body, ",600,10m 0s,false,false,600,,,0,recovered\n")) << inc.body;

  // A bad date is answered with a JSON error, even though the route serves CSV.
  HTTPResponse bad = get("/alerts/incidents.csv?from=yesterday", vic_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parseJSON(bad.body).at("error"), "from must be a date like 2026-07-01");
}

}  // namespace
}  // namespace quillfern::e2e
