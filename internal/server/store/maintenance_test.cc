/*
 * These tests apply settings, estimate retention, compact the database and run maintenance passes
 * on a real store, then check the figures, the remaining rows and the exact log lines. The log is
 * cleared after the preparation wherever whole lines are compared, so that only the operation
 * under test shows. Session and delivery rows are placed relative to the fixture's clock, while
 * the estimate works with samples written at the system's time. The background task is tested only
 * for stopping early, as its first pass is six hours away.
 */
#include "internal/server/store/maintenance.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/server/model/host.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::AgentTimeoutMS;
using model::StalenessFactorPct;

using testing::StoreTest;

constexpr int64_t kDayMS = 86400000;

// Each value takes a different path: raw 0 is raised to 1, 12 passes through, the unreadable
// "soon" falls back to 90, and -5 becomes 0. The timeout of 120 seconds arrives as 120000 ms, and
// the empty factor falls back to 150.
TEST_F(StoreTest, ApplySettingsSetsRetentionAndMonitoringDefaults) {
  Store& s = open();
  Settings st = Settings::Defaults();
  st.Set("retention_raw_days", "0");
  st.Set("retention_1m_days", "12");
  st.Set("retention_5m_days", "soon");
  st.Set("retention_1h_days", "-5");
  st.Set("agent_timeout_seconds", "120");
  st.Set("staleness_factor_pct", "");
  Maintenance(s).ApplySettings(st);
  EXPECT_EQ(s.Samples().Retention(), (std::array<int64_t, 4>{1, 12, 90, 0}));
  EXPECT_EQ(AgentTimeoutMS(), 120000);
  EXPECT_EQ(StalenessFactorPct(), 150);
}

TEST_F(StoreTest, RetentionEstimate) {
  Store& s = open();
  Result<RetentionEstimate> e = Maintenance(s).EstimateRetention({});
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_EQ(e->tiers.size(), 4u);
  EXPECT_EQ(e->tiers[0].tier, "raw");
  EXPECT_EQ(e->tiers[0].retention_days, 7);
  EXPECT_EQ(e->tiers[3].retention_days, 730);
  EXPECT_EQ(e->tiers[0].days_covered, 0);  // no partition yet
  EXPECT_EQ(e->tiers[0].bytes_per_day, 0);
  // An empty tier does not spoil the estimate: confidence is lost only when there are bytes
  // without a covered day.
  EXPECT_TRUE(e->confident);
  EXPECT_GT(e->fleet_bytes, 0);
  EXPECT_EQ(e->current_bytes, e->fleet_bytes);

  // Samples of today: each tier's oldest partition begins at most a year ago, so it covers at
  // least one day and its bytes per day are its bytes divided by those days.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(s.Samples().Write({{1, now, 1.0}, {2, now, 2.0}}));
  // Raw and 1m get a proposal here, while 5m and 1h keep their current days. The proposal of 0
  // turns 1m off in the estimate, yet its existing bytes still count towards the current size.
  e = Maintenance(s).EstimateRetention({{"retention_1m_days", 0}, {"retention_raw_days", 3}});
  ASSERT_TRUE(e);
  const RetentionPlan& raw = e->tiers[0];
  EXPECT_EQ(raw.retention_days, 3);
  EXPECT_EQ(raw.days_covered, 1);
  EXPECT_EQ(raw.files, 1);
  EXPECT_GT(raw.bytes, 0);
  EXPECT_EQ(raw.bytes_per_day, raw.bytes);
  EXPECT_EQ(raw.projected_bytes, 3 * raw.bytes);
  const RetentionPlan& m1 = e->tiers[1];
  EXPECT_FALSE(m1.enabled);
  EXPECT_EQ(m1.projected_bytes, 0);
  EXPECT_TRUE(e->tiers[2].enabled);
  // Adds the totals up independently from the tiers, starting at the fleet size just as the
  // estimate does.
  int64_t current = e->fleet_bytes, projected = e->fleet_bytes;
  for (const RetentionPlan& p : e->tiers) {
    current += p.bytes;
    projected += p.projected_bytes;
    EXPECT_GE(p.days_covered, 1) << p.tier;
  }
  EXPECT_EQ(e->current_bytes, current);
  EXPECT_EQ(e->projected_bytes, projected);

  Result<store::DiskUsage> u = Maintenance(s).DiskUsage();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->total_bytes, current);
}

