// Snapshot ingest throughput: N simulated hosts each push a realistic snapshot (16 cores,
// 3 mounts, 2 interfaces, 20 processes; 57 samples) through Store::InsertSnapshot from several
// threads, round after round at a 10-second spacing, on a real data directory.
//
// Reports, for the measured rounds: snapshots and samples per second, p50/p99/max latency of
// one InsertSnapshot, and resident memory. The first round, which registers every series, is
// reported on its own, and so is the first round after the store is opened again (the
// series-id cache starts empty). A floor shows what the time-series part costs: the same samples
// written straight to the time-series store from the same threads, one request per snapshot.
//
// Usage: ingest_bench [--hosts N] [--threads T] [--rounds R] [--dir D]
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/ingest.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "pkg/metrics/snapshot.h"

namespace {

using quillfern::Result;
using quillfern::Status;
namespace store = quillfern::store;
namespace model = quillfern::model;
using quillfern::FakeClock;
namespace metrics = quillfern::metrics;
namespace tsdb = quillfern::tsdb;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStepMS = 10'000;
// The store's clock stands still here; rounds are stamped before it.
constexpr int64_t kNowMS = 1'709'856'000'000;  // 2024-03-08T00:00:00Z

struct Config {
  int hosts = 1000;
  int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  int rounds = 10;
  std::string dir;
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "ingest_bench: {}\n", what);
  std::exit(1);
}

Config parse(int argc, char** argv) {
  Config c;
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
    } else if (a == "--dir") {
      c.dir = value();
    } else {
      die("unknown argument " + a +
          " (usage: ingest_bench [--hosts N] [--threads T] [--rounds R] [--dir D])");
    }
  }
  if (c.hosts < 1 || c.threads < 1 || c.rounds < 1) die("counts must be at least 1");
  return c;
}

// A realistic agent snapshot of host h at round r; the figures drift a little each round.
metrics::Snapshot snapshot(int h, int r, int64_t ts) {
  metrics::Snapshot s;
  s.hostname = fmt::format("host-{:05}", h);
  s.timestamp = metrics::Time{ts / 1000, static_cast<int32_t>(ts % 1000) * 1'000'000};
  s.meta = {"Debian GNU/Linux 12", "6.1.0-18-amd64",
            fmt::format("10.{}.{}.{}", h / 65536, h / 256 % 256, h % 256), "1.4.0", 10};
  const double wave = static_cast<double>((h * 7 + r * 3) % 50);
  s.cpu.usage_pct = 10 + wave;
  for (int c = 0; c < 16; ++c) s.cpu.cores_pct.push_back(5 + wave + c);
  s.memory = {32ull << 30, 12ull << 30, 4ull << 30, 1ull << 30,
              10ull << 30, 18ull << 30, 4ull << 30, 256ull << 20};
  s.load = metrics::Load{1.5 + wave / 10, 1.2, 0.9};
  s.uptime_sec = 864000 + r * 10.0;
  const char* mounts[] = {"/", "/var", "/data"};
  const char* devices[] = {"nvme0n1p1", "nvme0n1p2", "sdb1"};
  for (int d = 0; d < 3; ++d) {
    metrics::Disk disk;
    disk.mount = mounts[d];
    disk.device = devices[d];
    disk.fstype = "ext4";
    disk.total_bytes = 500ull << 30;
    disk.used_bytes = (100ull << 30) + static_cast<uint64_t>(r) * (1 << 20) + d;
    disk.free_bytes = disk.total_bytes - disk.used_bytes;
    disk.usage_pct = 20 + d * 10 + wave / 100;
    disk.inodes_total = 32'000'000;
    disk.inodes_free = 30'000'000;
    disk.inodes_free_pct = 93.75;
    disk.read_bytes_per_sec = 1e6 + wave;
    disk.write_bytes_per_sec = 2e6 + wave;
    disk.read_iops = 50 + wave;
    disk.write_iops = 80 + wave;
    s.disks.push_back(disk);
  }
  s.network = {{"eth0", 1.2e6 + wave, 3.4e5, 900, 700}, {"eth1", 2e4, 1e4 + wave, 30, 20}};
  for (int p = 0; p < 20; ++p) {
    s.processes.push_back({1000 + p, fmt::format("worker-{}", p), p % 3 == 0 ? "R" : "S",
                           wave / (p + 1), static_cast<uint64_t>(50 + p) << 20});
  }
  return s;
}

int64_t samplesPerSnapshot() {
  // cpu 1 + 16 cores, memory 2, swap 1, load 4, uptime 1, 3 disks x 8, 2 interfaces x 4
  return 1 + 16 + 2 + 1 + 4 + 1 + 3 * 8 + 2 * 4;
}

struct Rss {
  int64_t now_kb = 0;
  int64_t peak_kb = 0;
};

Rss rss() {
  Rss out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out.now_kb = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) out.peak_kb = std::stoll(line.substr(6));
  }
  return out;
}

