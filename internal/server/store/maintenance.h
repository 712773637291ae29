// Keeping the fleet database and the time-series store in shape: the settings applied at run
// time (retention and the monitoring defaults), storage figures and the retention estimate,
// compaction, and the six-hourly maintenance task.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/catalogue.h"
#include "internal/server/store/store.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::store {

// Sizes of fleet.db (with its -wal and -shm files) and of every time-series tier.
struct DiskUsage {
  int64_t fleet_bytes = 0;
  std::vector<tsdb::TierStat> tiers;  // raw, 1m, 5m, 1h
  int64_t total_bytes = 0;
};

// The projected size of one tier under a proposed retention.
struct RetentionPlan {
  std::string tier;  // "raw", "1m", "5m", "1h"
  int64_t retention_days = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t bytes_per_day = 0;
  int64_t projected_bytes = 0;
  bool enabled = false;
  int64_t days_covered = 0;
};

struct RetentionEstimate {
  std::vector<RetentionPlan> tiers;
  int64_t fleet_bytes = 0;
  int64_t current_bytes = 0;
  int64_t projected_bytes = 0;
  bool confident = true;  // false when a tier holds bytes but covers no day yet
};

// Sets the monitoring defaults that hosts are judged by (model::SetMonitoringDefaults) from
// agent_timeout_seconds x 1000 and staleness_factor_pct, each through Settings::Int, so the
// catalogue defaults 90 and 150 stand in for missing or unreadable values.
void ApplyMonitoringDefaults(const Settings& settings);

// The maintenance operations. A view over the Store: cheap to make, as thread-safe as the
// Store, which must outlive it.
class Maintenance {
 public:
  explicit Maintenance(Store& s) : s_(s) {}

  // ApplyRetention, then ApplyMonitoringDefaults.
  void ApplySettings(const Settings& settings);
  // Sets the retention of the four tiers from the retention settings (raw at least 1, negative
  // rollups 0).
  void ApplyRetention(const Settings& settings);
  Result<store::DiskUsage> DiskUsage();
  // proposed: retention setting key to days; tiers without a proposal keep their current days.
  Result<RetentionEstimate> EstimateRetention(const std::map<std::string, int64_t>& proposed);
  // Checkpoints, vacuums and checkpoints fleet.db; returns how many bytes it shrank by.
  Result<int64_t> Compact();
  // The maintenance task: starts the time-series background work, then runs one maintenance
  // pass every six hours (the first six hours after the call) until stop is requested; on its
  // way out waits for the time-series work.
  void RunBackground(std::stop_token stop);
  // One maintenance pass: optimize, incremental vacuum, checkpoint, then (when the settings can
  // be read) prune expired sessions and old delivery records. Failures are logged.
  void RunMaintenancePass();

 private:
  Store& s_;
};

}  // namespace quillfern::store
