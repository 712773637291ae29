// What people do to an alert: acknowledge it (and take that back), snooze it (and end the
// snooze), close it with a coded reason and a re-open guard, and reopen it. Each action changes
// only the acknowledgement, snooze or close columns of the instance, stamps or ends its current
// episode where stated, and appends one row to the alert event log; the states stay the
// evaluator's, which also clears these columns when they no longer apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/alert.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The actions' fixed failures, which callers tell apart (with kNotFound for an unknown id).
inline constexpr Sentinel kAckNeedsComment{
    "an acknowledgement needs a comment saying who is on it and why"};
inline constexpr Sentinel kPickCloseReason{"pick a close reason"};
inline constexpr Sentinel kCloseNeedsComment{"this close reason requires a comment"};
inline constexpr Sentinel kAlertNotOpen{"this alert is not open"};
inline constexpr Sentinel kAlertNotClosed{"this alert is not closed"};
inline constexpr Sentinel kSnoozeInPast{"pick a time in the future to snooze until"};

struct AckOptions {
  std::string by;
  std::string comment;
  bool sticky = true;  // false: dropped when the alert escalates
  std::optional<int64_t> expires_at;
};

struct CloseOptions {
  std::string by;
  std::string reason_code;
  std::string comment;
  std::optional<int64_t> guard_seconds;  // absent or negative: the reason's guard
};

// The alert lifecycle. A view over the Store: cheap to make, as thread-safe as the Store, which
// must outlive it. Every action reads the instance after its input checks (kNotFound for an
// unknown id), takes its time from the store's clock, and writes its event row last, after
// and outside its change: when the event cannot be written the change stays and the action
// fails.
class Lifecycle {
 public:
  explicit Lifecycle(Store& s) : s_(s) {}

  // The close reasons in their order.
  Result<std::vector<model::CloseReason>> ListCloseReasons();
  // One reason; kPickCloseReason when no row has the code (the empty one included).
  Result<model::CloseReason> getCloseReason(std::string_view code);

  // kAckNeedsComment for a blank comment (before the instance is read), kAlertNotOpen. Replaces
  // an earlier acknowledgement; the current episode keeps its first acknowledgement time.
  // Errors also "acknowledge: <cause>". Event "ack".
  Status Acknowledge(int64_t id, const AckOptions& opts);
  // Takes the acknowledgement back (ack_sticky keeps its value). Event "unack".
  Status Unacknowledge(int64_t id, std::string_view by);
  // kAlertNotOpen, then kSnoozeInPast for a time not later than now. Event "snooze".
  Status Snooze(int64_t id, int64_t until_ms, std::string_view by, std::string_view reason);
  // Ends the snooze. Event "unsnooze".
  Status Unsnooze(int64_t id, std::string_view by);
  // kPickCloseReason, kCloseNeedsComment for a blank comment where the reason needs one,
  // kAlertNotOpen. Closes the instance and ends its current episode, when still open, as
  // "manual_close", in one transaction. Errors also "close alert: <cause>". Event "close".
  Status CloseAlert(int64_t id, const CloseOptions& opts);
  // kAlertNotClosed. Clears closed_at and the guard; the close record and the ended episode
  // stay. Event "reopen".
  Status Reopen(int64_t id, std::string_view by);

  // One event row of an action on a: its current episode, rule name, label (the host name when
  // it has none), host and state as read, no from_state and no value.
  Status appendEvent(const model::AlertInstance& a, std::string_view kind, std::string_view by,
                     int64_t at_ms, std::string_view detail);

 private:
  // The instance; kAlertNotOpen when must_be_open and it is not open.
  Result<model::AlertInstance> read(int64_t id, bool must_be_open);
  // Takes back an acknowledgement or a snooze of any instance: clear_sql with the id, then the
  // event kind without detail. Error: "<context>: <cause>".
  Status undo(int64_t id, std::string_view by, std::string_view clear_sql, std::string_view context,
              std::string_view kind);

  Store& s_;
};

}  // namespace quillfern::store
