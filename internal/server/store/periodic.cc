#include "internal/server/store/periodic.h"

#include <condition_variable>
#include <mutex>

namespace quillfern::store {

void RunPeriodic(std::stop_token stop, std::chrono::nanoseconds period, bool pass_at_start,
                 const std::function<void()>& pass, const PeriodicClock& clock) {
  using steady = std::chrono::steady_clock;
  const auto now = [&] { return clock.now ? clock.now() : steady::now(); };
  const auto wait = [&](steady::time_point t) {
    if (clock.wait_until) return clock.wait_until(stop, t);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, t, [] { return false; });
  };
  if (period <= std::chrono::nanoseconds(0)) period = std::chrono::seconds(1);
  steady::time_point next = now() + (pass_at_start ? std::chrono::nanoseconds(0) : period);
  for (;;) {
    if (stop.stop_requested()) return;
    if (now() < next) wait(next);
    if (stop.stop_requested()) return;
    pass();
    // One tick that fell during a long pass is held, so the next pass follows at once; the
    // ticks before it are dropped.
    next += period;
    const steady::time_point t = now();
    if (next <= t) next += ((t - next) / period) * period;
  }
}

}  // namespace quillfern::store
