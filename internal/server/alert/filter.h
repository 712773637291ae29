// The notification filter chain: one fixed, ordered table of checks that every notification of
// a tick passes before it is handed to the notifier, and the explanation that walks the same
// table for the alert detail page, so what the page says and what the engine does cannot
// differ. The table is constant from start-up and its checks only read their inputs, so any
// number of threads walk it at once without a lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/model/alert.h"
#include "internal/server/model/rule.h"

namespace quillfern::alert {

// What one check says of a notification.
enum class Verdict : uint8_t {
  kPass = 0,    // no objection, or the check does not apply
  kStop = 1,    // not sent
  kBypass = 2,  // sent without looking at the rest of the chain
};

// The inputs of every check.
struct FilterInput {
  std::string_view kind;  // "problem", "recovery", "snooze_expired", "flap_start" or "flap_end"
  const model::AlertRule& rule;
  const model::AlertInstance& instance;  // after this tick's decision
  const model::EpisodePeak* peak;        // the notification's episode; may be null
  int64_t now = 0;                       // the evaluation time, Unix ms
  bool escalated = false;                // this tick's decision raised the state rank
  bool notifications_on = true;          // the global switch
};

struct CheckResult {
  Verdict verdict = Verdict::kPass;
  std::string detail;  // why, for a stop or a bypass; empty for a pass
};

// One row of the chain. number is 1 to 11 for the ordinary checks, 0 for the unnumbered rows
// (the flap-boundary and snooze-end bypasses and the recovery-needs-a-problem stop); title is
// phrased as the condition that lets a notification through.
struct FilterStep {
  int number = 0;
  std::string_view title;
  CheckResult (*check)(const FilterInput&) = nullptr;
};

// The 14 rows of the chain, in order.
std::span<const FilterStep> notificationFilters();

struct FilterResult {
  bool sends = true;
  int stopped_at = 0;  // the stopping row's number; 0 when none stopped or an unnumbered one did
  std::string reason;  // the stopping row's detail
};

// Walks the chain: the first stop decides (not sent), the first bypass sends at once, and a
// walk that every row passes sends.
FilterResult filterNotification(std::string_view kind, const model::AlertRule& rule,
                                const model::AlertInstance& instance,
                                const model::EpisodePeak* peak, int64_t now, bool escalated,
                                bool notifications_on);

// One row as an explanation lists it.
struct ExplainStep {
  int number = 0;
  std::string_view title;
  std::string status;  // "pass", "stop", "bypass" or "unreached"
  std::string detail;  // the check's detail; empty for "pass" and "unreached"
};

struct Explanation {
  std::string kind;  // the kind explained
  bool sends = false;
  int stopped_at = 0;
  std::string reason;
  std::vector<ExplainStep> steps;
};

// Whether a notification of kind would pass the chain now, row by row, for a notification that
// does not escalate. An empty kind means "recovery" for an instance in "ok", else "problem".
// Without a rule or an instance: not sent, no steps. Unnumbered rows are listed only when they
// applied; after a stop the later numbered rows are "unreached"; a bypass ends the list.
Explanation Explain(const model::AlertRule* rule, const model::AlertInstance* instance,
                    const model::EpisodePeak* peak, int64_t now, bool notifications_on,
                    std::string_view kind);

}  // namespace quillfern::alert
