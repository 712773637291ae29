#include "internal/server/store/alerts.h"

#include <gtest/gtest.h>

#include "internal/server/model/rule.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::AlertRule;

class AlertsTest : public testing::StoreTest {
 protected:
  // Hosts 1 to 3 with current-state rows, and a rule of id 100.
  void fleet() {
    exec(
        "INSERT INTO host (id, hostname, api_key, created_at) VALUES (1, 'a', 'k1', 1), "
        "(2, 'b', 'k2', 1), (3, 'c', 'k3', 1)");
    exec(
        "INSERT INTO host_current (host_id, last_seen, updated_at, open_crit, open_warn) VALUES "
        "(1, 1, 1, 9, 9), (2, 1, 1, 9, 9), (3, 1, 1, 9, 9)");
    exec(
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
        "(100, 'r', 'cpu.usage_pct', 1, 1)");
  }
  void instance(int64_t host, const char* entity, const char* state, bool closed) {
    exec(
        fmt::format("INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, "
                    "discovered_at, state, state_since, last_eval_at, closed_at) VALUES "
                    "(100, 'host', '{}', {}, 1, '{}', 1, 1, {})",
                    entity, host, state, closed ? "5" : "NULL"));
  }
};

TEST_F(AlertsTest, OpenCounts) {
  Store& s = open();
  fleet();
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 0);
  instance(1, "h:1", "critical", false);
  instance(1, "h:1:a", "unreachable", false);
  instance(1, "h:1:b", "warning", false);
  instance(1, "h:1:c", "critical", true);
  instance(2, "h:2", "pending", false);
  instance(2, "h:2:a", "ok", false);
  instance(3, "h:3", "no_data", false);
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 5);

  ASSERT_TRUE(Alerts(s).RefreshHostAlertCounts({1, 2}));
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 1"), 21);
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 2"), 0);
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 3"), 99);
  ASSERT_TRUE(Alerts(s).RefreshHostAlertCounts({}));
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 3"), 1);
}

TEST_F(AlertsTest, ClosedStoreCountsZero) {
  Store& s = open();
  fleet();
  instance(1, "h:1", "critical", false);
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 1);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 0);
}

TEST_F(AlertsTest, HostParents) {
  Store& s = open();
  fleet();
  ASSERT_TRUE(Alerts(s).SetHostParents(1, {3, 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent WHERE host_id = 1"), 2);
  EXPECT_EQ(count("SELECT parent_host_id FROM host WHERE id = 1"), 3);

  Status self = Alerts(s).SetHostParents(1, {2, 1});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "a host cannot be its own parent");
  Status twice = Alerts(s).SetHostParents(1, {2, 2});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("add parent 2: ")) << twice.error().text();
  Status missing = Alerts(s).SetHostParents(1, {42});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("add parent 42: "));
  // Every failure kept the earlier parents.
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent WHERE host_id = 1"), 2);
  EXPECT_EQ(count("SELECT parent_host_id FROM host WHERE id = 1"), 3);

  ASSERT_TRUE(Alerts(s).SetHostParents(1, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE id = 1 AND parent_host_id IS NULL"), 1);
  // An unknown host with no parents is no failure.
  EXPECT_TRUE(Alerts(s).SetHostParents(77, {}));
}

TEST_F(AlertsTest, CountRows) {
  Store& s = open();
  fleet();
  EXPECT_EQ(countableTables().size(), 11u);
  Result<int64_t> n = Alerts(s).CountRows("host");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  for (const char* bad : {"sqlite_master", "host\"; DROP TABLE host; --", ""}) {
    Result<int64_t> r = Alerts(s).CountRows(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), Quote(bad) + " is not a table this counts");
  }
  for (const std::string& t : countableTables()) EXPECT_TRUE(Alerts(s).CountRows(t)) << t;
}

TEST_F(AlertsTest, EnabledRulesOfAFreshDatabase) {
  Store& s = open();
  Result<std::vector<AlertRule>> rules = Rules(s).ListEnabledRules();
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 11u);
  EXPECT_EQ(rules->front().name, "Agent not reporting");
  EXPECT_EQ(rules->front().metric, "host.reachable");
  EXPECT_TRUE(rules->front().builtin);
  for (size_t i = 1; i < rules->size(); ++i) EXPECT_LT((*rules)[i - 1].id, (*rules)[i].id);
  const AlertRule* free_space = nullptr;
  for (const AlertRule& r : *rules) {
    if (r.name == "Filesystem free space") free_space = &r;
  }
  ASSERT_NE(free_space, nullptr);
  EXPECT_EQ(free_space->guard_metric, "fs.used_pct");
  EXPECT_FALSE(free_space->warn_threshold.has_value());
  EXPECT_EQ(free_space->crit_threshold, 3221225472.0);
  EXPECT_EQ(free_space->direction, "below");
  EXPECT_EQ(free_space->scope_value, "");

  exec("UPDATE alert_rule SET enabled = 0 WHERE name = 'CPU usage'");
  rules = Rules(s).ListEnabledRules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 10u);
}

}  // namespace
}  // namespace quillfern::store
