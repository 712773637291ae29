// The read pool: parts of a read taken by whoever comes first, the reader or an idle thread.
#include "internal/server/tsdb/read_pool.h"

#include <atomic>
#include <exception>

namespace quillfern::tsdb {

// One Run's parts, shared by the caller and the threads it called on. The parts themselves
// belong to the caller, which waits until every part it handed out has returned; a thread that
// comes late finds nothing left to take and never touches them.
struct ReadPool::Batch {
  std::span<const std::function<void()>> parts;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;           // guarded by mu
  std::exception_ptr error;  // guarded by mu: the first part that threw

  // Takes and runs parts until none is left.
  void work() {
    for (size_t i = next.fetch_add(1); i < parts.size(); i = next.fetch_add(1)) {
      std::exception_ptr thrown;
      try {
        parts[i]();
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(mu);
      if (thrown && !error) error = thrown;
      if (++done == parts.size()) cv.notify_all();
    }
  }
};

ReadPool::ReadPool(int threads) {
  threads_.reserve(static_cast<size_t>(threads > 0 ? threads : 0));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

ReadPool::~ReadPool() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ReadPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) {  // quitting
      --idle_;
      return;
    }
    // The batch was promised this thread's turn when it was queued (idle_ counted it then).
    std::shared_ptr<Batch> b = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    b->work();
    lock.lock();
  }
}

int ReadPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

void ReadPool::Run(std::span<const std::function<void()>> parts) {
  if (parts.empty()) return;
  auto b = std::make_shared<Batch>();
  b->parts = parts;
  size_t handed = 0;
  if (parts.size() > 1) {
    std::lock_guard lock(mu_);
    while (handed + 1 < parts.size() && idle_ > 0 && !quit_) {
      queue_.push_back(b);
      --idle_;
      ++handed;
    }
  }
  for (size_t i = 0; i < handed; ++i) cv_.notify_one();
  b->work();
  std::unique_lock lock(b->mu);
  b->cv.wait(lock, [&] { return b->done == parts.size(); });
  if (b->error) std::rethrow_exception(b->error);
}

}  // namespace quillfern::tsdb
