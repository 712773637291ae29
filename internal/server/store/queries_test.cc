/*
 * Runs the host metric queries against an open store and compares their answers with values worked
 * out by hand or with a golden file. Each test opens the store through the fixture, creates its
 * hosts, and then fills them in one of two ways: chart samples go through put, which registers a
 * series first because a sample carries the id the registry returns, while volume and process rows
 * are inserted with SQL. Times are milliseconds taken from the fixture's clock_, rounded down to a
 * bucket border where a test expects an exact bucket time.
 */
#include "internal/server/store/queries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/platform/json/writer.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using testing::StoreTest;

constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = 86'400'000;

class QueriesTest : public StoreTest {
 protected:
  // Writes value at each time into the host's series, registering it.
  void put(Store& s, int64_t host, std::string_view metric, std::string_view subkey,
           std::string_view unit, const std::vector<std::pair<int64_t, double>>& points) {
    // An ASSERT in this helper ends put alone, not the test that called it, so after a failed
    // registration or write the test carries on with less data.
    Result<int64_t> id = SeriesRegistry(s).SeriesID(host, metric, subkey, unit);
    ASSERT_TRUE(id) << id.error().text();
    std::vector<tsdb::Sample> samples;
    samples.reserve(points.size());
    for (auto [ts, v] : points) samples.push_back({*id, ts, v});
    Status st = s.Samples().Write(std::move(samples));
    ASSERT_TRUE(st) << st.error().text();
  }
  template <class T>
  std::string json(const T& v) {
    std::string out;
    json::Writer w(out);
    WriteJSON(w, v);
    return out;
  }
};

TEST_F(QueriesTest, ChartPivotsBucketsIntoPoints) {
  Store& s = open();
  const int64_t h = Hosts(s).CreateHost("web")->host.id;
  // A whole minute is also a multiple of 10 s, so samples at t0 and t1 lie at the very start of
  // their buckets and the expected point times equal the sample times.
  const int64_t t0 = (clock_.NowMS() / kMinute - 30) * kMinute;
  const int64_t t1 = t0 + 10'000;  // buckets of 10 s over a 30-minute range with 180 points
  // Written with /var before /, so that the order by mount expected below cannot come from the
  // order of writing.
  put(s, h, "fs.used_pct", "/var", "percent", {{t0, 40}, {t1, 41}});
  put(s, h, "fs.used_pct", "/", "percent", {{t0, 10}, {t1, 11}});
  put(s, h, "cpu.usage_pct", "", "percent", {{t0, 5}, {t1, 7}});
  put(s, h, "mem.used_pct", "", "percent", {{t0, 50}});
  put(s, h, "load.15", "", "", {{t1, 0.25}});
  put(s, h, "disk.read_bps", "sda", "bytes/s", {{t0, 100}});
  put(s, h, "net.tx_bps", "eth0", "bytes/s", {{t1, 9}});
  // The payload has no list for per-core series; this 99 must not show up in the cpu_pct of 5 at
  // t0.
  put(s, h, "cpu.core_pct", "0", "percent", {{t0, 99}});

  Result<ChartData> c = HostQueries(s).HostChartData({}, h, t0, t0 + 30 * kMinute, 180);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->bucket_ms, 10'000);
  EXPECT_EQ(c->resolution, "raw");
  EXPECT_EQ(c->from, t0);
  EXPECT_EQ(c->disk, (std::vector<DiskPoint>{
                         {t0, "/", 10}, {t0, "/var", 40}, {t1, "/", 11}, {t1, "/var", 41}}));
  // Series with different times merge into one point per time: t0 has cpu 5 and mem 50 but no
  // load, t1 has cpu 7 and load_15 0.25 but no mem, and each gap reads 0.
  EXPECT_EQ(c->scalar,
            (std::vector<ScalarPoint>{{t0, 5, 50, 0, 0, 0, 0}, {t1, 7, 0, 0, 0, 0, 0.25}}));
  // One direction is enough for a point. sda has only a read sample at t0 and eth0 only a sent one
  // at t1, so the other direction is 0 and neither device gets a point at the other time.
  EXPECT_EQ(c->io, (std::vector<IOPoint>{{t0, "sda", 100, 0}}));
  EXPECT_EQ(c->network, (std::vector<NetPoint>{{t1, "eth0", 0, 9}}));
  EXPECT_TRUE(c->volumes.empty());
  const std::string text = json(*c);
  EXPECT_NE(text.find("\"volumes\":null"), std::string::npos) << text;

  // A host without series: empty lists, never null.
  const int64_t empty = Hosts(s).CreateHost("empty")->host.id;
  // Asking for 0 points is accepted, not refused.
  Result<ChartData> none = HostQueries(s).HostChartData({}, empty, t0, t0 + kMinute, 0);
  ASSERT_TRUE(none);
  EXPECT_NE(json(*none).find("\"scalar\":[],\"disk\":[],\"io\":[],\"network\":[],"
                             "\"volumes\":null"),
            std::string::npos)
      << json(*none);
}

