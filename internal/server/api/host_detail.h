// The host page ("/hosts/{id}"): one host's status, facts and tags, vitals, six charts over one
// shared window (drawn in the browser from one series request), its filesystems, its alerts with
// their actions, its active silences with the quick silence control, and its top processes. Any
// host is shown by its id, an endpoint's included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/alert_rows.h"
#include "internal/server/api/silences.h"
#include "internal/server/api/timerange.h"
#include "internal/server/api/web.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/host.h"
#include "internal/server/store/series.h"

namespace quillfern::api {

// One window preset of the range bar: Label, Expr (the from-expression; the window ends "now"),
// Active.
struct rangeOption {
  std::string label;
  std::string expr;
  bool active = false;
  static void TemplateMembers(tmpl::Members<rangeOption>& m);
};

// The six presets, 30m to 30d; one is active when its expression is the window's from-expression
// and the window ends "now".
std::vector<rangeOption> rangeOptions(const TimeRange& window);

// Seconds between chart refreshes from the "refresh" value: 30 for text that is not a number
// (the empty text included) or is negative, 0 for 0 (no refresh), at least 10, at most 3600.
int64_t parseRefresh(std::string_view text);

// "host_detail_content": Host, Status, Stale, LastSeen, Range, Ranges, Volumes, Firing,
// Resolved, CloseReasons, SelfLink, Silences, Tab, Highlight, RefreshSec, Now, and the methods
// DetailLink (tab, highlight), PresetLink (expr), HasLoad, HasLoadPerCore and SilenceDurations.
struct hostDetailData {
  model::Host host;    // as stored; its status is not derived again
  std::string status;  // derived at the request time
  bool stale = false;
  std::string last_seen;
  TimeRange range;
  std::vector<rangeOption> ranges;
  std::vector<store::Volume> volumes;
  std::vector<alertView> firing;    // open instances, newest state change first
  std::vector<alertView> resolved;  // episodes ended in the last 24 hours, newest end first
  std::vector<model::CloseReason> close_reasons;
  std::string self_link;  // the request's path and query
  std::vector<model::MaintenanceWindow> silences;
  std::string tab;
  std::string highlight;
  int64_t refresh_sec = 0;
  int64_t now = 0;

  // This page over the same window with "tab" and "highlight" when not empty, keys in
  // alphabetical order.
  std::string DetailLink(std::string_view tab, std::string_view highlight) const;
  // This page from expr to "now", keeping "tab" and "highlight" (and dropping "refresh").
  std::string PresetLink(std::string_view expr) const;
  static void TemplateMembers(tmpl::Members<hostDetailData>& m);
};

// GET "/hosts/{id}" (viewer). Safe from any number of request threads.
class HostDetailPage : public RouteModule {
 public:
  explicit HostDetailPage(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // 400 "invalid id" for an id that does not parse, 404 "host not found" when the host cannot
  // be read, 500 "db error" when its volumes, open alerts, resolved episodes or close reasons
  // cannot be read; the silences fall back to none.
  void handleHostDetail(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