struct RoundStats {
  double seconds = 0;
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
            int64_t errors) {
  fmt::print(
      "{:<34} {:>9.0f} snapshots/s {:>10.0f} samples/s   p50 {:>7.0f} us  p99 {:>7.0f} us"
      "  max {:>7.0f} us  errors {}\n",
      what, static_cast<double>(snapshots) / seconds,
      static_cast<double>(snapshots * samplesPerSnapshot()) / seconds, percentile(lat, 0.50),
      percentile(lat, 0.99), percentile(lat, 1.0), errors);
}

std::unique_ptr<store::Store> openStore(const std::string& dir) {
  store::OpenOptions o;
  o.dir = dir;
  static const FakeClock clock(FakeClock::FromMS(kNowMS));
  o.clock = &clock;
  o.log = [](std::string_view) {};
  Result<std::unique_ptr<store::Store>> s = store::Store::Open(std::move(o));
  if (!s) die("open store: " + s.error().text());
  return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parse(argc, argv);
  std::string root = c.dir;
  bool own_dir = false;
  if (root.empty()) {
    char tmpl[] = "/var/tmp/qf-ingest-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    root = tmpl;
    own_dir = true;
  }
  fmt::print("ingest_bench: {} hosts, {} threads, {} measured rounds, data in {}\n", c.hosts,
             c.threads, c.rounds, root);

  std::unique_ptr<store::Store> s = openStore(root + "/data");
  std::vector<int64_t> ids;
  for (int h = 0; h < c.hosts; ++h) {
    Result<model::CreatedHost> created = store::Hosts(*s).CreateHost(fmt::format("host-{:05}", h));
    if (!created) die("create host: " + created.error().text());
    ids.push_back(created->host.id);
  }
  const int total_rounds = c.rounds + 1;
  auto stamp = [&](int r) { return kNowMS - (total_rounds - r) * kStepMS; };
  // Snapshots are built before the clock starts: decoding is the route's work, not the store's.
  auto build = [&](int r) {
    std::vector<metrics::Snapshot> out;
    out.reserve(ids.size());
    for (int h = 0; h < c.hosts; ++h) out.push_back(snapshot(h, r, stamp(r)));
    return out;
  };
  auto ingest = [&](const std::vector<metrics::Snapshot>& round) {
    return [&](int h) {
      Status st = store::Ingest(*s).InsertSnapshot({}, ids[h], round[h]);
      if (!st) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) fmt::print(stderr, "ingest: {}\n", st.error().text());
      }
      return st.has_value();
    };
  };

  // Round 0 registers every series.
  {
    std::vector<metrics::Snapshot> round = build(0);
    RoundStats first = runRound(c, ingest(round));
    report("first round (registers series)", c.hosts, first.seconds, first.latencies_us,
           first.errors);
  }

  std::vector<double> lat;
  double seconds = 0;
  int64_t errors = 0;
  for (int r = 1; r <= c.rounds; ++r) {
    std::vector<metrics::Snapshot> round = build(r);
    RoundStats st = runRound(c, ingest(round));
    seconds += st.seconds;
    errors += st.errors;
    lat.insert(lat.end(), st.latencies_us.begin(), st.latencies_us.end());
  }
  report("InsertSnapshot", static_cast<int64_t>(c.hosts) * c.rounds, seconds, lat, errors);
  const Rss after_ingest = rss();

  // A restart empties the series-id cache; the first round after it finds every series again.
  {
    Status closed = s->Close();
    if (!closed) die("close: " + closed.error().text());
    s = openStore(root + "/data");
    std::vector<metrics::Snapshot> round = build(total_rounds);
    RoundStats st = runRound(c, ingest(round));
    report("first round after a restart", c.hosts, st.seconds, st.latencies_us, st.errors);
  }

  // Floor: the same samples straight into the time-series store, one request per snapshot.
  {
    std::vector<std::vector<int64_t>> series(c.hosts);
    for (int h = 0; h < c.hosts; ++h) {
      Result<std::vector<store::Series>> list = store::SeriesRegistry(*s).ListSeries(ids[h]);
      if (!list) die("list series: " + list.error().text());
      for (const store::Series& x : *list) series[h].push_back(x.id);
    }
    std::vector<double> tlat;
    double tsec = 0;
    for (int r = 0; r < c.rounds; ++r) {
      const int64_t ts = stamp(total_rounds + 1 + r);
      RoundStats st = runRound(c, [&](int h) {
        std::vector<tsdb::Sample> samples;
        samples.reserve(series[h].size());
        for (int64_t id : series[h]) samples.push_back({id, ts, static_cast<double>(h + r)});
        return s->Samples().Write(std::move(samples)).has_value();
      });
      tsec += st.seconds;
      tlat.insert(tlat.end(), st.latencies_us.begin(), st.latencies_us.end());
    }
    report("floor: time-series write alone", static_cast<int64_t>(c.hosts) * c.rounds, tsec, tlat,
           0);
  }

  fmt::print("resident memory: {:.1f} MiB after the measured rounds, peak {:.1f} MiB\n",
             static_cast<double>(after_ingest.now_kb) / 1024,
             static_cast<double>(rss().peak_kb) / 1024);
  Status closed = s->Close();
  if (!closed) die("close: " + closed.error().text());
  if (own_dir) std::filesystem::remove_all(root);
  return 0;
}
