/*
 * Evaluates availability targets against a store filled by SQL inserts and compares downtime,
 * coverage, order and daily records with figures worked out by hand. The fixture opens the store
 * and adds three alert rules; a test then inserts its hosts, episodes and maintenance windows,
 * adjusts a default target where needed and evaluates it, in most cases at the fixed time kNow in
 * UTC. Rows have to be in place before the evaluation that should see them. The scope rules are
 * checked last, on plain host values without a store.
 */
#include "internal/server/sla/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/server/store/store_testing.h"

namespace quillfern::sla {
namespace {

constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
// 2026-02-14 12:00 UTC, the evaluation time of these tests.
constexpr int64_t kNow = 1'771'070'400'000;

// Rules 901 host.reachable, 902 cpu.usage_pct and 903 http.up, and hosts made by host().
class StatusTest : public store::testing::StoreTest {
 protected:
  // The base set-up and open() come first because exec needs the open store. Tests pass these
  // fixed rule ids to episode().
  void SetUp() override {
    StoreTest::SetUp();
    open();
    exec(
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
        "(901, 'reachable', 'host.reachable', 1, 1), (902, 'cpu', 'cpu.usage_pct', 1, 1), "
        "(903, 'http', 'http.up', 1, 1)");
  }

  void host(int64_t id, std::string_view name, int64_t created_at, std::string_view tags = "",
            bool monitored = true) {
    exec(fmt::format(
        "INSERT INTO host (id, hostname, api_key, created_at, tags, monitoring_enabled) VALUES "
        "({}, '{}', 'k{}', {}, '{}', {})",
        id, name, id, created_at, tags, monitored ? 1 : 0));
  }
  // An episode of rule on host from start to end (open when end is 0), of the instance of
  // entity (the host itself when empty), made when it is new.
  void episode(int64_t host_id, int64_t rule, int64_t start, int64_t end,
               std::string_view worst = "critical", std::string_view entity = "") {
    // The id h:1 stands for host 1 itself and has an empty subkey, which is where statusOver looks
    // for a host's outages.
    const std::string id = entity.empty() ? fmt::format("h:{}", host_id) : std::string(entity);
    // Episodes of one rule and entity share an instance, so OR IGNORE lets a second episode, such
    // as the second CPU one in WhatCountsAsDown, reuse the first one's row.
    exec(fmt::format(
        "INSERT OR IGNORE INTO alert_instance (rule_id, entity_type, entity_id, host_id, "
        "discovered_at, state, state_since, last_eval_at) VALUES ({}, '{}', '{}', {}, 1, 'ok', 1, "
        "1)",
        rule, entity.empty() ? "host" : "volume", id, host_id));
    exec(fmt::format(
        "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, "
        "worst_state) VALUES ((SELECT id FROM alert_instance WHERE rule_id = {} AND entity_id = "
        "'{}'), {}, {}, {}, {}, '{}')",
        rule, id, rule, host_id, start, end == 0 ? "NULL" : std::to_string(end), worst));
  }
  void maintenance(int64_t from, int64_t to, std::string_view kind = "all",
                   std::string_view value = "") {
    exec(fmt::format(
        "INSERT INTO maintenance_window (name, matcher_kind, matcher_value, mode, starts_at, "
        "ends_at) VALUES ('m', '{}', '{}', 'suppress_notify', {}, {})",
        kind, value, from, to));
  }

