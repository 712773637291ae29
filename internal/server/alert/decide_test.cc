/*
 * Checks the alert decision machine against fixed inputs: state transitions, episodes,
 * suppression, acknowledgement, snooze and re-open guard, flap detection, and the window and
 * severity helpers beneath them. A Given holds a full set of inputs with a quiet baseline; a test
 * bends it through chained setters or direct field writes and calls decide(), which passes
 * everything to Decide. Single decisions are mostly checked from tables, whose rows carry a name
 * or input to identify a failure. Multi-tick behaviour goes through replay, which writes each
 * outcome back with ApplyOutcome and updates the episode start before the next tick, since Decide
 * itself remembers nothing.
 */
#include "internal/server/alert/decide.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

namespace quillfern::alert {
namespace {

using model::AlertInstance;
using model::AlertRule;

// The clock is a constant, so every time in the tests is an offset from it and limits can be
// tested to the exact millisecond.
constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kSec = 1000;

// A window of the given severities ("warn warn ok"), one sample a tick apart, ending before now.
std::string win(std::string_view sevs) {
  // The names are collected first because a sample's time depends on how many follow it: three
  // names get now minus 90, 60 and 30 s, so the last one matches the baseline's last_sample_at.
  // The value is 1 whatever the severity; the tests still expect "crit crit" to count as two
  // critical samples, so stored verdicts are taken as they are and not judged again. An empty
  // string gives "[]".
  Window w;
  std::istringstream in{std::string(sevs)};
  std::vector<std::string> names;
  for (std::string s; in >> s;) names.push_back(s);
  for (size_t i = 0; i < names.size(); ++i) {
    const auto back = static_cast<int64_t>(names.size() - i);
    w.entries.push_back({kNow - back * 30 * kSec, 1, names[i]});
  }
  return w.JSON();
}

// A decision's inputs: a rule with warn 80/75 and crit 90/85 over 3 of 5 samples stepping down
// after 2 clean ones, no grace; an instance known for a day with a sample 30 s ago; a fresh
// sample at now.
struct Given {
  AlertRule rule;
  AlertInstance inst;
  Sample sample;
  DecideContext ctx;

