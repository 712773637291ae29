// Downtime attribution of the incident export.
#include "internal/server/sla/incidents.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/server/sla/status.h"

namespace quillfern::sla {

bool DowntimeBasis::Counts(std::string_view metric, std::string_view worst_state) const {
  if (counts.empty()) return IsAvailabilityMetric(metric);
  return std::ranges::any_of(
      counts, [&](const std::string& c) { return CountsAsDown(c, metric, worst_state); });
}

DowntimeBasis downtimeBasis(const std::vector<model::SLA>& targets) {
  DowntimeBasis b;
  for (const model::SLA& t : targets) {
    if (!t.enabled) continue;
    b.counts.push_back(t.counts);
    // The flag starts as true and is combined with "and", so a single enabled target that counts
    // maintenance turns the exclusion off for all.
    b.exclude_maintenance = b.exclude_maintenance && t.exclude_maintenance;
  }
  return b;
}

std::vector<DowntimeShare> attributeDowntime(const std::vector<model::AlertEpisode>& episodes,
                                             const Interval& period,
                                             const std::vector<Interval>& maintenance,
                                             const DowntimeBasis& basis) {
  const std::vector<Interval> none;
  // A reference to one of two existing vectors, so none has to outlive it.
  const std::vector<Interval>& excluded = basis.exclude_maintenance ? maintenance : none;
  std::map<std::pair<int64_t, std::string>, std::vector<Interval>> recorded;
  std::vector<DowntimeShare> out(episodes.size());
  for (size_t i = 0; i < episodes.size(); ++i) {
    const model::AlertEpisode& e = episodes[i];
    const Interval span{std::max(e.started_at, period.from),
                        std::min(period.to, e.resolved_at.value_or(period.to))};
    // An episode outside the period keeps its zero share: -500 to -100 clipped to 0 to 1000
    // becomes 0 to -100.
    if (span.from >= span.to) continue;
    const std::vector<Interval> rest = Subtract({span}, excluded);
    DowntimeShare& share = out[i];
    // Set before the basis is asked, so an uncounted episode can report it too.
    share.in_maintenance = !excluded.empty() && rest.empty();
    share.counted = basis.Counts(e.metric, e.worst_state);
    if (!share.counted) continue;
    std::vector<Interval>& seen = recorded[{e.host_id, e.entity_label}];
    // Subtract before recording, or the episode would cancel itself. Input order decides who gets
    // an overlap: after 100-300, an episode of 200-400 adds 100 ms.
    share.new_ms = Total(Subtract(rest, seen));
    seen.insert(seen.end(), rest.begin(), rest.end());
    seen = Merge(seen);
  }
  return out;
}

}  // namespace quillfern::sla
