/*
 * Checks the alert quality report at two levels. The fixture tests write hosts, rules, episodes
 * and flap events straight into the database with SQL, then read the report back through
 * Quality::AlertQuality. The plain tests build RuleQuality values in memory and hand them to
 * judge, qualityWorse, sortQuality and SummariseQuality. Fixture times are offsets back from one
 * fixed instant, which is also the now given to the report, so results do not depend on the clock.
 */
#include "internal/server/store/quality.h"

#include <gtest/gtest.h>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

constexpr int64_t kSecondMS = 1000;
constexpr int64_t kDayMS = int64_t{24} * 3'600'000;
// Stands for the present in the fixture tests. Rows are dated back from it and report() passes it
// on, so an episode 31 days old falls outside the 30-day window on whatever day the test runs.
constexpr int64_t kNow = 1'700'000'000'000;

// Hosts 1 and 2; rules 100 ("CPU"), 200 ("Disk", disabled) and 300 ("Quiet", never fires), one
// instance per rule and host.
class QualityTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    exec(
        "INSERT INTO host (id, hostname, api_key, created_at) VALUES "
        "(1, 'web-01', 'k1', 1), (2, 'web-02', 'k2', 1)");
    exec(
        "INSERT INTO alert_rule (id, name, metric, enabled, created_at, updated_at) VALUES "
        "(100, 'CPU', 'cpu.usage_pct', 1, 1, 1), (200, 'Disk', 'disk.usage_pct', 0, 1, 1), "
        "(300, 'Quiet', 'mem.usage_pct', 1, 1, 1)");
    for (int64_t rule : {100, 200, 300}) {
      for (int64_t host : {1, 2}) {
        // {2} is used twice, so the entity id and host_id name the same host: instance 202 is rule
        // 200 on host 2 with entity 'h:2'.
        exec(fmt::format(
            "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, "
            "discovered_at, state, state_since, last_eval_at) VALUES ({0}, {1}, 'host', 'h:{2}', "
            "{2}, 1, 'ok', 1, 1)",
            instanceOf(rule, host), rule, host));
      }
    }
  }
  // Unique only while rule ids lie further apart than the host ids reach: 101, 102, 201, 202, 301
  // and 302 here.
  static int64_t instanceOf(int64_t rule, int64_t host) { return rule + host; }

  // The defaults give a ten-second episode that began a day ago and was never notified,
  // acknowledged or closed by hand, so a test names only what it is about. Designated initializers
  // must follow the declaration order, so moving a field breaks the callers.
  struct Ep {
    int64_t rule = 100;
    int64_t host = 1;
    int64_t started_ago_ms = kDayMS;
    int64_t length_ms = 10 * kSecondMS;  // below 0: still open
    int notify_count = 0;
    int64_t ack_after_ms = -1;  // below 0: never acknowledged
    const char* close_reason = nullptr;
  };
  // Inserts one episode, with the end and the acknowledgement counted from its start. A null
  // close_reason is stored as NULL but "" as an empty string, which lets a test tell the two
  // apart. Passing an instance other than 0 overrides the one derived from rule and host, for a
  // rule that has no instance of its own.
  void episode(const Ep& e, int64_t instance = 0) {
    const int64_t started = kNow - e.started_ago_ms;
    exec(fmt::format(
        "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, "
        "worst_state, notify_count, acked_at, close_reason_code) VALUES ({}, {}, {}, {}, {}, "
        "'warning', {}, {}, {})",
        instance != 0 ? instance : instanceOf(e.rule, e.host), e.rule, e.host, started,
        e.length_ms >= 0 ? std::to_string(started + e.length_ms) : "NULL", e.notify_count,
        e.ack_after_ms >= 0 ? std::to_string(started + e.ack_after_ms) : "NULL",
        e.close_reason != nullptr ? fmt::format("'{}'", e.close_reason) : "NULL"));
  }
  // The event carries no rule id and its rule_name 'x' matches no rule, so a flap can reach its
  // rule only through the instance.
  void flapStart(int64_t instance, int64_t ago_ms) {
    exec(fmt::format(
        "INSERT INTO alert_event (instance_id, rule_name, entity_label, ts, kind) VALUES "
        "({}, 'x', 'x', {}, 'flap_start')",
        instance, kNow - ago_ms));
  }
  // A failed read is recorded with its error text and comes back as an empty list, so callers
  // assert the size before they index.
  std::vector<RuleQuality> report() {
    Result<std::vector<RuleQuality>> r = Quality(*store_).AlertQuality(kNow);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<RuleQuality>{};
  }
};

TEST_F(QualityTest, NothingFiredNothingListed) { EXPECT_TRUE(report().empty()); }

