// Snapshot ingest throughput: N simulated hosts each push a realistic snapshot (16 cores,
// 3 mounts, 2 interfaces, 20 processes; 57 samples) through Store::InsertSnapshot from several
// threads, round after round at a 10-second spacing, on a real data directory whose partitions
// hold hours of history, as a server that has been running for a while has.
//
// Flow: the hosts are made and a first round registers every series (reported on its own); the
// store is closed, the partitions of every tier are filled with --fill-hours of history of every
// series (bench/common/fill.h; 0 leaves them as the first round left them, today's empty-file
// figure) and the store is opened again; one round absorbs the empty series-id cache of the
// reopened store (reported on its own); then the measured rounds. Reported for them: snapshots
// and samples per second, p50/p99/max latency of one InsertSnapshot, process CPU time and cores
// used, and resident memory; and the first round's rate against theirs. Then, as before, the
// first round after a restart and the samples written straight to the time-series store. Last,
// with the store closed, the floors of the file format at the same fill and series count: bare
// inserts into the raw partition and bare upserts into the 1m, 5m and 1h partitions, one sample
// per series per tick (3 ticks, and at least 200,000 rows) in key order, later than anything
// written, one prepared statement, transactions of min(20,000, series) rows; and the ratio of the
// store's samples per second to the slowest floor's.
//
// Every sample lies in one UTC day (2024-03-07, also the first day of a 1m week), so each tier
// has one partition: the rounds start at 00:00 plus the fill hours.
//
// The filled partitions are kept as a template in --fill-cache (default
// /var/tmp/qf-bench-fill-cache; "" for none), so a second run of the same fleet and hours copies
// them instead of filling again. The data directory is removed at the end unless --dir is given.
//
// Usage: ingest_bench [--hosts N] [--threads T] [--rounds R] [--fill-hours H] [--fill-cache DIR]
//                     [--dir D]
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/fill.h"
#include "bench/common/proc.h"
#include "bench/common/snapshot.h"
#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/ingest.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "internal/server/tsdb/partition.h"
#include "internal/server/tsdb/tier.h"
#include "pkg/metrics/snapshot.h"

namespace {

using quillfern::Result;
using quillfern::Status;
namespace store = quillfern::store;
namespace model = quillfern::model;
using quillfern::FakeClock;
namespace metrics = quillfern::metrics;
namespace tsdb = quillfern::tsdb;
namespace sqlite = quillfern::sqlite;
namespace bench = quillfern::bench;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStepMS = bench::kFillStepMS;
constexpr int64_t kHourMS = 3'600'000;
// The one day of every sample: a Thursday, so that its 1m week begins with it.
constexpr int64_t kDayMS = 1'709'769'600'000;  // 2024-03-07T00:00:00Z
// The store's clock stands still at the day's last millisecond; every round is stamped before.
constexpr int64_t kNowMS = kDayMS + tsdb::kDayMS - 1;
constexpr size_t kFloorBatch = 20'000;
// Each floor writes at least this many rows and ticks (more ticks for a small fleet).
constexpr int64_t kFloorMinRows = 200'000;
constexpr int64_t kFloorMinTicks = 3;
constexpr int kMaxFillHours = 23;

struct Config {
  int hosts = 2000;
  int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  int rounds = 10;
  int fill_hours = 6;
  std::string fill_cache = "/var/tmp/qf-bench-fill-cache";
  std::string dir;
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "ingest_bench: {}\n", what);
  std::exit(1);
}

