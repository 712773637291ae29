/*
 * Worker threads take due paths and checkpoint each over a cached connection. Poke puts paths in
 * due_; a worker moves one to busy_, works without mu_, then clears it, and a log still held back
 * goes to held_ until its time returns it to due_. While a path is in busy_ its connection belongs
 * to that worker, which is why Forget waits on busy_ before closing it.
 */
#include "internal/server/tsdb/checkpointer.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "internal/server/tsdb/partition.h"

namespace quillfern::tsdb {

Checkpointer::Checkpointer(Logger log) : log_(std::move(log)) {
  threads_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { loop(); });
}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Poke(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    due_.insert(paths.begin(), paths.end());
  }
  // Forget waits on the same cv_, so waking a single thread could miss the workers.
  cv_.notify_all();
}

void Checkpointer::Forget(const std::string& path) {
  std::unique_lock lock(mu_);
  // Dropped before the wait, or a worker could take the path again as soon as the present
  // checkpoint ends.
  due_.erase(path);
  cv_.wait(lock, [&] { return !busy_.contains(path); });
  held_.erase(path);  // after the wait: the checkpoint under way may have just put it there
  conns_.erase(path);
}

void Checkpointer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without mu_, which the workers need in order to see stop_ and return.
  for (std::thread& t : threads_) t.join();
  std::lock_guard lock(mu_);
  held_.clear();
  conns_.clear();
}

std::unique_lock<std::mutex> Checkpointer::Exclude(const std::string& path) {
  std::mutex* file = nullptr;
  {
    std::lock_guard lock(mu_);
    file = &files_[path];
  }
  // Locked after mu_ is released: a worker holding the file's mutex may need mu_ to record a
  // failure, so waiting here with mu_ held could deadlock.
  return std::unique_lock(*file);
}

std::string Checkpointer::nextPath(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (stop_) return {};
    const TimePoint now = std::chrono::steady_clock::now();
    TimePoint next = TimePoint::max();
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second <= now) {
        due_.insert(it->first);
        it = held_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    // A path asked for again while it is being checkpointed waits in due_ for that to end.
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (busy_.contains(*it)) continue;
      std::string path = std::move(due_.extract(it).value());
      busy_.insert(path);
      held_.erase(path);
      return path;
    }
    if (next == TimePoint::max()) {
      cv_.wait(lock);
    } else {
      // Wakes at the earliest held-back time, or sooner on a notification; either way the loop
      // checks everything afresh.
      cv_.wait_until(lock, next);
    }
  }
}

bool Checkpointer::firstFailure(const std::string& path) {
  std::lock_guard lock(mu_);
  return failed_.insert(path).second;
}

void Checkpointer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    const std::string path = nextPath(lock);
    if (path.empty()) return;
    sqlite::Conn* conn = nullptr;
    if (auto it = conns_.find(path); it != conns_.end()) conn = &it->second;
    std::mutex& file = files_[path];
    lock.unlock();

    std::optional<sqlite::Conn> opened;
    if (conn == nullptr) {
      Result<sqlite::Conn> c = openPartition(path, true);
      if (c) {
        opened.emplace(std::move(*c));
        conn = &*opened;
      } else if (firstFailure(path)) {
        log_(fmt::format("tsdb: checkpoint {}: {}", path, c.error().text()));
      }
    }
    bool again = false;
    if (conn != nullptr) {
      // Passive: takes no lock the writer waits for, and copies what no reader still needs.
      int frames = 0;
      int copied = 0;
      std::lock_guard writing(file);  // no write transaction of the file is under way
      int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                         &copied);
      // Busy: another checkpoint is under way, perhaps of a backlog that grows while it runs.
      again = rc == SQLITE_BUSY || (rc == SQLITE_OK && frames - copied >= kHeldBack);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && firstFailure(path)) {
        log_(fmt::format("tsdb: checkpoint {}: {}", path, sqlite::DBError(conn->raw(), rc).text()));
      }
    }

    lock.lock();
    if (opened) conns_.emplace(path, std::move(*opened));
    if (again) held_[path] = std::chrono::steady_clock::now() + kRecheck;
    busy_.erase(path);
    // Wakes a Forget waiting for this path, and workers that passed over it while it was busy.
    cv_.notify_all();
  }
}

}  // namespace quillfern::tsdb
