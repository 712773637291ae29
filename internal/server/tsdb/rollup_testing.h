// For tests: compares every rollup bucket of a data directory with the raw samples it covers,
// straight from the partition files (no store needs to be open).
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::tsdb {

struct RollupAgg {
  double lo = 0;
  double hi = 0;
  double sum = 0;
  int64_t n = 0;
};

// The differences found (at most max), empty when every bucket of every rollup tier holds
// exactly the count, minimum, maximum and mean of the raw samples of its period, and every raw
// sample is counted in a bucket of each tier listed in tiers. Buckets of days without a raw
// partition are not compared.
inline std::vector<std::string> RollupMismatches(const std::string& data_dir,
                                                 std::vector<int> tiers = {1, 2, 3},
                                                 size_t max = 20) {
  std::vector<std::string> out;
  auto note = [&](std::string s) {
    if (out.size() < max) out.push_back(std::move(s));
  };
  sqlite::OpenOptions ro;
  ro.read_only = true;
  std::set<int64_t> raw_days;
  std::map<int, std::map<std::pair<int64_t, int64_t>, RollupAgg>> want;  // tier -> (series, b)
  Result<std::vector<std::string>> raw_keys = kTiers[0].existingKeys(data_dir);
  if (!raw_keys) return {"list raw partitions: " + raw_keys.error().text()};
  for (const std::string& key : *raw_keys) {
    Result<int64_t> day = parseDateKey(key);
    if (!day) continue;
    raw_days.insert(*day);
    Result<sqlite::Conn> c = sqlite::Conn::Open(kTiers[0].path(data_dir, key), ro);
    if (!c) return {"open raw/" + key + ": " + c.error().text()};
    Status st =
        c->Query("SELECT series_id, ts, value FROM metric_sample", [&](const sqlite::Stmt& r) {
          const int64_t id = r.Int(0), ts = r.Int(1);
          const double v = r.Double(2);
          for (int t : tiers) {
            const int64_t b = ts - mod(ts, kTiers[t].step_ms);
            RollupAgg& a = want[t][{id, b}];
            a.lo = a.n == 0 ? v : std::min(a.lo, v);
            a.hi = a.n == 0 ? v : std::max(a.hi, v);
            a.sum += v;
            a.n++;
          }
        });
    if (!st) return {"read raw/" + key + ": " + st.error().text()};
  }
  for (int t : tiers) {
    const Tier& tier = kTiers[t];
    std::map<std::pair<int64_t, int64_t>, RollupAgg>& w = want[t];
    std::set<std::pair<int64_t, int64_t>> seen;
    Result<std::vector<std::string>> keys = tier.existingKeys(data_dir);
    if (!keys) return {"list " + std::string(tier.name) + " partitions: " + keys.error().text()};
    for (const std::string& key : *keys) {
      Result<sqlite::Conn> c = sqlite::Conn::Open(tier.path(data_dir, key), ro);
      if (!c) return {"open " + std::string(tier.name) + "/" + key + ": " + c.error().text()};
      Status st =
          c->Query("SELECT series_id, bucket_ts, lo, hi, av, n FROM " + std::string(tier.table),
                   [&](const sqlite::Stmt& r) {
                     const std::pair<int64_t, int64_t> k{r.Int(0), r.Int(1)};
                     if (!raw_days.contains(floorDiv(k.second, kDayMS) * kDayMS)) return;
                     seen.insert(k);
                     auto it = w.find(k);
                     const int64_t n = r.Int(5);
                     const double lo = r.Double(2), hi = r.Double(3), av = r.Double(4);
                     if (it == w.end()) {
                       note(fmt::format("{} series {} bucket {}: n {} but no raw sample", tier.name,
                                        k.first, k.second, n));
                       return;
                     }
                     const RollupAgg& a = it->second;
                     const double mean = a.sum / static_cast<double>(a.n);
                     if (n != a.n || lo != a.lo || hi != a.hi ||
                         std::abs(av - mean) > 1e-9 * std::max(1.0, std::abs(mean))) {
                       note(fmt::format(
                           "{} series {} bucket {}: n {} lo {} hi {} av {}, raw n {} lo {} hi "
                           "{} av {}",
                           tier.name, k.first, k.second, n, lo, hi, av, a.n, a.lo, a.hi, mean));
                     }
                   });
      if (!st) return {"read " + std::string(tier.name) + "/" + key + ": " + st.error().text()};
    }
    for (const auto& [k, a] : w) {
      if (!seen.contains(k)) {
        note(fmt::format("{} series {} bucket {}: raw n {} but no bucket", tier.name, k.first,
                         k.second, a.n));
      }
    }
  }
  return out;
}

}  // namespace quillfern::tsdb
