// The rule area: alert_rule and alert_rule_override. Every rule read selects the 43 columns in
// record order; every write stores them as ForEachRuleField lists them.
#include "internal/server/store/rules.h"

#include <optional>
#include <string>

namespace quillfern::store {
namespace {

using model::AlertRule;
using model::RuleOverride;

// The order here is a contract with scanRule, which reads by position. COALESCE turns the NULL
// that bindValue stores for an empty text back into an empty text, so optional texts survive a
// round trip. Thresholds and other optional numbers are selected bare, because for them NULL means
// unset and must not become 0. Callers append their WHERE or ORDER BY after the table name.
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

// A column added to or moved in kRuleSelect must change at the same place here. Neighbours of one
// type, such as warn_threshold at index 15 and crit_threshold at 16, would otherwise swap without
// an error.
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

// The columns a write sets: every one but id; an update also keeps builtin and created_at.
bool writes(std::string_view column, bool update) {
  // writeSQL and bindRule both ask this function, which keeps the placeholders and the bound
  // values in step. The id is left out because the database assigns it on insert and the WHERE
  // clause carries it on update.
  if (column == "id") return false;
  // Keeping builtin on update means that an edit cannot turn a built-in rule into one that
  // DeleteRule accepts.
  return !update || (column != "builtin" && column != "created_at");
}

// "INSERT INTO alert_rule (name, ..., updated_at) VALUES (?, ..., ?)" or "UPDATE alert_rule SET
// name = ?, ... WHERE id = ?", built once from the column list.
std::string writeSQL(bool update) {
  // A default record, used only to walk the column names; its values are ignored.
  const AlertRule names;
  std::string columns;
  std::string values;
  ForEachRuleField(names, [&](std::string_view column, const auto&) {
    if (!writes(column, update)) return;
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += column;
    if (update) columns += " = ?";
    values += "?";
  });
  // The id placeholder comes after all the columns, so its number is the one bindRule returns.
  if (update) return "UPDATE alert_rule SET " + columns + " WHERE id = ?";
  return "INSERT INTO alert_rule (" + columns + ") VALUES (" + values + ")";
}

// An empty text is stored as NULL, as everywhere in the alert tables; the texts the table
// requires are never empty by now (the defaults and the checks have filled them).
Status bindValue(sqlite::Stmt& s, int i, const std::string& v) {
  return v.empty() ? s.BindNull(i) : s.BindText(i, v);
}
// Numbers and switches are stored as they are: a 0 or false is a real value and does not become
// NULL as an empty text does.
Status bindValue(sqlite::Stmt& s, int i, int64_t v) { return s.BindInt(i, v); }
Status bindValue(sqlite::Stmt& s, int i, bool v) { return s.BindInt(i, v ? 1 : 0); }
Status bindValue(sqlite::Stmt& s, int i, double v) { return s.BindDouble(i, v); }
// Must stay below the plain overloads: the call inside finds only those declared before it, as
// their argument types do not lead the lookup to this namespace.
template <class T>
Status bindValue(sqlite::Stmt& s, int i, const std::optional<T>& v) {
  return v ? bindValue(s, i, *v) : s.BindNull(i);
}

// Binds the written columns of r from parameter 1 on, the four switches and the grace period
// as their effective values so that those columns are never NULL; returns the next parameter.
Result<int> bindRule(sqlite::Stmt& s, AlertRule r, bool update) {
  // r is a copy, so the effective values reach the table but not the caller's record, where an
  // unset option stays unset.
  r.notifications_enabled = r.Notifies();
  r.reopen_guard_break_on_escalation = r.BreaksGuardOnEscalation();
  r.flap_detection = r.DetectsFlapping();
  r.new_instance_grace_seconds = r.GraceSeconds();
  // SQLite numbers parameters from 1, although it numbers result columns from 0.
  int i = 1;
  Status st;
  ForEachRuleField(r, [&](std::string_view column, const auto& field) {
    // The walk over the fields cannot be stopped, so after a failure the remaining fields are
    // passed over and the first error is kept. i advances only for written columns; counting a
    // skipped one would shift every later value.
    if (st && writes(column, update)) st = bindValue(s, i++, field);
  });
  if (!st) return Fail(std::move(st).error());
  return i;
}

// Reads by position the nine columns that ListOverrides selects, so both lists must change
// together. An unset host_id or threshold stays unset instead of reading as 0.
RuleOverride scanOverride(const sqlite::Stmt& s) {
  RuleOverride o;
  int i = 0;
  o.id = s.Int(i++);
  o.rule_id = s.Int(i++);
  o.entity_selector = s.Text(i++);
  o.host_id = s.Get<std::optional<int64_t>>(i++);
  o.warn_threshold = s.Get<std::optional<double>>(i++);
  o.crit_threshold = s.Get<std::optional<double>>(i++);
  o.warn_recovery = s.Get<std::optional<double>>(i++);
  o.crit_recovery = s.Get<std::optional<double>>(i++);
  o.enabled = s.Get<bool>(i++);
  return o;
}

}  // namespace

// tail becomes part of the SQL text, so values belong in args, which fill its placeholders in
// order. The rows are copied into the list before the reader goes back to the pool.
template <class... A>
Result<std::vector<AlertRule>> Rules::queryRules(std::string_view tail, const A&... args) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<AlertRule> out;
  QF_TRY(conn->Query(
      std::string(kRuleSelect) + " " + std::string(tail),
      [&](const sqlite::Stmt& s) { out.push_back(scanRule(s)); }, args...));
  return out;
}

