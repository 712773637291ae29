// Write throughput of the time-series store against the bare SQLite floor, bytes on disk per
// sample, and the latency of a 24-hour chart read.
//
// One stream of samples (N series, one sample each every 10 s, in ingest order: every series of
// one tick, then the next tick) is cut into batches of 20,000 samples and written two ways:
//   tsdb: DB::Write of each batch (raw partition plus the 1m, 5m and 1h rollups);
//   bare: the same batches sorted by key, inserted into one WITHOUT ROWID table with one
//         prepared statement and one transaction per batch, with the partition pragmas.
// Then Range reads 24 hours of one random series at 400 points, many times.
//
// Usage: tsdb_write_bench [-hours H] [-series N] [-reads R] [-callers C] [-dir D]
//   -callers C writes the tsdb stream from C threads, each owning N/C series and writing one
//   request per tick, so the writer gathers the batches itself.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/flags.h"
#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/tsdb.h"

namespace {

using quillfern::Result;
using quillfern::Status;
namespace tsdb = quillfern::tsdb;
using quillfern::FakeClock;
namespace sqlite = quillfern::sqlite;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStepMS = 10000;
constexpr size_t kBatch = 20000;
// Stream start: a Monday at midnight UTC; the first 24 h lie in one day, week and month.
constexpr int64_t kStartMS = 1709510400000;  // 2024-03-04T00:00:00Z

struct Config {
  int hours = 24;
  int series = 1000;
  int reads = 2000;
  int callers = 0;
  std::string dir;
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "tsdb_write_bench: {}\n", what);
  std::exit(1);
}

void check(const Status& st, const char* what) {
  if (!st) die(fmt::format("{}: {}", what, st.error().text()));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The sample of series i at tick t: a bounded random walk, so values vary like real metrics.
class Stream {
 public:
  explicit Stream(const Config& c) : c_(c), value_(c.series, 50.0), rng_(42) {}
  int64_t ticks() const { return int64_t{c_.hours} * 3600000 / kStepMS; }
  int64_t samples() const { return ticks() * c_.series; }
  int64_t endMS() const { return kStartMS + ticks() * kStepMS; }

  // The next batch of up to kBatch samples in ingest order; false when the stream is done.
  bool next(std::vector<tsdb::Sample>& out) {
    out.clear();
    while (out.size() < kBatch && tick_ < ticks()) {
      for (int i = 0; i < c_.series; ++i) out.push_back(sample(i, tick_));
      ++tick_;
    }
    return !out.empty();
  }
  tsdb::Sample sample(int i, int64_t tick) {
    double& v = value_[i];
    v = std::clamp(v + step_(rng_), 0.0, 100.0);
    return {i + 1, kStartMS + tick * kStepMS, std::round(v * 100) / 100};
  }

 private:
  const Config& c_;
  std::vector<double> value_;
  std::mt19937_64 rng_;
  std::normal_distribution<double> step_{0.0, 2.0};
  int64_t tick_ = 0;
};

int64_t dirBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

struct WriteFigures {
  double seconds = 0;
  int64_t bytes = 0;
};

WriteFigures writeTsdb(const Config& c, const std::string& dir, int64_t end_ms,
                       std::unique_ptr<tsdb::DB>& db) {
  tsdb::Options o;
  o.dir = dir;
  static FakeClock clock;
  clock.SetMS(end_ms);
  o.clock = &clock;
  Result<std::unique_ptr<tsdb::DB>> opened = tsdb::DB::Open(std::move(o));
  if (!opened) die(opened.error().text());
  db = std::move(*opened);
  Stream stream(c);
  WriteFigures f;
  if (c.callers <= 0) {
    // Generate every batch first so that only the writes are timed.
    std::vector<std::vector<tsdb::Sample>> batches;
    for (std::vector<tsdb::Sample> b; stream.next(b);) batches.push_back(b);
    sync();
    Clock::time_point t0 = Clock::now();
    for (auto& b : batches) check(db->Write(std::move(b)), "tsdb write");
    f.seconds = seconds(Clock::now() - t0);
  } else {
    // Each caller owns a slice of the series and writes one request per tick.
    std::vector<std::vector<std::vector<tsdb::Sample>>> per(c.callers);
    for (int64_t t = 0; t < stream.ticks(); ++t) {
      for (int k = 0; k < c.callers; ++k) per[k].emplace_back();
      for (int i = 0; i < c.series; ++i) per[i % c.callers].back().push_back(stream.sample(i, t));
    }
    sync();
    Clock::time_point t0 = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(c.callers));
    for (int k = 0; k < c.callers; ++k) {
      threads.emplace_back([&, k] {
        for (auto& req : per[k]) check(db->Write(std::move(req)), "tsdb write");
      });
    }
    for (auto& t : threads) t.join();
    f.seconds = seconds(Clock::now() - t0);
  }
  check(db->Checkpoint(), "tsdb checkpoint");
  f.bytes = dirBytes(dir);
  return f;
}

