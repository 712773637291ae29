// The host metric queries: chart payloads and labelled series from one range read of the
// time-series store, and the current volumes and processes from the current-state tables.
#include "internal/server/store/queries.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace quillfern::store {
namespace {

// The point of time ts in m, made with its ts set when there is none yet.
template <class P>
P& bucketOf(std::map<int64_t, P>& m, int64_t ts) {
  auto [it, fresh] = m.try_emplace(ts);
  if (fresh) it->second.ts = ts;
  return it->second;
}

// The point of (ts, name) in m, made with its ts and name (the member name_of) set.
template <class P>
P& bucketOf(std::map<std::pair<int64_t, std::string>, P>& m, int64_t ts, const std::string& name,
            std::string P::*name_of) {
  auto [it, fresh] = m.try_emplace({ts, name});
  if (fresh) {
    it->second.ts = ts;
    it->second.*name_of = name;
  }
  return it->second;
}

// The points of a map keyed by time, or by time and then name as text, in key order.
template <class K, class P>
std::vector<P> flatten(std::map<K, P>&& m) {
  std::vector<P> out;
  out.reserve(m.size());
  for (auto& [key, point] : m) out.push_back(std::move(point));
  return out;
}

// The pivot of the host chart: one field of one point kind per chart metric.
enum class ChartField {
  kCPU,
  kMem,
  kSwap,
  kLoad1,
  kLoad5,
  kLoad15,
  kDisk,
  kRead,
  kWrite,
  kRx,
  kTx
};

const std::map<std::string, ChartField, std::less<>>& chartMetrics() {
  static const auto* m = new std::map<std::string, ChartField, std::less<>>{
      {"cpu.usage_pct", ChartField::kCPU},    {"mem.used_pct", ChartField::kMem},
      {"swap.used_pct", ChartField::kSwap},   {"load.1", ChartField::kLoad1},
      {"load.5", ChartField::kLoad5},         {"load.15", ChartField::kLoad15},
      {"fs.used_pct", ChartField::kDisk},     {"disk.read_bps", ChartField::kRead},
      {"disk.write_bps", ChartField::kWrite}, {"net.rx_bps", ChartField::kRx},
      {"net.tx_bps", ChartField::kTx},
  };
  return *m;
}

}  // namespace

Result<ChartData> HostQueries::HostChartData(std::stop_token stop, int64_t host_id, int64_t from,
                                             int64_t to, int64_t points) {
  QF_ASSIGN_OR_RETURN(std::vector<Series> all, SeriesRegistry(s_).ListSeries(host_id));
  struct Kept {
    ChartField field;
    std::string subkey;
  };
  std::map<int64_t, Kept> byID;
  std::vector<int64_t> ids;
  for (Series& s : all) {
    auto it = chartMetrics().find(s.metric);
    if (it == chartMetrics().end()) continue;
    byID.emplace(s.id, Kept{it->second, std::move(s.subkey)});
    ids.push_back(s.id);
  }

  QF_ASSIGN_OR_RETURN(tsdb::RangeResult r,
                      s_.Samples().Range(ids, from, to, tsdb::BucketFor(from, to, points), stop));
  ChartData out;
  out.host_id = host_id;
  out.from = from;
  out.to = to;
  out.bucket_ms = r.bucket;
  out.resolution = r.tier;

  std::map<int64_t, ScalarPoint> scalar;
  std::map<std::pair<int64_t, std::string>, DiskPoint> disk;
  std::map<std::pair<int64_t, std::string>, IOPoint> io;
  std::map<std::pair<int64_t, std::string>, NetPoint> net;
  for (const auto& [id, buckets] : r.series) {
    auto k = byID.find(id);
    if (k == byID.end()) continue;
    const std::string& sub = k->second.subkey;
    for (const tsdb::Bucket& b : buckets) {
      switch (k->second.field) {
        case ChartField::kCPU:
          bucketOf(scalar, b.ts).cpu_pct = b.av;
          break;
        case ChartField::kMem:
          bucketOf(scalar, b.ts).mem_pct = b.av;
          break;
        case ChartField::kSwap:
          bucketOf(scalar, b.ts).swap_pct = b.av;
          break;
        case ChartField::kLoad1:
          bucketOf(scalar, b.ts).load_1 = b.av;
          break;
        case ChartField::kLoad5:
          bucketOf(scalar, b.ts).load_5 = b.av;
          break;
        case ChartField::kLoad15:
          bucketOf(scalar, b.ts).load_15 = b.av;
          break;
        case ChartField::kDisk:
          bucketOf(disk, b.ts, sub, &DiskPoint::mount).usage_pct = b.av;
          break;
        case ChartField::kRead:
          bucketOf(io, b.ts, sub, &IOPoint::device).read_bps = b.av;
          break;
        case ChartField::kWrite:
          bucketOf(io, b.ts, sub, &IOPoint::device).write_bps = b.av;
          break;
        case ChartField::kRx:
          bucketOf(net, b.ts, sub, &NetPoint::interface).rx_bps = b.av;
          break;
        case ChartField::kTx:
          bucketOf(net, b.ts, sub, &NetPoint::interface).tx_bps = b.av;
          break;
      }
    }
  }
  out.scalar = flatten(std::move(scalar));
  out.disk = flatten(std::move(disk));
  out.io = flatten(std::move(io));
  out.network = flatten(std::move(net));
  QF_ASSIGN_OR_RETURN(out.volumes, ListVolumes(host_id));
  return out;
}

