/*
 * Checks the synthetic fleet from its smallest part upwards: the random source, the split of a
 * period into UTC days, a single signal, a host's catalogue of signals, the snapshot built from
 * it, and then whole runs into a store. The parts below a run need no store, so their tests pass a
 * Rand and a time directly. Each draw advances the Rand, so the order of calls on one source is
 * part of what is being pinned. The run tests compare progress lines, error texts and row counts,
 * with expectations worked out from one small fleet of two hosts.
 */
#include "internal/server/seed/seed.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "internal/platform/text/text.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::seed {
namespace {

constexpr int64_t kDayMS = 86'400'000;

TEST(Rand, FixedMapping) {
  // SplitMix64's published first outputs for seed 0; the mappings below are pinned on them, so
  // that a seed describes the same fleet with every build.
  Rand r(0);
  EXPECT_EQ(r.Next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(r.Next(), 0x6e789e6aa1b965f4ULL);
  // A fresh source for each mapping, because a draw advances the state: both mappings are checked
  // against the same first output. That output is not among those Intn(56) rejects, so the result
  // is its plain remainder.
  Rand f(0);
  EXPECT_DOUBLE_EQ(f.Float64(), static_cast<double>(0xe220a8397b1dcdafULL >> 11) * 0x1.0p-53);
  Rand n(0);
  EXPECT_EQ(n.Intn(56), static_cast<int64_t>(0xe220a8397b1dcdafULL % 56));
  Rand spread(7);
  // Over 2000 rounds all five values of Intn(5) have to turn up. The seed is fixed, so this passes
  // or fails the same way on each run.
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const double u = spread.Float64();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    const int64_t k = spread.Intn(5);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 5);
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(DaySpans, SevenSecondTicksAcrossMidnight) {
  // This midnight lies 3 s after a multiple of 7 s, so the ticks around it fall at 3 s before and
  // 4 s after.
  const int64_t midnight = 19'723 * kDayMS;  // 2024-01-01T00:00:00Z, not a multiple of 7 s
  constexpr int64_t kStep = 7000;
  ASSERT_NE(midnight % kStep, 0);
  // Both ends are rounded down to a tick, which makes start the first expected tick and end the
  // last: 3601 s before midnight to 3595 s after it, 7196 s or 1029 ticks.
  const int64_t start = (midnight - 3'600'000) / kStep * kStep;
  const int64_t end = (midnight + 3'600'000) / kStep * kStep;
  std::vector<DaySpan> days = daySpans(start, end, kStep);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].day_start, midnight - kDayMS);
  EXPECT_EQ(days[1].day_start, midnight);
  // The last tick before midnight is the earlier day's; the next one opens the later day.
  const int64_t last_before = (midnight - 1) / kStep * kStep;
  EXPECT_EQ(days[0].last_tick, last_before);
  EXPECT_EQ(days[1].first_tick, last_before + kStep);
  // Every tick of [start, end] once, in order.
  std::vector<int64_t> ticks;
  for (const DaySpan& d : days) {
    for (int64_t t = d.first_tick; t <= d.last_tick; t += kStep) ticks.push_back(t);
  }
  // The count shows that no tick is lost or doubled at the day boundary; the comparison with start
  // + i steps then shows the order.
  ASSERT_EQ(ticks.size(), static_cast<size_t>((end - start) / kStep + 1));
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], start + kStep * int64_t(i));
}

// The end is inclusive and a day begins with its midnight, so a tick exactly at midnight belongs
// to the new day, which then holds that tick alone.
TEST(DaySpans, EndAtMidnightOpensADayOfOneTick) {
  const int64_t midnight = 19'723 * kDayMS;
  std::vector<DaySpan> days = daySpans(midnight - 60'000, midnight, 30'000);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].first_tick, midnight - 60'000);
  EXPECT_EQ(days[0].last_tick, midnight - 30'000);
  EXPECT_EQ(days[1].first_tick, midnight);
  EXPECT_EQ(days[1].last_tick, midnight);
}

// Phase, min, drift and day0 stay 0, so the lower clamp is 0 and the value depends on the time of
// day only through amp.
Generator signal(double base, double amp, double noise, double max, double spike_p) {
  Generator g;
  g.base = base;
  g.amp = amp;
  g.noise = noise;
  g.max = max;
  g.spike_p = spike_p;
  return g;
}

