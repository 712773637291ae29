#include "internal/server/tsdb/partition.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace quillfern::tsdb {

namespace {

// Run on every partition connection, in this order, before it is used.
constexpr std::string_view kPragmas =
    "PRAGMA page_size = 8192;"
    "PRAGMA auto_vacuum = 0;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = 1;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_size_limit = 67108864;"
    "PRAGMA wal_autocheckpoint = 4000;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA cache_size = -16000;";

}  // namespace

Result<sqlite::Conn> openPartition(const std::string& path, bool writable) {
  if (writable) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) {
      QF_TRY(makeDirs(path.substr(0, slash)), "create partition dir");
    }
  }
  sqlite::OpenOptions o;
  // A read connection opens read-write without create and is then made query-only, so that
  // it can use the write-ahead log's shared memory like any other connection.
  o.create = writable;
  Result<sqlite::Conn> c = sqlite::Conn::Open(path, o);
  if (!c) return Fail(std::move(c).error().Wrap("open partition " + path));
  Status st = c->ExecScript(kPragmas);
  if (st && !writable) st = c->ExecScript("PRAGMA query_only = 1;");
  if (st && !writable) st = installReadFunctions(*c);
  if (!st) return Fail(std::move(st).error().Wrap("open partition " + path));
  return c;
}

namespace {

// Ensures the tier's table on c; on failure closes c.
Status ensureTable(sqlite::Conn& c, const Tier& tier, const std::string& path) {
  Status st = c.ExecScript(tier.ddl());
  if (st) return {};
  (void)c.Close();
  return Fail(std::move(st).error().Wrap(fmt::format("create {} in {}", tier.table, path)));
}

// Builds a new partition file under a temporary name and renames it into place, so that a
// reader never opens a partition whose table does not exist yet (or an empty file left by a
// crash). The name does not end in ".db", so listings never take it for a partition.
Status publishPartition(const Tier& tier, const std::string& path, const Logger& log) {
  const std::string tmp = path + ".new";
  for (const std::string& p : {tmp, tmp + "-wal", tmp + "-shm"}) QF_TRY(removeFile(p));
  {
    QF_ASSIGN_OR_RETURN(sqlite::Conn c, openPartition(tmp, true));
    QF_TRY(ensureTable(c, tier, path));
    RestrictMode(tmp, log);
    // Closing the only connection checkpoints the table into the file itself.
    QF_TRY(c.Close(), "create partition " + path);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(SysError(errno).Wrap("create partition " + path));
  }
  return {};
}

}  // namespace

Result<sqlite::Conn> createPartition(const Tier& tier, const std::string& data_dir,
                                     std::string_view key, const Logger& log) {
  std::string path = tier.path(data_dir, key);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) QF_TRY(publishPartition(tier, path, log));
  QF_ASSIGN_OR_RETURN(sqlite::Conn c, openPartition(path, true));
  QF_TRY(ensureTable(c, tier, path));
  RestrictMode(path, log);
  return c;
}

// ---- ReadHandle -------------------------------------------------------------------------------

Result<std::shared_ptr<ReadHandle>> ReadHandle::Open(const std::string& path) {
  QF_ASSIGN_OR_RETURN(sqlite::Conn c, openPartition(path, false));
  std::shared_ptr<ReadHandle> h(new ReadHandle(path));
  h->conns_.push_back(std::make_unique<sqlite::Conn>(std::move(c)));
  h->free_.push_back(h->conns_.back().get());
  return h;
}

ReadHandle::Lease ReadHandle::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!free_.empty()) {
      sqlite::Conn* c = free_.back();
      free_.pop_back();
      return Lease(this, c);
    }
    if (static_cast<int>(conns_.size()) + opening_ < kMaxConns) {
      ++opening_;
      lock.unlock();
      Result<sqlite::Conn> c = openPartition(path_, false);
      lock.lock();
      --opening_;
      if (c) {
        conns_.push_back(std::make_unique<sqlite::Conn>(std::move(*c)));
        return Lease(this, conns_.back().get());
      }
      // The file may be gone (pruned); the connections already open still read it.
    }
    cv_.wait(lock, [&] { return !free_.empty(); });
  }
}

void ReadHandle::release(sqlite::Conn* c) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(c);
  }
  cv_.notify_one();
}

ReadHandle::Lease::~Lease() {
  if (h_ != nullptr) h_->release(c_);
}

int ReadHandle::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

// ---- ReadCache --------------------------------------------------------------------------------

ReadCache::Ref::~Ref() {
  if (cache_ != nullptr) cache_->release(h_);
}

Result<std::optional<ReadCache::Ref>> ReadCache::Acquire(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = open_.find(path); it != open_.end()) {
    it->second.refs++;
    it->second.used = ++clock_;
    return std::optional<Ref>(Ref(this, it->second.db));
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Ref>();
    return Fail(SysError(errno).Wrap("stat " + path));
  }
  Result<std::shared_ptr<ReadHandle>> h = ReadHandle::Open(path);
  if (!h) {
    // Deleted between the status check and the open: no data, as for a missing file.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Ref>();
    return Fail(std::move(h).error());
  }
  Entry& e = open_[path];
  e.db = *h;
  e.refs = 1;
  e.used = ++clock_;
  std::optional<Ref> ref(Ref(this, e.db));
  evictLocked();
  return ref;
}

void ReadCache::release(const std::shared_ptr<ReadHandle>& h) {
  std::lock_guard lock(mu_);
  auto it = open_.find(h->path());
  // A handle that was forgotten (or dropped by CloseAll) is no longer in the map.
  if (it != open_.end() && it->second.db == h && it->second.refs > 0) it->second.refs--;
  evictLocked();
}

void ReadCache::evictLocked() {
  while (static_cast<int>(open_.size()) > limit_) {
    auto victim = open_.end();
    int64_t oldest = std::numeric_limits<int64_t>::max();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->second.refs == 0 && it->second.used < oldest) {
        oldest = it->second.used;
        victim = it;
      }
    }
    if (victim == open_.end()) return;
    open_.erase(victim);
  }
}

void ReadCache::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  open_.erase(path);
}

void ReadCache::CloseAll() {
  std::lock_guard lock(mu_);
  open_.clear();
}

size_t ReadCache::Size() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool ReadCache::Has(const std::string& path) const {
  std::lock_guard lock(mu_);
  return open_.contains(path);
}

}  // namespace quillfern::tsdb
