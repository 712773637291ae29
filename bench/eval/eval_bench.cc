// The evaluator's tick over a real data directory: a fleet of -hosts hosts, each with a
// realistic agent snapshot (bench/common/snapshot.h: 3 mounts, 2 interfaces) ingested through
// Store::InsertSnapshot before every tick, the eleven shipped rules and -host-rules rules scoped
// to single hosts, and Evaluator::RunOnce timed tick after tick, 30 seconds apart on the
// evaluator's clock (the wall clock measures).
//
// Phases:
//   first tick: finds and registers every instance;
//   steady:     -steady ticks on unchanged figures (no transitions);
//   changes:    the rules judge every sample on its own (samples, violating and dealerting
//               samples of 1; the shipped windows of 5 to 20 samples cannot turn within a tick)
//               and the new-instance grace has passed; -change-pairs pairs of ticks in which the
//               hosts of one slice (-change-pct percent of the instances) breach their CPU, load,
//               filesystem and inode thresholds and then return, each a state change with its
//               episode, event and notification (a notifier that takes everything);
//   beside:     -beside ticks of each kind again while agents push snapshots into the same store
//               at -ingest-rate per second from 4 threads; the latency of each push is split
//               into those that overlapped a tick and those of the quiet second before it.
// Reported per phase: each tick's wall time split into the store reads (with the registration
// of new instances), the time-series reads, the decisions (with the filter chain and the
// records of the write), the write (the one transaction: how long the tick holds the writer
// connection), the count refresh and the hand-over with the notified marks; instances per
// second; and resident memory: the process's before a tick and its peak during it (the ingest
// rounds between ticks run with the peak outside the measure).
//
// Usage: eval_bench [-hosts N] [-host-rules R] [-steady T] [-change-pairs P] [-change-pct C]
//                   [-beside B] [-ingest-rate S] [-threads T] [-dir D]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/must.h"
#include "bench/common/proc.h"
#include "bench/common/snapshot.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/ingest.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/store.h"

namespace {

using quillfern::Result;
using quillfern::Status;
namespace alert = quillfern::alert;
namespace bench = quillfern::bench;
namespace metrics = quillfern::metrics;
namespace model = quillfern::model;
namespace sqlite = quillfern::sqlite;
namespace store = quillfern::store;
using Steady = std::chrono::steady_clock;

constexpr int64_t kTickMS = 30'000;
// 2024-03-07T01:00:00Z: every tick of a run lies in one UTC day.
constexpr int64_t kStartMS = 1'709'769'600'000 + 3'600'000;

using quillfern::bench::Check;
using quillfern::bench::Die;
using quillfern::bench::Must;

struct Config {
  int64_t hosts = 5000;
  int64_t host_rules = 5;
  int64_t steady = 8;
  int64_t change_pairs = 4;
  int64_t change_pct = 10;
  int64_t beside = 3;
  int64_t ingest_rate = 500;
  int64_t threads = 8;
  std::string dir;
};

Config parse(int argc, char** argv) {
  Config c;
  quillfern::flag::FlagSet fs("eval_bench");
  fs.Int64Var(c.hosts, "hosts", c.hosts, "hosts, each with 3 mounts and 2 interfaces");
  fs.Int64Var(c.host_rules, "host-rules", c.host_rules, "CPU rules scoped to one host each");
  fs.Int64Var(c.steady, "steady", c.steady, "ticks without transitions");
  fs.Int64Var(c.change_pairs, "change-pairs", c.change_pairs,
              "pairs of ticks in which instances fire and recover");
  fs.Int64Var(c.change_pct, "change-pct", c.change_pct, "percent of instances that change");
  fs.Int64Var(c.beside, "beside", c.beside, "ticks of each kind with agents pushing beside");
  fs.Int64Var(c.ingest_rate, "ingest-rate", c.ingest_rate, "snapshots a second pushed beside");
  fs.Int64Var(c.threads, "threads", c.threads, "threads that ingest the rounds");
  fs.StringVar(c.dir, "dir", "", "data directory (default: a fresh one under /tmp, removed)");
  bench::ParseFlags(fs, "eval_bench", argc, argv);
  if (c.hosts < 1 || c.host_rules < 0 || c.host_rules > c.hosts || c.steady < 1 ||
      c.change_pairs < 0 || c.change_pct < 1 || c.change_pct > 50 || c.beside < 0 ||
      c.ingest_rate < 1 || c.threads < 1) {
    Die("need hosts, steady, ingest-rate and threads of 1 or more, host-rules up to hosts and "
        "change-pct from 1 to 50");
  }
  return c;
}

// The evaluator's and the store's time, set by the benchmark; monotonic time is the real one,
// so that the evaluator's phase times are wall times.
class BenchClock : public quillfern::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  Steady::time_point Monotonic() const override { return Steady::now(); }
  void WaitUntil(std::stop_token stop, Steady::time_point t) const override {
    quillfern::SystemClock().WaitUntil(stop, t);
  }
  void SetMS(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_{0};
};

// Takes every notification.
class Accepting : public alert::Notifier {
 public:
  bool Send(const alert::Notification&) override {
    ++sent;
    return true;
  }
  std::atomic<int64_t> sent{0};
};

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A host's snapshot; hot ones breach CPU (warning), load per core (warning), and on every mount
// the used share (warning) and the free inodes (warning).
metrics::Snapshot snapshotOf(int h, int round, int64_t ts, bool hot) {
  metrics::Snapshot s = bench::RealisticSnapshot(h, round, ts);
  if (!hot) return s;
  s.cpu.usage_pct = 90;
  if (s.load) s.load->one = 40;
  for (metrics::Disk& d : s.disks) {
    d.usage_pct = 85;
    d.inodes_free_pct = 8;
  }
  return s;
}

// Ingests one snapshot of every host from the threads; the hosts in [hot_from, hot_to) hot.
void ingestRound(store::Store& s, const std::vector<int64_t>& ids, int threads, int round,
                 int64_t ts, size_t hot_from, size_t hot_to) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> failed{0};
  std::string first_error;
  std::mutex mu;
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        store::Ingest ingest(s);
        for (size_t i = next++; i < ids.size(); i = next++) {
          const bool hot = i >= hot_from && i < hot_to;
          Status st =
              ingest.InsertSnapshot({}, ids[i], snapshotOf(static_cast<int>(i), round, ts, hot));
          if (!st) {
            std::lock_guard lock(mu);
            if (failed++ == 0) first_error = st.error().text();
          }
        }
      });
    }
  }
  if (failed > 0) Die(fmt::format("ingest: {} failed, first: {}", failed.load(), first_error));
}

