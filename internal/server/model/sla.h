// The availability target record (a row of table sla) and the half-open span of Unix
// milliseconds that the store hands the availability computation (maintenance windows).
#pragma once

#include <cstdint>
#include <string>

namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// A half-open span [from, to) of Unix ms; empty when from >= to (an inverted span counts as
// empty wherever a span is measured or clipped).
struct Interval {
  int64_t from = 0;
  int64_t to = 0;

  // to - from, or 0 when the span is empty.
  int64_t Duration() const { return from < to ? to - from : 0; }
  bool operator==(const Interval&) const = default;
};

// One availability target: how much of a window the hosts in its scope may be down.
struct SLA {
  int64_t id = 0;
  std::string name;
  bool enabled = true;
  std::string scope_kind = "global";    // "global", "tag" or "host"
  std::string scope_value;              // the tag, or the host's id or name; empty for "global"
  double target_pct = 99.9;             // the promise in percent
  std::string window_kind = "rolling";  // "rolling" or "calendar_month"
  int64_t window_days = 30;             // 0 for a calendar month
  std::string counts = "unavailable";   // "unavailable", "probes" or "critical"
  bool exclude_maintenance = true;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The target's JSON form: id, name, enabled, scope_kind, scope_value, target_pct, window_kind,
// window_days, counts, exclude_maintenance, created_at, updated_at, in that order.
void WriteJSON(json::Writer& w, const SLA& s);
// ID, Name, Enabled, ScopeKind, ScopeValue, TargetPct, WindowKind, WindowDays, Counts,
// ExcludeMaintenance, CreatedAt, UpdatedAt.
void TemplateMembers(tmpl::Members<SLA>& m);

}  // namespace quillfern::model
