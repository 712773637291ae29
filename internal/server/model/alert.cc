// The alerting records' methods and their JSON forms.
#include "internal/server/model/alert.h"

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/model/entity.h"

namespace quillfern::model {

std::string AlertInstance::Subkey() const { return EntitySubkey(entity_id); }

SuppressionState AlertInstance::Suppression(int64_t at_ms) const {
  SuppressionState s;
  s.acked = ack_at.has_value();
  if (s.acked) {
    s.ack_by = ack_by;
    s.ack_sticky = ack_sticky;
  }
  if (snooze_until && *snooze_until > at_ms) {
    s.snoozed = true;
    s.snooze_until = snooze_until;
  }
  s.maintenance = suppressed_by_maintenance;
  s.dependency = suppressed_by_dependency;
  s.closed = closed_at.has_value();
  s.muted_until = reopen_not_before;
  s.flapping = is_flapping;
  return s;
}

void WriteJSON(json::Writer& w, const AlertInstance& a) {
  w.BeginObject();
  w.Key("id").Int(a.id);
  w.Key("rule_id").Int(a.rule_id);
  w.Key("entity_type").String(a.entity_type);
  w.Key("entity_id").String(a.entity_id);
  w.Key("host_id").Int(a.host_id);
  w.Key("entity_label").String(a.entity_label);
  w.Key("discovered_at").Int(a.discovered_at);
  w.Key("state").String(a.state);
  w.Key("previous_state").String(a.previous_state);
  w.Key("state_since").Int(a.state_since);
  w.Key("last_eval_at").Int(a.last_eval_at);
  w.Key("last_sample_at").Int(a.last_sample_at);
  w.Key("last_value").Optional(a.last_value);
  w.Key("current_episode_id").Optional(a.current_episode_id);
  w.Key("sample_window").String(a.sample_window);
  w.Key("dealert_count").Int(a.dealert_count);
  w.Key("flap_buffer").Uint(a.flap_buffer);
  w.Key("is_flapping").Bool(a.is_flapping);
  w.Key("ack_by").String(a.ack_by);
  w.Key("ack_at").Optional(a.ack_at);
  w.Key("ack_comment").String(a.ack_comment);
  w.Key("ack_sticky").Bool(a.ack_sticky);
  w.Key("ack_expires_at").Optional(a.ack_expires_at);
  w.Key("snooze_until").Optional(a.snooze_until);
  w.Key("snooze_by").String(a.snooze_by);
  w.Key("snooze_reason").String(a.snooze_reason);
  w.Key("suppressed_by_maintenance").Bool(a.suppressed_by_maintenance);
  w.Key("suppressed_by_dependency").Bool(a.suppressed_by_dependency);
  w.Key("closed_at").Optional(a.closed_at);
  w.Key("closed_by").String(a.closed_by);
  w.Key("close_reason_code").String(a.close_reason_code);
  w.Key("close_comment").String(a.close_comment);
  w.Key("close_state").String(a.close_state);
  w.Key("reopen_not_before").Optional(a.reopen_not_before);
  w.NonEmptyMember("hostname", a.hostname);
  w.NonEmptyMember("rule_name", a.rule_name);
  w.NonEmptyMember("metric", a.metric);
  if (a.warn_threshold) w.Key("warn_threshold").Double(*a.warn_threshold);
  if (a.crit_threshold) w.Key("crit_threshold").Double(*a.crit_threshold);
  if (a.episode_started_at) w.Key("episode_started_at").Int(*a.episode_started_at);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AlertEpisode& e) {
  w.BeginObject();
  w.Key("id").Int(e.id);
  w.Key("instance_id").Int(e.instance_id);
  w.Key("rule_id").Int(e.rule_id);
  w.Key("host_id").Int(e.host_id);
  w.Key("entity_label").String(e.entity_label);
  w.Key("started_at").Int(e.started_at);
  w.Key("resolved_at").Optional(e.resolved_at);
  w.Key("resolution").String(e.resolution);
  w.Key("worst_state").String(e.worst_state);
  w.Key("worst_value").Optional(e.worst_value);
  w.Key("notified").Bool(e.notified);
  w.Key("notify_count").Int(e.notify_count);
  w.Key("last_notified_at").Optional(e.last_notified_at);
  w.Key("acked_at").Optional(e.acked_at);
  w.NonEmptyMember("hostname", e.hostname);
  w.NonEmptyMember("rule_name", e.rule_name);
  w.NonEmptyMember("metric", e.metric);
  w.NonEmptyMember("entity_id", e.entity_id);
  w.NonEmptyMember("state", e.state);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AlertEventRow& e) {
  w.BeginObject();
  w.Key("instance_id").Optional(e.instance_id);
  w.Key("episode_id").Optional(e.episode_id);
  w.Key("rule_name").String(e.rule_name);
  w.Key("entity_label").String(e.entity_label);
  w.Key("host_id").Optional(e.host_id);
  w.Key("ts").Int(e.ts);
  w.Key("kind").String(e.kind);
  w.NonEmptyMember("from_state", e.from_state);
  w.NonEmptyMember("to_state", e.to_state);
  w.NonEmptyMember("actor", e.actor);
  if (e.value) w.Key("value").Double(*e.value);
  w.NonEmptyMember("detail", e.detail);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MaintenanceWindow& m) {
  w.BeginObject();
  WriteMembers(w, m);
  w.EndObject();
}

void WriteMembers(json::Writer& w, const MaintenanceWindow& m) {
  w.Key("id").Int(m.id);
  w.Key("name").String(m.name);
  w.Key("matcher_kind").String(m.matcher_kind);
  w.Key("matcher_value").String(m.matcher_value);
  w.Key("mode").String(m.mode);
  w.Key("starts_at").Int(m.starts_at);
  w.Key("ends_at").Int(m.ends_at);
  w.Key("rrule").String(m.rrule);
  w.Key("created_by").String(m.created_by);
  w.Key("comment").String(m.comment);
}

Status Decode(const boost::json::value& v, MaintenanceWindow& m) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "id", m.id));
  QF_TRY(json::ReadField(*o, "name", m.name));
  QF_TRY(json::ReadField(*o, "matcher_kind", m.matcher_kind));
  QF_TRY(json::ReadField(*o, "matcher_value", m.matcher_value));
  QF_TRY(json::ReadField(*o, "mode", m.mode));
  QF_TRY(json::ReadField(*o, "starts_at", m.starts_at));
  QF_TRY(json::ReadField(*o, "ends_at", m.ends_at));
  QF_TRY(json::ReadField(*o, "rrule", m.rrule));
  QF_TRY(json::ReadField(*o, "created_by", m.created_by));
  return json::ReadField(*o, "comment", m.comment);
}

