// The alerts page ("/alerts"): firing alerts by one of six saved filters, a host, a rule and a
// search ("By alert"), the rules with open alerts ("By rule") and the latest episodes
// ("History"), with the maintenance windows and the quick silence control; and the bulk form
// target ("/alerts/bulk"), which acknowledges, snoozes or closes many alerts at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/alert_rows.h"
#include "internal/server/api/silences.h"
#include "internal/server/api/web.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/host.h"
#include "internal/server/model/rule.h"
#include "internal/server/store/alert_list.h"

namespace quillfern::store {

// View, Filter, HostID, RuleID, Search.
void TemplateMembers(tmpl::Members<AlertQuery>& m);
// Key, Label, Description.
void TemplateMembers(tmpl::Members<SavedFilter>& m);
// RuleID, RuleName, Metric, Enabled, Critical, Warning, NoData, Acked, Total, WorstState,
// OldestMS.
void TemplateMembers(tmpl::Members<RuleAlertSummary>& m);

}  // namespace quillfern::store

namespace quillfern::api {

// "1 alert", "0 alerts", "3 alerts".
std::string plural(int64_t n, std::string_view word);

// A maintenance window on the alerts page: Window and Active (it covers the request time).
struct maintenanceView {
  model::MaintenanceWindow window;
  bool active = false;
  static void TemplateMembers(tmpl::Members<maintenanceView>& m);
};

// "alerts_content": Query (with its defaults), Filters, Counts (per filter key), Instances (the
// instance view), Rules (the rules view), Resolved (the history view), Hosts, CloseReasons,
// Maintenance, Silence, Now, Error, Notice, and the methods Link, Self and SilenceDurations.
struct alertListData {
  store::AlertQuery query;
  std::vector<store::SavedFilter> filters;
  std::map<std::string, int64_t> counts;
  std::vector<alertView> instances;
  std::vector<store::RuleAlertSummary> rules;
  std::vector<alertView> resolved;
  std::vector<model::Host> hosts;
  std::vector<model::CloseReason> close_reasons;
  std::vector<model::AlertRule> rule_list;  // the silence target's rule, when it names one
  std::vector<maintenanceView> maintenance;
  silenceTarget silence;
  int64_t now = 0;
  std::string error;
  std::string notice;

  // The alerts page with the view, filter, search ("q") and host as they are, key set to value
  // (removed when value is empty), keys in alphabetical order. The rule is never carried.
  std::string Link(std::string_view key, std::string_view value) const;
  // Link without a change: the current view, filter, search and host.
  std::string Self() const { return Link("", ""); }
  static void TemplateMembers(tmpl::Members<alertListData>& m);
};

// GET "/alerts" (viewer) and POST "/alerts/bulk" (operator). Safe from any number of request
// threads.
class AlertPages : public RouteModule {
 public:
  explicit AlertPages(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // The page; 500 "db error" when the counts or the view's own read fail, while a failure to
  // read the hosts, close reasons, rules or maintenance windows leaves that part empty.
  void handleAlertList(http::ResponseWriter& w, http::Request& r);
  // Applies "action" to every "alert" id and returns to "back" (safeBack) with the outcome in
  // "ok" or "err"; 400 "bad form" for a form that does not parse.
  void handleBulkAction(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
