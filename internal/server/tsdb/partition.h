// Partition handles: the connection settings of every partition file, the writer's one-connection
// handle, read handles of up to eight query-only connections, and the bounded cache of read
// handles through which every read opens partitions.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::tsdb {

// Opens one connection on a partition file with the partition pragmas (query_only for a read
// connection, which also gets the functions of installReadFunctions). A write connection creates
// the file and its directory (mode 0750) when missing; a read connection never creates anything.
// Errors: "create partition dir: ...", "open partition <path>: ...".
Result<sqlite::Conn> openPartition(const std::string& path, bool writable);

// Adds to a read connection the SQL functions that the range reads use (qf_fold).
Status installReadFunctions(sqlite::Conn& c);

// Opens (creating if needed) a partition file for writing, ensures its table and narrows its
// modes. Errors: those of openPartition, "create <table> in <path>: ...".
Result<sqlite::Conn> createPartition(const Tier& tier, const std::string& data_dir,
                                     std::string_view key, const Logger& log);

// A read handle on one partition file: at most eight query-only connections, opened on demand,
// so that as many chart reads as the store has fleet readers scan one partition at once (every
// host's recent samples share today's file). Safe from any thread; a caller beyond the eighth
// waits for a free connection.
class ReadHandle {
 public:
  static constexpr int kMaxConns = 8;

  // Opens the first connection, so that a failure shows at once.
  static Result<std::shared_ptr<ReadHandle>> Open(const std::string& path);

  class Lease {
   public:
    Lease(Lease&& o) noexcept : h_(std::exchange(o.h_, nullptr)), c_(o.c_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite::Conn& operator*() const { return *c_; }
    sqlite::Conn* operator->() const { return c_; }

   private:
    friend class ReadHandle;
    Lease(ReadHandle* h, sqlite::Conn* c) : h_(h), c_(c) {}
    ReadHandle* h_;
    sqlite::Conn* c_;
  };
  // A connection of this handle; opens another one while fewer than eight exist and all are
  // busy (falling back to waiting when that open fails, e.g. the file was just deleted).
  Lease Acquire();
  const std::string& path() const { return path_; }
  int connections() const;

 private:
  explicit ReadHandle(std::string path) : path_(std::move(path)) {}
  void release(sqlite::Conn* c);

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<sqlite::Conn>> conns_;  // guarded by mu_
  std::vector<sqlite::Conn*> free_;                   // guarded by mu_
  int opening_ = 0;                                   // guarded by mu_
};

// The shared cache of read handles: up to `limit` handles stay open while nobody holds them;
// the least recently acquired unheld handle is closed first. Safe from any thread; one lock
// covers every operation, including the opening and closing of handles.
class ReadCache {
 public:
  explicit ReadCache(int limit) : limit_(limit > 0 ? limit : 32) {}

  // A held handle; releases it when destroyed.
  class Ref {
   public:
    Ref(Ref&& o) noexcept : cache_(std::exchange(o.cache_, nullptr)), h_(std::move(o.h_)) {}
    Ref& operator=(Ref&&) = delete;
    ~Ref();
    ReadHandle& operator*() const { return *h_; }
    ReadHandle* operator->() const { return h_.get(); }

   private:
    friend class ReadCache;
    Ref(ReadCache* c, std::shared_ptr<ReadHandle> h) : cache_(c), h_(std::move(h)) {}
    ReadCache* cache_;
    std::shared_ptr<ReadHandle> h_;
  };

  // The handle of an existing partition file, or nullopt without error when the file does not
  // exist (reads never create partition files).
  Result<std::optional<Ref>> Acquire(const std::string& path);
  // Drops the handle of path from the cache before its file is deleted. An unheld handle is
  // closed at once; a held one stays open for its holders and closes with their last release,
  // but is never handed out again (a file created later under the same name gets a new one).
  void Forget(const std::string& path);
  // Empties the cache; handles still held close with their last release.
  void CloseAll();
  // Handles in the cache (held or not), and whether path has one.
  size_t Size() const;
  bool Has(const std::string& path) const;

 private:
  struct Entry {
    std::shared_ptr<ReadHandle> db;
    int refs = 0;
    int64_t used = 0;
  };
  void release(const std::shared_ptr<ReadHandle>& h);
  void evictLocked();

  const int limit_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> open_;  // guarded by mu_
  int64_t clock_ = 0;                  // guarded by mu_; stamps Entry::used
};

}  // namespace quillfern::tsdb