Config parse(int argc, char** argv) {
  Config c;
  const char* usage =
      "usage: ingest_bench [--hosts N] [--threads T] [--rounds R] [--fill-hours H] "
      "[--fill-cache DIR] [--dir D]";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--hosts") {
      c.hosts = std::stoi(value());
    } else if (a == "--threads") {
      c.threads = std::stoi(value());
    } else if (a == "--rounds") {
      c.rounds = std::stoi(value());
    } else if (a == "--fill-hours") {
      c.fill_hours = std::stoi(value());
    } else if (a == "--fill-cache") {
      c.fill_cache = value();
    } else if (a == "--dir") {
      c.dir = value();
    } else if (a == "-h" || a == "--help") {
      fmt::print("{}\n", usage);
      std::exit(0);
    } else {
      die("unknown argument " + a + " (" + usage + ")");
    }
  }
  if (c.hosts < 1 || c.threads < 1 || c.rounds < 1) die("counts must be at least 1");
  if (c.fill_hours < 0 || c.fill_hours > kMaxFillHours) {
    die(fmt::format("--fill-hours must lie in 0..{} (the fill and the rounds share one day)",
                    kMaxFillHours));
  }
  return c;
}

struct RoundStats {
  double seconds = 0;
  double cpu_seconds = 0;
  std::vector<double> latencies_us;
  int64_t errors = 0;
};

