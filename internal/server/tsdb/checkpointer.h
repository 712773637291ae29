// Checkpoints of the partitions being written, on a thread of their own.
//
// A fleet's batch holds about one sample per series, so every insert dirties a page of its own
// and the write-ahead log grows by a page per sample. The writer's own automatic checkpoint
// (wal_autocheckpoint) would copy those pages back and sync both files inside its commits; here a
// second connection on each partition copies them passively right after each batch, beside the
// next one, so the log is usually empty again before the writer's threshold is reached.
#pragma once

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
  explicit Checkpointer(Logger log);
  ~Checkpointer();  // Stop
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a passive checkpoint of each partition file soon; a request for a path already
  // waiting is one request.
  void Poke(const std::vector<std::string>& paths);
  // Closes the connection on path, after a checkpoint of it that is under way: before the
  // writer closes its own handle, or the file goes.
  void Forget(const std::string& path);
  // Ends the thread and closes every connection. Later calls do nothing.
  void Stop();

 private:
  void loop();

  const Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> due_;                  // guarded by mu_
  std::map<std::string, sqlite::Conn> conns_;  // guarded by mu_, but for the one in use
  std::string busy_;                           // the path being checkpointed; guarded by mu_
  std::set<std::string> failed_;               // paths whose failure was logged; the thread's own
  bool stop_ = false;                          // guarded by mu_
  std::thread thread_;
};

}  // namespace quillfern::tsdb
