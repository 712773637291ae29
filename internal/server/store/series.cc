// The series registry (ids handed out once, for ever, and cached in memory), the growth trends
// of filesystems and the volumes that fill soonest.
#include "internal/server/store/series.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace quillfern::store {
namespace {

constexpr double kDayMS = 86'400'000;
constexpr int64_t kDefaultIntervalMS = 30'000;

// The select list shared by the volume readers; the third column is the host name or ''.
constexpr std::string_view kVolumeColumns = R"(
SELECT v.last_seen, v.host_id, {}, v.mount, COALESCE(v.device,''), COALESCE(v.fstype,''),
       COALESCE(v.used_bytes,0), COALESCE(v.size_bytes,0), COALESCE(v.used_pct,0),
       v.inodes_free_pct, v.growth_bytes_per_day, v.hours_to_full
)";

}  // namespace

std::string volumeSelect(std::string_view hostname_column) {
  return fmt::format(fmt::runtime(kVolumeColumns), hostname_column);
}

Volume scanVolume(const sqlite::Stmt& s) {
  Volume v;
  v.ts = s.Int(0);
  v.host_id = s.Int(1);
  v.hostname = s.Text(2);
  v.mount = s.Text(3);
  v.device = s.Text(4);
  v.fstype = s.Text(5);
  v.used_bytes = s.Int(6);
  v.total_bytes = s.Int(7);
  v.usage_pct = s.Double(8);
  v.inodes_free_pct = s.Get<std::optional<double>>(9);
  v.growth_bytes_per_day = s.Get<std::optional<double>>(10);
  v.hours_to_full = s.Get<std::optional<double>>(11);
  return v;
}

// ---- Series registry ----

namespace {

using SeriesIDMap = std::unordered_map<SeriesKey, int64_t, SeriesKeyHash>;

std::string seriesName(const SeriesRef& r) { return fmt::format("{}/{}", r.metric, r.subkey); }

// Takes the ids of the missing refs that known holds out of missing, into ids.
void resolveFrom(const SeriesIDMap& known, int64_t host_id, std::span<const SeriesRef> refs,
                 std::vector<int64_t>& ids, std::vector<size_t>& missing) {
  std::erase_if(missing, [&](size_t i) {
    auto it = known.find({host_id, std::string(refs[i].metric), std::string(refs[i].subkey)});
    if (it == known.end()) return false;
    ids[i] = it->second;
    return true;
  });
}

// Fills the cache with every registered series of the host, read while forgets stood at
// forgets_seen; nothing when a host has been forgotten since, as the rows may be gone.
void publish(SeriesCache& cache, int64_t host_id, uint64_t forgets_seen, SeriesIDMap&& all) {
  std::unique_lock lock(cache.mu);
  if (cache.forgets != forgets_seen) return;
  cache.ids.merge(all);  // keeps an id that is already there: it is the same row's
  cache.hosts_loaded.insert(host_id);
}

}  // namespace

Result<std::vector<int64_t>> SeriesRegistry::SeriesIDs(int64_t host_id,
                                                       std::span<const SeriesRef> refs) {
  SeriesCache& cache = s_.seriesCache();
  std::vector<int64_t> ids(refs.size(), 0);
  std::vector<size_t> missing;
  bool loaded = false;
  uint64_t forgets = 0;
  {
    std::shared_lock lock(cache.mu);
    for (size_t i = 0; i < refs.size(); ++i) {
      auto it = cache.ids.find({host_id, std::string(refs[i].metric), std::string(refs[i].subkey)});
      if (it != cache.ids.end()) {
        ids[i] = it->second;
      } else {
        missing.push_back(i);
      }
    }
    loaded = cache.hosts_loaded.contains(host_id);
    forgets = cache.forgets;
  }
  if (missing.empty()) return ids;

  // The first miss of a host in this process reads all its registered series at once, so a
  // restart costs one query per host, not one registration per series. A failed read only
  // leaves the series to the registration below.
  if (!loaded) {
    if (Result<std::vector<Series>> known = ListSeries(host_id)) {
      SeriesIDMap all;
      for (Series& x : *known)
        all.try_emplace({host_id, std::move(x.metric), std::move(x.subkey)}, x.id);
      resolveFrom(all, host_id, refs, ids, missing);
      publish(cache, host_id, forgets, std::move(all));
      if (missing.empty()) return ids;
    }
  }

  // One insert per missing series, doing nothing for one registered meanwhile, and one read of
  // all the host's ids, in one work of the group commit: registrations of concurrent first
  // pushes commit together, and two of one series give one row.
  const int64_t now = s_.NowMS();
  SeriesIDMap all;
  bool own_failure = false;  // the work failed and named its series
  Status registered = s_.WithGroupedTx([&](sqlite::Tx& tx) -> Status {
    for (size_t i : missing) {
      const SeriesRef& r = refs[i];
      Result<int64_t> inserted = tx.Exec(
          "INSERT INTO series (host_id, metric, subkey, unit, created_at) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT (host_id, metric, subkey) DO NOTHING",
          host_id, r.metric, r.subkey, r.unit, now);
      if (!inserted) {
        own_failure = true;
        return Fail(std::move(inserted).error().Wrap("register series " + seriesName(r)));
      }
    }
    Status read = tx.Query(
        "SELECT metric, subkey, id FROM series WHERE host_id = ?",
        [&](const sqlite::Stmt& s) {
          all.try_emplace({host_id, s.Text(0), s.Text(1)}, s.Int(2));
        },
        host_id);
    if (!read) {
      own_failure = true;
      return Fail(
          std::move(read).error().Wrap("resolve series " + seriesName(refs[missing.front()])));
    }
    return {};
  });
  if (!registered) {
    if (own_failure) return Fail(std::move(registered).error());
    return Fail(
        std::move(registered).error().Wrap("register series " + seriesName(refs[missing.front()])));
  }
  resolveFrom(all, host_id, refs, ids, missing);
  if (!missing.empty())
    return Fail(Error(sqlite::kNoRows).Wrap("resolve series " + seriesName(refs[missing.front()])));
  publish(cache, host_id, forgets, std::move(all));
  return ids;
}