Result<SeriesChartData> HostQueries::HostSeriesData(std::stop_token stop, int64_t host_id,
                                                    const std::vector<std::string>& metrics,
                                                    int64_t from, int64_t to, int64_t points) {
  QF_ASSIGN_OR_RETURN(std::vector<Series> all, SeriesRegistry(s_).ListSeries(host_id));
  const std::unordered_set<std::string_view> wanted(metrics.begin(), metrics.end());
  std::map<int64_t, const Series*> kept;
  std::vector<int64_t> ids;
  for (const Series& s : all) {
    if (!wanted.empty() && !wanted.contains(s.metric)) continue;
    kept.emplace(s.id, &s);
    ids.push_back(s.id);
  }

  SeriesChartData out;
  out.host_id = host_id;
  out.from = from;
  out.to = to;
  if (ids.empty()) return out;

  QF_ASSIGN_OR_RETURN(tsdb::RangeResult r,
                      s_.Samples().Range(ids, from, to, tsdb::BucketFor(from, to, points), stop));
  out.bucket_ms = r.bucket;
  out.resolution = r.tier;
  for (auto& [id, buckets] : r.series) {
    auto k = kept.find(id);
    if (k == kept.end() || buckets.empty()) continue;
    const Series& s = *k->second;
    out.series.push_back(
        {s.metric + " " + s.subkey, s.metric, s.subkey, "", s.unit, std::move(buckets)});
  }
  std::sort(out.series.begin(), out.series.end(), [](const SeriesPoints& a, const SeriesPoints& b) {
    return std::tie(a.metric, a.subkey) < std::tie(b.metric, b.subkey);
  });
  return out;
}

Result<std::vector<Volume>> HostQueries::ListVolumes(int64_t host_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<Volume> out;
  QF_TRY(conn->Query(
      volumeSelect("''") + "FROM volume_current v WHERE v.host_id = ? ORDER BY v.mount",
      [&](const sqlite::Stmt& s) { out.push_back(scanVolume(s)); }, host_id));
  return out;
}

Result<std::vector<Volume>> HostQueries::TopVolumes(int64_t limit) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<Volume> out;
  QF_TRY(conn->Query(
      volumeSelect("h.hostname") + "FROM volume_current v JOIN host h ON h.id = v.host_id\n"
                                   "ORDER BY v.used_pct DESC LIMIT ?",
      [&](const sqlite::Stmt& s) { out.push_back(scanVolume(s)); }, limit));
  return out;
}

Result<std::vector<ProcessPoint>> HostQueries::GetLatestProcesses(int64_t host_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<ProcessPoint> out;
  QF_TRY(conn->Query(
      "\nSELECT ts, pid, name, COALESCE(state,''), cpu_pct, mem_bytes\n"
      "FROM host_process_current WHERE host_id = ? ORDER BY cpu_pct DESC",
      [&](const sqlite::Stmt& s) {
        out.push_back({s.Int(0), s.Int(1), s.Text(2), s.Text(3), s.Double(4), s.Int(5)});
      },
      host_id));
  return out;
}

}  // namespace quillfern::store
