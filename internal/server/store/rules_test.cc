/*
 * Runs the rule store against a real database opened afresh by each test, and checks both what the
 * calls return and what the rows hold. Tests write through the store, read back through it, and
 * turn to raw SQL where a read would hide the difference or the store has no call for the step. A
 * settable clock makes the stored times exact. Several tests lean on the rules a new database
 * already contains, and pick them by their position in id order.
 */
#include "internal/server/store/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::AlertRule;
using model::RuleOverride;

// The base class supplies what the tests share: open() for the store, clock_ for its time, and
// count() and exec() for raw SQL. Rules is only a view over the Store, so the tests build a new
// one for each call and lose no state by it.
class RulesTest : public testing::StoreTest {
 protected:
  // A user rule as the rule editor would send it: counts left at 0 for the defaults, the
  // optional switches and the grace period absent.
  static AlertRule diskRule() {
    AlertRule r;
    r.name = "Data volumes";
    r.metric = "fs.used_pct";
    r.instance_selector = "glob:/data*";
    // Zero asks for the default. CreateRule turns these three into 5, 3 and 5, which the creation
    // test checks.
    r.samples = 0;
    r.violating_samples = 0;
    r.dealerting_samples = 0;
    r.warn_threshold = 85;
    r.crit_threshold = 95;
    r.no_data_policy = "ignore";
    return r;
  }
  // Keeps the order of the list, so comparing the result checks the sort order as well as the set
  // of rules.
  std::vector<std::string> names(const std::vector<AlertRule>& rules) {
    std::vector<std::string> out;
    out.reserve(rules.size());
    for (const AlertRule& r : rules) out.push_back(r.name);
    return out;
  }
};

TEST_F(RulesTest, ShippedRulesOfANewDatabase) {
  Store& s = open();
  Result<std::vector<AlertRule>> rules = Rules(s).ListEnabledRules();
  ASSERT_TRUE(rules) << rules.error().text();
  // The names stand in id order. The positions used further down depend on it: 0 is the agent rule
  // and 7 the free space rule.
  EXPECT_EQ(names(*rules), (std::vector<std::string>{
                               "Agent not reporting", "CPU usage", "Memory usage", "Swap usage",
                               "Load average per core", "Filesystem usage", "Filesystem inodes",
                               "Filesystem free space", "Endpoint not responding",
                               "TCP endpoint not responding", "Certificate expiring"}));

  const AlertRule& agent = (*rules)[0];
  EXPECT_TRUE(agent.builtin);
  EXPECT_EQ(agent.metric, "host.reachable");
  EXPECT_EQ(agent.aggregation, "last");
  EXPECT_EQ(agent.samples, 1);
  // The thresholds are optional, so this asserts that none is set. A threshold of 0 would count as
  // present and fail here.
  EXPECT_FALSE(agent.warn_threshold);
  EXPECT_FALSE(agent.crit_threshold);
  EXPECT_EQ(agent.no_data_policy, "alert");
  EXPECT_EQ(agent.description,
            "Fires when a host stops sending data. Cannot be deleted, only disabled.");
  EXPECT_TRUE(model::ValidateRule(agent, 30));

  // NULL texts read as empty; the NOT NULL switches read as present.
  const AlertRule& free_space = (*rules)[7];
  EXPECT_EQ(free_space.scope_kind, "global");
  EXPECT_EQ(free_space.scope_value, "");
  EXPECT_EQ(free_space.instance_selector, "");
  EXPECT_EQ(free_space.severity_cap, "");
  EXPECT_EQ(free_space.direction, "below");
  // The values are 3 x 2^30 and 4 x 2^30. As the rule's direction is below, the recovery value
  // lies above the threshold, not under it.
  EXPECT_EQ(free_space.crit_threshold, 3221225472.0);
  EXPECT_EQ(free_space.crit_recovery, 4294967296.0);
  EXPECT_EQ(free_space.guard_metric, "fs.used_pct");
  EXPECT_EQ(free_space.guard_direction, "above");
  EXPECT_EQ(free_space.guard_warn_threshold, 80);
  EXPECT_EQ(free_space.guard_crit_threshold, 80);
  // Comparing with true demands a value that is present and on. A plain truth test of the optional
  // would also pass for a switch that is present but off.
  EXPECT_EQ(free_space.notifications_enabled, true);
  EXPECT_EQ(free_space.new_instance_grace_seconds, 600);
  EXPECT_FALSE(free_space.renotify_interval_seconds);
  EXPECT_FALSE(free_space.size_scaling_enabled);
  EXPECT_EQ(free_space.magic_factor, 0.8);

  // Every shipped rule passes the checks it would meet when saved.
  for (const AlertRule& r : *rules) EXPECT_TRUE(model::ValidateRule(r, 30)) << r.name;

  // The full list goes by metric, then id.
  Result<std::vector<AlertRule>> all = Rules(s).ListRules();
  ASSERT_TRUE(all);
  // Stops the test before front() and back(), which must not be called on an empty vector.
  ASSERT_EQ(all->size(), 11u);
  EXPECT_EQ(all->front().metric, "cpu.usage_pct");
  EXPECT_EQ(all->back().metric, "tls.days_remaining");
  // Comparing each neighbouring pair is enough to prove the whole order. Equal metrics need rising
  // ids, so a rule listed twice in a row would fail too.
  for (size_t i = 1; i < all->size(); ++i) {
    const AlertRule& a = (*all)[i - 1];
    const AlertRule& b = (*all)[i];
    EXPECT_TRUE(a.metric < b.metric || (a.metric == b.metric && a.id < b.id)) << b.name;
  }
}

