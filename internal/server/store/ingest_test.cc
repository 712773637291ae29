/*
 * Pushes snapshots through Ingest and reads the result back from both sides: the time-series store
 * through the series registry, and the current state through Hosts, HostQueries and plain SQL
 * counts. The cases that push start from sample(), change a few fields and expect numbers that
 * follow from its figures, so an edit there shifts expectations throughout. Times are taken
 * relative to clock_, which stands still until a test advances it; an unchanged updated_at
 * therefore proves that a later push left the row alone. The racing cases run pushes on several
 * threads and check that samples, host row and process list agree on one winner. Group commits and
 * the memory rules are tested directly, without a snapshot.
 */
#include "internal/server/store/ingest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "internal/platform/json/decode.h"
#include "internal/server/model/host.h"
#include "internal/server/store/grouptx.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::CreatedHost;
using model::Host;

using testing::StoreTest;

// Splits milliseconds into whole seconds and the rest as nanoseconds: 1500 becomes {1,
// 500'000'000}. The remainder takes the sign of ms, so this is meant for times from the epoch on.
metrics::Time at(int64_t ms) { return {ms / 1000, static_cast<int32_t>(ms % 1000) * 1'000'000}; }

// A snapshot with two cores, swap, load, two disks (one without a device or inodes), one
// interface and three processes, one pid listed twice.
metrics::Snapshot sample(int64_t ms) {
  metrics::Snapshot s;
  s.hostname = "agent-name";
  s.timestamp = at(ms);
  s.meta = {"Debian 12", "6.1.0-18", "10.0.0.9", "1.4.0", 10};
  s.cpu = {42.5, {40, 45}};
  // The used figure disagrees with the available one, so the result tells which was taken: 8000 -
  // 6000 = 2000 bytes, 25 percent, where used_bytes would give 62.5 percent. Swap comes to 250 /
  // 1000 = 25 percent.
  s.memory.total_bytes = 8000;
  s.memory.used_bytes = 5000;
  s.memory.available_bytes = 6000;
  s.memory.swap_total_bytes = 1000;
  s.memory.swap_used_bytes = 250;
  // Over the two cores listed above, the 1-minute load of 1.5 gives 0.75 per core.
  s.load = metrics::Load{1.5, 1.0, 0.5};
  // The fraction shows that the uptime is cut, not rounded, on its way to host_current: 3600 is
  // expected there.
  s.uptime_sec = 3600.9;
  metrics::Disk root;
  root.mount = "/";
  root.device = "sda1";
  root.fstype = "ext4";
  root.total_bytes = 1000;
  root.used_bytes = 600;
  root.free_bytes = 400;
  root.usage_pct = 60;
  root.inodes_total = 100;
  root.inodes_free = 90;
  root.inodes_free_pct = 90;
  root.read_bytes_per_sec = 11;
  root.write_bytes_per_sec = 22;
  root.read_iops = 3;
  root.write_iops = 4;
  // Having no device, this disk gets no disk.* series, and having no inode figures it gets no
  // fs.inodes_free_pct series. At 70 percent it is the fullest filesystem, ahead of the root at
  // 60.
  metrics::Disk data;
  data.mount = "/data";
  data.fstype = "nfs";
  data.total_bytes = 5000;
  data.used_bytes = 3500;
  data.free_bytes = 1500;
  data.usage_pct = 70;
  s.disks = {root, data};
  s.network = {{"eth0", 100, 200, 10, 20}};
  // Of the two entries for pid 1, the later one (systemd, also the one with the larger figures) is
  // the one expected in the stored list, so three entries make two rows.
  s.processes = {{1, "init", "S", 0.1, 1000},
                 {42, "nginx", "R", 12.5, 50'000},
                 {1, "systemd", "S", 0.5, 2000}};
  return s;
}

class IngestTest : public StoreTest {
 protected:
  int64_t host(Store& s, std::string_view name = "web-1") {
    Result<CreatedHost> c = Hosts(s).CreateHost(name);
    EXPECT_TRUE(c) << c.error().text();
    return c->host.id;
  }
  // Joins metric, subkey and unit with bars, so an empty part shows as adjacent bars: "load.1||"
  // has neither subkey nor unit. A set makes the comparison independent of the registry's order.
  std::set<std::string> series(Store& s, int64_t host_id) {
    std::set<std::string> out;
    const std::vector<Series> all = *SeriesRegistry(s).ListSeries(host_id);
    for (const Series& x : all) out.insert(x.metric + "|" + x.subkey + "|" + x.unit);
    return out;
  }
  // The newest stored value of one series of the host.
  std::optional<double> latest(Store& s, int64_t host_id, std::string_view metric,
                               std::string_view subkey = "") {
    // The list is kept in a local for the whole loop; before C++23 a range-for over the
    // dereferenced temporary would not keep the result alive.
    const std::vector<Series> all = *SeriesRegistry(s).ListSeries(host_id);
    for (const Series& x : all) {
      if (x.metric != metric || x.subkey != subkey) continue;
      int64_t ids[] = {x.id};
      // The window ends 50 minutes past the clock (10 times the 5-minute limit), so samples
      // stamped ahead of the clock are found too. A series that is not registered, or has no
      // sample, ends in nullopt.
      auto got = s.Samples().Latest(ids, 0, clock_.NowMS() + 10 * kMaxAheadMS);
      EXPECT_TRUE(got) << got.error().text();
      if (got->contains(x.id)) return got->at(x.id).av;
    }
    return std::nullopt;
  }
};

TEST_F(IngestTest, RealisticSnapshotEndToEnd) {
  Store& s = open();
  const int64_t id = host(s);
  // Five seconds behind the clock, so that last_seen (the snapshot's time) and updated_at (the
  // store clock's time) cannot be mistaken for each other below.
  const int64_t ts = clock_.NowMS() - 5000;
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, sample(ts)));

  const std::set<std::string> want = {
      "cpu.usage_pct||percent",
      "cpu.core_pct|0|percent",
      "cpu.core_pct|1|percent",
      "mem.used_pct||percent",
      "mem.used_bytes||bytes",
      "swap.used_pct||percent",
      "load.1||",
      "load.5||",
      "load.15||",
      "load.per_core||",
      "host.uptime_seconds||seconds",
      "fs.used_pct|/|percent",
      "fs.used_bytes|/|bytes",
      "fs.free_bytes|/|bytes",
      "fs.inodes_free_pct|/|percent",
      "disk.read_bps|sda1|bytes/s",
      "disk.write_bps|sda1|bytes/s",
      "disk.read_iops|sda1|ops/s",
      "disk.write_iops|sda1|ops/s",
      "fs.used_pct|/data|percent",
      "fs.used_bytes|/data|bytes",
      "fs.free_bytes|/data|bytes",
      "net.rx_bps|eth0|bytes/s",
      "net.tx_bps|eth0|bytes/s",
      "net.rx_pps|eth0|packets/s",
      "net.tx_pps|eth0|packets/s",
  };
  // Equality of the whole set also proves absences: no disk.* or inode series for /data. The 26
  // names counted here are the figure other cases expect for a full sample().
  EXPECT_EQ(series(s, id), want);
  EXPECT_EQ(latest(s, id, "mem.used_pct"), 25.0);  // from available bytes
  EXPECT_EQ(latest(s, id, "mem.used_bytes"), 2000.0);
  EXPECT_EQ(latest(s, id, "load.per_core"), 0.75);
  EXPECT_EQ(latest(s, id, "cpu.core_pct", "1"), 45.0);
  EXPECT_EQ(latest(s, id, "disk.write_iops", "sda1"), 4.0);

  Result<Host> h = Hosts(s).GetHost(id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hostname, "web-1");  // the snapshot's own name is not used
  EXPECT_EQ(h->status, "up");
  EXPECT_EQ(h->last_seen, ts);
  EXPECT_EQ(h->os_name, "Debian 12");
  EXPECT_EQ(h->kernel, "6.1.0-18");
  EXPECT_EQ(h->ip_address, "10.0.0.9");
  EXPECT_EQ(h->agent_version, "1.4.0");
  EXPECT_EQ(h->interval_seconds, 10);
  EXPECT_EQ(h->last_cpu_pct, 42.5);
  EXPECT_EQ(h->last_mem_pct, 25);
  EXPECT_EQ(h->last_swap_pct, 25);
  EXPECT_EQ(h->last_load_1, 1.5);
  EXPECT_EQ(h->load_per_core, 0.75);
  EXPECT_EQ(h->last_disk_pct, 70);
  EXPECT_EQ(h->last_disk_mount, "/data");
  EXPECT_EQ(h->uptime_seconds, 3600);
  EXPECT_EQ(count("SELECT updated_at FROM host_current"), clock_.NowMS());

  Result<std::vector<Volume>> vols = HostQueries(s).ListVolumes(id);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ((*vols)[0], (Volume{ts, id, "", "/", "sda1", "ext4", 600, 1000, 60, 90.0, 0, 0,
                                std::nullopt, std::nullopt}));
  EXPECT_EQ((*vols)[1].mount, "/data");
  EXPECT_EQ((*vols)[1].device, "");
  // A snapshot without inode figures carries 0, which is stored as NULL and read back as no value,
  // so it cannot look like a filesystem out of inodes.
  EXPECT_FALSE((*vols)[1].inodes_free_pct);

  Result<std::vector<ProcessPoint>> procs = HostQueries(s).GetLatestProcesses(id);
  ASSERT_TRUE(procs);
  EXPECT_EQ(*procs, (std::vector<ProcessPoint>{{ts, 42, "nginx", "R", 12.5, 50'000},
                                               {ts, 1, "systemd", "S", 0.5, 2000}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM metric_ema_state WHERE metric = 'fs.used_bytes'"), 2);
}

TEST_F(IngestTest, NextSnapshotReplacesProcessesAndDropsMissingMounts) {
  Store& s = open();
  const int64_t id = host(s);
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, sample(clock_.NowMS() - 20'000)));

  metrics::Snapshot next = sample(clock_.NowMS() - 10'000);
  // Removes /data, the last disk, so its volume row must go and the root becomes the fullest
  // filesystem.
  next.disks.pop_back();
  next.disks[0].used_bytes = 650;
  next.processes = {{7, "sshd", "S", 1, 10}};
  next.load.reset();
  // A swap total of zero must give 0 percent rather than a division by zero.
  next.memory.swap_total_bytes = 0;
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, next));

  Result<std::vector<Volume>> vols = HostQueries(s).ListVolumes(id);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ((*vols)[0].used_bytes, 650);
  // The trend of the gone mount is kept, saved unchanged.
  EXPECT_EQ(count("SELECT sample_count FROM metric_ema_state WHERE subkey = '/data'"), 1);
  // The root was in both snapshots, so its trend has advanced twice, while that of /data stopped
  // at one.
  EXPECT_EQ(count("SELECT sample_count FROM metric_ema_state WHERE subkey = '/'"), 2);

  Result<std::vector<ProcessPoint>> procs = HostQueries(s).GetLatestProcesses(id);
  ASSERT_TRUE(procs);
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].name, "sshd");

  Result<Host> h = Hosts(s).GetHost(id);
  // An absent load clears the stored value; the 1.5 of the first snapshot must not linger.
  EXPECT_FALSE(h->last_load_1);
  EXPECT_FALSE(h->load_per_core);
  EXPECT_EQ(h->last_swap_pct, 0);
  EXPECT_EQ(h->last_disk_mount, "/");
  EXPECT_EQ(latest(s, id, "fs.used_bytes", "/"), 650.0);
}

TEST_F(IngestTest, FutureLimit) {
  Store& s = open();
  const int64_t a = host(s, "a");
  const int64_t b = host(s, "b");
  // The limit is inclusive: exactly 300'000 ms ahead is accepted, one millisecond more is refused.
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, a, sample(clock_.NowMS() + kMaxAheadMS)));
  EXPECT_EQ(Hosts(s).GetHost(a)->last_seen, clock_.NowMS() + kMaxAheadMS);

  // The message gives whole seconds, cut down: 300'001 ms ahead reads as 300s.
  Status ahead = Ingest(s).InsertSnapshot({}, b, sample(clock_.NowMS() + kMaxAheadMS + 1));
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(ahead.error().Is(kTooFarAhead));
  EXPECT_EQ(ahead.error().text(), fmt::format("sample timestamp is too far in the future: host "
                                              "{} is 300s ahead",
                                              b));
  EXPECT_EQ(Ingest(s).InsertSnapshot({}, b, sample(clock_.NowMS() + 360'000)).error().text(),
            fmt::format("sample timestamp is too far in the future: host {} is 360s ahead", b));
  // The time is checked before anything else is stored, so the refused pushes have left neither a
  // last_seen nor a registered series.
  EXPECT_FALSE(Hosts(s).GetHost(b)->last_seen);
  EXPECT_TRUE(SeriesRegistry(s).ListSeries(b)->empty());

  // Without a timestamp the store clock's time is used.
  metrics::Snapshot untimed = sample(0);
  // Drops the epoch stamp that sample(0) has set; the time must now come from the clock.
  untimed.timestamp.reset();
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, b, untimed));
  EXPECT_EQ(Hosts(s).GetHost(b)->last_seen, clock_.NowMS());
}

