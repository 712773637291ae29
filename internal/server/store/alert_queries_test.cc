/*
 * Seeds a store with plain SQL rows and checks which rows the alert reads return, in what order
 * and with which display fields. The fixture writes two hosts and a rule before each test, since
 * the instances and episodes added later refer to them by id. Tests then add rows through the
 * small helpers or direct SQL and mostly compare lists of ids, so one comparison covers both the
 * selection and the sort. Times are small integers, which makes the expected order easy to work
 * out by hand. The last test closes the store first, to see that a failed read comes back as an
 * error.
 */
#include "internal/server/store/alert_queries.h"

#include <gtest/gtest.h>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::AlertEpisode;
using model::AlertInstance;

// Hosts 1 (web-01, a machine) and 2 (probe, an endpoint) and rule 100 (CPU, thresholds 80 and
// 95).
class AlertQueriesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    exec(
        "INSERT INTO host (id, hostname, api_key, created_at, kind) VALUES "
        "(1, 'web-01', 'k1', 1, 'machine'), (2, 'probe', 'k2', 1, 'endpoint')");
    exec(
        "INSERT INTO alert_rule (id, name, metric, warn_threshold, crit_threshold, created_at, "
        "updated_at) VALUES (100, 'CPU', 'cpu.usage_pct', 80, 95, 1, 1)");
  }
  // Makes a new view on each call, which only stores a reference. The lists come back by value, so
  // they may outlive the view.
  AlertQueries q() { return AlertQueries(*store_); }
  // An instance of rule 100 on the host; closed when closed_at is above 0.
  void instance(int64_t id, int64_t host, const char* state, int64_t since, int64_t closed_at = 0) {
    // The entity id is built from the host and the instance id, so two instances of rule 100 on
    // one host stay distinct: instance 2 on host 1 gets 'h:1:2'.
    exec(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at, closed_at) VALUES ({0}, 100, 'host', 'h:{1}:{0}', {1}, "
        "1, '{2}', {3}, 1, {4})",
        id, host, state, since, closed_at > 0 ? std::to_string(closed_at) : "NULL"));
  }
  // An episode of the instance; open when resolved is 0.
  void episode(int64_t id, int64_t instance, int64_t host, int64_t started, int64_t resolved) {
    // A resolved time of 0 is written as SQL NULL, which is how the reads recognise an open
    // episode.
    exec(fmt::format(
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, resolved_at, "
        "worst_state) VALUES ({}, {}, 100, {}, {}, {}, 'warning')",
        id, instance, host, started, resolved > 0 ? std::to_string(resolved) : "NULL"));
  }
  // Works for any row type with an id member and keeps the order of the rows, so comparing its
  // result checks the sort too.
  static std::vector<int64_t> ids(const auto& rows) {
    std::vector<int64_t> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(AlertQueriesTest, OpenInstancesWithTheirDisplayFields) {
  // A limit of 0 selects the default size instead of asking for no rows; the list is empty here
  // because there are no instances yet.
  Result<std::vector<AlertInstance>> none = q().ListOpenInstances(0);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  instance(1, 1, "warning", 10);
  instance(2, 1, "pending", 30);
  instance(3, 1, "critical", 20, 40);  // closed
  instance(4, 1, "ok", 50);
  instance(5, 2, "no_data", 25);
  // The episode starts at 9 while the instance's state_since is 10, so the checks on 9 below can
  // only be met by the episode's start.
  episode(7, 1, 1, 9, 0);
  exec("UPDATE alert_instance SET current_episode_id = 7 WHERE id = 1");

  Result<std::vector<AlertInstance>> open = q().ListOpenInstances(200);
  ASSERT_TRUE(open) << open.error().text();
  // Sorted by state_since this is 30, 25, 10. Instance 3 is left out as closed and 4 as ok, while
  // pending and no_data count as open.
  EXPECT_EQ(ids(*open), (std::vector<int64_t>{2, 5, 1}));
  Result<AlertInstance> one = q().GetInstance(1);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->hostname, "web-01");
  EXPECT_EQ(one->rule_name, "CPU");
  EXPECT_EQ(one->metric, "cpu.usage_pct");
  EXPECT_EQ(one->warn_threshold, 80);
  EXPECT_EQ(one->crit_threshold, 95);
  EXPECT_EQ(one->episode_started_at, 9);
  EXPECT_EQ(one->FiredAt(), 9);
  // Instance 2 has no current episode; the left join still returns its row, with the start time
  // empty.
  EXPECT_FALSE(q().GetInstance(2)->episode_started_at);
  EXPECT_TRUE(q().GetInstance(99).error().Is(kNotFound));

  EXPECT_EQ(ids(*q().HostOpenInstances(1)), (std::vector<int64_t>{2, 1}));
  // The rule's list crosses hosts, so instance 5 of host 2 appears; the host's list below does not
  // include it.
  EXPECT_EQ(ids(*q().RuleInstances(100, 2)), (std::vector<int64_t>{5, 1}));
  EXPECT_EQ(ids(*q().HostOtherInstances(1, 1)), (std::vector<int64_t>{2}));
}

