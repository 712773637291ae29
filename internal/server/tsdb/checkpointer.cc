#include "internal/server/tsdb/checkpointer.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal/server/tsdb/partition.h"

namespace quillfern::tsdb {

Checkpointer::Checkpointer(Logger log) : log_(std::move(log)), thread_([this] { loop(); }) {}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Poke(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    due_.insert(paths.begin(), paths.end());
  }
  cv_.notify_all();
}

void Checkpointer::Forget(const std::string& path) {
  std::unique_lock lock(mu_);
  due_.erase(path);
  cv_.wait(lock, [&] { return busy_ != path; });
  conns_.erase(path);
}

void Checkpointer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::lock_guard lock(mu_);
  conns_.clear();
}

void Checkpointer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !due_.empty(); });
    if (stop_) return;
    busy_ = std::move(due_.extract(due_.begin()).value());
    sqlite::Conn* conn = nullptr;
    if (auto it = conns_.find(busy_); it != conns_.end()) conn = &it->second;
    const std::string path = busy_;
    lock.unlock();

    std::optional<sqlite::Conn> opened;
    if (conn == nullptr) {
      Result<sqlite::Conn> c = openPartition(path, true);
      if (c) {
        opened.emplace(std::move(*c));
        conn = &*opened;
      } else if (failed_.insert(path).second) {
        log_(fmt::format("tsdb: checkpoint {}: {}", path, c.error().text()));
      }
    }
    if (conn != nullptr) {
      // Passive: takes no lock the writer waits for, and copies what no reader still needs.
      int rc = sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                         nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && failed_.insert(path).second) {
        log_(fmt::format("tsdb: checkpoint {}: {}", path, sqlite::DBError(conn->raw(), rc).text()));
      }
    }

    lock.lock();
    if (opened) conns_.emplace(path, std::move(*opened));
    busy_.clear();
    cv_.notify_all();
  }
}

}  // namespace quillfern::tsdb
