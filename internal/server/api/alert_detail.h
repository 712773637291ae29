// One alert over HTTP: the detail page "/alerts/{id}" with its chart, its notification
// explanation, its timeline and its neighbours; the chart's data "/api/v1/alerts/{id}/series";
// and the read-only JSON routes of open alerts, one alert with its events, and episodes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/alert/filter.h"
#include "internal/server/api/alert_rows.h"
#include "internal/server/api/timerange.h"
#include "internal/server/api/web.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/rule.h"
#include "internal/server/notify/channel.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::alert {

// Kind, Sends, StoppedAt, Reason, Steps.
void TemplateMembers(tmpl::Members<Explanation>& m);
// Number, Title, Status, Detail.
void TemplateMembers(tmpl::Members<ExplainStep>& m);

}  // namespace quillfern::alert

namespace quillfern::notify {

// Channels, Accepted, NoChannels, HeldUntil.
void TemplateMembers(tmpl::Members<DeliveryExplanation>& m);
// ChannelID, ChannelName, ChannelType, Accepts, Reason.
void TemplateMembers(tmpl::Members<ChannelVerdict>& m);

}  // namespace quillfern::notify

namespace quillfern::api {

// The label and icon class of a timeline row of an event of kind, from from_state to to_state.
struct TimelineLabel {
  std::string label;
  std::string icon;  // the row's CSS class is "tl-" and this
};
TimelineLabel timelineLabel(std::string_view kind, std::string_view from_state,
                            std::string_view to_state);

// One row of the timeline: the event, Label and Icon (and the event's fields by name).
struct EventView {
  model::AlertEventRow event;
  std::string label;
  std::string icon;
  static void TemplateMembers(tmpl::Members<EventView>& m);
};

// Whether and where an alert would notify now: the filter chain's walk, then the channel
// choice; Sends only when the chain lets it through and a channel accepts it.
struct NotifyExplainer {
  alert::Explanation alert;
  notify::DeliveryExplanation delivery;
  std::string headline;
  bool sends = false;
  static void TemplateMembers(tmpl::Members<NotifyExplainer>& m);
};

// What the delivery side of an explanation reads: the global switch, the channels the
// dispatcher would use, the quiet hours and the routing subject, as the dispatcher has them.
struct DeliveryInputs {
  bool notifications_on = true;
  std::vector<notify::Channel> channels;
  notify::QuietHours quiet;
  std::function<notify::Subject(const notify::Message&)> subject_for;  // empty: message only
};

// The sentence that sums up an explanation.
std::string explainHeadline(const NotifyExplainer& e);

// The explanation for the instance and its rule (either may be null: then nothing evaluates it)
// at now_ms; episodes are the page's, newest first, and give the current episode's peak when
// they hold it. The delivery is explained only when the chain lets the notification through.
NotifyExplainer explainNotification(const model::AlertInstance* instance,
                                    const model::AlertRule* rule,
                                    const std::vector<model::AlertEpisode>& episodes,
                                    int64_t now_ms, const DeliveryInputs& in);

// A firing period drawn on the chart: the episode's start, its end (or the request time while
// open), its worst state.
struct ViolationWindow {
  int64_t from = 0;
  int64_t to = 0;
  std::string state;
};

// The chart data of one alert.
struct AlertSeries {
  std::string mode;  // "evaluated" or "raw"
  int64_t bucket_ms = 0;
  std::string resolution;
  std::optional<std::vector<tsdb::Bucket>> points;  // none without a series
  std::string unit;
  std::optional<double> warn_threshold;
  std::optional<double> crit_threshold;
  std::optional<double> warn_recovery;
  std::optional<double> crit_recovery;
  std::vector<ViolationWindow> violations;
};

// {"from","to","state"}
void WriteJSON(json::Writer& w, const ViolationWindow& v);
// {"mode","bucket_ms","resolution","points" (null without a series or buckets),"unit",
// "warn_threshold","crit_threshold","warn_recovery","crit_recovery" (null when unset),
// "violations" (null when none)}
void WriteJSON(json::Writer& w, const AlertSeries& s);

// The bucket width of the alert chart over [from_ms, to_ms] with about points buckets; in the
// evaluated mode at least the evaluation tick and the rule's window, as the rule sees the data.
int64_t alertBucketWidth(int64_t from_ms, int64_t to_ms, int64_t points, bool evaluated,
                         int64_t tick_seconds, int64_t window_seconds);

// "alert_detail_content": Alert (the row), Instance, Rule (absent when it cannot be read),
// Summary, Episodes (the 20 newest, newest first), Events, SameHost, SameRule, CloseReasons,
// Notify, Range (the chart window), Now (the request time) and Self (the page's address, the
// action forms' return address).
struct AlertDetailData {
  alertView alert;
  model::AlertInstance instance;
  std::optional<model::AlertRule> rule;
  std::vector<std::string> summary;
  std::vector<model::AlertEpisode> episodes;
  std::vector<EventView> events;
  std::vector<alertView> same_host;
  std::vector<alertView> same_rule;
  std::vector<model::CloseReason> close_reasons;
  NotifyExplainer notify;
  TimeRange range;
  int64_t now = 0;
  std::string self;
  static void TemplateMembers(tmpl::Members<AlertDetailData>& m);
};

// The routes of one alert and the alert reads. Safe from any number of request threads.
class AlertDetailRoutes : public RouteModule {
 public:
  explicit AlertDetailRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // The page: a plain-text 404 "not found" for an id that is not a number and "alert not
  // found" for an instance that cannot be read, 500 "db error" when its episodes or events
  // cannot be read; a missing rule, neighbour lists, close reasons or settings do not fail it.
  void handleAlertDetail(http::ResponseWriter& w, http::Request& r);
  void handleAlertSeries(http::ResponseWriter& w, http::Request& r);
  void handleListAlerts(http::ResponseWriter& w, http::Request& r);
  void handleGetAlert(http::ResponseWriter& w, http::Request& r);
  void handleListEpisodes(http::ResponseWriter& w, http::Request& r);
  void handleListEvents(http::ResponseWriter& w, http::Request& r);

  // The delivery inputs read from the store now.
  DeliveryInputs deliveryInputs();

 private:
  // The instance of the path's id; nullopt once it has answered 400 "invalid id", 404 "alert
  // not found" or 500 (JSON).
  std::optional<model::AlertInstance> pathInstance(http::ResponseWriter& w, const http::Request& r);
  // The newest episodes (limit 1 to 500, else 100) as a JSON list, null when there is none.
  void writeEpisodes(http::ResponseWriter& w, const http::Request& r, int64_t limit);

  Web& web_;
};

}  // namespace quillfern::api
