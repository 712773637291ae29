// The alert rules in alert_rule and their per-entity threshold overrides in
// alert_rule_override: every rule read selects the 43 columns in record order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/rule.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// DeleteRule refused a built-in rule.
inline constexpr Sentinel kBuiltinRule{
    "this rule is built in and cannot be deleted, only disabled"};

// The rule operations. A view over the Store: cheap to make, as thread-safe as the Store, which
// must outlive it. Writes go through the writer connection, reads through the readers.
class Rules {
 public:
  explicit Rules(Store& s) : s_(s) {}

  // Fills the rule's defaults (model::applyRuleDefaults), checks it (model::ValidateRule with
  // the evaluation tick) and inserts it, builtin as given, created and updated now. Returns the
  // rule with its defaults, id and times; its optional fields stay as they were passed, while
  // the row holds the effective values of the four switches and the grace period (a later read
  // shows those). Errors: the check's own text; "create rule: <cause>", where a value outside
  // the table's checks (scope kind, aggregation, no-data policy) is a constraint failure.
  Result<model::AlertRule> CreateRule(model::AlertRule rule, int64_t tick_seconds);
  // Fills the defaults, checks and rewrites every column of the rule with rule.id but id,
  // builtin and created_at, updated now. An id that no rule has changes nothing and is no
  // error. Errors: the check's own text, the database's unwrapped.
  Status UpdateRule(model::AlertRule rule, int64_t tick_seconds);
  // The rule with that id; kNotFound when there is none.
  Result<model::AlertRule> GetRule(int64_t id);
  // Every rule by metric, then id.
  Result<std::vector<model::AlertRule>> ListRules();
  // The enabled rules by id.
  Result<std::vector<model::AlertRule>> ListEnabledRules();
  // Switches the rule on or off and stamps updated_at; an unknown id is no error.
  Status SetRuleEnabled(int64_t id, bool enabled);
  // Deletes the rule; its instances and their episodes go with it, the alert event log keeps
  // its rows. kNotFound for an unknown id, kBuiltinRule for a built-in rule (nothing deleted).
  // The read and the delete are two statements, not one transaction.
  Status DeleteRule(int64_t id);

  // The enabled overrides by id.
  Result<std::vector<model::RuleOverride>> ListOverrides();
  // Inserts the override unchecked, enabled; sets its id and enabled and returns it.
  // Error: "create override: <cause>".
  Result<model::RuleOverride> CreateOverride(model::RuleOverride o);

 private:
  // The rules of the rule select followed by tail (conditions, order), its ? bound to args.
  template <class... A>
  Result<std::vector<model::AlertRule>> queryRules(std::string_view tail, const A&... args);

  Store& s_;
};

}  // namespace quillfern::store