WriteFigures writeBare(const Config& c, const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/bare.db";
  Result<sqlite::Conn> conn = sqlite::Conn::Open(path);
  if (!conn) die(conn.error().text());
  check(conn->ExecScript("PRAGMA page_size = 8192; PRAGMA journal_mode = WAL;"
                         "PRAGMA synchronous = 1; PRAGMA journal_size_limit = 67108864;"
                         "PRAGMA wal_autocheckpoint = 4000; PRAGMA mmap_size = 268435456;"
                         "PRAGMA cache_size = -16000;"
                         "CREATE TABLE metric_sample (series_id INTEGER NOT NULL,"
                         " ts INTEGER NOT NULL, value REAL NOT NULL,"
                         " PRIMARY KEY (series_id, ts)) WITHOUT ROWID;"),
        "bare setup");
  Stream stream(c);
  std::vector<std::vector<tsdb::Sample>> batches;
  for (std::vector<tsdb::Sample> b; stream.next(b);) batches.push_back(b);
  Result<sqlite::Stmt> ins =
      conn->Prepare("INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)");
  if (!ins) die(ins.error().text());
  sync();  // neither run pays for the other's write-back
  Clock::time_point t0 = Clock::now();
  for (auto& b : batches) {
    std::sort(b.begin(), b.end(), [](const tsdb::Sample& x, const tsdb::Sample& y) {
      return x.series_id != y.series_id ? x.series_id < y.series_id : x.ts < y.ts;
    });
    check(conn->ExecScript("BEGIN"), "bare begin");
    for (const tsdb::Sample& s : b) {
      check(ins->Bind(s.series_id, s.ts, s.value), "bare bind");
      if (Result<int64_t> r = ins->Run(); !r) die("bare insert: " + r.error().text());
    }
    check(conn->ExecScript("COMMIT"), "bare commit");
  }
  WriteFigures f;
  f.seconds = seconds(Clock::now() - t0);
  check(conn->ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"), "bare checkpoint");
  f.bytes = dirBytes(dir);
  return f;
}

void readChart(const Config& c, tsdb::DB& db, int64_t end_ms) {
  const int64_t from = end_ms - tsdb::kDayMS;
  const int64_t width = tsdb::BucketFor(from, end_ms, 400);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> pick(1, c.series);
  std::vector<double> us;
  size_t buckets = 0;
  std::string tier;
  int64_t bucket = 0;
  for (int i = 0; i < c.reads + 1; ++i) {
    int64_t id[] = {pick(rng)};
    Clock::time_point t0 = Clock::now();
    Result<tsdb::RangeResult> r = db.Range(id, from, end_ms, width);
    double took = seconds(Clock::now() - t0) * 1e6;
    if (!r) die(r.error().text());
    if (i == 0) {
      fmt::print("chart read, first (opens the partitions): {:.0f} us\n", took);
      continue;
    }
    us.push_back(took);
    buckets = r->series.empty() ? 0 : r->series.begin()->second.size();
    tier = r->tier;
    bucket = r->bucket;
  }
  std::sort(us.begin(), us.end());
  auto q = [&](double p) {
    return us[std::min(us.size() - 1, size_t(p * static_cast<double>(us.size())))];
  };
  fmt::print(
      "chart read, 24 h of 1 series at 400 points ({} tier, {} s buckets, {} points): "
      "median {:.0f} us, p99 {:.0f} us over {} reads\n",
      tier, bucket / 1000, buckets, q(0.5), q(0.99), us.size());
}

Config parse(int argc, char** argv) {
  Config c;
  int64_t hours, series, reads, callers;
  quillfern::flag::FlagSet fs("tsdb_write_bench");
  fs.Int64Var(hours, "hours", 24, "hours of samples in the stream");
  fs.Int64Var(series, "series", 1000, "series in the stream");
  fs.Int64Var(reads, "reads", 2000, "chart reads to time");
  fs.Int64Var(callers, "callers", 0, "write the tsdb stream from this many threads");
  fs.StringVar(c.dir, "dir", "", "data directory (kept); empty: a temporary one");
  quillfern::bench::ParseFlags(fs, "tsdb_write_bench", argc, argv);
  if (hours < 1 || series < 1 || reads < 1 || callers < 0) {
    die("-hours, -series and -reads must be at least 1, -callers at least 0");
  }
  c.hours = static_cast<int>(hours);
  c.series = static_cast<int>(series);
  c.reads = static_cast<int>(reads);
  c.callers = static_cast<int>(callers);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parse(argc, argv);
  bool own_dir = c.dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/tsdb-write-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    c.dir = tmpl;
  }
  Stream probe(c);
  const int64_t n = probe.samples();
  const int64_t end_ms = probe.endMS();
  fmt::print("stream: {} series, one sample every 10 s, {} h: {} samples in batches of {}{}\n",
             c.series, c.hours, n, kBatch,
             c.callers > 0 ? fmt::format(" (tsdb written by {} callers)", c.callers) : "");

  WriteFigures bare = writeBare(c, c.dir + "/bare");
  std::unique_ptr<tsdb::DB> db;
  WriteFigures ts = writeTsdb(c, c.dir + "/tsdb", end_ms, db);

  const double samples = static_cast<double>(n);
  double bare_rate = samples / bare.seconds;
  double ts_rate = samples / ts.seconds;
  fmt::print("bare insert, one table:         {:>10.0f} samples/s  {:6.2f} bytes/sample\n",
             bare_rate, double(bare.bytes) / samples);
  fmt::print("tsdb writer, raw + 3 rollups:   {:>10.0f} samples/s  {:6.2f} bytes/sample\n", ts_rate,
             double(ts.bytes) / samples);
  fmt::print("ratio tsdb / bare: {:.0f}%\n", 100 * ts_rate / bare_rate);

  readChart(c, *db, end_ms);
  check(db->Close(), "tsdb close");
  db.reset();
  if (own_dir) std::filesystem::remove_all(c.dir);
  return 0;
}
