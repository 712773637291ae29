// Maintenance windows and one-click silences: planned quiet periods between two times or on a
// daily or weekly schedule worked out in UTC, for everything, one host, hosts with a tag or one
// rule. Windows are created and deleted, never changed; an ended one stays until deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/host.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The input of a one-click silence.
struct SilenceOptions {
  std::string matcher_kind;  // empty: "all"
  std::string matcher_value;
  std::chrono::nanoseconds duration{0};
  std::string by;
  std::string comment;
};

// The longest one-click silence.
inline constexpr std::chrono::hours kMaxSilence{7 * 24};

// The maintenance window operations. A view over the Store: cheap to make, as thread-safe as
// the Store, which must outlive it.
class MaintenanceWindows {
 public:
  explicit MaintenanceWindows(Store& s) : s_(s) {}

  // Checks w, fills its defaults (mode "suppress_notify", kind "all"), stores it and returns it
  // with its id; the name is stored untrimmed. Errors, in this order: "a maintenance window
  // needs a name"; "no_collect needs an agent control channel, which does not exist yet; use
  // suppress_detect"; "unknown maintenance mode %q"; "a maintenance window has to end after it
  // starts"; validateRRule's; "create maintenance window: <cause>" (a kind the table refuses).
  Result<model::MaintenanceWindow> CreateMaintenanceWindow(model::MaintenanceWindow w);
  // Every window, latest start first.
  Result<std::vector<model::MaintenanceWindow>> ListMaintenanceWindows();
  // Deletes the window; an id that does not exist is no failure.
  Status DeleteMaintenanceWindow(int64_t id);
  // The windows active at at_ms (WindowActiveAt), in the order of ListMaintenanceWindows.
  Result<std::vector<model::MaintenanceWindow>> ActiveMaintenanceWindows(int64_t at_ms);
  // A "suppress_notify" window from now (the store's clock) for the duration, named by
  // SilenceName. Errors: "a silence needs a length" (0 or less); "<fmtDuration> is longer than
  // a one-click silence goes; schedule a maintenance window instead, where the dates are
  // visible" (above 7 days); CreateMaintenanceWindow's.
  Result<model::MaintenanceWindow> Silence(const SilenceOptions& opts);
  // The windows of either mode active now that cover the host for rule 0, latest start first;
  // kNotFound for a host that does not exist.
  Result<std::vector<model::MaintenanceWindow>> ActiveSilences(int64_t host_id);

 private:
  Store& s_;
};

// A recurrence rule as read: the frequency, and the BYDAY codes when the rule has that part.
struct RRule {
  std::string freq;
  std::optional<std::set<std::string, std::less<>>> by_day;
};

// Reads a rule in upper case: parts split at ";", trimmed and cut at their first "="; "FREQ"
// (the last one counts) and "BYDAY" (codes split at "," and trimmed) are read, everything else
// (an interval, a count, an end) is ignored.
RRule parseRRule(std::string_view rule);
// An empty rule, or one of frequency DAILY or WEEKLY; else "only FREQ=DAILY and FREQ=WEEKLY
// recurrence is supported, got %q" with the whole rule.
Status validateRRule(std::string_view rule);

// Whether w is in force at at_ms. A one-off window covers [starts_at, ends_at). A recurring one
// repeats, from its first start, at the time of day of starts_at (UTC, seconds) for ends_at -
// starts_at: every day, or for WEEKLY on the BYDAY days (without BYDAY the weekday of
// starts_at); an occurrence reaches at most into the day after the one it starts on.
bool WindowActiveAt(const model::MaintenanceWindow& w, int64_t at_ms);
// Whether w applies to the alerts of host h and the rule: "all" always; "host" when the value
// is the host's id in decimal or its name ignoring case; "tag" and "host_group" when a trimmed
// tag of the host equals the trimmed value ignoring case; "rule" when the value is the rule id
// in decimal; any other kind never.
bool MaintenanceCovers(const model::MaintenanceWindow& w, const model::Host& h, int64_t rule_id);

// "Silenced <target> for <fmtDuration>", the target "hosts tagged <v>", "<v>", "rule <v>",
// "host group <v>" or "everything" by kind.
std::string SilenceName(std::string_view kind, std::string_view value, std::chrono::nanoseconds d);
// "1 day", "3 days" for whole days; else "1 minute", "90 minutes" (rounded down) below an hour
// or for a span that is not whole hours; else "1 hour", "36 hours".
std::string fmtDuration(std::chrono::nanoseconds d);

}  // namespace quillfern::store
