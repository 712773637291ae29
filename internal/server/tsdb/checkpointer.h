// Checkpoints of the partitions being written, on threads of their own.
//
// A fleet's batch holds about one sample per series, so every insert dirties a page of its own
// and the write-ahead log grows by a page per sample. The writer's own automatic checkpoint
// (wal_autocheckpoint) would copy those pages back and sync both files inside its commits; here a
// second connection on each partition copies them passively right after each commit, beside the
// other tiers' writes and the gathering of the next batch (never beside a write of the same file:
// see Exclude), so the log is usually empty again before the writer's threshold is reached.
//
// A long reader (a backup copying the file) holds back every page written after it started: no
// checkpoint can copy them until it ends, and the first one after that copies the whole backlog
// at once. Should that be the writer's, every write waits behind it. So a log found holding back
// kHeldBack pages or more is looked at again every kRecheck until it is copied, which takes the
// backlog here, beside the writer, as soon as the reader lets go (the writer's check, once per
// commit, then finds the checkpoint under way and goes on). Such a backlog takes seconds to
// copy, so checkpoints run on kWorkers threads, one file each at a time: the other partitions'
// logs go on being copied meanwhile instead of growing past the writer's threshold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/logging/logging.h"
#include "internal/platform/sqlite/sqlite.h"

namespace quillfern::tsdb {

class Checkpointer {
 public:
  // Pages of a log left uncopied by a checkpoint that mark it as held back by a reader.
  static constexpr int kHeldBack = 1000;
  // How soon a held-back log is looked at again: well below the time between two commits.
  static constexpr std::chrono::milliseconds kRecheck{1};
  // Checkpoints under way at once, each of another file.
  static constexpr int kWorkers = 4;

  explicit Checkpointer(Logger log);
  ~Checkpointer();  // Stop
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a passive checkpoint of each partition file soon; a request for a path already
  // waiting is one request.
  void Poke(const std::vector<std::string>& paths);
  // Closes the connection on path, after a checkpoint of it that is under way, and drops any
  // check of it that is waiting: before the writer closes its own handle, or the file goes.
  void Forget(const std::string& path);
  // Ends the threads and closes every connection. Later calls do nothing.
  void Stop();
  // Holds off checkpoints of path while the caller's connection writes it: take it before the
  // transaction begins and let go once it has ended. SQLite (up to 3.51.2) can count frames as
  // copied when a checkpoint of one connection ends just as another restarts the log and writes
  // new frames into it; those pages are then lost from the file at the next restart.
  [[nodiscard]] std::unique_lock<std::mutex> Exclude(const std::string& path);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  void loop();
  // Takes the next due path that no other thread is checkpointing, waiting for one (held-back
  // paths join due_ when their time comes); empty once stopped.
  std::string nextPath(std::unique_lock<std::mutex>& lock);
  // Whether the failure on path is its first, which is logged.
  bool firstFailure(const std::string& path);

  const Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> due_;                  // guarded by mu_
  std::map<std::string, TimePoint> held_;      // held-back logs and when to look again; mu_
  std::map<std::string, sqlite::Conn> conns_;  // guarded by mu_, but for those in use
  std::set<std::string> busy_;                 // the paths being checkpointed; guarded by mu_
  std::set<std::string> failed_;               // paths whose failure was logged; guarded by mu_
  // Held by a checkpoint or a write transaction of the file; one for each file ever asked for
  // (nodes stay put), the map guarded by mu_.
  std::map<std::string, std::mutex> files_;
  bool stop_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace quillfern::tsdb