  // The baseline is an "ok" instance with an empty window, no open episode and a harmless value of
  // 50, so a test only states what differs from that.
  Given() {
    rule.id = 7;
    rule.name = "CPU usage";
    rule.metric = "cpu.usage_pct";
    rule.samples = 5;
    rule.violating_samples = 3;
    rule.dealerting_samples = 2;
    rule.warn_threshold = 80;
    rule.warn_recovery = 75;
    rule.crit_threshold = 90;
    rule.crit_recovery = 85;
    // Set to zero explicitly because an unset grace counts as 600 s, as NewInstanceGrace shows.
    // The discovery time a day back would be past that as well.
    rule.new_instance_grace_seconds = 0;
    inst.id = 1;
    inst.rule_id = 7;
    inst.state = "ok";
    inst.previous_state = "";
    inst.discovered_at = kNow - 86400 * kSec;
    inst.state_since = kNow - 600 * kSec;
    // Must stay older than sample.ts: a sample that is not newer than this is not judged and the
    // state is merely held.
    inst.last_sample_at = kNow - 30 * kSec;
    sample.present = true;
    sample.value = 50;
    sample.ts = kNow;
    ctx.now = kNow;
    ctx.interval_ms = 30 * kSec;
  }
  // The defaults also reset the window and the recovery count, so a second call on the same Given
  // starts that part afresh. The episode, the sample and the acknowledgement, snooze and close
  // columns survive, which matters where a test reuses g. The returned reference may point into a
  // temporary Given(); the tables copy it while the temporary still lives.
  Given& from(std::string state, std::string window = "[]", int dealert = 0) {
    inst.state = std::move(state);
    inst.sample_window = std::move(window);
    inst.dealert_count = dealert;
    return *this;
  }
  // The instance has an open episode that started at start.
  Given& episode(int64_t start = kNow - 300 * kSec) {
    // The id and the start time are set together, but only the start time tells Decide that an
    // episode is open; AutoResolveNeedsAnOpenEpisode checks that an id alone does not count.
    inst.current_episode_id = 40;
    ctx.episode_started_at = start;
    return *this;
  }
  Given& value(double v) {
    sample.value = v;
    return *this;
  }
  // The last sample lies age_ms back and no new one came.
  Given& silent(int64_t age_ms) {
    // The age is measured from kNow, not from ctx.now. silent(kNow) therefore gives a
    // last_sample_at of 0, the mark of an instance that has never reported.
    inst.last_sample_at = kNow - age_ms;
    sample.present = false;
    return *this;
  }
  Outcome decide() const { return Decide(rule, inst, sample, ctx); }
};

// The defaults mean that no episode opens or closes, so a row that leaves them out still asserts
// that.
struct Want {
  const char* state;
  const char* reason;
  bool opens = false;
  bool closes = false;
  const char* resolution = "";
};

// Uses EXPECT rather than ASSERT so that one failing row reports every wrong field and the rows
// after it still run. The outcome's fields are std::string, so comparing them with the literals
// compares text, not pointers.
void expectOutcome(const Outcome& o, const Want& w, const std::string& name) {
  EXPECT_EQ(o.state, w.state) << name;
  EXPECT_EQ(o.reason, w.reason) << name;
  EXPECT_EQ(o.open_episode, w.opens) << name;
  EXPECT_EQ(o.close_episode, w.closes) << name;
  EXPECT_EQ(o.resolution, w.resolution) << name;
}

// The instance of g runs through values, one tick apart, as the evaluator would run it: the
// outcome applied, the episode opened and closed by its flags. Returns the outcomes.
std::vector<Outcome> replay(Given& g, const std::vector<std::optional<double>>& values) {
  std::vector<Outcome> out;
  for (const auto& v : values) {
    // Time moves before the decision, so the first value is judged 30 s after the ctx.now the
    // caller set. Tests that want the first tick at kNow set ctx.now to kNow minus 30 s
    // beforehand. An empty optional is a tick on which no sample came.
    g.ctx.now += 30 * kSec;
    g.sample.present = v.has_value();
    g.sample.value = v.value_or(0);
    g.sample.ts = g.ctx.now;
    Outcome o = g.decide();
    ApplyOutcome(g.inst, o);
    // ApplyOutcome does not touch the context, so the episode start is carried over here; without
    // it the next tick would not know that an episode is open. g keeps its final state, so a
    // second replay continues where the first stopped.
    if (o.open_episode) g.ctx.episode_started_at = g.ctx.now;
    if (o.close_episode) g.ctx.episode_started_at = 0;
    out.push_back(std::move(o));
  }
  return out;
}

// The rows of the transition table, in its order.
TEST(Decide, Transitions) {
  struct {
    const char* name;
    Given given;
    Want want;
  } cases[] = {
      {"auto-resolve past the limit",
       [] {
         // Rows that change the rule or the surroundings are built in a lambda, because the
         // chained setters reach only the instance, the sample and the episode start.
         Given g;
         g.rule.auto_resolve_after_seconds = 600;
         // The value 95 still breaches, so this row also shows that auto-resolve comes before the
         // sample is judged. The extra 999 ms checks the rounding: an age of 3600.999 s is
         // reported as 3600s.
         g.from("critical", win("crit crit crit")).episode(kNow - 3600 * kSec - 999).value(95);
         return g;
       }(),
       {"ok", "firing for 3600s, which is past the 600s auto-resolve limit", false, true,
        "auto_resolve"}},
      {"never reported",
       Given().from("critical").silent(kNow),
       {"critical", "never reported since registration"}},
      {"no data, keep_last",
       [] {
         Given g;
         g.rule.no_data_policy = "keep_last";
         // With a 30 s interval the no-data limit is 75 s, so 100 s of silence is past it and the
         // policy decides; 60 s, used in other rows, is still inside it.
         g.from("warning", win("warn warn warn")).silent(100 * kSec);
         return g;
       }(),
       {"warning", "no data, policy=keep_last: holding warning"}},
      {"no data, ok from firing",
       [] {
         Given g;
         g.rule.no_data_policy = "ok";
         g.from("critical", win("crit crit crit")).episode().silent(100 * kSec);
         return g;
       }(),
       {"ok", "no data, policy=ok: treated as recovered", false, true, "recovered"}},
      {"no data, alert from ok",
       Given().silent(100 * kSec),
       {"no_data", "no sample for 100s", true}},
      {"no data, alert from pending",
       Given().from("pending", win("warn")).silent(100 * kSec),
       {"no_data", "no sample for 100s", true}},
      {"no data, alert from critical continues",
       Given().from("critical", win("crit crit crit")).episode().silent(100 * kSec),
       {"no_data", "no sample for 100s"}},
      {"no data, unreachable under down parents",
       [] {
         Given g;
         g.rule.metric = "host.reachable";
         g.ctx.reachability_rule = true;
         g.ctx.parents_down = true;
         // The instance already fires with an open episode, so the move from "no_data" to
         // "unreachable" continues that episode and opens none.
         g.from("no_data").episode().silent(100 * kSec);
         return g;
       }(),
       {"unreachable",
        "no sample for 100s; every parent is down, so this is unreachable rather than down"}},
      {"sample not newer",
       [] {
         Given g;
         g.from("warning", win("warn warn warn")).value(10);
         // A value of 10 would count as a clean sample, but its time equals last_sample_at, so it
         // is a repeat: it is neither judged nor counted towards recovery.
         g.sample.ts = g.inst.last_sample_at;
         return g;
       }(),
       {"warning", "no new sample this tick, still inside the no-data tolerance"}},
      {"sample absent inside the limit",
       Given().from("pending", win("warn")).silent(60 * kSec),
       {"pending", "no new sample this tick, still inside the no-data tolerance"}},
      {"ok stays ok", Given(), {"ok", "0/1 violating (need 3): [ok]"}},
      {"ok to pending", Given().value(82), {"pending", "1/1 violating (need 3): [warn]"}},
      {"ok to warning opens",
       Given().from("ok", win("warn warn")).value(82),
       {"warning", "3/3 violating (need 3): [warn warn warn]", true}},
      {"ok to critical opens",
       Given().from("ok", win("crit crit")).value(95),
       {"critical", "3/3 violating (need 3): [crit crit crit]", true}},
      {"pending holds while a breach is left",
       Given().from("pending", win("warn")),
       {"pending", "1/2 violating (need 3): [warn ok]"}},
      {"pending to ok once the last breach leaves",
       Given().from("pending", win("warn ok ok ok ok")),
       {"ok", "0/5 violating (need 3): [ok ok ok ok ok]"}},
      {"pending to warning opens",
       Given().from("pending", win("warn warn")).value(95),
       {"warning", "3/3 violating (need 3): [warn warn crit]", true}},
      {"no_data to ok closes",
       Given().from("no_data").episode(),
       {"ok", "0/1 violating (need 3): [ok]", false, true, "recovered"}},
      {"unreachable to critical continues",
       Given().from("unreachable", win("crit crit")).episode().value(95),
       {"critical", "3/3 violating (need 3): [crit crit crit]"}},
      {"no_data to pending keeps the episode",
       Given().from("no_data").episode().value(82),
       {"pending", "1/1 violating (need 3): [warn]"}},
      {"warning escalates",
       Given().from("warning", win("crit crit warn")).episode().value(95),
       {"critical", "escalating: 3 critical samples in [crit crit warn crit]"}},
      {"warning still firing",
       Given().from("warning", win("warn crit")).episode().value(82),
       {"warning", "still firing: 3/3 at warn or worse"}},
      {"warning recovering",
       Given().from("warning", win("warn warn ok ok")).episode().value(70),
       {"warning", "recovering: 1/2 clean samples"}},
      {"warning recovered",
       Given().from("warning", win("warn warn ok ok"), 1).episode().value(70),
       {"ok", "recovered: 2 consecutive samples past the recovery threshold", false, true,
        "recovered"}},
      {"warning in the hysteresis band",
       Given().from("warning", win("warn warn ok ok"), 1).episode().value(78),
       {"warning", "inside the hysteresis band at 78.00: holding warning"}},
      {"critical still firing",
       Given().from("critical", win("crit crit")).episode().value(91),
       {"critical", "still firing: 3/3 at crit or worse"}},
      {"critical recovering",
       Given().from("critical", win("crit crit ok ok")).episode().value(80),
       {"critical", "recovering: 1/2 clean samples"}},
      {"critical recovered to warning",
       Given().from("critical", win("crit crit ok ok"), 1).episode().value(80),
       {"warning", "recovered: 2 consecutive samples past the recovery threshold"}},
      {"critical recovered to ok without a warning threshold",
       [] {
         Given g;
         // With no warning threshold there is no "warning" to step down to, so the second clean
         // sample takes "critical" straight to "ok" and ends the episode. The row before this one
         // has both thresholds and stops at "warning".
         g.rule.warn_threshold.reset();
         g.rule.warn_recovery.reset();
         g.from("critical", win("crit crit ok ok"), 1).episode().value(80);
         return g;
       }(),
       {"ok", "recovered: 2 consecutive samples past the recovery threshold", false, true,
        "recovered"}},
      {"critical in the hysteresis band",
       Given().from("critical", win("crit crit ok ok"), 1).episode().value(88),
       {"critical", "inside the hysteresis band at 88.00: holding critical"}},
      {"suppress_detect holds a critical instance in ok",
       [] {
         Given g;
         g.ctx.maintenance = "suppress_detect";
         g.from("critical", win("crit crit")).episode().value(95);
         return g;
       }(),
       {"ok", "held in ok: maintenance window in suppress_detect mode", false, true, "recovered"}},
      {"suppress_detect leaves an unchanged row alone",
       [] {
         Given g;
         g.ctx.maintenance = "suppress_detect";
         // After 60 s of silence there is no newer sample to decide on, so the instance is held as
         // it is, even under suppress_detect. The previous row has a fresh sample and is forced to
         // "ok".
         g.from("critical", win("crit crit")).episode().silent(60 * kSec);
         return g;
       }(),
       {"critical", "no new sample this tick, still inside the no-data tolerance"}},
  };
  // Three rows share the window [warn warn ok ok] under a 3 of 5 rule. A value of 70 leaves two
  // breaches, too few to keep firing, and lies below the recovery level 75, so it counts as clean:
  // 1/2 holds "warning", and with one already counted 2/2 gives "ok". A value of 78 lies between
  // 75 and 80, so it neither breaches nor counts as clean and the state holds.
  for (const auto& c : cases) expectOutcome(c.given.decide(), c.want, c.name);
}

TEST(Decide, IgnorePolicySkipsTheInstance) {
  Given g;
  g.rule.no_data_policy = "ignore";
  g.from("critical", win("crit crit crit")).silent(100 * kSec);
  const Outcome o = g.decide();
  EXPECT_TRUE(o.skip);
  EXPECT_EQ(o.reason, "no data, policy=ignore");
  EXPECT_EQ(o.state, "critical");
  EXPECT_FALSE(o.close_episode);
  // The outcome goes into a copy so that it can be compared with the untouched instance: a skipped
  // outcome must leave the row as it was, window included.
  AlertInstance after = g.inst;
  ApplyOutcome(after, o);
  EXPECT_EQ(after.state, "critical");
  EXPECT_EQ(after.sample_window, g.inst.sample_window);
}

TEST(Decide, StartsFromTheStoredInstance) {
  Given g;
  g.from("warning", win("warn warn ok ok"), 0).episode().value(70);
  g.inst.previous_state = "pending";
  // Each decision shifts the history left and puts its own bit in bit 0. Nothing changes state
  // here, so a 0 comes in and 101 becomes 1010.
  g.inst.flap_buffer = 0b101;
  g.inst.last_value = 81;
  const Outcome o = g.decide();
  EXPECT_EQ(o.state, "warning");
  EXPECT_FALSE(o.changed);
  EXPECT_EQ(o.previous_state, "pending");
  EXPECT_EQ(o.state_since, g.inst.state_since);
  EXPECT_EQ(o.dealert_count, 1);
  EXPECT_EQ(o.flap_buffer, 0b1010u);
  EXPECT_EQ(o.last_value, 70);
  EXPECT_EQ(o.last_sample_at, kNow);
  EXPECT_EQ(o.window.Len(), 5u);

  // The stored previous_state is still "pending" from above. A real change must replace it with
  // the state being left, "ok", and restart state_since at now, whereas the unchanged decision
  // before carried both over.
  g.value(95).from("ok", win("crit crit"));
  const Outcome up = g.decide();
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(up.previous_state, "ok");
  EXPECT_EQ(up.state_since, kNow);
}

TEST(Decide, SuppressionFlagsOnEveryPath) {
  // A host that is down suppresses ordinary rules but not the reachability rule, which is the one
  // that reports on the host itself. Parents that are down do suppress the reachability rule.
  struct {
    const char* name;
    std::string maintenance;
    bool host_down, parents_down, reachability;
    bool want_maintenance, want_dependency;
  } cases[] = {
      {"none", "", false, false, false, false, false},
      {"suppress_notify", "suppress_notify", false, false, false, true, false},
      {"host down", "", true, false, false, false, true},
      {"host down, reachability rule", "", true, false, true, false, false},
      {"parents down, reachability rule", "", false, true, true, false, true},
  };
  for (const auto& c : cases) {
    // Every row runs twice, once with a fresh sample and once on the early path of an instance
    // that never reported, because the flags must be set whichever way Decide returns.
    for (bool silent : {false, true}) {
      Given g;
      g.from("critical", win("crit crit")).episode().value(95);
      if (silent) g.silent(kNow);  // the never-reported path
      g.ctx.maintenance = c.maintenance;
      g.ctx.host_down = c.host_down;
      g.ctx.parents_down = c.parents_down;
      g.ctx.reachability_rule = c.reachability;
      const Outcome o = g.decide();
      EXPECT_EQ(o.suppressed_by_maintenance, c.want_maintenance) << c.name;
      EXPECT_EQ(o.suppressed_by_dependency, c.want_dependency) << c.name;
      // suppress_notify only marks the outcome; detection goes on and the instance stays critical,
      // unlike under suppress_detect.
      if (c.maintenance == "suppress_notify" && !silent) {
        EXPECT_EQ(o.state, "critical");
      }
    }
  }
}

TEST(Decide, NoDataLimit) {
  // The limit is no_data_after_seconds when that is positive and otherwise 2.5 times the interval,
  // and the silence must exceed it. A 60 s interval gives 150 s, so 150000 ms is still held; a
  // limit of 200 s holds at 150000 ms and gives "no_data" at 200001 ms.
  struct {
    int64_t age_ms;
    std::optional<int64_t> after_seconds;
    int64_t interval_ms;
    const char* want;
  } cases[] = {
      {75000, std::nullopt, 30000, "pending"},  // exactly 2.5 intervals is still data
      {75001, std::nullopt, 30000, "no_data"},
      {75001, 0, 30000, "no_data"},         // 0 falls back to the interval
      {75001, -5, 30000, "no_data"},        // so does a negative limit
      {75000, std::nullopt, 0, "pending"},  // no interval: 30 s
      {150000, 200, 30000, "pending"},
      {200001, 200, 30000, "no_data"},
      {150000, std::nullopt, 60000, "pending"},
  };
  for (const auto& c : cases) {
    Given g;
    g.from("pending", win("warn"));
    g.rule.no_data_after_seconds = c.after_seconds;
    g.ctx.interval_ms = c.interval_ms;
    g.silent(c.age_ms);
    EXPECT_EQ(g.decide().state, c.want) << c.age_ms << " " << c.interval_ms;
  }
}

TEST(Decide, NeverReportedWaitsForever) {
  Given g;
  g.from("ok").silent(kNow);
  // A year of silence would be past any limit used here, yet a last_sample_at of 0 means there is
  // no last sample to measure from. The no-data policy is not consulted, so even "ignore" does not
  // skip.
  g.ctx.now = kNow + int64_t{365} * 86400 * kSec;
  for (const char* policy : {"alert", "ok", "ignore", "keep_last"}) {
    g.rule.no_data_policy = policy;
    const Outcome o = g.decide();
    EXPECT_EQ(o.state, "ok") << policy;
    EXPECT_FALSE(o.skip) << policy;
    EXPECT_EQ(o.reason, "never reported since registration") << policy;
  }
}

TEST(Decide, AutoResolveNeedsAnOpenEpisode) {
  Given g;
  g.rule.auto_resolve_after_seconds = 600;
  g.from("critical", win("crit crit")).value(95);
  g.inst.current_episode_id = 40;  // an id whose episode is not open
  EXPECT_EQ(g.decide().state, "critical");
  // The limit is inclusive: an episode 599 s old goes on and one exactly 600 s old is resolved. A
  // limit of 0, tried last with the same old episode, turns auto-resolve off.
  g.episode(kNow - 599 * kSec);
  EXPECT_EQ(g.decide().state, "critical");
  g.episode(kNow - 600 * kSec);
  EXPECT_EQ(g.decide().resolution, "auto_resolve");
  g.rule.auto_resolve_after_seconds = 0;
  EXPECT_EQ(g.decide().state, "critical");
}

TEST(Decide, NewInstanceGrace) {
  // An unset grace means 600 s, while zero and negative values mean none. An instance found 60 s
  // ago has 540 s left, and at exactly 600 s the grace is over. The last row needs saturating
  // arithmetic: the end of the grace is pinned to the largest 64-bit value, and
  // 9223372036854775807 minus kNow is 9223370236854775807 ms, reported as 9223370236854775s. Plain
  // addition would overflow.
  struct {
    std::optional<int64_t> grace;
    int64_t discovered_ago_s;
    const char* want_state;
    const char* want_reason;
  } cases[] = {
      {600, 60, "ok", "held in ok: 600s new-instance grace has 540s left"},
      {std::nullopt, 60, "ok", "held in ok: 600s new-instance grace has 540s left"},
      {600, 600, "pending", "1/1 violating (need 3): [warn]"},
      {0, 0, "pending", "1/1 violating (need 3): [warn]"},
      {-30, 0, "pending", "1/1 violating (need 3): [warn]"},
      {std::numeric_limits<int64_t>::max(), 0, "ok",
       "held in ok: 9223372036854775807s new-instance grace has 9223370236854775s left"},
  };
  for (const auto& c : cases) {
    Given g;
    g.rule.new_instance_grace_seconds = c.grace;
    g.inst.discovered_at = kNow - c.discovered_ago_s * kSec;
    const Outcome o = g.value(82).decide();
    EXPECT_EQ(o.state, c.want_state) << c.discovered_ago_s;
    EXPECT_EQ(o.reason, c.want_reason) << c.discovered_ago_s;
    // The sample of 82 is not kept either, so breaches seen during the grace do not count towards
    // firing once it ends.
    if (o.state == "ok") {
      EXPECT_EQ(o.window.Len(), 0u);
    }
  }
}

TEST(Decide, OneBreachingSampleFiresAtOnce) {
  Given g;
  g.rule.samples = 1;
  g.rule.violating_samples = 1;
  g.rule.dealerting_samples = 1;
  Outcome o = g.value(82).decide();
  EXPECT_EQ(o.state, "warning");
  EXPECT_TRUE(o.open_episode);
  ApplyOutcome(g.inst, o);
  // ApplyOutcome opens no episode, so the test does it by hand; otherwise the return to "ok" below
  // would have none to close.
  g.episode();
  g.inst.last_sample_at = kNow;
  // The second sample must be newer than the first, or the instance would be held in "warning"
  // instead of recovering.
  g.sample.ts = kNow + 30 * kSec;
  g.ctx.now = kNow + 30 * kSec;
  o = g.value(10).decide();
  EXPECT_EQ(o.state, "ok");
  EXPECT_TRUE(o.close_episode);
}

// Breaches and recovery levels by direction: an "ok" instance's verdict on one sample, and a
// firing instance whose window no longer holds enough breaches.
TEST(Decide, DirectionsAndRecoveryLevels) {
  // Thresholds are inclusive and recovery levels are not: with 80 and 75, a value of 80 breaches,
  // 75 is not yet clean and 74.9 is. "below" mirrors this with 5 and 8. For "outside" with 10, 90
  // and a recovery level of 15, the level acts on the low side, where 15 is not clean, while 89.99
  // already is. NaN is neither a breach nor clean.
  struct {
    const char* direction;
    std::optional<double> warn, warn_hi, warn_rec, crit, crit_rec;
    const char* firing;  // the firing state that is judged for recovery
    double value;
    bool breaches;  // an "ok" instance turns "pending"
    bool clean;     // a firing instance counts a clean sample
  } cases[] = {
      {"above", 80, {}, 75, {}, {}, "warning", 78, false, false},
      {"above", 80, {}, 75, {}, {}, "warning", 75, false, false},
      {"above", 80, {}, 75, {}, {}, "warning", 74.9, false, true},
      {"above", 80, {}, 75, {}, {}, "warning", 80, true, false},
      {"above", 80, {}, {}, {}, {}, "warning", 79.9, false, true},  // no level: the threshold
      {"below", {}, {}, {}, 5, 8, "critical", 5, true, false},
      {"below", {}, {}, {}, 5, 8, "critical", 8, false, false},
      {"below", {}, {}, {}, 5, 8, "critical", 8.01, false, true},
      {"outside", 10, 90, 15, {}, {}, "warning", 10, true, false},
      {"outside", 10, 90, 15, {}, {}, "warning", 90, true, false},
      {"outside", 10, 90, 15, {}, {}, "warning", 15, false, false},
      {"outside", 10, 90, 15, {}, {}, "warning", 50, false, true},
      {"outside", 10, 90, 15, {}, {}, "warning", 89.99, false, true},
      {"sideways", 80, {}, 75, {}, {}, "warning", 80, true, false},  // any other: above
      {"above", 80, {}, 75, {}, {}, "warning", std::nan(""), false, false},
  };
  for (const auto& c : cases) {
    Given g;
    g.rule.direction = c.direction;
    g.rule.warn_threshold = c.warn;
    g.rule.warn_threshold_hi = c.warn_hi;
    g.rule.warn_recovery = c.warn_rec;
    g.rule.crit_threshold = c.crit;
    g.rule.crit_recovery = c.crit_rec;
    const std::string name = std::string(c.direction) + " " + std::to_string(c.value);
    const Outcome fresh = g.value(c.value).decide();
    EXPECT_EQ(fresh.state, c.breaches ? "pending" : "ok") << name;

    // Four "ok" entries leave at most one breach after the new sample, fewer than the three needed
    // to keep firing, so the result rests on whether this value is clean. The recovery count
    // starts at 0, hence the "1/2" looked for below.
    g.from(c.firing, win("ok ok ok ok")).episode();
    const Outcome firing = g.decide();
    EXPECT_EQ(firing.state, c.firing) << name;
    EXPECT_EQ(firing.reason.starts_with("recovering: 1/2"), c.clean) << name << firing.reason;
  }
}

TEST(Decide, NotANumberNeverBreachesNorRecovers) {
  Given g;
  g.value(std::nan(""));
  Outcome o = g.from("ok").decide();
  EXPECT_EQ(o.reason, "0/1 violating (need 3): [ok]");
  // One clean sample is already counted. NaN compares false with every level, so it does not add a
  // second one, and like any value that is not clean it puts the count back to 0.
  g.from("warning", win("warn warn ok ok"), 1).episode();
  o = g.decide();
  EXPECT_EQ(o.state, "warning");
  EXPECT_EQ(o.reason, "inside the hysteresis band at NaN: holding warning");
  EXPECT_EQ(o.dealert_count, 0);
  // A single NaN empties the whole stored text, so the verdicts before it are lost too and the
  // next tick starts from an empty window.
  EXPECT_EQ(o.window.JSON(), "[]");  // not storable as JSON
}

TEST(Decide, Guard) {
  Given g;
  g.rule.guard_metric = "cpu.iowait_pct";
  g.rule.guard_warn_threshold = 20;
  // No guard value: never leaves ok.
  Outcome o = g.from("ok").value(99).decide();
  EXPECT_EQ(o.reason, "0/1 violating (need 3): [ok]");

  // The guard must hold for a sample to count, and its threshold is inclusive: 20 holds and 19
  // does not. At 19 the value 99 counts as "ok", the window becomes [crit crit ok], and two
  // breaches out of three needed give "pending". With a critical guard of 50 and a value of 30
  // only the warning guard holds, so the sample is a "warn" and [crit crit warn] gives "warning".
  struct {
    std::string direction;
    std::optional<double> crit;
    double guard;
    const char* want;
  } cases[] = {
      {"", {}, 20, "critical"},  // the warning threshold stands in for crit
      {"", {}, 19, "pending"},
      {"above", 50, 30, "warning"},  // crit guard fails, warn guard holds
      {"below", {}, 20, "critical"},
      {"outside", {}, 21, "pending"},
  };
  for (const auto& c : cases) {
    g.rule.guard_direction = c.direction;
    g.rule.guard_crit_threshold = c.crit;
    g.sample.guard_present = true;
    g.sample.guard_value = c.guard;
    EXPECT_EQ(g.from("ok", win("crit crit")).value(99).decide().state, c.want)
        << c.direction << " " << c.guard;
  }

  // A firing instance whose guard stops holding counts clean samples while its value breaches.
  g.rule.guard_direction = "";
  // The table above shares g, so the guard settings left by its last row are put back before the
  // next check.
  g.rule.guard_crit_threshold.reset();
  g.sample.guard_value = 5;
  o = g.from("critical", win("crit crit ok ok")).episode().value(99).decide();
  EXPECT_EQ(o.reason, "recovering: 1/2 clean samples");
}

TEST(Decide, SeverityCap) {
  // A state ranked above the cap is brought down to it, so "crit crit" followed by 95 gives
  // "warning" under a "warning" cap and "ok" under an "ok" cap. Text that is no alert state has to
  // be ignored rather than ranked: stateRank gives it 0, the same as "ok", which would keep the
  // instance from ever firing.
  struct {
    const char* cap;
    const char* window;
    double value;
    const char* want;
  } cases[] = {
      {"warning", "crit crit", 95, "warning"},
      {"warning", "warn warn", 82, "warning"},
      {"warning", "", 82, "pending"},
      {"pending", "crit crit", 95, "pending"},
      {"ok", "crit crit", 95, "ok"},
      {"critical", "crit crit", 95, "critical"},
      {"Warning", "crit crit", 95, "critical"},  // not a state: ignored
      {"high", "crit crit", 95, "critical"},
      {"high", "", 82, "pending"},
  };
  for (const auto& c : cases) {
    Given g;
    g.rule.severity_cap = c.cap;
    EXPECT_EQ(g.from("ok", win(c.window)).value(c.value).decide().state, c.want)
        << c.cap << " " << c.window;
  }
}

// A critical instance with a warning threshold steps down to "warning" first, then to "ok".
TEST(Decide, CriticalStepsDownThroughWarning) {
  Given g;
  g.from("critical", win("crit crit crit")).episode();
  g.ctx.now = kNow - 30 * kSec;
  // Trace, with c, w and o for crit, warn and ok: [c c c w] and [c c c w w] still hold three
  // crits. [c c w w w] holds two, and 80 is below the critical recovery level 85, so 1/2 is
  // counted. [c w w w w] makes it 2/2 and steps down, turning the warns into ok. The two values of
  // 70 then count 1/2 and 2/2. Had the warns stayed, four breaches would still hold "warning" at
  // the fifth tick.
  const std::vector<Outcome> out = replay(g, {80, 80, 80, 70, 70, 70});
  std::vector<std::string> states;
  states.reserve(out.size());
  for (const Outcome& o : out) states.push_back(o.state);
  // 80 is clean for crit and a warn breach; the crits hold the state until two are pushed out.
  EXPECT_EQ(states, (std::vector<std::string>{"critical", "critical", "critical", "warning",
                                              "warning", "ok"}));
  EXPECT_EQ(out[2].reason, "recovering: 1/2 clean samples");
  // On the step down every warn entry becomes ok; the crit entry stays.
  EXPECT_EQ(out[3].window.String(), "[crit ok ok ok ok]");
  // Stepping down to "warning" continues the same episode; only the return to "ok" closes it.
  EXPECT_FALSE(out[3].close_episode);
  EXPECT_TRUE(out[5].close_episode);
}

TEST(Decide, Lifecycle) {
  // The flags default to false, so a row names only what should end and also asserts that nothing
  // else does. An empty suffix matches any reason, so rows without one check the flags alone.
  struct Case {
    const char* name;
    Given given;
    bool clear_ack = false, clear_snooze = false, clear_close = false, snooze_expired = false,
         opens = false;
    const char* suffix = "";
  };
  // The window becomes [crit crit warn crit], whose three crits move "warning" to "critical".
  auto escalating = [] {
    Given g;
    g.from("warning", win("crit crit warn")).episode().value(95);
    return g;
  };
  // Each push stores a copy of g, so a block can go on changing g for its next row without
  // affecting the rows already added.
  std::vector<Case> cases;
  {
    Given g = escalating();
    g.inst.ack_at = kNow - 60 * kSec;
    g.inst.ack_sticky = false;
    cases.push_back({"non-sticky ack dropped by escalation", g, true, false, false, false, false,
                     "; acknowledgement dropped by escalation"});
    g.inst.ack_sticky = true;
    cases.push_back({"sticky ack survives escalation", g});
    // An expiry equal to now has already passed. Being sticky protects an acknowledgement from
    // escalation, not from its own expiry.
    g.inst.ack_expires_at = kNow;
    cases.push_back({"ack expired", g, true});
  }
  {
    Given g;
    g.from("warning", win("warn warn ok ok"), 1).episode().value(70);
    g.inst.ack_at = kNow - 60 * kSec;
    // The snooze has an hour left, so it is cleared because the instance returns to "ok";
    // snooze_expired stays false since it did not run out.
    g.inst.snooze_until = kNow + 3600 * kSec;
    cases.push_back({"ack and snooze end on ok", g, true, true});
  }
  {
    Given g;
    g.from("critical", win("crit crit")).episode().value(95);
    g.inst.snooze_until = kNow;
    cases.push_back({"snooze ends while firing", g, false, true, false, true});
    g.inst.snooze_until = kNow + 1;
    cases.push_back({"snooze still running", g});
    // A snooze that runs out while the instance is only pending is cleared in the same way, but
    // snooze_expired stays false, because that flag is kept for firing instances.
    g.from("pending", win("warn")).value(82);
    g.inst.snooze_until = kNow - 1;
    cases.push_back({"snooze ends while pending", g, false, true});
  }
  {
    Given g = escalating();  // closed at warning, turns critical
    g.inst.closed_at = kNow - 60 * kSec;
    g.inst.close_state = "warning";
    g.inst.reopen_not_before = kNow + 3600 * kSec;
    // The helper opened an episode, so it has to be removed here; with one still open, breaking
    // the guard would continue it instead of opening a new one.
    g.ctx.episode_started_at = 0;  // a close by hand ends the episode
    cases.push_back({"escalation breaks the guard", g, false, false, true, false, true,
                     "; re-open guard broken: critical is worse than warning at close"});
    g.rule.reopen_guard_break_on_escalation = false;
    cases.push_back({"guard not broken when the rule says so", g});
  }
  {
    Given g;
    g.from("ok", win("warn warn")).value(82);
    g.inst.closed_at = kNow - 60 * kSec;
    g.inst.close_state = "warning";
    g.inst.reopen_not_before = kNow + 3600 * kSec;
    cases.push_back({"a closed instance opens no episode inside its guard", g});
    // The step down gives "warning", which ranks below the "critical" the instance was closed at,
    // so the guard is not broken and no episode opens.
    g.inst.close_state = "critical";
    g.from("critical", win("crit crit ok ok"), 1).value(80);
    cases.push_back({"closed at critical, stepping down to warning", g});
    g.from("critical", win("crit crit")).value(95);
    // A guard that ends exactly now has expired. The instance stays "critical", so here an episode
    // opens without any change of state.
    g.inst.reopen_not_before = kNow;
    cases.push_back({"guard expired while firing", g, false, false, true, false, true,
                     "; re-open guard expired while still firing"});
    g.episode();  // opened by a tick that raced the close
    cases.push_back({"guard expired while firing, episode still open", g, false, false, true, false,
                     false, "; re-open guard expired while still firing"});
    g.ctx.episode_started_at = 0;
    g.from("pending", win("warn")).value(82);
    cases.push_back({"guard expired while pending", g, false, false, true});
    g.from("warning", win("warn warn ok ok"), 1).value(70);
    // The guard still has an hour to run, but the return to "ok" ends the closure early, just as
    // it ends an acknowledgement or a snooze.
    g.inst.reopen_not_before = kNow + 3600 * kSec;
    cases.push_back({"closed instance returns to ok", g, false, false, true});
  }
  for (const auto& c : cases) {
    const Outcome o = c.given.decide();
    EXPECT_EQ(o.clear_ack, c.clear_ack) << c.name;
    EXPECT_EQ(o.clear_snooze, c.clear_snooze) << c.name;
    EXPECT_EQ(o.clear_close, c.clear_close) << c.name;
    EXPECT_EQ(o.snooze_expired, c.snooze_expired) << c.name;
    EXPECT_EQ(o.open_episode, c.opens) << c.name;
    EXPECT_TRUE(o.reason.ends_with(c.suffix)) << c.name << ": " << o.reason;
  }
}

TEST(Decide, LifecycleDoesNotRunOnHeldPaths) {
  Given g;
  // The silence is inside the 75 s limit, so the decision only holds the state. The snooze and the
  // acknowledgement have both run out, yet clearing them is left to a later decision.
  g.from("critical", win("crit crit")).episode().silent(60 * kSec);
  g.inst.snooze_until = kNow - 1;
  g.inst.ack_at = kNow - 1;
  g.inst.ack_expires_at = kNow - 1;
  const Outcome o = g.decide();
  EXPECT_FALSE(o.clear_snooze);
  EXPECT_FALSE(o.clear_ack);
  EXPECT_FALSE(o.snooze_expired);
}

// "no_data" turning "pending" keeps the episode open; the next firing state continues it and
// the return to "ok" ends it, so the instance never holds two.
TEST(Decide, OneOpenEpisodeThroughPending) {
  Given g;
  g.from("critical", win("crit crit crit")).episode();
  g.rule.samples = 3;
  g.rule.violating_samples = 2;
  g.inst.last_sample_at = kNow - 100 * kSec;
  g.ctx.now = kNow - 30 * kSec;
  // The first tick comes 100 s after the last sample and gives "no_data", which also drops the old
  // crits: the next window is [warn], not [crit crit warn], so 82 gives "pending". [warn warn]
  // reaches the two needed and gives "warning", [warn warn ok] still holds it, [warn ok ok] counts
  // 1/2 clean and [ok ok ok] counts 2/2.
  const std::vector<Outcome> out1 = replay(g, {std::nullopt, 82, 82, 50, 50, 50});
  std::vector<std::string> states;
  int opens = 0;
  for (const Outcome& o : out1) {
    states.push_back(o.state);
    opens += o.open_episode;
    // Comparing addresses picks out the last outcome, so the episode must close there and nowhere
    // earlier. This works because the loop takes references into out1 rather than copies.
    EXPECT_EQ(o.close_episode, &o == &out1.back()) << o.state;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"no_data", "pending", "warning", "warning", "warning",
                                              "ok"}));
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(out1.back().resolution, "recovered");

