// 64-bit integer arithmetic held at the ends of the range instead of overflowing, for sums and
// products of values that come from outside (stored times, counts in a rule, a layout in a file).
#pragma once

#include <cstdint>
#include <limits>

namespace quillfern::num {

inline constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// a + b, or the end of the range it ran past.
constexpr int64_t AddSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

// a - b, or the end of the range it ran past.
constexpr int64_t SubSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kMinInt64 : kMaxInt64;
  return r;
}

// a x b, or the end of the range it ran past.
constexpr int64_t MulSat(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMinInt64 : kMaxInt64;
  return r;
}

}  // namespace quillfern::num
