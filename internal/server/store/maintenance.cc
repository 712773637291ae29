// Keeping the fleet database and the time-series store in shape: retention settings applied at
// run time, storage figures and the retention estimate, compaction, and the six-hourly
// maintenance task.
#include "internal/server/store/maintenance.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <thread>

#include "internal/platform/task/periodic.h"
#include "internal/platform/text/text.h"
#include "internal/server/model/host.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"

namespace quillfern::store {
namespace {

// The retention setting of each tier, in tier order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTierSettings = {{
    {"raw", "retention_raw_days"},
    {"1m", "retention_1m_days"},
    {"5m", "retention_5m_days"},
    {"1h", "retention_1h_days"},
}};

// The wait between passes, and before the first one as well, because RunBackground asks for no
// pass at the start.
constexpr auto kMaintenancePeriod = std::chrono::hours(6);

// A file that cannot be examined counts as 0 bytes. The -wal and -shm files may well be absent, so
// this is no error for the figures built from it.
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Whole days from midnight UTC of the tier's oldest partition to now, at least 1; 0 when the
// tier has no partition (or its key is not a date).
int64_t daysCovered(const tsdb::TierStat& t) {
  if (t.oldest.empty()) return 0;
  Result<int64_t> start = tsdb::parseDateKey(t.oldest);
  if (!start) return 0;
  // Taken from the system clock and not the store's, so a test clock does not move the result.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The fraction is cut off: a partition begun 2 days and 6 hours ago covers 2 days. One begun
  // this midnight gives 0.6 at 15:00 and is raised to 1, which keeps the division by days in
  // EstimateRetention possible.
  auto days = static_cast<int64_t>(static_cast<double>(now - *start) / 3600000.0 / 24.0);
  return days < 1 ? 1 : days;
}

}  // namespace

void ApplyMonitoringDefaults(const Settings& settings) {
  model::SetMonitoringDefaults(settings.Int("agent_timeout_seconds") * 1000,
                               settings.Int("staleness_factor_pct"));
}

void Maintenance::ApplySettings(const Settings& settings) {
  ApplyRetention(settings);
  ApplyMonitoringDefaults(settings);
}

// The array follows kTierSettings, and SetRetention takes the days in that same order, so a
// reordered table would give tiers each other's retention. Settings of 0, 12, 90 and -5 come out
// as 1, 12, 90 and 0.
void Maintenance::ApplyRetention(const Settings& settings) {
  std::array<int64_t, 4> days{};
  for (size_t i = 0; i < kTierSettings.size(); ++i) {
    days[i] = settings.Int(kTierSettings[i].second);
  }
  // Raw samples cannot be switched off: zero and negative values become one day here, before the
  // loop turns the other tiers' negatives into 0.
  if (days[0] <= 0) days[0] = 1;
  for (int64_t& d : days) d = d < 0 ? 0 : d;
  s_.Samples().SetRetention(days[0], days[1], days[2], days[3]);
}

Result<store::DiskUsage> Maintenance::DiskUsage() {
  store::DiskUsage u;
  const std::string path = s_.Dir() + "/fleet.db";
  // Recent writes may still sit in the -wal file, so the main file alone would understate the
  // size.
  for (const char* suffix : {"", "-wal", "-shm"}) u.fleet_bytes += sizeOf(path + suffix);
  QF_ASSIGN_OR_RETURN(u.tiers, s_.Samples().Stats());
  u.total_bytes = u.fleet_bytes;
  for (const tsdb::TierStat& t : u.tiers) u.total_bytes += t.bytes;
  return u;
}

