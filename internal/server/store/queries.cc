// The host metric queries: chart payloads and labelled series from one range read of the
// time-series store, and the current volumes and processes from the current-state tables.
#include "internal/server/store/queries.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace quillfern::store {
namespace {

// The point kinds of the host chart, and where each chart metric goes: a kind and the index of
// its field there.
enum class Kind { kScalar, kDisk, kIO, kNet };
struct ChartMetric {
  Kind kind;
  size_t field;
};

const std::map<std::string, ChartMetric, std::less<>>& chartMetrics() {
  static const auto* m = new std::map<std::string, ChartMetric, std::less<>>{
      {"cpu.usage_pct", {Kind::kScalar, 0}}, {"mem.used_pct", {Kind::kScalar, 1}},
      {"swap.used_pct", {Kind::kScalar, 2}}, {"load.1", {Kind::kScalar, 3}},
      {"load.5", {Kind::kScalar, 4}},        {"load.15", {Kind::kScalar, 5}},
      {"fs.used_pct", {Kind::kDisk, 0}},     {"disk.read_bps", {Kind::kIO, 0}},
      {"disk.write_bps", {Kind::kIO, 1}},    {"net.rx_bps", {Kind::kNet, 0}},
      {"net.tx_bps", {Kind::kNet, 1}},
  };
  return *m;
}

// One series' buckets as the pivot walks through them in time order.
struct Cursor {
  const std::vector<tsdb::Bucket>* buckets = nullptr;
  size_t next = 0;

  // The mean of the series' bucket at ts into out, when it has one (of several at the same
  // time, the last); false when it has none there.
  bool take(int64_t ts, double& out) {
    if (buckets == nullptr) return false;
    const std::vector<tsdb::Bucket>& b = *buckets;
    while (next < b.size() && b[next].ts < ts) ++next;
    bool got = false;
    for (; next < b.size() && b[next].ts == ts; ++next) {
      out = b[next].av;
      got = true;
    }
    return got;
  }
};

// The series of one point kind: per subkey (in the byte order the answer lists them), one
// cursor per field.
template <size_t F>
using Columns = std::map<std::string, std::array<Cursor, F>>;

// The points of one kind, by time and then subkey: one wherever a series of that subkey has a
// bucket, its fields the means there and 0 where a series has none. times holds every bucket
// time of the read, ascending.
template <class P, size_t F>
std::vector<P> pivot(const std::vector<int64_t>& times, Columns<F>& columns,
                     const std::array<double P::*, F>& fields, std::string P::*name_of) {
  std::vector<P> out;
  if (columns.empty()) return out;
  for (int64_t ts : times) {
    for (auto& [name, cursors] : columns) {
      P p{};
      bool any = false;
      for (size_t f = 0; f < F; ++f) any = cursors[f].take(ts, p.*fields[f]) || any;
      if (!any) continue;
      p.ts = ts;
      if (name_of != nullptr) p.*name_of = name;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Every bucket time of the lists, ascending and once each. The times of one range read are
// multiples of its width, so a table of slots from the first to the last finds them without a
// sort; anything else is sorted.
std::vector<int64_t> bucketTimes(const std::vector<const std::vector<tsdb::Bucket>*>& lists,
                                 int64_t width) {
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  size_t total = 0;
  bool aligned = width > 0;
  for (const std::vector<tsdb::Bucket>* l : lists) {
    if (l->empty()) continue;
    lo = std::min(lo, l->front().ts);
    hi = std::max(hi, l->back().ts);
    total += l->size();
  }
  std::vector<int64_t> times;
  if (total == 0) return times;
  constexpr int64_t kMaxSlots = int64_t{1} << 22;
  aligned = aligned && (hi - lo) / width < kMaxSlots;
  for (const std::vector<tsdb::Bucket>* l : lists) {
    for (const tsdb::Bucket& b : *l) aligned = aligned && (b.ts - lo) % width == 0;
  }
  if (!aligned) {
    times.reserve(total);
    for (const std::vector<tsdb::Bucket>* l : lists) {
      for (const tsdb::Bucket& b : *l) times.push_back(b.ts);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
  }
  std::vector<char> seen(static_cast<size_t>((hi - lo) / width) + 1, 0);
  for (const std::vector<tsdb::Bucket>* l : lists) {
    for (const tsdb::Bucket& b : *l) seen[static_cast<size_t>((b.ts - lo) / width)] = 1;
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != 0) times.push_back(lo + static_cast<int64_t>(i) * width);
  }
  return times;
}

}  // namespace

Result<ChartData> HostQueries::HostChartData(std::stop_token stop, int64_t host_id, int64_t from,
                                             int64_t to, int64_t points) {
  QF_ASSIGN_OR_RETURN(std::vector<Series> all, SeriesRegistry(s_).ListSeries(host_id));
  std::map<int64_t, std::pair<ChartMetric, std::string>> byID;
  std::vector<int64_t> ids;
  for (Series& s : all) {
    auto it = chartMetrics().find(s.metric);
    if (it == chartMetrics().end()) continue;
    byID.emplace(s.id, std::pair(it->second, std::move(s.subkey)));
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

  Columns<6> scalar;
  Columns<1> disk;
  Columns<2> io;
  Columns<2> net;
  std::vector<const std::vector<tsdb::Bucket>*> lists;
  for (const auto& [id, buckets] : r.series) {
    auto k = byID.find(id);
    if (k == byID.end()) continue;
    const auto& [metric, sub] = k->second;
    const Cursor c{&buckets};
    switch (metric.kind) {
      case Kind::kScalar:
        scalar[""][metric.field] = c;
        break;
      case Kind::kDisk:
        disk[sub][metric.field] = c;
        break;
      case Kind::kIO:
        io[sub][metric.field] = c;
        break;
      case Kind::kNet:
        net[sub][metric.field] = c;
        break;
    }
    lists.push_back(&buckets);
  }
  const std::vector<int64_t> times = bucketTimes(lists, r.bucket);
  out.scalar =
      pivot<ScalarPoint, 6>(times, scalar,
                            {&ScalarPoint::cpu_pct, &ScalarPoint::mem_pct, &ScalarPoint::swap_pct,
                             &ScalarPoint::load_1, &ScalarPoint::load_5, &ScalarPoint::load_15},
                            nullptr);
  out.disk = pivot<DiskPoint, 1>(times, disk, {&DiskPoint::usage_pct}, &DiskPoint::mount);
  out.io =
      pivot<IOPoint, 2>(times, io, {&IOPoint::read_bps, &IOPoint::write_bps}, &IOPoint::device);
  out.network =
      pivot<NetPoint, 2>(times, net, {&NetPoint::rx_bps, &NetPoint::tx_bps}, &NetPoint::interface);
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
