// The stored alert state under the evaluator's load, over a real data directory: what a tick
// reads at its start and how long its one write takes.
//
// Set-up: a fresh data directory with -hosts hosts, one rule, and -instances instances spread
// over the hosts, registered through CreateInstances in one call.
//
// Each of -ticks ticks then, as the evaluator will:
//   reads: LoadInstances, OpenEpisodePeaks and HostParents, each timed on its own;
//   write: one ApplyTick with an update of every instance (its sample window rewritten) and
//          -changes transitions: on one tick each changed instance opens an episode (its id put
//          into the transition's event and the instance's update by the assign callback), on the
//          next it ends it again and raises no peak.
// Then the rows are counted in the database.
//
// Usage: alert_tick_bench [-hosts H] [-instances N] [-changes C] [-ticks T] [-dir D]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/must.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/entity.h"
#include "internal/server/store/alerts.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/store.h"

namespace {

using quillfern::Result;
using quillfern::Status;
namespace store = quillfern::store;
namespace model = quillfern::model;
namespace sqlite = quillfern::sqlite;
using Clock = std::chrono::steady_clock;

using quillfern::bench::Check;
using quillfern::bench::Die;
using quillfern::bench::Must;

struct Config {
  int64_t hosts = 200;
  int64_t instances = 5000;
  int64_t changes = 250;
  int64_t ticks = 40;
  std::string dir;
};

Config parse(int argc, char** argv) {
  Config c;
  quillfern::flag::FlagSet fs("alert_tick_bench");
  fs.Int64Var(c.hosts, "hosts", c.hosts, "hosts the instances are spread over");
  fs.Int64Var(c.instances, "instances", c.instances, "alert instances, every one updated per tick");
  fs.Int64Var(c.changes, "changes", c.changes, "instances that change state on each tick");
  fs.Int64Var(c.ticks, "ticks", c.ticks, "ticks to run");
  fs.StringVar(c.dir, "dir", "", "data directory (default: a fresh one under /tmp, removed)");
  quillfern::bench::ParseFlags(fs, "alert_tick_bench", argc, argv);
  if (c.hosts < 1 || c.instances < 1 || c.changes < 0 || c.changes > c.instances || c.ticks < 1) {
    Die("need hosts, instances and ticks of 1 or more, and changes between 0 and instances");
  }
  return c;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "p50 x ms, p95 y ms, max z ms" of the samples.
std::string summary(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    return millis(
        v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]);
  };
  return fmt::format("p50 {:.2f} ms, p95 {:.2f} ms, max {:.2f} ms", at(0.5), at(0.95),
                     millis(v.back()));
}

