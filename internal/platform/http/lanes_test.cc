#include "internal/platform/http/lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quillfern::http {
namespace {

using namespace std::chrono_literals;

// Tasks that block until released, counting those running at once.
struct Blocking {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};

  std::function<void()> Task() {
    return [this] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      opened.wait();
      --running;
      ++done;
    };
  }
  void WaitRunning(int n) const {
    while (running.load() < n) std::this_thread::sleep_for(1ms);
  }
  void WaitDone(int n) const {
    while (done.load() < n) std::this_thread::sleep_for(1ms);
  }
};

// However many tasks wait, a lane runs at most its bound at once, on at most that many
// threads; the tasks that waited all run once the lane frees.
TEST(Lanes, BoundHoldsWhileTasksWait) {
  struct {
    const char* lane;
    int min;
    int max;
  } cases[] = {
      {"fixed", 3, 3}, {"growing", 1, 4}, {"", 2, 3},  // the default lane
  };
  for (const auto& c : cases) {
    std::vector<LaneOptions> set = {{.name = c.lane, .min_threads = c.min, .max_threads = c.max}};
    if (*c.lane) set.push_back({.name = "", .min_threads = 1, .max_threads = 2});
    Result<std::shared_ptr<Lanes>> lanes = Lanes::Make(set);
    ASSERT_TRUE(lanes) << lanes.error().text();
    EXPECT_EQ((*lanes)->Threads(c.lane), c.min) << c.lane;
    Blocking b;
    constexpr int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) (*lanes)->Submit(c.lane, b.Task());
    b.WaitRunning(c.max);
    // A growing pool adds a thread after a few milliseconds of a stalled queue: this is many
    // times that, for a pool that ignored its bound to show it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(b.running.load(), c.max) << c.lane;
    EXPECT_EQ((*lanes)->Threads(c.lane), c.max) << c.lane;
    b.open.set_value();
    b.WaitDone(kTasks);
    EXPECT_EQ(b.most.load(), c.max) << c.lane;
  }
}

// A request of another lane runs while one lane is saturated; a lane the set does not have is
// the default lane.
TEST(Lanes, OtherLanesRunWhileOneIsFull) {
  Result<std::shared_ptr<Lanes>> lanes = Lanes::Make({
      {.name = "push", .min_threads = 2, .max_threads = 2},
      {.name = "", .min_threads = 1, .max_threads = 1},
  });
  ASSERT_TRUE(lanes) << lanes.error().text();
  Blocking b;
  for (int i = 0; i < 10; ++i) (*lanes)->Submit("push", b.Task());
  b.WaitRunning(2);
  for (const char* lane : {"", "unknown"}) {
    std::promise<void> ran;
    (*lanes)->Submit(lane, [&] { ran.set_value(); });
    ran.get_future().wait();
  }
  EXPECT_EQ((*lanes)->Threads("unknown"), 1);
  b.open.set_value();
  b.WaitDone(10);
}

// The last holder letting go runs every task still queued before the threads end.
TEST(Lanes, LettingGoRunsWhatIsQueued) {
  Result<std::shared_ptr<Lanes>> lanes =
      Lanes::Make({{.name = "", .min_threads = 1, .max_threads = 1}});
  ASSERT_TRUE(lanes);
  Blocking b;
  for (int i = 0; i < 20; ++i) (*lanes)->Submit("", b.Task());
  b.WaitRunning(1);
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    b.open.set_value();
  });
  lanes->reset();
  EXPECT_EQ(b.done.load(), 20);
  release.join();
}

TEST(Lanes, RefusesBadSets) {
  struct {
    std::vector<LaneOptions> lanes;
    const char* error;
  } cases[] = {
      {{}, "http: lanes: no default lane"},
      {{{.name = "push", .min_threads = 1, .max_threads = 1}}, "http: lanes: no default lane"},
      {{{.name = "", .min_threads = 1, .max_threads = 1},
        {.name = "push", .min_threads = 1, .max_threads = 1},
        {.name = "push", .min_threads = 2, .max_threads = 2}},
       "http: lanes: \"push\" given twice"},
      {{{.name = "", .min_threads = 1, .max_threads = 1},
        {.name = "", .min_threads = 1, .max_threads = 1}},
       "http: lanes: the default lane given twice"},
      {{{.name = "", .min_threads = 4, .max_threads = 2}},
       "http: lanes: the default lane keeps 4 threads ready, more than its bound of 2"},
      {{{.name = "", .min_threads = 0, .max_threads = 0}},
       "http: lanes: the default lane needs a bound of at least one thread"},
  };
  for (const auto& c : cases) {
    Result<std::shared_ptr<Lanes>> lanes = Lanes::Make(c.lanes);
    ASSERT_FALSE(lanes) << c.error;
    EXPECT_EQ(lanes.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quillfern::http
