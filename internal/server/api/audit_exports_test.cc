/*
 * Checks the CSV exports at two levels: the period, quoting and duration helpers by direct calls,
 * and the two download routes by requests against a test server with a fixed clock. The fixture
 * sets the time to noon on 2026-10-15, signs in a viewer and adds two alert rules; each route test
 * then writes its own hosts and episodes straight into the database. Expected times, file names
 * and durations are all worked out from that one instant, so moving it means changing them too.
 */
#include "internal/server/api/audit_exports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/server/api/pages_testing.h"
#include "internal/server/auth/roles.h"

namespace quillfern::api {
namespace {

using testing::contains;

// 2026-10-15 12:00 UTC.
constexpr int64_t kOct15 = 1'792'065'600'000;
// One day in milliseconds; the default period of 30 days is 2'592'000'000.
constexpr int64_t kDay = 86'400'000;

// The want values are inclusive ends: a period through 2026-09-30 stops at oct1 - 1. Cases with an
// error text leave them 0, and they are not compared.
TEST(AuditRangeTest, Periods) {
  const int64_t jul1 = 1'782'864'000'000;  // 2026-07-01 00:00 UTC
  const int64_t oct1 = 1'790'812'800'000;  // 2026-10-01 00:00 UTC
  struct {
    const char* from;
    const char* to;
    int64_t want_from, want_to;
    const char* err;
  } cases[] = {
      {"2026-07-01", "2026-09-30", jul1, oct1 - 1, nullptr},
      {"", "", kOct15 - 30 * kDay, kOct15, nullptr},
      {"", "2026-09-30", oct1 - 1 - 30 * kDay, oct1 - 1, nullptr},
      {"2026-10-01", "2026-12-31", oct1, kOct15, nullptr},  // a future end ends now
      {"", "2026-9-30", 0, 0, "to must be a date like 2026-09-30"},
      {"", "2026-02-30", 0, 0, "to must be a date like 2026-09-30"},
      {"July", "", 0, 0, "from must be a date like 2026-07-01"},
      {"2026-10-16", "", 0, 0, "from is after to"},
  };
  for (const auto& c : cases) {
    Result<AuditPeriod> p = auditRange(c.from, c.to, kOct15);
    // A failed result has no period to read, so an error case ends here after its text is
    // compared.
    if (c.err != nullptr) {
      ASSERT_FALSE(p) << c.from << " " << c.to;
      EXPECT_EQ(p.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << c.from << " " << c.to << ": " << p.error().text();
    EXPECT_EQ(p->from_ms, c.want_from) << c.from << " " << c.to;
    EXPECT_EQ(p->to_ms, c.want_to) << c.from << " " << c.to;
  }
}

TEST(CSVTest, FieldsAndFormats) {
  // Fields passed through cell get the apostrophe, the others only the quoting rules. The empty
  // string in the middle must come out as nothing between two commas.
  EXPECT_EQ(csvRecord({cell("=SUM(A1)"), cell("-web"), "a,b", "say \"hi\"", " lead", "\\.", "",
                       "plain", cell("@x"), cell("web-1")}),
            "'=SUM(A1),'-web,\"a,b\",\"say \"\"hi\"\"\",\" lead\",\"\\.\",,plain,'@x,web-1\n");
  // The line feed stays as it is inside the quotes, and a no-break space in front calls for quotes
  // just as a plain space does.
  EXPECT_EQ(csvRecord({"two\nlines", "\u00a0nbsp"}), "\"two\nlines\",\"\u00a0nbsp\"\n");
  struct {
    int64_t ms;
    const char* want;
  } durations[] = {
      {90'061'000, "1d 1h 1m"}, {3'600'000, "1h 0m"}, {59'000, "59s"}, {0, "0s"}, {-5, "0s"},
      {61'500, "1m 1s"}};
  // 61'500 ms shows that part seconds are dropped, and 3'600'000 that a zero minute is still
  // printed after an hour.
  for (const auto& c : durations) EXPECT_EQ(humanDuration(c.ms), c.want) << c.ms;
  EXPECT_EQ(utcTime(1'790'812'800'000 - 1), "2026-09-30T23:59:59Z");
}

class ExportsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The clock is set before the handler is made and the account created, so the whole setup sees
    // the fixed time.
    clock_.SetMS(kOct15);
    makeHandler();
    viewer_ = account("vic", std::string(auth::kViewer)).token;
    // The second rule's name starts with "=" so that the incident export has a stored name to put
    // an apostrophe before.
    exec(
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
        "(901, 'Host down', 'host.reachable', 1, 1), (902, '=cpu', 'cpu.usage_pct', 1, 1)");
  }
  void host(int64_t id, std::string_view name) {
    exec(
        fmt::format("INSERT INTO host (id, hostname, api_key, created_at) VALUES ({}, '{}', "
                    "'k{}', 1)",
                    id, name, id));
  }
  // An episode of the rule on host, its instance that of the host itself.
  void episode(int64_t id, int64_t host_id, int64_t rule, int64_t start, std::string_view end,
               std::string_view worst = "critical", std::string_view label = "") {
    // Episodes of one rule on one host share an instance, so a repeated insert is ignored and the
    // next statement looks the id up again.
    exec(fmt::format(
        "INSERT OR IGNORE INTO alert_instance (rule_id, entity_type, entity_id, host_id, "
        "discovered_at, state, state_since, last_eval_at) VALUES ({0}, 'host', 'h:{1}', {1}, 1, "
        "'ok', 1, 1)",
        rule, host_id));
    // The end is pasted in as SQL text, which lets a caller pass "NULL" for an episode still open.
    // Two notifications and "recovered" are the same for all rows.
    exec(fmt::format(
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, entity_label, started_at, "
        "resolved_at, worst_state, notify_count, resolution) VALUES ({}, (SELECT id FROM "
        "alert_instance WHERE rule_id = {} AND entity_id = 'h:{}'), {}, {}, '{}', {}, {}, '{}', "
        "2, 'recovered')",
        id, rule, host_id, rule, host_id, label, start, end, worst));
  }
  // The line feed that closes the last record adds no empty entry, so the size is the header plus
  // the rows. A quoted field holding a line feed would be split.
  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string viewer_;
};

TEST_F(ExportsTest, AvailabilityOverAPeriod) {
  host(1, "-web");
  // Changes the target that the setup already holds: a name that starts with "=" and a tag scope
  // that takes in the host tagged below.
  exec("UPDATE sla SET name = '=SUM(A1)', scope_kind = 'tag', scope_value = 'prod'");
  exec("UPDATE host SET tags = 'prod'");
  Answer a = get("/availability.csv?from=2026-10-01&to=2026-10-01", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            "attachment; filename=\"quillfern-availability-20261001-to-20261001.csv\"");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  const std::vector<std::string> l = lines(a.body);
  // The header, the target's total and the one host.
  ASSERT_EQ(l.size(), 3u) << a.body;
  EXPECT_EQ(l[0],
            "sla,target_pct,scope,entity,hostname,available_pct,meeting_target,downtime_seconds,"
            "downtime,period_start_utc,period_end_utc,window_seconds,covered_seconds,"
            "error_budget_seconds,generated_at_utc");
  // The day runs to its last millisecond, so it has 86399 whole seconds. At a target of 99.9
  // percent the budget is a thousandth of that, 86.4 seconds, printed as 86.
  EXPECT_EQ(l[1],
            "'=SUM(A1),99.9000,tag:prod,,,100.0000,true,0,0s,2026-10-01T00:00:00Z,"
            "2026-10-01T23:59:59Z,86399,86399,86,2026-10-15T12:00:00Z");
  // The first 33 characters reach through the entity column, where the host's name "-web" has its
  // apostrophe.
  EXPECT_EQ(l[2].substr(0, 33), "'=SUM(A1),99.9000,tag:prod,'-web,");

  Answer now = get("/availability.csv", viewer_);
  EXPECT_EQ(now.header.Get("Content-Disposition"),
            "attachment; filename=\"quillfern-availability-20261015.csv\"");
  // Without dates the window is the 30 days up to now: 30 * 86400 = 2592000 seconds.
  EXPECT_TRUE(contains(now.body, "2026-09-15T12:00:00Z,2026-10-15T12:00:00Z,2592000,"));

  exec("UPDATE sla SET enabled = 0");
  // With no enabled target the download still succeeds and holds just the header.
  EXPECT_EQ(lines(get("/availability.csv", viewer_).body).size(), 1u);

  Answer bad = get("/availability.csv?to=2026-9-30", viewer_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.err(), "to must be a date like 2026-09-30");
}

TEST_F(ExportsTest, IncidentsWithNewDowntime) {
  host(1, "web1");
  host(2, "db1");
  // Noon on 2026-10-05, well inside the default period. Episode 1 runs 12:00 to 13:00 and episode
  // 2 12:30 to 14:00 on the same host, so the second adds only its last hour.
  const int64_t t = kOct15 - 10 * kDay;
  episode(1, 1, 901, t, std::to_string(t + 3'600'000), "unreachable");
  episode(2, 1, 901, t + 1'800'000, std::to_string(t + 7'200'000), "unreachable");  // overlaps
  episode(3, 2, 902, t, std::to_string(t + 600'000), "critical");                   // a threshold
  episode(4, 2, 901, kOct15 - 60'000, "NULL", "unreachable");                       // still open
  // The window opens a minute before episode 4 starts and lasts until now, so it covers that
  // outage in full.
  exec(fmt::format(
      "INSERT INTO maintenance_window (name, matcher_kind, mode, starts_at, ends_at) VALUES "
      "('m', 'host', 'suppress_notify', {}, {})",
      kOct15 - 120'000, kOct15));

  Answer a = get("/alerts/incidents.csv", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Disposition"),
            "attachment; filename=\"quillfern-events-20260915-to-20261015.csv\"");
  const std::vector<std::string> l = lines(a.body);
  ASSERT_EQ(l.size(), 5u) << a.body;
  EXPECT_EQ(l[0],
            "event_id,kind,hostname,entity,rule,metric,worst_severity,started_utc,resolved_utc,"
            "duration_seconds,duration,still_open,in_maintenance_window,new_downtime_seconds,"
            "acknowledged_utc,time_to_acknowledge_seconds,notifications_sent,resolution");
  EXPECT_EQ(l[1],
            "1,availability,web1,,Host down,host.reachable,unreachable,2026-10-05T12:00:00Z,"
            "2026-10-05T13:00:00Z,3600,1h 0m,false,false,3600,,,2,recovered");
  // In start order: the threshold, not counted, has no new downtime figure.
  EXPECT_TRUE(contains(l[2], "3,threshold,db1,,'=cpu,cpu.usage_pct,critical,"));
  EXPECT_TRUE(contains(l[2], ",false,false,,,,2,"));
  EXPECT_TRUE(contains(l[3], ",5400,1h 30m,false,false,3600,"));  // only the hour after 1 ended
  EXPECT_TRUE(contains(l[4], ",,60,1m 0s,true,true,0,"));         // open, wholly in maintenance

  Answer outages = get("/alerts/incidents.csv?kind=availability&severity=critical", viewer_);
  EXPECT_EQ(outages.header.Get("Content-Disposition"),
            "attachment; filename=\"quillfern-outages-20260915-to-20261015.csv\"");
  // The header and episodes 1, 2 and 4: "unreachable" passes the critical filter, while the
  // threshold episode is left out by its kind.
  EXPECT_EQ(lines(outages.body).size(), 4u);
  EXPECT_EQ(lines(get("/alerts/incidents.csv?severity=warning", viewer_).body).size(), 1u);

  Answer bad = get("/alerts/incidents.csv?kind=outage", viewer_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.err(), "kind must be availability or threshold, or left off for both");
  bad = get("/alerts/incidents.csv?severity=info", viewer_);
  EXPECT_EQ(bad.err(), "severity must be warning or critical, or left off for both");
}

}  // namespace
}  // namespace quillfern::api
