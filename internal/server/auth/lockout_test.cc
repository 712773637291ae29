/*
 * Drives the lockout table on a fake clock, so that back-offs of up to fifteen minutes pass
 * without waiting. The fixture shares one clock between the test and its table: a test records
 * failures with Fail, moves the time and then reads the state through Blocked or SizeForTest. The
 * cases cover the delay curve, forgetting on success, the age sweep from kSweepAt on and eviction
 * at a small max_entries.
 */
#include "internal/server/auth/lockout.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/platform/clock/fake_clock.h"

namespace quillfern::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class LockoutTest : public ::testing::Test {
 protected:
  LockoutTest() { clock_.Advance(std::chrono::hours(1000)); }
  void advance(Lockout::Duration d) { clock_.Advance(d); }

  FakeClock clock_;
  // Declared after clock_ because it keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  Lockout lock_{clock_};
};

TEST_F(LockoutTest, FiveFreeFailuresThenOneSecond) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lock_.Fail("user:alice"), Lockout::Duration::zero());
    EXPECT_FALSE(lock_.Blocked("user:alice"));
  }
  EXPECT_EQ(lock_.Fail("user:alice"), seconds(1));
  ASSERT_TRUE(lock_.Blocked("user:alice"));
  EXPECT_EQ(*lock_.Blocked("user:alice"), seconds(1));
  advance(milliseconds(400));
  EXPECT_EQ(*lock_.Blocked("user:alice"), milliseconds(600));
  // 400 ms and 600 ms add up to the whole second, and a remaining time of exactly zero no longer
  // blocks.
  advance(milliseconds(600));
  EXPECT_FALSE(lock_.Blocked("user:alice"));
  EXPECT_FALSE(lock_.Blocked("user:bob"));
}

TEST_F(LockoutTest, DoublesUpToTheCapAndStaysThere) {
  for (int i = 0; i < 5; ++i) lock_.Fail("ip:10.0.0.1");
  Lockout::Duration want = seconds(1);
  // Failures 6 to 15 give 1, 2, 4 and so on up to 512 s. Waiting out each delay ends the block but
  // keeps the count, so the next delay still doubles.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(lock_.Fail("ip:10.0.0.1"), want) << "failure " << i + 6;
    advance(want);
    want *= 2;
  }
  // From failure 16 on the doubled value, 1024 s, is over the 900 s cap.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(lock_.Fail("ip:10.0.0.1"), minutes(15));
    advance(minutes(15));
  }
}

TEST(BackoffTest, SaturatesForAnyCount) {
  struct {
    int failures;
    Lockout::Duration want;
  } cases[] = {
      {0, Lockout::Duration::zero()},
      {5, Lockout::Duration::zero()},
      {6, seconds(1)},
      {7, seconds(2)},
      {15, seconds(512)},
      {16, minutes(15)},
      {64, minutes(15)},
      {std::numeric_limits<int>::max(), minutes(15)},
  };
  for (const auto& c : cases) EXPECT_EQ(BackoffFor(c.failures), c.want) << c.failures;
}

TEST_F(LockoutTest, SuccessForgetsTheKey) {
  for (int i = 0; i < 4; ++i) lock_.Fail("user:bob");
  lock_.Succeed("user:bob");
  // Had the four earlier failures been kept, the second one here would be the sixth and return one
  // second.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lock_.Fail("user:bob"), Lockout::Duration::zero());
  EXPECT_EQ(lock_.Fail("user:bob"), seconds(1));
}

TEST_F(LockoutTest, FailureDuringBackoffSetsALongerOneFromNow) {
  for (int i = 0; i < 6; ++i) lock_.Fail("user:carol");
  advance(milliseconds(500));
  // The seventh failure sets 2 s counted from now; the 500 ms left of the first back-off are not
  // added.
  EXPECT_EQ(lock_.Fail("user:carol"), seconds(2));
  EXPECT_EQ(*lock_.Blocked("user:carol"), seconds(2));
}

TEST_F(LockoutTest, SweepsOnlyFromTheThreshold) {
  // Leaves 1023 keys, one short of the threshold. The 31 minutes that follow put them past the
  // sweep age of twice kCap, 30 minutes.
  for (size_t i = 0; i + 1 < Lockout::kSweepAt; ++i) lock_.Fail("ip:old" + std::to_string(i));
  advance(minutes(31));
  lock_.Fail("ip:new1");  // finds 1023 entries: nothing is swept
  EXPECT_EQ(lock_.SizeForTest(), Lockout::kSweepAt);
  lock_.Fail("ip:new2");  // finds 1024: the old ones go, the recent one stays
  EXPECT_EQ(lock_.SizeForTest(), 2u);
}

TEST_F(LockoutTest, SweepKeepsEntriesSeenWithinHalfAnHour) {
  for (size_t i = 0; i < Lockout::kSweepAt; ++i) lock_.Fail("ip:" + std::to_string(i));
  // One minute short of the sweep age, so the sweep runs at 1024 entries but drops none, and the
  // new key makes 1025.
  advance(minutes(29));
  lock_.Fail("ip:another");
  EXPECT_EQ(lock_.SizeForTest(), Lockout::kSweepAt + 1);
}

// A flood of names stays within the bound: keys whose back-off has ended go first, then the one
// that failed longest ago; a key in a back-off survives a flood of names that fail once.
TEST_F(LockoutTest, AFloodOfNamesStaysWithinTheBound) {
  constexpr size_t kMax = 16;
  Lockout small{clock_, kMax};
  for (int i = 0; i < Lockout::kFreeFailures + 1; ++i) small.Fail("user:target");
  ASSERT_TRUE(small.Blocked("user:target"));
  // The clock stands still, so the target's one-second back-off keeps running. Flood names have no
  // back-off and are dropped whenever the table is full.
  for (int i = 0; i < 100; ++i) {
    small.Fail("user:flood" + std::to_string(i));
    ASSERT_LE(small.SizeForTest(), kMax);
  }
  EXPECT_TRUE(small.Blocked("user:target"));

  // Every key in a back-off: the one that failed longest ago goes.
  Lockout full{clock_, kMax};
  // Six failures put each key in a one-second back-off, and the 1 ms steps give each a distinct
  // last failure. Only 16 ms pass in all, so no back-off has ended when the new key arrives and
  // user:0 must go.
  for (size_t i = 0; i < kMax; ++i) {
    for (int f = 0; f < Lockout::kFreeFailures + 1; ++f) full.Fail("user:" + std::to_string(i));
    advance(milliseconds(1));
  }
  full.Fail("user:new");
  EXPECT_EQ(full.SizeForTest(), kMax);
  EXPECT_FALSE(full.Blocked("user:0"));
  EXPECT_TRUE(full.Blocked("user:1"));
}

}  // namespace
}  // namespace quillfern::auth