void WriteJSON(json::Writer& w, const CloseReason& c) {
  w.BeginObject();
  w.Key("code").String(c.code);
  w.Key("label").String(c.label);
  w.Key("guard_seconds").Int(c.guard_seconds);
  w.Key("requires_comment").Bool(c.requires_comment);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const SuppressionState& s) {
  w.BeginObject();
  w.Key("acked").Bool(s.acked);
  w.NonEmptyMember("ack_by", s.ack_by);
  if (s.ack_sticky) w.Key("ack_sticky").Bool(true);
  w.Key("snoozed").Bool(s.snoozed);
  if (s.snooze_until) w.Key("snooze_until").Int(*s.snooze_until);
  w.Key("maintenance").Bool(s.maintenance);
  w.Key("dependency").Bool(s.dependency);
  w.Key("closed").Bool(s.closed);
  if (s.muted_until) w.Key("muted_until").Int(*s.muted_until);
  w.Key("flapping").Bool(s.flapping);
  w.EndObject();
}

void TemplateMembers(tmpl::Members<SuppressionState>& m) {
  m.Field("Acked", &SuppressionState::acked);
  m.Field("AckBy", &SuppressionState::ack_by);
  m.Field("AckSticky", &SuppressionState::ack_sticky);
  m.Field("Snoozed", &SuppressionState::snoozed);
  m.Field("SnoozeUntil", &SuppressionState::snooze_until);
  m.Field("Maintenance", &SuppressionState::maintenance);
  m.Field("Dependency", &SuppressionState::dependency);
  m.Field("Closed", &SuppressionState::closed);
  m.Field("MutedUntil", &SuppressionState::muted_until);
  m.Field("Flapping", &SuppressionState::flapping);
}

