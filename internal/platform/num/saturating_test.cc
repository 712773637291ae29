/*
 * Runs sum, difference and product over one table of pairs, chosen so that results overflow at
 * either end or stop just short of it.
 */
#include "internal/platform/num/saturating.h"

#include <gtest/gtest.h>

namespace quillfern::num {
namespace {

TEST(Saturating, HoldsAtTheEnds) {
  constexpr int64_t kMax = kMaxInt64;
  constexpr int64_t kMin = kMinInt64;
  // With a = kMax / 2 + 1, which is 2^62, doubling gives 2^63, one past kMax, so only the product
  // is held there.
  struct {
    int64_t a, b, add, sub, mul;
  } cases[] = {
      {2, 3, 5, -1, 6},
      {-2, 3, 1, -5, -6},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMax, -1, kMax - 1, kMax, -kMax},
      {kMin, -1, kMin, kMin + 1, kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {-5, kMax, kMax - 5, kMin, kMin},
      {5, kMin, kMin + 5, kMax, kMin},
      {kMax / 2 + 1, 2, kMax / 2 + 3, kMax / 2 - 1, kMax},
      {-(kMax / 2) - 2, 2, -(kMax / 2), -(kMax / 2) - 4, kMin},
      {0, kMin, kMin, kMax, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " and " << c.b);
    EXPECT_EQ(AddSat(c.a, c.b), c.add);
    EXPECT_EQ(SubSat(c.a, c.b), c.sub);
    EXPECT_EQ(MulSat(c.a, c.b), c.mul);
  }
}

}  // namespace
}  // namespace quillfern::num
