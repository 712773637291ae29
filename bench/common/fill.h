// History for the benchmarks: fills the time-series partitions of a data directory with hours of
// samples of given series, raw and rolled up, as a server that had been running that long would
// hold them, so that a benchmark measures writes into a store in its steady state rather than
// into empty files.
//
// The fill writes straight into the partition files, series by series in key order, with the
// store's own partition code (same table, same pragmas), the four tiers on four threads. Every
// rollup row it writes is the exact aggregate (n, lo, hi, av) of the raw samples of its bucket;
// rows already in a partition are kept, and a rollup bucket they share with the fill is merged
// the way the writer merges one. Nothing may have the partitions open meanwhile: close the Store
// (or stop the server) around Fill.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::bench {

// The spacing of the filled samples, as an agent reports.
inline constexpr int64_t kFillStepMS = 10'000;

struct FillOptions {
  std::string data_dir;
  std::vector<int64_t> series;  // ids, in any order; duplicates count once
  // The samples lie at end_ms - k * kFillStepMS for k = 1 .. hours * 360; later writes should
  // stamp at end_ms or after. The range may cross partition periods.
  int64_t end_ms = 0;
  int hours = 6;
  // When set, a filled template is kept in cache_dir under a name made of cache_label, the hours
  // and a digest of the series and the range; a later fill of the same series and range copies
  // it instead of writing it again.
  std::string cache_dir;
  std::string cache_label;
  Logger log;  // a line per tier when done; may be empty
};

// What the fill did in one tier.
struct TierFill {
  std::string tier;
  std::vector<std::string> keys;  // partitions written
  int64_t rows = 0;               // rows of the fill
  int64_t kept = 0;               // rows that were there before, carried over
  int64_t bytes = 0;              // the tier's partition files afterwards, with companions
  double seconds = 0;
};

struct FillReport {
  std::array<TierFill, tsdb::kTierCount> tiers;
  int64_t rows = 0;   // all tiers
  int64_t bytes = 0;  // all tiers
  double seconds = 0;
  bool from_cache = false;
  std::string cache_path;  // the template used or made; empty without a cache
};

// Fills the partitions. Errors name the partition or the step that failed; a failed fill leaves
// the partitions as they were (it works on copies beside them and swaps them in at the end),
// except when the swap itself fails. A raw sample already stored at a time of the fill is an
// error, since its rollups would then count it twice.
Result<FillReport> Fill(const FillOptions& opts);

// A bare insert of one raw sample, and the writer's upsert of one rollup row (series_id,
// bucket_ts, lo, hi, av, n) into tier t, which merges the row into one already stored.
inline constexpr std::string_view kInsertRawSQL =
    "INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)";
std::string RollupUpsertSQL(const tsdb::Tier& t);

// The value the fill stores for a series at a time: a level per series with a small wobble, in
// eighths, so that the sums behind every mean are exact. A pure function.
double FillValue(int64_t series_id, int64_t ts);

// About how many bytes a fill of that many series and hours adds to the data directory (and
// again to the cache when one is used).
int64_t FillBytesEstimate(int64_t series, int hours);

// Bytes free for an unprivileged writer on the file system holding path; -1 when unknown.
int64_t FreeBytes(const std::string& path);

// Bytes of the partition files (with their "-wal" and "-shm" companions) per tier, and files.
struct TierBytes {
  std::array<int64_t, tsdb::kTierCount> bytes{};
  std::array<int, tsdb::kTierCount> files{};
  int64_t total() const;
};
TierBytes PartitionBytes(const std::string& data_dir);

// Compares, for each series, every rollup bucket lying wholly in [from_ms, to_ms) with the raw
// samples it covers: n, lo and hi exactly, av to a relative 1e-9 (the writer merges means
// bucket by bucket). A bucket with samples and no row, or a row without samples, is a mismatch
// too. Reads the partition files; safe while a store has them open.
struct RollupCheck {
  int64_t series = 0;
  int64_t buckets = 0;  // rollup buckets compared, all tiers
  int64_t mismatches = 0;
  std::vector<std::string> examples;  // the first few mismatches
};
Result<RollupCheck> CheckRollups(const std::string& data_dir, std::span<const int64_t> series,
                                 int64_t from_ms, int64_t to_ms);

// "2024-03-07T06:00:00Z".
std::string FormatUTC(int64_t ms);
// "1.23 GB", "456.7 MB", "12.0 kB" (powers of 1000).
std::string FormatBytes(int64_t bytes);

}  // namespace quillfern::bench
