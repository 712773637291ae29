// The availability target's JSON and template forms.
#include "internal/server/model/sla.h"

#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {

// All twelve keys are written whatever their values, so a reader can count on finding them. A
// calendar month still carries its window_days.
void WriteJSON(json::Writer& w, const SLA& s) {
  w.BeginObject();
  w.Key("id").Int(s.id);
  w.Key("name").String(s.name);
  w.Key("enabled").Bool(s.enabled);
  w.Key("scope_kind").String(s.scope_kind);
  w.Key("scope_value").String(s.scope_value);
  // The one fractional column; the other numbers go out as integers.
  w.Key("target_pct").Double(s.target_pct);
  w.Key("window_kind").String(s.window_kind);
  w.Key("window_days").Int(s.window_days);
  w.Key("counts").String(s.counts);
  w.Key("exclude_maintenance").Bool(s.exclude_maintenance);
  w.Key("created_at").Int(s.created_at);
  w.Key("updated_at").Int(s.updated_at);
  w.EndObject();
}

// Ties each name that templates use to a pointer to a member, without reading any SLA here. The
// names are separate from the JSON keys, so a renamed string breaks the templates that use it, not
// the API.
void TemplateMembers(tmpl::Members<SLA>& m) {
  m.Field("ID", &SLA::id);
  m.Field("Name", &SLA::name);
  m.Field("Enabled", &SLA::enabled);
  m.Field("ScopeKind", &SLA::scope_kind);
  m.Field("ScopeValue", &SLA::scope_value);
  m.Field("TargetPct", &SLA::target_pct);
  m.Field("WindowKind", &SLA::window_kind);
  m.Field("WindowDays", &SLA::window_days);
  m.Field("Counts", &SLA::counts);
  m.Field("ExcludeMaintenance", &SLA::exclude_maintenance);
  m.Field("CreatedAt", &SLA::created_at);
  m.Field("UpdatedAt", &SLA::updated_at);
}

}  // namespace quillfern::model
