// A clock for tests: time stands still until the test moves it, and a wait does not block but
// moves the clock to the end of the wait, so a periodic loop runs instantly and the same way
// every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "internal/platform/clock/clock.h"

namespace quillfern {

// Wall time starts at the instant given (by default kDefaultMS), monotonic time at the steady
// clock's epoch. Safe to use from any thread. Subclasses may override WaitUntil, for instance
// to record the waits, and call FakeClock::WaitUntil to keep the jump.
class FakeClock : public Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  // 2023-11-14 22:13:20 UTC.
  static constexpr int64_t kDefaultMS = 1'700'000'000'000;

  FakeClock() : FakeClock(FromMS(kDefaultMS)) {}
  explicit FakeClock(WallTime wall) : wall_(wall) {}

  static WallTime FromMS(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyTime Monotonic() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  // Returns at once. When t is later than the monotonic time and stop is not requested, both
  // clocks first move forward to t.
  void WaitUntil(std::stop_token stop, SteadyTime t) const override {
    if (stop.stop_requested()) return;
    std::lock_guard lock(mu_);
    if (t > steady_) forward(t - steady_);
  }

  // Sets the wall time (it may go back, as the system time can); the monotonic time stays.
  void Set(WallTime wall) {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }
  void SetMS(int64_t ms) { Set(FromMS(ms)); }

  // Moves the wall and the monotonic time forward by d; a negative d changes nothing.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    if (d > std::chrono::nanoseconds(0)) forward(d);
  }

 private:
  // Both times stop at their maximum rather than overflow when a test waits "for ever".
  void forward(std::chrono::nanoseconds d) const {
    steady_ = steady_ > SteadyTime::max() - d ? SteadyTime::max() : steady_ + d;
    wall_ = wall_ > WallTime::max() - d ? WallTime::max() : wall_ + d;
  }

  mutable std::mutex mu_;
  mutable WallTime wall_;      // guarded by mu_
  mutable SteadyTime steady_;  // guarded by mu_
};

}  // namespace quillfern
