// Records of the host metric queries: a host's chart payload, labelled series in the shared
// chart form, and its latest process list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/store/series.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::store {

// One labelled series of buckets as charts receive it. All series of one answer come from one
// range read, so their bucket times line up.
struct SeriesPoints {
  std::string key;  // identifies the series within one answer
  std::string metric;
  std::string subkey;  // left out of the JSON when empty
  std::string label;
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

// The display label of a series: a non-empty subkey itself (a mount, device or interface);
// otherwise the metric phrase's subject with its first letter upper-cased ("The 1-minute load
// average"), the metric name when the subject is empty.
std::string SeriesLabel(std::string_view metric, std::string_view subkey);

}  // namespace quillfern::store
