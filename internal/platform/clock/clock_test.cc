/*
 * Tests the shared Clock helpers and the jumping behaviour of FakeClock without real delays, then
 * the real clock's wake-up on a stop request. The fake's cases follow both of its times, which
 * move together in waits and Advance but part when the wall time is set.
 */
#include "internal/platform/clock/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/platform/clock/fake_clock.h"

namespace quillfern {
namespace {

using namespace std::chrono_literals;
using WallTime = FakeClock::WallTime;

TEST(Clock, NowMSRoundsDown) {
  // The negative cases tell rounding down from rounding towards zero: -1'000'001 ns must become -2
  // ms, not -1.
  struct {
    int64_t ns;  // since 1970
    int64_t want;
  } cases[] = {
      {0, 0},           {999'999, 0},
      {1'000'000, 1},   {-1, -1},
      {-1'000'000, -1}, {-1'000'001, -2},
      {-999'999, -1},   {1'700'000'000'000'000'000, 1'700'000'000'000},
  };
  for (const auto& c : cases) {
    FakeClock clock(WallTime(std::chrono::nanoseconds(c.ns)));
    EXPECT_EQ(clock.NowMS(), c.want) << c.ns;
  }
  EXPECT_EQ(FakeClock().NowMS(), FakeClock::kDefaultMS);
}

TEST(FakeClock, WaitsJumpBothClocksForward) {
  FakeClock clock;
  const auto start = clock.Monotonic();
  std::stop_source src;

  clock.WaitUntil(src.get_token(), start + 10s);
  EXPECT_EQ(clock.Monotonic() - start, 10s);
  EXPECT_EQ(clock.NowMS(), FakeClock::kDefaultMS + 10'000);

  // A time already passed moves nothing.
  clock.WaitUntil(src.get_token(), start + 5s);
  EXPECT_EQ(clock.Monotonic() - start, 10s);

  // 10 s from before, 1.5 s slept and 0.5 s advanced make the 12 s expected of both clocks.
  clock.Sleep(src.get_token(), 1500ms);
  clock.Advance(500ms);
  EXPECT_EQ(clock.Monotonic() - start, 12s);
  EXPECT_EQ(clock.NowMS(), FakeClock::kDefaultMS + 12'000);

  // A stop request ends the wait before it moves the clock.
  src.request_stop();
  clock.Sleep(src.get_token(), 1h);
  EXPECT_EQ(clock.Monotonic() - start, 12s);
}

TEST(FakeClock, SetMovesTheWallTimeOnly) {
  FakeClock clock;
  const auto start = clock.Monotonic();
  // A value before 1970 that is also earlier than the current wall time: setting it may go back,
  // unlike Advance.
  clock.SetMS(-1'500);
  EXPECT_EQ(clock.NowMS(), -1'500);
  clock.Set(FakeClock::FromMS(42));
  EXPECT_EQ(clock.Now(), WallTime(42ms));
  clock.Advance(-1s);  // time does not run backwards
  EXPECT_EQ(clock.NowMS(), 42);
  EXPECT_EQ(clock.Monotonic(), start);
}

TEST(FakeClock, WaitingForEverStopsAtTheEndOfTime) {
  FakeClock clock;
  // Moves monotonic time off its epoch, so that adding the longest duration to it would overflow
  // and Sleep has to cap the deadline.
  clock.Advance(1h);
  // A default stop_token can never be stopped, so only the deadline ends this wait.
  clock.Sleep(std::stop_token(), std::chrono::nanoseconds::max());
  EXPECT_EQ(clock.Monotonic(), FakeClock::SteadyTime::max());
  // The wall time started far later than the steady epoch, so the same step would overflow it; it
  // is held at its maximum.
  EXPECT_EQ(clock.Now(), WallTime::max());
}

// Sleep goes through WaitUntil, so a subclass sees every wait.
TEST(FakeClock, SubclassSeesTheWaits) {
  struct RecordingClock : FakeClock {
    void WaitUntil(std::stop_token stop, SteadyTime t) const override {
      // Records the deadline as a distance from the steady epoch, not the length of the wait.
      waits.push_back(t - SteadyTime());
      FakeClock::WaitUntil(stop, t);
    }
    // mutable because WaitUntil is const.
    mutable std::vector<std::chrono::nanoseconds> waits;
  } clock;
  clock.Sleep(std::stop_token(), 3s);
  clock.Sleep(std::stop_token(), 4s);
  // The second deadline is 7 s, not 4 s, which shows that the first wait still moved the clock.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::nanoseconds>{3s, 7s}));
}

TEST(SystemClock, WaitWakesOnStop) {
  const Clock& clock = SystemClock();
  {
    std::stop_source src;
    // The request may come before or during the wait; both must end it. stopper is declared after
    // src and so joins before src is destroyed.
    std::jthread stopper([&] { src.request_stop(); });
    clock.WaitUntil(src.get_token(), clock.Monotonic() + 1h);  // returns on the stop request
  }
  {
    std::stop_source src;
    std::jthread stopper([&] { src.request_stop(); });
    // The longest duration takes Sleep's capped deadline on the real clock, where only the stop
    // request can end the wait in practice.
    clock.Sleep(src.get_token(), std::chrono::nanoseconds::max());
  }
  // A time already passed returns without a stop request.
  clock.WaitUntil(std::stop_token(), clock.Monotonic() - 1s);
}

}  // namespace
}  // namespace quillfern
