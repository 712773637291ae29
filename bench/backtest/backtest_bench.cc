// The rule backtest of the rule editor's preview over a real data directory: -hosts hosts, each
// with a CPU series and a filesystem series on "/" holding one sample every -interval seconds
// for the last 7 days (a random walk with a fixed seed, so runs compare), and
// Evaluator::Backtest timed -runs times for each of the preview's spans of 1, 7 and 30 days
// with the default limits (25 entities, about 2000 buckets each), for a host rule (the shipped
// CPU thresholds) and for a volume rule with size scaling and a guard metric.
//
// Reported per rule and span: the bucket width, the entities replayed, the buckets decided and
// the wall time (p50 and max).
//
// Usage: backtest_bench [-hosts N] [-interval S] [-runs R] [-dir D]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/must.h"
#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/flag/flag.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"

namespace {

namespace alert = quillfern::alert;
namespace bench = quillfern::bench;
namespace model = quillfern::model;
namespace store = quillfern::store;
namespace tsdb = quillfern::tsdb;
using Steady = std::chrono::steady_clock;
using bench::Check;
using bench::Die;
using bench::Must;

constexpr int64_t kDayMS = 86'400'000;
// 2024-03-07T00:00:00Z.
constexpr int64_t kNowMS = 1'709'769'600'000;

struct Config {
  int64_t hosts = 40;
  int64_t interval = 30;
  int64_t runs = 5;
  std::string dir;
};

Config parse(int argc, char** argv) {
  Config c;
  quillfern::flag::FlagSet fs("backtest_bench");
  fs.Int64Var(c.hosts, "hosts", c.hosts, "hosts, each with a CPU and a filesystem series");
  fs.Int64Var(c.interval, "interval", c.interval, "seconds between the stored samples");
  fs.Int64Var(c.runs, "runs", c.runs, "backtests timed per rule and span");
  fs.StringVar(c.dir, "dir", "", "data directory (default: a fresh one under /tmp, removed)");
  bench::ParseFlags(fs, "backtest_bench", argc, argv);
  if (c.hosts < 1 || c.interval < 1 || c.runs < 1) {
    Die("need hosts, interval and runs of 1 or more");
  }
  return c;
}

// A week of one series: a random walk between 0 and 100 around start.
void fillWeek(store::Store& s, int64_t series, int64_t interval_ms, double start,
              std::mt19937_64& rng) {
  std::normal_distribution<double> step(0, 1.5);
  std::vector<tsdb::Sample> batch;
  batch.reserve(20'000);
  double v = start;
  for (int64_t ts = kNowMS - 7 * kDayMS; ts <= kNowMS; ts += interval_ms) {
    v = std::clamp(v + step(rng), 0.0, 100.0);
    batch.push_back({series, ts, v});
    if (batch.size() == 20'000) {
      Check(s.Samples().Write(std::move(batch)), "write samples");
      batch.clear();
      batch.reserve(20'000);
    }
  }
  Check(s.Samples().Write(std::move(batch)), "write samples");
}

model::AlertRule cpuRule() {
  model::AlertRule r;
  r.id = 1;
  r.name = "CPU usage";
  r.metric = "cpu.usage_pct";
  r.samples = 10;
  r.violating_samples = 6;
  r.dealerting_samples = 5;
  r.warn_threshold = 85;
  r.warn_recovery = 80;
  r.crit_threshold = 95;
  r.crit_recovery = 90;
  r.no_data_policy = "ignore";
  return r;
}

model::AlertRule volumeRule() {
  model::AlertRule r = cpuRule();
  r.id = 2;
  r.name = "Filesystem usage";
  r.metric = "fs.used_pct";
  r.samples = 5;
  r.violating_samples = 3;
  r.warn_threshold = 80;
  r.warn_recovery = 75;
  r.crit_threshold = 90;
  r.crit_recovery = 85;
  r.size_scaling_enabled = true;
  r.guard_metric = "cpu.usage_pct";
  r.guard_warn_threshold = 10;
  return r;
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Config c = parse(argc, argv);
  const bool own_dir = c.dir.empty();
  const std::string dir = own_dir ? bench::TempDir("qf-backtest-bench") : c.dir;
  quillfern::FakeClock clock(quillfern::FakeClock::FromMS(kNowMS));
  {
    store::OpenOptions opts;
    opts.dir = dir;
    opts.clock = &clock;
    std::unique_ptr<store::Store> s = Must(store::Store::Open(opts), "open store");
    store::Hosts hosts(*s);
    store::SeriesRegistry registry(*s);
    std::mt19937_64 rng(42);
    const auto fill_started = Steady::now();
    for (int64_t h = 0; h < c.hosts; ++h) {
      const int64_t id =
          Must(hosts.CreateHost(fmt::format("host-{:04}", h)), "create host").host.id;
      const store::SeriesRef refs[] = {{"cpu.usage_pct", "", "percent"},
                                       {"fs.used_pct", "/", "percent"}};
      const std::vector<int64_t> ids = Must(registry.SeriesIDs(id, refs), "register series");
      fillWeek(*s, ids[0], c.interval * 1000, 60, rng);
      fillWeek(*s, ids[1], c.interval * 1000, 70, rng);
    }
    fmt::print("filled {} hosts x 2 series, a sample every {} s for 7 days, in {:.1f} s\n", c.hosts,
               c.interval, ms(Steady::now() - fill_started) / 1000);

    auto evaluator = alert::NewEvaluator(*s, &clock, nullptr, 30, [](std::string_view) {});
    const model::AlertRule rules[] = {cpuRule(), volumeRule()};
    for (const model::AlertRule& rule : rules) {
      for (const int64_t days : {1, 7, 30}) {
        const alert::BacktestOptions opts{.from = kNowMS - days * kDayMS};
        std::vector<double> times;
        alert::BacktestResult last;
        for (int64_t run = 0; run < c.runs; ++run) {
          const auto started = Steady::now();
          last = Must(evaluator->Backtest({}, rule, opts), "backtest");
          times.push_back(ms(Steady::now() - started));
        }
        std::sort(times.begin(), times.end());
        fmt::print(
            "{:<17} {:>2} days: bucket {:>7} ms, {} of {} entities, {} buckets decided: "
            "p50 {:.1f} ms, max {:.1f} ms\n",
            rule.name, days, last.bucket_ms, last.sampled_entities, last.matched_entities,
            last.total_ticks, times[times.size() / 2], times.back());
      }
    }
    evaluator.reset();
    Check(s->Close(), "close store");
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
