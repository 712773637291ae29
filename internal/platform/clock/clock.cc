/*
 * Implements the system clock and the helpers that every Clock shares. NowMS and Sleep are built
 * on the virtual methods, so a subclass that replaces Now, Monotonic or WaitUntil changes them as
 * well.
 */
#include "internal/platform/clock/clock.h"

#include <condition_variable>
#include <mutex>

namespace quillfern {
std::chrono::system_clock::time_point RealClock::Now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::Monotonic() const {
  return std::chrono::steady_clock::now();
}

void RealClock::WaitUntil(std::stop_token stop, std::chrono::steady_clock::time_point t) const {
  // Nothing notifies the variable but the stop request, which wait_until registers for.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, t, [] { return false; });
}

int64_t Clock::NowMS() const {
  // floor, not duration_cast, which would round towards zero: -1 ns gives -1 ms here, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

void Clock::Sleep(std::stop_token stop, std::chrono::nanoseconds d) const {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now = Monotonic();
  // Compares by subtraction because now + d could itself overflow.
  const Steady::time_point t =
      d > Steady::time_point::max() - now ? Steady::time_point::max() : now + d;
  WaitUntil(std::move(stop), t);
}

const Clock& SystemClock() {
  // Held by a pointer that is never deleted, so destructors of other static objects can still use
  // the clock.
  static const Clock* const clock = new RealClock();
  return *clock;
}

}  // namespace quillfern
