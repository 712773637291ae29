// The evaluator: the alert engine's tick loop. Start-up builds one and runs it on a background
// thread of its own; every tick reads the enabled rules and the fleet anew from the Store, works
// out which rule applies to which host, volume and interface, reads the newest or windowed value
// of every metric involved from the time-series store, decides every alert instance, runs each
// resulting notification through the filter chain, writes the whole tick in one transaction,
// refreshes the open-alert counts of the hosts whose alerts changed, and only then hands the
// notifications that passed the chain to its notifier. Nothing of a tick stays in memory for the
// next one but the set of rule-conflict warnings already logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/alert/backtest.h"
#include "internal/server/alert/notifier.h"
#include "internal/server/model/host.h"
#include "internal/server/model/rule.h"
#include "internal/server/store/store.h"

namespace quillfern::alert {

// Where the wall time of one tick went; the store reads include the registration of new
// instances. Zero for the parts a tick did not reach.
struct TickPhases {
  std::chrono::nanoseconds store_reads{0};   // rules, hosts, series, overrides, state
  std::chrono::nanoseconds series_reads{0};  // the time-series reads of the read groups
  std::chrono::nanoseconds decisions{0};     // decisions, filter chain and the write's records
  std::chrono::nanoseconds write{0};         // the tick's one transaction
  std::chrono::nanoseconds counts{0};        // the open-alert count refresh
  std::chrono::nanoseconds hand_over{0};     // notifications handed over and episodes marked
};

// What one tick did. duration is 0 for a tick that returned early or failed.
struct TickStats {
  int64_t rules = 0;          // enabled rules read
  int64_t instances = 0;      // work items evaluated
  int64_t created = 0;        // instances newly found
  int64_t transitions = 0;    // state changes and re-openings
  int64_t notifications = 0;  // notifications the notifier accepted
  std::chrono::milliseconds duration{0};
  TickPhases phases;  // for benchmarks and diagnosis; measured on the evaluator's clock
};

// One evaluation target: the rule that applies to one entity of one host.
struct WorkItem {
  std::shared_ptr<const model::AlertRule> rule;  // after the entity's override
  const model::Host* host = nullptr;             // points into the hosts given to buildWork
  std::string subkey;                            // mount or interface; empty for the host
  std::string_view kind;                         // "host", "volume" or "interface"
  std::string label;          // the host name, or the subkey, " on " and the host name
  int64_t discovered_at = 0;  // the series' creation for a sub-entity, the host's for a host
};

// The work of a tick: the items sorted by host id, rule id and subkey, and the rule conflicts in
// the order they arose.
struct Work {
  std::vector<WorkItem> items;
  std::vector<std::string> conflicts;
};

// The global notification switch: off only when the stored notifications_enabled reads exactly
// "0"; a setting that cannot be read counts as on. Read again on every call.
bool GlobalNotificationsEnabled(store::Store& s);

class Evaluator {
 public:
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Evaluates once per tick until stop is requested: the first evaluation one tick after the
  // call, ticks never overlapping (a tick that outlasts the interval is followed at once by the
  // next, missed ticks dropped). A failed tick is logged and the loop goes on; a tick with
  // transitions, or one that took more than half the interval, logs its counts. Returns between
  // ticks.
  void Run(std::stop_token stop);

  // One tick at the clock's time, read once. Every failed read ends the tick at once with
  // nothing written or sent: "load rules: %w", "load hosts: %w", buildWork's errors, "load
  // volume sizes: %w", "read <metric>: %w", "load maintenance windows: %w", "load host
  // topology: %w", "load instances: %w", "load episodes: %w"; a failed write "persist tick: %w"
  // (the next tick decides the same transitions again). A failed registration of new instances
  // is logged and those instances sit the tick out; failures of the count refresh and of the
  // notified marks are logged only. Runs on the evaluator's one thread.
  Result<TickStats> RunOnce(std::stop_token stop);

  // One work item per metric and entity, under the most specific matching rule (the lower id
  // among equals, with a conflict text); hosts with monitoring off get none. Reads the series
  // registry once per volume or interface metric, the volume devices and the overrides; rules
  // stay unscaled. The items point into hosts, which must outlive them. Errors: "discover
  // entities for <metric>: %w", and the reads' own. Only reads the store: safe beside ticks.
  Result<Work> buildWork(std::span<const model::AlertRule> rules,
                         std::span<const model::Host> hosts);

  // Replays rule (stored or not; its overrides apply when it is) over the stored history of the
  // entities a live tick would give it, at most opts.max_entities of them with the lowest host
  // ids, in buckets chosen from the span and never finer than the tick. Reads only: the
  // instances it decides are its own, never stored, so it runs on any request thread beside
  // live ticks. A rule that matches nothing is no error. Errors: the host list's, buildWork's,
  // the volume sizes', a series lookup's or a range read's of the rule's metric, unchanged
  // (kCanceled from the range reads once stop is requested); "from lies after to" for such
  // options. Guard series that cannot be found or read are replayed without.
  Result<BacktestResult> Backtest(std::stop_token stop, const model::AlertRule& rule,
                                  const BacktestOptions& opts);

  std::chrono::seconds Tick() const { return tick_; }

  // Tests: the clock of Run's ticks and waits (the system clock until set); it must outlive the
  // evaluator.
  void SetPeriodicClockForTest(const Clock& c) { periodic_ = &c; }

 private:
  friend std::unique_ptr<Evaluator> NewEvaluator(store::Store&, const Clock*,
                                                 std::shared_ptr<Notifier>, int64_t, Logger);
  Evaluator(store::Store& s, const Clock& clock, std::shared_ptr<Notifier> notifier,
            std::chrono::seconds tick, Logger log);

  // Logs each conflict not logged yet and forgets those that are gone.
  void reportConflicts(const std::vector<std::string>& texts);

  store::Store& store_;
  const Clock& clock_;
  const Clock* periodic_;               // the clock of Run
  std::shared_ptr<Notifier> notifier_;  // may be null: notifications count as accepted
  std::chrono::seconds tick_;
  Logger log_;
  std::mutex warned_mu_;
  std::set<std::string, std::less<>> warned_;  // guarded by warned_mu_; conflicts logged
};

// Whether Run logs the counts of a tick: it had transitions, or it took more than half the
// interval (twice the wall time against the interval, in milliseconds, so that a 5-second tick
// logs past 2.5 seconds and a quick 1-second tick not at all).
bool LogsTick(int64_t transitions, std::chrono::milliseconds wall, std::chrono::seconds tick);

// The longest tick taken; beyond it the timers' arithmetic would overflow.
inline constexpr int64_t kMaxTickSeconds = int64_t{366} * 86'400;

// The evaluator over the Store. A tick below 1 second, or above kMaxTickSeconds (a configuration
// file's mistake), means 30 seconds; a null clock the real one; a missing log function the
// process log. The Store, the clock and the notifier must outlive it.
std::unique_ptr<Evaluator> NewEvaluator(store::Store& s, const Clock* clock,
                                        std::shared_ptr<Notifier> notifier, int64_t tick_seconds,
                                        Logger log);

}  // namespace quillfern::alert
