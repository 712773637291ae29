// The host metric queries: a host's chart payload and its series in the shared chart form, from
// one range read of the time-series store, and its current volumes and processes.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::store {

// One labelled series of buckets as charts receive it. All series of one answer come from one
// range read, so their bucket times line up.
struct SeriesPoints {
  std::string key;  // identifies the series within one answer
  std::string metric;
  std::string subkey;                // left out of the JSON when empty
  std::string label;                 // left empty by the store; alert::LabelSeries fills it
  std::string unit;                  // as registered at ingest; left out of the JSON when empty
  std::vector<tsdb::Bucket> points;  // oldest first
};

// The answer of HostSeriesData; series is null in JSON when empty.
struct SeriesChartData {
  int64_t host_id = 0;
  int64_t from = 0;
  int64_t to = 0;
  int64_t bucket_ms = 0;
  std::string resolution;  // the tier read
  std::vector<SeriesPoints> series;
};

// Points of the host charts: each value is the mean of its metric's bucket at that time, 0
// where the metric has no bucket then.
struct ScalarPoint {
  int64_t ts = 0;
  double cpu_pct = 0;
  double mem_pct = 0;
  double swap_pct = 0;
  double load_1 = 0;
  double load_5 = 0;
  double load_15 = 0;
  bool operator==(const ScalarPoint&) const = default;
};
struct DiskPoint {
  int64_t ts = 0;
  std::string mount;
  double usage_pct = 0;
  bool operator==(const DiskPoint&) const = default;
};
struct IOPoint {
  int64_t ts = 0;
  std::string device;
  double read_bps = 0;
  double write_bps = 0;
  bool operator==(const IOPoint&) const = default;
};
struct NetPoint {
  int64_t ts = 0;
  std::string interface;
  double rx_bps = 0;
  double tx_bps = 0;
  bool operator==(const NetPoint&) const = default;
};

// The answer of HostChartData. The point lists are [] in JSON when empty, volumes null.
struct ChartData {
  int64_t host_id = 0;
  int64_t from = 0;
  int64_t to = 0;
  int64_t bucket_ms = 0;
  std::string resolution;
  std::vector<ScalarPoint> scalar;  // by time
  std::vector<DiskPoint> disk;      // by time, then mount
  std::vector<IOPoint> io;          // by time, then device
  std::vector<NetPoint> network;    // by time, then interface
  std::vector<Volume> volumes;
};

// One process of a host's latest snapshot.
struct ProcessPoint {
  int64_t ts = 0;  // the snapshot's time
  int64_t pid = 0;
  std::string name;
  std::string state;
  double cpu_pct = 0;
  int64_t mem_bytes = 0;
  bool operator==(const ProcessPoint&) const = default;
};

// The host metric queries. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class HostQueries {
 public:
  explicit HostQueries(Store& s) : s_(s) {}

  // The host's chart payload over [from, to] with about points buckets, from one range read.
  Result<ChartData> HostChartData(std::stop_token stop, int64_t host_id, int64_t from, int64_t to,
                                  int64_t points);
  // The series of the host's metrics (every series when metrics is empty), sorted by metric and
  // subkey, their labels left empty; series without data in the range are left out.
  Result<SeriesChartData> HostSeriesData(std::stop_token stop, int64_t host_id,
                                         const std::vector<std::string>& metrics, int64_t from,
                                         int64_t to, int64_t points);
  // The host's volumes by mount, hostname empty.
  Result<std::vector<Volume>> ListVolumes(int64_t host_id);
  // The fullest volumes of the fleet, with their host names.
  Result<std::vector<Volume>> TopVolumes(int64_t limit);
  // The processes of the host's latest snapshot, busiest first.
  Result<std::vector<ProcessPoint>> GetLatestProcesses(int64_t host_id);

 private:
  Store& s_;
};

}  // namespace quillfern::store
