// The alert rule records: one row of alert_rule, its 43 fields in column order (texts stored as
// NULL read as empty; optional numbers and switches read NULL as absent), one per-entity
// threshold override of alert_rule_override, their JSON forms, and the defaults and checks that
// a rule passes before the store writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/platform/errors/errors.h"

namespace boost::json {
class value;
}
namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

struct AlertRule {
  int64_t id = 0;
  std::string name;
  std::string description;
  bool enabled = true;
  bool builtin = false;
  std::string metric;
  std::string scope_kind = "global";  // "global", "host", "tag" or "host_group"
  std::string scope_value;
  std::string instance_selector;
  std::string aggregation = "avg";
  int64_t window_seconds = 0;
  int64_t samples = 5;
  int64_t violating_samples = 3;
  int64_t dealerting_samples = 5;
  std::string direction = "above";  // "above", "below" or "outside"
  std::optional<double> warn_threshold;
  std::optional<double> crit_threshold;
  std::optional<double> warn_threshold_hi;
  std::optional<double> crit_threshold_hi;
  std::optional<double> warn_recovery;
  std::optional<double> crit_recovery;
  std::string guard_metric;
  std::string guard_direction;
  std::optional<double> guard_warn_threshold;
  std::optional<double> guard_crit_threshold;
  std::string no_data_policy = "alert";
  std::optional<int64_t> no_data_after_seconds;
  std::optional<bool> notifications_enabled;
  int64_t first_notification_delay_seconds = 0;
  std::optional<int64_t> renotify_interval_seconds;
  std::string severity_cap;
  std::optional<int64_t> auto_resolve_after_seconds;
  int64_t reopen_guard_seconds = 0;
  std::optional<bool> reopen_guard_break_on_escalation;
  std::optional<int64_t> new_instance_grace_seconds;
  std::optional<bool> flap_detection;
  bool size_scaling_enabled = false;
  double magic_factor = 0.8;
  double magic_normsize_gb = 20;
  double magic_warn_floor = 50;
  double magic_crit_floor = 60;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  bool operator==(const AlertRule&) const = default;

  // notifications_enabled; on when absent.
  bool Notifies() const { return notifications_enabled.value_or(true); }
  // flap_detection; on when absent.
  bool DetectsFlapping() const { return flap_detection.value_or(true); }
  // reopen_guard_break_on_escalation; on when absent.
  bool BreaksGuardOnEscalation() const { return reopen_guard_break_on_escalation.value_or(true); }
  // new_instance_grace_seconds; 600 when absent, 0 when negative.
  int64_t GraceSeconds() const;
  // How long without a sample counts as missing data, in ms: no_data_after_seconds x 1000 when
  // it is above 0, else two and a half times expected_interval_ms (30,000 when below 1), in
  // integer arithmetic. Saturates instead of overflowing.
  int64_t EffectiveNoDataAfterMS(int64_t expected_interval_ms) const;
  // The kind of entity the metric is measured on: "volume" for "fs." and "disk." metrics,
  // "interface" for "net." ones, "host" for every other.
  std::string_view EntityKind() const;
};

// Calls f(column, field) for each of the 43 fields of r in column order, r being an AlertRule
// or a const one: the one list of columns that the JSON form and the store's writes follow.
template <class Rule, class F>
requires std::is_same_v<std::remove_const_t<Rule>, AlertRule>
void ForEachRuleField(Rule& r, F&& f) {
  f("id", r.id);
  f("name", r.name);
  f("description", r.description);
  f("enabled", r.enabled);
  f("builtin", r.builtin);
  f("metric", r.metric);
  f("scope_kind", r.scope_kind);
  f("scope_value", r.scope_value);
  f("instance_selector", r.instance_selector);
  f("aggregation", r.aggregation);
  f("window_seconds", r.window_seconds);
  f("samples", r.samples);
  f("violating_samples", r.violating_samples);
  f("dealerting_samples", r.dealerting_samples);
  f("direction", r.direction);
  f("warn_threshold", r.warn_threshold);
  f("crit_threshold", r.crit_threshold);
  f("warn_threshold_hi", r.warn_threshold_hi);
  f("crit_threshold_hi", r.crit_threshold_hi);
  f("warn_recovery", r.warn_recovery);
  f("crit_recovery", r.crit_recovery);
  f("guard_metric", r.guard_metric);
  f("guard_direction", r.guard_direction);
  f("guard_warn_threshold", r.guard_warn_threshold);
  f("guard_crit_threshold", r.guard_crit_threshold);
  f("no_data_policy", r.no_data_policy);
  f("no_data_after_seconds", r.no_data_after_seconds);
  f("notifications_enabled", r.notifications_enabled);
  f("first_notification_delay_seconds", r.first_notification_delay_seconds);
  f("renotify_interval_seconds", r.renotify_interval_seconds);
  f("severity_cap", r.severity_cap);
  f("auto_resolve_after_seconds", r.auto_resolve_after_seconds);
  f("reopen_guard_seconds", r.reopen_guard_seconds);
  f("reopen_guard_break_on_escalation", r.reopen_guard_break_on_escalation);
  f("new_instance_grace_seconds", r.new_instance_grace_seconds);
  f("flap_detection", r.flap_detection);
  f("size_scaling_enabled", r.size_scaling_enabled);
  f("magic_factor", r.magic_factor);
  f("magic_normsize_gb", r.magic_normsize_gb);
  f("magic_warn_floor", r.magic_warn_floor);
  f("magic_crit_floor", r.magic_crit_floor);
  f("created_at", r.created_at);
  f("updated_at", r.updated_at);
}