template <class F>
Clock::duration timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parse(argc, argv);
  const bool own_dir = c.dir.empty();
  if (own_dir) c.dir = quillfern::bench::TempDir("qf-alert-tick") + "/data";
  store::OpenOptions so;
  so.dir = c.dir;
  so.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  std::unique_ptr<store::Store> s = Must(store::Store::Open(so), "open store");
  store::Alerts alerts(*s);

  std::vector<int64_t> host_ids;
  for (int64_t i = 0; i < c.hosts; ++i) {
    host_ids.push_back(
        Must(store::Hosts(*s).CreateHost(fmt::format("web-{:04}", i)), "create host").host.id);
  }
  {
    sqlite::Pool::Lease w = Must(s->Writer(), "writer");
    (void)Must(w->Exec("INSERT INTO alert_rule (id, name, metric, created_at, updated_at) "
                       "VALUES (1000, 'Filesystem usage', 'fs.used_pct', 1, 1)"),
               "create rule");
  }
  const int64_t now = s->NowMS();
  std::vector<model::AlertInstance> fresh;
  for (int64_t i = 0; i < c.instances; ++i) {
    model::AlertInstance a;
    a.rule_id = 1000;
    a.entity_type = "volume";
    a.host_id = host_ids[static_cast<size_t>(i % c.hosts)];
    a.entity_id = model::EntityID("volume", a.host_id, fmt::format("/srv/{}", i));
    a.entity_label = fmt::format("/srv/{} on web-{:04}", i, i % c.hosts);
    a.discovered_at = a.state_since = a.last_eval_at = now;
    fresh.push_back(std::move(a));
  }
  const Clock::duration created = timed([&] { Check(alerts.CreateInstances(fresh), "create"); });
  fmt::print("{} hosts, {} instances (created in {:.1f} ms), {} transitions per tick\n", c.hosts,
             c.instances, millis(created), c.changes);

  std::vector<Clock::duration> load, peaks, parents, write;
  std::vector<int64_t> open_episode(static_cast<size_t>(c.changes), 0);
  const std::string window = "[" + std::string(60, '1') + "]";  // a sample window of some size
  for (int64_t t = 0; t < c.ticks; ++t) {
    const int64_t at = now + (t + 1) * 30'000;
    load.push_back(timed([&] { (void)Must(alerts.LoadInstances(), "load instances"); }));
    peaks.push_back(timed([&] { (void)Must(alerts.OpenEpisodePeaks(), "load episodes"); }));
    parents.push_back(timed([&] { (void)Must(alerts.HostParents(), "host parents"); }));

    const bool opening = t % 2 == 0;
    std::vector<store::InstanceUpdate> updates(fresh.size());
    std::vector<model::AlertEventRow> events(static_cast<size_t>(c.changes));
    store::TickWrite w;
    for (size_t i = 0; i < fresh.size(); ++i) {
      store::InstanceUpdate& u = updates[i];
      u.id = fresh[i].id;
      u.state = "ok";
      u.state_since = now;
      u.last_eval_at = at;
      u.last_sample_at = at - 1000;
      u.last_value = 42.5;
      u.sample_window = window;
      w.updates.push_back(&u);
    }
    for (size_t i = 0; i < events.size(); ++i) {
      store::InstanceUpdate& u = updates[i];
      model::AlertEventRow& e = events[i];
      e.instance_id = u.id;
      e.rule_name = "Filesystem usage";
      e.entity_label = fresh[i].entity_label;
      e.host_id = fresh[i].host_id;
      e.ts = at;
      e.kind = "state_change";
      e.actor = "system";
      e.value = 97.5;
      e.detail = "6 of the last 10 samples were at or above 95%";
      if (opening) {
        u.state = "warning";
        u.previous_state = "ok";
        u.state_since = at;
        e.from_state = "ok";
        e.to_state = "warning";
        store::NewEpisode ep;
        ep.instance_id = u.id;
        ep.rule_id = 1000;
        ep.host_id = fresh[i].host_id;
        ep.entity_label = fresh[i].entity_label;
        ep.started_at = at;
        ep.worst_state = "warning";
        ep.worst_value = 97.5;
        ep.assign = [&, i](int64_t id) {
          open_episode[i] = id;
          e.episode_id = id;
          u.current_episode_id = id;
        };
        w.new_episodes.push_back(std::move(ep));
      } else {
        u.previous_state = "warning";
        u.state_since = at;
        u.current_episode_id = open_episode[i];
        u.clear_ack = u.clear_snooze = true;
        e.from_state = "warning";
        e.to_state = "ok";
        e.episode_id = open_episode[i];
        w.close_episodes.push_back({open_episode[i], at, "recovered"});
      }
      w.events.push_back(&e);
    }
    write.push_back(timed([&] { Check(alerts.ApplyTick(w), "apply tick"); }));
  }

  fmt::print("reads at the start of a tick: instances {}; open episodes {}; host parents {}\n",
             summary(load), summary(peaks), summary(parents));
  fmt::print("ApplyTick ({} updates, {} events, {} new or ended episodes): {}\n", c.instances,
             c.changes, c.changes, summary(write));
  Clock::duration total{0};
  for (const Clock::duration& d : write) total += d;
  fmt::print(
      "instance updates a second in ApplyTick: {:.0f}\n",
      static_cast<double>(c.instances * c.ticks) / std::chrono::duration<double>(total).count());
  {
    sqlite::Pool::Lease r = Must(s->Reader(), "reader");
    fmt::print(
        "rows: {} events, {} episodes ({} open)\n",
        Must(r->QueryValue<int64_t>("SELECT COUNT(*) FROM alert_event"), "count"),
        Must(r->QueryValue<int64_t>("SELECT COUNT(*) FROM alert_episode"), "count"),
        Must(r->QueryValue<int64_t>("SELECT COUNT(*) FROM alert_episode WHERE resolved_at IS NULL"),
             "count"));
  }
  Check(s->Close(), "close store");
  if (own_dir) std::filesystem::remove_all(std::filesystem::path(c.dir).parent_path());
  return 0;
}