TEST_F(IngestTest, NotNewerWritesNothing) {
  Store& s = open();
  const int64_t id = host(s);
  const int64_t ts = clock_.NowMS() - 1000;
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, sample(ts)));
  // Moves the clock on, so that a rewritten host row would carry a different updated_at from the
  // first push.
  clock_.Advance(std::chrono::milliseconds(5000));

  // Each change would leave a trace if the push were stored: another CPU figure, an empty process
  // list, a new mount's series.
  metrics::Snapshot same = sample(ts);
  same.cpu.usage_pct = 99;
  same.processes.clear();
  same.disks[0].mount = "/new";
  // The stamp for the next pass is set at the end of the body: the first pass pushes ts, the equal
  // time, and the second pushes ts - 1, the older one.
  for (int64_t t : {ts, ts - 1}) {
    Status st = Ingest(s).InsertSnapshot({}, id, same);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNotNewer));
    EXPECT_EQ(st.error().text(), "sample is not newer than the last one recorded");
    same.timestamp = at(t - 1);
  }
  EXPECT_EQ(Hosts(s).GetHost(id)->last_cpu_pct, 42.5);
  EXPECT_EQ(latest(s, id, "cpu.usage_pct"), 42.5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_process_current"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE subkey = '/new'"), 0);
  EXPECT_EQ(count("SELECT updated_at FROM host_current"), clock_.NowMS() - 5000);
}