void TemplateMembers(tmpl::Members<CloseReason>& m) {
  m.Field("Code", &CloseReason::code);
  m.Field("Label", &CloseReason::label);
  m.Field("GuardSeconds", &CloseReason::guard_seconds);
  m.Field("RequiresComment", &CloseReason::requires_comment);
}

void TemplateMembers(tmpl::Members<MaintenanceWindow>& m) {
  m.Field("ID", &MaintenanceWindow::id);
  m.Field("Name", &MaintenanceWindow::name);
  m.Field("MatcherKind", &MaintenanceWindow::matcher_kind);
  m.Field("MatcherValue", &MaintenanceWindow::matcher_value);
  m.Field("Mode", &MaintenanceWindow::mode);
  m.Field("StartsAt", &MaintenanceWindow::starts_at);
  m.Field("EndsAt", &MaintenanceWindow::ends_at);
  m.Field("RRule", &MaintenanceWindow::rrule);
  m.Field("CreatedBy", &MaintenanceWindow::created_by);
  m.Field("Comment", &MaintenanceWindow::comment);
}

void TemplateMembers(tmpl::Members<AlertInstance>& m) {
  m.Field("ID", &AlertInstance::id);
  m.Field("RuleID", &AlertInstance::rule_id);
  m.Field("EntityType", &AlertInstance::entity_type);
  m.Field("EntityID", &AlertInstance::entity_id);
  m.Field("HostID", &AlertInstance::host_id);
  m.Field("EntityLabel", &AlertInstance::entity_label);
  m.Field("State", &AlertInstance::state);
  m.Field("PreviousState", &AlertInstance::previous_state);
  m.Field("StateSince", &AlertInstance::state_since);
  m.Field("LastValue", &AlertInstance::last_value);
  m.Field("IsFlapping", &AlertInstance::is_flapping);
  m.Field("AckBy", &AlertInstance::ack_by);
  m.Field("AckAt", &AlertInstance::ack_at);
  m.Field("AckComment", &AlertInstance::ack_comment);
  m.Field("SnoozeUntil", &AlertInstance::snooze_until);
  m.Field("SnoozeBy", &AlertInstance::snooze_by);
  m.Field("ClosedAt", &AlertInstance::closed_at);
  m.Field("ClosedBy", &AlertInstance::closed_by);
  m.Field("CloseReasonCode", &AlertInstance::close_reason_code);
  m.Field("Hostname", &AlertInstance::hostname);
  m.Field("RuleName", &AlertInstance::rule_name);
  m.Field("Metric", &AlertInstance::metric);
  m.Method("FiredAt", &AlertInstance::FiredAt);
  m.Method("IsOpen", &AlertInstance::IsOpen);
  m.Method("Subkey", &AlertInstance::Subkey);
}

void TemplateMembers(tmpl::Members<AlertEpisode>& m) {
  m.Field("ID", &AlertEpisode::id);
  m.Field("InstanceID", &AlertEpisode::instance_id);
  m.Field("RuleID", &AlertEpisode::rule_id);
  m.Field("HostID", &AlertEpisode::host_id);
  m.Field("EntityLabel", &AlertEpisode::entity_label);
  m.Field("StartedAt", &AlertEpisode::started_at);
  m.Field("ResolvedAt", &AlertEpisode::resolved_at);
  m.Field("Resolution", &AlertEpisode::resolution);
  m.Field("WorstState", &AlertEpisode::worst_state);
  m.Field("WorstValue", &AlertEpisode::worst_value);
  m.Field("Notified", &AlertEpisode::notified);
  m.Field("NotifyCount", &AlertEpisode::notify_count);
  m.Field("LastNotifiedAt", &AlertEpisode::last_notified_at);
  m.Field("AckedAt", &AlertEpisode::acked_at);
  m.Field("Hostname", &AlertEpisode::hostname);
  m.Field("RuleName", &AlertEpisode::rule_name);
  m.Field("Metric", &AlertEpisode::metric);
}

}  // namespace quillfern::model
