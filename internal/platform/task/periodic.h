// The loop of the background passes that run on a fixed period (the alert evaluator, the
// checkers, the store's maintenance): ticks fall at the start plus whole periods; passes never
// overlap; a pass that outlasts its period is followed at once by the next, and the other ticks
// missed meanwhile are dropped. A pass that throws is logged and the loop goes on.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/logging/logging.h"

namespace quillfern::task {

// Runs pass every period (one second when period is not positive) until stop is requested: at
// once when pass_at_start, else one period after the call, then on every tick. Stop is looked
// at between passes only (a pass that wants to end early watches the token itself); the wait
// for the next tick ends at once on a stop request, and the loop returns without a further pass.
// An exception that escapes a pass is caught and logged as
// "quillfern-server: <name> pass failed: <what>" ("unknown exception" for one that is not a
// std::exception); the loop then waits for the next tick.
void RunPeriodic(std::stop_token stop, std::string_view name, std::chrono::nanoseconds period,
                 bool pass_at_start, const std::function<void()>& pass, const Logger& log,
                 const Clock& clock = SystemClock());

}  // namespace quillfern::task