struct Tick {
  alert::TickStats stats;
  std::chrono::nanoseconds wall{0};
  bench::Rss before;     // resident memory as the tick began
  int64_t peak_kb = -1;  // the peak during the tick; -1 when it cannot be measured
};

// "p50 a, max b" of one field of the ticks, in ms.
template <class F>
std::string spread(const std::vector<Tick>& ticks, F&& field) {
  std::vector<double> v;
  v.reserve(ticks.size());
  for (const Tick& t : ticks) v.push_back(ms(field(t)));
  std::sort(v.begin(), v.end());
  return fmt::format("p50 {:.0f} ms, max {:.0f} ms", v[v.size() / 2], v.back());
}

void report(std::string_view phase, const std::vector<Tick>& ticks) {
  if (ticks.empty()) return;
  int64_t instances = 0;
  int64_t transitions = 0;
  int64_t notifications = 0;
  std::chrono::nanoseconds wall{0};
  for (const Tick& t : ticks) {
    instances += t.stats.instances;
    transitions += t.stats.transitions;
    notifications += t.stats.notifications;
    wall += t.wall;
  }
  const auto n = static_cast<int64_t>(ticks.size());
  fmt::print("{} ({} ticks, {} instances, {} transitions and {} notifications a tick):\n", phase, n,
             instances / n, transitions / n, notifications / n);
  fmt::print("  tick        {}; {:.0f} instances/s\n",
             spread(ticks, [](const Tick& t) { return t.wall; }),
             static_cast<double>(instances) / std::chrono::duration<double>(wall).count());
  const auto line = [&](std::string_view name, auto field) {
    fmt::print("  {:<11} {}\n", name, spread(ticks, field));
  };
  line("store reads", [](const Tick& t) { return t.stats.phases.store_reads; });
  line("series", [](const Tick& t) { return t.stats.phases.series_reads; });
  line("decisions", [](const Tick& t) { return t.stats.phases.decisions; });
  line("write", [](const Tick& t) { return t.stats.phases.write; });
  line("counts", [](const Tick& t) { return t.stats.phases.counts; });
  line("hand-over", [](const Tick& t) { return t.stats.phases.hand_over; });
  int64_t before_kb = 0;
  int64_t peak_kb = -1;
  for (const Tick& t : ticks) {
    before_kb = std::max(before_kb, t.before.now_kb);
    peak_kb = std::max(peak_kb, t.peak_kb);
  }
  fmt::print("  memory      {:.0f} MiB resident before a tick, {} at the peak of one\n",
             static_cast<double>(before_kb) / 1024,
             peak_kb < 0 ? std::string("unknown")
                         : fmt::format("{:.0f} MiB", static_cast<double>(peak_kb) / 1024));
}