// Defaults come before validation, so the checks see the rule as it will be stored, and binding
// relies on both having run. A rule that fails validation never takes the writer.
Result<AlertRule> Rules::CreateRule(AlertRule rule, int64_t tick_seconds) {
  model::applyRuleDefaults(rule);
  QF_TRY(model::ValidateRule(rule, tick_seconds));
  rule.created_at = rule.updated_at = s_.NowMS();
  static const std::string kInsert = writeSQL(/*update=*/false);
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "create rule");
  QF_ASSIGN_OR_RETURN(sqlite::Stmt stmt, conn->Bound(kInsert), "create rule");
  QF_TRY(bindRule(stmt, rule, /*update=*/false), "create rule");
  QF_TRY(stmt.Run(), "create rule");
  // The last row id belongs to the connection, so it is read while this call still holds the
  // writer; another insert on it would replace the value.
  rule.id = conn->LastInsertRowid();
  return rule;
}

// Replaces the whole rule except builtin and created_at, whose stored values stay whatever the
// caller passes. The number of changed rows is not looked at here.
Status Rules::UpdateRule(AlertRule rule, int64_t tick_seconds) {
  model::applyRuleDefaults(rule);
  QF_TRY(model::ValidateRule(rule, tick_seconds));
  rule.updated_at = s_.NowMS();
  static const std::string kUpdate = writeSQL(/*update=*/true);
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt stmt, conn->Bound(kUpdate));
  QF_ASSIGN_OR_RETURN(int next, bindRule(stmt, rule, /*update=*/true));
  // Parameter next is the one in WHERE id = ?, right after the last column.
  QF_TRY(stmt.BindInt(next, rule.id));
  QF_TRY(stmt.Run());
  return {};
}

Result<AlertRule> Rules::GetRule(int64_t id) {
  QF_ASSIGN_OR_RETURN(std::vector<AlertRule> rules, queryRules("WHERE id = ?", id));
  // An empty result is a successful query, so a missing rule has to be turned into kNotFound here.
  if (rules.empty()) return Fail(kNotFound);
  return std::move(rules.front());
}

Result<std::vector<AlertRule>> Rules::ListRules() { return queryRules("ORDER BY metric, id"); }

Result<std::vector<AlertRule>> Rules::ListEnabledRules() {
  return queryRules("WHERE enabled = 1 ORDER BY id");
}

// Touches only the switch and updated_at, so the rest of the rule is neither rewritten nor
// validated again. Built-in rules can be switched too, although they cannot be deleted.
Status Rules::SetRuleEnabled(int64_t id, bool enabled) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_TRY(conn->Exec("UPDATE alert_rule SET enabled = ?, updated_at = ? WHERE id = ?", enabled,
                    s_.NowMS(), id));
  return {};
}

Status Rules::DeleteRule(int64_t id) {
  // The read comes first to tell the refusals apart: an unknown id fails with kNotFound from
  // GetRule, a built-in rule with kBuiltinRule. Its reader is back in the pool before the writer
  // is taken.
  QF_ASSIGN_OR_RETURN(AlertRule rule, GetRule(id));
  if (rule.builtin) return Fail(kBuiltinRule);
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_TRY(conn->Exec("DELETE FROM alert_rule WHERE id = ?", id));
  return {};
}

// Disabled overrides are filtered out in the query, so enabled is true in every record returned.
Result<std::vector<RuleOverride>> Rules::ListOverrides() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<RuleOverride> out;
  QF_TRY(conn->Query(
      "SELECT id, rule_id, entity_selector, host_id, warn_threshold, crit_threshold, "
      "warn_recovery, crit_recovery, enabled FROM alert_rule_override WHERE enabled = 1 "
      "ORDER BY id",
      [&](const sqlite::Stmt& s) { out.push_back(scanOverride(s)); }));
  return out;
}

Result<RuleOverride> Rules::CreateOverride(RuleOverride o) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "create override");
  QF_ASSIGN_OR_RETURN(
      o.id,
      conn->Insert("INSERT INTO alert_rule_override (rule_id, entity_selector, host_id, "
                   "warn_threshold, crit_threshold, warn_recovery, crit_recovery, enabled) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, 1)",
                   o.rule_id, o.entity_selector, o.host_id, o.warn_threshold, o.crit_threshold,
                   o.warn_recovery, o.crit_recovery),
      "create override");
  // The insert stores a literal 1 whatever the caller passed, so the returned record is brought in
  // line with the row.
  o.enabled = true;
  return o;
}

}  // namespace quillfern::store
