// The series registry (ids handed out once, for ever, and cached in memory), the growth trends
// of filesystems, and the current state of mounted filesystems with those that fill soonest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// One registered series. The unit and creation time are those of the first registration.
struct Series {
  int64_t id = 0;
  int64_t host_id = 0;
  std::string metric;
  std::string subkey;
  std::string unit;
  int64_t created_at = 0;  // Unix ms
  bool operator==(const Series&) const = default;
};

// The select of the series registry's rows in record order, and the reader of its columns.
inline constexpr std::string_view kSeriesSelect =
    "SELECT id, host_id, metric, subkey, unit, created_at FROM series";
Series scanSeries(const sqlite::Stmt& s);

// One growth trend: an exponentially averaged growth rate of a filesystem's used bytes. The
// empty state has the three optional fields absent and a count of 0.
struct TrendState {
  std::optional<double> last_value;  // used bytes
  std::optional<int64_t> last_ts;    // Unix ms of last_value
  std::optional<double> rate_avg;    // bytes per second
  int64_t sample_count = 0;
  bool operator==(const TrendState&) const = default;
};

// One step of a trend and the estimates it gives, once a day's worth of values has been seen.
struct TrendStep {
  TrendState state;
  std::optional<double> growth_bytes_per_day;
  std::optional<double> hours_to_full;  // only while growing
};

// Advances prev by the value (used bytes) at time ts_ms of a filesystem of capacity bytes,
// reported every interval_ms (30 s when 0 or less). The rate's weight halves after one day's
// worth of samples. A pure function.
TrendStep updateTrend(const TrendState& prev, int64_t ts_ms, double capacity, int64_t interval_ms,
                      double value);

// Stores one trend inside the caller's transaction; the database error is returned unchanged.
Status saveTrendState(sqlite::Tx& tx, int64_t host_id, std::string_view metric,
                      std::string_view subkey, const TrendState& state);

// The current state of one mounted filesystem, from volume_current.
struct Volume {
  int64_t ts = 0;  // last_seen
  int64_t host_id = 0;
  std::string hostname;  // TopVolumes and FillingSoonest only
  std::string mount;
  std::string device;
  std::string fstype;
  int64_t used_bytes = 0;
  int64_t total_bytes = 0;
  double usage_pct = 0;
  std::optional<double> inodes_free_pct;
  double read_bps = 0;   // no column holds it: always 0
  double write_bps = 0;  // no column holds it: always 0
  std::optional<double> growth_bytes_per_day;
  std::optional<double> hours_to_full;
  bool operator==(const Volume&) const = default;
};

// A volume that will be full soon, with its free bytes (total minus used).
struct FillingVolume : Volume {
  int64_t free_bytes = 0;

  // "critical" at 24 hours or less, "warning" at 96 or less, "info" beyond, "" without an
  // estimate.
  std::string_view Urgency() const;
};

// The select list of the volume readers with hostname_column as the third column ("''" or
// "h.hostname"), and the reader of its rows.
std::string volumeSelect(std::string_view hostname_column);
Volume scanVolume(const sqlite::Stmt& s);

// One series of a host as SeriesIDs is asked for it; unit counts only when it is registered.
struct SeriesRef {
  std::string_view metric;
  std::string_view subkey;
  std::string_view unit;
};

// The series registry's operations. A view over the Store: cheap to make, as thread-safe as the
// Store, which must outlive it.
class SeriesRegistry {
 public:
  explicit SeriesRegistry(Store& s) : s_(s) {}

  // The ids of the host's series, in the order of refs (a series may be asked for twice). Known
  // ids come from the cache under its read lock; the first call for a host in this process reads
  // all its registered series on a reader; the series still missing are then registered with
  // their units in one work of the group commit (Store::WithGroupedTx), so registrations that
  // queue up together share one transaction, and the cache is filled from it. Later units change
  // nothing. All or nothing: a failure registers and caches none of the series. Must not be
  // called while holding the writer connection. Errors: "register series <metric>/<subkey>:
  // <cause>" naming the series whose insert failed, or the first missing one when the
  // transaction failed; "resolve series <metric>/<subkey>: <cause>" when reading the ids back
  // failed.
  Result<std::vector<int64_t>> SeriesIDs(int64_t host_id, std::span<const SeriesRef> refs);
  // SeriesIDs of one series.
  Result<int64_t> SeriesID(int64_t host_id, std::string_view metric, std::string_view subkey,
                           std::string_view unit);
  // The host's series by metric, then subkey.
  Result<std::vector<Series>> ListSeries(int64_t host_id);
  Result<int64_t> CountSeries();
  // Volumes of monitored hosts that fill within max_hours (336 when 0 or less), soonest first,
  // at most limit (10 when 0 or less). Error: "filling volumes: <cause>".
  Result<std::vector<FillingVolume>> FillingSoonest(int64_t limit, double max_hours);

  // The stored trend states of the host's metric by subkey, for the ingest.
  Result<std::map<std::string, TrendState>> loadTrendStates(int64_t host_id,
                                                            std::string_view metric);

 private:
  Store& s_;
};

}  // namespace quillfern::store
