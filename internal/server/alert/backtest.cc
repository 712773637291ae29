// The rule backtest: the evaluator's work building for one rule, then each sampled entity
// replayed bucket by bucket through Decide on a synthetic instance of its own.
#include "internal/server/alert/backtest.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/server/alert/decide.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/alert/matching.h"
#include "internal/server/model/entity.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/hosts.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::alert {
namespace {

// Estimates how a rule would have behaved over past data. Evaluator::Backtest settles the span,
// finds the matching entities, picks a bucket width and sizes the timeline; Replay then steps each
// sampled entity through its bucket means. Replay holds a reference to the result, reading the
// span and width from it and adding to its timeline, so those must be set before the first entity.
// The other counts come back per entity and are summed by the caller. A failed read ends the whole
// backtest, except for the guard series.
constexpr int64_t kDefaultSpanMS = 7 * tsdb::kDayMS;
constexpr int64_t kDefaultEntities = 25;
// For the default week this asks for 604,800,000 / 2000 = 302,400 ms a bucket, which the ladder
// turns into 600,000.
constexpr int64_t kDefaultTicks = 2000;

// The mean of every bucket of the series over [from, to], oldest first.
Result<std::vector<tsdb::Bucket>> readBuckets(store::Store& s, int64_t series_id, int64_t from,
                                              int64_t to, int64_t bucket_ms, std::stop_token stop) {
  const int64_t ids[] = {series_id};
  QF_ASSIGN_OR_RETURN(tsdb::RangeResult range,
                      s.Samples().Range(ids, from, to, bucket_ms, std::move(stop)));
  const auto it = range.series.find(series_id);
  // A series without samples in the span has no entry; that is an empty history, not an error.
  if (it == range.series.end()) return std::vector<tsdb::Bucket>{};
  return std::move(it->second);
}

// Replays one entity over the result's span, adding to its timeline.
class Replay {
 public:
  // Keeps references to the store and the result, so both must outlive the replay.
  Replay(store::Store& s, std::stop_token stop, BacktestResult& result)
      : store_(s), stop_(std::move(stop)), result_(result) {}

  // Returns early with no episodes and state "ok" when the entity has no series or no buckets; the
  // caller still lists it and counts its ticks.
  Result<BacktestEntity> entity(const WorkItem& item, const VolumeSizes& sizes) {
    BacktestEntity e;
    e.label = item.label;
    e.host_id = item.host->id;
    e.subkey = item.subkey;

    const model::AlertRule* rule = item.rule.get();
    // Declared outside the block because rule may point to it for the rest of the method.
    model::AlertRule scaled;
    // Host-level entities have an empty subkey and no volume. A size of 0 means unknown and leaves
    // the rule unscaled.
    if (const int64_t size = item.subkey.empty() ? 0 : volumeSize(sizes, e.host_id, e.subkey);
        size > 0) {
      e.size_bytes = size;
      if (rule->size_scaling_enabled) {
        scaled = scaledRule(*rule, size);
        rule = &scaled;
      }
    }
    // Copied before the series lookup, so that an entity without history still reports its
    // thresholds.
    e.effective_warn = rule->warn_threshold;
    e.effective_crit = rule->crit_threshold;

    store::AlertQueries queries(store_);
    QF_ASSIGN_OR_RETURN(std::optional<store::Series> series,
                        queries.SeriesFor(item.host->id, rule->metric, item.subkey));
    if (!series) return e;
    QF_ASSIGN_OR_RETURN(std::vector<tsdb::Bucket> buckets, read(series->id));
    if (buckets.empty()) return e;

    // Guard means by bucket time; a guard that cannot be found or read is replayed without.
    std::unordered_map<int64_t, double> guard;
    if (!rule->guard_metric.empty()) {
      Result<std::optional<store::Series>> gs =
          queries.SeriesFor(item.host->id, rule->guard_metric, item.subkey);
      // The first test covers a failed lookup, the second a lookup that found no series.
      if (gs && *gs) {
        if (Result<std::vector<tsdb::Bucket>> gb = read((*gs)->id)) {
          // Both reads use the same span and width, so the guard's bucket times can be matched
          // exactly with those of the main series.
          for (const tsdb::Bucket& b : *gb) guard.emplace(b.ts, b.av);
        }
      }
    }

    // This instance lives only for the call and is never written to the store here. It starts as
    // "ok" with an empty sample window, so nothing from before the span counts.
    model::AlertInstance inst;
    inst.id = -1;
    inst.rule_id = rule->id;
    inst.entity_type = item.kind;
    inst.host_id = item.host->id;
    inst.discovered_at = result_.from - 1;
    inst.state = "ok";
    inst.state_since = result_.from;
    inst.sample_window = "[]";

    DecideContext ctx;
    // Replayed samples lie at least a bucket apart however often the host reports. For a week that
    // is ten minutes, so the larger of the two is passed as the interval.
    ctx.interval_ms = std::max(item.host->ExpectedIntervalMS(), result_.bucket_ms);
    const int64_t timeline = static_cast<int64_t>(result_.timeline.size());
    for (const tsdb::Bucket& b : buckets) {
      Sample smp;
      smp.present = true;
      smp.value = b.av;
      smp.ts = b.ts;
      if (const auto g = guard.find(b.ts); g != guard.end()) {
        smp.guard_present = true;
        smp.guard_value = g->second;
      }
      // The decision's clock is the bucket's own time, not the present, so durations are measured
      // within the history.
      ctx.now = b.ts;
      const Outcome o = Decide(*rule, inst, smp, ctx);
      // A skipped bucket changes nothing and is not counted as firing, even if the instance was
      // firing before it.
      if (o.skip) continue;
      ApplyOutcome(inst, o);
      if (o.open_episode) ++e.episodes;
      // Tests the state after the outcome is applied, so the bucket that opens an episode counts,
      // as does one that only steps down from critical to warning.
      if (!isFiring(inst.state)) continue;
      ++e.firing_ticks;
      // A bucket 1,250,000 ms after from, with a width of 600,000, goes to slot 2. Division
      // truncates toward zero, so one starting less than a width before from would land in slot 0.
      if (const int64_t i = (b.ts - result_.from) / result_.bucket_ms; i >= 0 && i < timeline) {
        ++result_.timeline[static_cast<size_t>(i)];
      }
      // A lower rank is more severe, so worst_state only ever moves toward the more severe state.
      if (model::SeverityRank(inst.state) < model::SeverityRank(e.worst_state)) {
        e.worst_state = inst.state;
      }
      const bool lower = rule->direction == "below";
      // For a "below" rule the worst mean is the lowest: 8, 3 and 7 leave 3. Only firing buckets
      // get this far.
      if (!e.worst_value || (lower ? b.av < *e.worst_value : b.av > *e.worst_value)) {
        e.worst_value = b.av;
      }
    }
    return e;
  }