Tick runTick(alert::Evaluator& e) {
  Tick t;
  t.before = bench::ReadRss();
  const bool peak = bench::ResetPeakRss();
  const auto t0 = Steady::now();
  t.stats = Must(e.RunOnce({}), "tick");
  t.wall = Steady::now() - t0;
  if (peak) t.peak_kb = bench::ReadRss().peak_kb;
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Agents pushing beside the evaluator: paced snapshots of one host after the other, each push
// timed and filed as during a tick or not.
class BesideLoad {
 public:
  BesideLoad(store::Store& s, const std::vector<int64_t>& ids, int64_t rate)
      : s_(s), ids_(ids), period_(std::chrono::nanoseconds(1'000'000'000 / rate * 4)) {}

  // Pushes snapshots of round taken at ts for the hosts in order, hot as given, until Stop.
  void Start(int round, int64_t ts, size_t hot_from, size_t hot_to) {
    next_ = 0;
    for (int t = 0; t < 4; ++t) {
      pool_.emplace_back([=, this](std::stop_token stop) {
        store::Ingest ingest(s_);
        auto at = Steady::now() + period_ / 4 * t;
        for (size_t i = next_++; i < ids_.size() && !stop.stop_requested(); i = next_++) {
          std::this_thread::sleep_until(at);
          at += period_;
          const bool hot = i >= hot_from && i < hot_to;
          const auto t0 = Steady::now();
          Status st =
              ingest.InsertSnapshot({}, ids_[i], snapshotOf(static_cast<int>(i), round, ts, hot));
          const auto t1 = Steady::now();
          if (!st) Die("beside ingest: " + st.error().text());
          std::lock_guard lock(mu_);
          pushes_.emplace_back(t0, t1);
        }
      });
    }
  }
  void Stop() {
    for (std::jthread& t : pool_) t.request_stop();
    pool_.clear();
  }
  // The latencies (ms) of the pushes that overlapped [from, to], and of those wholly inside
  // [quiet_from, from).
  void Split(Steady::time_point quiet_from, Steady::time_point from, Steady::time_point to) {
    std::lock_guard lock(mu_);
    for (const auto& [t0, t1] : pushes_) {
      const double l = ms(t1 - t0);
      if (t1 >= from && t0 <= to) {
        during_.push_back(l);
      } else if (t0 >= quiet_from && t1 < from) {
        quiet_.push_back(l);
      }
    }
    pushes_.clear();
  }
  void Report(std::string_view kind) {
    fmt::print(
        "  ingest beside {} ticks: during a tick p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms "
        "({} pushes); in the quiet second before p50 {:.1f} ms, p99 {:.1f} ms ({} pushes)\n",
        kind, percentile(during_, 0.5), percentile(during_, 0.99), percentile(during_, 1),
        during_.size(), percentile(quiet_, 0.5), percentile(quiet_, 0.99), quiet_.size());
    during_.clear();
    quiet_.clear();
  }

 private:
  store::Store& s_;
  const std::vector<int64_t>& ids_;
  std::chrono::nanoseconds period_;  // between two pushes of one thread
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> pool_;
  std::mutex mu_;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> pushes_;  // guarded by mu_
  std::vector<double> during_, quiet_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Config c = parse(argc, argv);
  const bool own_dir = c.dir.empty();
  if (own_dir) c.dir = quillfern::bench::TempDir("qf-eval") + "/data";
  BenchClock clock;
  int64_t now = kStartMS;
  clock.SetMS(now);
  store::OpenOptions so;
  so.dir = c.dir;
  so.clock = &clock;
  so.log = [](std::string_view) {};
  std::unique_ptr<store::Store> s = Must(store::Store::Open(so), "open store");

  auto t0 = Steady::now();
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < c.hosts; ++i) {
    ids.push_back(
        Must(store::Hosts(*s).CreateHost(fmt::format("host-{:05}", i)), "create host").host.id);
  }
  const int threads = static_cast<int>(c.threads);
  int round = 0;
  ingestRound(*s, ids, threads, round, now - 2000, 0, 0);
  fmt::print("{} hosts made and their first snapshot ingested in {:.1f} s\n", c.hosts,
             std::chrono::duration<double>(Steady::now() - t0).count());

  // The shipped rules, and CPU rules of their own for the first hosts.
  store::Rules rules(*s);
  model::AlertRule cpu;
  for (const model::AlertRule& r : Must(rules.ListEnabledRules(), "list rules")) {
    if (r.metric == "cpu.usage_pct") cpu = r;
  }
  for (int64_t i = 0; i < c.host_rules; ++i) {
    model::AlertRule r = cpu;
    r.id = 0;
    r.builtin = false;
    r.name = fmt::format("CPU of host-{:05}", i);
    r.scope_kind = "host";
    r.scope_value = fmt::format("host-{:05}", i);
    r.warn_threshold = 70;
    r.warn_recovery = 65;
    (void)Must(rules.CreateRule(r, kTickMS / 1000), "create rule");
  }

  auto notifier = std::make_shared<Accepting>();
  int64_t logged = 0;
  std::unique_ptr<alert::Evaluator> e = alert::NewEvaluator(*s, &clock, notifier, kTickMS / 1000,
                                                            [&](std::string_view) { ++logged; });
  const auto nextTick = [&](size_t hot_from, size_t hot_to) {
    now += kTickMS;
    ++round;
    clock.SetMS(now);
    ingestRound(*s, ids, threads, round, now - 2000, hot_from, hot_to);
  };

  clock.SetMS(now);
  const Tick first = runTick(*e);
  fmt::print("first tick: {} rules, {} instances registered, {:.0f} ms\n", first.stats.rules,
             first.stats.created, ms(first.wall));

  std::vector<Tick> steady;
  for (int64_t k = 0; k < c.steady; ++k) {
    nextTick(0, 0);
    steady.push_back(runTick(*e));
  }
  report("steady ticks", steady);

  // Changes: one-sample rules past their grace, slices of hosts breaching and returning.
  const int64_t instances = steady.back().stats.instances;
  const int64_t hot_instances_per_host = 8;  // cpu, load, 3 x used share, 3 x free inodes
  const auto slice = static_cast<size_t>(std::min<int64_t>(
      c.hosts,
      (instances * c.change_pct / 100 + hot_instances_per_host - 1) / hot_instances_per_host));
  if (c.change_pairs > 0) {
    sqlite::Pool::Lease w = Must(s->Writer(), "writer");
    (void)Must(w->Exec("UPDATE alert_rule SET samples = 1, violating_samples = 1, "
                       "dealerting_samples = 1"),
               "one-sample rules");
  }
  now += 600'000;  // past the new-instance grace
  std::vector<Tick> changes;
  size_t hot_from = 0;
  const auto nextSlice = [&] {
    size_t from = hot_from;
    hot_from = hot_from + 2 * slice > ids.size() ? 0 : hot_from + slice;
    return from;
  };
  if (c.change_pairs > 0) {
    nextTick(0, 0);
    (void)runTick(*e);  // settles the new rules
    for (int64_t p = 0; p < c.change_pairs; ++p) {
      const size_t from = nextSlice();
      nextTick(from, from + slice);
      changes.push_back(runTick(*e));
      nextTick(0, 0);
      changes.push_back(runTick(*e));
    }
    report(fmt::format("ticks with changes ({} hosts breach, then return)", slice), changes);
  }

  // Beside: the same ticks while agents push.
  if (c.beside > 0) {
    fmt::print("agents pushing beside at {} snapshots/s:\n", c.ingest_rate);
    BesideLoad load(*s, ids, c.ingest_rate);
    const auto besideTick = [&](size_t from, size_t to) {
      nextTick(from, to);
      load.Start(round, now - 1000, from, to);
      const auto quiet = Steady::now();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto begin = Steady::now();
      Tick t = runTick(*e);
      const auto end = Steady::now();
      load.Stop();
      load.Split(quiet, begin, end);
      return t;
    };
    std::vector<Tick> quiet_ticks;
    for (int64_t k = 0; k < c.beside; ++k) quiet_ticks.push_back(besideTick(0, 0));
    report("  steady ticks with agents pushing", quiet_ticks);
    load.Report("steady");
    if (c.change_pairs > 0) {
      std::vector<Tick> busy;
      for (int64_t k = 0; k < c.beside; ++k) {
        const size_t from = nextSlice();
        busy.push_back(besideTick(from, from + slice));
        busy.push_back(besideTick(0, 0));
      }
      report("  ticks with changes with agents pushing", busy);
      load.Report("changing");
    }
  }
  fmt::print("notifications accepted: {}; log lines: {}\n", notifier->sent.load(), logged);

  e.reset();
  Check(s->Close(), "close store");
  if (own_dir) std::filesystem::remove_all(std::filesystem::path(c.dir).parent_path());
  return 0;
}
