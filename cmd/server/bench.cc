// "bench": timed fleet-wide writes into every series of the Store, then timed chart queries of
// the first host over four windows.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cmd/server/tools.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/series.h"

namespace quillfern::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Times a store in two parts, writing and then charting. runBench parses the flags, opens the
// store and hands it to benchStore, which gathers the series of each host, writes one sample per
// series for every tick, then repeats the chart query of the first host over each window. Each
// clock interval encloses a single store call, so building batches and printing stay out of the
// figures. The samples written are not removed afterwards. A failed listing, write or query ends
// the run with status 1.
constexpr int64_t kTickMS = 30'000;
constexpr int64_t kDayMS = 86'400'000;

struct Window {
  const char* label;
  int64_t ms;
};
// Each span is counted back from one shared end time; 7d, for example, is 7 * 86'400'000 =
// 604'800'000 ms.
constexpr Window kWindows[] = {
    {"1h", 3'600'000}, {"24h", 86'400'000}, {"7d", 604'800'000}, {"30d", 2'592'000'000}};

// Fractional, so that a 250 ms write gives 0.25 and can serve as the divisor of a rate.
double seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The timed parts, on an open Store; the exit status.
int benchStore(store::Store& st, int64_t ticks, int64_t runs, int64_t points) {
  Result<std::vector<model::Host>> hosts = store::Hosts(st).ListHosts();
  // An empty list has to stop here too: the code below divides by the number of hosts and takes
  // the first one. error() is read only when the listing failed.
  if (!hosts || hosts->empty()) {
    toolLogf(
        "quillfern-server: bench: no hosts to benchmark ({}) \u2014 run `quillfern-server "
        "seed` first",
        hosts ? "none" : hosts.error().text());
    return 1;
  }
  // Kept in the order of hosts, so series.front() belongs to hosts->front(); the query heading
  // relies on that.
  std::vector<std::vector<store::Series>> series;
  size_t n = 0;
  for (const model::Host& h : *hosts) {
    Result<std::vector<store::Series>> s = store::SeriesRegistry(st).ListSeries(h.id);
    if (!s) {
      toolLogf("quillfern-server: bench: {}", s.error().text());
      return 1;
    }
    // Counted before the move empties the list. n is also the size of each batch written below.
    n += s->size();
    series.push_back(std::move(*s));
  }
  fmt::print("fleet: {} hosts, {} series ({:.1f} per host)\n", hosts->size(), n,
             static_cast<double>(n) / static_cast<double>(hosts->size()));

  fmt::print("\nwriting {} fleet-wide ticks\n", ticks);
  // The ticks start after the newest sample already stored (a seeded store holds one up to an
  // interval ahead of now), so that every tick adds samples instead of replacing some.
  int64_t t0 = st.NowMS() / 1000 * 1000;
  {
    std::vector<int64_t> ids;
    ids.reserve(n);
    for (const std::vector<store::Series>& host : series) {
      for (const store::Series& s : host) ids.push_back(s.id);
    }
    // The search runs a day to either side of the clock, because a stored sample may lie ahead of
    // it.
    Result<std::map<int64_t, tsdb::Bucket>> latest =
        st.Samples().Latest(ids, t0 - kDayMS, t0 + kDayMS);
    if (!latest) {
      toolLogf("quillfern-server: bench: latest: {}", latest.error().text());
      return 1;
    }
    // One start serves all series, set by the newest sample of any. A sample at 1'000'900 gives
    // 1'000'000 + 30'000 = 1'030'000; rounding down loses at most 999 ms, so the result is still
    // later than the sample.
    for (const auto& [id, b] : *latest) t0 = std::max(t0, b.ts / 1000 * 1000 + kTickMS);
  }
  nanoseconds slowest{}, sum{};
  std::vector<tsdb::Sample> batch;
  for (int64_t k = 0; k < ticks; ++k) {
    batch.clear();
    batch.reserve(n);
    for (const std::vector<store::Series>& host : series) {
      for (size_t j = 0; j < host.size(); ++j) {
        // Repeatable values from 0.5 to 99.5 that differ between neighbouring series and ticks: j
        // = 2, k = 1 gives (14 + 13) % 100 + 0.5 = 27.5.
        const auto v = static_cast<double>((7 * static_cast<int64_t>(j) + 13 * k) % 100) + 0.5;
        batch.push_back({host[j].id, t0 + k * kTickMS, v});
      }
    }
    // Taken now because the write below moves the batch away.
    const size_t size = batch.size();
    const Clock::time_point start = Clock::now();
    Status w = st.Samples().Write(std::move(batch));
    const nanoseconds took = Clock::now() - start;
    if (!w) {
      toolLogf("quillfern-server: bench: write: {}", w.error().text());
      return 1;
    }
    fmt::print("  tick {}: {:>6} samples in {:>8}  ({:.0f} samples/sec)\n", k + 1, size,
               roundedDuration(took, std::chrono::milliseconds(1)),
               static_cast<double>(size) / seconds(took));
    slowest = std::max(slowest, took);
    sum += took;
    batch = {};
  }
  // runBench has refused counts below 1, so neither this division nor the one by runs can be by
  // zero.
  const nanoseconds mean = sum / ticks;
  fmt::print("  mean {}, slowest {}, {:.0f} samples/sec sustained\n",
             roundedDuration(mean, std::chrono::milliseconds(1)),
             roundedDuration(slowest, std::chrono::milliseconds(1)),
             static_cast<double>(n) / seconds(mean));

  const model::Host& first = hosts->front();
  fmt::print("\nrange query for {} ({} series)\n", first.hostname, series.front().size());
  // Read once, so that all windows and runs end at the same instant.
  const int64_t now = st.NowMS();
  store::HostQueries queries(st);
  for (const Window& win : kWindows) {
    // best starts at the largest duration so that the first run replaces it.
    nanoseconds best = nanoseconds::max(), worst{}, total{};
    store::ChartData last;
    for (int64_t i = 0; i < runs; ++i) {
      const Clock::time_point start = Clock::now();
      Result<store::ChartData> d = queries.HostChartData({}, first.id, now - win.ms, now, points);
      const nanoseconds took = Clock::now() - start;
      if (!d) {
        toolLogf("quillfern-server: bench: query: {}", d.error().text());
        return 1;
      }
      best = std::min(best, took);
      worst = std::max(worst, took);
      total += took;
      // Kept for the row count and tier printed after the runs; the move happens once the time is
      // taken.
      last = std::move(*d);
    }
    const size_t rows =
        last.scalar.size() + last.disk.size() + last.io.size() + last.network.size();
    constexpr std::chrono::microseconds kUs(1);
    fmt::print("  {:<4} tier={:<4} bucket={:>5}s  rows={:>5}  best={:>8} mean={:>8} worst={:>8}\n",
               win.label, last.resolution, last.bucket_ms / 1000, rows, roundedDuration(best, kUs),
               roundedDuration(total / runs, kUs), roundedDuration(worst, kUs));
  }

  // A failed checkpoint is logged but leaves the status at 0, since the measurements are already
  // printed.
  if (Status cp = st.Samples().Checkpoint(); !cp) {
    toolLogf("quillfern-server: bench: checkpoint: {}", cp.error().text());
  }
  printUsage(st);
  return 0;
}

}  // namespace

int runBench(std::span<const std::string> args) {
  flag::FlagSet fs("bench");
  std::string config_path, data_dir;
  int64_t ticks = 0, runs = 0, points = 0;
  fs.StringVar(config_path, "config", kDefaultConfig, "path to config file");
  fs.StringVar(data_dir, "data-dir", "", "read here instead of reading the config file");
  fs.Int64Var(ticks, "ticks", 3, "how many fleet-wide ticks to write");
  fs.Int64Var(runs, "query-runs", 5, "how many times to run each range query");
  fs.Int64Var(points, "points", 400, "target points per series for range queries");
  if (std::optional<int> status = parseFlags(fs, args)) return *status;
  // A mean over no measurement has no value: both counts are refused like a bad value.
  if (ticks < 1) {
    return refuseFlag(
        fs, fmt::format("invalid value \"{}\" for flag -ticks: must be at least 1", ticks));
  }
  if (runs < 1) {
    return refuseFlag(
        fs, fmt::format("invalid value \"{}\" for flag -query-runs: must be at least 1", runs));
  }

  Result<ToolStore> t = openStoreForTool(config_path, data_dir);
  if (!t) {
    toolLogf("quillfern-server: bench: {}", t.error().text());
    return 1;
  }
  // The status is held until the store is closed, so a failed benchmark closes it as well.
  const int status = benchStore(*t->store, ticks, runs, points);
  (void)t->store->Close();
  return status;
}

}  // namespace quillfern::cmd
