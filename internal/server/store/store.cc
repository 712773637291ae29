// Opening and closing the Store: the data directory, the two connection pools with their
// pragmas, the migrations, the start-up repairs and the time-series store.
#include "internal/server/store/store.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "embedded/migrations.h"
#include "internal/server/store/migrate.h"
#include "internal/server/store/repair.h"

namespace quillfern::store {
namespace {

constexpr int kReaders = 8;

// The pragmas of every connection, in order; readers add query_only.
constexpr std::string_view kPragmas[] = {
    "PRAGMA page_size = 4096",
    "PRAGMA auto_vacuum = 2",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = 1",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA foreign_keys = 1",
    "PRAGMA journal_size_limit = 16777216",
    "PRAGMA cache_size = -16000",
};

Status applyPragmas(sqlite::Conn& c, bool query_only) {
  for (std::string_view p : kPragmas) QF_TRY(c.ExecScript(p));
  if (query_only) QF_TRY(c.ExecScript("PRAGMA query_only = 1"));
  return {};
}

// Creates dir and its missing parents with mode 0750; an existing directory is left as it is.
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error(fmt::format("mkdir {}: not a directory", dir)));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    QF_TRY(mkdirAll(parent));
  }
  if (::mkdir(dir.c_str(), 0750) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError(err).Wrap("mkdir " + dir));
  }
  return {};
}

void logToStderr(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

size_t SeriesKeyHash::operator()(const SeriesKey& k) const {
  size_t h = std::hash<int64_t>{}(k.host_id);
  h ^= std::hash<std::string>{}(k.metric) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(k.subkey) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

void SeriesCache::ForgetHostLocked(int64_t host_id) {
  std::erase_if(ids, [host_id](const auto& e) { return e.first.host_id == host_id; });
  hosts_loaded.erase(host_id);
  ++forgets;
}

Result<std::unique_ptr<Store>> Store::Open(OpenOptions opts) {
  std::unique_ptr<Store> s(new Store());
  s->dir_ = std::move(opts.dir);
  s->clock_ = opts.clock != nullptr ? opts.clock : &SystemClock();
  s->log_ = opts.log ? std::move(opts.log) : Logger(logToStderr);

  QF_TRY(mkdirAll(s->dir_), "create data dir");

  struct stat st {};
  if (::stat((s->dir_ + "/ombra.db").c_str(), &st) == 0) {
    s->log_(
        "store: found ombra.db from the pre-release single-file layout; it is not used and not "
        "migrated. Move it aside once you no longer need it.");
  }

  const std::string path = s->dir_ + "/fleet.db";
  sqlite::OpenOptions wopts;
  wopts.create = true;
  Result<std::unique_ptr<sqlite::Pool>> w =
      sqlite::Pool::Open(path, 1, wopts, [](sqlite::Conn& c) { return applyPragmas(c, false); });
  // The pool's first connection creates the file; it stands for the migration runner's first
  // statement, so a database that cannot be opened fails as that statement would.
  if (!w) return Fail(std::move(w).error().Wrap("create schema_migration"));
  s->w_ = std::move(*w);

  // Any failure from here on closes what was opened (the Store's destructor).
  {
    sqlite::Pool::Lease conn = s->w_->Acquire();
    QF_TRY(migrate(*conn, embedded::migrations(), s->log_));
    tsdb::RestrictMode(path, s->log_);
    QF_TRY(runRepairs(*conn, s->log_));
  }

  sqlite::OpenOptions ropts;
  ropts.create = false;
  Result<std::unique_ptr<sqlite::Pool>> r = sqlite::Pool::Open(
      path, kReaders, ropts, [](sqlite::Conn& c) { return applyPragmas(c, true); });
  if (!r) return Fail(std::move(r).error().Wrap("open fleet.db for reading"));
  s->r_ = std::move(*r);

  tsdb::Options topts;
  topts.dir = s->dir_;
  topts.retention_raw_days = opts.retention_raw_days;
  topts.retention_1m_days = opts.retention_1m_days;
  topts.retention_5m_days = opts.retention_5m_days;
  topts.retention_1h_days = opts.retention_1h_days;
  topts.clock = s->clock_;
  topts.log = s->log_;
  QF_ASSIGN_OR_RETURN(s->ts_, tsdb::DB::Open(std::move(topts)));
  return s;
}

Store::~Store() { (void)closeAll(); }

Status Store::Close() { return closeAll(); }

Status Store::closeAll() {
  if (closed_.exchange(true)) return {};
  Status first;
  if (ts_) {
    Status st = ts_->Close();
    if (!st && first) first = std::move(st);
  }
  if (r_) {
    Status st = r_->Close();
    if (!st && first) first = std::move(st);
  }
  if (w_) {
    Status st = w_->Close();
    if (!st && first) first = std::move(st);
  }
  return first;
}

Result<sqlite::Pool::Lease> Store::Writer() {
  if (closed_.load() || !w_) return Fail("store is closed");
  return w_->Acquire();
}

Result<sqlite::Pool::Lease> Store::Reader() {
  if (closed_.load() || !r_) return Fail("store is closed");
  return r_->Acquire();
}

Status Store::WithWriteTx(const std::function<Status(sqlite::Tx&)>& fn) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, Writer());
  QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(*conn));
  QF_TRY(fn(tx));
  return tx.Commit();
}

Status Store::WithGroupedTx(const GroupWork& work) {
  return group_.Run(work, [this] { return Writer(); });
}

Result<int64_t> Store::SchemaVersion() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, Reader());
  QF_ASSIGN_OR_RETURN(std::optional<int64_t> v, conn->QueryValue<std::optional<int64_t>>(
                                                    "SELECT MAX(version) FROM schema_migration"));
  return v.value_or(0);
}

}  // namespace quillfern::store