TEST_F(RulesTest, CreateFillsDefaultsAndStoresEffectiveValues) {
  Store& s = open();
  clock_.SetMS(1'700'000'123'456);
  AlertRule sent = diskRule();
  // A negative grace period tells the two results apart: the returned record keeps -30, while the
  // row holds 0.
  sent.new_instance_grace_seconds = -30;
  Result<AlertRule> made = Rules(s).CreateRule(sent, 30);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_GT(made->id, 0);
  EXPECT_EQ(made->created_at, 1'700'000'123'456);
  EXPECT_EQ(made->updated_at, 1'700'000'123'456);
  EXPECT_EQ(made->samples, 5);
  EXPECT_EQ(made->violating_samples, 3);
  EXPECT_EQ(made->dealerting_samples, 5);
  // The returned record keeps its optional fields as sent.
  EXPECT_FALSE(made->notifications_enabled);
  EXPECT_FALSE(made->flap_detection);
  EXPECT_EQ(made->new_instance_grace_seconds, -30);

  Result<AlertRule> got = Rules(s).GetRule(made->id);
  ASSERT_TRUE(got) << got.error().text();
  // Starts from the returned record and changes just the fields whose stored value differs.
  // Comparing whole records then covers every other field as well, so a column bound or read out
  // of order would show up here.
  AlertRule want = *made;
  want.notifications_enabled = true;
  want.reopen_guard_break_on_escalation = true;
  want.flap_detection = true;
  want.new_instance_grace_seconds = 0;
  EXPECT_EQ(*got, want);

  // Empty texts are NULL in the row; absent numbers too.
  EXPECT_EQ(count(fmt::format(
                "SELECT count(*) FROM alert_rule WHERE id = {} AND description IS NULL AND "
                "scope_value IS NULL AND guard_metric IS NULL AND guard_direction IS NULL AND "
                "severity_cap IS NULL AND instance_selector = 'glob:/data*' AND "
                "no_data_after_seconds IS NULL AND renotify_interval_seconds IS NULL AND "
                "auto_resolve_after_seconds IS NULL AND warn_recovery IS NULL",
                made->id)),
            1);
}

TEST_F(RulesTest, CreateRefusesWithoutWriting) {
  Store& s = open();
  // A new database already has its shipped rules, so the test compares with this count and not
  // with 0.
  const int64_t before = count("SELECT count(*) FROM alert_rule");
  // Two layers refuse rules. The first two cases fail in ValidateRule, which gives its own text:
  // 200 samples at a 30 s tick make 6000 s, over the limit of 3600 s. The other three pass that
  // check and fail on the table's constraints, so their text begins with the "create rule: "
  // prefix.
  struct {
    const char* what;
    void (*edit)(AlertRule&);
    const char* want;  // the error text, or its start for database failures
    bool constraint;   // a refusal of the table's checks
  } cases[] = {
      {"check", [](AlertRule& r) { r.severity_cap = "severe"; },
       "severity_cap \"severe\" must be empty or one of ok, pending, warning, critical, "
       "unreachable, no_data",
       false},
      {"tick", [](AlertRule& r) { r.samples = 200; },
       "samples x tick is 6000s, which exceeds the 60 minute limit", false},
      {"scope kind", [](AlertRule& r) { r.scope_kind = "team"; }, "create rule: ", true},
      {"aggregation", [](AlertRule& r) { r.aggregation = "sum"; }, "create rule: ", true},
      {"no-data policy", [](AlertRule& r) { r.no_data_policy = "later"; }, "create rule: ", true},
  };
  for (const auto& c : cases) {
    // Each case edits a new rule, so a fault put in by one case cannot cause the refusal expected
    // from the next.
    AlertRule r = diskRule();
    c.edit(r);
    Result<AlertRule> made = Rules(s).CreateRule(r, 30);
    ASSERT_FALSE(made) << c.what;
    EXPECT_TRUE(made.error().text().starts_with(c.want)) << c.what << ": " << made.error().text();
    // The error kind is still found beneath the added prefix. For the first two cases this asserts
    // the opposite, that the database did not cause the refusal.
    EXPECT_EQ(made.error().Is(sqlite::kConstraint), c.constraint) << c.what;
  }
  EXPECT_EQ(count("SELECT count(*) FROM alert_rule"), before);
}

