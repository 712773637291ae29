// The alert rules in alert_rule: every read selects the 43 columns in record order.
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/rule.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The rule operations. A view over the Store: cheap to make, as thread-safe as the Store, which
// must outlive it.
class Rules {
 public:
  explicit Rules(Store& s) : s_(s) {}

  // The enabled rules by id.
  Result<std::vector<model::AlertRule>> ListEnabledRules();

 private:
  // The rules of the rule select followed by tail (conditions, order).
  Result<std::vector<model::AlertRule>> queryRules(std::string_view tail);

  Store& s_;
};

}  // namespace quillfern::store
