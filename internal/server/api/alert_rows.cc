// The shared alert row and its link.
#include "internal/server/api/alert_rows.h"

#include <fmt/format.h>

#include "internal/platform/http/http.h"
#include "internal/server/api/funcs.h"
#include "internal/server/api/timerange.h"
#include "internal/server/model/entity.h"

namespace quillfern::api {
namespace {

// Gives one view for each element, in the same order, and an empty list for an empty one. Taking
// the converter as a function pointer lets In be deduced for both kinds of row.
template <class In>
std::vector<alertView> viewsOf(const std::vector<In>& list, alertView (*one)(const In&)) {
  std::vector<alertView> out;
  out.reserve(list.size());
  for (const In& x : list) out.push_back(one(x));
  return out;
}

}  // namespace

// The value and the threshold go through formatMetric with the same metric, so the two are written
// alike in a row.
std::string alertView::ValueStr() const { return formatMetric(metric, value); }

std::string alertView::ThresholdStr() const { return formatMetric(metric, threshold); }

void alertView::TemplateMembers(tmpl::Members<alertView>& m) {
  m.Field("Link", &alertView::link);
  m.Field("InstanceID", &alertView::instance_id);
  m.Field("Hostname", &alertView::hostname);
  m.Field("RuleName", &alertView::rule_name);
  m.Field("Metric", &alertView::metric);
  m.Field("EntityLabel", &alertView::entity_label);
  m.Field("Subkey", &alertView::subkey);
  m.Field("State", &alertView::state);
  m.Field("WorstState", &alertView::worst_state);
  m.Field("Value", &alertView::value);
  m.Field("Threshold", &alertView::threshold);
  m.Field("FiredAt", &alertView::fired_at);
  m.Field("ResolvedAt", &alertView::resolved_at);
  m.Field("Resolution", &alertView::resolution);
  m.Field("Suppression", &alertView::suppression);
  m.Field("Flapping", &alertView::flapping);
  m.Field("Acked", &alertView::acked);
  m.Field("Snoozed", &alertView::snoozed);
  m.Field("Closed", &alertView::closed);
  m.Field("CloseReason", &alertView::close_reason);
  m.Method("ValueStr", &alertView::ValueStr);
  m.Method("ThresholdStr", &alertView::ThresholdStr);
  m.Method("ResolvedAtValue", &alertView::ResolvedAtValue);
}

// The row of an alert instance. resolved_at and resolution keep their defaults, as they are filled
// only for episodes.
alertView instanceView(const model::AlertInstance& a) {
  alertView v;
  // Set before the link, which is built from it. The link gets no resolved time, unlike that of an
  // episode.
  v.fired_at = a.FiredAt();
  v.link = entityLink(a.host_id, a.entity_id, v.fired_at, std::nullopt);
  v.instance_id = a.id;
  v.hostname = a.hostname;
  v.rule_name = a.rule_name;
  v.metric = a.metric;
  v.entity_label = a.entity_label;
  v.subkey = a.Subkey();
  v.state = a.state;
  // An instance brings only its current state to the row, so that stands in for the worst one as
  // well.
  v.worst_state = a.state;
  v.value = a.last_value;
  // The critical threshold is shown only for a critical alert that has one. With warning at 80 and
  // critical at 90, a critical row shows 90 and a warning row 80; a critical row without a
  // critical threshold falls back to 80.
  v.threshold = a.state == "critical" && a.crit_threshold ? a.crit_threshold : a.warn_threshold;
  // At the instance's own last evaluation, so a row agrees with what the evaluator last decided.
  v.suppression = a.Suppression(a.last_eval_at);
  v.flapping = a.is_flapping;
  // Copied from the suppression just computed, so the flags cannot disagree with it.
  v.acked = v.suppression.acked;
  v.snoozed = v.suppression.snoozed;
  v.closed = v.suppression.closed;
  v.close_reason = a.close_reason_code;
  return v;
}

std::vector<alertView> instanceViews(const std::vector<model::AlertInstance>& list) {
  return viewsOf(list, &instanceView);
}

// The history row. Its value is the worst one of the episode, not the last, and state, threshold
// and the acked, snoozed and closed flags are left at their defaults.
alertView episodeView(const model::AlertEpisode& e) {
  alertView v;
  v.link = entityLink(e.host_id, e.entity_id, e.started_at, e.resolved_at);
  v.instance_id = e.instance_id;
  v.hostname = e.hostname;
  v.rule_name = e.rule_name;
  v.metric = e.metric;
  v.entity_label = e.entity_label;
  v.subkey = model::EntitySubkey(e.entity_id);
  v.worst_state = e.worst_state;
  v.value = e.worst_value;
  v.fired_at = e.started_at;
  v.resolved_at = e.resolved_at;
  v.resolution = e.resolution;
  return v;
}

std::vector<alertView> episodeViews(const std::vector<model::AlertEpisode>& list) {
  return viewsOf(list, &episodeView);
}

// Links to the host's page over a time range that BracketAlert derives from when the alert fired
// and, if known, resolved.
std::string entityLink(int64_t host_id, std::string_view entity_id, int64_t fired_at_ms,
                       std::optional<int64_t> resolved_at_ms) {
  const TimeRange window = BracketAlert(fired_at_ms, resolved_at_ms);
  http::Values q;
  q.Set("from", window.from_expr);
  q.Set("to", window.to_expr);
  // The host named in the entity id takes precedence: with host_id 3 and an entity of host 7 the
  // link goes to "/hosts/7". An id that does not parse keeps the host_id passed in and still gives
  // a working path.
  if (Result<model::Entity> e = model::ParseEntityID(entity_id); e) {
    host_id = e->host_id;
    // Only a volume with a subkey has something to highlight; other entities get the time range
    // alone.
    if (e->kind == "volume" && !e->subkey.empty()) {
      q.Set("tab", "volumes");
      q.Set("highlight", e->subkey);
    }
  }
  return fmt::format("/hosts/{}?{}", host_id, q.Encode());
}

}  // namespace quillfern::api
