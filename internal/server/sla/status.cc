// Availability targets evaluated over hosts, alert episodes and maintenance windows.
#include "internal/server/sla/status.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/model/entity.h"
#include "internal/server/store/hosts.h"

namespace quillfern::sla {
namespace {

// The days of every timeline of the availability pages.
constexpr int64_t kTimelineDays = 30;

// Episodes count toward an entity by host and the subkey of their instance's entity.
using OutageKey = std::pair<int64_t, std::string>;

// The down spans of each outage key over measured, as s counts them; an open episode ends at
// measured's end.
::quillfern::Result<std::map<OutageKey, std::vector<Interval>>> outageIntervals(
    store::Store& st, const model::SLA& s, const Interval& measured) {
  ::quillfern::Result<std::vector<store::OutageEpisode>> episodes =
      store::Availability(st).OutageEpisodes(measured.from, measured.to);
  if (!episodes) return Fail(std::move(episodes).error().Wrap("read outage episodes"));
  std::map<OutageKey, std::vector<Interval>> out;
  for (const store::OutageEpisode& e : *episodes) {
    if (!CountsAsDown(s.counts, e.metric, e.worst_state)) continue;
    // Spans are kept as read, so they may overlap or reach outside measured; Evaluate and Timeline
    // cut and join them.
    out[{e.host_id, model::EntitySubkey(e.entity_id)}].push_back(
        {e.started_at, e.resolved_at.value_or(measured.to)});
  }
  return out;
}

// The evaluation of s measured over measured and budgeted over full.
::quillfern::Result<SLAStatus> statusOver(store::Store& st, const model::SLA& s,
                                          const Interval& measured, const Interval& full) {
  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts, store::Hosts(st).ListHosts());
  QF_ASSIGN_OR_RETURN(auto outages, outageIntervals(st, s, measured));
  std::vector<Interval> maintenance;
  // The spans carry no host, so one maintenance window comes off the downtime of every covered
  // host and of the overall figures. When exclude_maintenance is false the list stays empty.
  if (s.exclude_maintenance) {
    ::quillfern::Result<std::vector<Interval>> spans =
        store::Availability(st).MaintenanceIntervals(measured.from, measured.to);
    if (!spans) return Fail(std::move(spans).error().Wrap("read maintenance windows"));
    maintenance = std::move(*spans);
  }

  SLAStatus status;
  status.sla = s;
  std::vector<Interval> all_down;
  std::optional<int64_t> oldest_since;
  for (const model::Host& h : hosts) {
    if (!h.monitoring_enabled || !CoversHost(s, h)) continue;
    SLAEntity e;
    e.host_id = h.id;
    e.hostname = h.hostname;
    e.label = h.hostname;
    e.since_ms = h.created_at;
    // Measuring starts at the host's creation if that is later than measured.from. A host created
    // after measured ends gives an inverted span: Evaluate then takes all of full as measured, and
    // Timeline returns no days.
    const Interval covered{std::max(measured.from, h.created_at), measured.to};
    // The empty subkey picks the episodes of the host itself; those of an entity with a subkey lie
    // under other keys. For a host without outages operator[] inserts an empty list, so the
    // reference is valid either way.
    const std::vector<Interval>& down = outages[{h.id, ""}];
    // The budget comes from full, not from covered: at 99.9% over 30 days it is 2,592,000 ms even
    // for a host created 10 days ago.
    e.result = Evaluate(full, covered, down, s.target_pct, maintenance);
    e.timeline = Timeline(covered, down, maintenance, kTimelineDays, s.target_pct);
    // Overlaps between hosts may stay, since the union is measured: hosts down 10:00-11:00 and
    // 10:30-11:30 cost the scope 90 minutes, not 120.
    all_down.insert(all_down.end(), down.begin(), down.end());
    oldest_since = std::min(oldest_since.value_or(h.created_at), h.created_at);
    status.entities.push_back(std::move(e));
  }

  Interval covered = measured;
  // The scope counts as observed from its oldest covered host on. Without covered hosts the whole
  // measured window stands, with no downtime.
  if (oldest_since) covered.from = std::max(measured.from, *oldest_since);
  status.overall = Evaluate(full, covered, all_down, s.target_pct, maintenance);
  status.timeline = Timeline(covered, all_down, maintenance, kTimelineDays, s.target_pct);