// Pushes of one host stamped alike race with different figures: exactly one of each time is
// stored, and the samples and the current state are both that one's (the refused push stores
// nothing).
TEST_F(IngestTest, RacingPushesOfOneTimeAreStoredOnce) {
  Store& s = open();
  const int64_t id = host(s);
  ASSERT_TRUE(
      Ingest(s).InsertSnapshot({}, id, sample(clock_.NowMS() - 100'000)));  // registers the series
  const int64_t cpu = *SeriesRegistry(s).SeriesID(id, "cpu.usage_pct", "", "percent");

  constexpr int kRounds = 40;
  constexpr int kPushers = 3;
  // Rounds run from 90 to 51 seconds before the clock, one second apart, so every round is newer
  // than the first push at 100 seconds and than the round before it.
  auto stamp = [&](int r) { return clock_.NowMS() - 90'000 + int64_t{r} * 1000; };
  // Releases the three pushers together in each round. A thread arrives for round r + 1 only after
  // its push of round r has returned, so rounds never overlap and a refusal can only come from a
  // rival in the same round.
  std::barrier start(kPushers);
  std::atomic<int> accepted[kRounds] = {};
  std::atomic<int> winner[kRounds] = {};
  std::atomic<int> failed{0};
  {
    // The jthreads join when this vector is destroyed at the end of the block, so the counters and
    // the store are read below only after every push is done.
    std::vector<std::jthread> pushers;
    pushers.reserve(kPushers);
    for (int p = 0; p < kPushers; ++p) {
      pushers.emplace_back([&, p] {
        for (int r = 0; r < kRounds; ++r) {
          metrics::Snapshot snap = sample(stamp(r));
          // CPU figure and pid both carry the pusher's number: pusher 2 sends 12 percent and pid
          // 102. That lets the checks below name the push a stored value came from.
          snap.cpu.usage_pct = 10 + p;
          snap.processes = {{100 + p, "pusher", "R", static_cast<double>(p), 1}};
          start.arrive_and_wait();
          Status st = Ingest(s).InsertSnapshot({}, id, snap);
          if (st) {
            accepted[r]++;
            // Meaningful only if a single push was accepted in the round, which the check on
            // accepted[r] establishes first.
            winner[r] = p;
          } else if (!st.error().Is(kNotNewer)) {
            failed++;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  const int64_t ids[] = {cpu};
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_EQ(accepted[r].load(), 1) << "round " << r;
    // A window of one millisecond, both ends being the round's time, so the sample found can only
    // be of this round.
    Result<std::map<int64_t, tsdb::Bucket>> raw = s.Samples().Latest(ids, stamp(r), stamp(r));
    ASSERT_TRUE(raw) << raw.error().text();
    ASSERT_TRUE(raw->contains(cpu)) << "round " << r;
    // A refused push that had still written its sample could show here as another pusher's figure.
    EXPECT_EQ(raw->at(cpu).av, 10 + winner[r].load()) << "round " << r;
  }
  const int last = winner[kRounds - 1].load();
  EXPECT_EQ(Hosts(s).GetHost(id)->last_seen, stamp(kRounds - 1));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM host_current WHERE cpu_pct = {}", 10 + last)),
            1);
  EXPECT_EQ(
      count(fmt::format("SELECT COUNT(*) FROM host_process_current WHERE pid = {}", 100 + last)),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_process_current"), 1);
  // The 1-minute buckets count each time once, and the first push.
  std::vector<tsdb::Bucket> minutes =
      s.Samples().Range(ids, clock_.NowMS() - 600'000, clock_.NowMS(), 60'000)->series.at(cpu);
  // Adds the sample counts of the buckets: 40 rounds and the registering push make 41. A time
  // stored twice would raise the sum even if the value looked right.
  int64_t n = 0;
  for (const tsdb::Bucket& b : minutes) n += b.n;
  EXPECT_EQ(n, kRounds + 1);
}

// First pushes of fresh hosts, two at once for each, with no last_seen known (as the route
// passes it for a host never seen): the two register the same series, one row each; of two
// snapshots of one time exactly one is stored, of two times the newer wins, and the current row
// and the process list always come from the same push.
TEST_F(IngestTest, RacingFirstPushesOfOneHost) {
  Store& s = open();
  constexpr int kHosts = 16;
  std::vector<int64_t> hosts;
  hosts.reserve(kHosts);
  for (int h = 0; h < kHosts; ++h) hosts.push_back(host(s, fmt::format("race-{}", h)));
  const int64_t base = clock_.NowMS() - 60'000;
  auto same_time = [](int h) { return h % 2 == 0; };  // odd hosts: the second push is newer
  std::atomic<int> accepted[kHosts] = {};
  {
    constexpr int kPushers = 2 * kHosts;
    std::barrier start(kPushers);
    std::vector<std::jthread> pushers;
    pushers.reserve(kPushers);
    for (int t = 0; t < kPushers; ++t) {
      pushers.emplace_back([&, t] {
        // Threads 2h and 2h + 1 both push for host h; thread 5, for example, is the second push of
        // host 2.
        const int h = t / 2;
        const int mine = t % 2;
        metrics::Snapshot snap = sample(base + (same_time(h) ? 0 : mine * 1000));
        snap.cpu.usage_pct = 10 + mine;
        snap.processes = {{100 + mine, "pusher", "R", 1, 1}};
        start.arrive_and_wait();
        // With nullopt given as last_seen, no earlier time can turn the push away at the start;
        // the race must be settled further on.
        Status st = Ingest(s).InsertSnapshot({}, hosts[h], snap, std::nullopt);
        if (st) {
          accepted[h]++;
        } else {
          EXPECT_TRUE(st.error().Is(kNotNewer)) << st.error().text();
        }
      });
    }
  }
  for (int h = 0; h < kHosts; ++h) {
    const int64_t id = hosts[h];
    if (same_time(h)) {
      EXPECT_EQ(accepted[h].load(), 1) << h;
    } else {
      // The outcome depends on the order: if the older snapshot gets in first, both are accepted;
      // if the newer one does, the older is refused.
      EXPECT_GE(accepted[h].load(), 1) << h;
    }
    Result<Host> got = Hosts(s).GetHost(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->last_seen, same_time(h) ? base : base + 1000) << h;
    // Only the odd hosts have a known winner, the second push with 11 percent. On even hosts
    // either push may win, so the check below compares the stored rows with each other instead.
    if (!same_time(h)) {
      EXPECT_EQ(got->last_cpu_pct, 11) << h;
    }
    // Push n sends 10 + n percent and pid 100 + n, so the pid worked out from the stored CPU
    // figure must be the one in the process list. A mix of the two pushes, such as 10 percent with
    // pid 101, would count 0.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM host_process_current WHERE host_id = {} "
                                "AND pid = 100 + (SELECT cpu_pct - 10 FROM host_current "
                                "WHERE host_id = {})",
                                id, id)),
              1)
        << h;
    EXPECT_EQ(
        count(fmt::format("SELECT COUNT(*) FROM host_process_current WHERE host_id = {}", id)), 1)
        << h;
    // Both pushes needed the same 26 series; more rows would mean that one was registered twice.
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM series WHERE host_id = {}", id)), 26) << h;
  }
}

// The route passes the last_seen its key check read. One that shows the snapshot is not newer
// drops it before any work; so does the claim of the push that stored that time, in the same
// process. A stale one after a restart (no claims yet) gets through to the transaction, where
// the host_current upsert refuses it and nothing of the current state changes.
TEST_F(IngestTest, KnownLastSeenAndTheTestInTheTransaction) {
  Store& s = open();
  const int64_t id = host(s);
  const int64_t ts = clock_.NowMS() - 10'000;
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, sample(ts)));
  // The clock has not moved since the push, so this is the updated_at it wrote. The advance that
  // follows makes any later write of the row visible.
  const int64_t updated = clock_.NowMS();
  clock_.Advance(std::chrono::milliseconds(1000));

  struct {
    const char* name;
    int64_t ts;
    std::optional<int64_t> known;
    // Also decides which store the case runs on: true reopens it, which forgets the claims held in
    // the process, while false stays on the current one.
    bool reaches_the_transaction;
  } cases[] = {
      {"known, older", ts - 5000, ts, false},
      {"known, same time", ts, ts, false},
      {"stale, never seen", ts - 5000, std::nullopt, true},  // after a restart
      {"stale, same time", ts, ts - 20'000, true},
  };
  for (const auto& c : cases) {
    Store& cur = c.reaches_the_transaction ? open() : *store_;
    // Every part of the current state is given a distinct value (identity, CPU, mount, process),
    // so that a partial write would show in at least one of the checks below.
    metrics::Snapshot snap = sample(c.ts);
    snap.meta.os = "Other OS";
    snap.cpu.usage_pct = 99;
    snap.disks[1].mount = "/new";
    snap.processes = {{9, "late", "R", 1, 1}};
    Status st = Ingest(cur).InsertSnapshot({}, id, snap, c.known);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kNotNewer)) << c.name << ": " << st.error().text();

    Result<Host> h = Hosts(cur).GetHost(id);
    EXPECT_EQ(h->last_seen, ts) << c.name;
    EXPECT_EQ(h->last_cpu_pct, 42.5) << c.name;
    EXPECT_EQ(h->os_name, "Debian 12") << c.name;
    EXPECT_EQ(count("SELECT updated_at FROM host_current"), updated) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM volume_current WHERE mount = '/new'"), 0) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM host_process_current WHERE pid = 9"), 0) << c.name;
    // Two rows, each with a count of 1, mean that no trend was added for /new and that the root's
    // trend was not advanced by the refused push.
    EXPECT_EQ(count("SELECT COUNT(*) FROM metric_ema_state"), 2) << c.name;
    EXPECT_EQ(count("SELECT MAX(sample_count) FROM metric_ema_state"), 1) << c.name;
    // Only a push that reached the transaction has registered the new mount's series.
    EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE subkey = '/new'") > 0,
              c.reaches_the_transaction)
        << c.name;
  }

  // Within the process, the claim alone refuses a push of the stored time.
  for (std::optional<int64_t> known : {std::optional<int64_t>(), std::optional(ts - 20'000)}) {
    Status st = Ingest(*store_).InsertSnapshot({}, id, sample(ts), known);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNotNewer)) << st.error().text();
  }

  // The refusals must not block the host: a snapshot one second newer than the stored one still
  // gets in.
  metrics::Snapshot newer = sample(ts + 1000);
  newer.cpu.usage_pct = 99;
  ASSERT_TRUE(Ingest(*store_).InsertSnapshot({}, id, newer, ts));
  EXPECT_EQ(Hosts(*store_).GetHost(id)->last_cpu_pct, 99);
  EXPECT_EQ(Hosts(*store_).GetHost(id)->last_seen, ts + 1000);
}