TEST_F(QualityTest, FiguresOfOneRuleOverTheWindow) {
  episode({.host = 1,
           .started_ago_ms = 2 * kDayMS,
           .length_ms = 10 * kSecondMS,
           .notify_count = 2,
           .ack_after_ms = 4 * kSecondMS,
           .close_reason = "false_positive"});
  episode({.host = 1,
           .started_ago_ms = 3 * kDayMS,
           .length_ms = 20 * kSecondMS,
           .ack_after_ms = 8 * kSecondMS,
           .close_reason = "fixed"});
  episode({.host = 2,
           .started_ago_ms = kDayMS,
           .length_ms = 30 * kSecondMS,
           .notify_count = 1,
           .close_reason = ""});  // an empty code is no close by hand
  // The outlier separates median from mean: the middle pair of 10, 20, 30 and 1000 seconds
  // averages 25, whereas the mean would be 265.
  episode({.host = 2, .started_ago_ms = 4 * kDayMS, .length_ms = 1000 * kSecondMS});
  // Outside the window: neither the episode nor the flap counts.
  episode({.host = 2, .started_ago_ms = 31 * kDayMS, .notify_count = 50});
  flapStart(instanceOf(100, 1), kDayMS);
  flapStart(instanceOf(100, 2), 2 * kDayMS);
  flapStart(instanceOf(100, 2), 31 * kDayMS);

  std::vector<RuleQuality> rules = report();
  ASSERT_EQ(rules.size(), 1u);  // Disk and Quiet never fired
  const RuleQuality& q = rules[0];
  EXPECT_EQ(q.rule_id, 100);
  EXPECT_EQ(q.rule_name, "CPU");
  EXPECT_EQ(q.metric, "cpu.usage_pct");
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.fires, 4);
  EXPECT_EQ(q.hosts, 2);
  // 2 + 0 + 1 + 0; the 50 of the episode outside the window would show at once.
  EXPECT_EQ(q.notifications, 3);
  // The newest start belongs to the third episode inserted, so insertion order cannot produce this
  // value by chance.
  EXPECT_EQ(q.last_fired, kNow - kDayMS);
  EXPECT_EQ(q.acked, 2);
  EXPECT_EQ(q.closed, 2);
  EXPECT_EQ(q.false_positives, 1);
  EXPECT_EQ(q.flap_starts, 2);
  EXPECT_DOUBLE_EQ(q.median_duration_ms, 25'000);  // 10, 20, 30 and 1000 seconds
  EXPECT_DOUBLE_EQ(q.median_ack_ms, 6'000);        // 4 and 8 seconds
}

TEST_F(QualityTest, MediansOpenEpisodesAndRulesThatAreGone) {
  // Three episodes of 10, 20 and 1000 seconds: the middle one.
  for (int64_t seconds : {1000, 10, 20}) {
    // Inserted as 1000, 10, 20, so the median of 20 appears only if durations are ordered by
    // value; the middle row inserted is 10.
    episode({.rule = 200, .length_ms = seconds * kSecondMS});
  }
  // An open episode counts up to now.
  episode({.rule = 100, .started_ago_ms = 90 * kSecondMS, .length_ms = -1});
  // Episodes of a rule that was deleted are not listed.
  episode({.rule = 999}, instanceOf(300, 1));

  std::vector<RuleQuality> rules = report();
  ASSERT_EQ(rules.size(), 2u);
  // Looks rules up by id, leaving their order to the sorting tests.
  for (const RuleQuality& q : rules) {
    EXPECT_NE(q.rule_id, 999);
    if (q.rule_id == 200) {
      EXPECT_FALSE(q.enabled);
      EXPECT_DOUBLE_EQ(q.median_duration_ms, 20'000);
      EXPECT_DOUBLE_EQ(q.median_ack_ms, 0);
      EXPECT_EQ(q.closed, 0);
      EXPECT_EQ(q.false_positives, 0);
    } else {
      EXPECT_EQ(q.rule_id, 100);
      EXPECT_DOUBLE_EQ(q.median_duration_ms, 90'000);
    }
  }
}

TEST_F(QualityTest, FailureOfTheStatementIsWrapped) {
  // Dropped while the store is closed, so that the statement fails as it is prepared.
  close();
  exec("DROP TABLE alert_event");
  // The test relies on reopening the store not bringing the table back.
  open();
  Result<std::vector<RuleQuality>> r = Quality(*store_).AlertQuality(kNow);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(r.error().text().rfind("alert quality: ", 0), 0u) << r.error().text();
}

// Everything but fires and hosts keeps its zero default, so a test adds just the figures it needs.
RuleQuality rule(int64_t fires, int64_t hosts) {
  RuleQuality q;
  q.fires = fires;
  q.hosts = hosts;
  return q;
}

TEST(RuleQuality, DerivedFigures) {
  // Thirty days are 30/7 weeks, so 7 fires on one host give 7 * 7 / 30 = 1.63 a week.
  EXPECT_NEAR(rule(7, 1).FiresPerHostPerWeek(), 1.6333333, 1e-6);
  EXPECT_NEAR(rule(13, 1).FiresPerHostPerWeek(), 3.0333333, 1e-6);
  // Zero hosts count as one, which avoids a division by zero.
  EXPECT_DOUBLE_EQ(rule(6, 0).FiresPerHostPerWeek(), rule(6, 1).FiresPerHostPerWeek());
  RuleQuality q = rule(4, 1);
  EXPECT_DOUBLE_EQ(q.FalsePositivePct(), 0);
  EXPECT_DOUBLE_EQ(q.AckPct(), 0);
  q.closed = 3;
  q.false_positives = 1;
  q.acked = 1;
  EXPECT_NEAR(q.FalsePositivePct(), 33.333333, 1e-6);
  EXPECT_DOUBLE_EQ(q.AckPct(), 25);
  EXPECT_DOUBLE_EQ(rule(0, 0).AckPct(), 0);
}

// The verdict texts with their figures.
std::string busy(std::string_view per_week) {
  return fmt::format(
      "fires {} times a week on every host it watches — raise the threshold, widen the window, or "
      "require more violating samples",
      per_week);
}
// These helpers repeat judge's wording in full and the texts are compared exactly, so a change of
// wording there has to be made here too. Figures are passed as they should look after rounding:
// 33.33 as "33", 3.03 as "3.0".
std::string disowned(std::string_view pct) {
  return fmt::format("{}% of the times somebody closed this, they said the rule was wrong", pct);
}
std::string flaps(int n) {
  return fmt::format(
      "crossed the threshold back and forth {} times — it needs hysteresis, a recovery threshold "
      "below the firing one",
      n);
}
std::string ignored(int n) {
  return fmt::format(
      "sent {} notifications and nobody has ever acknowledged one; this rule is being ignored", n);
}
std::string brief(int seconds) {
  return fmt::format(
      "the typical firing period lasts {} seconds — over before anyone could act on it", seconds);
}

TEST(Judge, VerdictsAndTheirThresholds) {
  // Starts from one fire on one host, which earns no verdict, so whatever a case reports comes
  // from its own change.
  const auto with = [](auto change) {
    RuleQuality q = rule(1, 1);
    change(q);
    return q;
  };
  // Neighbouring cases bracket a limit from both sides. On one host 7 fires (1.63 a week) pass and
  // 13 (3.03) do not, while 13 spread over 5 hosts (0.61) pass again. Two closes are too few to
  // judge by, even with both of them wrong.
  struct {
    const char* name;
    RuleQuality q;
    bool ack_in_use;
    std::vector<std::string> want;
  } cases[] = {
      {"quiet", rule(1, 1), true, {}},
      {"7 fires on 1 host", rule(7, 1), false, {}},
      {"13 fires on 1 host", rule(13, 1), false, {busy("3.0")}},
      {"13 fires on 5 hosts", rule(13, 5), false, {}},
      {"2 closes, both wrong",
       with([](RuleQuality& q) { q.closed = q.false_positives = 2; }),
       false,
       {}},
      {"3 closes, 1 wrong",
       with([](RuleQuality& q) {
         q.closed = 3;
         q.false_positives = 1;
       }),
       false,
       {disowned("33")}},
      {"flaps", with([](RuleQuality& q) { q.flap_starts = 4; }), false, {flaps(4)}},
      {"ignored, acknowledgement not in use",
       with([](RuleQuality& q) {
         q.fires = 3;
         q.notifications = 9;
       }),
       false,
       {}},
      {"ignored",
       with([](RuleQuality& q) {
         // The median stays 0 here, and no verdict on short firing is expected: a zero median does
         // not count as short.
         q.fires = 3;
         q.notifications = 9;
       }),
       true,
       {ignored(9)}},
      {"ignored but 2 fires",
       with([](RuleQuality& q) {
         q.fires = 2;
         q.notifications = 9;
       }),
       true,
       {}},
      {"acknowledged once",
       with([](RuleQuality& q) {
         q.fires = 3;
         q.notifications = 9;
         // A single acknowledgement is enough to withhold the verdict.
         q.acked = 1;
       }),
       true,
       {}},
      {"short firing",
       with([](RuleQuality& q) {
         q.fires = 3;
         q.median_duration_ms = 12'400;
       }),
       false,
       {brief(12)}},
      {"a minute is not short",
       with([](RuleQuality& q) {
         q.fires = 3;
         // The limit itself is excluded: exactly 60,000 ms draws no verdict.
         q.median_duration_ms = 60'000;
       }),
       false,
       {}},
      {"every verdict, in order",
       with([](RuleQuality& q) {
         // 20 * 7 / 30 = 4.67 a week, shown as 4.7. The expected list also fixes the order in
         // which judge appends.
         q.fires = 20;
         q.closed = 3;
         q.false_positives = 3;
         q.flap_starts = 1;
         q.notifications = 5;
         q.median_duration_ms = 5'000;
       }),
       true,
       {busy("4.7"), disowned("100"), flaps(1), ignored(5), brief(5)}},
  };
  // Taken by mutable reference because judge appends to the verdicts in place; judging a case
  // twice would double them.
  for (auto& c : cases) {
    judge(c.q, c.ack_in_use);
    EXPECT_EQ(c.q.verdicts, c.want) << c.name;
    EXPECT_EQ(c.q.NeedsTuning(), !c.want.empty()) << c.name;
  }
}

TEST_F(QualityTest, AcknowledgementInUseIsJudgedAcrossTheReport) {
  // CPU: 3 notified fires, never acknowledged; Disk: acknowledged once.
  for (int i = 0; i < 3; ++i) episode({.rule = 100, .length_ms = kDayMS / 2, .notify_count = 1});
  std::vector<RuleQuality> alone = report();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(alone[0].verdicts.empty());

  // One acknowledgement on Disk, though that rule is disabled, marks acknowledgement as in use for
  // the whole report. CPU's unchanged rows now earn the verdict.
  episode({.rule = 200, .length_ms = kDayMS / 2, .ack_after_ms = kSecondMS});
  std::vector<RuleQuality> both = report();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].rule_id, 100);
  EXPECT_EQ(both[0].verdicts, std::vector<std::string>{ignored(3)});
  EXPECT_TRUE(both[1].verdicts.empty());
}

RuleQuality named(const char* name, int64_t fires, int64_t hosts, size_t verdicts) {
  RuleQuality q = rule(fires, hosts);
  q.rule_name = name;
  // Ordering looks at how many verdicts there are, not at their text, so a filler serves.
  q.verdicts.assign(verdicts, "v");
  return q;
}

std::vector<std::string> order(std::vector<RuleQuality> rules) {
  sortQuality(rules);
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const RuleQuality& q : rules) out.push_back(q.rule_name);
  return out;
}

