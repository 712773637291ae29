// The CSV downloads for audits and incident reviews: "GET /availability.csv" (every enabled
// target and each covered host, as things stand or over a period of UTC days) and
// "GET /alerts/incidents.csv" (the alert episodes of a period with the downtime each adds).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// The period of an export: [from_ms, to_ms], to_ms the last millisecond counted.
struct AuditPeriod {
  int64_t from_ms = 0;
  int64_t to_ms = 0;
};

// The period of "from" and "to" (UTC dates like 2026-09-30, the last day included) at now_ms:
// the end is the last millisecond of "to" but never later than now (now without "to"); the
// start is 00:00 of "from", else 30 days before the end. Errors: "to must be a date like
// 2026-09-30", "from must be a date like 2026-07-01", "from is after to".
Result<AuditPeriod> auditRange(std::string_view from, std::string_view to, int64_t now_ms);

// t as UTC RFC 3339 to the second ("2026-09-30T23:59:59Z").
std::string utcTime(int64_t t_ms);
// "0s" at 0 or less; else "%dd %dh %dm", "%dh %dm", "%dm %ds" or "%ds".
std::string humanDuration(int64_t ms);
// A text field of stored data with an apostrophe in front when it begins with a tab, a carriage
// return, "+", "-", "=" or "@", so that a spreadsheet reads it as text.
std::string cell(std::string_view field);
// One CSV record of fields and its line feed: a field is quoted (its quotes doubled) when it
// holds a comma, a quote, a carriage return or a line feed, begins with white space, or is
// exactly "\.".
std::string csvRecord(const std::vector<std::string>& fields);

// The export routes (registerAuditExportRoutes). Safe from any number of request threads.
class AuditExportRoutes : public RouteModule {
 public:
  explicit AuditExportRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleAvailabilityCSV(http::ResponseWriter& w, http::Request& r);
  void handleIncidentsCSV(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
