/*
 * Rules and hosts are turned into work items, one per entity and metric, and each tick judges an
 * item's newest sample and records what changed. Run repeats RunOnce, which loads rules and hosts,
 * builds the items, reads samples in groups, loads stored instances and episodes, and calls Decide
 * for an item. Outcomes change the in-memory instances and pile up in TickRecords, and one write
 * stores them before any notification is handed over. That order matters: episode ids come into
 * being during the write, and a failed write must announce nothing. Work items point into the host
 * list, so that list has to outlive them.
 */
#include "internal/server/alert/evaluator.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/platform/task/periodic.h"
#include "internal/platform/text/text.h"
#include "internal/server/alert/decide.h"
#include "internal/server/alert/filter.h"
#include "internal/server/alert/matching.h"
#include "internal/server/alert/selector.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/entity.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/alerts.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/maintenance_windows.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/settings.h"

namespace quillfern::alert {
namespace {

// Rules on this metric have no series to read. Their sample is made from the host's last_seen in
// RunOnce, so the read planning below skips them.
constexpr std::string_view kReachability = "host.reachable";

using Steady = std::chrono::steady_clock;

// The series of each metric as the tick read them, each metric read at most once. The metrics
// named up front are read together, in one scan of the registry, at the first lookup.
class SeriesCache {
 public:
  // With an empty list, as in buildWork, each metric is read by itself when first asked for.
  explicit SeriesCache(store::Store& s, std::vector<std::string> together = {})
      : queries_(s), together_(std::move(together)) {}

  // The returned pointer stays good while single metrics are added, because map nodes do not move.
  // The joint read replaces the whole map, so no pointer may be held across it.
  Result<const std::vector<store::Series>*> For(const std::string& metric) {
    if (!together_.empty() && std::ranges::find(together_, metric) != together_.end()) {
      QF_ASSIGN_OR_RETURN(byMetric_, queries_.SeriesForMetrics(together_));
      // Cleared only after the read succeeded: a failure returns above, and the next lookup tries
      // the joint read again.
      together_.clear();
    }
    // A metric the joint read gave no entry for falls through to a single read. Its result is
    // cached even when empty, so it is not asked for twice.
    auto it = byMetric_.find(metric);
    if (it == byMetric_.end()) {
      QF_ASSIGN_OR_RETURN(std::vector<store::Series> series, queries_.SeriesForMetric(metric));
      it = byMetric_.emplace(metric, std::move(series)).first;
    }
    return &it->second;
  }

 private:
  store::AlertQueries queries_;
  std::vector<std::string> together_;  // not read yet
  std::map<std::string, std::vector<store::Series>, std::less<>> byMetric_;
};

// The key under which buildWork keeps one item per entity and metric. It holds its own texts:
// the item it was made from is moved away, and its rule may be replaced and freed.
struct EntityKey {
  std::string metric;
  int64_t host_id = 0;
  std::string subkey;
  bool operator==(const EntityKey&) const = default;
};

struct EntityKeyHash {
  size_t operator()(const EntityKey& k) const {
    const size_t h = std::hash<std::string>{}(k.metric) * 31 + std::hash<int64_t>{}(k.host_id);
    return h * 31 + std::hash<std::string>{}(k.subkey);
  }
};

// A sub-entity of one host in a read group: the key of the group's samples.
struct EntityRef {
  // There is no metric here because a group already belongs to one metric. An empty subkey stands
  // for the host itself.
  int64_t host_id = 0;
  std::string subkey;
  bool operator==(const EntityRef&) const = default;
};

struct EntityRefHash {
  size_t operator()(const EntityRef& k) const {
    return std::hash<int64_t>{}(k.host_id) * 31 + std::hash<std::string>{}(k.subkey);
  }
};

// One read of the time-series store and the samples it gave. Two rules on one metric with
// another aggregation or window read different groups, so each entity is judged on its own
// rule's reduction.
struct ReadGroup {
  std::string metric;
  std::string aggregation;
  int64_t window_ms = 0;
  bool smoothed = false;
  std::unordered_map<EntityRef, Sample, EntityRefHash> samples;  // present samples only