  // Pending straight back to ok ends the open episode as a recovery.
  Given h;
  h.rule.samples = 2;
  h.rule.violating_samples = 2;
  h.rule.dealerting_samples = 1;
  h.from("no_data").episode();
  // With two samples needed, [warn] gives "pending", [warn ok] holds it because a breach is left,
  // and [ok ok] returns to "ok".
  std::vector<Outcome> out = replay(h, {82, 50, 50});
  EXPECT_EQ(out[0].state, "pending");
  EXPECT_FALSE(out[0].open_episode || out[0].close_episode);
  EXPECT_EQ(out[1].state, "pending");
  EXPECT_EQ(out[2].state, "ok");
  EXPECT_TRUE(out[2].close_episode);
  EXPECT_EQ(out[2].resolution, "recovered");

  // And auto-resolve ends it from pending too.
  Given a;
  a.rule.auto_resolve_after_seconds = 60;
  a.from("pending", win("warn")).episode(kNow - 600 * kSec);
  const Outcome o = a.value(82).decide();
  EXPECT_EQ(o.state, "ok");
  EXPECT_TRUE(o.close_episode);
  EXPECT_EQ(o.resolution, "auto_resolve");
}

TEST(Decide, Flapping) {
  Given g;
  g.rule.samples = 1;
  g.rule.violating_samples = 1;
  g.rule.dealerting_samples = 1;
  // Every second decision changes the state (ok, warning, ok, ...): warning and ok alternate
  // on every change, with a steady tick between.
  std::vector<std::optional<double>> values(20);
  // The values run 82, 82, 50, 50 and so on, and with one sample per verdict the state follows
  // them at once. It therefore changes at every even index, starting with the move from "ok" to
  // "warning" at 0.
  for (int i = 0; i < 20; ++i) values[i] = i % 4 < 2 ? 82.0 : 50.0;
  std::vector<Outcome> out = replay(g, values);
  int start = -1;
  for (int i = 0; i < 20; ++i) {
    const int bits = std::popcount(out[i].flap_buffer);
    if (out[i].flap_changed && out[i].is_flapping) {
      start = i;
      EXPECT_EQ(bits, 6);
    }
  }
  // Changes at 0, 2, 4, 6, 8 and 10 make index 10 the sixth, and six set bits of the 20 start
  // flapping; five do not.
  ASSERT_EQ(start, 10);
  EXPECT_TRUE(out[19].is_flapping);
  // A steady instance sheds the set bits; it stops once no more than 5 of 20 are set.
  out = replay(g, std::vector<std::optional<double>>(20, 50.0));
  int end = -1;
  for (int i = 0; i < 20; ++i) {
    if (out[i].flap_changed) {
      EXPECT_FALSE(out[i].is_flapping);
      EXPECT_LE(std::popcount(out[i].flap_buffer), 5);
      end = i;
    }
  }
  // The first run leaves ten bits set, from its changes at indexes 0 to 18. Each steady tick
  // shifts the history by one, so after nine ticks (index 8) only the changes at 10, 12, 14, 16
  // and 18 remain in the 20 bits. That makes five, and flapping ends; one tick earlier there were
  // six.
  ASSERT_EQ(end, 8);
  EXPECT_TRUE(out[end - 1].is_flapping);
  EXPECT_EQ(out.back().flap_buffer, 0u);
}

