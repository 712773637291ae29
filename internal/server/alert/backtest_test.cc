// The backtest over a real store: synthetic series in the time-series store, replayed by the
// evaluator of that store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <numeric>

#include "internal/platform/json/writer.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/alert/matching.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::alert {
namespace {

constexpr int64_t kNow = 1'700'006'400'000;  // 2023-11-15 00:00 UTC: a whole number of days
constexpr int64_t kWeek = 604'800'000;
constexpr int64_t kTenMinutes = 600'000;

// A rule that fires on a single sample and steps down on a single clean one, with no grace.
model::AlertRule quickRule(std::string_view metric, double warn, double crit) {
  model::AlertRule r;
  r.id = 7;
  r.name = "quick";
  r.metric = metric;
  r.warn_threshold = warn;
  r.crit_threshold = crit;
  r.samples = 1;
  r.violating_samples = 1;
  r.dealerting_samples = 1;
  r.new_instance_grace_seconds = 0;
  r.flap_detection = false;
  r.no_data_policy = "ignore";
  return r;
}

class BacktestTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.SetMS(kNow);
    open();
  }

  std::unique_ptr<Evaluator> evaluator(int64_t tick = 30) {
    return NewEvaluator(*store_, &clock_, nullptr, tick, [](std::string_view) {});
  }

  int64_t host(std::string_view name) {
    Result<model::CreatedHost> h = store::Hosts(*store_).CreateHost(name);
    EXPECT_TRUE(h) << h.error().text();
    return h->host.id;
  }

  // Writes value v(k) at from + k x step for k in [0, n), registering the series.
  void series(int64_t host_id, std::string_view metric, std::string_view subkey, int64_t from,
              int64_t step, int64_t n, const std::function<double(int64_t)>& v) {
    Result<int64_t> id = store::SeriesRegistry(*store_).SeriesID(host_id, metric, subkey, "");
    ASSERT_TRUE(id) << id.error().text();
    std::vector<tsdb::Sample> samples;
    for (int64_t k = 0; k < n; ++k) samples.push_back({*id, from + k * step, v(k)});
    Status st = store_->Samples().Write(std::move(samples));
    ASSERT_TRUE(st) << st.error().text();
  }

  // One value per ten-minute bucket of the last week: base, and the values of spikes by bucket.
  void week(int64_t host_id, std::string_view metric, std::string_view subkey, double base,
            const std::map<int64_t, double>& spikes) {
    series(host_id, metric, subkey, kNow - kWeek, kTenMinutes, 1009, [&](int64_t k) {
      const auto it = spikes.find(k);
      return it == spikes.end() ? base : it->second;
    });
  }

  static std::map<int64_t, double> run(int64_t from, int64_t to, double v) {
    std::map<int64_t, double> m;
    for (int64_t k = from; k < to; ++k) m[k] = v;
    return m;
  }
};