  // The smoothed flag must be part of the key. An unsmoothed rule at a 30 s tick looks back 300000
  // ms and a rule with window_seconds 300 has the same length, yet the two are read by different
  // calls.
  auto key() const { return std::tie(metric, aggregation, window_ms, smoothed); }
};

// The read groups of a tick and, per rule id, the group of its metric and of its guard.
struct Values {
  std::vector<ReadGroup> groups;
  // The pair holds positions in groups, value first and guard second, since pointers would break
  // as the vector grows. Only the guard can be -1; a reachability rule has no entry at all.
  std::unordered_map<int64_t, std::pair<int, int>> by_rule;  // -1: none
};

// Any name other than max or min, the empty one included, gives the average.
double aggregate(const tsdb::Bucket& b, std::string_view aggregation) {
  if (aggregation == "max") return b.hi;
  if (aggregation == "min") return b.lo;
  return b.av;
}

// Returns the position of the rule's group, adding it when no equal one exists, so rules that want
// the same reduction share one read. A guard takes the aggregation and window of its rule, not
// settings of its own.
int groupFor(Values& v, std::string_view metric, const model::AlertRule& r, int64_t tick_ms) {
  ReadGroup g;
  g.metric = metric;
  g.aggregation = r.aggregation;
  if (r.window_seconds < 1) {
    // Without a window the newest sample counts, looked for at least five minutes back. A 30 s
    // tick gives max(60000, 300000) = 300000 ms; twice the tick takes over only above 150 s.
    g.window_ms = std::max<int64_t>(2 * tick_ms, 300'000);
  } else {
    g.smoothed = true;
    g.window_ms = secondsToMS(r.window_seconds);
  }
  for (size_t i = 0; i < v.groups.size(); ++i) {
    if (v.groups[i].key() == g.key()) return static_cast<int>(i);
  }
  v.groups.push_back(std::move(g));
  return static_cast<int>(v.groups.size() - 1);
}

// The metrics whose series a tick reads: those of every read group.
std::vector<std::string> seriesMetrics(std::span<const model::AlertRule> rules) {
  // Metrics are listed once, in order of first mention. A metric left out here would still be
  // found by SeriesCache, at the price of a read of its own.
  std::vector<std::string> out;
  const auto add = [&](const std::string& m) {
    if (std::ranges::find(out, m) == out.end()) out.push_back(m);
  };
  for (const model::AlertRule& r : rules) {
    if (r.metric == kReachability) continue;
    add(r.metric);
    if (!r.guard_metric.empty()) add(r.guard_metric);
  }
  return out;
}

// The samples of every read group, one time-series read per group.
Result<Values> fetchValues(store::Store& s, SeriesCache& series, std::stop_token stop,
                           std::span<const model::AlertRule> rules, int64_t tick_ms, int64_t now) {
  // The groups are collected from all rules first and read afterwards, so that a group shared by
  // several rules costs one read.
  Values v;
  for (const model::AlertRule& r : rules) {
    if (r.metric == kReachability) continue;
    const int value = groupFor(v, r.metric, r, tick_ms);
    const int guard = r.guard_metric.empty() ? -1 : groupFor(v, r.guard_metric, r, tick_ms);
    v.by_rule[r.id] = {value, guard};
  }
  for (ReadGroup& g : v.groups) {
    QF_ASSIGN_OR_RETURN(const std::vector<store::Series>* list, series.For(g.metric));
    // The group stays in place with no samples, since by_rule refers to it by position. Its
    // entities are then judged with an absent sample.
    if (list->empty()) continue;
    std::vector<int64_t> ids;
    ids.reserve(list->size());
    // Translates series ids back to host and subkey. The pointers lead into the cache's own
    // vector, which stays put during this pass.
    std::unordered_map<int64_t, const store::Series*> by_id;
    by_id.reserve(list->size());
    for (const store::Series& se : *list) {
      ids.push_back(se.id);
      by_id.emplace(se.id, &se);
    }
    const auto put = [&](int64_t id, const tsdb::Bucket& b) {
      const auto it = by_id.find(id);
      if (it == by_id.end()) return;
      Sample smp;
      smp.present = true;
      smp.ts = b.ts;
      smp.value = aggregate(b, g.aggregation);
      // Should two series share host and subkey, the one visited later replaces the earlier.
      g.samples.insert_or_assign(EntityRef{it->second->host_id, it->second->subkey}, smp);
    };
    const std::string context = "read " + g.metric;
    if (!g.smoothed) {
      // The lower bound limits how old a newest sample may be. A series with nothing to return is
      // simply not in the map, and its entity counts as having no sample.
      QF_ASSIGN_OR_RETURN(auto latest, s.Samples().Latest(ids, now - g.window_ms, now, stop),
                          context);
      g.samples.reserve(latest.size());
      for (const auto& [id, b] : latest) put(id, b);
    } else {
      QF_ASSIGN_OR_RETURN(tsdb::RangeResult range,
                          s.Samples().Range(ids, now - g.window_ms, now, g.window_ms, stop),
                          context);
      g.samples.reserve(range.series.size());
      for (const auto& [id, buckets] : range.series) {
        // If a series comes back with several buckets only the last one counts, and with none it
        // gives no sample, which is not the same as a value of zero.
        if (!buckets.empty()) put(id, buckets.back());
      }
    }
  }
  return v;
}

// Hosts that reported once and have been silent for longer than their no-data limit.
std::unordered_set<int64_t> downHosts(std::span<const model::Host> hosts, int64_t now) {
  std::unordered_set<int64_t> down;
  for (const model::Host& h : hosts) {
    // A host that has never reported is not down. The comparison is strict: with a limit of 90000
    // ms, silence of exactly 90000 is still fine and 90001 is not.
    if (h.last_seen && now - *h.last_seen > h.NoDataAfterMS()) down.insert(h.id);
  }
  return down;
}

// The mode of the windows that cover the host for the rule: "suppress_detect" when any does,
// else the last covering window's mode, else empty.
std::string maintenanceMode(std::span<const model::MaintenanceWindow> active, const model::Host& h,
                            int64_t rule_id) {
  std::string mode;
  for (const model::MaintenanceWindow& w : active) {
    if (!store::MaintenanceCovers(w, h, rule_id)) continue;
    // Returning at once makes this mode win whatever the order of the windows; the others
    // overwrite one another as the loop goes on.
    if (w.mode == "suppress_detect") return w.mode;
    mode = w.mode;
  }
  return mode;
}

// The outcome's state when it ranks strictly worse than the peak's, else the peak's.
std::string worseState(const std::string& state, const std::string& peak) {
  // A smaller SeverityRank is the worse one here, and on a tie the peak's state is kept.
  return model::SeverityRank(state) < model::SeverityRank(peak) ? state : peak;
}

// Whether the outcome raises the episode's peak, and the worst value after it. A larger value
// counts as worse whatever the rule's direction.
std::pair<bool, std::optional<double>> raisePeak(const model::EpisodePeak& p, const Outcome& o) {
  // State and value rise independently. With a peak of critical at 80, an outcome of warning at 85
  // gives true and 85, and the caller keeps critical through worseState. Without a value in the
  // outcome the old worst value stays.
  const bool state = worseState(o.state, p.worst_state) != p.worst_state;
  const bool value = o.last_value && (!p.worst_value || *o.last_value > *p.worst_value);
  return {state || value, value ? o.last_value : p.worst_value};
}

// A critical state without its own threshold falls back to the warning one. So does any other
// state, recovery included, and the result is empty when the rule has no warning threshold.
std::optional<double> thresholdFor(const model::AlertRule& r, std::string_view state) {
  if (state == "critical" && r.crit_threshold) return r.crit_threshold;
  return r.warn_threshold;
}

// What candidates needs of the instance as it was before the decision.
struct Before {
  // These must be copied before ApplyOutcome, which overwrites the instance. The recovery
  // notification and the closing of the episode need the old values.
  std::string state;
  std::optional<int64_t> episode_id;
  bool closed = false;  // closed by hand
};

// The episodes a tick's notifications may belong to: the open ones, and the ended ones that an
// instance still names as its current one.
struct Peaks {
  std::map<int64_t, model::EpisodePeak> open;
  std::map<int64_t, model::EpisodePeak> ended;
};

// The notifications of one decision that pass the filter chain, in the order problem (or end of
// a snooze, or recovery), then the flap boundary.
std::vector<Notification> candidates(const model::AlertInstance& inst, const Before& before,
                                     const Outcome& o, const WorkItem& item, const Peaks& peaks,
                                     bool notifications_on, int64_t now) {
  // An instance whose current episode has ended (closed and then reopened by hand) keeps that
  // episode's notifications: taken as never notified, its problem went out on every tick and
  // its recovery never.
  const auto peakOf = [&](const std::optional<int64_t>& id,
                          bool ended_counts) -> std::optional<model::EpisodePeak> {
    // The id stays 0 for an episode that is not stored yet. The notification is then left without
    // an episode id, and the assign callback in RunOnce fills it in.
    model::EpisodePeak p;
    p.started_at = now;
    if (o.open_episode) return p;  // the new episode's, not stored yet
    if (!id) return std::nullopt;
    if (const auto it = peaks.open.find(*id); it != peaks.open.end()) return it->second;
    if (const auto it = peaks.ended.find(*id); ended_counts && it != peaks.ended.end()) {
      return it->second;
    }
    // An id that is not open, or whose ended peak may not count, gives a bare peak that starts now
    // and carries nothing about earlier notifications.
    p.id = *id;
    return p;
  };
  std::vector<std::pair<std::string_view, std::optional<model::EpisodePeak>>> kinds;
  // At most one kind comes from this chain, so the tick that ends a snooze sends that notice in
  // place of a problem. A firing instance offers a problem on every decision, changed or not;
  // keeping repeats down is the filter's part.
  if (o.snooze_expired) {
    kinds.emplace_back("snooze_expired", peakOf(inst.current_episode_id, true));
  } else if (isFiring(o.state)) {
    kinds.emplace_back("problem", peakOf(inst.current_episode_id, true));
  } else if (o.close_episode && o.resolution == "recovered") {
    // A recovery of an instance still closed by hand stays muted.
    kinds.emplace_back("recovery", peakOf(before.episode_id, !before.closed));
  }
  if (o.flap_changed) {
    kinds.emplace_back(o.is_flapping ? "flap_start" : "flap_end",
                       peakOf(inst.current_episode_id, true));
  }
  const model::AlertRule& rule = *item.rule;
  // Here a larger stateRank is the worse state, the reverse of SeverityRank in worseState. It
  // compares with the state before the decision, since the instance already holds the new one.
  const bool escalated = stateRank(o.state) > stateRank(before.state);
  std::vector<Notification> out;
  for (const auto& [kind, peak] : kinds) {
    // Null when the instance has no episode and none is being opened; the filter has to cope with
    // that.
    const model::EpisodePeak* p = peak ? &*peak : nullptr;
    if (!filterNotification(kind, rule, inst, p, now, escalated, notifications_on).sends) continue;
    Notification n;
    n.kind = kind;
    n.hostname = item.host->hostname;
    n.rule_name = rule.name;
    n.entity_label = item.label;
    n.metric = rule.metric;
    n.state = o.state;
    n.prev_state = o.previous_state;
    n.value = o.last_value;
    n.threshold = thresholdFor(rule, o.state);
    n.reason = o.reason;
    n.instance_id = inst.id;
    if (p != nullptr && p->id != 0) n.episode_id = p->id;
    n.host_id = item.host->id;
    n.at = now;
    out.push_back(std::move(n));
  }
  return out;
}

// "flap rate %.0f%%" of a 20-bit history.
std::string flapDetail(uint32_t buffer) {
  // Only the low 20 bits count, and the divisor is fixed at 20 even while the history is still
  // short: 5 set bits give "flap rate 25%".
  return fmt::format("flap rate {:.0f}%", std::popcount(buffer & 0xFFFFFu) * 100.0 / 20);
}

// The records of one tick's write. The write refers to the events and updates, which deques
// keep in place while they grow.
struct TickRecords {
  // A copy of this struct would still point into the deques of the original, so it is filled and
  // used in place.
  store::TickWrite write;
  std::deque<model::AlertEventRow> events;
  std::deque<store::InstanceUpdate> updates;
  std::vector<Notification> notifications;
  std::set<int64_t> changed_hosts;

  // The returned reference stays usable as more events are added. RunOnce keeps it to write the
  // episode id into the event later.
  model::AlertEventRow& event(model::AlertEventRow e) {
    events.push_back(std::move(e));
    write.events.push_back(&events.back());
    return events.back();
  }
};

// Fills only what system events have in common. The episode, the states and the value are left to
// the caller.
model::AlertEventRow systemEvent(std::string_view kind, const model::AlertInstance& inst,
                                 const WorkItem& item, int64_t now, std::string detail) {
  model::AlertEventRow e;
  e.instance_id = inst.id;
  e.rule_name = item.rule->name;
  e.entity_label = item.label;
  e.host_id = item.host->id;
  e.ts = now;
  e.kind = kind;
  e.actor = "system";
  e.detail = std::move(detail);
  return e;
}

}  // namespace

std::unique_ptr<Evaluator> NewEvaluator(store::Store& s, const Clock* clock,
                                        std::shared_ptr<Notifier> notifier, int64_t tick_seconds,
                                        Logger log) {
  // An out-of-range tick is replaced by 30 s, not clamped: both 0 and anything above the maximum
  // give 30.
  const std::chrono::seconds tick(
      tick_seconds < 1 || tick_seconds > kMaxTickSeconds ? 30 : tick_seconds);
  if (clock == nullptr) clock = &SystemClock();
  if (!log) log = [](std::string_view line) { diag::Log(line); };
  return std::unique_ptr<Evaluator>(
      new Evaluator(s, *clock, std::move(notifier), tick, std::move(log)));
}

// The given clock supplies the tick's timestamp and phase times. The loop in Run is paced by
// periodic_, which starts out as the system clock whatever was passed.
Evaluator::Evaluator(store::Store& s, const Clock& clock, std::shared_ptr<Notifier> notifier,
                     std::chrono::seconds tick, Logger log)
    : store_(s),
      clock_(clock),
      periodic_(&SystemClock()),
      notifier_(std::move(notifier)),
      tick_(tick),
      log_(std::move(log)) {}

// A tick without transitions is logged only when it took more than half its interval. At 30 s,
// exactly 15 s stays silent and 15.001 s is logged.
bool LogsTick(int64_t transitions, std::chrono::milliseconds wall, std::chrono::seconds tick) {
  return transitions > 0 || wall * 2 > tick;
}

void Evaluator::Run(std::stop_token stop) {
  const Clock& loop = *periodic_;
  task::RunPeriodic(
      stop, "alert evaluation", tick_, /*pass_at_start=*/false,
      [&] {
        const auto started = loop.Monotonic();
        Result<TickStats> stats = RunOnce(stop);
        if (!stats) {
          log_("quillfern-server: alert evaluation failed: " + stats.error().text());
          // A failed pass only leaves this callback, so the loop carries on and the next tick
          // starts afresh from the store.
          return;
        }
        const auto wall = std::chrono::round<std::chrono::milliseconds>(loop.Monotonic() - started);
        if (LogsTick(stats->transitions, wall, tick_)) {
          log_(fmt::format(
              "quillfern-server: evaluated {} instances in {} ({} transitions, {} notifications)",
              stats->instances, text::FormatDuration(wall), stats->transitions,
              stats->notifications));
        }
      },
      log_, loop);
}

void Evaluator::reportConflicts(const std::vector<std::string>& texts) {
  // A text is logged when it first appears and then remembered. Texts absent from this call are
  // forgotten, so a conflict that goes away and comes back is logged again.
  std::lock_guard lock(warned_mu_);
  for (const std::string& t : texts) {
    if (warned_.insert(t).second) log_("quillfern-server: alert config warning: " + t);
  }
  // The set only views the caller's strings, which outlive it.
  const std::set<std::string_view> current(texts.begin(), texts.end());
  std::erase_if(warned_, [&](const std::string& t) { return !current.contains(t); });
}

namespace {

// buildWork over a series cache that RunOnce shares with its value reads.
Result<Work> buildWorkWith(store::Store& s, SeriesCache& series,
                           std::span<const model::AlertRule> rules,
                           std::span<const model::Host> hosts) {
  // The series of each sub-entity metric, by host.
  std::map<std::string, std::unordered_map<int64_t, std::vector<const store::Series*>>, std::less<>>
      sub_series;
  for (const model::AlertRule& r : rules) {
    // Host rules need no discovery, because the host itself is the entity. Several rules on one
    // metric share the first one's result.
    if (r.EntityKind() == model::kKindHost || sub_series.contains(r.metric)) continue;
    Result<const std::vector<store::Series>*> list = series.For(r.metric);
    if (!list) {
      return Fail(std::move(list).error().Wrap(fmt::format("discover entities for {}", r.metric)));
    }
    // The entry is made even when the metric has no series. The lookup further down dereferences
    // it without a check and relies on that.
    auto& by_host = sub_series[r.metric];
    for (const store::Series& se : **list) {
      // A series without a subkey describes the host as a whole and is no sub-entity.
      if (!se.subkey.empty()) by_host[se.host_id].push_back(&se);
    }
  }
  QF_ASSIGN_OR_RETURN(auto devices, store::AlertQueries(s).VolumeDevices());
  QF_ASSIGN_OR_RETURN(std::vector<model::RuleOverride> overrides, store::Rules(s).ListOverrides());
  std::unordered_map<int64_t, std::vector<model::RuleOverride>> overrides_of;
  for (model::RuleOverride& o : overrides) overrides_of[o.rule_id].push_back(std::move(o));

  Work w;
  // Maps to a position in w.items, not a pointer, because the vector moves its elements as it
  // grows.
  std::unordered_map<EntityKey, size_t, EntityKeyHash> kept;
  const auto offer = [&](WorkItem item) {
    // The key is built before the item is moved, and it records the position the item is about to
    // take.
    EntityKey key{item.rule->metric, item.host->id, item.subkey};
    const auto [it, fresh] = kept.try_emplace(std::move(key), w.items.size());
    if (fresh) {
      w.items.push_back(std::move(item));
      return;
    }
    WorkItem& held = w.items[it->second];
    const int held_score = RuleSpecificity(*held.rule);
    const int offered_score = RuleSpecificity(*item.rule);
    // The more specific rule takes over the slot, so the stored position stays right and the
    // entity still has one item.
    if (offered_score > held_score) {
      held = std::move(item);
      return;
    }
    if (offered_score < held_score) return;
    const std::string on = item.subkey.empty() ? "" : " on " + item.subkey;
    // Written before the possible swap, while both rules can still be named. If rules 3 and 7 tie,
    // 3 is kept in either order. The text stays even when a more specific rule takes the entity
    // afterwards.
    w.conflicts.push_back(fmt::format(
        "rules {} ({}) and {} ({}) both match {}{} on host {} with equal specificity; using the "
        "lower id",
        held.rule->id, held.rule->name, item.rule->id, item.rule->name, item.rule->metric, on,
        item.host->id));
    if (item.rule->id < held.rule->id) held = std::move(item);
  };

  for (const model::AlertRule& base : rules) {
    // One copy serves all entities without an override, and the items do not depend on the
    // lifetime of the rules passed in.
    auto shared = std::make_shared<const model::AlertRule>(base);
    const std::string_view kind = base.EntityKind();
    const auto ov = overrides_of.find(base.id);
    // The rule for one entity: shared unless an override applies to it.
    const auto ruleFor = [&](int64_t host_id, std::string_view subkey, std::string_view device) {
      if (ov == overrides_of.end()) return shared;
      EffectiveRuleResult eff = EffectiveRule(base, ov->second, host_id, subkey, device);
      if (eff.override == nullptr) return shared;
      return std::make_shared<const model::AlertRule>(std::move(eff.rule));
    };
    for (const model::Host& h : hosts) {
      if (!h.monitoring_enabled || !HostMatchesScope(base, h)) continue;
      if (kind == model::kKindHost) {
        // The item keeps the address of the host, and the host's creation time serves as the time
        // of discovery.
        offer(WorkItem{ruleFor(h.id, "", ""), &h, "", kind, h.hostname, h.created_at});
        continue;
      }
      const auto& by_host = sub_series.find(base.metric)->second;
      const auto list = by_host.find(h.id);
      if (list == by_host.end()) continue;
      const auto host_devices = devices.find(h.id);
      for (const store::Series* se : list->second) {
        // Stays empty when no device is known for the volume; selector and overrides are then
        // matched against an empty device.
        std::string_view device;
        if (host_devices != devices.end()) {
          if (const auto d = host_devices->second.find(se->subkey);
              d != host_devices->second.end()) {
            device = d->second;
          }
        }
        if (!MatchesSelector(base.instance_selector, se->subkey, device)) continue;
        offer(WorkItem{ruleFor(h.id, se->subkey, device), &h, se->subkey, kind,
                       se->subkey + " on " + h.hostname, se->created_at});
      }
    }
  }
  // The order by host, rule and subkey does not depend on how the rules were listed. It makes the
  // positions in kept meaningless, so it has to come after the last offer.
  std::sort(w.items.begin(), w.items.end(), [](const WorkItem& a, const WorkItem& b) {
    return std::tie(a.host->id, a.rule->id, a.subkey) < std::tie(b.host->id, b.rule->id, b.subkey);
  });
  return w;
}

}  // namespace

Result<Work> Evaluator::buildWork(std::span<const model::AlertRule> rules,
                                  std::span<const model::Host> hosts) {
  // This cache ends with the call, which is fine because the items hold copies of the subkeys and
  // no series pointers. They do point into hosts, which the caller must keep.
  SeriesCache series(store_);
  return buildWorkWith(store_, series, rules, hosts);
}

Result<TickStats> Evaluator::RunOnce(std::stop_token stop) {
  TickStats stats;
  // Taken once, so that windows, durations, events and episodes of the tick all agree on the same
  // moment.
  const int64_t now = clock_.NowMS();
  const auto started = clock_.Monotonic();
  auto mark = started;
  // The time since the last mark, added to one phase.
  const auto lap = [&](std::chrono::nanoseconds& phase) {
    const auto t = clock_.Monotonic();
    phase += t - mark;
    mark = t;
  };

  QF_ASSIGN_OR_RETURN(std::vector<model::AlertRule> rules, store::Rules(store_).ListEnabledRules(),
                      "load rules");
  // With no rules, hosts or items the tick ends without a write, and stored instances stay as they
  // are.
  if (rules.empty()) return stats;
  stats.rules = static_cast<int64_t>(rules.size());

  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts,
                      store::Hosts(store_).ListHostsFiltered(store::HostQuery{}, now),
                      "load hosts");
  if (hosts.empty()) return stats;

