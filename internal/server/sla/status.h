// The evaluation of availability targets over the store's records: the hosts a target covers,
// their outage spans read from alert episodes (by what the target counts as down), the planned
// maintenance it excludes, and the figures per host and for the whole scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/host.h"
#include "internal/server/model/sla.h"
#include "internal/server/sla/sla.h"
#include "internal/server/store/availability.h"
#include "internal/server/store/store.h"

namespace quillfern::sla {

// One covered host of an evaluated target.
struct SLAEntity {
  std::string kind = "host";
  int64_t host_id = 0;
  std::string hostname;
  std::string subkey;  // always empty
  std::string label;   // the host's name
  Result result;
  std::vector<Day> timeline;  // the host's last 30 UTC days
  int64_t since_ms = 0;       // start of observation: the host's creation
};

// One evaluated target: the overall figures, the covered hosts worst first, the overall
// timeline.
struct SLAStatus {
  model::SLA sla;
  Result overall;
  std::vector<SLAEntity> entities;
  std::vector<Day> timeline;
};

// The measured window and the window the budget is granted for.
struct Windows {
  Interval measured;
  Interval full;
};

// The windows of s at t_ms: a calendar month from its 1st in zone (UTC for nullptr) up to t,
// budgeted for the whole month; otherwise the last window_days x 24 hours, both alike.
Windows WindowOf(const model::SLA& s, int64_t t_ms, const date::time_zone* zone);

// Whether s covers h: "tag" when a trimmed comma-separated piece of its tags equals the value
// under Unicode case folding; "host" when the value is exactly its id in decimal or its name;
// any other scope every host.
bool CoversHost(const model::SLA& s, const model::Host& h);

// Whether an episode of that rule metric and worst state is down under counts: "unavailable"
// (and any other word) host.reachable; "probes" also http.up and tcp.up; "critical" a worst
// state of critical, unreachable or no_data.
bool CountsAsDown(std::string_view counts, std::string_view metric, std::string_view worst_state);
// Whether the metric is one of host.reachable, http.up and tcp.up.
bool IsAvailabilityMetric(std::string_view metric);

// s evaluated at t_ms over its own windows (calendar months in zone).
::quillfern::Result<SLAStatus> SLAStatusFor(store::Store& st, const model::SLA& s, int64_t t_ms,
                                            const date::time_zone* zone);
// s evaluated, and budgeted, over exactly span.
::quillfern::Result<SLAStatus> SLAStatusOver(store::Store& st, const model::SLA& s,
                                             const Interval& span);

// JSON forms: kind, host_id, hostname, subkey, label, result, timeline (null when empty); and
// sla, overall, entities (null when empty), timeline (null when empty).
void WriteJSON(json::Writer& w, const SLAEntity& e);
void WriteJSON(json::Writer& w, const SLAStatus& s);
// Kind, HostID, Hostname, Subkey, Label, Result, Timeline.
void TemplateMembers(tmpl::Members<SLAEntity>& m);
// SLA, Overall, Entities, Timeline.
void TemplateMembers(tmpl::Members<SLAStatus>& m);

}  // namespace quillfern::sla