TEST(Decide, FlapDetectionOffKeepsTheFlag) {
  Given g;
  g.rule.flap_detection = false;
  g.inst.is_flapping = true;
  // All 20 bits are set. The decision shifts in a 0, although the state moves from "ok" to
  // "pending", and the top bit falls out, leaving 0xFFFFE.
  g.inst.flap_buffer = 0xFFFFF;
  const Outcome o = g.value(82).decide();
  EXPECT_TRUE(o.changed);
  EXPECT_TRUE(o.is_flapping);
  EXPECT_FALSE(o.flap_changed);
  EXPECT_EQ(o.flap_buffer, 0xFFFFEu);
}

TEST(ApplyOutcome, WritesTheWorkingState) {
  Given g;
  g.from("ok", win("warn warn")).value(82);
  g.inst.ack_at = kNow - 1;
  const Outcome o = g.decide();
  AlertInstance inst = g.inst;
  ApplyOutcome(inst, o);
  EXPECT_EQ(inst.state, "warning");
  EXPECT_EQ(inst.previous_state, "ok");
  EXPECT_EQ(inst.state_since, kNow);
  EXPECT_EQ(ParseWindow(inst.sample_window).String(), "[warn warn warn]");
  EXPECT_EQ(inst.last_sample_at, kNow);
  EXPECT_EQ(inst.last_value, 82);
  EXPECT_EQ(inst.flap_buffer, 1u);
  EXPECT_EQ(inst.ack_at, g.inst.ack_at);  // the lifecycle columns are the evaluator's to clear
  // The outcome only flags that an episode opens; ApplyOutcome creates none and writes no id into
  // the instance.
  EXPECT_FALSE(inst.current_episode_id);
}

