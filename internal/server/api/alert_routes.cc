// The alert lifecycle's JSON routes and form targets, and those of maintenance windows.
#include "internal/server/api/alert_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/roles.h"
#include "internal/server/model/alert.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/lifecycle.h"
#include "internal/server/store/maintenance_windows.h"

namespace quillfern::api {
namespace {

// The page the maintenance forms return to.
constexpr std::string_view kAlertsPage = "/alerts";

// now plus n times unit, held at the ends of the range: n comes from a form or a body and may
// be any number.
int64_t after(int64_t now, int64_t n, int64_t unit) {
  // The builtins report overflow instead of running into undefined signed arithmetic. after(1000,
  // 5, 60000) is 301000. When either step overflows, the sign of n picks the end of the range,
  // which is right as long as unit is positive, as it is at each call here.
  int64_t span = 0;
  int64_t end = 0;
  if (__builtin_mul_overflow(n, unit, &span) || __builtin_add_overflow(now, span, &end)) {
    return n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return end;
}

// The optional fields keep "not sent" apart from a value that was sent, so an explicit false for
// sticky is not mistaken for a missing one.
struct AckBody {
  std::string comment;
  std::optional<bool> sticky;  // true when absent
  std::optional<int64_t> expires_at;
};

// The value has to be an object before any field is read, and the first field that fails ends the
// decoding with its error. The other Decode overloads work the same way.
Status Decode(const boost::json::value& v, AckBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "comment", b.comment));
  QF_TRY(json::ReadField(*o, "sticky", b.sticky));
  return json::ReadField(*o, "expires_at", b.expires_at);
}

// Two ways to say how long: until is a point in time in Unix ms, minutes counts from the request.
// handleSnooze prefers until, and minutes of 0 or less counts as not given.
struct SnoozeBody {
  std::optional<int64_t> until;
  int64_t minutes = 0;
  std::string reason;
};

Status Decode(const boost::json::value& v, SnoozeBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "until", b.until));
  QF_TRY(json::ReadField(*o, "minutes", b.minutes));
  return json::ReadField(*o, "reason", b.reason);
}

// guard_seconds stays optional all the way into CloseOptions, so the store can tell no guard given
// from a guard of 0.
struct CloseBody {
  std::string reason_code;
  std::string comment;
  std::optional<int64_t> guard_seconds;
};

Status Decode(const boost::json::value& v, CloseBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "reason_code", b.reason_code));
  QF_TRY(json::ReadField(*o, "comment", b.comment));
  return json::ReadField(*o, "guard_seconds", b.guard_seconds);
}

}  // namespace

// Accepts one fixed layout and reads the numbers by position. "2024-03-08T14:30" is day 19790
// since the epoch plus 52200 seconds, which gives 1709908200000.
Result<int64_t> parseFormTime(std::string_view value) {
  const Error refused(
      fmt::format("cannot read {} as a date and time like 2024-03-08T14:30", Quote(value)));
  // The length is tested first, so the indexing here and in number stays inside the value. It also
  // refuses a time with seconds or a zone suffix.
  if (value.size() != 16 || value[4] != '-' || value[7] != '-' || value[10] != 'T' ||
      value[13] != ':') {
    return Fail(refused);
  }
  // number cannot return an error, so it clears this flag and carries on; whatever it returned
  // then is thrown away by the check after the date is built.
  bool digits = true;
  const auto number = [&](size_t at, size_t n) {
    int out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (value[i] < '0' || value[i] > '9') digits = false;
      out = out * 10 + (value[i] - '0');
    }
    return out;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  const int hour = number(11, 2);
  const int minute = number(14, 2);
  // Building a year_month_day from impossible parts is allowed; ok() is what refuses month 13 or
  // 2023-02-29.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // With digits true no part can be negative, so only the upper bounds of hour and minute need a
  // test. "24:00" is refused.
  if (!digits || !date.ok() || hour > 23 || minute > 59) return Fail(refused);
  // Converted only once the date is known to be valid, since sys_days would otherwise quietly give
  // some other day or an unspecified one.
  const std::chrono::sys_days midnight(date);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             midnight.time_since_epoch() + std::chrono::hours(hour) + std::chrono::minutes(minute))
      .count();
}