TEST_F(AlertQueriesTest, ListLimits) {
  // 250 open instances of host 1, and 30 events of one of them.
  exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 250) "
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
      "state, state_since, last_eval_at) SELECT x, 100, 'host', 'h:1:' || x, 1, 1, 'warning', x, "
      "1 FROM n");
  exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 30) "
      "INSERT INTO alert_event (instance_id, rule_name, entity_label, ts, kind) "
      "SELECT 1, 'CPU', 'web-01', x, 'ack' FROM n");
  // A limit outside 1 to 500 falls back to 200 and is not clamped to the nearest bound: 501 gives
  // 200 rows, while 500 gives the full 250.
  struct {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 200}, {-1, 200}, {501, 200}, {500, 250}, {7, 7}};
  for (const auto& c : cases) {
    Result<std::vector<AlertInstance>> rows = q().ListOpenInstances(c.limit);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(rows->size(), c.want) << c.limit;
    // state_since equals the id in these rows, so the newest is 250 whatever the limit.
    EXPECT_EQ(rows->front().id, 250) << c.limit;
  }
  // 249 other instances qualify and the fixed cap of 20 cuts them. The host's list, two lines
  // down, has no cap and returns 250.
  EXPECT_EQ(q().RuleInstances(100, 250)->size(), 20u);
  EXPECT_EQ(q().HostOtherInstances(1, 250)->front().id, 249);
  EXPECT_EQ(q().HostOpenInstances(1)->size(), 250u);
  EXPECT_EQ(q().ListInstanceEvents(1, 501)->size(), 30u);
  EXPECT_EQ(q().ListInstanceEvents(1, 4)->size(), 4u);
  EXPECT_EQ(q().RecentEvents(1001)->size(), 30u);
}

TEST_F(AlertQueriesTest, EpisodesByTime) {
  Result<std::vector<AlertEpisode>> none = q().ListEpisodes(0);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  instance(1, 1, "warning", 10);
  episode(11, 1, 1, 100, 200);  // ended inside the range below
  episode(12, 1, 1, 150, 0);    // still open
  episode(13, 1, 1, 10, 50);    // ended before it
  episode(14, 1, 1, 600, 700);  // starts after it
  episode(15, 1, 1, 50, 900);   // spans it
  // Both ends of a range are inclusive: [10, 10] finds episode 13, which starts at 10, and [700,
  // 800] finds 14, which ended at 700. Episode 12 is open and so reaches any range that ends at or
  // after its start of 150. From 901 on, 15 has dropped out because it ended at 900.
  struct {
    int64_t from, to;
    std::vector<int64_t> want;
  } ranges[] = {
      {120, 500, {15, 11, 12}},
      {10, 10, {13}},
      {700, 800, {15, 12, 14}},
      {901, 950, {12}},
  };
  for (const auto& c : ranges) {
    Result<std::vector<AlertEpisode>> rows = q().EpisodesInRange(c.from, c.to);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids(*rows), c.want) << c.from << ".." << c.to;
  }
  // Ordered by end, 900, 700, 200. The bound is inclusive, so 11 stays in, and the open episode 12
  // has no end to qualify with.
  EXPECT_EQ(ids(*q().HostEpisodesSince(1, 200)), (std::vector<int64_t>{15, 14, 11}));
  EXPECT_EQ(ids(*q().ListEpisodes(2)), (std::vector<int64_t>{14, 12}));
  EXPECT_EQ(ids(*q().InstanceEpisodes(1, 0)), (std::vector<int64_t>{14, 12, 11, 15, 13}));

  AlertEpisode first = q().ListEpisodes(1)->front();
  EXPECT_EQ(first.hostname, "web-01");
  EXPECT_EQ(first.rule_name, "CPU");
  EXPECT_EQ(first.entity_id, "h:1:1");
  EXPECT_EQ(first.state, "warning");
  EXPECT_EQ(first.resolved_at, 700);
}

