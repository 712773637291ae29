// Labels of the host series: the phrase table's subjects over a real store's series.
#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::alert {
namespace {

using store::HostQueries;
using store::Hosts;
using store::SeriesChartData;
using store::SeriesPoints;
using store::SeriesRegistry;
using store::Store;

constexpr int64_t kMinute = 60'000;

class LabelsTest : public store::testing::StoreTest {
 protected:
  // Writes value at each time into the host's series, registering it.
  void put(Store& s, int64_t host, std::string_view metric, std::string_view subkey,
           std::string_view unit, const std::vector<std::pair<int64_t, double>>& points) {
    // Samples are stored under the series id, so the series has to be registered before anything
    // is written.
    Result<int64_t> id = SeriesRegistry(s).SeriesID(host, metric, subkey, unit);
    // A fatal assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(id) << id.error().text();
    std::vector<tsdb::Sample> samples;
    samples.reserve(points.size());
    for (auto [ts, v] : points) samples.push_back({*id, ts, v});
    Status st = s.Samples().Write(std::move(samples));
    ASSERT_TRUE(st) << st.error().text();
  }
  // Serves any type with a WriteJSON overload. Inside it json::Writer still means the namespace,
  // since lookup before "::" ignores functions.
  template <class T>
  std::string json(const T& v) {
    std::string out;
    json::Writer w(out);
    WriteJSON(w, v);
    return out;
  }
};

// The label is a phrase for a metric without a subkey, otherwise the subkey itself. A metric such
// as custom.queue falls back to its own name with a capital first letter.
TEST(SeriesLabelTest, Table) {
  struct {
    const char* metric;
    const char* subkey;
    const char* want;
  } cases[] = {
      {"load.1", "", "The 1-minute load average"},
      {"cpu.usage_pct", "", "CPU usage"},
      {"mem.used_pct", "", "Memory usage"},
      {"net.rx_bps", "eth0", "eth0"},
      {"fs.used_pct", "/var", "/var"},
      {"custom.queue", "", "Custom.queue"},
  };
  for (const auto& c : cases) EXPECT_EQ(SeriesLabel(c.metric, c.subkey), c.want) << c.metric;
}

TEST_F(LabelsTest, SeriesDataLabelsAndSorts) {
  Store& s = open();
  const int64_t h = Hosts(s).CreateHost("web")->host.id;
  // A whole minute, ten minutes back: a clock at 1234567890 gives 20576 - 10 = 20566 minutes, so
  // t0 is 1233960000.
  const int64_t t0 = (clock_.NowMS() / kMinute - 10) * kMinute;
  // Written out of order on purpose, eth1 before eth0 and cpu last, so that the sorted result
  // below proves something.
  put(s, h, "load.1", "", "", {{t0, 1.5}});
  put(s, h, "net.rx_bps", "eth1", "bytes/s", {{t0, 3}});
  put(s, h, "net.rx_bps", "eth0", "bytes/s", {{t0, 2}});
  put(s, h, "cpu.core_pct", "0", "percent", {{t0, 20}});
  ASSERT_TRUE(SeriesRegistry(s).SeriesID(h, "mem.used_pct", "", "percent"));  // no data in range

  // The metric is asked for twice and must come back as one series.
  Result<SeriesChartData> one =
      HostQueries(s).HostSeriesData({}, h, {"load.1", "load.1"}, t0, t0 + kMinute, 6);
  ASSERT_TRUE(one) << one.error().text();
  LabelSeries(*one);
  ASSERT_EQ(one->series.size(), 1u);
  // The key is metric, space, subkey, which leaves a trailing space when the subkey is empty. With
  // a single sample lo, hi and av coincide, and the empty unit is left out.
  EXPECT_EQ(json(one->series[0]),
            "{\"key\":\"load.1 \",\"metric\":\"load.1\",\"label\":\"The 1-minute load average\","
            "\"points\":[{\"ts\":" +
                std::to_string(t0) +
                ",\"lo\":1.5,\"hi\":1.5,\"av\":1.5,"
                "\"n\":1}]}");

  // An empty metric list asks for all series of the host. mem.used_pct is registered but has no
  // samples, so it must not appear.
  Result<SeriesChartData> all = HostQueries(s).HostSeriesData({}, h, {}, t0, t0 + kMinute, 6);
  ASSERT_TRUE(all);
  LabelSeries(*all);
  std::vector<std::string> keys;
  for (const SeriesPoints& p : all->series) keys.push_back(p.key + "=" + p.label + "=" + p.unit);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "cpu.core_pct 0=0=percent", "load.1 =The 1-minute load average=",
                      "net.rx_bps eth0=eth0=bytes/s", "net.rx_bps eth1=eth1=bytes/s"}));

  // A metric the host does not have is no error: the result succeeds with a null series list and a
  // zero bucket.
  Result<SeriesChartData> missing =
      HostQueries(s).HostSeriesData({}, h, {"swap.used_pct"}, t0, t0 + 1, 6);
  ASSERT_TRUE(missing);
  EXPECT_EQ(json(*missing), "{\"host_id\":" + std::to_string(h) + ",\"from\":" +
                                std::to_string(t0) + ",\"to\":" + std::to_string(t0 + 1) +
                                ",\"bucket_ms\":0,\"resolution\":\"\",\"series\":null}");
}

}  // namespace
}  // namespace quillfern::alert
