// The threads that take parts of a range read beside the reading thread, so that a read of many
// series scans its partition on several connections at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace quillfern::tsdb {

// A fixed set of threads shared by every read of a store. Run hands a read's parts to the
// threads that are idle at that moment and runs the others itself, so it never waits for a
// thread, only for the parts it handed out; when every thread is busy (many reads at once) a
// read runs all its parts on its own thread. Thread-safe.
class ReadPool {
 public:
  // threads may be 0: every part then runs on the caller.
  explicit ReadPool(int threads);
  // Finishes the parts in hand, then joins the threads.
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Runs every part once and returns when all have returned. An exception that a part throws
  // reaches the caller once every part has returned (the first one, when several throw).
  void Run(std::span<const std::function<void()>> parts);

  // Threads waiting for parts and promised to none (a test waits for them to start).
  int Idle();

 private:
  struct Batch;
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Batch>> queue_;  // guarded by mu_
  int idle_ = 0;                              // guarded by mu_: threads waiting, less those
                                              // promised to batches in the queue
  bool quit_ = false;                         // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace quillfern::tsdb