TEST_F(AlertQueriesTest, EventsNewestFirst) {
  instance(1, 1, "warning", 10);
  exec(
      "INSERT INTO alert_event (id, instance_id, rule_name, entity_label, ts, kind) VALUES "
      "(1, 1, 'CPU', 'web-01', 5, 'ack'), (2, 1, 'CPU', 'web-01', 9, 'unack'), "
      "(3, NULL, 'CPU', 'web-01', 9, 'snooze'), (4, 1, 'CPU', 'web-01', 1, 'close')");
  Result<std::vector<model::AlertEventRow>> all = q().RecentEvents(0);
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> kinds;
  for (const model::AlertEventRow& e : *all) kinds.push_back(e.kind);
  // Events 2 and 3 share ts 9, and the later-written 3 comes first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"snooze", "unack", "ack", "close"}));
  EXPECT_FALSE(all->front().instance_id);
  // Event 3 belongs to no instance, so only three of the four are listed.
  EXPECT_EQ(q().ListInstanceEvents(1, 0)->size(), 3u);

  // A rule takes its instances and their episodes with it; the log stays, readable.
  episode(7, 1, 1, 9, 0);
  exec("DELETE FROM alert_rule WHERE id = 100");
  // Neither count can be negative, so a sum of 0 proves both tables empty.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM alert_instance") + count("SELECT COUNT(*) FROM alert_episode"),
      0);
  all = q().RecentEvents(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // The events outlive the instance with their link cleared, and the rule name is still readable
  // because it is stored in the event row itself.
  for (const model::AlertEventRow& e : *all) EXPECT_FALSE(e.instance_id) << e.kind;
  EXPECT_EQ(all->back().rule_name, "CPU");
}

TEST_F(AlertQueriesTest, LookupsOfTheEvaluator) {
  Result<std::map<std::string, int64_t>> kinds = q().CountHostsByKind();
  ASSERT_TRUE(kinds) << kinds.error().text();
  EXPECT_EQ(*kinds, (std::map<std::string, int64_t>{{"endpoint", 1}, {"machine", 1}}));

  exec(
      "INSERT INTO series (id, host_id, metric, subkey, unit, created_at) VALUES "
      "(1, 2, 'fs.used_pct', '/', 'percent', 1), (2, 1, 'fs.used_pct', '/var', 'percent', 1), "
      "(3, 1, 'fs.used_pct', '/', 'percent', 1), (4, 1, 'cpu.usage_pct', '', 'percent', 1)");
  Result<std::vector<Series>> fs = q().SeriesForMetric("fs.used_pct");
  ASSERT_TRUE(fs) << fs.error().text();
  // The ids run against the expected order: host 1 comes first with '/' (3) and '/var' (2), then
  // host 2 (1).
  EXPECT_EQ(ids(*fs), (std::vector<int64_t>{3, 2, 1}));
  // Several metrics in one read, each in the same order; a metric without series is empty.
  const std::vector<std::string> metrics = {"net.rx_bps", "fs.used_pct", "cpu.usage_pct"};
  auto several = q().SeriesForMetrics(metrics);
  ASSERT_TRUE(several) << several.error().text();
  ASSERT_EQ(several->size(), 3u);
  EXPECT_EQ(ids(several->at("fs.used_pct")), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_EQ(ids(several->at("cpu.usage_pct")), (std::vector<int64_t>{4}));
  EXPECT_TRUE(several->at("net.rx_bps").empty());
  Result<std::optional<Series>> var = q().SeriesFor(1, "fs.used_pct", "/var");
  ASSERT_TRUE(var) << var.error().text();
  ASSERT_TRUE(*var);
  EXPECT_EQ((*var)->id, 2);
  // A missing series is a successful read holding an empty optional, so the two layers are checked
  // separately.
  Result<std::optional<Series>> never = q().SeriesFor(2, "cpu.usage_pct", "");
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_FALSE(*never);

  exec(
      "INSERT INTO volume_current (host_id, mount, device, size_bytes, last_seen) VALUES "
      "(1, '/', '/dev/sda1', 1000, 1), (1, '/var', NULL, NULL, 1), (2, '/', 'md0', 5, 1)");
  Result<std::map<int64_t, std::map<std::string, std::string>>> devices = q().VolumeDevices();
  ASSERT_TRUE(devices) << devices.error().text();
  // The NULL device of '/var' reads as an empty string, and its NULL size below as 0; the mount is
  // listed in both maps.
  EXPECT_EQ(*devices, (std::map<int64_t, std::map<std::string, std::string>>{
                          {1, {{"/", "/dev/sda1"}, {"/var", ""}}}, {2, {{"/", "md0"}}}}));
  Result<std::map<int64_t, std::map<std::string, int64_t>>> sizes = q().VolumeSizes();
  ASSERT_TRUE(sizes) << sizes.error().text();
  EXPECT_EQ(*sizes, (std::map<int64_t, std::map<std::string, int64_t>>{
                        {1, {{"/", 1000}, {"/var", 0}}}, {2, {{"/", 5}}}}));
}

TEST_F(AlertQueriesTest, AFailedReadIsTheError) {
  // With the store closed, the reads must give an error and not an empty list, which would look
  // like having no alerts.
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(q().ListOpenInstances(0));
  EXPECT_FALSE(q().ListEpisodes(0));
  EXPECT_FALSE(q().RecentEvents(0));
  EXPECT_FALSE(q().VolumeSizes());
}

}  // namespace
}  // namespace quillfern::store
