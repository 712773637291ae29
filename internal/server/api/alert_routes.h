// The alert lifecycle over HTTP: the JSON actions "/api/v1/alerts/{id}/ack", "/snooze",
// "/close" and "/reopen" (an acknowledgement and a snooze also taken back by DELETE), the close
// reasons, the maintenance window JSON routes, and the web form targets "/alerts/{id}/{action}",
// "/maintenance" and "/maintenance/{id}/delete".
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// A maintenance form's time, "2024-03-08T14:30" as a browser's local date-time field sends it,
// read as UTC, in Unix ms. Error: "cannot read %q as a date and time like 2024-03-08T14:30".
Result<int64_t> parseFormTime(std::string_view value);

// The routes of the alert lifecycle and maintenance windows. Safe from any number of request
// threads.
class AlertRoutes : public RouteModule {
 public:
  explicit AlertRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleAck(http::ResponseWriter& w, http::Request& r);
  void handleUnack(http::ResponseWriter& w, http::Request& r);
  void handleSnooze(http::ResponseWriter& w, http::Request& r);
  void handleUnsnooze(http::ResponseWriter& w, http::Request& r);
  void handleClose(http::ResponseWriter& w, http::Request& r);
  void handleReopen(http::ResponseWriter& w, http::Request& r);
  void handleCloseReasons(http::ResponseWriter& w, http::Request& r);
  void handleListMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleCreateMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleDeleteMaintenance(http::ResponseWriter& w, http::Request& r);
  void handleAlertAction(http::ResponseWriter& w, http::Request& r);
  void handleMaintenanceForm(http::ResponseWriter& w, http::Request& r);
  void handleMaintenanceDeleteForm(http::ResponseWriter& w, http::Request& r);

  // The answer of a JSON action on instance id: 200 with the instance read again (500 "db
  // error" when that fails); 400 with the text of kAckNeedsComment, kPickCloseReason,
  // kCloseNeedsComment or kSnoozeInPast; 409 with that of kAlertNotOpen or kAlertNotClosed; 404
  // "alert not found" for kNotFound; 500 with its own text (logged) for any other failure.
  void lifecycleResult(http::ResponseWriter& w, const http::Request& r, const Status& st,
                       int64_t id);

 private:
  Web& web_;
};

}  // namespace quillfern::api
