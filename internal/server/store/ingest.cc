// The snapshot ingest: samples first, current state second.
#include "internal/server/store/ingest.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "internal/server/model/host.h"
#include "internal/server/store/hosts.h"

namespace quillfern::store {
namespace {

// Trend states are loaded and saved under this one name; if the two differed, each push would
// start its trends afresh.
constexpr std::string_view kTrendMetric = "fs.used_bytes";

// A byte count as the database stores it (signed); counts beyond its range are held at the top.
int64_t toInt64(uint64_t v) {
  // The limit is applied while the value is still unsigned. Cast directly, a count of 2^63 would
  // turn negative; here it becomes 2^63 - 1.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(v, kMax));
}

// The series rows of one snapshot in table order, with their values, before their ids are
// known: all of them are resolved in one SeriesIDs call, so a new host registers its series
// in one transaction.
struct SeriesRows {
  std::vector<SeriesRef> refs;
  std::vector<double> values;

  // Both vectors grow together here, so that index i means the same row in each; the ids are
  // matched to the values by that index later.
  void add(std::string_view metric, std::string_view subkey, std::string_view unit, double value) {
    refs.push_back({metric, subkey, unit});
    values.push_back(value);
  }
};

}  // namespace

// Available memory is preferred: 8 GiB in total with 2 GiB available gives 75. Without a usable
// figure the reported used bytes serve, held at 100 when they reach or exceed the total. A total
// of 0 gives 0 instead of a division by zero.
double MemUsedPct(const metrics::Memory& m) {
  if (m.total_bytes == 0) return 0;
  const auto total = static_cast<double>(m.total_bytes);
  // An available figure of 0 counts as not reported, and one above the total would wrap round in
  // the unsigned subtraction.
  if (m.available_bytes > 0 && m.available_bytes <= m.total_bytes)
    return static_cast<double>(m.total_bytes - m.available_bytes) / total * 100;
  if (m.used_bytes < m.total_bytes) return static_cast<double>(m.used_bytes) / total * 100;
  return 100;
}

// Makes the same choice as MemUsedPct, so that the percentage and the byte series tell the same
// story. With a total of 0 the result is 0, whatever was reported as used.
uint64_t MemUsedBytes(const metrics::Memory& m) {
  if (m.available_bytes > 0 && m.available_bytes <= m.total_bytes)
    return m.total_bytes - m.available_bytes;
  return std::min(m.used_bytes, m.total_bytes);
}

// One walk over the snapshot fills the figures, the volumes and the sample rows, and carries each
// volume's trend forward. The caller must have loaded out.trends beforehand, because each step
// starts from the state found there.
Status Ingest::buildSamples(int64_t host_id, int64_t ts, const metrics::Snapshot& snap,
                            BuiltSnapshot& out) {
  SeriesRows samples;
  HostFigures& f = out.figures;
  // A disk gives at most nine rows: three for space, one for inodes, four for I/O and one for the
  // forecast. An interface gives four. The rows that occur once number nine at most, well within
  // the 24.
  const size_t rows =
      24 + snap.cpu.cores_pct.size() + 9 * snap.disks.size() + 4 * snap.network.size();
  samples.refs.reserve(rows);
  samples.values.reserve(rows);
  // The rows refer to the subkeys, so these stay put until the ids are resolved.
  std::vector<std::string> cores;
  cores.reserve(snap.cpu.cores_pct.size());
  // The texts are all in place before the first row refers to one, so the vector does not move
  // them afterwards.
  for (size_t i = 0; i < snap.cpu.cores_pct.size(); ++i) cores.push_back(std::to_string(i));

  f.cpu_pct = snap.cpu.usage_pct;
  samples.add("cpu.usage_pct", "", "percent", snap.cpu.usage_pct);
  for (size_t i = 0; i < snap.cpu.cores_pct.size(); ++i)
    samples.add("cpu.core_pct", cores[i], "percent", snap.cpu.cores_pct[i]);

  const metrics::Memory& mem = snap.memory;
  f.mem_pct = MemUsedPct(mem);
  samples.add("mem.used_pct", "", "percent", f.mem_pct);
  samples.add("mem.used_bytes", "", "bytes", static_cast<double>(MemUsedBytes(mem)));
  // A host without swap gets no swap sample, and the test also keeps the division from a zero
  // total.
  if (mem.swap_total_bytes > 0) {
    f.swap_pct =
        static_cast<double>(mem.swap_used_bytes) / static_cast<double>(mem.swap_total_bytes) * 100;
    samples.add("swap.used_pct", "", "percent", f.swap_pct);
  }

  if (snap.load) {
    // The number of per-core figures serves as the core count, and 1 stands in when there are
    // none. A load of 6 on four cores gives 1.5 per core.
    const double cores =
        snap.cpu.cores_pct.empty() ? 1 : static_cast<double>(snap.cpu.cores_pct.size());
    f.load_1 = snap.load->one;
    f.load_per_core = snap.load->one / cores;
    samples.add("load.1", "", "", snap.load->one);
    samples.add("load.5", "", "", snap.load->five);
    samples.add("load.15", "", "", snap.load->fifteen);
    samples.add("load.per_core", "", "", *f.load_per_core);
  }

  // The decoder bounds both; a snapshot made in the process (the fleet generator) is held to
  // the same bounds before any arithmetic.
  const double uptime = std::clamp(snap.uptime_sec, 0.0, metrics::kMaxUptimeSec);
  // The current figure drops the fraction that the sample keeps: 12.9 is stored as 12 and sampled
  // as 12.9.
  f.uptime_seconds = static_cast<int64_t>(uptime);
  samples.add("host.uptime_seconds", "", "seconds", uptime);

  // The bounds are applied before the multiplication, so an interval of -5 becomes 0 and one of 30
  // becomes 30,000 ms.
  const int64_t interval_ms =
      std::clamp<int64_t>(snap.meta.interval_sec, 0, metrics::kMaxIntervalSec) * 1000;
  out.volumes.reserve(snap.disks.size());
  for (const metrics::Disk& d : snap.disks) {
    // The comparison is strict, so of two equally full volumes the one that comes first in the
    // snapshot is named.
    if (d.usage_pct > f.max_fs_pct) {
      f.max_fs_pct = d.usage_pct;
      f.max_fs_mount = d.mount;
    }
    samples.add("fs.used_pct", d.mount, "percent", d.usage_pct);
    samples.add("fs.used_bytes", d.mount, "bytes", static_cast<double>(d.used_bytes));
    samples.add("fs.free_bytes", d.mount, "bytes", static_cast<double>(d.free_bytes));
    if (d.inodes_total > 0)
      samples.add("fs.inodes_free_pct", d.mount, "percent", d.inodes_free_pct);
    // Space belongs to the mount and I/O to the device, hence the different subkey. A volume
    // without a device name has no key for these rows and gets none.
    if (!d.device.empty()) {
      samples.add("disk.read_bps", d.device, "bytes/s", d.read_bytes_per_sec);
      samples.add("disk.write_bps", d.device, "bytes/s", d.write_bytes_per_sec);
      samples.add("disk.read_iops", d.device, "ops/s", d.read_iops);
      samples.add("disk.write_iops", d.device, "ops/s", d.write_iops);
    }

    // A mount met for the first time gets a fresh state from the map. The reference matters: the
    // advanced state is put back into out.trends, from where writeCurrent saves it.
    TrendState& trend = out.trends[d.mount];
    TrendStep step = updateTrend(trend, ts, static_cast<double>(d.total_bytes), interval_ms,
                                 static_cast<double>(d.used_bytes));
    trend = step.state;
    // Without a forecast there is no sample, while the volume's current row still records the
    // missing value.
    if (step.hours_to_full) samples.add("fs.hours_to_full", d.mount, "hours", *step.hours_to_full);

    out.volumes.push_back({d.mount, d.device, d.fstype, toInt64(d.total_bytes),
                           toInt64(d.used_bytes), d.usage_pct, d.inodes_free_pct,
                           d.read_bytes_per_sec, d.write_bytes_per_sec, step.growth_bytes_per_day,
                           step.hours_to_full});
  }

  for (const metrics::Network& n : snap.network) {
    samples.add("net.rx_bps", n.interface, "bytes/s", n.rx_bytes_per_sec);
    samples.add("net.tx_bps", n.interface, "bytes/s", n.tx_bytes_per_sec);
    samples.add("net.rx_pps", n.interface, "packets/s", n.rx_packets_per_sec);
    samples.add("net.tx_pps", n.interface, "packets/s", n.tx_packets_per_sec);
  }

  // The walk is done, so the figures above are complete whatever happens here; a failed
  // registration registers none of the snapshot's series and samples nothing.
  QF_ASSIGN_OR_RETURN(std::vector<int64_t> ids,
                      SeriesRegistry(s_).SeriesIDs(host_id, samples.refs));
  out.samples.reserve(ids.size());
  // The ids stand in the order of the rows they were requested for, and all samples of a push
  // share its one time stamp.
  for (size_t i = 0; i < ids.size(); ++i) out.samples.push_back({ids[i], ts, samples.values[i]});
  return {};
}

// Replaces the host's current picture inside the caller's transaction: state, identity, volumes,
// trends and processes. Any error is returned at once, so that the transaction can undo the tables
// together.
Status Ingest::writeCurrent(sqlite::Tx& tx, int64_t host_id, int64_t ts,
                            const metrics::Snapshot& snap, const BuiltSnapshot& built) {
  const metrics::Meta& meta = snap.meta;
  const HostFigures& f = built.figures;
  // Seen at ts and judged at ts, the host has no silence, so the stored status rests on CPU,
  // memory and disk alone. Open alerts are not filled in here; readers that need them judge again.
  model::Host judged;
  judged.last_seen = ts;
  judged.interval_seconds = meta.interval_sec;
  judged.last_cpu_pct = f.cpu_pct;
  judged.last_mem_pct = f.mem_pct;
  judged.last_disk_pct = f.max_fs_pct;
  const std::string status = model::DeriveStatus(judged, ts);

  // The not-newer test before the time-series write may have used an older last_seen, and
  // pushes of one host that overlap can both pass it; the upsert repeats it where the writer
  // serialises them (a push earlier in the same group has already written its row on this
  // connection). It comes first, so a push found not newer has written nothing when its
  // savepoint is rolled back.
  QF_ASSIGN_OR_RETURN(
      int64_t changed,
      tx.Exec("INSERT INTO host_current (host_id, status, cpu_pct, mem_pct, swap_pct, load_1, "
              "load_per_core, max_fs_pct, max_fs_mount, uptime_seconds, last_seen, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
              "ON CONFLICT (host_id) DO UPDATE SET status = excluded.status, "
              "cpu_pct = excluded.cpu_pct, mem_pct = excluded.mem_pct, "
              "swap_pct = excluded.swap_pct, load_1 = excluded.load_1, "
              "load_per_core = excluded.load_per_core, max_fs_pct = excluded.max_fs_pct, "
              "max_fs_mount = excluded.max_fs_mount, "
              "uptime_seconds = excluded.uptime_seconds, last_seen = excluded.last_seen, "
              "updated_at = excluded.updated_at "
              "WHERE host_current.last_seen < excluded.last_seen",
              host_id, status, f.cpu_pct, f.mem_pct, f.swap_pct, f.load_1, f.load_per_core,
              f.max_fs_pct, f.max_fs_mount, f.uptime_seconds, ts, s_.NowMS()),
      "upsert host_current");
  // No changed row means that the stored last_seen is equal to ts or later. A host's first push
  // inserts its row and therefore counts as a change.
  if (changed == 0) return Fail(kNotNewer);

  QF_TRY(updateIdentity(tx, host_id, meta.os, meta.kernel, meta.ip_address, meta.agent_version,
                        meta.interval_sec),
         "update host identity");

  for (const VolumeCurrent& v : built.volumes) {
    // An inode figure of exactly 0 is stored as NULL, and so reads as no figure.
    std::optional<double> inodes;
    if (v.inodes_free_pct != 0) inodes = v.inodes_free_pct;
    QF_TRY(tx.Exec("INSERT INTO volume_current (host_id, mount, device, fstype, size_bytes, "
                   "used_bytes, used_pct, inodes_free_pct, growth_bytes_per_day, hours_to_full, "
                   "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (host_id, mount) DO UPDATE SET device = excluded.device, "
                   "fstype = excluded.fstype, size_bytes = excluded.size_bytes, "
                   "used_bytes = excluded.used_bytes, used_pct = excluded.used_pct, "
                   "inodes_free_pct = excluded.inodes_free_pct, "
                   "growth_bytes_per_day = excluded.growth_bytes_per_day, "
                   "hours_to_full = excluded.hours_to_full, last_seen = excluded.last_seen",
                   host_id, v.mount, v.device, v.fstype, v.size_bytes, v.used_bytes, v.used_pct,
                   inodes, v.growth_bytes_per_day, v.hours_to_full, ts),
           "upsert volume_current");
  }
  // The volumes of this snapshot have just been stamped with ts, so an older stamp marks a mount
  // that is no longer reported. A snapshot without disks clears them all.
  QF_TRY(tx.Exec("DELETE FROM volume_current WHERE host_id = ? AND last_seen < ?", host_id, ts),
         "prune volume_current");

  // The map also holds loaded states of mounts that this snapshot lacks; they are written back as
  // they were.
  for (const auto& [mount, state] : built.trends)
    QF_TRY(saveTrendState(tx, host_id, kTrendMetric, mount, state), "save trend state");

  // The process list is replaced as a whole, since a process missing from the snapshot must not
  // linger. The conflict clause below then matters just for a pid listed twice, where the later
  // entry wins.
  QF_TRY(tx.Exec("DELETE FROM host_process_current WHERE host_id = ?", host_id),
         "clear host_process_current");
  for (const metrics::Process& p : snap.processes) {
    QF_TRY(tx.Exec("INSERT INTO host_process_current (host_id, pid, name, state, cpu_pct, "
                   "mem_bytes, ts) VALUES (?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT (host_id, pid) DO UPDATE SET name = excluded.name, "
                   "state = excluded.state, cpu_pct = excluded.cpu_pct, "
                   "mem_bytes = excluded.mem_bytes, ts = excluded.ts",
                   host_id, p.pid, p.name, p.state, p.cpu_pct, toInt64(p.mem_bytes), ts),
           "upsert host_process_current");
  }
  return {};
}

Result<int64_t> Ingest::snapshotTime(int64_t host_id, const metrics::Snapshot& snap) {
  const int64_t now = s_.NowMS();
  const int64_t ts = snap.timestamp ? snap.timestamp->UnixMilli() : now;
  // A push must be newer than the stored last_seen, so a stamp far in the future would shut out
  // the host's later pushes until real time caught up. Exactly kMaxAheadMS ahead still passes.
  if (ts - now > kMaxAheadMS) {
    return Fail(Error(kTooFarAhead, fmt::format("{}: host {} is {}s ahead", kTooFarAhead.text,
                                                host_id, (ts - now) / 1000)));
  }
  return ts;
}

Status Ingest::InsertSnapshot(std::stop_token stop, int64_t host_id,
                              const metrics::Snapshot& snap) {
  QF_ASSIGN_OR_RETURN(const int64_t ts, snapshotTime(host_id, snap));
  std::optional<int64_t> last_seen;
  {
    // The lease ends with this block, so no reader connection is held while the snapshot is
    // written.
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "read host_current");
    Result<int64_t> last =
        conn->QueryValue<int64_t>("SELECT last_seen FROM host_current WHERE host_id = ?", host_id);
    // No row means a first push: last_seen stays empty and the early test in insert lets it
    // through. Other failures end the push.
    if (last) {
      last_seen = *last;
    } else if (!last.error().Is(sqlite::kNoRows)) {
      return Fail(std::move(last).error().Wrap("read host_current"));
    }
  }
  return insert(stop, host_id, ts, snap, last_seen);
}

