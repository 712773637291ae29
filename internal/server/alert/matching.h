// How rules meet entities: which hosts a rule's scope covers, how specific a rule or a selector
// is (the evaluator keeps the most specific rule per entity), the per-entity override merged
// into a rule, and the warning and critical thresholds scaled to a volume's size. Pure
// functions of their arguments, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "internal/server/model/host.h"
#include "internal/server/model/rule.h"

namespace quillfern::alert {

// Whether the rule's scope covers the host. "global": every host. "host": the host whose id is
// the scope value when that reads as a decimal 64-bit integer, else the host whose name is the
// scope value exactly. "tag" and "host_group": a host one of whose comma-separated tags,
// trimmed, equals the trimmed scope value ignoring case (a host without tags has one empty
// tag). Any other kind: no host.
bool HostMatchesScope(const model::AlertRule& r, const model::Host& h);

// The score of a selector text: 0 when blank; 3 for a bare text, "exact:" and "device:"; 2 for
// "glob:", "regex:" and "device_glob:"; 1 for anything else ("exclude_" clauses among them).
// The text is scored whole, by what stands before its first ":".
int selectorSpecificity(std::string_view selector);

// selectorSpecificity of the instance selector x 10, plus 3 for a "host" scope, 2 for "tag",
// 1 for "host_group".
int RuleSpecificity(const model::AlertRule& r);

// A rule with its per-entity override merged in.
struct EffectiveRuleResult {
  model::AlertRule rule;
  // The override that was merged in, pointing into the list given; nullptr when none applies.
  const model::RuleOverride* override = nullptr;
};

// The rule for one entity of host_id: subkey is empty for the host itself, device the block
// device behind a mount (empty when none). Of the overrides (by id) of this rule whose host is
// absent or host_id, and whose selector is blank for the host entity or passes the subkey and
// device (MatchesSelector; blank passes every sub-entity), the highest score wins
// (selectorSpecificity x 10, plus 5 with a host), the lowest id on a tie. Each threshold and
// recovery level the winner holds replaces the rule's; a threshold without its recovery level
// brings one 5 below it (5 above it for a "below" rule).
EffectiveRuleResult EffectiveRule(const model::AlertRule& r,
                                  std::span<const model::RuleOverride> overrides, int64_t host_id,
                                  std::string_view subkey, std::string_view device);

// The warning and critical thresholds of a rule on a volume of size_gb.
struct ScaledThresholds {
  std::optional<double> warn;
  std::optional<double> crit;
};

// With size scaling on and size_gb above 0, each present threshold t becomes
// min(max(100 - (100 - t) x k, floor), 99.9) with k = (size_gb / pivot)^(factor - 1), the
// floor being magic_warn_floor or magic_crit_floor (a factor not above 0 or above 1 counts as
// 0.8, a pivot not above 0 as 20). Otherwise the rule's thresholds as they are. Absent stays
// absent; recovery levels are not scaled.
ScaledThresholds ScaleThresholds(const model::AlertRule& r, double size_gb);

}  // namespace quillfern::alert