TEST_F(RulesTest, UpdateRewritesAllButIdentityBuiltinAndCreation) {
  Store& s = open();
  clock_.SetMS(1'000'000);
  Result<AlertRule> made = Rules(s).CreateRule(diskRule(), 30);
  ASSERT_TRUE(made) << made.error().text();

  // Moving the clock on separates the two times: the row must keep 1'000'000 as its creation and
  // take 2'000'000 as its update.
  clock_.SetMS(2'000'000);
  AlertRule changed = *made;
  changed.name = "Data volumes, stricter";
  changed.warn_threshold = 80;
  changed.severity_cap = "warning";
  changed.instance_selector.clear();
  changed.builtin = true;  // not rewritten
  changed.created_at = 5;  // not rewritten
  // The created record has this switch absent, which is stored as on. An explicit false must
  // survive the filling of defaults.
  changed.flap_detection = false;
  ASSERT_TRUE(Rules(s).UpdateRule(changed, 30));

  Result<AlertRule> got = Rules(s).GetRule(made->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Data volumes, stricter");
  EXPECT_EQ(got->warn_threshold, 80);
  EXPECT_EQ(got->severity_cap, "warning");
  EXPECT_EQ(got->instance_selector, "");
  EXPECT_EQ(got->flap_detection, false);
  EXPECT_FALSE(got->builtin);
  EXPECT_EQ(got->created_at, 1'000'000);
  EXPECT_EQ(got->updated_at, 2'000'000);

  // A refused update changes nothing; an unknown id is no error and changes nothing.
  changed.direction = "up";
  Status st = Rules(s).UpdateRule(changed, 30);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "direction \"up\" must be above, below or outside");
  changed.direction = "above";
  changed.id = 9999;
  EXPECT_TRUE(Rules(s).UpdateRule(changed, 30));
  // Shows that an update never inserts: the unknown id gets no row.
  EXPECT_EQ(count("SELECT count(*) FROM alert_rule WHERE id = 9999"), 0);
  EXPECT_EQ(Rules(s).GetRule(made->id)->name, "Data volumes, stricter");
}

TEST_F(RulesTest, GetUnknownIsNotFound) {
  Store& s = open();
  Result<AlertRule> got = Rules(s).GetRule(424242);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kNotFound));
}

TEST_F(RulesTest, EnableSwitch) {
  Store& s = open();
  // Position 1 in id order is the CPU usage rule. The id is copied out, as the list itself is gone
  // after this statement.
  const int64_t cpu = Rules(s).ListEnabledRules()->at(1).id;
  clock_.SetMS(3'000'000);
  ASSERT_TRUE(Rules(s).SetRuleEnabled(cpu, false));
  Result<std::vector<AlertRule>> enabled = Rules(s).ListEnabledRules();
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->size(), 10u);
  for (const AlertRule& r : *enabled) EXPECT_NE(r.id, cpu);
  Result<AlertRule> off = Rules(s).GetRule(cpu);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->updated_at, 3'000'000);
  EXPECT_EQ(Rules(s).ListRules()->size(), 11u);  // still listed

  EXPECT_TRUE(Rules(s).SetRuleEnabled(cpu, true));
  EXPECT_EQ(Rules(s).ListEnabledRules()->size(), 11u);
  EXPECT_TRUE(Rules(s).SetRuleEnabled(424242, false));
}

