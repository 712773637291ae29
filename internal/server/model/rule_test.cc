/*
 * These tests pin down the exact behaviour of alert rules: the order and wording of validation
 * errors, the filling of defaults, the effective values behind optional fields, and the JSON form
 * in both directions. Most are tables of small edits to a known good rule, so a failing row points
 * at a single difference. Error texts and JSON are compared as whole strings in most places, which
 * makes a changed word, number format or key order a test failure.
 */
#include "internal/server/model/rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::model {
namespace {

// A rule that passes every check on a 30-second tick: 5 samples, 3 to fire, 5 to clear.
AlertRule cpuRule() {
  AlertRule r;
  r.name = "CPU usage";
  r.metric = "cpu.usage_pct";
  // The four limits rise in the order 75, 80, 85, 90, so a row can break the ordering check by
  // moving or removing a single value.
  r.warn_threshold = 80;
  r.warn_recovery = 75;
  r.crit_threshold = 90;
  r.crit_recovery = 85;
  return r;
}

// A "below" rule with only a critical threshold and its recovery, as the shipped free-space
// rule has them.
AlertRule freeSpaceRule() {
  AlertRule r;
  r.name = "Filesystem free space";
  r.metric = "fs.free_bytes";
  r.direction = "below";
  // 3 x 2^30 bytes to fire and 4 x 2^30 to recover. For a "below" rule the recovery lies above the
  // threshold, the mirror image of cpuRule.
  r.crit_threshold = 3221225472;
  r.crit_recovery = 4294967296;
  r.no_data_policy = "ignore";
  return r;
}

TEST(ValidateRule, ChecksInOrderWithTheirTexts) {
  using Edit = std::function<void(AlertRule&)>;
  // Each row builds a fresh rule from base, changes it with edit and validates it against tick.
  // Rows that break two rules at once fix which check speaks first, so reordering the checks fails
  // here even when each check still works alone.
  struct {
    const char* what;
    // A function rather than a rule value, so an edit in one row cannot leak into the next.
    AlertRule (*base)();
    Edit edit;
    // The evaluation tick in seconds. With 30, the limit of 3600s falls exactly at 120 samples:
    // 120 passes and 121 gives 3630s.
    int64_t tick;
    const char* want;  // "" when valid
  } cases[] = {
      {"valid", cpuRule, [](AlertRule&) {}, 30, ""},
      {"blank name", cpuRule, [](AlertRule& r) { r.name = " \t "; }, 30, "a rule needs a name"},
      {"blank metric", cpuRule, [](AlertRule& r) { r.metric = "\n"; }, 30, "a rule needs a metric"},
      {"name first", cpuRule,
       [](AlertRule& r) {
         // Both fields are empty, yet the name is the one reported, so it is checked before the
         // metric.
         r.name.clear();
         r.metric.clear();
       },
       30, "a rule needs a name"},
      {"no samples", cpuRule, [](AlertRule& r) { r.samples = 0; }, 30,
       "samples must be at least 1"},
      {"violating above samples", cpuRule, [](AlertRule& r) { r.violating_samples = 6; }, 30,
       "violating_samples must be between 1 and samples (5)"},
      {"violating negative", cpuRule, [](AlertRule& r) { r.violating_samples = -1; }, 30,
       "violating_samples must be between 1 and samples (5)"},
      {"dealerting zero", cpuRule, [](AlertRule& r) { r.dealerting_samples = 0; }, 30,
       "dealerting_samples must be between 1 and samples (5)"},
      {"window overlaps", cpuRule, [](AlertRule& r) { r.window_seconds = 300; }, 30,
       "window_seconds (300) is longer than the 30s evaluation tick, which makes the samples "
       "overlap; either set window_seconds to 0 and express smoothing through samples, or "
       "require all 5 samples to violate"},
      {"window with every sample violating", cpuRule,
       [](AlertRule& r) {
         // The same 300s window over a 30s tick is refused in the row before. It passes here
         // because all 5 of 5 samples must violate, which is the way out that the error text
         // offers.
         r.window_seconds = 300;
         r.violating_samples = 5;
       },
       30, ""},
      {"window of one tick", cpuRule, [](AlertRule& r) { r.window_seconds = 30; }, 30, ""},
      {"an hour of samples", cpuRule, [](AlertRule& r) { r.samples = 120; }, 30, ""},
      {"over an hour of samples", cpuRule, [](AlertRule& r) { r.samples = 121; }, 30,
       "samples x tick is 3630s, which exceeds the 60 minute limit"},
      {"samples x tick beyond 64 bits", cpuRule,
       [](AlertRule& r) {
         // 9223372036854775807 x 30 does not fit in 64 bits, signed or unsigned. The text must
         // still show the exact product, so a wrapped or saturated multiplication fails this row.
         r.samples = std::numeric_limits<int64_t>::max();
         r.violating_samples = r.samples;
       },
       30, "samples x tick is 276701161105643274210s, which exceeds the 60 minute limit"},
      {"no tick skips both tick checks", cpuRule,
       [](AlertRule& r) {
         // Either value would be refused on a 30s tick: 121 samples span 3630s, and the window is
         // longer than the tick. A tick of 0 leaves nothing to compare them with.
         r.samples = 121;
         r.window_seconds = 300;
       },
       0, ""},
      {"p95", cpuRule, [](AlertRule& r) { r.aggregation = "p95"; }, 30,
       "p95 aggregation is not implemented yet; use avg, min, max or last"},
      {"other aggregations are the table's", cpuRule, [](AlertRule& r) { r.aggregation = "sum"; },
       30, ""},
      {"direction in its case", cpuRule, [](AlertRule& r) { r.direction = "Above"; }, 30,
       "direction \"Above\" must be above, below or outside"},
      {"direction quoted", cpuRule, [](AlertRule& r) { r.direction = "up\"\n"; }, 30,
       "direction \"up\\\"\\n\" must be above, below or outside"},
      {"cap warning", cpuRule, [](AlertRule& r) { r.severity_cap = "warning"; }, 30, ""},
      {"cap critical", cpuRule, [](AlertRule& r) { r.severity_cap = "critical"; }, 30, ""},
      {"cap no_data", cpuRule, [](AlertRule& r) { r.severity_cap = "no_data"; }, 30, ""},
      {"cap not a state", cpuRule, [](AlertRule& r) { r.severity_cap = "high"; }, 30,
       "severity_cap \"high\" must be empty or one of ok, pending, warning, critical, "
       "unreachable, no_data"},
      {"cap in its case", cpuRule, [](AlertRule& r) { r.severity_cap = "Warning"; }, 30,
       "severity_cap \"Warning\" must be empty or one of ok, pending, warning, critical, "
       "unreachable, no_data"},
      {"cap after direction", cpuRule,
       [](AlertRule& r) {
         // Cap and direction are both invalid, and the direction is reported, so it is checked
         // first.
         r.severity_cap = "high";
         r.direction = "sideways";
       },
       30, "direction \"sideways\" must be above, below or outside"},
      {"cap before threshold order", cpuRule,
       [](AlertRule& r) {
         // The recovery of 99 is also over the threshold of 80, but the cap is reported, so the
         // ordering of limits comes after it.
         r.severity_cap = "high";
         r.warn_recovery = 99;
       },
       30,
       "severity_cap \"high\" must be empty or one of ok, pending, warning, critical, "
       "unreachable, no_data"},
      {"above: recovery over its threshold", cpuRule, [](AlertRule& r) { r.warn_recovery = 85; },
       30,
       "for direction \"above\", warn_recovery (85) must not be above warn_threshold (80) "
       "\u2014 otherwise the firing and recovery conditions can both be true at once"},
      {"above: equal values pass", cpuRule,
       [](AlertRule& r) {
         // Without recoveries the comparison is between 80 and 80. The rule is "must not be
         // above", so equal neighbours are allowed.
         r.warn_recovery.reset();
         r.crit_recovery.reset();
         r.crit_threshold = 80;
       },
       30, ""},
      {"above: the nearest present value before", cpuRule,
       [](AlertRule& r) {
         // With the two middle values gone, warn_recovery 75 is compared with the next value that
         // is present, crit_threshold 70.5. Absent values are skipped rather than ending the
         // check.
         r.warn_threshold.reset();
         r.crit_recovery.reset();
         r.crit_threshold = 70.5;
       },
       30,
       "for direction \"above\", warn_recovery (75) must not be above crit_threshold (70.5) "
       "\u2014 otherwise the firing and recovery conditions can both be true at once"},
      {"below: critical recovery only", freeSpaceRule, [](AlertRule&) {}, 30, ""},
      {"below: %g in exponent form", freeSpaceRule,
       [](AlertRule& r) { r.warn_threshold = 3221225472; }, 30,
       "for direction \"below\", crit_recovery (4.294967296e+09) must not be above "
       "warn_threshold (3.221225472e+09) \u2014 otherwise the firing and recovery conditions "
       "can both be true at once"},
      {"outside: warning bounds reversed", cpuRule,
       [](AlertRule& r) {
         // The outside range would run from 80 down to 70. The upper bounds are unset in cpuRule,
         // so this row supplies one.
         r.direction = "outside";
         r.warn_threshold_hi = 70;
       },
       30, "warn_threshold must be below warn_threshold_hi for an outside rule"},
      {"outside: critical bounds reversed", cpuRule,
       [](AlertRule& r) {
         // The critical range would run from 90 down to 89. The warning pair has no upper bound
         // here and raises no error of its own.
         r.direction = "outside";
         r.crit_threshold_hi = 89;
       },
       30, "crit_threshold must be below crit_threshold_hi for an outside rule"},
      {"outside: equal bounds and any recovery", cpuRule,
       [](AlertRule& r) {
         // 90 to 90 passes, so only a reversed pair is refused. The warning recovery of 99 is over
         // its threshold of 80, which shows that the ordering used for "above" is not applied to
         // "outside".
         r.direction = "outside";
         r.crit_threshold_hi = 90;
         r.warn_recovery = 99;
       },
       30, ""},
      {"no thresholds, no-data alert", cpuRule,
       [](AlertRule& r) {
         // All four limits are removed while the no-data policy keeps its default. Such a rule is
         // still accepted because it can alert on missing data.
         r.warn_threshold.reset();
         r.crit_threshold.reset();
         r.warn_recovery.reset();
         r.crit_recovery.reset();
       },
       30, ""},
      {"no thresholds, no-data ignored", cpuRule,
       [](AlertRule& r) {
         r.warn_threshold.reset();
         r.crit_threshold.reset();
         r.warn_recovery.reset();
         r.crit_recovery.reset();
         // The one difference from the previous row. With missing data ignored too, the rule has
         // nothing left to alert on and is refused.
         r.no_data_policy = "ignore";
       },
       30, "a rule with no thresholds only makes sense with no_data_policy=alert"},
  };
  for (const auto& c : cases) {
    AlertRule r = c.base();
    c.edit(r);
    Status st = ValidateRule(r, c.tick);
    // An empty want marks a row that must validate. The error text goes into the message only when
    // that fails.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text();
    } else {
      // Fatal, unlike the checks around it: a rule that passes has no error to read, so the next
      // line must not run. The rows after it are then skipped.
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text(), c.want) << c.what;
    }
  }
}