TEST(Window, JSONRoundTrip) {
  Window w;
  w.Push({1787000000000, 81.5, "warn"}, 5);
  // The large value checks that exponent notation, written as 1e+21, reads back as the same
  // double: the comparison below is exact on time, value and severity.
  w.Push({1787000030000, 1e21, "crit"}, 5);
  w.Push({1787000060000, -0.25, "ok"}, 5);
  const std::string text = w.JSON();
  EXPECT_EQ(text, R"([{"ts":1787000000000,"v":81.5,"sev":"warn"},{"ts":1787000030000,"v":1e+21,)"
                  R"("sev":"crit"},{"ts":1787000060000,"v":-0.25,"sev":"ok"}])");
  EXPECT_EQ(ParseWindow(text).entries, w.entries);
  EXPECT_EQ(Window{}.JSON(), "[]");
}

TEST(Window, ParseRefusesWhatIsNotAnEntryArray) {
  // One bad entry discards the whole array, not just itself: the row whose second value is a
  // string loses its good first entry too. Times must be whole numbers, so both "1" and 1.5 are
  // refused.
  const char* bad[] = {
      "",
      "[]",
      "null",
      "not json",
      "{\"ts\":1}",
      "[1,2]",
      R"([{"ts":"1","v":2,"sev":"ok"}])",
      R"([{"ts":1.5,"v":2,"sev":"ok"}])",
      R"([{"ts":1,"v":2,"sev":"ok"},{"ts":2,"v":"x","sev":"ok"}])",
      R"([{"ts":1,"v":2,"sev":"ok"}] trailing)",
  };
  for (const char* text : bad) EXPECT_EQ(ParseWindow(text).Len(), 0u) << text;
  // Missing keys are not an error and leave the entry's defaults, and unknown keys such as "x" are
  // ignored.
  EXPECT_EQ(ParseWindow(R"([{"sev":"crit"},{"ts":2,"v":3,"sev":"nodata","x":1}])").String(),
            "[crit nodata]");
}

