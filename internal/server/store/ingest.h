// Errors and intermediate records of the snapshot ingest: what one agent snapshot becomes on
// its way into the time-series store and the current-state tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/series.h"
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
struct volumeCurrent {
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
struct hostFigures {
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
struct builtSnapshot {
  std::vector<tsdb::Sample> samples;
  hostFigures figures;
  std::vector<volumeCurrent> volumes;
  std::map<std::string, TrendState> trends;
};

// One push's current-state work, run by commitGroup inside its own savepoint.
using PushWork = std::function<Status(sqlite::Tx&)>;

// At most this many pushes share one fleet.db transaction.
inline constexpr size_t kMaxPushGroup = 64;

// Runs the works of a group in one BEGIN IMMEDIATE transaction on conn, each inside its own
// savepoint, and commits once; returns each work's own result. A failed work is rolled back to
// its savepoint alone; a failed COMMIT (or a transaction lost to a failure) fails every work
// that had succeeded with that error.
std::vector<Status> commitGroup(sqlite::Conn& conn, std::span<const PushWork* const> works);

}  // namespace quillfern::store