  SeriesCache series(store_, seriesMetrics(rules));
  QF_ASSIGN_OR_RETURN(Work work, buildWorkWith(store_, series, rules, hosts));
  if (work.items.empty()) return stats;
  reportConflicts(work.conflicts);
  std::vector<WorkItem>& items = work.items;

  // Size scaling: the thresholds of a rule that scales, on each volume of known size.
  QF_ASSIGN_OR_RETURN(auto sizes, store::AlertQueries(store_).VolumeSizes(), "load volume sizes");
  for (WorkItem& item : items) {
    if (item.subkey.empty() || !item.rule->size_scaling_enabled) continue;
    const int64_t size = volumeSize(sizes, item.host->id, item.subkey);
    if (size <= 0) continue;
    // Scaling makes a new rule, because the old one may be shared with other volumes. Volumes of
    // unknown size keep their unscaled thresholds.
    item.rule = std::make_shared<const model::AlertRule>(scaledRule(*item.rule, size));
  }
  lap(stats.phases.store_reads);

  QF_ASSIGN_OR_RETURN(Values values, fetchValues(store_, series, stop, rules,
                                                 std::chrono::milliseconds(tick_).count(), now));
  lap(stats.phases.series_reads);

  QF_ASSIGN_OR_RETURN(std::vector<model::MaintenanceWindow> windows,
                      store::MaintenanceWindows(store_).ActiveMaintenanceWindows(now),
                      "load maintenance windows");
  store::Alerts alerts(store_);
  QF_ASSIGN_OR_RETURN(auto parents, alerts.HostParents(), "load host topology");
  // Taken from all loaded hosts, not just those with items, since any of them may be the parent of
  // another.
  const std::unordered_set<int64_t> down = downHosts(hosts, now);
  QF_ASSIGN_OR_RETURN(auto instances, alerts.LoadInstances(), "load instances");
  Peaks peaks;
  QF_ASSIGN_OR_RETURN(peaks.open, alerts.OpenEpisodePeaks(), "load episodes");
  QF_ASSIGN_OR_RETURN(peaks.ended, alerts.EndedCurrentEpisodePeaks(), "load episodes");

