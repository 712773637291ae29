// The alert quality report over HTTP: the page "/alerts/quality" and its JSON twin
// "/api/v1/alerts/quality", both for viewers and computed afresh on every request.
#pragma once

#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/store/quality.h"

namespace quillfern::store {

// The record's figures by their names (RuleID, RuleName, Metric, Enabled, Fires, Hosts,
// Notifications, LastFired, Acked, Closed, FalsePositives, FlapStarts, MedianDurationMS,
// MedianAckMS, Verdicts) and the methods FiresPerHostPerWeek, FalsePositivePct, AckPct,
// NeedsTuning.
void TemplateMembers(tmpl::Members<RuleQuality>& m);
// Rules, NeedTuning, Fires, FiresFromTop, WindowDays and the method NoisePct.
void TemplateMembers(tmpl::Members<QualitySummary>& m);

}  // namespace quillfern::store

namespace quillfern::api {

// "alert_quality_content": Rules (worst first) and Summary.
struct AlertQualityData {
  std::vector<store::RuleQuality> rules;
  store::QualitySummary summary;
  static void TemplateMembers(tmpl::Members<AlertQualityData>& m);
};

// The quality routes (registerQualityRoutes). Safe from any number of request threads.
class QualityRoutes : public RouteModule {
 public:
  explicit QualityRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // The page; a failed report is logged and answered with the plain-text 500 "db error".
  void handleAlertQuality(http::ResponseWriter& w, http::Request& r);
  // {"rules": the list or null when no rule fired, "summary": the totals}; a failed report
  // is logged and answered 500 {"error":"db error"}.
  void handleAlertQualityAPI(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