// Scales each tier's present daily rate to the retention asked for. A tier with 3000 bytes over 2
// days makes 1500 a day, so 7 days project to 10500 bytes. Nothing is applied or stored, and
// fleet.db is assumed to keep its size.
Result<RetentionEstimate> Maintenance::EstimateRetention(
    const std::map<std::string, int64_t>& proposed) {
  QF_ASSIGN_OR_RETURN(store::DiskUsage u, DiskUsage());
  RetentionEstimate e;
  e.fleet_bytes = u.fleet_bytes;
  e.current_bytes = u.fleet_bytes;
  e.projected_bytes = u.fleet_bytes;
  for (const tsdb::TierStat& t : u.tiers) {
    RetentionPlan p;
    p.tier = t.tier;
    p.retention_days = t.retention_days;
    for (const auto& [name, key] : kTierSettings) {
      // A tier whose name is not in the table keeps its current retention.
      if (name != t.tier) continue;
      auto it = proposed.find(std::string(key));
      if (it != proposed.end()) p.retention_days = it->second;
    }
    p.files = t.files;
    p.bytes = t.bytes;
    p.days_covered = daysCovered(t);
    p.bytes_per_day = p.days_covered > 0 ? p.bytes / p.days_covered : 0;
    p.enabled = p.retention_days > 0;
    p.projected_bytes = p.enabled ? p.retention_days * p.bytes_per_day : 0;
    // Such a tier has no daily rate, so it adds nothing to the projection although it takes up
    // space now; the flag tells the caller that the total is too low to rely on.
    if (p.days_covered == 0 && p.bytes > 0) e.confident = false;
    e.current_bytes += p.bytes;
    e.projected_bytes += p.projected_bytes;
    e.tiers.push_back(std::move(p));
  }
  return e;
}

Result<int64_t> Maintenance::Compact() {
  QF_ASSIGN_OR_RETURN(store::DiskUsage before, DiskUsage());
  const auto started = s_.clock().Monotonic();
  {
    // The block gives the writer connection back before the sizes are read again and the result is
    // logged.
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
    QF_TRY(conn->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint before vacuum");
    QF_TRY(conn->ExecScript("VACUUM"), "vacuum");
    // In WAL mode VACUUM writes the rebuilt database into the log, so fleet.db shrinks only once
    // this checkpoint has copied it back and emptied the log.
    QF_TRY(conn->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint after vacuum");
  }
  QF_ASSIGN_OR_RETURN(store::DiskUsage after, DiskUsage());
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(s_.clock().Monotonic() - started);
  // Compares all three files together, and can be negative when other writes add more in the
  // meantime than the vacuum saved.
  int64_t freed = before.fleet_bytes - after.fleet_bytes;
  s_.Log(fmt::format("store: compacted fleet.db in {}, freed {} bytes",
                     text::FormatDuration(elapsed), freed));
  return freed;
}

void Maintenance::RunBackground(std::stop_token stop) {
  // Both loops share one stop request. The join at the end is required, since destroying a thread
  // that is still joinable terminates the process.
  std::thread ts_work([this, stop] { s_.Samples().RunBackground(stop); });

  // Passes never overlap: after a long pass the next one follows at once, and the periods
  // missed meanwhile are dropped.
  task::RunPeriodic(
      stop, "maintenance", kMaintenancePeriod, /*pass_at_start=*/false,
      [this] { RunMaintenancePass(); }, s_.logger());
  ts_work.join();
}

void Maintenance::RunMaintenancePass() {
  constexpr std::pair<std::string_view, std::string_view> kPragmas[] = {
      {"PRAGMA optimize", "optimize"},
      {"PRAGMA incremental_vacuum", "incremental_vacuum"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "wal_checkpoint"},
  };
  for (const auto& [sql, name] : kPragmas) {
    Status st = [this, &sql = sql]() -> Status {
      QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
      return conn->ExecScript(sql);
    }();
    if (!st) s_.Log(fmt::format("store: {}: {}", name, st.error().text()));
  }

  // Loaded afresh in each pass, so a changed retention takes effect without a restart. A failure
  // here skips the session prune too, although that one needs no setting.
  Result<Settings> settings = StoredSettings(s_).LoadSettings();
  if (!settings) {
    s_.Log("store: could not read settings for pruning: " + settings.error().text());
    return;
  }

  Result<int64_t> sessions = AccountSessions(s_).PruneSessions();
  if (!sessions) {
    s_.Log("store: prune sessions: " + sessions.error().text());
  } else if (*sessions > 0) {
    s_.Log(fmt::format("store: pruned {} expired sessions", *sessions));
  }

  Result<int64_t> deliveries =
      Channels(s_).PruneDeliveries(settings->Int("notification_log_retention_days"));
  if (!deliveries) {
    s_.Log("store: " + deliveries.error().text());
  } else if (*deliveries > 0) {
    s_.Log(fmt::format("store: pruned {} delivery attempts", *deliveries));
  }
}

}  // namespace quillfern::store