TEST(Generator, ClampsAfterTheSpike) {
  struct {
    Generator g;
    double want;
  } cases[] = {
      // A spike adds four amplitudes before the clamp: the top of the range, never beyond.
      {signal(99, 12, 6, 100, 1), 100},
      {signal(-50, 1, 1, 100, 0.5), 0},
  };
  Rand r(1);
  for (const auto& c : cases) {
    // One whole day in steps of ten minutes, so that the wave passes through both its top and its
    // bottom.
    for (int64_t t = 19'723 * kDayMS; t < 19'724 * kDayMS; t += 600'000) {
      EXPECT_EQ(c.g.at(t, r), c.want) << c.g.base << " at " << t;
    }
  }
  // The drift counts days since day0: half a day in, half a day's drift.
  Generator drift = signal(10, 0, 0, 1000, 0);
  drift.drift = 4;
  drift.day0 = 19'723;
  EXPECT_DOUBLE_EQ(drift.at(19'723 * kDayMS + kDayMS / 2, r), 12);
}

TEST(Generator, UptimeStaysAtItsBase) {
  Rand r(42);
  Options o = applyDefaults({});
  std::vector<Generator> g = makeGenerators(o, r);
  auto uptime = std::find_if(g.begin(), g.end(),
                             [](const Generator& x) { return x.metric == "host.uptime_seconds"; });
  ASSERT_NE(uptime, g.end());
  const double base = uptime->base;
  // The base is a whole number of days, from 30 up to 329, expressed in seconds.
  EXPECT_EQ(std::fmod(base, 86400), 0);
  EXPECT_GE(base, 30 * 86400);
  EXPECT_LT(base, 330 * 86400);
  // The comparison is exact, so any wave, noise or drift on this signal would fail it. The extra
  // 17 ms move the samples off the full hour.
  for (int64_t t = 0; t < 3 * kDayMS; t += 3'600'000 + 17) EXPECT_EQ(uptime->at(t, r), base);
}

TEST(Generators, CatalogueOrderAndCount) {
  Rand r(1);
  Options o = applyDefaults({});
  std::vector<Generator> g = makeGenerators(o, r);
  ASSERT_EQ(g.size(), 51u);  // 9 + 16 cores + 2 x 3 filesystems + 4 x 3 devices + 4 x 2 interfaces
  std::vector<std::string> names;
  names.reserve(g.size());
  for (const Generator& x : g)
    names.push_back(x.subkey.empty() ? x.metric : x.metric + "/" + x.subkey);
  const std::vector<std::string> head = {"cpu.usage_pct", "cpu.core_pct/0"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), head);
  // Names are metric, slash, subkey. The root filesystem has "/" as its subkey, hence the double
  // slash. Index 0 is the total CPU and 1 to 16 are the cores, so the slice from 16 starts at the
  // last core.
  const std::vector<std::string> mid = {"cpu.core_pct/15", "mem.used_pct",    "mem.used_bytes",
                                        "swap.used_pct",   "load.1",          "load.5",
                                        "load.15",         "load.per_core",   "host.uptime_seconds",
                                        "fs.used_pct//",   "fs.used_bytes//", "fs.used_pct//var"};
  EXPECT_EQ(std::vector<std::string>(names.begin() + 16, names.begin() + 28), mid);
  const std::vector<std::string> tail = {
      "disk.read_bps/sdc", "disk.write_bps/sdc", "disk.read_iops/sdc", "disk.write_iops/sdc",
      "net.rx_bps/eth0",   "net.tx_bps/eth0",    "net.rx_pps/eth0",    "net.tx_pps/eth0",
      "net.rx_bps/eth1",   "net.tx_bps/eth1",    "net.rx_pps/eth1",    "net.tx_pps/eth1"};
  EXPECT_EQ(std::vector<std::string>(names.end() - 12, names.end()), tail);
  // Sizes as the catalogue draws them: memory 8 to 63 GiB, filesystems 50 to 999 GiB.
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  // Index 18 is mem.used_bytes and 26 is fs.used_bytes of "/". Their upper clamp is the size of
  // the memory or filesystem, so used bytes cannot exceed it. A new entry earlier in the catalogue
  // shifts both indexes.
  EXPECT_GE(g[18].max, 8 * kGiB);
  EXPECT_LE(g[18].max, 63 * kGiB);
  EXPECT_GE(g[26].max, 50 * kGiB);
  EXPECT_LE(g[26].max, 999 * kGiB);
  EXPECT_EQ(std::fmod(g[26].max, kGiB), 0);
}

TEST(Generators, EveryDeviceHasAValidNameOfItsOwn) {
  // Past "sdz" the letters go on as Unicode characters: a byte would leave UTF-8 at the 32nd
  // device and come round to "sda" again at the 257th.
  Rand r(1);
  Options o;
  o.disks = 300;
  std::vector<Generator> g = makeGenerators(applyDefaults(o), r);
  std::vector<std::string> devices;
  for (const Generator& x : g) {
    if (x.metric == "disk.read_bps") devices.push_back(x.subkey);
  }
  ASSERT_EQ(devices.size(), 300u);
  EXPECT_EQ(devices[0], "sda");
  EXPECT_EQ(devices[25], "sdz");
  // Index 31 is 97 + 31 = 128, the first character that takes two bytes in UTF-8; index 256 is 97
  // + 256 = 353, which is hexadecimal 161.
  EXPECT_EQ(devices[31], "sd\u0080");
  EXPECT_EQ(devices[256], "sd\u0161");
  for (const std::string& d : devices) EXPECT_TRUE(text::ValidUTF8(d)) << d;
  EXPECT_EQ(std::set<std::string>(devices.begin(), devices.end()).size(), 300u);
}

// Three hosts draw from one source, as each host's parameters depend on how many draws the earlier
// ones used. A draw added or removed in makeGenerators therefore changes the fleet from that point
// on, even for an unchanged seed.
TEST(Generators, SameSeedSameFleet) {
  auto params = [](int64_t seed) {
    Options o;
    o.seed = seed;
    o = applyDefaults(o);
    Rand r(seed);
    std::vector<double> p;
    for (int host = 0; host < 3; ++host) {
      for (const Generator& x : makeGenerators(o, r)) {
        p.insert(p.end(), {x.base, x.amp, x.phase, x.noise, x.max, x.drift});
      }
    }
    return p;
  };
  EXPECT_EQ(params(1), params(1));
  EXPECT_NE(params(1), params(2));
}

TEST(SnapshotFrom, PairsMountsAndDevicesInTextOrder) {
  Rand r(3);
  Options o;
  o.mounts = 4;
  o.disks = 3;
  o.interfaces = 11;
  o = applyDefaults(o);
  std::vector<Generator> g = makeGenerators(o, r);
  // The 1500 ms put the time off a full second, so a timestamp cut to seconds would be noticed.
  metrics::Snapshot s = snapshotFrom(g, r, 19'723 * kDayMS + 1500);
  ASSERT_TRUE(s.timestamp);
  EXPECT_EQ(s.timestamp->UnixMilli(), 19'723 * kDayMS + 1500);
  EXPECT_EQ(s.cpu.cores_pct.size(), 16u);

  ASSERT_EQ(s.disks.size(), 4u);
  // Mounts are sorted as text, not in the order they were generated, and devices are matched to
  // them by position. With four mounts and three devices the last mount has an empty device and
  // zero rates.
  const char* mounts[] = {"/", "/data", "/mnt/disk1", "/var"};
  const char* devices[] = {"sda", "sdb", "sdc", ""};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.disks[i].mount, mounts[i]);
    EXPECT_EQ(s.disks[i].device, devices[i]);
    EXPECT_EQ(s.disks[i].fstype, "ext4");
    // The two sides may differ by one because each count is cut separately: a total of 10 with 3.4
    // used gives 3 used and 6 free, while 10 - 3 is 7.
    EXPECT_NEAR(static_cast<double>(s.disks[i].free_bytes),
                static_cast<double>(s.disks[i].total_bytes - s.disks[i].used_bytes), 1);
  }
  EXPECT_GT(s.disks[2].read_bytes_per_sec, 0);
  EXPECT_EQ(s.disks[3].read_bytes_per_sec, 0);
  EXPECT_EQ(s.disks[3].write_iops, 0);

  ASSERT_EQ(s.network.size(), 11u);
  // Eleven interfaces are the fewest that produce eth10, which as text sorts before eth2.
  const char* ifaces[] = {"eth0", "eth1", "eth10", "eth2", "eth3", "eth4",
                          "eth5", "eth6", "eth7",  "eth8", "eth9"};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(s.network[i].interface, ifaces[i]);

  const char* procs[] = {"postgres", "nginx",        "node",       "java",
                         "python3",  "redis-server", "containerd", "sshd"};
  ASSERT_EQ(s.processes.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.processes[i].name, procs[i]);
    EXPECT_GE(s.processes[i].pid, 1000);
    EXPECT_LT(s.processes[i].pid, 31000);
    // No single process may show more CPU than its whole host.
    EXPECT_LE(s.processes[i].cpu_pct, s.cpu.usage_pct);
  }
  EXPECT_EQ(s.memory.swap_total_bytes, 8589934592u);
  // Each byte count is its own floating-point value with the fraction dropped.
  EXPECT_NEAR(static_cast<double>(s.memory.available_bytes),
              static_cast<double>(s.memory.total_bytes - s.memory.used_bytes), 1);
}

