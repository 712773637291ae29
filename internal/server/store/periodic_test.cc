#include "internal/server/store/periodic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillfern::store {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A fake clock that jumps to the end of every wait; passes advance it by their own length.
struct fakeTime {
  steady::time_point t{};
  std::vector<std::chrono::seconds> starts;  // pass start times since 0

  PeriodicClock clock() {
    return PeriodicClock{
        .now = [this] { return t; },
        .wait_until =
            [this](std::stop_token, steady::time_point until) {
              if (until > t) t = until;
            },
    };
  }
  std::chrono::seconds since() const {
    return std::chrono::duration_cast<std::chrono::seconds>(t - steady::time_point{});
  }
};

TEST(Periodic, LongPassHoldsOneTickAndDropsTheRest) {
  struct {
    bool at_start;
    std::vector<std::chrono::seconds> lengths;
    std::vector<std::chrono::seconds> want;
  } cases[] = {
      // A pass from 0 to 25 s: the next at once at 25, then the ticker's beat at 30 and 40.
      {true, {25s, 1s, 1s, 1s}, {0s, 25s, 30s, 40s}},
      {false, {1s, 1s, 1s}, {10s, 20s, 30s}},
      // Exactly one period long: the tick at its end is the next pass.
      {true, {10s, 10s, 0s}, {0s, 10s, 20s}},
      {false, {45s, 0s, 0s}, {10s, 55s, 60s}},
  };
  for (const auto& c : cases) {
    fakeTime ft;
    std::stop_source src;
    size_t i = 0;
    RunPeriodic(
        src.get_token(), 10s, c.at_start,
        [&] {
          ft.starts.push_back(ft.since());
          ft.t += c.lengths[i];
          if (++i == c.lengths.size()) src.request_stop();
        },
        ft.clock());
    EXPECT_EQ(ft.starts, c.want);
  }
}

TEST(Periodic, StopBeforeTheFirstTickRunsNothing) {
  std::stop_source src;
  src.request_stop();
  int passes = 0;
  RunPeriodic(src.get_token(), 1h, true, [&] { ++passes; });
  EXPECT_EQ(passes, 0);
}

TEST(Periodic, StopWakesTheRealWait) {
  std::stop_source src;
  int passes = 0;
  std::jthread stopper([&] { src.request_stop(); });
  // Would wait an hour for its first pass; the stop request ends the wait instead.
  RunPeriodic(src.get_token(), 1h, false, [&] { ++passes; });
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace quillfern::store
