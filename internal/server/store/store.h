// The Store: the one handle on all persistent state of the process, the fleet database
// fleet.db (one writer connection, eight query-only readers) and the time-series store opened
// beside it. This is its core: opening and closing, the two connection pools and transactions,
// the clock, the secret box, the series-id cache and the time-series handle. The operations live
// in areas, one small class per area over the core, each in its own file (hosts.h, ingest.h,
// users.h, settings.h, ...); see internal/README.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/grouptx.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::secret {
class Box;
}

namespace quillfern::store {

// The store's one not-found error, returned by the row readers of every area.
inline constexpr Sentinel kNotFound{"not found"};

struct OpenOptions {
  std::string dir;  // the data directory
  // Initial retention of the time-series tiers (the configuration file's values; the stored
  // settings replace them through Maintenance::ApplySettings). 0 or less takes the tier's
  // default.
  int64_t retention_raw_days = 0;
  int64_t retention_1m_days = 0;
  int64_t retention_5m_days = 0;
  int64_t retention_1h_days = 0;
  const Clock* clock = nullptr;  // null: the system clock; must outlive the Store
  Logger log;                    // empty: standard error
};

// Key of the series-id cache: one series is (host, metric, subkey), numbered once, for ever.
struct SeriesKey {
  int64_t host_id = 0;
  std::string metric;
  std::string subkey;
  bool operator==(const SeriesKey&) const = default;
};
struct SeriesKeyHash {
  size_t operator()(const SeriesKey& k) const;
};

// The series ids handed out so far, shared by the series registry (which fills it) and the host
// registry (which forgets a deleted host's ids under the write lock, so that no push picks up a
// cached id of that host between the delete and the forgetting). The registry reads and
// registers ids without holding mu and fills them in afterwards, only when forgets has not
// moved since it looked: ids read before a host was deleted never enter the cache after it.
struct SeriesCache {
  std::shared_mutex mu;
  std::unordered_map<SeriesKey, int64_t, SeriesKeyHash> ids;  // guarded by mu
  // Hosts whose registered series have all been read into ids; guarded by mu.
  std::unordered_set<int64_t> hosts_loaded;
  uint64_t forgets = 0;  // calls of ForgetHostLocked so far; guarded by mu

  // Drops every cached id of the host; the caller holds mu exclusively.
  void ForgetHostLocked(int64_t host_id);
};

// The newest snapshot time that each host's pushes have claimed. A push claims its time before
// it writes anything, so that of two pushes of one host stamped alike exactly one stores its
// samples and its current state, and the other stores nothing. Thread-safe.
class SnapshotClaims {
 public:
  // Claims ts for the host; false when a push of the host has claimed ts or a later time.
  bool Claim(int64_t host_id, int64_t ts) {
    std::lock_guard lock(mu_);
    auto [it, added] = newest_.try_emplace(host_id, ts);
    if (added) return true;
    if (it->second >= ts) return false;
    it->second = ts;
    return true;
  }
  // Gives up the claim of a push that failed: a push of that time may try again. A later claim
  // stays.
  void Release(int64_t host_id, int64_t ts) {
    std::lock_guard lock(mu_);
    if (auto it = newest_.find(host_id); it != newest_.end() && it->second == ts) newest_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<int64_t, int64_t> newest_;  // host id -> time; guarded by mu_
};

// The Store. Safe to call from any thread; every write and transaction is serialised on the one
// writer connection, reads run on the reader pool beside it. After Close every operation fails.
class Store {
 public:
  // Creates the data directory (mode 0750), opens fleet.db, applies the pending migrations (each
  // in its own transaction), narrows the database files' modes, runs the start-up repairs, opens
  // the reader pool and the time-series store. On failure everything opened is closed again.
  // Errors: "create data dir: <cause>", "create schema_migration: <cause>" (also for a
  // fleet.db that cannot be opened or created), "migration <file>: <cause>", "open fleet.db for
  // reading: <cause>", and those of the repairs and the time-series store.
  static Result<std::unique_ptr<Store>> Open(OpenOptions opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the time-series store (after its queued writes), then the readers, then the writer;
  // all three even when one fails, returning the first error. Later calls return nothing.
  Status Close();

  // The time-series store, for reads and writes of samples.
  tsdb::DB& Samples() { return *ts_; }
  // The store's clock, and its time in Unix milliseconds, rounded down.
  const Clock& clock() const { return *clock_; }
  int64_t NowMS() const { return clock_->NowMS(); }
  // The highest applied migration version, 0 when none.
  Result<int64_t> SchemaVersion();
  const std::string& Dir() const { return dir_; }
  // Writes one line to the log the store was opened with.
  void Log(std::string_view line) const { log_(line); }
  const Logger& logger() const { return log_; }

  // Installs the secret box that seals and opens stored secrets; set once at start-up before
  // serving. The box must outlive the Store. Without one, sealed values read back unchanged and
  // non-empty secrets cannot be stored.
  void SetSecretBox(const secret::Box* box) { secrets_.store(box, std::memory_order_release); }
  // The installed box, or nullptr.
  const secret::Box* SecretBox() const { return secrets_.load(std::memory_order_acquire); }

  // ---- For the areas ----

  // A connection of the writer pool (at most one) or of the reader pool; fails after Close.
  Result<sqlite::Pool::Lease> Writer();
  Result<sqlite::Pool::Lease> Reader();
  // Runs fn in one transaction on the writer connection, committing when it succeeds.
  Status WithWriteTx(const std::function<Status(sqlite::Tx&)>& fn);
  // Runs work in the next group of grouped writes (GroupCommit) and returns its result once
  // that group has committed or failed. Must not be called while holding the writer connection.
  Status WithGroupedTx(const GroupWork& work);
  SeriesCache& seriesCache() { return series_; }
  SnapshotClaims& snapshotClaims() { return claims_; }

 private:
  friend class StoreTestPeer;
  Store() = default;
  Status closeAll();

  std::string dir_;
  std::unique_ptr<sqlite::Pool> w_;  // exactly one connection
  std::unique_ptr<sqlite::Pool> r_;  // eight query-only connections
  std::unique_ptr<tsdb::DB> ts_;
  const Clock* clock_ = nullptr;
  Logger log_;
  SeriesCache series_;
  SnapshotClaims claims_;
  GroupCommit group_;
  std::atomic<const secret::Box*> secrets_{nullptr};
  std::atomic<bool> closed_{false};
};

}  // namespace quillfern::store