// The whole chart answer of a host with every chart metric, pinned byte for byte: the pivot
// (a metric without a bucket at a time reads 0 there), the number forms (means of several
// samples, large, tiny and negative values), the escaping of subkeys and the volumes. Set
// QF_UPDATE_GOLDEN to rewrite testdata/host_chart.golden after a deliberate change.
TEST_F(QueriesTest, ChartAnswerMatchesGolden) {
  Store& s = open();
  const int64_t h = Hosts(s).CreateHost("web")->host.id;
  // Two hours are 240 whole buckets of 30 s, so t0 is still on a bucket border after the
  // subtraction. The answer contains t0, so the golden bytes repeat only while clock_ gives the
  // same time here in every run.
  const int64_t t0 = clock_.NowMS() / 30'000 * 30'000 - 7'200'000;
  // Samples at 10 s over four 30-second buckets, each value a function of its metric and slot;
  // a series skips the slots its gap names.
  auto series = [&](std::string_view metric, std::string_view subkey, std::string_view unit,
                    double base, double step, int gap) {
    std::vector<std::pair<int64_t, double>> pts;
    for (int k = 0; k < 12; ++k) {
      // Three samples share a bucket, so k / 3 is the slot: gap 2 drops k = 6, 7 and 8. Gap 0
      // means no gap, so slot 0 cannot be skipped. In load.5, slot 0 holds 1.5, 1.375 and 1.25,
      // whose mean is 1.375.
      if (gap > 0 && k / 3 == gap) continue;
      pts.emplace_back(t0 + int64_t{k} * 10'000, base + step * k);
    }
    put(s, h, metric, subkey, unit, pts);
  };
  series("cpu.usage_pct", "", "percent", 12.5, 1.0 / 3, 0);
  series("mem.used_pct", "", "percent", 61.25, 0.1, 2);
  series("swap.used_pct", "", "percent", 0, 1e-7, 0);
  series("load.1", "", "", 0.25, 0.01, 0);
  series("load.5", "", "", 1.5, -0.125, 1);
  series("load.15", "", "", 3, 0, 3);
  series("fs.used_pct", "/", "percent", 40, 0.5, 0);
  series("fs.used_pct", "/srv/<a&b>\"q\"", "percent", 99.99, 0.001, 1);
  // UTF-8 bytes as hex escapes. An escape runs on through every hex digit after it, so a letter
  // from a to f directly behind one would need a split literal.
  series("fs.used_pct", "/mnt/d\xc3\xa9p\xc3\xb4t", "percent", 5, 0, 0);
  series("disk.read_bps", "sda", "bytes/s", 1.5e9, 1e7, 0);
  series("disk.write_bps", "sda", "bytes/s", 123456789.123, 1, 2);
  series("disk.write_bps", "nvme0n1", "bytes/s", 1e21, 1e20, 0);
  series("net.rx_bps", "eth0", "bytes/s", 2048, 1024, 0);
  series("net.tx_bps", "eth0", "bytes/s", 0.1, 0.2, 3);
  series("net.tx_bps", "lo", "bytes/s", -1, 0, 0);
  series("cpu.core_pct", "0", "percent", 99, 0, 0);  // not a chart metric
  // The second row is NULL except for its host, mount and last_seen, which pins how missing volume
  // values are written.
  exec(
      fmt::format("INSERT INTO volume_current (host_id, mount, device, fstype, size_bytes, "
                  "used_bytes, used_pct, inodes_free_pct, growth_bytes_per_day, hours_to_full, "
                  "last_seen) VALUES ({0}, '/', 'sda1', 'ext4', 1000, 400, 40, 12.5, 1024.5, 30, "
                  "{1}), ({0}, '/var', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, {1})",
                  h, t0));

  // 9,000,000 ms over 400 points would be 22,500 ms a bucket; the answer is expected to widen that
  // to 30,000 ms.
  Result<ChartData> c =
      HostQueries(s).HostChartData({}, h, t0, t0 + 9'000'000, 400);  // 2.5 h: 30 s buckets
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->bucket_ms, 30'000);
  const std::string got = json(*c) + "\n";
  const char* src = std::getenv("QF_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string path = std::string(src) + "/internal/server/store/testdata/host_chart.golden";
  // The temporary stream closes at the end of this statement, so the new golden is on file before
  // it is read back below.
  if (std::getenv("QF_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
  std::ifstream in(path);
  // A golden file that cannot be opened reads as an empty string, which never equals got, since
  // got ends in a newline.
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want);
}

TEST_F(QueriesTest, ChartReadsAcrossTiers) {
  Store& s = open();
  const int64_t h = Hosts(s).CreateHost("web")->host.id;
  const int64_t now = clock_.NowMS();
  // A UTC midnight is a border of minute, hour and two-hour buckets alike, so the first old bucket
  // starts exactly at old in each tier.
  const int64_t old = (now - 20 * kDay) / kDay * kDay;  // midnight, 20 days back
  std::vector<std::pair<int64_t, double>> cpu;
  cpu.reserve(7);
  for (int i = 0; i < 6; ++i) cpu.emplace_back(old + int64_t{i} * 10 * kMinute, 10.0 * (i + 1));
  cpu.emplace_back(now - 5 * kMinute, 80);
  put(s, h, "cpu.usage_pct", "", "percent", cpu);

  // The width is the range divided by points: one hour over 360 is 10 s, six hours are one minute,
  // 30 days are two hours. The last case would also come to 10 s, but the tier that still holds
  // the data sets the floor of one minute.
  struct {
    int64_t from, to, points;
    const char* tier;
    int64_t bucket;
  } cases[] = {
      {now - 3'600'000, now, 360, "raw", 10'000},
      {now - int64_t{6} * 3'600'000, now, 360, "1m", kMinute},
      {now - 30 * kDay, now, 360, "1h", int64_t{2} * 3'600'000},
      {old, old + 3'600'000, 360, "1m", kMinute},  // raw does not reach 20 days back
  };
  for (const auto& c : cases) {
    Result<ChartData> d = HostQueries(s).HostChartData({}, h, c.from, c.to, c.points);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->resolution, c.tier) << c.from;
    EXPECT_EQ(d->bucket_ms, c.bucket) << c.from;
  }

  // The 1h rollup summarises the six old samples into one bucket; its mean is theirs.
  Result<ChartData> month = HostQueries(s).HostChartData({}, h, now - 30 * kDay, now, 360);
  ASSERT_TRUE(month);
  // Of the 360 buckets asked for, only the two that hold samples become points.
  ASSERT_EQ(month->scalar.size(), 2u);
  EXPECT_EQ(month->scalar[0].ts, old);
  EXPECT_DOUBLE_EQ(month->scalar[0].cpu_pct, 35);
  EXPECT_DOUBLE_EQ(month->scalar[1].cpu_pct, 80);

  // The minute tier keeps them apart.
  Result<ChartData> hour = HostQueries(s).HostChartData({}, h, old, old + 3'600'000, 360);
  ASSERT_TRUE(hour);
  ASSERT_EQ(hour->scalar.size(), 6u);
  EXPECT_DOUBLE_EQ(hour->scalar[5].cpu_pct, 60);
}

TEST_F(QueriesTest, VolumesAndProcesses) {
  Store& s = open();
  const int64_t a = Hosts(s).CreateHost("a")->host.id;
  const int64_t b = Hosts(s).CreateHost("b")->host.id;
  EXPECT_TRUE(HostQueries(s).ListVolumes(a)->empty());
  exec(
      fmt::format("INSERT INTO volume_current (host_id, mount, device, size_bytes, used_bytes, "
                  "used_pct, inodes_free_pct, growth_bytes_per_day, hours_to_full, last_seen) "
                  "VALUES ({0}, '/var', 'sdb', 100, 90, 90, 5, 1.5, 2, 7), "
                  "({0}, '/', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 7), "
                  "({1}, '/', 'sda', 100, 50, 50, NULL, NULL, NULL, 8)",
                  a, b));
  Result<std::vector<Volume>> mine = HostQueries(s).ListVolumes(a);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  // NULL texts read as empty and NULL sizes and usage as 0, while free inodes, growth and hours to
  // full stay unset, so unknown differs from zero. This row was inserted second and comes first by
  // mount.
  EXPECT_EQ((*mine)[0], (Volume{7, a, "", "/", "", "", 0, 0, 0, std::nullopt, 0, 0, std::nullopt,
                                std::nullopt}));
  EXPECT_EQ((*mine)[1].growth_bytes_per_day, 1.5);

  Result<std::vector<Volume>> top = HostQueries(s).TopVolumes(10);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 3u);
  EXPECT_EQ((*top)[0].mount, "/var");
  EXPECT_EQ((*top)[0].hostname, "a");
  EXPECT_EQ((*top)[1].hostname, "b");
  EXPECT_EQ((*top)[2].mount, "/");  // used_pct NULL last
  // The same split in JSON: the missing fstype is an empty string, the three optional values are
  // null.
  EXPECT_EQ(json((*top)[1]),
            "{\"ts\":8,\"host_id\":" + std::to_string(b) +
                ",\"hostname\":\"b\",\"mount\":\"/\","
                "\"device\":\"sda\",\"fstype\":\"\",\"used_bytes\":50,\"total_bytes\":100,"
                "\"usage_pct\":50,\"inodes_free_pct\":null,\"read_bps\":0,\"write_bps\":0,"
                "\"growth_bytes_per_day\":null,\"hours_to_full\":null}");
  EXPECT_EQ(HostQueries(s).TopVolumes(1)->size(), 1u);

  exec(
      fmt::format("INSERT INTO host_process_current (host_id, pid, name, cpu_pct, mem_bytes, ts) "
                  "VALUES ({0}, 1, 'init', 0.5, 10, 9), ({0}, 2, 'db', 30, 20, 9)",
                  a));
  Result<std::vector<ProcessPoint>> procs = HostQueries(s).GetLatestProcesses(a);
  ASSERT_TRUE(procs);
  // The busier process leads although it has the higher pid and was inserted last; the state left
  // out of the insert reads as empty.
  EXPECT_EQ(*procs,
            (std::vector<ProcessPoint>{{9, 2, "db", "", 30, 20}, {9, 1, "init", "", 0.5, 10}}));
  EXPECT_TRUE(HostQueries(s).GetLatestProcesses(b)->empty());
}

}  // namespace
}  // namespace quillfern::store