// Empty strings, zero counts and out-of-range scaling numbers all count as "not set" and are
// replaced.
TEST(ApplyRuleDefaults, FillsEmptyFieldsOnly) {
  AlertRule r;
  r.aggregation.clear();
  r.direction.clear();
  r.scope_kind.clear();
  r.no_data_policy.clear();
  r.samples = 0;
  r.violating_samples = 0;
  r.dealerting_samples = 0;
  r.magic_factor = 0;
  // Unlike the sample counts, a negative scaling number is replaced by its default instead of
  // being left for validation.
  r.magic_normsize_gb = -1;
  r.magic_warn_floor = 0;
  // NaN compares false with every number, so a plain "<= 0" test would let it through. This field
  // makes sure it is caught.
  r.magic_crit_floor = std::nan("");
  applyRuleDefaults(r);
  EXPECT_EQ(r.aggregation, "avg");
  EXPECT_EQ(r.direction, "above");
  EXPECT_EQ(r.scope_kind, "global");
  EXPECT_EQ(r.no_data_policy, "alert");
  EXPECT_EQ(r.samples, 5);
  EXPECT_EQ(r.violating_samples, 3);
  EXPECT_EQ(r.dealerting_samples, 5);
  EXPECT_EQ(r.magic_factor, 0.8);
  EXPECT_EQ(r.magic_normsize_gb, 20);
  EXPECT_EQ(r.magic_warn_floor, 50);
  EXPECT_EQ(r.magic_crit_floor, 60);

  // Set values stay; negative counts stay for the checks to refuse.
  AlertRule set;
  set.aggregation = "max";
  set.direction = "below";
  set.samples = -2;
  // 7 is more than the rule's samples, and it stays: filling defaults does not clamp. Refusing it
  // is the job of ValidateRule.
  set.violating_samples = 7;
  // 1 is the upper end of the accepted factors. It stays, while the 1.5 tried below is replaced.
  set.magic_factor = 1;
  applyRuleDefaults(set);
  EXPECT_EQ(set.aggregation, "max");
  EXPECT_EQ(set.direction, "below");
  EXPECT_EQ(set.samples, -2);
  EXPECT_EQ(set.violating_samples, 7);
  EXPECT_EQ(set.magic_factor, 1);

  // Values on both sides of the range, and NaN, fall back to 0.8 instead of being clamped to the
  // nearest end.
  for (double factor : {1.5, -0.1, std::nan("")}) {
    AlertRule f;
    f.magic_factor = factor;
    applyRuleDefaults(f);
    EXPECT_EQ(f.magic_factor, 0.8) << factor;
  }
}

