// The snapshot ingest: one agent snapshot becomes samples of named series, written to the
// time-series store and awaited, and then, in one grouped transaction, the host's current state.
// Also the ingest's errors and the intermediate records of a snapshot on its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "internal/server/tsdb/tsdb.h"
#include "pkg/metrics/snapshot.h"

namespace quillfern::store {

// The snapshot's time is more than 5 minutes after the store clock.
inline constexpr Sentinel kTooFarAhead{"sample timestamp is too far in the future"};
// The snapshot's time is not after the host's last accepted snapshot.
inline constexpr Sentinel kNotNewer{"sample is not newer than the last one recorded"};

// How far ahead of the store clock a snapshot may be stamped.
inline constexpr int64_t kMaxAheadMS = 300'000;

// Memory use in percent: from available bytes when they lie in (0, total], else from used
// bytes (100 when used is not below total); 0 when total is 0.
double MemUsedPct(const metrics::Memory& m);
// Memory used in bytes: total minus available when available lies in (0, total], else the
// smaller of used and total.
uint64_t MemUsedBytes(const metrics::Memory& m);

// One disk of the snapshot as volume_current stores it.
struct VolumeCurrent {
  std::string mount;
  std::string device;
  std::string fstype;
  int64_t size_bytes = 0;
  int64_t used_bytes = 0;
  double used_pct = 0;
  double inodes_free_pct = 0;  // stored as NULL when 0
  double read_bps = 0;
  double write_bps = 0;
  std::optional<double> growth_bytes_per_day;
  std::optional<double> hours_to_full;
};

// The figures of host_current taken from one snapshot.
struct HostFigures {
  double cpu_pct = 0;
  double mem_pct = 0;
  double swap_pct = 0;
  std::optional<double> load_1;
  std::optional<double> load_per_core;
  int64_t uptime_seconds = 0;
  double max_fs_pct = 0;
  std::string max_fs_mount;
};

// What buildSamples makes of a snapshot. trends holds every trend state of the host for
// "fs.used_bytes": those loaded, advanced for the mounts the snapshot lists, and new ones.
struct BuiltSnapshot {
  std::vector<tsdb::Sample> samples;
  HostFigures figures;
  std::vector<VolumeCurrent> volumes;
  std::map<std::string, TrendState> trends;
};

// The ingest's operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Ingest {
 public:
  explicit Ingest(Store& s) : s_(s) {}

  // Stores one snapshot of the host: kTooFarAhead ("<sentinel>: host <id> is <n>s ahead")
  // beyond 5 minutes after the store clock, kNotNewer (nothing written) when not after the last
  // accepted one, as read on a reader; else the samples of its series are written and awaited
  // (stop bounds the wait; the series a new host has not registered yet are registered in one
  // transaction first), then one transaction records host_current, the identity,
  // volume_current (mounts not listed removed), the growth trends and the process list
  // (replaced whole); concurrent pushes share that transaction, each in its own savepoint
  // (Store::WithGroupedTx), and each answers only after the commit that holds its rows. The
  // host_current upsert repeats the not-newer test inside that transaction and a push that
  // fails it writes nothing of the current state (kNotNewer), so overlapping pushes of one host
  // never move its current state back or store one time twice.
  Status InsertSnapshot(std::stop_token stop, int64_t host_id, const metrics::Snapshot& snap);
  // The same with the host's last accepted time as the caller has just read it (nullopt: never
  // seen), for the push route, whose key check loads the host: no read of its own before the
  // time-series write. A stale value costs only that write; the test in the transaction holds.
  Status InsertSnapshot(std::stop_token stop, int64_t host_id, const metrics::Snapshot& snap,
                        std::optional<int64_t> last_seen);

 private:
  // The snapshot's time (the store clock's now without a timestamp), or kTooFarAhead.
  Result<int64_t> snapshotTime(int64_t host_id, const metrics::Snapshot& snap);
  Status insert(std::stop_token stop, int64_t host_id, int64_t ts, const metrics::Snapshot& snap,
                std::optional<int64_t> last_seen);
  Status buildSamples(int64_t host_id, int64_t ts, const metrics::Snapshot& snap,
                      BuiltSnapshot& out);
  Status writeCurrent(sqlite::Tx& tx, int64_t host_id, int64_t ts, const metrics::Snapshot& snap,
                      const BuiltSnapshot& built);

  Store& s_;
};

}  // namespace quillfern::store
