/*
 * Runs queued tasks on worker threads and adds a thread when the queue stalls. Submit wakes an
 * idle worker, or the supervisor if there is none; the supervisor waits a moment and adds a thread
 * only if no task was taken meanwhile. The queue, the idle count and the time of the last take
 * share one mutex, which is released while a task runs.
 */
#include "internal/platform/http/worker_pool.h"

namespace quillfern::http::internal {
namespace {

// A queue that no thread has served for this long gets one more thread.
constexpr auto kStall = std::chrono::milliseconds(2);

}  // namespace

// A maximum below the minimum is raised to it: (4, 2) gives four fixed threads.
WorkerPool::WorkerPool(int min_threads, int max_threads)
    : max_threads_(max_threads < min_threads ? min_threads : max_threads) {
  std::lock_guard lock(mu_);
  last_take_ = std::chrono::steady_clock::now();
  for (int i = 0; i < min_threads; ++i) spawn();
  if (max_threads_ > min_threads) supervisor_ = std::thread([this] { supervise(); });
}

WorkerPool::~WorkerPool() { Stop(); }

int WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

int WorkerPool::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

void WorkerPool::spawn() {
  // Counted as idle before it runs, so the supervisor does not add another thread for the same
  // stall.
  ++idle_;
  threads_.emplace_back([this] { work(); });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    work_cv_.notify_one();
  } else {
    grow_cv_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    last_take_ = std::chrono::steady_clock::now();
    // The last ready thread is taken and tasks still wait: the supervisor may need to grow.
    if (idle_ == 0 && !queue_.empty()) grow_cv_.notify_one();
    lock.unlock();
    task();
    // Destroys the task's captures while the lock is free, since their destructors may be slow or
    // call Submit.
    task = nullptr;
    lock.lock();
    ++idle_;
  }
}

void WorkerPool::supervise() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    grow_cv_.wait(lock, [&] { return stop_ || (!queue_.empty() && idle_ == 0); });
    if (stop_) return;
    grow_cv_.wait_for(lock, kStall, [&] { return stop_; });
    if (stop_) return;
    auto now = std::chrono::steady_clock::now();
    if (!queue_.empty() && idle_ == 0 && now - last_take_ >= kStall &&
        static_cast<int>(threads_.size()) < max_threads_) {
      spawn();
      work_cv_.notify_one();
      last_take_ = now;  // give the new thread its chance before adding another
    }
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
    // Joining happens outside the lock because workers need it to drain the queue and exit.
    threads.swap(threads_);
  }
  work_cv_.notify_all();
  grow_cv_.notify_all();
  for (std::thread& t : threads) t.join();
  if (supervisor_.joinable()) supervisor_.join();
}

}  // namespace quillfern::http::internal