// Unset switches read as on and an unset grace period as 600 seconds. An explicit value wins,
// including false and zero.
TEST(AlertRule, EffectiveValues) {
  AlertRule r;
  EXPECT_TRUE(r.Notifies());
  EXPECT_TRUE(r.DetectsFlapping());
  EXPECT_TRUE(r.BreaksGuardOnEscalation());
  EXPECT_EQ(r.GraceSeconds(), 600);
  r.notifications_enabled = false;
  r.flap_detection = false;
  r.reopen_guard_break_on_escalation = false;
  // A negative grace period becomes 0, not the 600 used when the field is unset.
  r.new_instance_grace_seconds = -5;
  EXPECT_FALSE(r.Notifies());
  EXPECT_FALSE(r.DetectsFlapping());
  EXPECT_FALSE(r.BreaksGuardOnEscalation());
  EXPECT_EQ(r.GraceSeconds(), 0);
  // Zero is a real setting meaning no grace, so it must not be mistaken for an absent value.
  r.new_instance_grace_seconds = 0;
  EXPECT_EQ(r.GraceSeconds(), 0);
  r.new_instance_grace_seconds = 90;
  EXPECT_EQ(r.GraceSeconds(), 90);
}

// A positive setting in seconds is turned into milliseconds: 120 gives 120000. Unset, zero or
// negative settings give two and a half intervals instead: 60000 gives 150000, and 10001 gives
// 25002 with the half dropped. An interval of 0 or -1 gives 75000, the same as 30000. Both
// multiplications stop at the largest int64_t rather than wrapping.
TEST(AlertRule, EffectiveNoDataAfterMS) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct {
    std::optional<int64_t> after;
    int64_t interval_ms;
    int64_t want;
  } cases[] = {
      {std::nullopt, 30'000, 75'000}, {std::nullopt, 10'001, 25'002},  // integer arithmetic
      {std::nullopt, 0, 75'000},      {std::nullopt, -1, 75'000},     {0, 60'000, 150'000},
      {-10, 60'000, 150'000},         {120, 60'000, 120'000},         {kMax / 10, 30'000, kMax},
      {std::nullopt, kMax / 2, kMax},
  };
  for (const auto& c : cases) {
    AlertRule r;
    r.no_data_after_seconds = c.after;
    // An unset value is printed as -999, which no row uses, so a failure message can tell it from
    // zero.
    EXPECT_EQ(r.EffectiveNoDataAfterMS(c.interval_ms), c.want)
        << c.after.value_or(-999) << " " << c.interval_ms;
  }
}

