// The downtime that an incident export attributes to each alert episode of a period: which
// episodes the defined targets count as down, and how much of each one is downtime not already
// counted for an earlier episode of the same host and entity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/server/model/alert.h"
#include "internal/server/model/sla.h"
#include "internal/server/sla/sla.h"

namespace quillfern::sla {

// What the enabled targets count as down, and whether they exclude planned maintenance.
struct DowntimeBasis {
  // The counts of the enabled targets; empty when none is enabled, and then an episode of
  // host.reachable, http.up or tcp.up counts.
  std::vector<std::string> counts;
  // Only when every enabled target excludes it (true without an enabled target).
  bool exclude_maintenance = true;

  // Whether any enabled target counts an episode of that metric and worst state.
  bool Counts(std::string_view metric, std::string_view worst_state) const;
};

// The basis of the enabled targets among targets.
DowntimeBasis downtimeBasis(const std::vector<model::SLA>& targets);

// The share of one episode; an episode without one reads as all zero and false.
struct DowntimeShare {
  int64_t new_ms = 0;           // downtime not yet counted for the episode's host and entity
  bool in_maintenance = false;  // its part in the period lies wholly inside maintenance
  bool counted = false;         // the basis counts it as down
};

// The shares of episodes, in their order (one per episode), over the period [from, to]: each
// episode's part inside the period (open ones to its end), less the maintenance spans when the
// basis excludes maintenance, less what was already recorded under its host and entity label.
std::vector<DowntimeShare> attributeDowntime(const std::vector<model::AlertEpisode>& episodes,
                                             const Interval& period,
                                             const std::vector<Interval>& maintenance,
                                             const DowntimeBasis& basis);

}  // namespace quillfern::sla
