// The pool of threads that run handlers (not part of the package's API).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfern::http::internal {

// Runs tasks on min_threads threads and grows, up to max_threads, while tasks wait and no
// thread has taken one for a short while: a few slow tasks never hold up the rest. Past
// max_threads tasks wait in order, holding no thread. Threads are kept until Stop. A pool of
// max_threads at most min_threads is fixed and has no supervising thread. Thread-safe.
class WorkerPool {
 public:
  WorkerPool(int min_threads, int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Runs the tasks already queued, then joins every thread.
  void Stop();
  int threads() const;
  // Tasks submitted and not yet taken by a thread.
  int waiting() const;

 private:
  void spawn();  // mu_ held
  void work();
  void supervise();

  const int max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable grow_cv_;
  std::deque<std::function<void()>> queue_;          // guarded by mu_
  int idle_ = 0;                                     // guarded by mu_
  bool stop_ = false;                                // guarded by mu_
  std::chrono::steady_clock::time_point last_take_;  // guarded by mu_
  std::vector<std::thread> threads_;                 // guarded by mu_
  std::thread supervisor_;                           // only when the pool may grow
};

}  // namespace quillfern::http::internal
