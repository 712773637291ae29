#include "internal/server/model/host.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillfern::model {
namespace {

// A stored interval is bounded before the arithmetic: a row written before agents' intervals
// were bounded never overflows the staleness and no-data judgement.
TEST(HostRules, IntervalsAreBoundedBeforeTheArithmetic) {
  struct {
    int64_t interval_seconds;
    int64_t expected_ms;
    int64_t no_data_ms;
  } cases[] = {
      {30, 30'000, 90'000},
      {86'400, 86'400'000, 259'200'000},
      {86'401, 86'400'000, 259'200'000},
      {std::numeric_limits<int64_t>::max(), 86'400'000, 259'200'000},
  };
  for (const auto& c : cases) {
    Host h;
    h.interval_seconds = c.interval_seconds;
    EXPECT_EQ(h.ExpectedIntervalMS(), c.expected_ms) << c.interval_seconds;
    EXPECT_EQ(h.NoDataAfterMS(), c.no_data_ms) << c.interval_seconds;
    h.last_seen = 1'000'000;
    EXPECT_EQ(DeriveStatus(h, 1'000'000 + 3 * 86'400'000LL + 1), "no_data") << c.interval_seconds;
  }
}

}  // namespace
}  // namespace quillfern::model