TEST_F(BacktestTest, SevenDaysOfFortyHostsReplaysTheFirst25) {
  std::vector<int64_t> ids;
  ids.reserve(40);
  for (int i = 0; i < 40; ++i) ids.push_back(host(fmt::format("h{:02}", i)));
  // h00: a warning escalating to critical, stepping down through warning (16 firing buckets),
  // then a critical spike of 3 buckets stepping down the same way (4): two episodes.
  std::map<int64_t, double> h0 = run(100, 110, 85);
  for (auto [k, v] : run(110, 115, 95)) h0[k] = v;
  for (auto [k, v] : run(500, 503, 97)) h0[k] = v;
  week(ids[0], "cpu.usage_pct", "", 10, h0);
  // h01 has no series at all.
  week(ids[2], "cpu.usage_pct", "", 10, run(200, 230, 85));
  week(ids[3], "cpu.usage_pct", "", 10, run(200, 230, 85));
  week(ids[4], "cpu.usage_pct", "", 10, run(200, 240, 85));
  for (int i = 5; i < 40; ++i) {
    // Quiet below the 25th; loud beyond it, where nothing is replayed.
    week(ids[static_cast<size_t>(i)], "cpu.usage_pct", "", i < 25 ? 10 : 99, {});
  }

  Result<BacktestResult> got = evaluator(30)->Backtest({}, quickRule("cpu.usage_pct", 80, 90), {});
  ASSERT_TRUE(got) << got.error().text();
  const BacktestResult& r = *got;
  EXPECT_EQ(r.to, kNow);
  EXPECT_EQ(r.from, kNow - kWeek);
  EXPECT_EQ(r.bucket_ms, kTenMinutes);  // 302.4 s per bucket asked for, 10 minutes given
  EXPECT_EQ(r.matched_entities, 40);
  EXPECT_EQ(r.sampled_entities, 25);
  EXPECT_EQ(r.total_ticks, 25 * 1008);
  EXPECT_EQ(r.episodes, 5);
  EXPECT_EQ(r.firing_ticks, 20 + 30 + 30 + 40);
  EXPECT_DOUBLE_EQ(r.FiringPercent(), 120.0 * 100 / (25 * 1008));
  EXPECT_EQ(r.note,
            "Replayed at 10m resolution rather than the 30s evaluation tick, so short spikes may "
            "be smoothed away, across 25 of the 40 matching entities.");

  ASSERT_EQ(r.timeline.size(), 1009u);
  EXPECT_EQ(std::accumulate(r.timeline.begin(), r.timeline.end(), int64_t{0}), r.firing_ticks);
  EXPECT_EQ(r.timeline[99], 0);
  EXPECT_EQ(r.timeline[100], 1);
  EXPECT_EQ(r.timeline[215], 3);
  EXPECT_EQ(r.timeline[235], 1);
  EXPECT_EQ(r.timeline[1008], 0);

  // Most episodes first; equal episodes by firing ticks; equal both in replay order.
  ASSERT_EQ(r.per_entity.size(), 25u);
  std::vector<std::string> order;
  for (size_t i = 0; i < 6; ++i) order.push_back(r.per_entity[i].label);
  EXPECT_EQ(order, (std::vector<std::string>{"h00", "h04", "h02", "h03", "h01", "h05"}));
  for (const BacktestEntity& e : r.per_entity) {
    EXPECT_LE(e.host_id, ids[24]) << e.label;  // the lowest host ids only
  }

  const BacktestEntity& loud = r.per_entity[0];
  EXPECT_EQ(loud.episodes, 2);
  EXPECT_EQ(loud.firing_ticks, 20);
  EXPECT_EQ(loud.worst_state, "critical");
  EXPECT_EQ(loud.worst_value, 97);  // the highest for an "above" rule
  EXPECT_EQ(loud.effective_warn, 80);
  EXPECT_EQ(loud.effective_crit, 90);
  EXPECT_EQ(r.per_entity[1].worst_state, "warning");

  const BacktestEntity& silent = r.per_entity[4];  // h01, without a series
  EXPECT_EQ(silent.host_id, ids[1]);
  EXPECT_EQ(silent.episodes, 0);
  EXPECT_EQ(silent.firing_ticks, 0);
  EXPECT_EQ(silent.worst_state, "ok");
  EXPECT_EQ(silent.worst_value, std::nullopt);
  EXPECT_EQ(silent.subkey, "");
  EXPECT_EQ(silent.size_bytes, 0);
}

TEST_F(BacktestTest, AnHourIsReplayedAtTheTick) {
  const int64_t h = host("web");
  series(h, "cpu.usage_pct", "", kNow - 3'600'000, 10'000, 361,
         [](int64_t k) { return k >= 180 && k < 240 ? 95.0 : 10.0; });
  const BacktestOptions opts{.from = kNow - 3'600'000};
  struct {
    int64_t tick;
    int64_t bucket;
    const char* note;
  } cases[] = {
      {30, 30'000, "Replayed at 30s resolution."},  // the ladder's 10 s raised to the tick
      {5, 10'000,
       "Replayed at 10s resolution rather than the 5s evaluation tick, so short spikes may be "
       "smoothed away."},
      {60, 60'000, "Replayed at 1m resolution."},
  };
  for (const auto& c : cases) {
    Result<BacktestResult> r =
        evaluator(c.tick)->Backtest({}, quickRule("cpu.usage_pct", 80, 90), opts);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->bucket_ms, c.bucket) << c.tick;
    EXPECT_EQ(r->timeline.size(), static_cast<size_t>(3'600'000 / c.bucket + 1)) << c.tick;
    EXPECT_EQ(r->total_ticks, 3'600'000 / c.bucket) << c.tick;
    EXPECT_EQ(r->note, c.note) << c.tick;
    EXPECT_EQ(r->episodes, 1) << c.tick;
  }
}

TEST_F(BacktestTest, NothingMatchesIsNoError) {
  host("web");
  model::AlertRule rule = quickRule("cpu.usage_pct", 80, 90);
  rule.scope_kind = "host";
  rule.scope_value = "elsewhere";
  Result<BacktestResult> r = evaluator()->Backtest({}, rule, {});
  ASSERT_TRUE(r) << r.error().text();
  std::string out;
  json::Writer w(out);
  WriteJSON(w, *r);
  EXPECT_EQ(out, fmt::format(
                     R"({{"from":{},"to":{},"bucket_ms":0,"matched_entities":0,)"
                     R"("sampled_entities":0,"episodes":0,"firing_ticks":0,"total_ticks":0,)"
                     R"("per_entity":null,"timeline":null,"note":"Nothing matches this rule yet, )"
                     R"(so there is no history to replay."}})",
                     kNow - kWeek, kNow));
  EXPECT_EQ(r->FiringPercent(), 0);
}

