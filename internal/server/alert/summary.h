// The plain-English summary of an alert rule: a few sentences that say when it warns, goes
// critical and clears, what its guard, size scaling, severity cap and missing data do, and how
// new entities and notifications are treated. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/model/rule.h"

namespace quillfern::alert {

// The summary sentences of the rule as passed (no defaults applied, no validation) at an
// evaluation tick of tick_seconds; a tick below 1 counts as 30 seconds.
std::vector<std::string> RuleSummary(const model::AlertRule& r, int64_t tick_seconds);

// A value in its metric's unit (the phrase table's, leading space included): "%" as "80%",
// " bytes" in GB, MB or bytes, " bytes/s" in MB/s or bytes/s, any other unit appended to the
// value rounded to one decimal ("14 days"). Numbers print as the shortest %g form.
std::string formatValue(std::string_view unit, double v);

// A length of time for people: "no time", "119 seconds", "2.5 minutes", "1 hour", "1.5 days".
std::string humanDuration(int64_t seconds);

// The sub-entities an instance selector picks, for the entity noun of the rule's metric:
// "every filesystem" for a blank selector, "every filesystem matching /data* (excluding
// /data/tmp*)" for glob:/data*, exclude_glob:/data/tmp*.
std::string selectorPhrase(std::string_view selector, std::string_view entity);

}  // namespace quillfern::alert