// A new host's series register in one transaction: when one of them is refused, none is
// registered and nothing of the push is stored; the next push registers them all.
TEST_F(IngestTest, RefusedSeriesLeavesTheFirstPushUnstored) {
  Store& s = open();
  const int64_t id = host(s);
  // The trigger aborts the insert of one series only. Any of the others inserted before it must
  // vanish with the transaction, which the zero count of series below confirms.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON series WHEN NEW.metric = 'net.tx_pps' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const int64_t ts = clock_.NowMS() - 1000;
  Status st = Ingest(s).InsertSnapshot({}, id, sample(ts));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("register series net.tx_pps/eth0: "))
      << st.error().text();
  for (const char* table :
       {"series", "host_current", "volume_current", "host_process_current", "metric_ema_state"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
  }

  exec("DROP TRIGGER refuse");
  // The same time is pushed again and accepted, so a failed push must not keep its time claimed;
  // otherwise a retry would end in kNotNewer.
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, sample(ts)));
  EXPECT_EQ(series(s, id).size(), 26u);
  EXPECT_EQ(latest(s, id, "net.tx_pps", "eth0"), 20.0);
  EXPECT_EQ(Hosts(s).GetHost(id)->last_seen, ts);
}

// The pushes of one group share one transaction, each in its own savepoint: a failing push is
// rolled back alone and gets its own error while the others commit; a push that loses the
// transaction fails every push of the group, since none of their rows were kept.
TEST_F(IngestTest, FailingPushInAGroupLeavesTheOthers) {
  // A connection of its own on a separate file, because commitGroup is called here directly and
  // not through a Store.
  Result<sqlite::Conn> c = sqlite::Conn::Open(root_ + "/group.db");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (v INTEGER PRIMARY KEY)"));
  auto insert = [](int64_t v) -> GroupWork {
    return [v](sqlite::Tx& tx) -> Status {
      QF_TRY(tx.Exec("INSERT INTO t (v) VALUES (?)", v), "insert");
      return {};
    };
  };
  auto stored = [&] {
    // group_concat over no rows yields NULL, hence the optional; the ordered subquery gives a
    // fixed text to compare with.
    return *c->QueryValue<std::optional<std::string>>(
        "SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY v)");
  };

  const GroupWork first = insert(1);
  // Inserts its row before failing, so a missing 2 in the table proves that the savepoint was
  // rolled back and not just that the work reported an error.
  const GroupWork failing = [](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("INSERT INTO t (v) VALUES (2)"));
    return Fail("push 2 failed");
  };
  const GroupWork duplicate = insert(1);  // sees the row of the first push
  const GroupWork last = insert(3);
  const GroupWork* group[] = {&first, &failing, &duplicate, &last};
  std::vector<Status> got = commitGroup(*c, group);
  // Results come back in the order of the group, one for each work, so got[i] belongs to group[i].
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0]);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().text(), "push 2 failed");
  ASSERT_FALSE(got[2]);
  EXPECT_TRUE(got[2].error().text().starts_with("insert: ")) << got[2].error().text();
  EXPECT_TRUE(got[3]);
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(stored(), "1,3");

  const GroupWork before = insert(4);
  // Ends the transaction that the whole group shares while reporting success itself. The row 4
  // inserted before it is lost with that transaction.
  const GroupWork ender = [](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("ROLLBACK"));
    return {};
  };
  const GroupWork after = insert(5);
  const GroupWork* lost[] = {&before, &ender, &after};
  got = commitGroup(*c, lost);
  ASSERT_EQ(got.size(), 3u);
  for (const Status& st : got) EXPECT_FALSE(st);
  EXPECT_FALSE(c->InTransaction());
  // The missing 5 matters as much as the missing 4: run after the ROLLBACK with no transaction
  // open, that insert would have committed by itself.
  EXPECT_EQ(stored(), "1,3");
}

