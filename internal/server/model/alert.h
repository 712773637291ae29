// The stored records of alerting: the alert instance (one row per rule and entity, kept for
// ever), its firing episodes, the append-only alert event log, maintenance windows, close
// reasons, and what the pages show about an instance's suppression. Texts stored as NULL read as
// empty; unset optional times and values are absent.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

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

// What the alert pages show about an instance at one moment (AlertInstance::Suppression).
struct SuppressionState {
  bool acked = false;
  std::string ack_by;
  bool ack_sticky = false;
  bool snoozed = false;
  std::optional<int64_t> snooze_until;  // only while the snooze lasts
  bool maintenance = false;
  bool dependency = false;
  bool closed = false;
  std::optional<int64_t> muted_until;  // the re-open guard's end, whenever one is set
  bool flapping = false;
};

// One alert_instance row; the display fields at the end are filled only by the joined reads.
struct AlertInstance {
  // Identity.
  int64_t id = 0;
  int64_t rule_id = 0;
  std::string entity_type;  // "host", "volume", "interface" or "certificate"
  std::string entity_id;    // EntityID text
  int64_t host_id = 0;
  std::string entity_label;
  int64_t discovered_at = 0;
  // Evaluation state (the evaluator's).
  std::string state;  // "ok", "pending", "warning", "critical", "unreachable" or "no_data"
  std::string previous_state;
  int64_t state_since = 0;
  int64_t last_eval_at = 0;
  int64_t last_sample_at = 0;  // 0: none
  std::optional<double> last_value;
  std::optional<int64_t> current_episode_id;
  std::string sample_window = "[]";  // the evaluator's sample window as JSON
  int dealert_count = 0;
  uint32_t flap_buffer = 0;
  bool is_flapping = false;
  // Lifecycle (set by people, cleared by the evaluator).
  std::string ack_by;
  std::optional<int64_t> ack_at;  // set: acknowledged
  std::string ack_comment;
  bool ack_sticky = true;
  std::optional<int64_t> ack_expires_at;
  std::optional<int64_t> snooze_until;
  std::string snooze_by;
  std::string snooze_reason;
  bool suppressed_by_maintenance = false;
  bool suppressed_by_dependency = false;
  std::optional<int64_t> closed_at;  // set while closed by hand
  std::string closed_by;
  std::string close_reason_code;
  std::string close_comment;
  std::string close_state;
  std::optional<int64_t> reopen_not_before;
  // Display fields of the joined reads.
  std::string hostname;
  std::string rule_name;
  std::string metric;
  std::optional<double> warn_threshold;
  std::optional<double> crit_threshold;
  std::optional<int64_t> episode_started_at;

  // The current episode's start when known, else state_since.
  int64_t FiredAt() const { return episode_started_at.value_or(state_since); }
  // Not "ok" and not closed by hand ("pending" is open).
  bool IsOpen() const { return state != "ok" && !closed_at; }
  // The mount, device or interface of entity_id; empty when it has none or does not parse.
  std::string Subkey() const;
  // The suppression summary at at_ms: snoozed only while snooze_until is later than at_ms.
  SuppressionState Suppression(int64_t at_ms) const;
};

// The durable identity of an instance: the key of a tick's instance map.
struct InstanceKey {
  int64_t rule_id = 0;
  std::string entity_type;
  std::string entity_id;
  auto operator<=>(const InstanceKey&) const = default;
};

// One alert_episode row: one firing period of an instance. The display fields at the end are
// filled by the joined reads.
struct AlertEpisode {
  int64_t id = 0;
  int64_t instance_id = 0;
  int64_t rule_id = 0;
  int64_t host_id = 0;
  std::string entity_label;
  int64_t started_at = 0;
  std::optional<int64_t> resolved_at;  // absent while open
  std::string resolution;              // "recovered", "auto_resolve" or "manual_close"
  std::string worst_state;
  std::optional<double> worst_value;
  bool notified = false;
  int notify_count = 0;
  std::optional<int64_t> last_notified_at;
  std::optional<int64_t> acked_at;
  std::string hostname;
  std::string rule_name;
  std::string metric;
  std::string entity_id;  // the instance's
  std::string state;      // the instance's current state
};

