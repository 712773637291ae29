// The alert lifecycle's actions on alert_instance, the current episode and alert_event, and the
// close reasons.
#include "internal/server/store/lifecycle.h"

#include <fmt/format.h>

#include <limits>

#include "internal/platform/text/text.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/alerts.h"

namespace quillfern::store {
namespace {

using model::AlertInstance;

// One statement on the writer connection, which is given back at once: the actions take it
// once per step, never twice at a time.
template <class... A>
Status writeOnce(Store& s, std::string_view sql, const A&... args) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s.Writer());
  QF_TRY(conn->Exec(sql, args...));
  return {};
}

}  // namespace

// Computes now + n * unit and clamps instead of overflowing: 1,000 with 30 units of 1,000 gives
// 31,000, while a huge n gives the largest value, in effect a time that never comes. The unit is
// expected to be positive, since the sign of n alone decides which end is used.
int64_t TimeAfter(int64_t now, int64_t n, int64_t unit) {
  int64_t span = 0;
  int64_t end = 0;
  // The addition runs only when the product fits, so it never works with a wrapped span.
  if (__builtin_mul_overflow(n, unit, &span) || __builtin_add_overflow(now, span, &end)) {
    return n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return end;
}

Result<std::vector<model::CloseReason>> Lifecycle::ListCloseReasons() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<model::CloseReason> out;
  QF_TRY(conn->Query(
      "SELECT code, label, guard_seconds, requires_comment FROM close_reason ORDER BY sort_order",
      [&](const sqlite::Stmt& s) {
        // The column numbers follow the SELECT list, and the values fill CloseReason by position;
        // a new column must be added to both in the same place.
        out.push_back({s.Text(0), s.Text(1), s.Int(2), s.Get<bool>(3)});
      }));
  return out;
}

Result<model::CloseReason> Lifecycle::getCloseReason(std::string_view code) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  Result<std::tuple<std::string, std::string, int64_t, bool>> row =
      conn->QueryRow<std::string, std::string, int64_t, bool>(
          "SELECT code, label, guard_seconds, requires_comment FROM close_reason WHERE code = ?",
          code);
  if (!row) {
    // An unknown code is the caller's choice to correct, so it becomes the request to pick a
    // reason. Other database errors pass through unchanged.
    if (row.error().Is(sqlite::kNoRows)) return Fail(kPickCloseReason);
    return Fail(std::move(row).error());
  }
  // Binding by reference lets the strings be moved out of the row.
  auto& [c, label, guard, requires_comment] = *row;
  return model::CloseReason{std::move(c), std::move(label), guard, requires_comment};
}

// Acknowledge, Snooze and CloseAlert demand an open alert. The undo actions and Reopen also accept
// a closed one, and Reopen then makes its own check.
Result<AlertInstance> Lifecycle::read(int64_t id, bool must_be_open) {
  QF_ASSIGN_OR_RETURN(AlertInstance a, AlertQueries(s_).GetInstance(id));
  if (must_be_open && !a.IsOpen()) return Fail(kAlertNotOpen);
  return a;
}

Status Lifecycle::Acknowledge(int64_t id, const AckOptions& opts) {
  // Blank comments are refused before the database is touched. Trimming serves only this test; the
  // comment is stored as it was given.
  if (text::TrimSpace(opts.comment).empty()) return Fail(kAckNeedsComment);
  QF_ASSIGN_OR_RETURN(AlertInstance a, read(id, true));
  // A single clock reading serves the instance, the episode and the event, so their times agree.
  const int64_t now = s_.NowMS();
  QF_TRY(writeOnce(s_,
                   "UPDATE alert_instance SET ack_by = ?, ack_at = ?, ack_comment = ?, "
                   "ack_sticky = ?, ack_expires_at = ? WHERE id = ?",
                   nullIfEmpty(opts.by), now, nullIfEmpty(opts.comment), opts.sticky,
                   opts.expires_at, id),
         "acknowledge");
  if (a.current_episode_id) {
    // The episode keeps the time of its first acknowledgement.
    QF_TRY(writeOnce(s_, "UPDATE alert_episode SET acked_at = COALESCE(acked_at, ?) WHERE id = ?",
                     now, *a.current_episode_id));
  }
  std::string detail = opts.comment;
  // The note is added only to the event, not to the stored comment: "disk full" is logged as "disk
  // full (will re-notify if it escalates)".
  if (!opts.sticky) detail += " (will re-notify if it escalates)";
  return appendEvent(a, "ack", opts.by, now, detail);
}

Status Lifecycle::Unacknowledge(int64_t id, std::string_view by) {
  return undo(id, by,
              "UPDATE alert_instance SET ack_by = NULL, ack_at = NULL, ack_comment = NULL, "
              "ack_expires_at = NULL WHERE id = ?",
              "unacknowledge", "unack");
}

