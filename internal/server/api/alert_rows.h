// The alert row that every alert-showing page renders (the alert list, the host page, the alert
// detail and the overview): alertView and its builders from an instance or an episode, and the
// link of a row to its host page. The template blocks "suppression_badges", "alert_actions" and
// "alert_action_drawer" in templates/quillfern.html read these rows; the drawer's behaviour is
// in static/shell.js.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/tmpl/convert.h"
#include "internal/server/model/alert.h"

namespace quillfern::api {

// One alert row, built per request and never stored. From an instance: its state, last value,
// threshold, suppression at its own last evaluation and lifecycle flags. From an episode: the
// episode's worst state and value, its end and resolution; no state, threshold or flags.
struct alertView {
  std::string link;  // entityLink of the row
  int64_t instance_id = 0;
  std::string hostname;
  std::string rule_name;
  std::string metric;
  std::string entity_label;
  std::string subkey;  // of the entity id; empty when it has none or does not parse
  std::string state;   // empty for an episode
  std::string worst_state;
  std::optional<double> value;
  std::optional<double> threshold;
  int64_t fired_at = 0;  // Unix ms
  std::optional<int64_t> resolved_at;
  std::string resolution;
  model::SuppressionState suppression;
  bool flapping = false;
  bool acked = false;
  bool snoozed = false;
  bool closed = false;
  std::string close_reason;  // the close reason code

  // formatMetric of the metric and the value ("—" without one).
  std::string ValueStr() const;
  // formatMetric of the metric and the threshold ("—" without one).
  std::string ThresholdStr() const;
  // The end, or 0 while open.
  int64_t ResolvedAtValue() const { return resolved_at.value_or(0); }
  // Link, InstanceID, Hostname, RuleName, Metric, EntityLabel, Subkey, State, WorstState, Value,
  // Threshold, FiredAt, ResolvedAt, Resolution, Suppression, Flapping, Acked, Snoozed, Closed,
  // CloseReason, ValueStr, ThresholdStr, ResolvedAtValue.
  static void TemplateMembers(tmpl::Members<alertView>& m);
};

// The row of an instance read with its display fields. The threshold is the rule's critical one
// while the state is "critical" and the rule has one, else its warning one.
alertView instanceView(const model::AlertInstance& a);
std::vector<alertView> instanceViews(const std::vector<model::AlertInstance>& list);
// How far back a host's resolved alerts reach on its page and in its alerts JSON.
inline constexpr int64_t kHostResolvedWindowMS = 86'400'000;

// The row of an episode read with its display fields.
alertView episodeView(const model::AlertEpisode& e);
std::vector<alertView> episodeViews(const std::vector<model::AlertEpisode>& list);

// The host page of the entity around the alert: "/hosts/%d?" with "from" (an hour before it
// fired), "to" ("now" while open, else an hour after its end) and, for a volume, "tab"
// "volumes" and "highlight" the mount; keys in alphabetical order. The host is the entity id's,
// or host_id when the entity id does not parse.
std::string entityLink(int64_t host_id, std::string_view entity_id, int64_t fired_at_ms,
                       std::optional<int64_t> resolved_at_ms);

}  // namespace quillfern::api