  // New instances, registered in a transaction of their own. When that fails they sit this
  // tick out (nothing may be written for an instance that is not stored) and are found again
  // on the next.
  // Each item's instance, found once: elements of the map stay in place while it grows.
  std::vector<model::AlertInstance*> inst_of(items.size(), nullptr);  // null: sits out
  std::vector<model::InstanceKey> fresh_keys;
  std::vector<model::AlertInstance> fresh;
  std::vector<size_t> fresh_items;
  for (size_t i = 0; i < items.size(); ++i) {
    const WorkItem& item = items[i];
    // The rule id is part of the key. When another rule wins an entity, that entity gets a new
    // instance instead of carrying on the old one's state.
    model::InstanceKey key{item.rule->id, std::string(item.kind),
                           model::EntityID(item.kind, item.host->id, item.subkey)};
    if (const auto it = instances.find(key); it != instances.end()) {
      inst_of[i] = &it->second;
      continue;
    }
    model::AlertInstance a;
    a.rule_id = key.rule_id;
    a.entity_type = key.entity_type;
    a.entity_id = key.entity_id;
    a.host_id = item.host->id;
    a.entity_label = item.label;
    // An unset or future time becomes now, so an instance is never discovered after the tick that
    // found it.
    a.discovered_at =
        item.discovered_at == 0 || item.discovered_at > now ? now : item.discovered_at;
    a.state = "ok";
    a.state_since = now;
    a.last_eval_at = now;
    a.sample_window = "[]";
    fresh.push_back(std::move(a));
    // Remembers which item each new instance belongs to; fresh, fresh_items and fresh_keys run in
    // parallel.
    fresh_items.push_back(i);
    fresh_keys.push_back(std::move(key));
  }
  if (!fresh.empty()) {
    if (Status made = alerts.CreateInstances(fresh); !made) {
      log_(fmt::format("quillfern-server: could not register {} newly discovered instance(s): {}",
                       fresh.size(), made.error().text()));
    } else {
      stats.created = static_cast<int64_t>(fresh.size());
      for (size_t j = 0; j < fresh.size(); ++j) {
        inst_of[fresh_items[j]] =
            &instances.emplace(std::move(fresh_keys[j]), std::move(fresh[j])).first->second;
      }
    }
  }