// Each row but the last is decided by a later key than could be seen from fires alone: 10 fires on
// one host beat 20 on four, as 10 is above 5 per host. Both directions are checked, since a sort
// needs equal rules to be worse neither way.
TEST(QualityWorse, OrderingKeys) {
  struct {
    RuleQuality a, b;
    bool a_worse, b_worse;
  } cases[] = {
      {named("tuned", 1, 1, 1), named("fine", 50, 1, 0), true, false},
      {named("two", 1, 1, 2), named("one", 50, 1, 1), true, false},
      {named("often", 10, 1, 0), named("spread", 20, 4, 0), true, false},
      {named("more", 8, 2, 0), named("fewer", 4, 1, 0), true, false},  // the same rate
      {named("same", 4, 1, 0), named("same", 4, 1, 0), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qualityWorse(c.a, c.b), c.a_worse) << c.a.rule_name << " / " << c.b.rule_name;
    EXPECT_EQ(qualityWorse(c.b, c.a), c.b_worse) << c.b.rule_name << " / " << c.a.rule_name;
  }
}

// "tie a" and "tie b" agree on every key, so only a stable sort guarantees their input order.
TEST(QualityWorse, SortPutsTheRulesToTuneFirstAndKeepsTies) {
  EXPECT_EQ(
      order({named("fine", 50, 1, 0), named("one verdict", 90, 1, 1),
             named("two verdicts", 1, 1, 2), named("tie a", 5, 1, 0), named("tie b", 5, 1, 0),
             named("busy", 20, 1, 0)}),
      (std::vector<std::string>{"two verdicts", "one verdict", "fine", "busy", "tie a", "tie b"}));
  EXPECT_TRUE(order({}).empty());
}

TEST(SummariseQuality, Totals) {
  QualitySummary none = SummariseQuality({});
  EXPECT_EQ(none.rules, 0);
  EXPECT_EQ(none.fires, 0);
  EXPECT_EQ(none.window_days, 30);
  EXPECT_DOUBLE_EQ(none.NoisePct(), 0);

  // Only a and b have verdicts, so 30 + 10 of the 80 fires make 50 percent. Rule d never fired but
  // still counts as listed.
  QualitySummary s = SummariseQuality(
      {named("a", 30, 1, 2), named("b", 10, 1, 1), named("c", 40, 1, 0), named("d", 0, 1, 0)});
  EXPECT_EQ(s.rules, 4);
  EXPECT_EQ(s.need_tuning, 2);
  EXPECT_EQ(s.fires, 80);
  EXPECT_EQ(s.fires_from_top, 40);
  EXPECT_EQ(s.window_days, 30);
  EXPECT_DOUBLE_EQ(s.NoisePct(), 50);
}

}  // namespace
}  // namespace quillfern::store
