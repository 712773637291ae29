// The alert quality page and JSON.
#include "internal/server/api/quality_pages.h"

#include <utility>

#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/host_json.h"

namespace quillfern::store {

// Ties the names that templates use to the record's members, so renaming a string here breaks the
// templates that use it, while renaming a C++ member does not. The overload sits in the namespace
// of RuleQuality, where argument-dependent lookup on the Members argument can find it.
void TemplateMembers(tmpl::Members<RuleQuality>& m) {
  m.Field("RuleID", &RuleQuality::rule_id);
  m.Field("RuleName", &RuleQuality::rule_name);
  m.Field("Metric", &RuleQuality::metric);
  m.Field("Enabled", &RuleQuality::enabled);
  m.Field("Fires", &RuleQuality::fires);
  m.Field("Hosts", &RuleQuality::hosts);
  m.Field("Notifications", &RuleQuality::notifications);
  m.Field("LastFired", &RuleQuality::last_fired);
  m.Field("Acked", &RuleQuality::acked);
  m.Field("Closed", &RuleQuality::closed);
  m.Field("FalsePositives", &RuleQuality::false_positives);
  m.Field("FlapStarts", &RuleQuality::flap_starts);
  m.Field("MedianDurationMS", &RuleQuality::median_duration_ms);
  m.Field("MedianAckMS", &RuleQuality::median_ack_ms);
  m.Field("Verdicts", &RuleQuality::verdicts);
  // These four are bound as methods, so their values come from calls on the record and not from
  // stored fields.
  m.Method("FiresPerHostPerWeek", &RuleQuality::FiresPerHostPerWeek);
  m.Method("FalsePositivePct", &RuleQuality::FalsePositivePct);
  m.Method("AckPct", &RuleQuality::AckPct);
  m.Method("NeedsTuning", &RuleQuality::NeedsTuning);
}

// Same scheme for the totals. "Rules" is a member of the summary here, while the page data below
// uses the same name for the list itself.
void TemplateMembers(tmpl::Members<QualitySummary>& m) {
  m.Field("Rules", &QualitySummary::rules);
  m.Field("NeedTuning", &QualitySummary::need_tuning);
  m.Field("Fires", &QualitySummary::fires);
  m.Field("FiresFromTop", &QualitySummary::fires_from_top);
  m.Field("WindowDays", &QualitySummary::window_days);
  m.Method("NoisePct", &QualitySummary::NoisePct);
}

}  // namespace quillfern::store

namespace quillfern::api {

// The root of the page's data: a template reaches the records through Rules and the totals through
// Summary, whose own names come from the two overloads above.
void AlertQualityData::TemplateMembers(tmpl::Members<AlertQualityData>& m) {
  m.Field("Rules", &AlertQualityData::rules);
  m.Field("Summary", &AlertQualityData::summary);
}

// Both routes ask for the viewer role and are declared with no request body. The table binds each
// pattern to a member function, and passing this supplies the object they are called on.
void QualityRoutes::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<QualityRoutes> kRoutes[] = {
      {"GET /alerts/quality", auth::kViewer, kNoBody, &QualityRoutes::handleAlertQuality},
      {"GET /api/v1/alerts/quality", auth::kViewer, kNoBody, &QualityRoutes::handleAlertQualityAPI},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void QualityRoutes::handleAlertQuality(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::RuleQuality>> rules =
      store::Quality(web_.store).AlertQuality(web_.clock.NowMS());
  // Checked before any rendering starts, so a failed report gives a plain 500 and never part of a
  // page.
  if (!rules) {
    diag::Logf("quillfern-server: alert quality: {}", rules.error().text());
    return http::PlainError(w, 500, "db error");
  }
  AlertQualityData d;
  // The summary has to be taken before the next line moves the list out of the result; swapped, it
  // would be computed from a moved-from vector.
  d.summary = store::SummariseQuality(*rules);
  d.rules = std::move(*rules);
  web_.pages.renderPageFor(w, r, "Alert quality", "quality", "alert_quality_content", d);
}

// Runs the same report and summary as the page, so both show the same figures for the same data
// and clock reading.
void QualityRoutes::handleAlertQualityAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::RuleQuality>> rules =
      store::Quality(web_.store).AlertQuality(web_.clock.NowMS());
  if (!rules) return serverError(w, r, "alert quality", rules.error());
  const store::QualitySummary summary = store::SummariseQuality(*rules);
  // The object is put together by hand because its two members come from separate values. The list
  // is written straight from the result, with no move or copy into a page struct.
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    store::WriteListMember(jw, "rules", *rules, true);
    jw.Key("summary");
    store::WriteJSON(jw, summary);
    jw.EndObject();
  });
}

}  // namespace quillfern::api
