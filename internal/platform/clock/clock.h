// The process's one source of time: wall time for the times that records carry, monotonic time
// and an interruptible wait for periods and time-outs. Tests hand in a FakeClock
// (fake_clock.h) instead of the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace quillfern {

// A clock. Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall time, for record times; it may jump when the system time is set.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // The monotonic time, for periods and time-outs; it never goes back.
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  // Returns at t (monotonic time) or as soon as stop is requested, whichever comes first; at
  // once when t has passed.
  virtual void WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) const = 0;

  // Now() in Unix milliseconds, rounded down (towards the past also for times before 1970).
  int64_t NowMS() const;
  // WaitUntil(stop, Monotonic() + d); a d too long to add waits for the stop request alone.
  void Sleep(std::stop_token stop, std::chrono::nanoseconds d) const;
};

// The real clock: system_clock, steady_clock and a wait that wakes at once on a stop request.
// Stateless.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Monotonic() const override;
  void WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) const override;
};

// The process's one RealClock; never destroyed, so it stays usable until the process ends.
const Clock& SystemClock();

}  // namespace quillfern