Status Lifecycle::Snooze(int64_t id, int64_t until_ms, std::string_view by,
                         std::string_view reason) {
  QF_ASSIGN_OR_RETURN(AlertInstance a, read(id, true));
  const int64_t now = s_.NowMS();
  // A time equal to now is refused too, and the arithmetic below relies on the difference being
  // above zero.
  if (until_ms <= now) return Fail(kSnoozeInPast);
  QF_TRY(writeOnce(s_,
                   "UPDATE alert_instance SET snooze_until = ?, snooze_by = ?, snooze_reason = ? "
                   "WHERE id = ?",
                   until_ms, nullIfEmpty(by), nullIfEmpty(reason), id),
         "snooze");
  // until_ms > now: the difference is positive and fits an unsigned 64-bit integer. It is taken
  // in whole seconds, rounded up, before the whole minutes: a route works out until_ms on its
  // own clock a few milliseconds before now, and a snooze of 30 minutes is not one of 29.
  const uint64_t seconds =
      (static_cast<uint64_t>(until_ms) - static_cast<uint64_t>(now) + 999) / uint64_t{1'000};
  // With 1,799,995 ms left, the seconds round up to 1,800 and give 30 minutes, where dividing the
  // milliseconds directly would give 29. The minutes themselves round down, so 90 seconds is
  // logged as 1m.
  const uint64_t minutes = seconds / 60;
  return appendEvent(a, "snooze", by, now, fmt::format("snoozed for {}m: {}", minutes, reason));
}

Status Lifecycle::Unsnooze(int64_t id, std::string_view by) {
  return undo(id, by,
              "UPDATE alert_instance SET snooze_until = NULL, snooze_by = NULL, "
              "snooze_reason = NULL WHERE id = ?",
              "unsnooze", "unsnooze");
}

// Common path of Unacknowledge and Unsnooze. The clearing statement must have exactly one
// placeholder, the instance id; context labels a write error and kind names the event. Whether
// anything was set is not checked, so clearing an alert that was not snoozed still records an
// event.
Status Lifecycle::undo(int64_t id, std::string_view by, std::string_view clear_sql,
                       std::string_view context, std::string_view kind) {
  QF_ASSIGN_OR_RETURN(AlertInstance a, read(id, false));
  const int64_t now = s_.NowMS();
  QF_TRY(writeOnce(s_, clear_sql, id), context);
  return appendEvent(a, kind, by, now, "");
}

Status Lifecycle::CloseAlert(int64_t id, const CloseOptions& opts) {
  QF_ASSIGN_OR_RETURN(model::CloseReason reason, getCloseReason(opts.reason_code));
  if (reason.requires_comment && text::TrimSpace(opts.comment).empty()) {
    return Fail(kCloseNeedsComment);
  }
  QF_ASSIGN_OR_RETURN(AlertInstance a, read(id, true));
  // A missing or negative override falls back to the reason's own guard, while 0 is a real choice.
  // With a reason of 3,600 seconds, -1 gives 3,600 and 0 lets the guard end at the moment of
  // closing.
  const int64_t guard =
      opts.guard_seconds && *opts.guard_seconds >= 0 ? *opts.guard_seconds : reason.guard_seconds;
  const int64_t now = s_.NowMS();
  // Both updates share one transaction so that the instance and its episode close together. The
  // state read beforehand is kept in close_state.
  QF_TRY(s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("UPDATE alert_instance SET closed_at = ?, closed_by = ?, close_reason_code = ?, "
                   "close_comment = ?, close_state = ?, reopen_not_before = ? WHERE id = ?",
                   now, nullIfEmpty(opts.by), reason.code, nullIfEmpty(opts.comment), a.state,
                   TimeAfter(now, guard, 1000), id),
           "close alert");
    // Having no current episode is a success, so the instance update still goes through.
    if (!a.current_episode_id) return {};
    // The condition on resolved_at leaves an episode that has already ended with its original time
    // and resolution.
    QF_TRY(tx.Exec("UPDATE alert_episode SET resolved_at = ?, resolution = 'manual_close', "
                   "close_reason_code = ? WHERE id = ? AND resolved_at IS NULL",
                   now, reason.code, *a.current_episode_id),
           "close alert");
    return {};
  }));
  // The event is written after the transaction has finished, because appendEvent takes the writer
  // connection itself. An error from this step is returned although the close is already in place.
  return appendEvent(
      a, "close", opts.by, now,
      fmt::format("{}: {} (muted for {}s, was {})", reason.code, opts.comment, guard, a.state));
}

Status Lifecycle::Reopen(int64_t id, std::string_view by) {
  QF_ASSIGN_OR_RETURN(AlertInstance a, read(id, false));
  if (!a.closed_at) return Fail(kAlertNotClosed);
  const int64_t now = s_.NowMS();
  // Only the closing time and the guard are cleared; who closed the alert, why and with what
  // comment stay in the row.
  QF_TRY(writeOnce(s_,
                   "UPDATE alert_instance SET closed_at = NULL, reopen_not_before = NULL "
                   "WHERE id = ?",
                   id),
         "reopen");
  return appendEvent(a, "reopen", by, now, "reopened by hand");
}

// Records an action from the instance as it was read before the change, so to_state is the state
// at that moment. from_state and value are left NULL. The caller passes the time, which keeps the
// event level with the row it describes.
Status Lifecycle::appendEvent(const AlertInstance& a, std::string_view kind, std::string_view by,
                              int64_t at_ms, std::string_view detail) {
  // The host name stands in when the alert has no entity label of its own.
  const std::string_view label = a.entity_label.empty() ? a.hostname : a.entity_label;
  QF_TRY(writeOnce(s_,
                   "INSERT INTO alert_event (instance_id, episode_id, rule_name, entity_label, "
                   "host_id, ts, kind, from_state, to_state, actor, value, detail) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, NULL, ?)",
                   a.id, a.current_episode_id, a.rule_name, label, a.host_id, at_ms, kind,
                   nullIfEmpty(a.state), nullIfEmpty(by), nullIfEmpty(detail)),
         fmt::format("append {} event", kind));
  return {};
}

}  // namespace quillfern::store