 private:
  Result<std::vector<tsdb::Bucket>> read(int64_t series_id) {
    // stop_ is copied for each read, since the same token serves the later reads too.
    return readBuckets(store_, series_id, result_.from, result_.to, result_.bucket_ms, stop_);
  }

  store::Store& store_;
  std::stop_token stop_;
  BacktestResult& result_;
};

std::string backtestNote(const BacktestResult& r, int64_t tick_ms) {
  std::string note = "Replayed at " + shortWidth(r.bucket_ms) + " resolution";
  // The width is never below the tick, so this clause is left out only when the two are equal.
  if (tick_ms < r.bucket_ms) {
    note += " rather than the " + shortWidth(tick_ms) +
            " evaluation tick, so short spikes may be smoothed away";
  }
  if (r.sampled_entities < r.matched_entities) {
    note += fmt::format(", across {} of the {} matching entities", r.sampled_entities,
                        r.matched_entities);
  }
  return note + ".";
}

}  // namespace

double BacktestResult::FiringPercent() const {
  // No ticks means nothing matched or the span is shorter than a bucket; either would divide by
  // zero.
  if (total_ticks == 0) return 0;
  return static_cast<double>(firing_ticks) * 100 / static_cast<double>(total_ticks);
}

std::string shortWidth(int64_t ms) {
  // The largest unit that fits wins and the rest is dropped: 5,400,000 ms gives "1h" and 90,000
  // gives "1m".
  if (ms >= 3'600'000) return fmt::format("{}h", ms / 3'600'000);
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}m", ms / 60'000);
}

