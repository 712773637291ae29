// Scope, specificity, override merge and size-scaled thresholds of the alert rules.
#include "internal/server/alert/matching.h"

#include <algorithm>
#include <cmath>

#include "internal/platform/text/text.h"
#include "internal/server/alert/selector.h"

namespace quillfern::alert {
namespace {

// The plain comparison comes first and spares the folding when the texts are already identical.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a == b || text::FoldCase(a) == text::FoldCase(b);
}

bool hasTag(std::string_view tags, std::string_view want) {
  want = text::TrimSpace(want);
  while (true) {
    const size_t comma = tags.find(',');
    // Without a comma, comma is npos and substr takes the whole rest, so the last item is compared
    // before the loop ends. For "Prod, db" the items are "Prod" and "db".
    if (equalIgnoringCase(text::TrimSpace(tags.substr(0, comma)), want)) return true;
    if (comma == std::string_view::npos) return false;
    tags.remove_prefix(comma + 1);
  }
}

// The level a threshold from an override brings when the override holds no recovery level.
double impliedRecovery(const model::AlertRule& r, double threshold) {
  // Every direction other than "below" takes the minus side: a threshold of 70 gives 65, and 75
  // for "below".
  return r.direction == "below" ? threshold + 5 : threshold - 5;
}

void mergeLevel(const model::AlertRule& r, const std::optional<double>& threshold,
                const std::optional<double>& recovery, std::optional<double>& rule_threshold,
                std::optional<double>& rule_recovery) {
  if (threshold) {
    rule_threshold = threshold;
    // Without this the rule's old level would stay: a threshold lowered from 80 to 70 would keep a
    // recovery of 75, above the threshold itself.
    if (!recovery) rule_recovery = impliedRecovery(r, *threshold);
  }
  if (recovery) rule_recovery = recovery;
}

}  // namespace

bool HostMatchesScope(const model::AlertRule& r, const model::Host& h) {
  if (r.scope_kind == "global") return true;
  if (r.scope_kind == "host") {
    // A value that parses as a number is settled here and never tried as a name, so "42" does not
    // cover a host named "42" with id 9.
    if (Result<int64_t> id = text::ParseInt64(r.scope_value)) return h.id == *id;
    return h.hostname == r.scope_value;
  }
  if (r.scope_kind == "tag" || r.scope_kind == "host_group") return hasTag(h.tags, r.scope_value);
  return false;
}

int selectorSpecificity(std::string_view selector) {
  selector = text::TrimSpace(selector);
  if (selector.empty()) return 0;
  const size_t colon = selector.find(':');
  // Without a prefix the text is an exact name and ranks with "exact:".
  if (colon == std::string_view::npos) return 3;
  const std::string_view kind = selector.substr(0, colon);
  if (kind == "exact" || kind == "device") return 3;
  if (kind == "glob" || kind == "regex" || kind == "device_glob") return 2;
  return 1;
}

int RuleSpecificity(const model::AlertRule& r) {
  int scope = 0;
  if (r.scope_kind == "host") {
    scope = 3;
  } else if (r.scope_kind == "tag") {
    scope = 2;
  } else if (r.scope_kind == "host_group") {
    scope = 1;
  }
  // The scope part is at most 3, so it only breaks ties between equal selectors: a global rule for
  // "/var" scores 30, a host rule without a selector 3.
  return selectorSpecificity(r.instance_selector) * 10 + scope;
}

EffectiveRuleResult EffectiveRule(const model::AlertRule& r,
                                  std::span<const model::RuleOverride> overrides, int64_t host_id,
                                  std::string_view subkey, std::string_view device) {
  const model::RuleOverride* best = nullptr;
  // Below the lowest real score: a blank override without a host scores 0 and must still be able
  // to win.
  int best_score = -1;
  for (const model::RuleOverride& o : overrides) {
    if (o.rule_id != r.id || (o.host_id && *o.host_id != host_id)) continue;
    // The host itself has no subkey to match, so only a blank selector applies to it.
    if (subkey.empty() ? !text::TrimSpace(o.entity_selector).empty()
                       : !MatchesSelector(o.entity_selector, subkey, device)) {
      continue;
    }
    // The 5 for a host stays below one selector rank: a glob for any host (20) beats a blank
    // selector for this host (5).
    const int score = selectorSpecificity(o.entity_selector) * 10 + (o.host_id ? 5 : 0);
    // Strictly greater keeps the first of equal scores, which is the lowest id only because the
    // list comes ordered by id.
    if (score > best_score) {
      best = &o;
      best_score = score;
    }
  }
  // Copies the rule, so the merge leaves r untouched; best still points into the caller's list,
  // which must outlive the result.
  EffectiveRuleResult out{r, best};
  if (best == nullptr) return out;
  mergeLevel(r, best->warn_threshold, best->warn_recovery, out.rule.warn_threshold,
             out.rule.warn_recovery);
  mergeLevel(r, best->crit_threshold, best->crit_recovery, out.rule.crit_threshold,
             out.rule.crit_recovery);
  return out;
}

ScaledThresholds ScaleThresholds(const model::AlertRule& r, double size_gb) {
  // Written as a negation so that a NaN size also leaves the thresholds unscaled.
  if (!r.size_scaling_enabled || !(size_gb > 0)) return {r.warn_threshold, r.crit_threshold};
  const double factor = r.magic_factor > 0 && r.magic_factor <= 1 ? r.magic_factor : 0.8;
  const double pivot = r.magic_normsize_gb > 0 ? r.magic_normsize_gb : 20;
  // The exponent is zero or negative, so k shrinks as volumes grow. With the defaults 5 GB gives
  // (5 / 20)^-0.2 = 1.32, turning 80 into 100 - 20 x 1.32 = 73.6.
  const double k = std::pow(size_gb / pivot, factor - 1);
  const auto scale = [k](const std::optional<double>& t, double floor) -> std::optional<double> {
    if (!t) return std::nullopt;
    // The cap is applied last, so it holds even against a floor above 99.9.
    return std::min(std::max(100 - (100 - *t) * k, floor), 99.9);
  };
  return {scale(r.warn_threshold, r.magic_warn_floor), scale(r.crit_threshold, r.magic_crit_floor)};
}

}  // namespace quillfern::alert