TEST(Window, NonFiniteValuesStoreAsEmpty) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Window w;
    // A finite entry comes first to show that it is dropped along with the one that JSON has no
    // number for.
    w.Push({1, 2, "ok"}, 3);
    w.Push({2, v, "ok"}, 3);
    EXPECT_EQ(w.JSON(), "[]");
  }
}

TEST(Window, Operations) {
  Window w = ParseWindow(win("ok warn crit nodata warn"));
  EXPECT_EQ(w.String(), "[ok warn crit nodata warn]");
  EXPECT_EQ(w.CountAtLeast(Severity::kCrit), 1);
  EXPECT_EQ(w.CountAtLeast(Severity::kWarn), 3);
  EXPECT_EQ(w.CountAtLeast(Severity::kNoData), 0);
  // The "nodata" entry becomes "ok" as well, since it violates nothing, not even a lower severity.
  w.DowngradeBelow(Severity::kCrit);
  EXPECT_EQ(w.String(), "[ok ok crit ok ok]");
  // A smaller limit trims at once: of the six entries after this push only the newest two stay.
  w.Push({9, 1, "warn"}, 2);
  EXPECT_EQ(w.String(), "[ok warn]");
  w.Push({10, 1, "crit"}, 0);  // keeps at least one
  EXPECT_EQ(w.String(), "[crit]");
  w.Clear();
  EXPECT_EQ(w.String(), "[]");
}