TEST_F(IngestTest, StoredStatusComesFromTheSnapshotsOwnFigures) {
  Store& s = open();
  const int64_t id = host(s);
  metrics::Snapshot hot = sample(clock_.NowMS() - 3000);
  // Only the CPU figure differs from sample(), which is stored as "up" elsewhere, so the 95
  // percent alone makes the host critical.
  hot.cpu.usage_pct = 95;
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, hot));
  EXPECT_EQ(Hosts(s).GetHost(id)->status, "critical");

  // Sets alert counts that no push has written. The status must then be "warning" although
  // open_crit is 3, which shows that the stored status does not come from these counts.
  exec("UPDATE host_current SET open_crit = 3, open_warn = 1");
  metrics::Snapshot warm = sample(clock_.NowMS() - 2000);
  // Memory comes to (8000 - 4000) / 8000 = 50 percent and the fullest disk is the root at 60,
  // leaving the 80 percent CPU to decide the status.
  warm.cpu.usage_pct = 80;
  warm.memory.available_bytes = 4000;  // 50 percent
  warm.disks[1].usage_pct = 50;
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, warm));
  Result<Host> h = Hosts(s).GetHost(id);
  EXPECT_EQ(h->status, "warning");
  EXPECT_EQ(h->open_crit, 3);  // the ingest never touches the alert counts
  EXPECT_EQ(h->open_warn, 1);
}