class RunTest : public store::testing::StoreTest {
 protected:
  // 2023-11-14 06:00 UTC, before the store clock: the history spans two UTC days.
  static constexpr int64_t kEnd = 1'699'941'600'000;

  // One host has 9 + 2 cores + 2 for the filesystem + 4 for the disk + 4 for the interface = 21
  // series. The counts expected below rest on these values, so a change here changes them too.
  static Options small() {
    Options o;
    o.hosts = 2;
    o.days = 0.5;
    o.interval = 60;
    o.cores = 2;
    o.mounts = 1;
    o.disks = 1;
    o.interfaces = 1;
    o.seed = 1;
    o.end = FakeClock::FromMS(kEnd);
    return o;
  }
};

TEST_F(RunTest, WritesHistoryAndCurrentState) {
  store::Store& st = open();
  std::vector<std::string> lines;
  Options o = small();
  o.progress = [&](std::string_view l) { lines.emplace_back(l); };
  // Both names are qualified on purpose: inside a test body a plain Run finds the member of
  // gtest's own Test class, and the inner Result is the struct of this namespace.
  quillfern::Result<Result> r = seed::Run({}, st, o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->hosts, 2);
  EXPECT_EQ(r->series, 42);
  EXPECT_EQ(r->samples, 721 * 42);  // 12 hours at 60 s, both ends included
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "seed: 2 hosts, 42 series, 0.5 days at 60s");
  // 18:00 to midnight, then midnight to 06:00.
  ASSERT_EQ(lines.size(), 3u);
  // The first day has 360 ticks, 18:00 to 23:59, times 42 series = 15120. The second has 361, as
  // 06:00 is included, which adds 15162 and gives 30282.
  EXPECT_TRUE(lines[1].starts_with("seed: 2023-11-13 written (15120 samples so far, ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("seed: 2023-11-14 written (30282 samples so far, ")) << lines[2];

  EXPECT_EQ(count("SELECT count(*) FROM host WHERE hostname = 'seed-0001' AND "
                  "tags = 'env:prod,role:web' AND kind = 'machine'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM host WHERE hostname = 'seed-0002' AND "
                  "tags = 'env:staging,role:db'"),
            1);
  // The ingest adds fs.free_bytes for each filesystem.
  EXPECT_EQ(count("SELECT count(*) FROM series"), 44);
  EXPECT_EQ(count("SELECT count(*) FROM host_current"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM volume_current WHERE mount = '/'"), 2);

  // A second run into the same store stops at its first host.
  quillfern::Result<Result> again = seed::Run({}, st, small());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("create host seed-0001: ")) << again.error().text();
}

TEST_F(RunTest, StopsAfterTheHostInHand) {
  store::Store& st = open();
  std::stop_source stop;
  stop.request_stop();
  quillfern::Result<Result> r = seed::Run(stop.get_token(), st, small());
  ASSERT_FALSE(r);
  // Run hands the error of the cancelled write on unchanged, so its identity can still be tested
  // here.
  EXPECT_TRUE(r.error().Is(tsdb::kCanceled)) << r.error().text();
  // The hosts and their series were registered before the history began.
  EXPECT_EQ(count("SELECT count(*) FROM host"), 2);
  // The current state is stored only after the history, so a run stopped in the history leaves no
  // such row.
  EXPECT_EQ(count("SELECT count(*) FROM host_current"), 0);
}

TEST_F(RunTest, RefusesAHistoryBefore1970) {
  store::Store& st = open();
  struct {
    double days;
    int64_t interval;
    const char* want;
  } cases[] = {
      {1e300, 60, "1e+300 days of history would begin before 1970"},
      // One tick of this step lies before the end only at 1970 itself.
      {1, 1'000'000'000'000, "an interval of 1000000000000s is longer than the time since 1970"},
      // Milliseconds of this step do not fit 64 bits.
      {1, std::numeric_limits<int64_t>::max(),
       "an interval of 9223372036854775807s is longer than the time since 1970"},
  };
  for (const auto& c : cases) {
    Options o = small();
    o.days = c.days;
    o.interval = c.interval;
    quillfern::Result<Result> r = seed::Run({}, st, o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The refusals come before the first host is created, so the store is still empty after all
  // three cases.
  EXPECT_EQ(count("SELECT count(*) FROM host"), 0);
}

TEST_F(RunTest, RefusesAFleetTooLargeToHold) {
  store::Store& st = open();
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct {
    int64_t hosts, cores, disks;
    const char* want;
  } cases[] = {
      {2, kHuge, 1, "more than 10000 series per host"},
      {2, 2, kHuge / 2, "more than 10000 series per host"},
      {2, 9'982, 1, "more than 10000 series per host"},  // 9 + 9,982 + 2 + 4 + 4
      {kHuge, 2, 1, "9223372036854775807 hosts of 21 series are more than 100000000 series"},
  };
  for (const auto& c : cases) {
    Options o = small();
    o.hosts = c.hosts;
    o.cores = c.cores;
    o.disks = c.disks;
    quillfern::Result<Result> r = seed::Run({}, st, o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(count("SELECT count(*) FROM host"), 0);
}

}  // namespace
}  // namespace quillfern::seed
