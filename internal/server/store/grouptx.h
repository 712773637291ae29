// Group commit on the writer connection: writes that arrive while a transaction runs wait and
// then share the next one, each in its own savepoint, so that many small transactions cost one
// commit. The ingest's current-state writes use it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"

namespace quillfern::store {

// One write of a group, run inside its own savepoint of the group's transaction.
using GroupWork = std::function<Status(sqlite::Tx&)>;

// At most this many writes share one fleet.db transaction.
inline constexpr size_t kMaxGroup = 64;

// Runs the works of a group in one BEGIN IMMEDIATE transaction on conn, each inside its own
// savepoint, and commits once; returns each work's own result. A failed work is rolled back to
// its savepoint alone; a failed COMMIT (or a transaction lost to a failure) fails every work
// that had succeeded with that error.
std::vector<Status> commitGroup(sqlite::Conn& conn, std::span<const GroupWork* const> works);

// The queue of grouped writes. The first waiting write of a group leads it: it takes up to
// kMaxGroup waiting writes, runs them with commitGroup on the writer connection and hands each
// its result; a write that arrives while a group runs waits for the next one. Safe from any
// thread.
class GroupCommit {
 public:
  using WriterFn = std::function<Result<sqlite::Pool::Lease>()>;

  // Runs work in the next group and returns its result once that group has committed or failed;
  // writer gives the connection for each group (its failure fails the whole group).
  Status Run(const GroupWork& work, const WriterFn& writer);

 private:
  // A write waiting in queue_; result is set by the group's leader before done.
  struct Pending {
    const GroupWork* work = nullptr;
    Status result;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending*> queue_;  // guarded by mu_
  bool leading_ = false;         // a group is running; guarded by mu_
};

}  // namespace quillfern::store