TEST_F(IngestTest, FullestFilesystemAndEmptyParts) {
  Store& s = open();
  const int64_t id = host(s);
  metrics::Snapshot tie = sample(clock_.NowMS() - 3000);
  // Both disks are now at 60 percent; on a tie the one listed first, the root, is kept.
  tie.disks[1].usage_pct = 60;
  tie.load = metrics::Load{2, 1, 1};
  // Without a core list the load is taken as for one core: 2 / 1 = 2.0.
  tie.cpu.cores_pct.clear();
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, tie));
  EXPECT_EQ(Hosts(s).GetHost(id)->last_disk_mount, "/");
  EXPECT_EQ(latest(s, id, "load.per_core"), 2.0);

  metrics::Snapshot bare = sample(clock_.NowMS() - 2000);
  // No disks at all: the fullest filesystem falls back to 0 percent with an empty mount, and all
  // volume rows of the host go.
  bare.disks.clear();
  bare.meta = {};
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, bare));
  Result<Host> h = Hosts(s).GetHost(id);
  EXPECT_EQ(h->last_disk_pct, 0);
  EXPECT_EQ(h->last_disk_mount, "");
  EXPECT_EQ(h->os_name, "Debian 12");  // an empty identity changes nothing
  EXPECT_TRUE(HostQueries(s).ListVolumes(id)->empty());
}

