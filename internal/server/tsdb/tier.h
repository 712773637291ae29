// The four tiers of the time-series store (raw samples and 1-minute, 5-minute and 1-hour
// rollups), how an instant maps to a partition period, key and file, and the file helpers
// shared by the writer, the reads and the prune. All calendar arithmetic is in UTC.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"

namespace quillfern::tsdb {

// One log line without its time stamp, beginning "tsdb: ".

inline constexpr int64_t kDayMS = 86400000;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z: the times a four-digit key can name.
inline constexpr int64_t kMinTS = -62135596800000;
inline constexpr int64_t kMaxTS = 253402300799999;

// now minus the retention days, saturating for absurdly long retentions.
inline int64_t retentionCutoff(int64_t now_ms, int64_t days) {
  constexpr int64_t kMaxDays = 4000000;  // longer than every time a key can name
  return days >= kMaxDays ? kMinTS - kMaxDays * kDayMS : now_ms - days * kDayMS;
}

// Partition period of a tier.
enum class Granularity { kDay = 0, kWeek = 1, kMonth = 2, kYear = 3 };

// The first instant (Unix ms) of the period that holds ms. Weeks are 7-day periods counted from
// the Unix epoch, so they begin on Thursdays at 00:00 UTC.
int64_t periodStart(Granularity g, int64_t ms);
// ms plus one calendar day, 7 days, one calendar month or one calendar year.
int64_t periodNext(Granularity g, int64_t ms);

// The UTC date of ms as "YYYY-MM-DD".
std::string dateKey(int64_t ms);
// Midnight UTC of a "YYYY-MM-DD" date (four-digit year, two-digit month and day, a real date).
Result<int64_t> parseDateKey(std::string_view key);

// A tier descriptor; the retention days live in the DB beside it.
struct Tier {
  std::string_view name;   // "raw", "1m", "5m", "1h"
  std::string_view table;  // the one table of every partition file of the tier
  int64_t step_ms;         // rollup bucket width; 0 for raw
  std::string_view dir;    // relative to the data directory
  Granularity gran;

  bool isRaw() const { return step_ms == 0; }
  // The first instant whose period does not lie wholly before cutoff (retentionCutoff): the
  // prune deletes the partitions of the periods before it, and nothing is written into them.
  int64_t keptFrom(int64_t cutoff) const {
    return cutoff <= kMinTS ? kMinTS : periodStart(gran, cutoff);
  }
  // The partition key of the period holding ms.
  std::string key(int64_t ms) const { return dateKey(periodStart(gran, ms)); }
  // First instant of the key's period and of the next one; "partition key %q: ..." when the
  // key is not a date.
  Result<std::pair<int64_t, int64_t>> span(std::string_view key) const;
  // Keys of every period overlapping [from, to], oldest first; empty when to < from.
  std::vector<std::string> keysBetween(int64_t from, int64_t to) const;
  // Names (without ".db") of the entries of the tier directory that end in ".db" and are not
  // directories, in no order; a missing directory has none.
  Result<std::vector<std::string>> dbFiles(const std::string& data_dir) const;
  // Keys of the partition files present, ascending; a missing directory is an empty tier.
  Result<std::vector<std::string>> existingKeys(const std::string& data_dir) const;
  std::string path(const std::string& data_dir, std::string_view key) const;
  // CREATE TABLE IF NOT EXISTS of the tier's table.
  std::string ddl() const;
};

inline constexpr int kTierCount = 4;
inline constexpr int kRaw = 0;

// Always in this order; the position is the tier index.
inline constexpr std::array<Tier, kTierCount> kTiers = {{
    {"raw", "metric_sample", 0, "metrics", Granularity::kDay},
    {"1m", "metric_1m", 60000, "rollups/1m", Granularity::kWeek},
    {"5m", "metric_5m", 300000, "rollups/5m", Granularity::kMonth},
    {"1h", "metric_1h", 3600000, "rollups/1h", Granularity::kYear},
}};

// Narrows a database file and its "-wal" and "-shm" companions to owner and group: any of the
// bits 027 present leaves only the bits of 0750. Missing files are skipped; a failure to change
// a mode is logged ("tsdb: could not restrict %s to owner and group: %v") and never fatal.
void RestrictMode(const std::string& path, const Logger& log);

// Creates dir and its missing parents with mode 0750.
Status makeDirs(const std::string& dir);

// Removes a file; a file that does not exist is no error.
Status removeFile(const std::string& path);

// Size of a file, 0 when it cannot be read.
int64_t fileSize(const std::string& path);

// Floor division and the non-negative remainder, for times before 1970.
inline int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline int64_t mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace quillfern::tsdb
