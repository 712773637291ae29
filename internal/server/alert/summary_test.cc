/*
 * Pins the wording of the summaries by comparing whole strings, so a change to a tested sentence
 * must be made here too. The fixture reads shipped rules from a store, while hand-built rules set
 * the fields a case needs and leave the others at the record's defaults. Rule tests compare the
 * joined list or pick one sentence by position, where index 1 is the debounce sentence. Tables
 * cover the selector, value and duration helpers at their limits and rounding cases.
 */
#include "internal/server/alert/summary.h"

#include <gtest/gtest.h>

#include "internal/server/store/rules.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::alert {
namespace {

using Sentences = std::vector<std::string>;

// The sentences one to a line, so that a failure shows the sentence that differs.
std::string joined(const Sentences& s) {
  std::string out;
  for (const std::string& line : s) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// The shipped rules, as a new fleet database holds them.
class ShippedSummaryTest : public store::testing::StoreTest {
 protected:
  // Returns a copy, since the list it comes from ends with this call. An unknown name records a
  // failure without stopping the test, which goes on with a default rule.
  model::AlertRule shipped(std::string_view name) {
    Result<std::vector<model::AlertRule>> rules = store::Rules(open()).ListRules();
    EXPECT_TRUE(rules) << rules.error().text();
    for (model::AlertRule& r : *rules) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << "no shipped rule " << name;
    return {};
  }
};

TEST_F(ShippedSummaryTest, CPUUsage) {
  // The recovery levels, 90 and 80, lie below the thresholds, 95 and 85, so the text shows both
  // pairs. At 30 seconds a check, 6 checks are 180 seconds, 10 are 300 and 5 are 150, which reads
  // "2.5 minutes".
  const model::AlertRule r = shipped("CPU usage");
  const std::string want =
      "Warns when CPU usage is at or above 85% on any host, and goes critical at 95%.\n"
      "The condition has to hold for 6 of the last 10 checks \u2014 roughly 3 minutes of trouble "
      "inside a window covering the last 5 minutes. They do not have to be consecutive, so one "
      "clean reading does not restart the clock.\n"
      "It steps back down once the value is back below 90% for 5 checks in a row (2.5 minutes) "
      "\u2014 from critical to warning at 90%, and from warning to clear at 80%. In between "
      "those and the firing thresholds it holds where it is, rather than flapping across the "
      "line.\n"
      "If the host stops reporting, this rule leaves its state alone \u2014 the built-in agent "
      "rule covers that case.\n"
      "A newly discovered host is left alone for its first 10 minutes, so one appearing "
      "mid-backup does not alert straight away.";
  EXPECT_EQ(joined(RuleSummary(r, 30)), want);
  EXPECT_EQ(joined(RuleSummary(r, 0)), want);  // a tick of 0 counts as 30 seconds
}

// Without thresholds the "Watches" sentence takes the place of the firing one and the recovery
// sentence is left out.
TEST_F(ShippedSummaryTest, AgentNotReporting) {
  EXPECT_EQ(joined(RuleSummary(shipped("Agent not reporting"), 30)),
            "Watches the agent on any host, with no thresholds: only missing data can "
            "trigger it.\n"
            "A single check is enough: there is no debounce on this rule.\n"
            "If the host stops reporting for 75 seconds, this rule raises a no-data alert of "
            "its own.\n"
            "A newly discovered host is left alone for its first 10 minutes, so one "
            "appearing mid-backup does not alert straight away.");
}

// A volume rule that uses every optional sentence.
TEST(RuleSummaryTest, GuardScalingCapAndSilence) {
  model::AlertRule r;
  r.metric = "fs.used_pct";
  r.scope_kind = "tag";
  r.scope_value = "db";
  // The space after the comma is trimmed before the kind is read, so the second clause still
  // counts as an exclusion.
  r.instance_selector = "glob:/data*, exclude_glob:/data/tmp*";
  r.warn_threshold = 80;
  r.crit_threshold = 90;
  // Only the warning gets a recovery level; the critical one falls back to its threshold, hence
  // 90% and 75% in the text.
  r.warn_recovery = 75;
  // Equal counts select the "Every one" sentence, where 120 checks of 30 seconds read "1 hour"
  // with the 1 kept.
  r.samples = 120;
  r.violating_samples = 120;
  r.dealerting_samples = 3;
  r.guard_metric = "fs.inodes_free_pct";
  r.guard_direction = "below";
  r.guard_crit_threshold = 10;
  r.size_scaling_enabled = true;
  r.severity_cap = "warning";
  r.no_data_policy = "keep_last";
  // A grace of zero drops the sentence on new entities, which the default would add with 10
  // minutes.
  r.new_instance_grace_seconds = 0;
  r.notifications_enabled = false;
  EXPECT_EQ(joined(RuleSummary(r, 30)),
            "Warns when filesystem usage is at or above 80% on every filesystem matching "
            "/data* (excluding /data/tmp*) on any host tagged db, and goes critical at 90%.\n"
            "Every one of the last 120 checks has to agree, which is 1 hour of it.\n"
            "It steps back down once the value is back below 90% for 3 checks in a row (90 "
            "seconds) \u2014 from critical to warning at 90%, and from warning to clear at "
            "75%. In between those and the firing thresholds it holds where it is, rather "
            "than flapping across the line.\n"
            "None of that fires unless free inodes is also at or below 10% at the same time "
            "\u2014 both conditions, or neither.\n"
            "Thresholds scale with filesystem size (magic factor 0.8, pivot 20 GB), so a 5 GB "
            "volume warns at 74% and an 800 GB one at 90%.\n"
            "It never escalates past warning, whatever the value reaches.\n"
            "If the filesystem stops reporting, this rule holds its last state and tells "
            "nobody, showing it as stale.\n"
            "Notifications are switched off for this rule: it records state but tells nobody.");
}

TEST(RuleSummaryTest, OutsideRangeWithOnlyCriticalAndAWindow) {
  model::AlertRule r;
  r.metric = "net.rx_bps";
  r.scope_kind = "host";
  r.scope_value = "web1";
  r.instance_selector = "eth0";
  r.direction = "outside";
  r.crit_threshold = 1000;
  // 104857600 is 100 * 1048576, so the upper bound reads in MB/s while the lower one, under a MB,
  // stays in bytes/s.
  r.crit_threshold_hi = 104857600;
  r.samples = 10;
  r.violating_samples = 6;
  r.dealerting_samples = 2;
  // A window swaps the sentence on consecutive checks for the one on aggregation. It equals the
  // span of the 10 checks here, but the two durations come from different fields.
  r.window_seconds = 300;
  r.aggregation = "max";
  r.size_scaling_enabled = true;  // only a critical threshold: no scaling sentence
  r.no_data_policy = "ok";
  EXPECT_EQ(joined(RuleSummary(r, 0)),
            "Goes critical when inbound network throughput is outside 1000 bytes/s to 100 "
            "MB/s on network interface eth0 on host web1.\n"
            "The condition has to hold for 6 of the last 10 checks \u2014 roughly 3 minutes "
            "of trouble inside a window covering the last 5 minutes. Each check is the max of "
            "the preceding 5 minutes.\n"
            "It clears once the value is back inside 1000 bytes/s for 2 checks in a row (60 "
            "seconds).\n"
            "If the network interface stops reporting, this rule treats it as recovered.\n"
            "A newly discovered network interface is left alone for its first 10 minutes, so "
            "one appearing mid-backup does not alert straight away.");
}

TEST(RuleSummaryTest, UnknownMetricBelowWithAnUnvaluedGuard) {
  model::AlertRule r;
  // A metric without a phrase of its own appears under its raw name, with "entity" as the noun and
  // no unit after the 5.
  r.metric = "custom.queue_depth";
  r.scope_kind = "host_group";
  r.scope_value = "edge";
  r.direction = "below";
  r.warn_threshold = 5;
  r.samples = 1;
  r.violating_samples = 1;
  r.dealerting_samples = 1;
  // No guard threshold is set, so the guard sentence asks only that the metric be reported.
  r.guard_metric = "load.1";
  EXPECT_EQ(joined(RuleSummary(r, 10)),
            "Warns when custom.queue_depth is at or below 5 on every entity on any host in "
            "group edge.\n"
            "A single check is enough: there is no debounce on this rule.\n"
            "It clears once the value is back above 5 for 1 checks in a row (10 seconds).\n"
            "It only fires while the 1-minute load average is being reported.\n"
            "If the entity stops reporting for 25 seconds, this rule raises a no-data alert "
            "of its own.\n"
            "A newly discovered entity is left alone for its first 10 minutes, so one "
            "appearing mid-backup does not alert straight away.");
}

// Counts the unchecked record may carry do not overflow the products of the sentences.
TEST(RuleSummaryTest, HugeCountsSaturate) {
  model::AlertRule r;
  r.metric = "cpu.usage_pct";
  r.warn_threshold = 80;
  // Multiplied by the tick of 30, the three counts pass the end of int64_t, where plain signed
  // multiplication is undefined behaviour.
  r.samples = std::numeric_limits<int64_t>::max();
  // Half the maximum stays below samples, which selects the sentence that speaks of trouble.
  r.violating_samples = std::numeric_limits<int64_t>::max() / 2;
  r.dealerting_samples = std::numeric_limits<int64_t>::max();
  const Sentences s = RuleSummary(r, 30);
  ASSERT_GE(s.size(), 3u);
  EXPECT_NE(s[1].find("days of trouble"), std::string::npos) << s[1];
}

// 120 checks of 30 seconds are 3600 seconds, "1 hour", and the leading 1 is dropped after "the
// last". The 60 violating checks are 1800 seconds, "30 minutes".
TEST(RuleSummaryTest, SamplesOf120CoverTheLastHour) {
  model::AlertRule r;
  r.metric = "cpu.usage_pct";
  r.warn_threshold = 80;
  r.samples = 120;
  r.violating_samples = 60;
  EXPECT_EQ(RuleSummary(r, 30)[1],
            "The condition has to hold for 60 of the last 120 checks \u2014 roughly 30 minutes of "
            "trouble inside a window covering the last hour. They do not have to be consecutive, "
            "so one clean reading does not restart the clock.");
}

// A bare name and exact: read alike, a kind without a phrase is shown as written, and clauses
// after the first go in brackets.
TEST(SelectorPhraseTest, Table) {
  struct {
    const char* selector;
    const char* want;
  } cases[] = {
      {"", "every filesystem"},
      {"   ", "every filesystem"},
      {"/var", "filesystem /var"},
      {"exact:/var", "filesystem /var"},
      {"mount:/var", "mount:/var"},
      {"device:sda", "every filesystem on device sda"},
      {"glob:/data*, exclude_glob:/data/tmp*",
       "every filesystem matching /data* (excluding /data/tmp*)"},
      {"regex:^/d, device_glob:nvme*, exclude_exact:/boot",
       "every filesystem matching ^/d (every filesystem on device nvme*, excluding /boot)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectorPhrase(c.selector, "filesystem"), c.want) << c.selector;
  }
}

// Rounding cuts v * 10 + 0.5 to a whole number: 2.25 gives 23 and so "2.3", 0.04 gives 0 and so "0
// ms". Some byte rows sit exactly on 1048576 and 1073741824, where the larger unit starts.
TEST(FormatValueTest, Table) {
  struct {
    const char* unit;
    double v;
    const char* want;
  } cases[] = {
      {"%", 80, "80%"},
      {"%", 73.65, "73.7%"},
      {" bytes", 3221225472, "3 GB"},
      {" bytes", 1073741824, "1 GB"},
      {" bytes", 1572864, "1.5 MB"},
      {" bytes", 500000, "500000 bytes"},
      {" bytes/s", 1048576, "1 MB/s"},
      {" bytes/s", 1048575, "1.048575e+06 bytes/s"},  // below a MB: the value itself, as %g
      {" days", 14, "14 days"},
      {"", 2.25, "2.3"},
      {" ms", 0.04, "0 ms"},
      {"", 1234567, "1.234567e+06"},
      {"", 1e300, "1e+300"},  // no integer overflow on the way
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.unit, c.v), c.want) << c.v << c.unit;
}

// The rows sit on both sides of the unit changes: 119 stays in seconds and 120 turns to minutes,
// while 3599 rounds to 60 minutes without becoming an hour. Zero and negative lengths share one
// phrase.
TEST(HumanDurationTest, Table) {
  struct {
    int64_t seconds;
    const char* want;
  } cases[] = {
      {-5, "no time"},      {0, "no time"},     {119, "119 seconds"}, {120, "2 minutes"},
      {150, "2.5 minutes"}, {300, "5 minutes"}, {3599, "60 minutes"}, {3600, "1 hour"},
      {5400, "1.5 hours"},  {86400, "1 day"},   {129600, "1.5 days"}, {172800, "2 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanDuration(c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace quillfern::alert