// The dot is part of the prefix. "fsx.used" and "network.rx" only begin with the same letters as
// "fs." and "net.", so they fall to "host", as does an empty metric.
TEST(AlertRule, EntityKindFromTheMetricPrefix) {
  struct {
    const char* metric;
    const char* want;
  } cases[] = {
      {"fs.used_pct", "volume"},   {"disk.read_bps", "volume"},
      {"net.rx_bps", "interface"}, {"cpu.usage_pct", "host"},
      {"http.up", "host"},         {"fsx.used", "host"},
      {"network.rx", "host"},      {"", "host"},
  };
  for (const auto& c : cases) {
    AlertRule r;
    r.metric = c.metric;
    EXPECT_EQ(r.EntityKind(), c.want) << c.metric;
  }
}

std::string toJSON(const AlertRule& r) {
  std::string out;
  // The writer fills out by reference, so the string is complete once WriteJSON has returned.
  json::Writer w(out);
  WriteJSON(w, r);
  // EXPECT is used because a fatal assertion returns without a value and cannot compile in a
  // function that returns a string.
  EXPECT_TRUE(w.ok());
  return out;
}

// Compares the whole text, so a column that is added, dropped or moved has to be reflected here.
// Unset optionals are written as null, while unset strings are written as empty strings. The large
// threshold appears in plain digits, unlike the exponent form in the validation messages.
TEST(AlertRuleJSON, EveryColumnInOrderAbsentAsNull) {
  AlertRule r = freeSpaceRule();
  r.id = 8;
  r.guard_metric = "fs.used_pct";
  r.guard_warn_threshold = 80;
  r.notifications_enabled = true;
  r.renotify_interval_seconds = 3600;
  r.created_at = 1700000000000;
  r.updated_at = 1700000000500;
  EXPECT_EQ(
      toJSON(r),
      "{\"id\":8,\"name\":\"Filesystem free space\",\"description\":\"\",\"enabled\":true,"
      "\"builtin\":false,\"metric\":\"fs.free_bytes\",\"scope_kind\":\"global\","
      "\"scope_value\":\"\",\"instance_selector\":\"\",\"aggregation\":\"avg\","
      "\"window_seconds\":0,\"samples\":5,\"violating_samples\":3,\"dealerting_samples\":5,"
      "\"direction\":\"below\",\"warn_threshold\":null,\"crit_threshold\":3221225472,"
      "\"warn_threshold_hi\":null,\"crit_threshold_hi\":null,\"warn_recovery\":null,"
      "\"crit_recovery\":4294967296,\"guard_metric\":\"fs.used_pct\",\"guard_direction\":\"\","
      "\"guard_warn_threshold\":80,\"guard_crit_threshold\":null,\"no_data_policy\":\"ignore\","
      "\"no_data_after_seconds\":null,\"notifications_enabled\":true,"
      "\"first_notification_delay_seconds\":0,\"renotify_interval_seconds\":3600,"
      "\"severity_cap\":\"\",\"auto_resolve_after_seconds\":null,\"reopen_guard_seconds\":0,"
      "\"reopen_guard_break_on_escalation\":null,\"new_instance_grace_seconds\":null,"
      "\"flap_detection\":null,\"size_scaling_enabled\":false,\"magic_factor\":0.8,"
      "\"magic_normsize_gb\":20,\"magic_warn_floor\":50,\"magic_crit_floor\":60,"
      "\"created_at\":1700000000000,\"updated_at\":1700000000500}");
}