TEST(MemoryRulesTest, Table) {
  struct {
    uint64_t total, used, available;
    double pct;
    uint64_t bytes;
  } cases[] = {
      {0, 10, 0, 0, 0},           {1000, 300, 400, 60, 600},  {1000, 300, 0, 30, 300},
      {1000, 300, 1500, 30, 300}, {1000, 1000, 0, 100, 1000}, {1000, 1200, 0, 100, 1000},
      {1000, 0, 1000, 0, 0},
  };
  for (const auto& c : cases) {
    metrics::Memory m;
    m.total_bytes = c.total;
    m.used_bytes = c.used;
    m.available_bytes = c.available;
    EXPECT_DOUBLE_EQ(MemUsedPct(m), c.pct) << c.total << " " << c.used << " " << c.available;
    EXPECT_EQ(MemUsedBytes(m), c.bytes) << c.total << " " << c.used << " " << c.available;
  }
}

TEST_F(IngestTest, BadInputDamagesNothing) {
  Store& s = open();
  const int64_t id = host(s);
  ASSERT_TRUE(Ingest(s).InsertSnapshot({}, id, sample(clock_.NowMS() - 1000)));
  const int64_t series_before = count("SELECT COUNT(*) FROM series");

  // The push route decodes first; a body that does not decode never reaches the store.
  for (const char* body :
       {R"({"timestamp":"soon","cpu":{"usage_pct":1}})", R"({"memory":{"used_bytes":-1}})",
        R"({"disks":[{"mount":"/x","total_bytes":1.5}]})", R"({"uptime_sec":"1"})"}) {
    Result<metrics::Snapshot> snap = metrics::ParseSnapshot(body);
    ASSERT_FALSE(snap) << body;
    EXPECT_TRUE(snap.error().Is(json::kInvalid)) << body;
  }
  clock_.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Ingest(s)
                  .InsertSnapshot({}, id, sample(clock_.NowMS() + kMaxAheadMS + 1))
                  .error()
                  .Is(kTooFarAhead));
  EXPECT_EQ(count("SELECT COUNT(*) FROM series"), series_before);
  // The accepted snapshot was stamped 1000 ms before the clock, which has since moved on by
  // another 1000.
  EXPECT_EQ(Hosts(s).GetHost(id)->last_seen, clock_.NowMS() - 2000);
  EXPECT_EQ(HostQueries(s).ListVolumes(id)->size(), 2u);

  // An unknown host id fails without writing any current state.
  Status st = Ingest(s).InsertSnapshot({}, id + 99, sample(clock_.NowMS() - 100));
  ASSERT_FALSE(st);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_current"), 1);
}

}  // namespace
}  // namespace quillfern::store