// Each JSON action has its own handler, while the web forms share handleAlertAction, which picks
// by the last path segment. Deleting a window by form has a POST path of its own because HTML
// forms cannot send DELETE.
void AlertRoutes::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<AlertRoutes> kRoutes[] = {
      {"POST /api/v1/alerts/{id}/ack", auth::kOperator, kMaxJSONBody, &AlertRoutes::handleAck},
      {"DELETE /api/v1/alerts/{id}/ack", auth::kOperator, kNoBody, &AlertRoutes::handleUnack},
      {"POST /api/v1/alerts/{id}/snooze", auth::kOperator, kMaxJSONBody,
       &AlertRoutes::handleSnooze},
      {"DELETE /api/v1/alerts/{id}/snooze", auth::kOperator, kNoBody, &AlertRoutes::handleUnsnooze},
      {"POST /api/v1/alerts/{id}/close", auth::kOperator, kMaxJSONBody, &AlertRoutes::handleClose},
      {"POST /api/v1/alerts/{id}/reopen", auth::kOperator, kNoBody, &AlertRoutes::handleReopen},
      {"GET /api/v1/alerts/close-reasons", auth::kViewer, kNoBody,
       &AlertRoutes::handleCloseReasons},
      {"GET /api/v1/maintenance", auth::kOperator, kNoBody, &AlertRoutes::handleListMaintenance},
      {"POST /api/v1/maintenance", auth::kOperator, kMaxJSONBody,
       &AlertRoutes::handleCreateMaintenance},
      {"DELETE /api/v1/maintenance/{id}", auth::kOperator, kNoBody,
       &AlertRoutes::handleDeleteMaintenance},
      {"POST /alerts/{id}/{action}", auth::kOperator, kFormBody, &AlertRoutes::handleAlertAction},
      {"POST /maintenance", auth::kOperator, kFormBody, &AlertRoutes::handleMaintenanceForm},
      {"POST /maintenance/{id}/delete", auth::kOperator, kFormBody,
       &AlertRoutes::handleMaintenanceDeleteForm},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Shared ending of the JSON actions on an alert, so that the same store error gives the same
// status code whichever action met it.
void AlertRoutes::lifecycleResult(http::ResponseWriter& w, const http::Request& r, const Status& st,
                                  int64_t id) {
  if (st) {
    // The lifecycle calls report only success or failure, so the instance is read afresh to answer
    // with its state after the change.
    Result<model::AlertInstance> a = store::AlertQueries(web_.store).GetInstance(id);
    if (!a) return serverError(w, r, fmt::format("read alert {}", id), a.error());
    return writeJSON(w, 200, *a);
  }
  const Error& err = st.error();
  // These are things the caller can put right by sending a different body, hence 400.
  if (err.Is(store::kAckNeedsComment) || err.Is(store::kPickCloseReason) ||
      err.Is(store::kCloseNeedsComment) || err.Is(store::kSnoozeInPast)) {
    return writeError(w, 400, err.text());
  }
  // Here the request is well formed but the alert is in the wrong state for it, hence 409.
  if (err.Is(store::kAlertNotOpen) || err.Is(store::kAlertNotClosed)) {
    return writeError(w, 409, err.text());
  }
  if (err.Is(store::kNotFound)) return writeError(w, 404, "alert not found");
  serverError(w, r, fmt::format("alert {}", id), err, err.text());
}

// The id and the body are both checked before the store is touched, so a bad request changes
// nothing. The other JSON actions keep this order.
void AlertRoutes::handleAck(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  AckBody body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  store::AckOptions opts;
  opts.by = actor(r);
  opts.comment = std::move(body.comment);
  // The default is applied here and not in Decode, which leaves an absent field empty.
  opts.sticky = body.sticky.value_or(true);
  opts.expires_at = body.expires_at;
  lifecycleResult(w, r, store::Lifecycle(web_.store).Acknowledge(*id, opts), *id);
}

void AlertRoutes::handleUnack(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  lifecycleResult(w, r, store::Lifecycle(web_.store).Unacknowledge(*id, actor(r)), *id);
}

void AlertRoutes::handleSnooze(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  SnoozeBody body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  int64_t until = 0;
  // A given until wins even when minutes is sent too, and it is passed on as it is: the past is
  // not tested here, and a kSnoozeInPast from the store becomes a 400 in lifecycleResult.
  if (body.until) {
    until = *body.until;
  } else if (body.minutes > 0) {
    // 60'000 is a minute in ms, so 10 minutes end 600000 ms from now. A huge count stops at the
    // largest time instead of wrapping into the past.
    until = after(web_.clock.NowMS(), body.minutes, 60'000);
  } else {
    return writeError(w, 400, "say how long to snooze for");
  }
  lifecycleResult(w, r, store::Lifecycle(web_.store).Snooze(*id, until, actor(r), body.reason),
                  *id);
}

void AlertRoutes::handleUnsnooze(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  lifecycleResult(w, r, store::Lifecycle(web_.store).Unsnooze(*id, actor(r)), *id);
}

void AlertRoutes::handleClose(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  CloseBody body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  store::CloseOptions opts;
  opts.by = actor(r);
  opts.reason_code = std::move(body.reason_code);
  opts.comment = std::move(body.comment);
  // Passed on still optional; no default is filled in here.
  opts.guard_seconds = body.guard_seconds;
  lifecycleResult(w, r, store::Lifecycle(web_.store).CloseAlert(*id, opts), *id);
}

void AlertRoutes::handleReopen(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  lifecycleResult(w, r, store::Lifecycle(web_.store).Reopen(*id, actor(r)), *id);
}

void AlertRoutes::handleCloseReasons(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::CloseReason>> reasons = store::Lifecycle(web_.store).ListCloseReasons();
  if (!reasons) return serverError(w, r, "list close reasons", reasons.error());
  writeJSON(w, 200, *reasons);
}

void AlertRoutes::handleListMaintenance(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::MaintenanceWindow>> windows =
      store::MaintenanceWindows(web_.store).ListMaintenanceWindows();
  if (!windows) return serverError(w, r, "list maintenance windows", windows.error());
  // One reading of the clock serves all the windows, so their active flags agree with each other.
  const int64_t now = web_.clock.NowMS();
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginArray();
    for (const model::MaintenanceWindow& m : *windows) {
      jw.BeginObject();
      // WriteMembers puts its members into the object already open, which lets the computed
      // "active" follow them in the same object.
      model::WriteMembers(jw, m);
      jw.Key("active").Bool(store::WindowActiveAt(m, now));
      jw.EndObject();
    }
    jw.EndArray();
  });
}

