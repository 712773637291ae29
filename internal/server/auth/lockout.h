// A failure counter per key with exponential back-off: five free failures, then a delay that
// starts at one second and doubles per further failure up to fifteen minutes. Keys carry a kind
// prefix ("user:alice", "ip:2001:db8::1", "ldap:bob"). Lives in memory only.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/clock/clock.h"

namespace quillfern::auth {

class Lockout {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static constexpr int kFreeFailures = 5;
  static constexpr Duration kBase = std::chrono::seconds(1);
  static constexpr Duration kCap = std::chrono::minutes(15);
  // The table is swept only from this size on.
  static constexpr size_t kSweepAt = 1024;
  // The most keys it holds: a new key past it first drops every key whose back-off has ended,
  // then, if still full, the key that failed longest ago, so that a flood of names never grows
  // memory without bound.
  static constexpr size_t kMaxEntries = 16384;

  // The clock's monotonic time measures the back-offs; it must outlive the table.
  explicit Lockout(const Clock& clock = SystemClock(), size_t max_entries = kMaxEntries)
      : clock_(clock), max_entries_(max_entries) {}

  // The remaining back-off of key, or nullopt when it is not blocked. Counts nothing.
  std::optional<Duration> Blocked(std::string_view key);
  // Counts one failure of key and returns the back-off it set (zero while the failure is free).
  // A back-off still running is replaced by the new, longer one.
  Duration Fail(std::string_view key);
  // Forgets key: its next failure is free again.
  void Succeed(std::string_view key);

  size_t SizeForTest();

 private:
  struct AttemptState {
    int failures = 0;
    std::chrono::steady_clock::time_point until{};  // end of the back-off; zero when never set
    std::chrono::steady_clock::time_point seen{};   // latest failure
  };
  // From kSweepAt entries on, drops every entry seen more than twice kCap ago whose back-off has
  // ended. Called with mu_ held.
  void sweepLocked(std::chrono::steady_clock::time_point now);
  // Makes room for one more key at max_entries_. Called with mu_ held.
  void makeRoomLocked(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  const size_t max_entries_;
  std::mutex mu_;
  std::unordered_map<std::string, AttemptState> entries_;  // guarded by mu_
};

// The delay set by the n-th failure of a key: zero for the free ones, then kBase doubling per
// failure, never above kCap (saturating for any n).
Lockout::Duration BackoffFor(int failures);

}  // namespace quillfern::auth
