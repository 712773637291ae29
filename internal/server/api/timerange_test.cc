/*
 * Checks how a pair of from and to texts becomes a range in milliseconds, how single time
 * expressions and durations parse, and how a range is drawn around an alert. Each expression is
 * resolved against the fixed kNow, so the wanted values are plain arithmetic. The tables compare
 * whole TimeRange values, which covers the kept expressions as well as the resolved times.
 */
#include "internal/server/api/timerange.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillfern::api {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;

TEST(TimeRange, Parse) {
  struct {
    const char* from;
    const char* to;
    TimeRange want;
  } cases[] = {
      {"", "", {"now-6h", "now", kNow - 6 * kHour, kNow}},
      {"now-1h", "", {"now-1h", "now", kNow - kHour, kNow}},
      // One bad expression discards the good one too.
      {"yesterday", "now-1h", {"now-6h", "now", kNow - 6 * kHour, kNow}},
      {"now-1h", "soon", {"now-6h", "now", kNow - 6 * kHour, kNow}},
      // Reversed: swapped with their expressions.
      {"now", "now-2h", {"now-2h", "now", kNow - 2 * kHour, kNow}},
      // Empty: the hour before the end, expressions untouched.
      {"now", "now", {"now", "now", kNow - kHour, kNow}},
      {"1600000000000",
       "1600000000000",
       {"1600000000000", "1600000000000", 1'600'000'000'000 - kHour, 1'600'000'000'000}},
      // Over 400 days: the start moves, its expression stays.
      {"now-500d", "now", {"now-500d", "now", kNow - 400 * kDay, kNow}},
      {"now-400d", "now", {"now-400d", "now", kNow - 400 * kDay, kNow}},
      {" now-2h ", "now", {" now-2h ", "now", kNow - 2 * kHour, kNow}},
      {"now-0m", "now", {"now-0m", "now", kNow - kHour, kNow}},
      {"now-+3w", "now", {"now-+3w", "now", kNow - 21 * kDay, kNow}},
      {"now-90s", "1700000000000", {"now-90s", "1700000000000", kNow - 90'000, kNow}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimeRange(c.from, c.to, kNow), c.want) << c.from << " .. " << c.to;
  }
}

TEST(TimeRange, InvalidExpressions) {
  // Each text must fail by itself and also send ParseTimeRange to its default, although "now" is a
  // valid end. The last one is well formed, but that many weeks does not fit in 64-bit
  // nanoseconds.
  for (const char* expr : {"0", "-5", "NOW", "now+1h", "now-", "now-1.5h", "now-1h30m", "now-5y",
                           "now--1h", "now-h", "1e3", "now -1h", "now-99999999999999w"}) {
    EXPECT_EQ(resolveTimeExpr(expr, kNow), std::nullopt) << expr;
    TimeRange r = ParseTimeRange(expr, "now", kNow);
    EXPECT_EQ(r.from_expr, "now-6h") << expr;
  }
  EXPECT_EQ(resolveTimeExpr("\tnow\n", kNow), kNow);
  // The smallest absolute time accepted, as "0" is refused above.
  EXPECT_EQ(resolveTimeExpr("1", kNow), 1);
}

TEST(TimeRange, Durations) {
  using std::chrono::nanoseconds, std::chrono::seconds;
  EXPECT_EQ(*parseDuration("15s"), seconds(15));
  EXPECT_EQ(*parseDuration("2w"), seconds(2 * 604'800));
  EXPECT_EQ(parseDuration("").error().text(), "empty duration");
  EXPECT_EQ(parseDuration("x5m").error().text(), "bad duration \"x5m\"");
  EXPECT_EQ(parseDuration("-5m").error().text(), "bad duration \"-5m\"");
  EXPECT_EQ(parseDuration("5y").error().text(), "unknown duration unit 'y'");
  // 15251 weeks is past the range of 64-bit nanoseconds; 15250 is not.
  EXPECT_EQ(parseDuration("15251w").error().text(), "bad duration \"15251w\"");
  EXPECT_TRUE(parseDuration("15250w"));
  // Still ordered and capped far from the epoch.
  TimeRange r = ParseTimeRange("now-15250w", "9223372036854775807", kNow);
  // The start resolves to 1,700,000,000,000 - 9,223,200,000,000 = -7,523,200,000,000 ms. With a
  // negative start, a plain end minus start would overflow, yet the 400-day cap must still apply.
  EXPECT_EQ(r.to_ms, INT64_MAX);
  EXPECT_EQ(r.from_ms, INT64_MAX - 400 * kDay);
}

TEST(TimeRange, BracketAlert) {
  // One hour is added on each side, so a five-hour alert gives a seven-hour range.
  EXPECT_EQ(BracketAlert(kNow, kNow + 5 * kHour),
            (TimeRange{std::to_string(kNow - kHour), std::to_string(kNow + 6 * kHour), kNow - kHour,
                       kNow + 6 * kHour}));
  // An alert without an end gets the expression "now" and a to_ms of 0.
  EXPECT_EQ(BracketAlert(kNow, std::nullopt),
            (TimeRange{std::to_string(kNow - kHour), "now", kNow - kHour, 0}));
  // Stored times at the ends of the range hold there instead of overflowing.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // An hour beyond either time would pass the 64-bit limits, so each side stops at its limit.
  EXPECT_EQ(BracketAlert(kMin + 5, kMax - 5),
            (TimeRange{std::to_string(kMin), std::to_string(kMax), kMin, kMax}));
}

}  // namespace
}  // namespace quillfern::api
