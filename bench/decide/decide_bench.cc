// The pure part of a tick, per instance: Decide over the stored sample window, ApplyOutcome
// (the window written back as JSON) and the filter chain for the notification the decision
// yields. No I/O: this is the CPU a tick spends on its instances once the reads are done.
//
// Set-up: -instances instances under one rule of 10 samples (6 to fire, 5 to step down), each
// fed a value series of its own that drifts through ok, warning and critical (a fixed seed,
// so runs compare).
//
// Each of -ticks ticks then decides every instance once with a fresh sample and passes the
// candidate notification of each (a problem while firing, a recovery on an episode's end)
// through filterNotification (an episode counts as notified once its problem passed), and the
// tick is timed as a whole.
//
// Usage: decide_bench [-instances N] [-ticks T]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/common/flags.h"
#include "internal/platform/flag/flag.h"
#include "internal/server/alert/decide.h"
#include "internal/server/alert/filter.h"

namespace {

namespace alert = quillfern::alert;
namespace model = quillfern::model;
using Clock = std::chrono::steady_clock;

struct Config {
  int64_t instances = 20000;
  int64_t ticks = 60;
};

Config parse(int argc, char** argv) {
  Config c;
  quillfern::flag::FlagSet fs("decide_bench");
  fs.Int64Var(c.instances, "instances", c.instances, "alert instances decided on every tick");
  fs.Int64Var(c.ticks, "ticks", c.ticks, "ticks to run");
  quillfern::bench::ParseFlags(fs, "decide_bench", argc, argv);
  if (c.instances < 1 || c.ticks < 1) {
    std::fputs("decide_bench: need instances and ticks of 1 or more\n", stderr);
    std::exit(1);
  }
  return c;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Config c = parse(argc, argv);
  constexpr int64_t kTick = 30000;
  const int64_t start = 1'800'000'000'000;

  model::AlertRule rule;
  rule.id = 1;
  rule.name = "CPU usage";
  rule.metric = "cpu.usage_pct";
  rule.samples = 10;
  rule.violating_samples = 6;
  rule.dealerting_samples = 5;
  rule.warn_threshold = 85;
  rule.warn_recovery = 80;
  rule.crit_threshold = 95;
  rule.crit_recovery = 90;
  rule.new_instance_grace_seconds = 0;

  std::vector<model::AlertInstance> instances(static_cast<size_t>(c.instances));
  std::vector<double> level(instances.size());
  std::vector<int64_t> episode_start(instances.size());
  std::vector<char> notified(instances.size());  // the open episode's problem went out
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> step(-4, 4);
  for (size_t i = 0; i < instances.size(); ++i) {
    instances[i].id = static_cast<int64_t>(i) + 1;
    instances[i].rule_id = 1;
    instances[i].state = "ok";
    instances[i].discovered_at = start - 86400000;
    level[i] = 60 + static_cast<double>(i % 40);
  }

  std::vector<Clock::duration> ticks;
  int64_t firing = 0, sent = 0, transitions = 0;
  for (int64_t t = 0; t < c.ticks; ++t) {
    const int64_t now = start + t * kTick;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < instances.size(); ++i) {
      level[i] = std::clamp(level[i] + step(rng), 40.0, 100.0);
      alert::Sample s;
      s.present = true;
      s.value = level[i];
      s.ts = now;
      alert::DecideContext ctx;
      ctx.now = now;
      ctx.interval_ms = kTick;
      ctx.episode_started_at = episode_start[i];
      const alert::Outcome o = alert::Decide(rule, instances[i], s, ctx);
      alert::ApplyOutcome(instances[i], o);
      instances[i].last_eval_at = now;
      if (o.open_episode) {
        episode_start[i] = now;
        notified[i] = 0;
      }
      model::EpisodePeak peak;
      peak.started_at = episode_start[i];
      peak.notified = notified[i] != 0;
      const char* kind = nullptr;
      if (alert::isFiring(o.state)) {
        kind = "problem";
      } else if (o.close_episode) {
        kind = "recovery";
      }
      if (o.close_episode) episode_start[i] = 0;
      if (kind != nullptr) {
        const alert::FilterResult r = alert::filterNotification(
            kind, rule, instances[i], &peak, now, o.changed, /*notifications_on=*/true);
        sent += r.sends;
        if (r.sends && kind[0] == 'p') notified[i] = 1;
      }
      firing += alert::isFiring(o.state);
      transitions += o.changed;
    }
    ticks.push_back(Clock::now() - t0);
  }

  std::vector<Clock::duration> sorted = ticks;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  };
  const double n = static_cast<double>(c.instances);
  fmt::print(
      "decide: {} instances x {} ticks: tick p50 {:.0f} us, p95 {:.0f} us, max {:.0f} us; "
      "{:.2f} us per instance at p50\n",
      c.instances, c.ticks, micros(at(0.5)), micros(at(0.95)), micros(sorted.back()),
      micros(at(0.5)) / n);
  fmt::print("decide: {} firing instance-ticks, {} transitions, {} notifications passed\n", firing,
             transitions, sent);
  return 0;
}
