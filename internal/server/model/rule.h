// The alert rule record: one row of alert_rule, its 43 fields in column order. Texts stored as
// NULL read as empty; optional numbers and switches read NULL as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
};

}  // namespace quillfern::model
