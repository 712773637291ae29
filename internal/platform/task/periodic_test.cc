/*
 * Drives RunPeriodic on the calling thread and compares the times at which passes start with the
 * expected ticks. A fake clock supplies the time in most tests, so hours and long passes cost
 * nothing; one test uses the system clock to see a real wait interrupted. The loop returns only on
 * a stop request, so each test arranges one, usually from inside its last pass.
 */
#include "internal/platform/task/periodic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock/fake_clock.h"

namespace quillfern::task {
namespace {

using namespace std::chrono_literals;

// A fake clock whose waits end at once at their deadline; passes advance it by their length.
struct Timeline {
  FakeClock clock;
  // Read after clock is built, as members initialize in declaration order; start times are
  // measured from here.
  FakeClock::SteadyTime zero = clock.Monotonic();
  std::vector<std::chrono::seconds> starts;  // pass start times since zero

  void mark() {
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic() - zero));
  }
};

// In the last case the first pass runs from 10 to 55 s. The next tick, 20, moves on by three whole
// periods to 50, which is already past, so a pass starts at 55; the tick after that is 60.
TEST(RunPeriodic, LongPassHoldsOneTickAndDropsTheRest) {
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
    Timeline tl;
    std::stop_source src;
    size_t i = 0;
    RunPeriodic(
        src.get_token(), "test", 10s, c.at_start,
        [&] {
          tl.mark();
          tl.clock.Advance(c.lengths[i]);
          // Stopping on the last length ends the loop before i can run past the vector.
          if (++i == c.lengths.size()) src.request_stop();
        },
        {}, tl.clock);
    EXPECT_EQ(tl.starts, c.want);
  }
}

TEST(RunPeriodic, NonPositivePeriodIsOneSecond) {
  for (std::chrono::nanoseconds period : {0ns, std::chrono::nanoseconds(-5s)}) {
    Timeline tl;
    std::stop_source src;
    RunPeriodic(
        src.get_token(), "test", period, false,
        [&] {
          tl.mark();
          if (tl.starts.size() == 3) src.request_stop();
        },
        {}, tl.clock);
    EXPECT_EQ(tl.starts, (std::vector<std::chrono::seconds>{1s, 2s, 3s})) << period.count();
  }
}

// The stop is looked at before the first pass too, so even pass_at_start runs nothing.
TEST(RunPeriodic, StopBeforeTheFirstTickRunsNothing) {
  std::stop_source src;
  src.request_stop();
  int passes = 0;
  FakeClock clock;
  RunPeriodic(
      src.get_token(), "test", 1h, true, [&] { ++passes; }, {}, clock);
  EXPECT_EQ(passes, 0);
}

TEST(RunPeriodic, StopWakesTheRealWait) {
  std::stop_source src;
  int passes = 0;
  // The request may land before the wait or during it; both end with no pass.
  std::jthread stopper([&] { src.request_stop(); });
  // Would wait an hour for its first pass; the stop request ends the wait instead.
  RunPeriodic(src.get_token(), "test", 1h, false, [&] { ++passes; }, {});
  EXPECT_EQ(passes, 0);
}

TEST(RunPeriodic, AThrowingPassIsLoggedAndTheLoopGoesOn) {
  Timeline tl;
  std::stop_source src;
  std::vector<std::string> lines;
  RunPeriodic(
      src.get_token(), "alert evaluation", 10s, true,
      [&] {
        tl.mark();
        // mark() has already counted this pass, so the first one is case 1 and succeeds; the int
        // thrown in the third has no what() to report.
        switch (tl.starts.size()) {
          case 2:
            throw std::runtime_error("disk full");
          case 3:
            throw 42;
          case 4:
            src.request_stop();
        }
      },
      [&](std::string_view line) { lines.emplace_back(line); }, tl.clock);
  EXPECT_EQ(tl.starts, (std::vector<std::chrono::seconds>{0s, 10s, 20s, 30s}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "quillfern-server: alert evaluation pass failed: disk full",
                       "quillfern-server: alert evaluation pass failed: unknown exception",
                   }));
}

TEST(RunPeriodic, FailuresWithoutALoggerOrWithAFailingOneAreDropped) {
  const Logger throwing = [](std::string_view) { throw std::runtime_error("sink closed"); };
  for (const Logger& log : {Logger(), throwing}) {
    Timeline tl;
    std::stop_source src;
    RunPeriodic(
        src.get_token(), "test", 10s, true,
        [&] {
          tl.mark();
          // The stop request must come before the throw, which leaves the pass; after it, the loop
          // would never end.
          if (tl.starts.size() == 2) src.request_stop();
          throw std::logic_error("bug");
        },
        log, tl.clock);
    EXPECT_EQ(tl.starts, (std::vector<std::chrono::seconds>{0s, 10s}));
  }
}

}  // namespace
}  // namespace quillfern::task
