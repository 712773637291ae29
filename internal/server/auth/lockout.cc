// The sign-in lockout table.
#include "internal/server/auth/lockout.h"

#include <algorithm>
#include <limits>

namespace quillfern::auth {

Lockout::Duration BackoffFor(int failures) {
  if (failures <= Lockout::kFreeFailures) return Lockout::Duration::zero();
  // The sixth failure gives exponent 0 and so 1 s, the fifteenth gives 9 and so 512 s; the
  // sixteenth would give 1024 s and is cut to 900 s.
  const int exp = failures - Lockout::kFreeFailures - 1;
  // 2^10 seconds already passes the cap; larger shifts would only overflow.
  if (exp >= 20) return Lockout::kCap;
  return std::min(Lockout::kBase * (int64_t{1} << exp), Lockout::kCap);
}

std::optional<Lockout::Duration> Lockout::Blocked(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  Duration remaining = it->second.until - clock_.Monotonic();
  if (remaining <= Duration::zero()) return std::nullopt;
  return remaining;
}

Lockout::Duration Lockout::Fail(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto now = clock_.Monotonic();
  // Sweeping comes before the lookup, so no reference into the table is held while entries go. In
  // a large table, a key idle for over 30 minutes loses its old count here and starts with free
  // failures again.
  sweepLocked(now);
  std::string k(key);
  // Only a new key needs room; a known key that fails again must not push another one out.
  if (entries_.size() >= max_entries_ && !entries_.contains(k)) makeRoomLocked(now);
  AttemptState& st = entries_[std::move(k)];
  // Stops at the top of int, where one more increment would be undefined; BackoffFor gives kCap
  // there.
  if (st.failures < std::numeric_limits<int>::max()) ++st.failures;
  st.seen = now;
  Duration delay = BackoffFor(st.failures);
  if (delay > Duration::zero()) st.until = now + delay;
  return delay;
}

void Lockout::Succeed(std::string_view key) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(key));
}

size_t Lockout::SizeForTest() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Lockout::sweepLocked(std::chrono::steady_clock::time_point now) {
  if (entries_.size() < kSweepAt) return;
  std::erase_if(entries_, [&](const auto& kv) {
    const AttemptState& st = kv.second;
    return now - st.seen > 2 * kCap && st.until <= now;
  });
}

void Lockout::makeRoomLocked(std::chrono::steady_clock::time_point now) {
  // Keys still within their free failures have until at zero, so they go here too, along with
  // their counts.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.until <= now; });
  if (entries_.size() < max_entries_) return;
  auto oldest =
      std::min_element(entries_.begin(), entries_.end(),
                       [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
  entries_.erase(oldest);
}

}  // namespace quillfern::auth