  const bool notifications_on = GlobalNotificationsEnabled(store_);
  lap(stats.phases.store_reads);

  TickRecords rec;
  for (size_t i = 0; i < items.size(); ++i) {
    if (inst_of[i] == nullptr) continue;
    const WorkItem& item = items[i];
    const model::AlertRule& rule = *item.rule;
    const model::Host& host = *item.host;
    model::AlertInstance& inst = *inst_of[i];
    ++stats.instances;

    Sample sample;
    if (rule.metric == kReachability) {
      // The value is always 1, so silence shows only in the age of the timestamp and in host_down.
      // A host that never reported has no sample.
      if (host.last_seen) {
        sample.present = true;
        sample.value = 1;
        sample.ts = *host.last_seen;
      }
    } else if (const auto g = values.by_rule.find(rule.id); g != values.by_rule.end()) {
      const EntityRef ref{host.id, item.subkey};
      const auto& own = values.groups[static_cast<size_t>(g->second.first)].samples;
      if (const auto it = own.find(ref); it != own.end()) sample = it->second;
      if (g->second.second >= 0) {
        const auto& guard = values.groups[static_cast<size_t>(g->second.second)].samples;
        // The guard is looked up under the same host and subkey as the value; a guard series with
        // another subkey does not count as present.
        if (const auto it = guard.find(ref); it != guard.end()) {
          sample.guard_present = true;
          sample.guard_value = it->second.value;
        }
      }
    }

    DecideContext ctx;
    ctx.now = now;
    ctx.interval_ms = host.ExpectedIntervalMS();
    ctx.maintenance = maintenanceMode(windows, host, rule.id);
    ctx.host_down = down.contains(host.id);
    // Only a host whose parents are all down counts as cut off: with two parents, one live one is
    // enough. The check for an empty list is needed because all_of is true for no elements.
    if (const auto p = parents.find(host.id); p != parents.end() && !p->second.empty()) {
      ctx.parents_down = std::all_of(p->second.begin(), p->second.end(),
                                     [&](int64_t id) { return down.contains(id); });
    }
    ctx.reachability_rule = rule.metric == kReachability;
    if (inst.current_episode_id) {
      if (const auto p = peaks.open.find(*inst.current_episode_id); p != peaks.open.end()) {
        ctx.episode_started_at = p->second.started_at;
      }
    }

    const Outcome o = Decide(rule, inst, sample, ctx);
    // A skipped decision leaves no trace: neither last_eval_at nor any other field is touched or
    // written.
    if (o.skip) continue;
    const Before before{inst.state, inst.current_episode_id, inst.closed_at.has_value()};
    ApplyOutcome(inst, o);
    inst.last_eval_at = now;
    inst.suppressed_by_maintenance = o.suppressed_by_maintenance;
    inst.suppressed_by_dependency = o.suppressed_by_dependency;
    // The marks set by hand are lifted before candidates runs, since the filter is given this
    // instance and should see it without them.
    if (o.clear_ack) {
      inst.ack_by.clear();
      inst.ack_at.reset();
    }
    if (o.clear_snooze) inst.snooze_until.reset();
    if (o.clear_close) {
      inst.closed_at.reset();
      inst.reopen_not_before.reset();
    }

    store::InstanceUpdate& u = rec.updates.emplace_back();
    u.id = inst.id;
    u.state = inst.state;
    u.previous_state = inst.previous_state;
    u.state_since = inst.state_since;
    u.last_eval_at = inst.last_eval_at;
    u.last_sample_at = inst.last_sample_at;
    u.last_value = inst.last_value;
    u.sample_window = inst.sample_window;
    u.dealert_count = inst.dealert_count;
    u.flap_buffer = inst.flap_buffer;
    u.is_flapping = inst.is_flapping;
    u.current_episode_id = inst.current_episode_id;
    u.suppressed_by_maintenance = inst.suppressed_by_maintenance;
    u.suppressed_by_dependency = inst.suppressed_by_dependency;
    // The update carries only the wish to clear these marks, not their values.
    u.clear_ack = o.clear_ack;
    u.clear_snooze = o.clear_snooze;
    u.clear_close = o.clear_close;
    u.same_state = inst.state == before.state;
    rec.write.updates.push_back(&u);

    // The notes of this instance are the range from here on. Positions are kept because the vector
    // may move when later instances add to it.
    const size_t first_note = rec.notifications.size();
    for (Notification& n : candidates(inst, before, o, item, peaks, notifications_on, now)) {
      rec.notifications.push_back(std::move(n));
    }

    // Stays null when this decision makes neither a state change nor a reopening; the code below
    // checks for that.
    model::AlertEventRow* transition = nullptr;
    if (o.changed) {
      ++stats.transitions;
      rec.changed_hosts.insert(host.id);
      model::AlertEventRow e = systemEvent("state_change", inst, item, now, o.reason);
      e.episode_id = inst.current_episode_id;
      e.from_state = o.previous_state;
      e.to_state = o.state;
      e.value = o.last_value;
      transition = &rec.event(std::move(e));
    }
    if (o.open_episode) {
      if (!o.changed) {  // a closed instance re-opened by its guard
        ++stats.transitions;
        rec.changed_hosts.insert(host.id);
        transition = &rec.event(systemEvent("reopen", inst, item, now, o.reason));
      }
      store::NewEpisode ep;
      ep.instance_id = inst.id;
      ep.rule_id = rule.id;
      ep.host_id = host.id;
      ep.entity_label = item.label;
      ep.started_at = now;
      ep.worst_state = o.state;
      ep.worst_value = o.last_value;
      // Called with the new episode's id once it is known, to fill it into the instance, its
      // update, the event and this instance's notes. A note that already names an episode keeps
      // it. The captured references must live until the write is done.
      ep.assign = [&inst, &u, transition, &notes = rec.notifications, first_note,
                   last_note = rec.notifications.size()](int64_t id) {
        inst.current_episode_id = id;
        u.current_episode_id = id;
        if (transition != nullptr) transition->episode_id = id;
        for (size_t n = first_note; n < last_note; ++n) {
          if (!notes[n].episode_id) notes[n].episode_id = id;
        }
      };
      rec.write.new_episodes.push_back(std::move(ep));
    } else if (o.close_episode) {
      if (before.episode_id) {
        rec.write.close_episodes.push_back({*before.episode_id, now, o.resolution});
        // The event keeps the episode it ended, although the instance is detached from it just
        // below.
        if (transition != nullptr) transition->episode_id = before.episode_id;
      }
      inst.current_episode_id.reset();
      u.current_episode_id.reset();
    }

    if (o.flap_changed) {
      model::AlertEventRow e = systemEvent(o.is_flapping ? "flap_start" : "flap_end", inst, item,
                                           now, flapDetail(o.flap_buffer));
      e.episode_id = inst.current_episode_id;
      rec.event(std::move(e));
    }

    // An episode closed on this tick is already detached, and one opened on it got its first worst
    // state and value above, so only episodes that were open before are raised here.
    if (inst.current_episode_id) {
      if (const auto p = peaks.open.find(*inst.current_episode_id); p != peaks.open.end()) {
        if (const auto [raised, worst] = raisePeak(p->second, o); raised) {
          rec.write.worst.push_back({p->first, worseState(o.state, p->second.worst_state), worst});
        }
      }
    }
  }
  lap(stats.phases.decisions);

