/*
 * These tests run the alert actions against a database holding one host, one rule and one warning
 * instance, then read the resulting columns and event rows back with SQL. The instance's current
 * episode has already ended, so closing must leave that episode's own ending alone. The helpers
 * build option structs that leave unset what a test does not name, and life() makes a fresh view
 * for each call, since the state lives in the store. The cases cover failures as well as results,
 * including which check answers first when several would refuse.
 */
#include "internal/server/store/lifecycle.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/server/store/alert_queries.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

// Leaves sticky at its default of true and sets no expiry.
AckOptions acking(std::string comment) {
  AckOptions o;
  o.by = "otto";
  o.comment = std::move(comment);
  return o;
}

// Without a guard argument guard_seconds stays absent, so the close takes the guard of its reason.
CloseOptions closing(std::string code, std::string by, std::optional<int64_t> guard = {}) {
  CloseOptions o;
  o.by = std::move(by);
  o.reason_code = std::move(code);
  o.guard_seconds = guard;
  return o;
}

// Host 1 (web-01) and rule 100; instance 1 (warning) in episode 10, which has already ended.
class LifecycleTest : public testing::StoreTest {
 protected:
  // The base fixture is set up first, and open() has to come before the inserts. The instance and
  // its episode refer to each other, so the instance goes in without an episode and is linked to
  // episode 10 by the last update.
  void SetUp() override {
    StoreTest::SetUp();
    open();
    exec("INSERT INTO host (id, hostname, api_key, created_at) VALUES (1, 'web-01', 'k1', 1)");
    exec(
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
        "(100, 'CPU', 'cpu.usage_pct', 1, 1)");
    exec(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at) VALUES (1, 100, 'host', 'h:1', 1, 1, 'warning', 1, 1)");
    exec(
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state, "
        "resolved_at, resolution) VALUES (10, 1, 100, 1, 1, 'warning', 5, 'recovered')");
    exec("UPDATE alert_instance SET current_episode_id = 10 WHERE id = 1");
  }
  Lifecycle life() { return Lifecycle(*store_); }
};

// The reason wont_fix brings a guard of 604800 seconds, which lands as closed_at plus 604800000
// ms. It accepts a missing comment, which is stored as NULL.
TEST_F(LifecycleTest, CloseKeepsAnEndedEpisode) {
  ASSERT_TRUE(life().CloseAlert(1, closing("wont_fix", "otto")));
  // Read after the close, yet expected to equal closed_at: this relies on the store's clock
  // standing still between the two.
  const int64_t now = store_->NowMS();
  EXPECT_EQ(count(fmt::format("SELECT closed_at = {0} AND reopen_not_before = {0} + 604800000 "
                              "AND close_comment IS NULL AND close_state = 'warning' "
                              "FROM alert_instance WHERE id = 1",
                              now)),
            1);
  EXPECT_EQ(count("SELECT resolved_at = 5 AND resolution = 'recovered' AND "
                  "close_reason_code IS NULL FROM alert_episode WHERE id = 10"),
            1);
  // The event names the host when the instance has no label of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_event WHERE kind = 'close' AND "
                  "entity_label = 'web-01' AND rule_name = 'CPU' AND episode_id = 10 AND "
                  "detail = 'wont_fix:  (muted for 604800s, was warning)'"),
            1);
}

TEST_F(LifecycleTest, AGuardBeyondTheClockHoldsAtItsEnd) {
  // The largest guard in seconds would overflow once turned into milliseconds and added to now.
  // The sum is expected to stop at the largest int64 instead of wrapping to a time in the past.
  ASSERT_TRUE(life().CloseAlert(1, closing("fixed", "otto", std::numeric_limits<int64_t>::max())));
  Result<model::AlertInstance> a = AlertQueries(*store_).GetInstance(1);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->reopen_not_before, std::numeric_limits<int64_t>::max());
}