// One alert_event row.
struct AlertEventRow {
  std::optional<int64_t> instance_id;  // absent once the instance is gone
  std::optional<int64_t> episode_id;
  std::string rule_name;
  std::string entity_label;
  std::optional<int64_t> host_id;
  int64_t ts = 0;
  std::string kind;  // "state_change", "reopen", "flap_start", "flap_end", "ack", ...
  std::string from_state;
  std::string to_state;
  std::string actor;  // "system" for the evaluator's rows
  std::optional<double> value;
  std::string detail;
};

// What the evaluator and the notification filter chain need of an open episode.
struct EpisodePeak {
  int64_t id = 0;
  int64_t started_at = 0;
  std::string worst_state;
  std::optional<double> worst_value;
  bool notified = false;
  int notify_count = 0;
  std::optional<int64_t> last_notified_at;
};

// One maintenance_window row. A silence is an ordinary window.
struct MaintenanceWindow {
  int64_t id = 0;
  std::string name;
  std::string matcher_kind;   // "all", "host", "host_group", "tag" or "rule"
  std::string matcher_value;  // the host (id or name), tag, group or rule id
  std::string mode;           // "suppress_notify" or "suppress_detect"
  int64_t starts_at = 0;      // Unix ms; of a recurring window the first occurrence
  int64_t ends_at = 0;        // of a recurring window only ends_at - starts_at counts
  std::string rrule;          // FREQ=DAILY or FREQ=WEEKLY with an optional BYDAY
  std::string created_by;
  std::string comment;
};

// One close_reason row.
struct CloseReason {
  std::string code;
  std::string label;
  int64_t guard_seconds = 0;  // how long a closed alert stays muted
  bool requires_comment = false;
};

// Every key in field order, optional ones as null; the display fields left out when empty.
void WriteJSON(json::Writer& w, const AlertInstance& a);
// Every key in field order, optional ones as null; the display fields left out when empty.
void WriteJSON(json::Writer& w, const AlertEpisode& e);
// Every key in field order; instance_id, episode_id and host_id as null when absent;
// from_state, to_state, actor, value and detail left out when empty.
void WriteJSON(json::Writer& w, const AlertEventRow& e);
// {"id","name","matcher_kind","matcher_value","mode","starts_at","ends_at","rrule",
// "created_by","comment"}, every key always.
void WriteJSON(json::Writer& w, const MaintenanceWindow& m);
// Those members without the braces, for answers that add keys of their own.
void WriteMembers(json::Writer& w, const MaintenanceWindow& m);
// Reads that form onto m: keys present replace, absent keys keep m's values.
Status Decode(const boost::json::value& v, MaintenanceWindow& m);
// {"code","label","guard_seconds","requires_comment"}
void WriteJSON(json::Writer& w, const CloseReason& c);
// {"acked","ack_by","ack_sticky","snoozed","snooze_until","maintenance","dependency","closed",
// "muted_until","flapping"}; ack_by left out when empty, ack_sticky when false, the two times
// when absent.
void WriteJSON(json::Writer& w, const SuppressionState& s);

// The fields under their template names: Acked, AckBy, AckSticky, Snoozed, SnoozeUntil,
// Maintenance, Dependency, Closed, MutedUntil, Flapping.
void TemplateMembers(tmpl::Members<SuppressionState>& m);
// Code, Label, GuardSeconds, RequiresComment.
void TemplateMembers(tmpl::Members<CloseReason>& m);
// ID, Name, MatcherKind, MatcherValue, Mode, StartsAt, EndsAt, RRule, CreatedBy, Comment.
void TemplateMembers(tmpl::Members<MaintenanceWindow>& m);
// ID, RuleID, EntityType, EntityID, HostID, EntityLabel, State, PreviousState, StateSince,
// LastValue, IsFlapping, AckBy, AckAt, AckComment, SnoozeUntil, SnoozeBy, ClosedAt, ClosedBy,
// CloseReasonCode, Hostname, RuleName, Metric, and the methods FiredAt, IsOpen, Subkey.
void TemplateMembers(tmpl::Members<AlertInstance>& m);
// ID, InstanceID, RuleID, HostID, EntityLabel, StartedAt, ResolvedAt, Resolution, WorstState,
// WorstValue, Notified, NotifyCount, LastNotifiedAt, AckedAt, Hostname, RuleName, Metric.
void TemplateMembers(tmpl::Members<AlertEpisode>& m);

}  // namespace quillfern::model