Result<int64_t> SeriesRegistry::SeriesID(int64_t host_id, std::string_view metric,
                                         std::string_view subkey, std::string_view unit) {
  const SeriesRef ref{metric, subkey, unit};
  QF_ASSIGN_OR_RETURN(std::vector<int64_t> ids, SeriesIDs(host_id, std::span(&ref, 1)));
  return ids.front();
}

Series scanSeries(const sqlite::Stmt& s) {
  return {s.Int(0), s.Int(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5)};
}

Result<std::vector<Series>> SeriesRegistry::ListSeries(int64_t host_id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<Series> out;
  QF_TRY(conn->Query(
      std::string(kSeriesSelect) + " WHERE host_id = ? ORDER BY metric, subkey",
      [&](const sqlite::Stmt& s) { out.push_back(scanSeries(s)); }, host_id));
  return out;
}

Result<int64_t> SeriesRegistry::CountSeries() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  Result<int64_t> n = conn->QueryValue<int64_t>("SELECT COUNT(*) FROM series");
  if (!n && n.error().Is(sqlite::kNoRows)) return 0;
  return n;
}

Result<std::vector<std::string>> SeriesRegistry::MetricNames() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<std::string> out;
  QF_TRY(conn->Query("SELECT DISTINCT metric FROM series ORDER BY metric",
                     [&](const sqlite::Stmt& s) { out.push_back(s.Text(0)); }));
  return out;
}

// ---- Growth trends ----

TrendStep updateTrend(const TrendState& prev, int64_t ts_ms, double capacity, int64_t interval_ms,
                      double value) {
  TrendStep out;
  out.state.last_value = value;
  out.state.last_ts = ts_ms;
  out.state.sample_count = prev.sample_count + 1;
  out.state.rate_avg = prev.rate_avg;
  if (!prev.last_value || !prev.last_ts || *prev.last_ts >= ts_ms) return out;

  const double dt = static_cast<double>(ts_ms - *prev.last_ts) / 1000;
  const double rate = (value - *prev.last_value) / dt;
  const double per_day = std::max(
      1.0, kDayMS / static_cast<double>(interval_ms > 0 ? interval_ms : kDefaultIntervalMS));
  const double decay = std::pow(0.5, 1 / per_day);
  const double avg = prev.rate_avg ? *prev.rate_avg * decay + (1 - decay) * rate : rate;
  out.state.rate_avg = avg;
  if (per_day > static_cast<double>(out.state.sample_count)) return out;

  out.growth_bytes_per_day = 86'400 * avg;
  if (avg > 0 && capacity > 0) out.hours_to_full = std::max(capacity - value, 0.0) / avg / 3600;
  return out;
}

Result<std::map<std::string, TrendState>> SeriesRegistry::loadTrendStates(int64_t host_id,
                                                                          std::string_view metric) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::map<std::string, TrendState> out;
  QF_TRY(conn->Query(
      "SELECT subkey, last_value, last_ts, rate_avg, sample_count FROM metric_ema_state "
      "WHERE host_id = ? AND metric = ?",
      [&](const sqlite::Stmt& s) {
        out[s.Text(0)] = {s.Get<std::optional<double>>(1), s.Get<std::optional<int64_t>>(2),
                          s.Get<std::optional<double>>(3), s.Int(4)};
      },
      host_id, metric));
  return out;
}

Status saveTrendState(sqlite::Tx& tx, int64_t host_id, std::string_view metric,
                      std::string_view subkey, const TrendState& state) {
  QF_TRY(
      tx.Exec("INSERT INTO metric_ema_state "
              "(host_id, subkey, metric, last_value, last_ts, rate_avg, sample_count) "
              "VALUES (?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (host_id, subkey, metric) DO UPDATE SET "
              "last_value = excluded.last_value, last_ts = excluded.last_ts, "
              "rate_avg = excluded.rate_avg, sample_count = excluded.sample_count",
              host_id, subkey, metric, state.last_value, state.last_ts, state.rate_avg,
              state.sample_count));
  return {};
}

// ---- Filling volumes ----

Result<std::vector<FillingVolume>> SeriesRegistry::FillingSoonest(int64_t limit, double max_hours) {
  if (max_hours <= 0) max_hours = 336;
  if (limit <= 0) limit = 10;
  const std::string sql = volumeSelect("h.hostname") +
                          "FROM volume_current v JOIN host h ON h.id = v.host_id\n"
                          "WHERE v.hours_to_full IS NOT NULL AND v.hours_to_full <= ? "
                          "AND h.monitoring_enabled = 1\n"
                          "ORDER BY v.hours_to_full ASC LIMIT ?";
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt s, conn->Bound(sql, max_hours, limit), "prepare");
  std::vector<FillingVolume> out;
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    FillingVolume f;
    static_cast<Volume&>(f) = scanVolume(s);
    f.free_bytes = f.total_bytes - f.used_bytes;
    out.push_back(std::move(f));
  }
  return out;
}

std::string_view FillingVolume::Urgency() const {
  if (!hours_to_full) return "";
  if (*hours_to_full <= 24) return "critical";
  if (*hours_to_full <= 96) return "warning";
  return "info";
}

}  // namespace quillfern::store