// Runs fn(host index) for every host from the threads, hosts handed out one at a time.
template <class F>
RoundStats runRound(const Config& c, F&& fn) {
  RoundStats out;
  std::atomic<int> next{0};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<double>> lat(c.threads);
  const double cpu0 = bench::CPUSeconds();
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(c.threads));
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int h = next++; h < c.hosts; h = next++) {
          const auto t0 = Clock::now();
          if (!fn(h)) errors++;
          lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu_seconds = bench::CPUSeconds() - cpu0;
  for (auto& l : lat) out.latencies_us.insert(out.latencies_us.end(), l.begin(), l.end());
  out.errors = errors;
  return out;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void report(const char* what, int64_t snapshots, double seconds, std::vector<double>& lat,
            int64_t errors, const std::string& tail = "") {
  fmt::print(
      "{:<34} {:>9.0f} snapshots/s {:>10.0f} samples/s   p50 {:>7.0f} us  p99 {:>7.0f} us"
      "  max {:>7.0f} us  errors {}{}\n",
      what, static_cast<double>(snapshots) / seconds,
      static_cast<double>(snapshots * bench::kSamplesPerSnapshot) / seconds, percentile(lat, 0.50),
      percentile(lat, 0.99), percentile(lat, 1.0), errors, tail);
}

FakeClock& storeClock() {
  static FakeClock clock(FakeClock::FromMS(kNowMS));
  return clock;
}

std::unique_ptr<store::Store> openStore(const std::string& dir) {
  store::OpenOptions o;
  o.dir = dir;
  o.clock = &storeClock();
  o.log = [](std::string_view) {};
  Result<std::unique_ptr<store::Store>> s = store::Store::Open(std::move(o));
  if (!s) die("open store: " + s.error().text());
  return std::move(*s);
}

void printPartitions(const char* when, const std::string& data_dir) {
  bench::TierBytes b = bench::PartitionBytes(data_dir);
  std::string per;
  for (size_t i = 0; i < tsdb::kTiers.size(); ++i) {
    per += fmt::format("{}{} {} ({} files)", i == 0 ? "" : ", ", tsdb::kTiers[i].name,
                       bench::FormatBytes(b.bytes[i]), b.files[i]);
  }
  fmt::print("partitions on disk {}: {} ({} bytes): {}\n", when, bench::FormatBytes(b.total()),
             b.total(), per);
}

// ---- The floors of the file format ----

struct Floor {
  std::string tier;
  int64_t rows = 0;
  int64_t transactions = 0;
  double seconds = 0;
  double rate() const { return static_cast<double>(rows) / seconds; }
};

// The floor of the file format in tier t: one sample per series per tick from first_ts on, for
// ticks ticks, in key order, batch rows per transaction, one prepared statement reused, on a
// partition opened by the store's own code (its pragmas, its table). batch is at most the number
// of series, so no transaction holds two samples of one series, as no round of the store can. A
// raw sample is a bare insert, a rollup one the writer's upsert into its bucket. The values are
// the fill's and every tier gets the same samples, so the tiers stay consistent with each other.
Floor runFloor(const std::string& data_dir, const tsdb::Tier& t, const std::vector<int64_t>& ids,
               int64_t first_ts, int64_t ticks, size_t batch) {
  if (batch < 1 || batch > ids.size()) die("a floor batch must lie in 1..series");
  std::vector<std::vector<tsdb::Sample>> batches(1);
  for (int64_t k = 0; k < ticks; ++k) {
    const int64_t ts = first_ts + k * kStepMS;
    for (int64_t id : ids) {
      if (batches.back().size() == batch) batches.emplace_back();
      batches.back().push_back({id, ts, bench::FillValue(id, ts)});
    }
  }
  // A batch that spans two ticks holds distinct series: key order is series order.
  for (auto& b : batches) {
    std::sort(b.begin(), b.end(), [](const tsdb::Sample& x, const tsdb::Sample& y) {
      return x.series_id < y.series_id;
    });
  }
  const std::string key = t.key(first_ts);
  if (t.key(first_ts + (ticks - 1) * kStepMS) != key) die("a floor crosses a partition");
  Result<sqlite::Conn> conn = tsdb::createPartition(t, data_dir, key, {});
  if (!conn) die("floor: " + conn.error().text());
  Result<sqlite::Stmt> stmt =
      conn->Prepare(t.isRaw() ? std::string(bench::kInsertRawSQL) : bench::RollupUpsertSQL(t));
  if (!stmt) die("floor: " + stmt.error().text());
  Floor f;
  f.tier = std::string(t.name);
  auto run = [&](auto&&... args) {
    if (Status st = stmt->Bind(args...); !st) die("floor bind: " + st.error().text());
    if (Result<int64_t> r = stmt->Run(); !r) die("floor " + f.tier + ": " + r.error().text());
  };
  const auto t0 = Clock::now();
  for (const auto& b : batches) {
    Result<sqlite::Tx> tx = sqlite::Tx::Begin(*conn);
    if (!tx) die("floor begin: " + tx.error().text());
    for (const tsdb::Sample& s : b) {
      if (t.isRaw()) {
        run(s.series_id, s.ts, s.value);
      } else {
        run(s.series_id, s.ts - tsdb::mod(s.ts, t.step_ms), s.value, s.value, s.value, int64_t{1});
      }
    }
    if (Status st = tx->Commit(); !st) die("floor commit: " + st.error().text());
    f.rows += static_cast<int64_t>(b.size());
    ++f.transactions;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stmt = sqlite::Stmt();
  if (Status st = conn->Close(); !st) die("floor close: " + st.error().text());
  return f;
}

// Runs the floor of every tier and prints them, the slowest, and the ratio of the store's rate
// (samples per second) to it.
void runFloors(const std::vector<int64_t>& series, const std::string& data, int64_t first_ts,
               int64_t ticks, double store_samples_per_s, int fill_hours) {
  const size_t batch = std::min(kFloorBatch, series.size());
  const auto per_snapshot = static_cast<double>(bench::kSamplesPerSnapshot);
  fmt::print(
      "floors: {} series, {} ticks from {}, one sample per series per tick in key order, {} "
      "rows per transaction, at {} h fill\n",
      series.size(), ticks, bench::FormatUTC(first_ts), batch, fill_hours);
  std::vector<Floor> floors;
  for (const tsdb::Tier& t : tsdb::kTiers) {
    floors.push_back(runFloor(data, t, series, first_ts, ticks, batch));
    const Floor& f = floors.back();
    fmt::print(
        "floor {:<3} {:>10.0f} samples/s = {:>7.0f} snapshots/s ({} rows, {} transactions, "
        "{:.2f} s, {})\n",
        f.tier, f.rate(), f.rate() / per_snapshot, f.rows, f.transactions, f.seconds,
        t.isRaw() ? "insert into metric_sample" : fmt::format("upsert into {}", t.table));
  }
  const Floor& slowest =
      *std::min_element(floors.begin(), floors.end(),
                        [](const Floor& a, const Floor& b) { return a.rate() < b.rate(); });
  fmt::print(
      "ratio InsertSnapshot / slowest floor ({}): {:.3f} ({:.0f} / {:.0f} samples/s, {} h fill)\n",
      slowest.tier, store_samples_per_s / slowest.rate(), store_samples_per_s, slowest.rate(),
      fill_hours);
}

// A spread of up to n of the ids, for the consistency check.
std::vector<int64_t> spread(const std::vector<int64_t>& ids, size_t n) {
  std::vector<int64_t> out;
  if (ids.empty()) return out;
  const size_t step = std::max<size_t>(1, ids.size() / n);
  for (size_t i = 0; i < ids.size(); i += step) out.push_back(ids[i]);
  if (out.back() != ids.back()) out.push_back(ids.back());
  return out;
}

void checkConsistent(const char* when, const std::string& data_dir, const std::vector<int64_t>& ids,
                     int64_t from, int64_t to) {
  std::vector<int64_t> some = spread(ids, 100);
  Result<bench::RollupCheck> check = bench::CheckRollups(data_dir, some, from, to);
  if (!check) die(fmt::format("check {}: {}", when, check.error().text()));
  fmt::print("rollup check {}: {} series, {} buckets from {} to {}: {} mismatches\n", when,
             check->series, check->buckets, bench::FormatUTC(from), bench::FormatUTC(to),
             check->mismatches);
  for (const std::string& e : check->examples) fmt::print("  mismatch: {}\n", e);
  if (check->mismatches != 0) die("the rollups do not match the raw samples");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, through a pipe too
  Config c = parse(argc, argv);
  std::string root = c.dir;
  bool own_dir = false;
  if (root.empty()) {
    char tmpl[] = "/var/tmp/qf-ingest-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    root = tmpl;
    own_dir = true;
  }
  const std::string data = root + "/data";
  const bool fill = c.fill_hours > 0;

  // The timeline, in ticks of 10 s from the first round: first round, (after a fill) the round
  // that warms the reopened store, the measured rounds, the round after a restart, the
  // time-series write alone, then the floors.
  const int64_t t0 = kDayMS + std::max(1, c.fill_hours) * kHourMS;
  const int64_t first_measured = fill ? 2 : 1;
  const int64_t restart_tick = first_measured + c.rounds;
  const int64_t direct_tick = restart_tick + 1;
  const int64_t floor_tick = direct_tick + c.rounds;
  auto stamp = [&](int64_t tick) { return t0 + tick * kStepMS; };
  // The floors write a few ticks, and more for a small fleet, within the day.
  const int64_t series_per_tick = int64_t{c.hosts} * bench::kSamplesPerSnapshot;
  const int64_t floor_ticks =
      std::max(kFloorMinTicks, (kFloorMinRows + series_per_tick - 1) / series_per_tick);
  if (stamp(floor_tick + floor_ticks) > kNowMS) {
    die(fmt::format(
        "{} rounds after {} h of history do not fit in one day: lower --rounds or --fill-hours",
        c.rounds, c.fill_hours));
  }
  const int64_t series_count = int64_t{c.hosts} * bench::kSamplesPerSnapshot;
  fmt::print(
      "ingest_bench: {} hosts ({} series, {} samples per snapshot), {} threads, {} measured "
      "rounds, {} h of history, data in {}\n",
      c.hosts, series_count, bench::kSamplesPerSnapshot, c.threads, c.rounds, c.fill_hours, root);
  if (fill) {
    const int64_t need =
        bench::FillBytesEstimate(series_count, c.fill_hours) * (c.fill_cache.empty() ? 1 : 2);
    const int64_t free = bench::FreeBytes(std::filesystem::path(root).string());
    fmt::print("disk: the fill needs about {}{}, {} free under {}\n", bench::FormatBytes(need),
               c.fill_cache.empty() ? "" : " (twice, with the cache)", bench::FormatBytes(free),
               root);
    if (free >= 0 && free < need + (int64_t{2} << 30)) {
      die("not enough free disk for the fill (2 GB kept spare): fewer hosts or hours");
    }
  }

  std::unique_ptr<store::Store> s = openStore(data);
  std::vector<int64_t> host_ids;
  for (int h = 0; h < c.hosts; ++h) {
    Result<model::CreatedHost> created = store::Hosts(*s).CreateHost(fmt::format("host-{:05}", h));
    if (!created) die("create host: " + created.error().text());
    host_ids.push_back(created->host.id);
  }
  // Snapshots are built before the clock starts: decoding is the route's work, not the store's.
  auto build = [&](int64_t tick) {
    std::vector<metrics::Snapshot> out;
    out.reserve(host_ids.size());
    for (int h = 0; h < c.hosts; ++h)
      out.push_back(bench::RealisticSnapshot(h, static_cast<int>(tick), stamp(tick)));
    return out;
  };
  auto ingest = [&](const std::vector<metrics::Snapshot>& round) {
    return [&](int h) {
      Status st = store::Ingest(*s).InsertSnapshot({}, host_ids[h], round[h]);
      if (!st) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) fmt::print(stderr, "ingest: {}\n", st.error().text());
      }
      return st.has_value();
    };
  };
  auto allSeries = [&] {
    std::vector<int64_t> ids;
    for (int64_t h : host_ids) {
      Result<std::vector<store::Series>> list = store::SeriesRegistry(*s).ListSeries(h);
      if (!list) die("list series: " + list.error().text());
      for (const store::Series& x : *list) ids.push_back(x.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };

  // Round 0 registers every series.
  double first_rate = 0;
  {
    std::vector<metrics::Snapshot> round = build(0);
    RoundStats first = runRound(c, ingest(round));
    report("first round (registers series)", c.hosts, first.seconds, first.latencies_us,
           first.errors);
    first_rate = c.hosts / first.seconds;
  }
  const std::vector<int64_t> series = allSeries();
  if (static_cast<int64_t>(series.size()) != series_count) {
    fmt::print("note: {} series registered, {} expected\n", series.size(), series_count);
  }

  if (fill) {
    if (Status closed = s->Close(); !closed) die("close: " + closed.error().text());
    s.reset();
    bench::FillOptions fo;
    fo.data_dir = data;
    fo.series = series;
    fo.end_ms = t0;
    fo.hours = c.fill_hours;
    fo.cache_dir = c.fill_cache;
    fo.cache_label = fmt::format("ingest-{}hosts", c.hosts);
    fo.log = [](std::string_view line) {
      fmt::print("{}\n", line);
      std::fflush(stdout);
    };
    Result<bench::FillReport> r = bench::Fill(fo);
    if (!r) die(r.error().text());
    for (const bench::TierFill& t : r->tiers) {
      fmt::print("fill tier {}: {} rows in {}, {} kept, {:.1f} s, {} on disk\n", t.tier, t.rows,
                 fmt::join(t.keys, " "), t.kept, t.seconds, bench::FormatBytes(t.bytes));
    }
    fmt::print(
        "fill: {} h of history for {} series from {} to {}: {} rows in {:.1f} s ({:.0f} rows/s), "
        "{} ({} bytes) on disk{}\n",
        c.fill_hours, series.size(), bench::FormatUTC(t0 - c.fill_hours * kHourMS),
        bench::FormatUTC(t0), r->rows, r->seconds, static_cast<double>(r->rows) / r->seconds,
        bench::FormatBytes(r->bytes), r->bytes,
        r->cache_path.empty()
            ? ""
            : fmt::format(", {} the cache {}", r->from_cache ? "copied from" : "kept in",
                          r->cache_path));
    checkConsistent("after the fill", data, series, t0 - c.fill_hours * kHourMS, t0 + kHourMS);
    s = openStore(data);
    // The reopened store has an empty series-id cache: one round finds every series again.
    std::vector<metrics::Snapshot> round = build(1);
    RoundStats st = runRound(c, ingest(round));
    report("first round after the fill", c.hosts, st.seconds, st.latencies_us, st.errors,
           "  (store reopened)");
  }

  std::vector<double> lat;
  double seconds = 0;
  double cpu = 0;
  int64_t errors = 0;
  const bool peak_reset = bench::ResetPeakRss();
  for (int64_t r = first_measured; r < restart_tick; ++r) {
    std::vector<metrics::Snapshot> round = build(r);
    RoundStats st = runRound(c, ingest(round));
    seconds += st.seconds;
    cpu += st.cpu_seconds;
    errors += st.errors;
    lat.insert(lat.end(), st.latencies_us.begin(), st.latencies_us.end());
  }
  const bench::Rss after_ingest = bench::ReadRss();
  report("InsertSnapshot", static_cast<int64_t>(c.hosts) * c.rounds, seconds, lat, errors,
         fmt::format("  at {} h fill", c.fill_hours));
  const double store_rate = static_cast<double>(c.hosts) * c.rounds / seconds;
  fmt::print("first round / steady state: {:.3f} ({:.0f} / {:.0f} snapshots/s)\n",
             first_rate / store_rate, first_rate, store_rate);
  fmt::print("cpu over the measured rounds: {:.2f} s user+sys in {:.2f} s: {:.2f} cores\n", cpu,
             seconds, cpu / seconds);
  fmt::print("memory over the measured rounds: resident {:.1f} MiB at the end, peak {:.1f} MiB{}\n",
             static_cast<double>(after_ingest.now_kb) / 1024,
             static_cast<double>(after_ingest.peak_kb) / 1024,
             peak_reset ? "" : " (the peak since start: it could not be reset)");

  // A restart empties the series-id cache; the first round after it finds every series again.
  {
    Status closed = s->Close();
    if (!closed) die("close: " + closed.error().text());
    s = openStore(data);
    std::vector<metrics::Snapshot> round = build(restart_tick);
    RoundStats st = runRound(c, ingest(round));
    report("first round after a restart", c.hosts, st.seconds, st.latencies_us, st.errors);
  }

  // The same samples straight into the time-series store, one request per snapshot.
  {
    std::vector<std::vector<int64_t>> per_host(c.hosts);
    for (int h = 0; h < c.hosts; ++h) {
      Result<std::vector<store::Series>> list = store::SeriesRegistry(*s).ListSeries(host_ids[h]);
      if (!list) die("list series: " + list.error().text());
      for (const store::Series& x : *list) per_host[h].push_back(x.id);
    }
    std::vector<double> tlat;
    double tsec = 0;
    for (int r = 0; r < c.rounds; ++r) {
      const int64_t ts = stamp(direct_tick + r);
      RoundStats st = runRound(c, [&](int h) {
        std::vector<tsdb::Sample> samples;
        samples.reserve(per_host[h].size());
        for (int64_t id : per_host[h]) samples.push_back({id, ts, static_cast<double>(h + r)});
        return s->Samples().Write(std::move(samples)).has_value();
      });
      tsec += st.seconds;
      tlat.insert(tlat.end(), st.latencies_us.begin(), st.latencies_us.end());
    }
    report("floor: time-series write alone", static_cast<int64_t>(c.hosts) * c.rounds, tsec, tlat,
           0);
  }
  if (Status closed = s->Close(); !closed) die("close: " + closed.error().text());
  s.reset();

  // The floors of the file format, with the store closed, on the same partitions.
  runFloors(series, data, stamp(floor_tick), floor_ticks,
            store_rate * static_cast<double>(bench::kSamplesPerSnapshot), c.fill_hours);
  checkConsistent("at the end", data, series, t0 - c.fill_hours * kHourMS,
                  stamp(floor_tick + floor_ticks));
  printPartitions("at the end", data);

  if (own_dir) std::filesystem::remove_all(root);
  return 0;
}