// The rule's JSON form: the 43 column names as keys in column order, every key written, an
// absent optional value as null.
void WriteJSON(json::Writer& w, const AlertRule& r);
// Reads that form onto r: keys present replace (null clears an optional field and leaves any
// other as it is), absent keys keep r's values, unknown keys are ignored. A value of the wrong
// type fails, marked json::kInvalid and naming the field.
Status Decode(const boost::json::value& v, AlertRule& r);
// ID, Name, Description, Enabled, Builtin, Metric, ScopeKind, ScopeValue, InstanceSelector,
// Aggregation, WindowSeconds, Samples, ViolatingSamples, DealertingSamples, Direction,
// WarnThreshold, CritThreshold, WarnRecovery, CritRecovery, GuardMetric, GuardDirection,
// GuardCritThreshold, NoDataPolicy, SeverityCap, NewInstanceGraceSeconds,
// RenotifyIntervalSeconds, AutoResolveAfterSeconds, SizeScalingEnabled, and the methods
// Notifies and DetectsFlapping.
void TemplateMembers(tmpl::Members<AlertRule>& m);

// Fills the empty fields of r in place, as the store does before it checks and writes a rule:
// an empty aggregation becomes "avg", direction "above", scope kind "global", no-data policy
// "alert"; samples, violating_samples and dealerting_samples of 0 become 5, 3 and 5 (negative
// ones stay and fail the checks); a magic factor not above 0 or above 1 becomes 0.8; a pivot
// size, warning floor or critical floor not above 0 becomes 20, 50 or 60.
void applyRuleDefaults(AlertRule& r);

// The first check that r fails, in this order, or nothing: a name and a metric that are not
// blank; samples of at least 1; violating_samples and dealerting_samples from 1 to samples;
// with tick_seconds above 0, no window longer than the tick unless every sample must violate,
// and samples x tick at most an hour; no "p95" aggregation; direction "above", "below" or
// "outside"; severity_cap empty or one of the six alert states (a cap that is not a state would
// yield instance states the instance table refuses); thresholds and recovery levels that never
// fall in the direction's order (bounds not reversed for "outside"); and a rule without
// thresholds only with the no-data policy "alert". The texts are the ones the rule editor shows.
// Scope kind, no-data policy and aggregation beyond "p95" are left to the table's checks.
Status ValidateRule(const AlertRule& r, int64_t tick_seconds);

// One row of alert_rule_override: a per-entity replacement of a rule's thresholds. Nothing in
// the system writes them but CreateOverride; the evaluator reads the enabled ones every tick.
struct RuleOverride {
  int64_t id = 0;
  int64_t rule_id = 0;
  std::string entity_selector;  // clauses as in instance_selector; blank: the host entity
  std::optional<int64_t> host_id = std::nullopt;  // absent: any host
  std::optional<double> warn_threshold = std::nullopt;
  std::optional<double> crit_threshold = std::nullopt;
  std::optional<double> warn_recovery = std::nullopt;
  std::optional<double> crit_recovery = std::nullopt;
  bool enabled = true;
};

// {"id","rule_id","entity_selector","host_id","warn_threshold","crit_threshold",
//  "warn_recovery","crit_recovery","enabled"}, absent values as null.
void WriteJSON(json::Writer& w, const RuleOverride& o);

}  // namespace quillfern::model
