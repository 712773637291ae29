#include "internal/server/tsdb/read_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillfern::tsdb {
namespace {

using namespace std::chrono_literals;

// A gate that parts wait at until it opens (or a time-out fails the test).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until the pool's threads have all started waiting for parts.
void awaitIdle(ReadPool& pool, int threads) {
  for (int i = 0; i < 10000 && pool.Idle() < threads; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.Idle(), threads);
}

std::vector<std::function<void()>> counting(int n, std::atomic<int>& runs) {
  return std::vector<std::function<void()>>(static_cast<size_t>(n), [&] { runs++; });
}

TEST(ReadPoolTest, RunsEveryPartOnceAndReturnsWhenAllHave) {
  for (int threads : {0, 1, 3}) {
    ReadPool pool(threads);
    for (int n : {0, 1, 2, 7}) {
      std::atomic<int> runs{0};
      pool.Run(counting(n, runs));
      EXPECT_EQ(runs, n) << threads << " threads, " << n << " parts";
    }
  }
}

TEST(ReadPoolTest, WithoutThreadsTheCallerRunsEveryPart) {
  ReadPool pool(0);
  const std::thread::id me = std::this_thread::get_id();
  std::vector<std::thread::id> ran(3);
  std::vector<std::function<void()>> parts;
  parts.reserve(ran.size());
  for (std::thread::id& slot : ran) {
    parts.emplace_back([&slot] { slot = std::this_thread::get_id(); });
  }
  pool.Run(parts);
  for (const std::thread::id& id : ran) EXPECT_EQ(id, me);
}

TEST(ReadPoolTest, IdleThreadsRunPartsAtTheSameTime) {
  ReadPool pool(2);
  awaitIdle(pool, 2);
  // Three parts that each wait until all three have started: only together do they finish.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool together = true;
  auto part = [&] {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    together = cv.wait_for(lock, 10s, [&] { return started == 3; }) && together;
  };
  pool.Run(std::vector<std::function<void()>>(3, part));
  EXPECT_TRUE(together);
}

TEST(ReadPoolTest, ABusyPoolLeavesTheCallerToRunItsParts) {
  ReadPool pool(1);
  awaitIdle(pool, 1);
  Gate gate;
  std::atomic<bool> held{false};
  // The one thread is held by the first read's second part until the gate opens.
  std::thread first([&] {
    pool.Run(std::vector<std::function<void()>>{[&] { EXPECT_TRUE(gate.wait()); },
                                                [&] {
                                                  held = true;
                                                  EXPECT_TRUE(gate.wait());
                                                }});
  });
  while (!held) std::this_thread::sleep_for(1ms);
  std::atomic<int> runs{0};
  pool.Run(counting(3, runs));  // would wait for ever if it waited for a thread
  EXPECT_EQ(runs, 3);
  gate.open();
  first.join();
}

TEST(ReadPoolTest, AThrownExceptionReachesTheCallerAfterEveryPart) {
  ReadPool pool(2);
  std::atomic<int> runs{0};
  std::vector<std::function<void()>> parts = counting(4, runs);
  parts.insert(parts.begin() + 1, [] { throw std::runtime_error("part failed"); });
  EXPECT_THROW(pool.Run(parts), std::runtime_error);
  EXPECT_EQ(runs, 4);
  // The pool goes on.
  pool.Run(counting(2, runs));
  EXPECT_EQ(runs, 6);
}

}  // namespace
}  // namespace quillfern::tsdb