  SLAStatus statusAt(const model::SLA& s, int64_t t = kNow) {
    ::quillfern::Result<SLAStatus> st = SLAStatusFor(*store_, s, t, nullptr);
    // ASSERT works only in functions returning void, so a failure is recorded here and an empty
    // status returned.
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : SLAStatus{};
  }
  // Fields not set here keep the model's defaults, and the expected figures rest on them: 99.9%
  // over a rolling 30 days, all hosts in scope, maintenance excluded.
  static model::SLA target(std::string_view counts = "unavailable") {
    model::SLA s;
    s.name = "t";
    s.counts = std::string(counts);
    return s;
  }
};

TEST_F(StatusTest, NothingInScope) {
  // web1 has no tags, so no host matches and the overall figures measure the full window without
  // downtime.
  host(1, "web1", 1);
  model::SLA s = target();
  s.scope_kind = "tag";
  s.scope_value = "prod";
  const SLAStatus st = statusAt(s);
  EXPECT_TRUE(st.entities.empty());
  EXPECT_EQ(st.overall.available_pct, 100);
  EXPECT_TRUE(st.overall.meeting);
  EXPECT_EQ(st.overall.covered_ms, 30 * kDayMS);
  EXPECT_EQ(st.timeline.size(), 30u);
}

TEST_F(StatusTest, YoungHostMeasuredSinceCreation) {
  host(1, "web1", kNow - 10 * kDayMS);
  episode(1, 901, kNow - kHour, kNow - kHour / 2);
  const SLAStatus st = statusAt(target());
  ASSERT_EQ(st.entities.size(), 1u);
  const Result& r = st.entities[0].result;
  EXPECT_EQ(r.covered_ms, 10 * kDayMS);
  EXPECT_EQ(r.window_ms, 30 * kDayMS);
  // 0.1% of the 2,592,000,000 ms in 30 days, although 10 days were measured.
  EXPECT_EQ(r.budget_ms, 2'592'000);
  EXPECT_EQ(r.down_ms, kHour / 2);
  EXPECT_FALSE(r.confident);
  EXPECT_FALSE(st.overall.confident);
  EXPECT_EQ(st.overall.covered_ms, 10 * kDayMS);
  ASSERT_EQ(st.entities[0].timeline.size(), 30u);
  // Record 29 is 14 February. The host was created at noon ten days earlier, so record 19 is half
  // covered and record 18 has nothing.
  EXPECT_FALSE(st.entities[0].timeline[18].HasData());
  EXPECT_TRUE(st.entities[0].timeline[19].HasData());
}

TEST_F(StatusTest, WhatCountsAsDown) {
  host(1, "web1", 1);
  episode(1, 902, kNow - 3 * kHour, kNow - 2 * kHour, "critical");  // CPU, critical at its worst
  episode(1, 903, kNow - 5 * kHour, kNow - 4 * kHour, "warning");   // an HTTP probe failing
  episode(1, 902, kNow - 7 * kHour, kNow - 6 * kHour, "warning");   // CPU, only warning
  episode(1, 901, kNow - 9 * kHour, kNow - 8 * kHour, "critical", "v:1:/var");  // a volume's
  struct {
    const char* counts;
    int64_t want;
  } cases[] = {
      {"unavailable", 0},
      {"probes", kHour},
      {"critical", kHour},
  };
  for (const auto& c : cases) {
    const SLAStatus st = statusAt(target(c.counts));
    ASSERT_EQ(st.entities.size(), 1u);
    EXPECT_EQ(st.entities[0].result.down_ms, c.want) << c.counts;
  }
}

TEST_F(StatusTest, OpenEpisodesAndMaintenance) {
  host(1, "web1", 1);
  host(2, "db1", 1);
  episode(1, 901, kNow - 2 * kHour, 0);  // still open: down up to now
  episode(2, 901, kNow - 2 * kHour, kNow - kHour);
  maintenance(kNow - 2 * kHour, kNow - 90 * kMinute, "host", "99");  // another host's
  SLAStatus st = statusAt(target());
  ASSERT_EQ(st.entities.size(), 2u);
  EXPECT_EQ(st.entities[0].label, "web1");  // worst first
  // web1 is down for 120 minutes and db1 for 60. The first 30 minutes of both fall in the
  // maintenance window, which is taken off although it names another host.
  EXPECT_EQ(st.entities[0].result.down_ms, 90 * kMinute);
  EXPECT_EQ(st.entities[1].result.down_ms, 30 * kMinute);
  // The union: the same hour of two hosts counts once.
  EXPECT_EQ(st.overall.down_ms, 90 * kMinute);

  model::SLA counting = target();
  counting.exclude_maintenance = false;
  st = statusAt(counting);
  EXPECT_EQ(st.entities[0].result.down_ms, 2 * kHour);
  EXPECT_EQ(st.overall.down_ms, 2 * kHour);
}

TEST_F(StatusTest, EqualHostsSortByLabelWithoutCase) {
  host(1, "b", 1);
  host(2, "C", 1);
  host(3, "a", 1);
  host(4, "off", 1, "", false);
  // The three monitored hosts are at 100%, so the label decides. Plain byte order would put C
  // before a and b.
  const SLAStatus st = statusAt(target());
  ASSERT_EQ(st.entities.size(), 3u);  // monitoring off is never covered
  EXPECT_EQ(st.entities[0].label, "a");
  EXPECT_EQ(st.entities[1].label, "b");
  EXPECT_EQ(st.entities[2].label, "C");
}

// The host is created 19 days after the period ends, so its covered span is inverted: the whole
// period is measured, without downtime, and there are no daily records.
TEST_F(StatusTest, PastPeriodBeforeTheHostExisted) {
  host(1, "web1", kNow - kDayMS);
  const Interval period{kNow - 30 * kDayMS, kNow - 20 * kDayMS};
  ::quillfern::Result<SLAStatus> st = SLAStatusOver(*store_, target(), period);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->entities.size(), 1u);
  const SLAEntity& e = st->entities[0];
  EXPECT_EQ(e.result.available_pct, 100);
  EXPECT_TRUE(e.result.confident);
  EXPECT_EQ(e.result.covered_ms, period.Duration());
  EXPECT_TRUE(e.timeline.empty());
  EXPECT_TRUE(st->timeline.empty());
}

TEST_F(StatusTest, CalendarMonthIsPartialUntilItEnds) {
  host(1, "web1", 1);
  model::SLA s = target();
  s.window_kind = "calendar_month";
  // A rolling window of 0 days would be empty; the calendar month doesn't read this field.
  s.window_days = 0;
  const SLAStatus st = statusAt(s);
  EXPECT_EQ(st.overall.window_ms, 28 * kDayMS);  // February 2026
  EXPECT_EQ(st.overall.covered_ms, 13 * kDayMS + kDayMS / 2);
  EXPECT_FALSE(st.overall.confident);
}

// The value 12 matches h12 by id and named12 by name. As a tag, prod equals the piece PROD once
// trimmed and folded, while pro is just a part of it.
TEST(CoversHostTest, Scopes) {
  model::Host h12;
  h12.id = 12;
  h12.hostname = "web1";
  h12.tags = "db, PROD";
  model::Host named12;
  named12.id = 3;
  named12.hostname = "12";
  struct {
    const char* kind;
    const char* value;
    const model::Host& host;
    bool want;
  } cases[] = {
      {"host", "12", h12, true},     {"host", "12", named12, true}, {"host", "Web1", h12, false},
      {"host", "web1", h12, true},   {"tag", "prod", h12, true},    {"tag", "pro", h12, false},
      {"global", "", named12, true},
  };
  for (const auto& c : cases) {
    model::SLA s;
    s.scope_kind = c.kind;
    s.scope_value = c.value;
    EXPECT_EQ(CoversHost(s, c.host), c.want) << c.kind << " " << c.value << " " << c.host.hostname;
  }
}

}  // namespace
}  // namespace quillfern::sla