  std::vector<std::pair<std::string, SLAEntity>> keyed;
  keyed.reserve(status.entities.size());
  // The entity is moved inside emplace_back, after FoldCase has read its label; std::move itself
  // is just a cast.
  for (SLAEntity& e : status.entities) keyed.emplace_back(text::FoldCase(e.label), std::move(e));
  // Labels break ties between equal figures. The sort is stable, so hosts equal in both keep the
  // order of ListHosts.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.second.result.available_pct != b.second.result.available_pct) {
      return a.second.result.available_pct < b.second.result.available_pct;
    }
    return a.first < b.first;
  });
  status.entities.clear();
  for (auto& [key, e] : keyed) status.entities.push_back(std::move(e));
  return status;
}

// A list member written as null when the list is empty.
template <class T>
void listOrNull(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.Key(key);
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& v : list) WriteJSON(w, v);
  w.EndArray();
}

}  // namespace

// A calendar month gives two different spans: at noon on 14 February 2026 UTC, 13.5 days are
// measured against the budget of 28. window_days is not read then.
Windows WindowOf(const model::SLA& s, int64_t t_ms, const date::time_zone* zone) {
  if (s.window_kind == "calendar_month") {
    return {CalendarMonthWindow(t_ms, zone), FullCalendarMonth(t_ms, zone)};
  }
  const Interval w = RollingWindow(t_ms, s.window_days);
  return {w, w};
}

// Tags match without regard to case, but a host name must match exactly. The value 12 covers both
// the host with id 12 and a host named 12.
bool CoversHost(const model::SLA& s, const model::Host& h) {
  if (s.scope_kind == "tag") return model::HasTag(h.tags, s.scope_value);
  if (s.scope_kind == "host") {
    return s.scope_value == std::to_string(h.id) || s.scope_value == h.hostname;
  }
  return true;
}

bool IsAvailabilityMetric(std::string_view metric) {
  return metric == "host.reachable" || metric == "http.up" || metric == "tcp.up";
}

// In critical mode the metric is ignored: a CPU episode that reached critical is down, a
// host.reachable episode that got no further than warning is not. The other modes ignore the worst
// state instead, so under probes a warning on http.up is down.
bool CountsAsDown(std::string_view counts, std::string_view metric, std::string_view worst_state) {
  if (counts == "critical") {
    return worst_state == "critical" || worst_state == "unreachable" || worst_state == "no_data";
  }
  if (counts == "probes") return IsAvailabilityMetric(metric);
  return metric == "host.reachable";
}

::quillfern::Result<SLAStatus> SLAStatusFor(store::Store& st, const model::SLA& s, int64_t t_ms,
                                            const date::time_zone* zone) {
  const Windows w = WindowOf(s, t_ms, zone);
  return statusOver(st, s, w.measured, w.full);
}

::quillfern::Result<SLAStatus> SLAStatusOver(store::Store& st, const model::SLA& s,
                                             const Interval& span) {
  // Passing span twice grants the budget for the period itself, so the target's window_kind and
  // window_days play no part.
  return statusOver(st, s, span, span);
}

void WriteJSON(json::Writer& w, const SLAEntity& e) {
  w.BeginObject();
  w.Key("kind").String(e.kind);
  w.Key("host_id").Int(e.host_id);
  w.Key("hostname").String(e.hostname);
  w.Key("subkey").String(e.subkey);
  w.Key("label").String(e.label);
  w.Key("result");
  WriteJSON(w, e.result);
  listOrNull(w, "timeline", e.timeline);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SLAStatus& s) {
  w.BeginObject();
  w.Key("sla");
  model::WriteJSON(w, s.sla);
  w.Key("overall");
  WriteJSON(w, s.overall);
  listOrNull(w, "entities", s.entities);
  listOrNull(w, "timeline", s.timeline);
  w.EndObject();
}

// Template names are listed apart from the JSON keys, so a new field needs a line in both places.
void TemplateMembers(tmpl::Members<SLAEntity>& m) {
  m.Field("Kind", &SLAEntity::kind);
  m.Field("HostID", &SLAEntity::host_id);
  m.Field("Hostname", &SLAEntity::hostname);
  m.Field("Subkey", &SLAEntity::subkey);
  m.Field("Label", &SLAEntity::label);
  m.Field("Result", &SLAEntity::result);
  m.Field("Timeline", &SLAEntity::timeline);
}

void TemplateMembers(tmpl::Members<SLAStatus>& m) {
  m.Field("SLA", &SLAStatus::sla);
  m.Field("Overall", &SLAStatus::overall);
  m.Field("Entities", &SLAStatus::entities);
  m.Field("Timeline", &SLAStatus::timeline);
}

}  // namespace quillfern::sla
