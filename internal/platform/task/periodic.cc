#include "internal/platform/task/periodic.h"

#include <exception>
#include <string>

namespace quillfern::task {
namespace {

// Runs one pass; nothing it throws leaves here.
void runPass(std::string_view name, const std::function<void()>& pass, const Logger& log) {
  const auto report = [&](std::string_view what) {
    try {
      if (log) log("quillfern-server: " + std::string(name) + " pass failed: " + std::string(what));
    } catch (...) {
      // The line is lost (out of memory, a failing sink); the loop must still go on.
    }
  };
  try {
    pass();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

}  // namespace

void RunPeriodic(std::stop_token stop, std::string_view name, std::chrono::nanoseconds period,
                 bool pass_at_start, const std::function<void()>& pass, const Logger& log,
                 const Clock& clock) {
  using Steady = std::chrono::steady_clock;
  if (period <= std::chrono::nanoseconds(0)) period = std::chrono::seconds(1);
  Steady::time_point next =
      clock.Monotonic() + (pass_at_start ? std::chrono::nanoseconds(0) : period);
  for (;;) {
    if (stop.stop_requested()) return;
    if (clock.Monotonic() < next) clock.WaitUntil(stop, next);
    if (stop.stop_requested()) return;
    runPass(name, pass, log);
    // One tick that fell during a long pass is held, so the next pass follows at once; the
    // ticks before it are dropped.
    next += period;
    const Steady::time_point t = clock.Monotonic();
    if (next <= t) next += ((t - next) / period) * period;
  }
}

}  // namespace quillfern::task
