#include "internal/server/alert/matching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::alert {
namespace {

using model::AlertRule;
using model::Host;
using model::RuleOverride;

Host host(int64_t id, const char* hostname, const char* tags) {
  Host h;
  h.id = id;
  h.hostname = hostname;
  h.tags = tags;
  return h;
}

TEST(HostMatchesScope, Kinds) {
  const Host web = host(7, "web-01", "Prod, db");
  const Host named42 = host(9, "42", "");
  const Host id42 = host(42, "db-02", " staging ,");
  struct {
    const char* kind;
    const char* value;
    const Host& host;
    bool want;
  } cases[] = {
      {"global", "", web, true},
      {"global", "ignored", named42, true},
      {"host", "7", web, true},
      {"host", "web-01", web, true},
      {"host", "WEB-01", web, false},   // names compare exactly
      {"host", " web-01", web, false},  // blanks count too
      // A scope value that reads as an id names only the host with that id.
      {"host", "42", id42, true},
      {"host", "42", named42, false},
      {"host", "+42", id42, true},
      {"host", "42x", named42, false},
      {"tag", " prod ", web, true},
      {"tag", "DB", web, true},
      {"tag", "pro", web, false},
      {"host_group", "prod", web, true},
      {"tag", "staging", id42, true},
      // An empty scope value covers the hosts without tags (and those with an empty item).
      {"tag", "", named42, true},
      {"tag", "", id42, true},
      {"tag", "", web, false},
      {"Global", "", web, false},
      {"team", "prod", web, false},
  };
  for (const auto& c : cases) {
    AlertRule r;
    r.scope_kind = c.kind;
    r.scope_value = c.value;
    EXPECT_EQ(HostMatchesScope(r, c.host), c.want)
        << c.kind << " " << c.value << " on " << c.host.hostname;
  }
}

TEST(Specificity, SelectorsAndRules) {
  struct {
    const char* selector;
    int want;
  } selectors[] = {
      {"", 0},
      {"  ", 0},
      {"/var", 3},
      {" exact:/var ", 3},
      {"device:/dev/sda1", 3},
      {"glob:/data*", 2},
      {"regex:^/srv", 2},
      {"device_glob:/dev/sd*", 2},
      {"exclude_glob:/snap/*", 1},
      {"size:10", 1},
      // Scored whole, by the text before the first ":".
      {"glob:/a*, exact:/b", 2},
      {"exclude_exact:/b, exact:/a", 1},
  };
  for (const auto& c : selectors) EXPECT_EQ(selectorSpecificity(c.selector), c.want) << c.selector;

  struct {
    const char* kind;
    const char* selector;
    int want;
  } rules[] = {
      {"global", "", 0},
      {"host_group", "", 1},
      {"tag", "", 2},
      {"host", "", 3},
      {"global", "glob:/data*", 20},
      {"host", "exact:/var", 33},
      {"tag", "exclude_glob:/x", 12},
      {"elsewhere", "/var", 30},
  };
  for (const auto& c : rules) {
    AlertRule r;
    r.scope_kind = c.kind;
    r.instance_selector = c.selector;
    EXPECT_EQ(RuleSpecificity(r), c.want) << c.kind << " " << c.selector;
  }
}

AlertRule usageRule(const char* direction) {
  AlertRule r;
  r.id = 4;
  r.metric = "fs.used_pct";
  r.direction = direction;
  r.warn_threshold = 80;
  r.warn_recovery = 75;
  r.crit_threshold = 90;
  r.crit_recovery = 85;
  return r;
}

TEST(EffectiveRule, RecoveryFollowsAnOverriddenThreshold) {
  const std::vector<RuleOverride> overrides = {
      {.id = 1, .rule_id = 4, .entity_selector = "", .warn_threshold = 70}};
  EffectiveRuleResult above = EffectiveRule(usageRule("above"), overrides, 1, "", "");
  ASSERT_EQ(above.override, &overrides[0]);
  EXPECT_EQ(above.rule.warn_threshold, 70);
  EXPECT_EQ(above.rule.warn_recovery, 65);
  EXPECT_EQ(above.rule.crit_threshold, 90);  // what the override does not hold stays
  EXPECT_EQ(above.rule.crit_recovery, 85);

  EXPECT_EQ(EffectiveRule(usageRule("below"), overrides, 1, "", "").rule.warn_recovery, 75);
  EXPECT_EQ(EffectiveRule(usageRule("outside"), overrides, 1, "", "").rule.warn_recovery, 65);

  // A recovery level of the override's own replaces the implied one; one alone replaces the
  // rule's recovery level only.
  const std::vector<RuleOverride> both = {{.id = 1,
                                           .rule_id = 4,
                                           .entity_selector = "",
                                           .crit_threshold = 95,
                                           .warn_recovery = 78,
                                           .crit_recovery = 93}};
  AlertRule r = EffectiveRule(usageRule("above"), both, 1, "", "").rule;
  EXPECT_EQ(r.warn_threshold, 80);
  EXPECT_EQ(r.warn_recovery, 78);
  EXPECT_EQ(r.crit_threshold, 95);
  EXPECT_EQ(r.crit_recovery, 93);
}

TEST(EffectiveRule, BestMatchingOverride) {
  const std::vector<RuleOverride> overrides = {
      {.id = 1, .rule_id = 5, .entity_selector = "", .warn_threshold = 10},  // another rule
      {.id = 2, .rule_id = 4, .entity_selector = "", .host_id = 8, .warn_threshold = 20},
      {.id = 3, .rule_id = 4, .entity_selector = "", .warn_threshold = 30},
      {.id = 4, .rule_id = 4, .entity_selector = "glob:/data*", .warn_threshold = 40},
      {.id = 5, .rule_id = 4, .entity_selector = "regex:^/data", .warn_threshold = 50},
      {.id = 6, .rule_id = 4, .entity_selector = "exact:/data1", .warn_threshold = 60},
      {.id = 7, .rule_id = 4, .entity_selector = "glob:/srv*", .host_id = 1, .warn_threshold = 70},
      {.id = 8, .rule_id = 4, .entity_selector = "device:/dev/sdb1", .warn_threshold = 80},
  };
  struct {
    int64_t host_id;
    const char* subkey;
    const char* device;
    std::optional<int64_t> want;  // the winning override's id
  } cases[] = {
      // The host entity: only blank selectors; one with the host scores higher.
      {1, "", "", 3},
      {8, "", "", 2},
      // A blank selector matches every sub-entity; the most specific match wins.
      {1, "/home", "", 3},
      {1, "/data2", "", 4},  // glob and regex score alike: the lower id
      {1, "/data1", "", 6},
      {8, "/data2", "", 4},  // 20 for the glob beats 5 for the host
      {1, "/srv1", "", 7},
      {2, "/srv1", "", 3},  // another host's override does not apply
      {1, "/mnt", "/dev/sdb1", 8},
  };
  for (const auto& c : cases) {
    EffectiveRuleResult got =
        EffectiveRule(usageRule("above"), overrides, c.host_id, c.subkey, c.device);
    ASSERT_NE(got.override, nullptr) << c.host_id << " " << c.subkey;
    EXPECT_EQ(got.override->id, c.want) << c.host_id << " " << c.subkey;
    EXPECT_EQ(got.rule.warn_threshold, got.override->warn_threshold);
  }
}

TEST(EffectiveRule, NoneMatching) {
  const std::vector<RuleOverride> overrides = {
      {.id = 1, .rule_id = 4, .entity_selector = "exact:/var", .warn_threshold = 10},
      {.id = 2, .rule_id = 4, .entity_selector = "", .host_id = 3, .warn_threshold = 20},
  };
  const AlertRule rule = usageRule("above");
  for (const char* subkey : {"", "/home"}) {
    EffectiveRuleResult got = EffectiveRule(rule, overrides, 1, subkey, "");
    EXPECT_EQ(got.override, nullptr) << subkey;
    EXPECT_EQ(got.rule, rule) << subkey;
  }
  EXPECT_EQ(EffectiveRule(rule, {}, 1, "", "").override, nullptr);
}

AlertRule scaledRule() {
  AlertRule r = usageRule("above");
  r.size_scaling_enabled = true;
  return r;
}

TEST(ScaleThresholds, DefaultsAtFiveTwentyAndEightHundredGB) {
  struct {
    double size_gb;
    double warn;
    double crit;
  } cases[] = {
      {5, 73.6, 86.8},
      {20, 80, 90},
      {800, 90.4, 95.2},
  };
  for (const auto& c : cases) {
    ScaledThresholds got = ScaleThresholds(scaledRule(), c.size_gb);
    ASSERT_TRUE(got.warn && got.crit) << c.size_gb;
    EXPECT_NEAR(*got.warn, c.warn, 0.05) << c.size_gb;
    EXPECT_NEAR(*got.crit, c.crit, 0.05) << c.size_gb;
  }
}

TEST(ScaleThresholds, FloorsCapAndSwitch) {
  // Off, or no known size: the thresholds as they are.
  AlertRule off = scaledRule();
  off.size_scaling_enabled = false;
  EXPECT_EQ(ScaleThresholds(off, 5).warn, 80);
  EXPECT_EQ(ScaleThresholds(scaledRule(), 0).warn, 80);
  EXPECT_EQ(ScaleThresholds(scaledRule(), -3).crit, 90);

  // A factor of 1 keeps thresholds at or above their floor at every size and raises one below.
  AlertRule flat = scaledRule();
  flat.magic_factor = 1;
  flat.warn_threshold = 40;
  for (double size : {0.5, 20.0, 5000.0}) {
    ScaledThresholds got = ScaleThresholds(flat, size);
    EXPECT_DOUBLE_EQ(*got.warn, 50) << size;
    EXPECT_DOUBLE_EQ(*got.crit, 90) << size;
  }

  // A stored factor of 0 or 1.5 behaves as 0.8.
  const double want = *ScaleThresholds(scaledRule(), 5).warn;
  for (double factor : {0.0, 1.5}) {
    AlertRule r = scaledRule();
    r.magic_factor = factor;
    EXPECT_DOUBLE_EQ(*ScaleThresholds(r, 5).warn, want) << factor;
  }

  // Never above 99.9, never below the floor; absent stays absent.
  AlertRule r = scaledRule();
  r.warn_threshold.reset();
  ScaledThresholds huge = ScaleThresholds(r, 1e12);
  EXPECT_FALSE(huge.warn);
  EXPECT_DOUBLE_EQ(*huge.crit, 99.9);
  ScaledThresholds tiny = ScaleThresholds(r, 1e-6);
  EXPECT_DOUBLE_EQ(*tiny.crit, 60);
}

}  // namespace
}  // namespace quillfern::alert