TEST_F(LifecycleTest, AnEventThatCannotBeWrittenFailsTheActionAndKeepsTheChange) {
  exec(
      "CREATE TRIGGER no_events BEFORE INSERT ON alert_event "
      "BEGIN SELECT RAISE(ABORT, 'the log is full'); END");
  // The trigger refuses the event row only. The update of the instance comes before it and outside
  // its transaction, so the acknowledgement is still there although the caller gets an error.
  Status st = life().Acknowledge(1, acking("on it"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "append ack event: the log is full");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance WHERE ack_by = 'otto'"), 1);
}

// The route reads its clock a moment before the action reads the store's: a snooze asked for 30
// minutes is written as 30 minutes, not as the 29 whole minutes left a few milliseconds later.
TEST_F(LifecycleTest, SnoozeNamesTheMinutesItWasAskedFor) {
  struct {
    int64_t until_after_ms;  // from the action's now
    const char* want;
  } cases[] = {
      {1'800'000 - 5, "snoozed for 30m: lunch"}, {1'800'000, "snoozed for 30m: lunch"},
      {5'430'000, "snoozed for 90m: lunch"},     {60'000 - 1, "snoozed for 1m: lunch"},
      {59'000, "snoozed for 0m: lunch"},
  };
  // Five milliseconds short of 30 minutes still reads 30m, while 90.5 minutes reads 90m and 59
  // seconds reads 0m: whole minutes are cut off, with an allowance of less than a second. Each
  // round adds another event row, hence the query for the newest one.
  for (const auto& c : cases) {
    const int64_t now = store_->NowMS();
    ASSERT_TRUE(life().Snooze(1, now + c.until_after_ms, "otto", "lunch"));
    sqlite::Conn side_conn = side();
    Result<std::string> detail = side_conn.QueryValue<std::string>(
        "SELECT detail FROM alert_event WHERE kind = 'snooze' ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(detail) << detail.error().text();
    EXPECT_EQ(*detail, c.want) << c.until_after_ms;
  }
}

TEST_F(LifecycleTest, ChecksComeBeforeTheRead) {
  // The actions run while this table is being built, from top to bottom, and the loop only looks
  // at their results. A snooze ending exactly now counts as past, and for an unknown id the snooze
  // reports the id rather than the time.
  struct {
    const char* name;
    Status st;
    const Sentinel* want;
  } cases[] = {
      {"blank comment, unknown id", life().Acknowledge(99, acking(" \t")), &kAckNeedsComment},
      {"comment, unknown id", life().Acknowledge(99, acking("x")), &kNotFound},
      {"no reason, unknown id", life().CloseAlert(99, closing("", "otto")), &kPickCloseReason},
      {"reason needing a comment", life().CloseAlert(99, closing("other", "otto")),
       &kCloseNeedsComment},
      {"past snooze, unknown id", life().Snooze(99, 0, "otto", ""), &kNotFound},
      {"past snooze", life().Snooze(1, store_->NowMS(), "otto", ""), &kSnoozeInPast},
      {"reopen of an open alert", life().Reopen(1, "otto"), &kAlertNotClosed},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.name;
    EXPECT_TRUE(c.st.error().Is(*c.want)) << c.name << ": " << c.st.error().text();
  }
  // Refused actions leave no trace in the event log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_event"), 0);
}

TEST_F(LifecycleTest, CloseReasonsInTheirOrder) {
  Result<std::vector<model::CloseReason>> reasons = life().ListCloseReasons();
  ASSERT_TRUE(reasons) << reasons.error().text();
  std::vector<std::string> codes;
  for (const model::CloseReason& r : *reasons) codes.push_back(r.code);
  // The order is neither alphabetical nor by guard, so it has to come from the stored rows.
  EXPECT_EQ(codes, (std::vector<std::string>{"fixed", "expected", "false_positive", "wont_fix",
                                             "duplicate", "other"}));
  EXPECT_TRUE(reasons->back().requires_comment);
  EXPECT_EQ(reasons->front().guard_seconds, 900);
}

}  // namespace
}  // namespace quillfern::store