TEST_F(RulesTest, DeleteRefusesBuiltinAndTakesInstances) {
  Store& s = open();
  // Copied and not bound by reference, because the list it comes from is destroyed at the end of
  // this statement.
  const AlertRule agent = Rules(s).ListEnabledRules()->front();
  Status st = Rules(s).DeleteRule(agent.id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kBuiltinRule));
  EXPECT_EQ(st.error().text(), "this rule is built in and cannot be deleted, only disabled");
  EXPECT_TRUE(Rules(s).GetRule(agent.id));

  st = Rules(s).DeleteRule(424242);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotFound));

  Result<AlertRule> made = Rules(s).CreateRule(diskRule(), 30);
  ASSERT_TRUE(made);
  // The alert instance below names host 1, so the host row has to be there first.
  exec("INSERT INTO host (id, hostname, api_key, created_at) VALUES (1, 'web-01', 'k1', 1)");
  exec(
      fmt::format("INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, "
                  "discovered_at, state, state_since, last_eval_at) VALUES "
                  "({}, 'volume', 'v:1:/data', 1, 1, 'ok', 1, 1)",
                  made->id));
  ASSERT_TRUE(Rules(s).DeleteRule(made->id));
  EXPECT_TRUE(Rules(s).GetRule(made->id).error().Is(kNotFound));
  // The count covers the whole table. The one instance inserted above belonged to the deleted
  // rule, so 0 means it went with it.
  EXPECT_EQ(count("SELECT count(*) FROM alert_instance"), 0);
}

TEST_F(RulesTest, Overrides) {
  Store& s = open();
  Result<AlertRule> made = Rules(s).CreateRule(diskRule(), 30);
  ASSERT_TRUE(made);
  exec("INSERT INTO host (id, hostname, api_key, created_at) VALUES (3, 'db-01', 'k3', 1)");

  Result<RuleOverride> host_wide = Rules(s).CreateOverride(
      {.rule_id = made->id, .entity_selector = "", .host_id = 3, .warn_threshold = 70});
  ASSERT_TRUE(host_wide) << host_wide.error().text();
  EXPECT_GT(host_wide->id, 0);
  EXPECT_TRUE(host_wide->enabled);
  Result<RuleOverride> data = Rules(s).CreateOverride({.rule_id = made->id,
                                                       .entity_selector = "exact:/data",
                                                       .crit_threshold = 97,
                                                       .crit_recovery = 96,
                                                       .enabled = false});
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->enabled);  // always stored enabled
  Result<RuleOverride> off = Rules(s).CreateOverride(
      {.rule_id = made->id, .entity_selector = "exact:/srv", .warn_threshold = 60});
  ASSERT_TRUE(off);
  // CreateOverride stores every override enabled, so a disabled one can only be made here by SQL.
  // ListOverrides must then return two of the three.
  exec(fmt::format("UPDATE alert_rule_override SET enabled = 0 WHERE id = {}", off->id));

  Result<std::vector<RuleOverride>> list = Rules(s).ListOverrides();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The list goes by id, so the host-wide override, created first, comes first.
  EXPECT_EQ((*list)[0].id, host_wide->id);
  EXPECT_EQ((*list)[0].host_id, 3);
  EXPECT_EQ((*list)[0].warn_threshold, 70);
  EXPECT_FALSE((*list)[0].warn_recovery);
  EXPECT_EQ((*list)[1].entity_selector, "exact:/data");
  EXPECT_FALSE((*list)[1].host_id);
  EXPECT_EQ((*list)[1].crit_recovery, 96);

  // The same rule, host and selector twice, or a rule that does not exist: refused.
  Result<RuleOverride> again = Rules(s).CreateOverride(
      {.rule_id = made->id, .entity_selector = "", .host_id = 3, .warn_threshold = 75});
  // A different threshold, 75 against 70, does not make it another override: rule, host and
  // selector alone decide, and the empty selector counts as a value like any other.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("create override: ")) << again.error().text();
  EXPECT_TRUE(again.error().Is(sqlite::kConstraint));
  Result<RuleOverride> orphan = Rules(s).CreateOverride({.rule_id = 424242, .entity_selector = ""});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(sqlite::kConstraint));

  // Deleting the rule takes its overrides with it.
  ASSERT_TRUE(Rules(s).DeleteRule(made->id));
  // The disabled override has to be gone as well, although ListOverrides would not have shown it,
  // so the test counts the rows themselves.
  EXPECT_EQ(count("SELECT count(*) FROM alert_rule_override"), 0);
}

}  // namespace
}  // namespace quillfern::store