TEST_F(StoreTest, CompactReportsWhatItFreed) {
  Store& s = open();
  std::string big(4096, 'x');
  // Writes about 800 KB of audit values. Deleting them only frees pages inside the file, so there
  // is something for the vacuum to give back.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(StoredSettings(s).RecordAudit("bulk", "", big, ""));
  exec("DELETE FROM setting_audit WHERE key = 'bulk'");
  clearLog();
  Result<int64_t> freed = Maintenance(s).Compact();
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_GT(*freed, 0);
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("store: compacted fleet.db in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(fmt::format(", freed {} bytes", *freed))) << lines[0];
}

class MaintenanceTest : public StoreTest {
 protected:
  // One session ended a millisecond ago, one ends exactly now and one has a second left. The
  // deliveries are 31, 29 and 3 days old, which puts one beyond a retention of 30 days and two
  // beyond a retention of 2.
  void seed() {
    const int64_t now = clock_.NowMS();
    exec(fmt::format(
        "INSERT INTO app_user (id, username, created_at, updated_at) VALUES (1, 'ann', 0, 0);"
        "INSERT INTO session (token_hash, user_id, created_at, last_seen_at, expires_at) VALUES"
        " ('expired', 1, 0, 0, {0} - 1), ('now', 1, 0, 0, {0}), ('live', 1, 0, 0, {0} + 1000);"
        "INSERT INTO notification_log (ts, status) VALUES ({0} - 31 * {1}, 'sent'),"
        " ({0} - 29 * {1}, 'sent'), ({0} - 3 * {1}, 'failed');",
        now, kDayMS));
  }
};

// The first pass runs on the default retention and drops the 31-day-old delivery. The second finds
// the saved value of 2 days and drops the other two. It logs nothing about sessions, since a prune
// that removes none stays silent.
TEST_F(MaintenanceTest, PassPrunesSessionsAndDeliveries) {
  Store& s = open();
  seed();
  clearLog();
  Maintenance(s).RunMaintenancePass();
  EXPECT_EQ(logLines(), (std::vector<std::string>{"store: pruned 1 expired sessions",
                                                  "store: pruned 1 delivery attempts"}));
  // A session that ends exactly now stays until it is strictly past.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log"), 2);

  ASSERT_TRUE(StoredSettings(s).SaveSetting("notification_log_retention_days", "2"));
  clearLog();
  Maintenance(s).RunMaintenancePass();
  EXPECT_EQ(logLines(), std::vector<std::string>{"store: pruned 2 delivery attempts"});
}

// Zero does not mean that everything goes: only the delivery of 31 days ago is removed, as with a
// setting of 30.
TEST_F(MaintenanceTest, RetentionOfZeroDaysKeepsThirty) {
  Store& s = open();
  seed();
  ASSERT_TRUE(StoredSettings(s).SaveSetting("notification_log_retention_days", "0"));
  Maintenance(s).RunMaintenancePass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log"), 2);
}

TEST_F(MaintenanceTest, UnreadableSettingsSkipThePrunes) {
  Store& s = open();
  seed();
  exec("ALTER TABLE setting RENAME TO setting_gone");
  clearLog();
  Maintenance(s).RunMaintenancePass();
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("store: could not read settings for pruning: ")) << lines[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 3);
  exec("ALTER TABLE setting_gone RENAME TO setting");
}

TEST_F(MaintenanceTest, CancelledBeforeTheFirstPeriodRunsNoPass) {
  Store& s = open();
  seed();
  {
    // The thread uses the store by reference, so it must end before the fixture takes the store
    // away; the closing brace sees to that. The stop request may arrive before or during the first
    // wait, and neither case may lead to a pass.
    std::jthread t([&s](std::stop_token stop) { Maintenance(s).RunBackground(stop); });
    t.request_stop();
  }  // joins: the task and the time-series work it started have returned
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 3);
  EXPECT_FALSE(logged("store: pruned"));
}

}  // namespace
}  // namespace quillfern::store