// For a caller that already knows last_seen, which saves the query. A value that has aged is
// tolerable, because writeCurrent compares again.
Status Ingest::InsertSnapshot(std::stop_token stop, int64_t host_id, const metrics::Snapshot& snap,
                              std::optional<int64_t> last_seen) {
  QF_ASSIGN_OR_RETURN(const int64_t ts, snapshotTime(host_id, snap));
  return insert(stop, host_id, ts, snap, last_seen);
}

Status Ingest::insert(std::stop_token stop, int64_t host_id, int64_t ts,
                      const metrics::Snapshot& snap, std::optional<int64_t> last_seen) {
  // Refuses before anything is claimed or written; an equal stamp counts as a repeat.
  if (last_seen && *last_seen >= ts) return Fail(kNotNewer);
  // A push of this host stamped alike (or later) is under way or done: this one stores nothing,
  // neither samples nor current state.
  SnapshotClaims& claims = s_.snapshotClaims();
  if (!claims.Claim(host_id, ts)) return Fail(kNotNewer);
  // Gathering the steps in one lambda brings their early returns to a single place, where the
  // claim can be given back.
  Status st = [&]() -> Status {
    BuiltSnapshot built;
    QF_ASSIGN_OR_RETURN(built.trends, SeriesRegistry(s_).loadTrendStates(host_id, kTrendMetric),
                        "load trend state");
    QF_TRY(buildSamples(host_id, ts, snap, built));
    // The samples are written outside the transaction below and moved away here; writeCurrent uses
    // the other parts of built.
    QF_TRY(s_.Samples().Write(std::move(built.samples), stop));
    return s_.WithGroupedTx(
        [&](sqlite::Tx& tx) { return writeCurrent(tx, host_id, ts, snap, built); });
  }();
  // A failed push gives its claim back, so the same snapshot can be sent again. After a success
  // the claim is kept, and a repeat is refused.
  if (!st) claims.Release(host_id, ts);
  return st;
}

}  // namespace quillfern::store
