// The loop of the background tasks that run a pass on a fixed period: ticks fall at the start
// plus whole periods; passes never overlap; a pass that outlasts its period is followed at once
// by the next, and the ticks missed meanwhile are dropped.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace quillfern::store {

// The time and the wait of a periodic loop; tests replace both with a fake clock.
struct PeriodicClock {
  // The monotonic time; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits until t or until stop is requested, whichever comes first; a real wait when empty.
  std::function<void(std::stop_token, std::chrono::steady_clock::time_point)> wait_until;
};

// Runs pass every period until stop is requested: at once when pass_at_start, else one period
// after the call, then on every tick. Stop is looked at between passes only (a pass that wants
// to end early watches the token itself); the loop returns without a further pass.
void RunPeriodic(std::stop_token stop, std::chrono::nanoseconds period, bool pass_at_start,
                 const std::function<void()>& pass, const PeriodicClock& clock = {});

}  // namespace quillfern::store