TEST_F(BacktestTest, BelowRuleOnAScaledVolume) {
  const int64_t h = host("db");
  constexpr int64_t k200GiB = 200 * 1073741824LL;
  exec(fmt::format(
      "INSERT INTO volume_current (host_id, mount, device, size_bytes, last_seen) VALUES "
      "({0}, '/data', 'sdb1', {1}, 1), ({0}, '/logs', 'sdc1', 0, 1)",
      h, k200GiB));
  // Free inodes dip to 8, 3 and 7 on /data; /logs stays clear.
  std::map<int64_t, double> dips = {{300, 8}, {301, 3}, {302, 7}};
  week(h, "fs.inodes_free_pct", "/data", 50, dips);
  week(h, "fs.inodes_free_pct", "/logs", 50, {});
  model::AlertRule below = quickRule("fs.inodes_free_pct", 10, 5);
  below.direction = "below";

  Result<BacktestResult> r = evaluator()->Backtest({}, below, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->per_entity.size(), 2u);
  const BacktestEntity& data = r->per_entity[0];
  EXPECT_EQ(data.label, "/data on db");
  EXPECT_EQ(data.subkey, "/data");
  EXPECT_EQ(data.worst_state, "critical");
  EXPECT_EQ(data.worst_value, 3);  // the lowest for a "below" rule
  EXPECT_EQ(data.size_bytes, k200GiB);
  EXPECT_EQ(data.effective_warn, 10);  // scaling off: the rule's own thresholds
  EXPECT_EQ(r->per_entity[1].label, "/logs on db");
  EXPECT_EQ(r->per_entity[1].size_bytes, 0);

  // The same volumes under a scaling usage rule: the thresholds of 200 GiB on /data only.
  week(h, "fs.used_pct", "/data", 50, {});
  week(h, "fs.used_pct", "/logs", 50, {});
  model::AlertRule usage = quickRule("fs.used_pct", 80, 90);
  usage.size_scaling_enabled = true;
  r = evaluator()->Backtest({}, usage, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->per_entity.size(), 2u);
  const ScaledThresholds want = ScaleThresholds(usage, 200);
  EXPECT_EQ(r->per_entity[0].effective_warn, want.warn);
  EXPECT_EQ(r->per_entity[0].effective_crit, want.crit);
  EXPECT_NE(want.warn, 80);
  EXPECT_EQ(r->per_entity[0].size_bytes, k200GiB);
  EXPECT_EQ(r->per_entity[1].effective_warn, 80);  // size unknown: unscaled
}

TEST_F(BacktestTest, GuardDecidesAndAMissingGuardIsNoError) {
  const int64_t guarded = host("a");
  const int64_t unguarded = host("b");
  week(guarded, "cpu.usage_pct", "", 95, {});
  week(unguarded, "cpu.usage_pct", "", 95, {});
  // The guard holds on a only in buckets 10 to 19; b has no guard series at all.
  week(guarded, "load.1", "", 0, run(10, 20, 8));
  model::AlertRule rule = quickRule("cpu.usage_pct", 80, 90);
  rule.guard_metric = "load.1";
  rule.guard_crit_threshold = 4;
  rule.guard_warn_threshold = 4;

  Result<BacktestResult> r = evaluator()->Backtest({}, rule, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->per_entity.size(), 2u);
  EXPECT_EQ(r->per_entity[0].host_id, guarded);
  EXPECT_EQ(r->per_entity[0].episodes, 1);
  EXPECT_EQ(r->per_entity[0].firing_ticks, 11);  // ten critical, one warning on the way down
  EXPECT_EQ(r->per_entity[1].host_id, unguarded);
  EXPECT_EQ(r->per_entity[1].firing_ticks, 0);  // a guarded rule never fires without its guard
}