void AlertRoutes::handleCreateMaintenance(http::ResponseWriter& w, http::Request& r) {
  model::MaintenanceWindow body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  // The body is decoded straight into the model type, so the id and the creator are overwritten
  // afterwards; whatever the caller sent for them has no effect.
  body.id = 0;
  body.created_by = actor(r);
  Result<model::MaintenanceWindow> made =
      store::MaintenanceWindows(web_.store).CreateMaintenanceWindow(std::move(body));
  // Any error of the creation is answered with 400 and its own text, without passing through
  // serverError.
  if (!made) return writeError(w, 400, made.error().text());
  writeJSON(w, 201, *made);
}

void AlertRoutes::handleDeleteMaintenance(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (Status st = store::MaintenanceWindows(web_.store).DeleteMaintenanceWindow(*id); !st) {
    return serverError(w, r, "delete maintenance window", st.error());
  }
  w.WriteHeader(204);
}

// The form counterpart of the JSON actions. A bad id or an unknown action gets a plain 400, while
// a refusal by the store sends the user back to the page with the reason.
void AlertRoutes::handleAlertAction(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  const std::string back = safeBack(r.FormValue("back"));
  const std::string_view action = r.PathValue("action");
  store::Lifecycle life(web_.store);
  const std::string who = actor(r);
  // Set by every branch that gets past the chain; the last one returns, so an unknown action never
  // reaches the redirects below.
  Status st;
  if (action == "ack") {
    store::AckOptions opts;
    opts.by = who;
    opts.comment = std::string(r.FormValue("comment"));
    opts.sticky = r.FormValue("sticky") != "0";
    st = life.Acknowledge(*id, opts);
  } else if (action == "unack") {
    st = life.Unacknowledge(*id, who);
  } else if (action == "snooze") {
    int64_t minutes = atoiDefault(r.FormValue("minutes"), 0);
    // A missing, unreadable or non-positive count becomes an hour here, where the JSON route would
    // refuse it.
    if (minutes < 1) minutes = 60;
    st = life.Snooze(*id, after(web_.clock.NowMS(), minutes, 60'000), who, r.FormValue("reason"));
  } else if (action == "unsnooze") {
    st = life.Unsnooze(*id, who);
  } else if (action == "close") {
    store::CloseOptions opts;
    opts.by = who;
    opts.reason_code = std::string(r.FormValue("reason_code"));
    opts.comment = std::string(r.FormValue("comment"));
    // Text that is not a number leaves guard_seconds unset and is not reported, while "0" sets it
    // to 0, so the two reach the store as different requests.
    if (Result<int64_t> guard_minutes =
            text::ParseInt64(text::TrimSpace(r.FormValue("guard_minutes")));
        guard_minutes) {
      // Starting from 0 makes after a multiplication that cannot overflow: 5 minutes become 300
      // seconds.
      opts.guard_seconds = after(0, *guard_minutes, 60);
    }
    st = life.CloseAlert(*id, opts);
  } else if (action == "reopen") {
    st = life.Reopen(*id, who);
  } else {
    return http::PlainError(w, 400, "unknown action");
  }
  if (!st) return redirectWithError(w, r, back, st.error().text());
  http::Redirect(w, r, back, 303);
}

// Nothing is stored until both times have been read. Each failure goes back to the alerts page
// with its message, and the first one met ends the request.
void AlertRoutes::handleMaintenanceForm(http::ResponseWriter& w, http::Request& r) {
  model::MaintenanceWindow m;
  using Field = std::pair<std::string_view, int64_t*>;
  // Each pair ties a form field to the member it fills, so both times get the same checks. They
  // run in this order: with both blank, the message is about starts_at.
  for (const auto& [field, target] :
       {Field{"starts_at", &m.starts_at}, Field{"ends_at", &m.ends_at}}) {
    const std::string_view value = text::TrimSpace(r.FormValue(field));
    if (value.empty()) {
      return redirectWithError(w, r, kAlertsPage, std::string(field) + " is required");
    }
    Result<int64_t> t = parseFormTime(value);
    if (!t) return redirectWithError(w, r, kAlertsPage, t.error().text());
    *target = *t;
  }
  // The text fields are passed on as sent, without trimming or checks here; a refusal by
  // CreateMaintenanceWindow comes back as the message on the page.
  m.name = std::string(r.FormValue("name"));
  m.matcher_kind = std::string(r.FormValue("matcher_kind"));
  m.matcher_value = std::string(r.FormValue("matcher_value"));
  m.mode = std::string(r.FormValue("mode"));
  m.rrule = std::string(r.FormValue("rrule"));
  m.created_by = actor(r);
  Result<model::MaintenanceWindow> made =
      store::MaintenanceWindows(web_.store).CreateMaintenanceWindow(std::move(m));
  if (!made) return redirectWithError(w, r, kAlertsPage, made.error().text());
  http::Redirect(w, r, kAlertsPage, 303);
}

void AlertRoutes::handleMaintenanceDeleteForm(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  // Unlike handleAlertAction, a bad id is also reported on the alerts page and not as a plain 400.
  if (!id) return redirectWithError(w, r, kAlertsPage, id.error().text());
  if (Status st = store::MaintenanceWindows(web_.store).DeleteMaintenanceWindow(*id); !st) {
    return redirectWithError(w, r, kAlertsPage, st.error().text());
  }
  http::Redirect(w, r, kAlertsPage, 303);
}

}  // namespace quillfern::api