TEST(Severity, NamesAndOrder) {
  EXPECT_EQ(SeverityName(Severity::kWarn), "warn");
  // The enum has a fixed underlying type, so the cast of 9 is well defined and really reaches the
  // fallback for unknown numbers.
  EXPECT_EQ(SeverityName(static_cast<Severity>(9)), "ok");
  EXPECT_EQ(parseSeverity("crit"), Severity::kCrit);
  EXPECT_EQ(parseSeverity("CRIT"), Severity::kOk);
  EXPECT_TRUE(violates(Severity::kCrit, Severity::kWarn));
  EXPECT_FALSE(violates(Severity::kWarn, Severity::kCrit));
  // kNoData has the highest number, so comparing numbers alone would make it violate everything;
  // it has to be ruled out on both sides.
  EXPECT_FALSE(violates(Severity::kNoData, Severity::kWarn));
  EXPECT_FALSE(violates(Severity::kCrit, Severity::kNoData));
  EXPECT_EQ(stateRank("unreachable"), 3);
  EXPECT_EQ(stateRank("no_data"), 2);
  EXPECT_EQ(stateRank("down"), 0);
  EXPECT_TRUE(isFiring("no_data"));
  EXPECT_FALSE(isFiring("pending"));
}

}  // namespace
}  // namespace quillfern::alert