// Encodes a rule, decodes it into a default one and compares the two. The fields set here differ
// from their defaults, so one that is lost on the way shows up as a difference.
TEST(AlertRuleJSON, DecodeReadsItsOwnForm) {
  AlertRule r = cpuRule();
  r.id = 3;
  r.scope_kind = "tag";
  r.scope_value = "prod";
  r.flap_detection = false;
  r.no_data_after_seconds = 300;
  r.magic_factor = 0.5;
  AlertRule back;
  Result<boost::json::value> v = json::Parse(toJSON(r));
  ASSERT_TRUE(v);
  ASSERT_TRUE(Decode(*v, back));
  // Equality covers the fields, and the second comparison confirms that the decoded rule also
  // writes the same text.
  EXPECT_EQ(back, r);
  EXPECT_EQ(toJSON(back), toJSON(r));
}

// Decoding works as a partial update on an existing rule: absent keys keep their values, null
// clears an optional, and an unknown key is ignored.
TEST(AlertRuleJSON, DecodeKeepsAbsentKeysAndClearsOptionalsOnNull) {
  AlertRule r = cpuRule();
  r.renotify_interval_seconds = 60;
  // The two raw strings are joined by the compiler into one JSON object.
  Result<boost::json::value> v =
      json::Parse(R"({"name":"Hot CPU","warn_threshold":null,"renotify_interval_seconds":null,)"
                  R"("samples":null,"enabled":false,"not_a_column":1})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(Decode(*v, r));
  EXPECT_EQ(r.name, "Hot CPU");
  EXPECT_FALSE(r.warn_threshold);
  EXPECT_FALSE(r.renotify_interval_seconds);
  EXPECT_EQ(r.samples, 5);  // null leaves a plain field alone
  EXPECT_FALSE(r.enabled);
  // Neither this key nor metric is in the body, so both keep what cpuRule gave them.
  EXPECT_EQ(r.crit_threshold, 90);
  EXPECT_EQ(r.metric, "cpu.usage_pct");
}

// Nothing is converted between types: a numeric string is not a number, 1 is not a boolean, and
// 2.5 is not rounded for an integer field.
TEST(AlertRuleJSON, DecodeRefusesWrongTypesNamingTheField) {
  struct {
    const char* body;
    const char* field;
  } cases[] = {
      {R"({"samples":"5"})", "samples"},
      {R"({"samples":2.5})", "samples"},
      {R"({"enabled":1})", "enabled"},
      {R"({"flap_detection":"yes"})", "flap_detection"},
      {R"({"warn_threshold":"80"})", "warn_threshold"},
      {R"({"name":7})", "name"},
  };
  for (const auto& c : cases) {
    Result<boost::json::value> v = json::Parse(c.body);
    ASSERT_TRUE(v);
    AlertRule r;
    Status st = Decode(*v, r);
    ASSERT_FALSE(st) << c.body;
    // The error kind is checked apart from the text, since callers can branch on it.
    EXPECT_TRUE(st.error().Is(json::kInvalid)) << c.body;
    // Only the field name is looked for, so the rest of the message may be reworded freely.
    EXPECT_NE(st.error().text().find(c.field), std::string::npos) << st.error().text();
  }
  // Valid JSON that is not an object is refused as well, even though an empty list holds no wrong
  // field.
  Result<boost::json::value> list = json::Parse("[]");
  ASSERT_TRUE(list);
  AlertRule r;
  EXPECT_FALSE(Decode(*list, r));
}

TEST(RuleOverrideJSON, AbsentValuesAsNull) {
  // Only some of the fields are named. The others keep their defaults, which is where the nulls
  // and the enabled flag in the expected text come from.
  RuleOverride o{.id = 2, .rule_id = 5, .entity_selector = "exact:/var", .warn_threshold = 70};
  std::string out;
  json::Writer w(out);
  WriteJSON(w, o);
  EXPECT_EQ(out,
            "{\"id\":2,\"rule_id\":5,\"entity_selector\":\"exact:/var\",\"host_id\":null,"
            "\"warn_threshold\":70,\"crit_threshold\":null,\"warn_recovery\":null,"
            "\"crit_recovery\":null,\"enabled\":true}");
}

}  // namespace
}  // namespace quillfern::model