Result<BacktestResult> Evaluator::Backtest(std::stop_token stop, const model::AlertRule& rule,
                                           const BacktestOptions& opts) {
  // Read once, so the default end of the span and the host listing use the same moment.
  const int64_t now = clock_.NowMS();
  BacktestResult r;
  r.to = opts.to != 0 ? opts.to : now;
  // Counted back from r.to, not from now, so giving only an end replays the seven days before it.
  r.from = opts.from != 0 ? opts.from : r.to - kDefaultSpanMS;
  // A reversed span would give a timeline of negative length.
  if (r.from > r.to) return Fail("from lies after to");

  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts,
                      store::Hosts(store_).ListHostsFiltered(store::HostQuery{}, now));
  QF_ASSIGN_OR_RETURN(Work work, buildWork(std::span<const model::AlertRule>(&rule, 1), hosts));
  r.matched_entities = static_cast<int64_t>(work.items.size());
  // Returns before a width is chosen, so bucket_ms stays 0 and the timeline empty, which the JSON
  // shows as null.
  if (work.items.empty()) {
    r.note = "Nothing matches this rule yet, so there is no history to replay.";
    return r;
  }

  const int64_t tick_ms = std::chrono::milliseconds(tick_).count();
  const int64_t span = r.to - r.from;
  // The first ladder width not below span / max_ticks, raised to the tick.
  const int64_t max_ticks = opts.max_ticks > 0 ? opts.max_ticks : kDefaultTicks;
  // An hour at a 30 s tick asks for 1,800 ms a bucket; the ladder gives 10,000 and the tick raises
  // it to 30,000.
  r.bucket_ms = std::max(tsdb::SnapBucket(span / max_ticks), tick_ms);
  const int64_t ticks = span / r.bucket_ms;
  // The extra slot takes a bucket that starts exactly at the end of the span: a week in ten-minute
  // buckets has 1008 ticks and 1009 slots.
  r.timeline.assign(static_cast<size_t>(ticks) + 1, 0);

  const int64_t max_entities = opts.max_entities > 0 ? opts.max_entities : kDefaultEntities;
  r.sampled_entities = std::min(max_entities, r.matched_entities);
  // Loaded once and shared by all the entities.
  QF_ASSIGN_OR_RETURN(VolumeSizes sizes, store::AlertQueries(store_).VolumeSizes());

  Replay replay(store_, std::move(stop), r);
  for (size_t i = 0; i < static_cast<size_t>(r.sampled_entities); ++i) {
    QF_ASSIGN_OR_RETURN(BacktestEntity e, replay.entity(work.items[i], sizes));
    r.episodes += e.episodes;
    r.firing_ticks += e.firing_ticks;
    // Adds the full span even for an entity without data, so silent entities lower the firing
    // percentage.
    r.total_ticks += ticks;
    r.per_entity.push_back(std::move(e));
  }
  // Must be stable: entities equal in both counts keep the order in which they were replayed.
  std::stable_sort(r.per_entity.begin(), r.per_entity.end(),
                   [](const BacktestEntity& a, const BacktestEntity& b) {
                     if (a.episodes != b.episodes) return a.episodes > b.episodes;
                     return a.firing_ticks > b.firing_ticks;
                   });
  // Comes last because the note needs the width and both entity counts.
  r.note = backtestNote(r, tick_ms);
  return r;
}

void WriteJSON(json::Writer& w, const BacktestEntity& e) {
  w.BeginObject();
  w.Key("label").String(e.label);
  w.Key("host_id").Int(e.host_id);
  w.Key("subkey").String(e.subkey);
  w.Key("episodes").Int(e.episodes);
  w.Key("firing_ticks").Int(e.firing_ticks);
  w.Key("worst_state").String(e.worst_state);
  // An entity that never fired has no worst value, which is written as null rather than 0.
  w.Key("worst_value").Optional(e.worst_value);
  w.Key("effective_warn").Optional(e.effective_warn);
  w.Key("effective_crit").Optional(e.effective_crit);
  w.Key("size_bytes").Int(e.size_bytes);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const BacktestResult& r) {
  w.BeginObject();
  w.Key("from").Int(r.from);
  w.Key("to").Int(r.to);
  w.Key("bucket_ms").Int(r.bucket_ms);
  w.Key("matched_entities").Int(r.matched_entities);
  w.Key("sampled_entities").Int(r.sampled_entities);
  w.Key("episodes").Int(r.episodes);
  w.Key("firing_ticks").Int(r.firing_ticks);
  w.Key("total_ticks").Int(r.total_ticks);
  w.Key("per_entity");
  // An empty list is written as null, not as []; readers of the JSON must accept both null and an
  // array.
  if (r.per_entity.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const BacktestEntity& e : r.per_entity) WriteJSON(w, e);
    w.EndArray();
  }
  w.Key("timeline");
  if (r.timeline.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (int64_t n : r.timeline) w.Int(n);
    w.EndArray();
  }
  w.Key("note").String(r.note);
  w.EndObject();
}

}  // namespace quillfern::alert
