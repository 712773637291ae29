// Reads of alert_rule: every read selects the 43 columns in record order.
#include "internal/server/store/rules.h"

namespace quillfern::store {
namespace {

using model::AlertRule;

constexpr std::string_view kRuleSelect =
    "SELECT id, name, COALESCE(description, ''), enabled, builtin, metric, scope_kind, "
    "COALESCE(scope_value, ''), COALESCE(instance_selector, ''), aggregation, window_seconds, "
    "samples, violating_samples, dealerting_samples, direction, warn_threshold, crit_threshold, "
    "warn_threshold_hi, crit_threshold_hi, warn_recovery, crit_recovery, "
    "COALESCE(guard_metric, ''), COALESCE(guard_direction, ''), guard_warn_threshold, "
    "guard_crit_threshold, no_data_policy, no_data_after_seconds, notifications_enabled, "
    "first_notification_delay_seconds, renotify_interval_seconds, COALESCE(severity_cap, ''), "
    "auto_resolve_after_seconds, reopen_guard_seconds, reopen_guard_break_on_escalation, "
    "new_instance_grace_seconds, flap_detection, size_scaling_enabled, magic_factor, "
    "magic_normsize_gb, magic_warn_floor, magic_crit_floor, created_at, updated_at "
    "FROM alert_rule";

AlertRule scanRule(const sqlite::Stmt& s) {
  AlertRule r;
  int i = 0;
  r.id = s.Int(i++);
  r.name = s.Text(i++);
  r.description = s.Text(i++);
  r.enabled = s.Get<bool>(i++);
  r.builtin = s.Get<bool>(i++);
  r.metric = s.Text(i++);
  r.scope_kind = s.Text(i++);
  r.scope_value = s.Text(i++);
  r.instance_selector = s.Text(i++);
  r.aggregation = s.Text(i++);
  r.window_seconds = s.Int(i++);
  r.samples = s.Int(i++);
  r.violating_samples = s.Int(i++);
  r.dealerting_samples = s.Int(i++);
  r.direction = s.Text(i++);
  r.warn_threshold = s.Get<std::optional<double>>(i++);
  r.crit_threshold = s.Get<std::optional<double>>(i++);
  r.warn_threshold_hi = s.Get<std::optional<double>>(i++);
  r.crit_threshold_hi = s.Get<std::optional<double>>(i++);
  r.warn_recovery = s.Get<std::optional<double>>(i++);
  r.crit_recovery = s.Get<std::optional<double>>(i++);
  r.guard_metric = s.Text(i++);
  r.guard_direction = s.Text(i++);
  r.guard_warn_threshold = s.Get<std::optional<double>>(i++);
  r.guard_crit_threshold = s.Get<std::optional<double>>(i++);
  r.no_data_policy = s.Text(i++);
  r.no_data_after_seconds = s.Get<std::optional<int64_t>>(i++);
  r.notifications_enabled = s.Get<std::optional<bool>>(i++);
  r.first_notification_delay_seconds = s.Int(i++);
  r.renotify_interval_seconds = s.Get<std::optional<int64_t>>(i++);
  r.severity_cap = s.Text(i++);
  r.auto_resolve_after_seconds = s.Get<std::optional<int64_t>>(i++);
  r.reopen_guard_seconds = s.Int(i++);
  r.reopen_guard_break_on_escalation = s.Get<std::optional<bool>>(i++);
  r.new_instance_grace_seconds = s.Get<std::optional<int64_t>>(i++);
  r.flap_detection = s.Get<std::optional<bool>>(i++);
  r.size_scaling_enabled = s.Get<bool>(i++);
  r.magic_factor = s.Double(i++);
  r.magic_normsize_gb = s.Double(i++);
  r.magic_warn_floor = s.Double(i++);
  r.magic_crit_floor = s.Double(i++);
  r.created_at = s.Int(i++);
  r.updated_at = s.Int(i++);
  return r;
}

}  // namespace

Result<std::vector<AlertRule>> Rules::queryRules(std::string_view tail) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<AlertRule> out;
  QF_TRY(conn->Query(std::string(kRuleSelect) + " " + std::string(tail),
                     [&](const sqlite::Stmt& s) { out.push_back(scanRule(s)); }));
  return out;
}

Result<std::vector<AlertRule>> Rules::ListEnabledRules() {
  return queryRules("WHERE enabled = 1 ORDER BY id");
}

}  // namespace quillfern::store
