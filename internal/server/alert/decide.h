// The decision state machine: from an instance's rule, its stored record, the newest sample of
// its metric and what the evaluator knows about its surroundings, one decision says the
// instance's next state and working state (sample window, recovery count, flap history), the
// episode it opens or ends, the lifecycle columns to clear and why. The instance's sample window
// lives on its row as JSON, so a decision needs no memory between ticks but the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/model/alert.h"
#include "internal/server/model/rule.h"

namespace quillfern::alert {

// True for the firing states: "warning", "critical", "unreachable" and "no_data".
bool isFiring(std::string_view state);
// The escalation order of alert states: "ok" 0, "pending" 1, "warning" and "no_data" 2,
// "critical" and "unreachable" 3, any other text 0.
int stateRank(std::string_view state);
// True for the six alert states.
bool isAlertState(std::string_view state);

// One sample's verdict.
enum class Severity : uint8_t { kOk = 0, kWarn = 1, kCrit = 2, kNoData = 3 };

// "ok", "warn", "crit" or "nodata"; any other number gives "ok".
std::string_view SeverityName(Severity s);
// "warn", "crit" and "nodata" by name; any other text (including "ok") is kOk.
Severity parseSeverity(std::string_view name);
// s is at least at; a nodata verdict never violates anything and nothing violates nodata.
bool violates(Severity s, Severity at);

// One judged sample of a window.
struct Entry {
  int64_t ts = 0;   // the sample's time, Unix ms
  double v = 0;     // the value judged
  std::string sev;  // a SeverityName
  bool operator==(const Entry&) const = default;
};

// An instance's recent judged samples, oldest first. Stored in alert_instance.sample_window as
// a JSON array of {"ts","v","sev"} objects; decisions append only "ok", "warn" and "crit".
struct Window {
  std::vector<Entry> entries;

  // The stored text: "[]" when empty, and also when a value is not a finite number.
  std::string JSON() const;
  // Appends e and keeps only the newest max(n, 1) entries.
  void Push(Entry e, int64_t n);
  // The number of entries whose severity violates s; 0 for nodata.
  int CountAtLeast(Severity s) const;
  // Sets every entry whose severity does not violate s to "ok"; values and times stay.
  void DowngradeBelow(Severity s);
  void Clear() { entries.clear(); }
  size_t Len() const { return entries.size(); }
  // The severities in brackets, "[ok warn crit]"; "[]" when empty.
  std::string String() const;
};

// The window of a stored text: empty for "" and "[]", and for any text that does not read as
// an array of entry objects. Never fails.
Window ParseWindow(std::string_view text);

// The value a decision works on, as the evaluator found it.
struct Sample {
  bool present = false;  // a value was found for the instance's metric
  double value = 0;
  int64_t ts = 0;              // Unix ms
  bool guard_present = false;  // the rule's guard metric has a value for the same entity
  double guard_value = 0;
};

// What the evaluator knows about an instance's surroundings.
struct DecideContext {
  int64_t now = 0;            // the evaluation time, Unix ms
  int64_t interval_ms = 0;    // the host's expected interval between samples
  std::string maintenance;    // "suppress_notify", "suppress_detect", or "" when none covers it
  bool host_down = false;     // the instance's host is down
  bool parents_down = false;  // the host has parents and every one is down
  bool reachability_rule = false;  // the rule's metric is "host.reachable"
  int64_t episode_started_at = 0;  // start of the instance's open episode; 0: none open
};

// The result of one decision.
struct Outcome {
  std::string state;           // the next state
  std::string previous_state;  // the state before the last transition
  int64_t state_since = 0;     // when the current state began
  bool changed = false;        // the state changed
  Window window;               // the next sample window
  int dealert_count = 0;       // consecutive clean samples towards a step down
  uint32_t flap_buffer = 0;    // one bit per decision, newest in bit 0, 20 bits kept
  bool is_flapping = false;
  bool flap_changed = false;   // flapping started or ended with this decision
  int64_t last_sample_at = 0;  // time of the newest sample seen; 0: none ever
  std::optional<double> last_value;
  bool open_episode = false;   // a new episode opens
  bool close_episode = false;  // the open episode ends
  std::string resolution;      // how it ends: "recovered" or "auto_resolve"
  bool skip = false;           // leave the instance untouched this tick
  bool suppressed_by_maintenance = false;
  bool suppressed_by_dependency = false;
  bool clear_ack = false;
  bool clear_snooze = false;
  bool clear_close = false;     // the re-open guard ends
  bool snooze_expired = false;  // the snooze ran out while the instance fires
  std::string reason;           // why, in one sentence
};

// Decides one instance. rule is the rule that applies to the instance's entity (after overrides
// and size scaling); inst is the stored instance, which is not changed. Every path returns an
// outcome. An instance keeps at most one open episode: a firing state reached while
// ctx.episode_started_at names an open episode continues it, and any return to "ok" ends it.
// A severity cap that is not an alert state is ignored. Pure: safe to call from any thread.
Outcome Decide(const model::AlertRule& rule, const model::AlertInstance& inst, const Sample& s,
               const DecideContext& ctx);

// Writes the outcome's state, previous state, state time, window (as JSON), recovery count, flap
// history and flag, and last sample time and value into inst; nothing when the outcome skips.
void ApplyOutcome(model::AlertInstance& inst, const Outcome& o);

// seconds x 1000, saturating at the ends of the 64-bit range.
int64_t secondsToMS(int64_t seconds);

}  // namespace quillfern::alert
