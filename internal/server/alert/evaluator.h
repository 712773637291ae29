// The evaluator: the alert engine's tick loop. Start-up builds one and runs it on a background
// thread of its own; every tick reads the enabled rules and the fleet anew from the Store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/alert/notifier.h"
#include "internal/server/store/store.h"

namespace quillfern::alert {

// What one tick did. duration is 0 for a tick that returned early or failed.
struct TickStats {
  int64_t rules = 0;          // enabled rules read
  int64_t instances = 0;      // work items evaluated
  int64_t created = 0;        // instances newly found
  int64_t transitions = 0;    // state changes and re-openings
  int64_t notifications = 0;  // notifications the notifier accepted
  std::chrono::milliseconds duration{0};
};

class Evaluator {
 public:
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Evaluates once per tick until stop is requested: the first evaluation one tick after the
  // call, ticks never overlapping (a tick that outlasts the interval is followed at once by the
  // next, missed ticks dropped). A failed tick is logged  and the loop goes on; a tick with
  // transitions, or one that took more than half the interval, logs its counts. Returns between
  // ticks.
  void Run(std::stop_token stop);

  // One tick. Errors: "load rules: %w", "load hosts: %w".
  Result<TickStats> RunOnce(std::stop_token stop);

  std::chrono::seconds Tick() const { return tick_; }

  // Tests: the clock of Run's ticks and waits (the system clock until set); it must outlive the
  // evaluator.
  void SetPeriodicClockForTest(const Clock& c) { periodic_ = &c; }

 private:
  friend std::unique_ptr<Evaluator> NewEvaluator(store::Store&, const Clock*,
                                                 std::shared_ptr<Notifier>, int64_t, Logger);
  Evaluator(store::Store& s, const Clock& clock, std::shared_ptr<Notifier> notifier,
            std::chrono::seconds tick, Logger log);

  store::Store& store_;
  const Clock& clock_;
  const Clock* periodic_;               // the clock of Run
  std::shared_ptr<Notifier> notifier_;  // may be null: notifications count as accepted
  std::chrono::seconds tick_;
  Logger log_;
  std::mutex warned_mu_;
  std::set<std::string> warned_;  // guarded by warned_mu_; rule conflicts already logged
};

// Whether Run logs the counts of a tick: it had transitions, or it took more than half the
// interval (measured in milliseconds, so a 1-second tick is not logged for any time at all).
bool LogsTick(int64_t transitions, std::chrono::milliseconds wall, std::chrono::seconds tick);

// The evaluator over the Store. A tick below 1 second means 30 seconds; a null clock the real
// one; a missing log function the process log. The Store, the clock and the notifier must
// outlive it.
std::unique_ptr<Evaluator> NewEvaluator(store::Store& s, const Clock* clock,
                                        std::shared_ptr<Notifier> notifier, int64_t tick_seconds,
                                        Logger log);

}  // namespace quillfern::alert