TEST_F(BacktestTest, AGuardThatCannotBeReadIsReplayedWithout) {
  const int64_t h = host("web");
  const int64_t from = kNow - 3'600'000;
  series(h, "cpu.usage_pct", "", from, 10'000, 360, [](int64_t) { return 95.0; });
  // The guard holds all hour, one sample a second: its rows fill the partition's last leaves.
  series(h, "load.1", "", from, 1'000, 3'600, [](int64_t) { return 8.0; });
  model::AlertRule rule = quickRule("cpu.usage_pct", 80, 90);
  rule.guard_metric = "load.1";
  rule.guard_crit_threshold = 4;
  rule.guard_warn_threshold = 4;
  const BacktestOptions opts{.from = from};
  Result<BacktestResult> r = evaluator()->Backtest({}, rule, opts);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->per_entity.size(), 1u);
  EXPECT_EQ(r->per_entity[0].firing_ticks, 120);

  // Zero the last leaf of the raw partition: the guard (the higher series id) can no longer be
  // read there, the main series still can.
  Result<int64_t> guard_id = store::SeriesRegistry(*store_).SeriesID(h, "load.1", "", "");
  ASSERT_TRUE(guard_id);
  close();
  const tsdb::Tier& raw = tsdb::kTiers[0];
  const std::string part = raw.path(dir_, raw.key(from));
  int64_t page = 0;
  int64_t page_size = 0;
  {
    Result<sqlite::Conn> c = sqlite::Conn::Open(part);
    ASSERT_TRUE(c) << c.error().text();
    Result<int64_t> p = c->QueryValue<int64_t>(
        "SELECT pageno FROM dbstat WHERE name = 'metric_sample' AND pagetype = 'leaf' "
        "ORDER BY path DESC LIMIT 1");
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_GT(*p, 3);
    page = *p;
    page_size = c->QueryValue<int64_t>("PRAGMA page_size").value_or(0);
  }
  {
    std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp((page - 1) * page_size);
    const std::string zeros(static_cast<size_t>(page_size), '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.flush());
  }
  open();
  const int64_t ids[] = {*guard_id};
  ASSERT_FALSE(store_->Samples().Range(ids, from, kNow, 30'000));

  r = evaluator()->Backtest({}, rule, opts);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->per_entity.size(), 1u);
  EXPECT_EQ(r->per_entity[0].firing_ticks, 0);  // no guard values: a guarded rule never fires
  EXPECT_EQ(r->total_ticks, 120);
}

TEST_F(BacktestTest, ACancelledRequestEndsTheReads) {
  const int64_t h = host("web");
  week(h, "cpu.usage_pct", "", 10, {});
  std::stop_source src;
  src.request_stop();
  Result<BacktestResult> r =
      evaluator()->Backtest(src.get_token(), quickRule("cpu.usage_pct", 80, 90), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(tsdb::kCanceled)) << r.error().text();
}

TEST_F(BacktestTest, FromAfterToIsRefused) {
  host("web");
  Result<BacktestResult> r =
      evaluator()->Backtest({}, quickRule("cpu.usage_pct", 80, 90), {.from = kNow, .to = kNow - 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "from lies after to");
}

TEST(ShortWidthTest, Table) {
  struct {
    int64_t ms;
    const char* want;
  } cases[] = {
      {45'000, "45s"}, {90'000, "1m"},   {5'400'000, "1h"},   {10'000, "10s"},
      {59'999, "59s"}, {600'000, "10m"}, {86'400'000, "24h"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortWidth(c.ms), c.want) << c.ms;
}

TEST(BacktestJSONTest, EntityWithAndWithoutValues) {
  BacktestEntity e;
  e.label = "/data on db";
  e.host_id = 3;
  e.subkey = "/data";
  e.episodes = 2;
  e.firing_ticks = 5;
  e.worst_state = "critical";
  e.worst_value = 97.5;
  e.effective_crit = 90;
  e.size_bytes = 1024;
  std::string out;
  json::Writer w(out);
  WriteJSON(w, e);
  EXPECT_EQ(out,
            R"({"label":"/data on db","host_id":3,"subkey":"/data","episodes":2,"firing_ticks":5,)"
            R"("worst_state":"critical","worst_value":97.5,"effective_warn":null,)"
            R"("effective_crit":90,"size_bytes":1024})");
}

}  // namespace
}  // namespace quillfern::alert