  // A failure returns here, before anything is sent, so nobody hears of a state that was not
  // stored.
  QF_TRY(alerts.ApplyTick(rec.write), "persist tick");
  lap(stats.phases.write);

  if (!rec.changed_hosts.empty()) {
    const std::vector<int64_t> ids(rec.changed_hosts.begin(), rec.changed_hosts.end());
    // A failure is only logged, because the tick itself is already stored.
    if (Status st = alerts.RefreshHostAlertCounts(ids); !st) {
      log_("quillfern-server: refresh alert counts: " + st.error().text());
    }
  }
  lap(stats.phases.counts);

  for (const Notification& n : rec.notifications) {
    // Without a notifier, a notification counts as sent and its episode is marked all the same.
    if (notifier_ && !notifier_->Send(n)) continue;  // held back: offered again next tick
    ++stats.notifications;
    // Recoveries and flap notices leave the episode's notified time alone. If marking fails, the
    // notification has still gone out, so the error is only logged.
    if ((n.kind == "problem" || n.kind == "snooze_expired") && n.episode_id) {
      if (Status st = alerts.MarkEpisodeNotified(*n.episode_id, now); !st) {
        log_("quillfern-server: mark episode notified: " + st.error().text());
      }
    }
  }
  lap(stats.phases.hand_over);

  stats.duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - started);
  return stats;
}

bool GlobalNotificationsEnabled(store::Store& s) {
  Result<std::map<std::string, std::string>> rows = store::StoredSettings(s).GetSettings();
  // Notifications stay on unless the setting is exactly "0": a failed read, an absent row or any
  // other text counts as on.
  if (!rows) return true;
  const auto it = rows->find("notifications_enabled");
  return it == rows->end() || it->second != "0";
}

}  // namespace quillfern::alert
