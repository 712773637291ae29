// The alert detail page, the alert series, and the alert read routes.
#include "internal/server/api/alert_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "internal/server/alert/decide.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/alert/notifier.h"
#include "internal/server/alert/summary.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/timerange.h"
#include "internal/server/auth/roles.h"
#include "internal/server/notify/store_source.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/lifecycle.h"
#include "internal/server/store/rules.h"

namespace quillfern::alert {

// A free function in the type's own namespace, so a call with Members<Explanation> finds it by
// argument-dependent lookup; the page's own types use a static member instead. The quoted names
// are the ones templates refer to, so a rename here has to be matched there.
void TemplateMembers(tmpl::Members<Explanation>& m) {
  m.Field("Kind", &Explanation::kind);
  m.Field("Sends", &Explanation::sends);
  m.Field("StoppedAt", &Explanation::stopped_at);
  m.Field("Reason", &Explanation::reason);
  m.Field("Steps", &Explanation::steps);
}

void TemplateMembers(tmpl::Members<ExplainStep>& m) {
  m.Field("Number", &ExplainStep::number);
  // Title goes through a lambda that builds a std::string from the step's title, where the
  // neighbouring members bind the field itself.
  m.Method("Title", [](const ExplainStep& s) { return std::string(s.title); });
  m.Field("Status", &ExplainStep::status);
  m.Field("Detail", &ExplainStep::detail);
}

}  // namespace quillfern::alert

namespace quillfern::notify {

// explainHeadline picks its sentence from the same accepted, no_channels and held_until, so
// whatever a template shows of them beside the headline comes from one result.
void TemplateMembers(tmpl::Members<DeliveryExplanation>& m) {
  m.Field("Channels", &DeliveryExplanation::channels);
  m.Field("Accepted", &DeliveryExplanation::accepted);
  m.Field("NoChannels", &DeliveryExplanation::no_channels);
  m.Field("HeldUntil", &DeliveryExplanation::held_until);
}

void TemplateMembers(tmpl::Members<ChannelVerdict>& m) {
  m.Field("ChannelID", &ChannelVerdict::channel_id);
  m.Field("ChannelName", &ChannelVerdict::channel_name);
  m.Field("ChannelType", &ChannelVerdict::channel_type);
  m.Field("Accepts", &ChannelVerdict::accepts);
  m.Field("Reason", &ChannelVerdict::reason);
}

}  // namespace quillfern::notify

namespace quillfern::api {
namespace {

constexpr std::string_view kNoRuleHeadline = "This alert has no rule, so nothing evaluates it.";
// The newest episodes the series route looks at. The cut comes before the window filter, so of 60
// episodes the oldest 10 are not drawn even when the window covers them.
constexpr int64_t kViolationEpisodes = 50;
// Bounds the events in the JSON of one alert; the page's timeline has its own larger limit,
// kEventsShown.
constexpr int64_t kEventsOfOneAlert = 100;
// Also bounds the explanation: currentPeak searches for the current episode among these and
// nowhere else.
constexpr int64_t kEpisodesShown = 20;
constexpr int64_t kEventsShown = 200;

// Narrows a full episode to the part that alert::Explain takes. A field added to EpisodePeak must
// be copied here too, or the explanation judges it by its default value.
model::EpisodePeak peakOf(const model::AlertEpisode& e) {
  model::EpisodePeak p;
  p.id = e.id;
  p.started_at = e.started_at;
  p.worst_state = e.worst_state;
  p.worst_value = e.worst_value;
  p.notified = e.notified;
  p.notify_count = e.notify_count;
  p.last_notified_at = e.last_notified_at;
  return p;
}

// The summary of the instance's current episode, when episodes (newest first) hold it. A
// recovery ends the episode and clears the instance's link to it, so an instance in "ok" without
// one is judged by its last episode, and by an unnotified empty one when it never fired: the
// engine sends no recovery for a problem nobody was told of.
std::optional<model::EpisodePeak> currentPeak(const model::AlertInstance& inst,
                                              const std::vector<model::AlertEpisode>& episodes) {
  // Without a link only an "ok" instance has something to be judged by. In another state the
  // result is nullopt, which reaches alert::Explain as a null peak.
  if (!inst.current_episode_id) {
    if (inst.state != "ok") return std::nullopt;
    // front() is the latest episode because the list is newest first; an older episode that was
    // notified has no say.
    return episodes.empty() ? model::EpisodePeak{} : peakOf(episodes.front());
  }
  for (const model::AlertEpisode& e : episodes) {
    if (e.id == *inst.current_episode_id) return peakOf(e);
  }
  // The linked episode is not among those passed in. No other episode stands in for it, since its
  // notified flag would describe a different problem.
  return std::nullopt;
}

}  // namespace

// Tries the fixed table first, then builds the label of a state change from its two states, and
// falls back to the kind itself, so a kind the table does not know still gets a readable row.
TimelineLabel timelineLabel(std::string_view kind, std::string_view from_state,
                            std::string_view to_state) {
  struct Row {
    std::string_view kind, label, icon;
  };
  static constexpr Row kRows[] = {
      {"ack", "Acknowledged", "ack"},
      {"unack", "Acknowledgement removed", "ack"},
      {"close", "Closed", "close"},
      {"reopen", "Re-opened", "close"},
      {"snooze", "Snoozed", "snooze"},
      {"unsnooze", "Snooze ended", "snooze"},
      {"comment", "Comment", "comment"},
      {"flap_start", "Started flapping", "flap"},
      {"flap_end", "Stopped flapping", "flap"},
      {"notified", "Notification sent", "notify"},
      {"notify_failed", "Notification FAILED", "fail"},
  };
  for (const Row& r : kRows) {
    if (r.kind == kind) return {std::string(r.label), std::string(r.icon)};
  }
  if (kind == "state_change") {
    // An empty from_state stands for "ok": a first change to "warning" reads "ok → warning". An
    // empty to_state gets no such replacement.
    return {fmt::format("{} \u2192 {}", from_state.empty() ? "ok" : from_state, to_state), "state"};
  }
  // For example "auto_resolve" is shown as it is, with the "state" icon, and its two states are
  // not used.
  return {std::string(kind), "state"};
}

// The event is nested in the view, so its fields are reached through lambdas; this lets a template
// write TS or Actor directly on the row. Each lambda returns by value, so it hands out a copy.
void EventView::TemplateMembers(tmpl::Members<EventView>& m) {
  m.Method("TS", [](const EventView& v) { return v.event.ts; });
  m.Method("Kind", [](const EventView& v) { return v.event.kind; });
  m.Method("FromState", [](const EventView& v) { return v.event.from_state; });
  m.Method("ToState", [](const EventView& v) { return v.event.to_state; });
  m.Method("Actor", [](const EventView& v) { return v.event.actor; });
  m.Method("Value", [](const EventView& v) { return v.event.value; });
  m.Method("Detail", [](const EventView& v) { return v.event.detail; });
  m.Field("Label", &EventView::label);
  m.Field("Icon", &EventView::icon);
}

void NotifyExplainer::TemplateMembers(tmpl::Members<NotifyExplainer>& m) {
  m.Field("Alert", &NotifyExplainer::alert);
  m.Field("Delivery", &NotifyExplainer::delivery);
  m.Field("Headline", &NotifyExplainer::headline);
  m.Field("Sends", &NotifyExplainer::sends);
}

// Works from e.alert and e.delivery alone and does not read e.sends. The order of the tests
// matters: each later sentence assumes that the earlier conditions were false.
std::string explainHeadline(const NotifyExplainer& e) {
  const std::string_view it = e.alert.kind == "recovery" ? "a recovery notice" : "a page";
  if (e.alert.sends) {
    const notify::DeliveryExplanation& d = e.delivery;
    // Tested before the accepted count, because with no channels that count is zero as well and
    // the sentence would wrongly speak of channels that decline.
    if (d.no_channels) {
      return fmt::format(
          "This alert would send {}, but no notification channel is configured to carry it.", it);
    }
    // Nothing accepted, but with an end time for the hold: the notification is waiting and has not
    // been declined. Once at least one channel accepts, held_until no longer affects the headline.
    if (d.accepted == 0 && !d.held_until.empty()) {
      return fmt::format("This alert is sending {}, but quiet hours are holding it until {}.", it,
                         d.held_until);
    }
    if (d.accepted == 0) {
      return fmt::format(
          "This alert would send {}, but every configured channel declines it — see why below.",
          it);
    }
    if (d.accepted == 1) return fmt::format("This alert sends {} to one channel.", it);
    return fmt::format("This alert sends {} to {} channels.", it, d.accepted);
  }
  // Zero means that the row which stopped the chain has no number, so the sentence leaves out the
  // step instead of saying "step 0".
  if (e.alert.stopped_at != 0) {
    return fmt::format("No notification is sent, because {} (step {} of the chain).",
                       e.alert.reason, e.alert.stopped_at);
  }
  return fmt::format("No notification is sent, because {}.", e.alert.reason);
}

// Runs the filter chain first and the channel choice second, then words the outcome. The headline
// must be built last, since it reads what both stages stored in e.
NotifyExplainer explainNotification(const model::AlertInstance* instance,
                                    const model::AlertRule* rule,
                                    const std::vector<model::AlertEpisode>& episodes,
                                    int64_t now_ms, const DeliveryInputs& in) {
  NotifyExplainer e;
  // Returns before the chain runs, so the explanation has no steps, no channels and sends false;
  // only the headline is set.
  if (instance == nullptr || rule == nullptr) {
    e.headline = std::string(kNoRuleHeadline);
    return e;
  }
  // Held in a local because alert::Explain takes a pointer into it. No peak becomes a null
  // pointer, which is different from an empty EpisodePeak.
  const std::optional<model::EpisodePeak> peak = currentPeak(*instance, episodes);
  e.alert =
      alert::Explain(rule, instance, peak ? &*peak : nullptr, now_ms, in.notifications_on, "");
  // When the chain stops the notification, delivery keeps its defaults: no channel verdicts, and
  // no_channels false even if none is configured.
  if (e.alert.sends) {
    // The notification is built only to find out where it would go; it is turned into a message
    // for ExplainDelivery and dropped afterwards.
    alert::Notification n;
    n.kind = e.alert.kind;
    n.hostname = instance->hostname;
    n.rule_name = instance->rule_name;
    n.entity_label = instance->entity_label;
    n.metric = rule->metric;
    n.state = instance->state;
    n.value = instance->last_value;
    n.instance_id = instance->id;
    n.host_id = instance->host_id;
    n.at = now_ms;
    const notify::Message m = alert::ToMessage("", n);
    // The quiet hours are judged at the same now_ms as the chain, so both halves of the
    // explanation describe one moment.
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(now_ms)};
    e.delivery = notify::ExplainDelivery(in.channels, in.quiet, m, t, in.subject_for);
    // Stricter than alert.sends: a warning held by quiet hours passes the chain, yet with no
    // channel accepting it this stays false.
    e.sends = e.delivery.accepted > 0;
  }
  e.headline = explainHeadline(e);
  return e;
}

void WriteJSON(json::Writer& w, const ViolationWindow& v) {
  w.BeginObject();
  w.Key("from").Int(v.from);
  w.Key("to").Int(v.to);
  w.Key("state").String(v.state);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const AlertSeries& s) {
  w.BeginObject();
  w.Key("mode").String(s.mode);
  w.Key("bucket_ms").Int(s.bucket_ms);
  w.Key("resolution").String(s.resolution);
  // No series and a series without buckets both arrive here as an empty list, so a client cannot
  // tell them apart by this member. value_or copies the buckets, because s is const.
  store::WriteListMember(w, "points", s.points.value_or(std::vector<tsdb::Bucket>{}), true);
  w.Key("unit").String(s.unit);
  w.Key("warn_threshold").Optional(s.warn_threshold);
  w.Key("crit_threshold").Optional(s.crit_threshold);
  w.Key("warn_recovery").Optional(s.warn_recovery);
  w.Key("crit_recovery").Optional(s.crit_recovery);
  store::WriteListMember(w, "violations", s.violations, true);
  w.EndObject();
}

// Raw mode keeps the width that tsdb::BucketFor picks: an hour at 600 points is 6,000 ms a point
// and becomes 10,000. Evaluated mode with a 300 s window raises that to 300,000, while a week at
// 400 points already has 1,800,000 and stays there.
int64_t alertBucketWidth(int64_t from_ms, int64_t to_ms, int64_t points, bool evaluated,
                         int64_t tick_seconds, int64_t window_seconds) {
  const int64_t width = tsdb::BucketFor(from_ms, to_ms, points);
  if (!evaluated) return width;
  // Negative settings count as zero, so they cannot narrow the bucket. The conversion saturates: a
  // window too long to express in milliseconds gives INT64_MAX and does not wrap.
  const int64_t seen = std::max(alert::secondsToMS(std::max<int64_t>(tick_seconds, 0)),
                                alert::secondsToMS(std::max<int64_t>(window_seconds, 0)));
  return std::max(width, seen);
}

void AlertDetailData::TemplateMembers(tmpl::Members<AlertDetailData>& m) {
  m.Field("Alert", &AlertDetailData::alert);
  m.Field("Instance", &AlertDetailData::instance);
  m.Field("Rule", &AlertDetailData::rule);
  m.Field("Summary", &AlertDetailData::summary);
  m.Field("Episodes", &AlertDetailData::episodes);
  m.Field("Events", &AlertDetailData::events);
  m.Field("SameHost", &AlertDetailData::same_host);
  m.Field("SameRule", &AlertDetailData::same_rule);
  m.Field("CloseReasons", &AlertDetailData::close_reasons);
  m.Field("Notify", &AlertDetailData::notify);
  m.Field("Range", &AlertDetailData::range);
  m.Field("Now", &AlertDetailData::now);
  m.Field("Self", &AlertDetailData::self);
}

// Gathers the page in one pass around a single request time, d.now, which the chart range and the
// explanation share. The order matters near the end: inst is moved into the page data only after
// everything that reads it has run.
void AlertDetailRoutes::handleAlertDetail(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 404, "not found");
  store::AlertQueries alerts(web_.store);
  Result<model::AlertInstance> inst = alerts.GetInstance(*id);
  if (!inst) return http::PlainError(w, 404, "alert not found");

  AlertDetailData d;
  d.now = web_.clock.NowMS();
  // A rule that cannot be read leaves d.rule empty; the page then shows no summary, and the
  // explanation says that nothing evaluates the alert.
  if (Result<model::AlertRule> rule = store::Rules(web_.store).GetRule(inst->rule_id); rule) {
    d.rule = std::move(*rule);
  }
  Result<std::vector<model::AlertEpisode>> episodes = alerts.InstanceEpisodes(*id, kEpisodesShown);
  if (!episodes) {
    return serverError(w, r, fmt::format("episodes of alert {}", *id), episodes.error());
  }
  d.episodes = std::move(*episodes);
  Result<std::vector<model::AlertEventRow>> events = alerts.ListInstanceEvents(*id, kEventsShown);
  if (!events) return serverError(w, r, fmt::format("events of alert {}", *id), events.error());
  for (model::AlertEventRow& e : *events) {
    // Must run before the event is moved into the row, since it reads the event's strings. The
    // label owns its own text, so the move does not disturb it.
    TimelineLabel l = timelineLabel(e.kind, e.from_state, e.to_state);
    d.events.push_back({std::move(e), std::move(l.label), std::move(l.icon)});
  }
  // The neighbours and the close reasons are extras: a failed read leaves them empty.
  if (auto same = alerts.HostOtherInstances(inst->host_id, *id); same) {
    d.same_host = instanceViews(*same);
  }
  if (auto same = alerts.RuleInstances(inst->rule_id, *id); same) {
    d.same_rule = instanceViews(*same);
  }
  if (auto reasons = store::Lifecycle(web_.store).ListCloseReasons(); reasons) {
    d.close_reasons = std::move(*reasons);
  }

  const http::Values& q = r.Query();
  // "from" alone decides: a query with only "to" is treated like no range at all and gets the
  // window around the alert.
  if (!q.Get("from").empty()) {
    d.range = ParseTimeRange(q.Get("from"), q.Get("to"), d.now);
  } else {
    // The bracket's expressions go through the same parser as a range typed by the user, so
    // d.range is built one way in both cases.
    const TimeRange bracket = BracketAlert(inst->FiredAt(), inst->closed_at);
    d.range = ParseTimeRange(bracket.from_expr, bracket.to_expr, d.now);
  }
  // Takes pointers into inst and d.rule, so both must still hold their values here. d.episodes
  // must be filled already, as it supplies the peak.
  d.notify =
      explainNotification(&*inst, d.rule ? &*d.rule : nullptr, d.episodes, d.now, deliveryInputs());
  if (d.rule) d.summary = alert::RuleSummary(*d.rule, web_.eval_tick_seconds);
  d.self = selfLink(r);
  d.alert = instanceView(*inst);
  // The last use of inst; from here on the title reads d.instance.
  d.instance = std::move(*inst);
  const std::string title = d.instance.rule_name + " on " + d.instance.hostname;
  web_.pages.renderPageFor(w, r, title, "alerts", "alert_detail_content", d);
}

void AlertDetailRoutes::Register(Routes& routes) {
  // In registration order. The literal segments below "/api/v1/alerts/" beat "{id}".
  static constexpr GuardedRoute<AlertDetailRoutes> kRoutes[] = {
      {"GET /alerts/{id}", auth::kViewer, kNoBody, &AlertDetailRoutes::handleAlertDetail},
      {"GET /api/v1/alerts/{id}/series", auth::kOperator, kNoBody,
       &AlertDetailRoutes::handleAlertSeries},
      {"GET /api/v1/alerts", auth::kViewer, kNoBody, &AlertDetailRoutes::handleListAlerts},
      {"GET /api/v1/alerts/{id}", auth::kViewer, kNoBody, &AlertDetailRoutes::handleGetAlert},
      {"GET /api/v1/alerts/episodes", auth::kViewer, kNoBody,
       &AlertDetailRoutes::handleListEpisodes},
      {"GET /api/v1/alerts/events", auth::kViewer, kNoBody, &AlertDetailRoutes::handleListEvents},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Reads the store again on each call, so an explanation reflects the settings at the time of the
// request.
DeliveryInputs AlertDetailRoutes::deliveryInputs() {
  DeliveryInputs in;
  in.notifications_on = alert::GlobalNotificationsEnabled(web_.store);
  in.channels = store::Channels(web_.store).DispatchChannels();
  // The quiet hours are the second of the two settings that NotifySettings yields.
  in.quiet = notify::NotifySettings(web_.store).second();
  // Captures a reference to the store and not this, so the function stays usable after the inputs
  // are returned, as long as the store lives.
  in.subject_for = [&s = web_.store](const notify::Message& m) {
    return notify::RouteSubject(s, m);
  };
  return in;
}

// Has already written the response when it returns nullopt, so the caller must return at once and
// write nothing more.
std::optional<model::AlertInstance> AlertDetailRoutes::pathInstance(http::ResponseWriter& w,
                                                                    const http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return std::nullopt;
  }
  Result<model::AlertInstance> inst = store::AlertQueries(web_.store).GetInstance(*id);
  if (inst) return std::move(*inst);
  // Only a missing row is a 404. Any other store error goes to serverError, so a broken read is
  // not reported as an absent alert.
  if (inst.error().Is(store::kNotFound)) {
    writeError(w, 404, "alert not found");
  } else {
    serverError(w, r, fmt::format("read alert {}", *id), inst.error());
  }
  return std::nullopt;
}

// Fills in the thresholds and the firing periods before it looks for samples, so the early answer
// for a metric without a series still carries them.
void AlertDetailRoutes::handleAlertSeries(http::ResponseWriter& w, http::Request& r) {
  std::optional<model::AlertInstance> inst = pathInstance(w, r);
  if (!inst) return;
  const int64_t id = inst->id;
  store::AlertQueries alerts(web_.store);
  Result<model::AlertRule> rule = store::Rules(web_.store).GetRule(inst->rule_id);
  if (!rule) return writeError(w, 404, "rule not found");

  const http::Values& q = r.Query();
  const int64_t now = web_.clock.NowMS();
  const TimeRange window = ParseTimeRange(q.Get("from"), q.Get("to"), now);
  AlertSeries out;
  const bool evaluated = q.Get("mode") == "evaluated";
  out.mode = evaluated ? "evaluated" : "raw";
  const int64_t points = pointsParam(q.Get("points"));
  out.warn_threshold = rule->warn_threshold;
  out.crit_threshold = rule->crit_threshold;
  out.warn_recovery = rule->warn_recovery;
  out.crit_recovery = rule->crit_recovery;

  // The firing periods are optional: if the episodes cannot be read, the chart is sent without
  // them.
  if (Result<std::vector<model::AlertEpisode>> eps =
          alerts.InstanceEpisodes(id, kViolationEpisodes);
      eps) {
    for (const model::AlertEpisode& e : *eps) {
      // An open episode has no end yet, so it is drawn up to the request time.
      const int64_t end = e.resolved_at.value_or(now);
      // Keeps an episode that touches the window, edges included: for a window of 1000 to 2000,
      // one ending at 1000 stays and one starting at 2001 goes. The times are not clipped, so a
      // period may begin before the window.
      if (end < window.from_ms || e.started_at > window.to_ms) continue;
      out.violations.push_back({e.started_at, end, e.worst_state});
    }
  }

  Result<std::optional<store::Series>> series =
      alerts.SeriesFor(inst->host_id, rule->metric, inst->Subkey());
  // Answers 200 with null points, a bucket_ms of 0 and empty resolution and unit.
  if (!series || !*series) return writeJSON(w, 200, out);
  const int64_t width = alertBucketWidth(window.from_ms, window.to_ms, points, evaluated,
                                         web_.eval_tick_seconds, rule->window_seconds);
  // A named local, because Range takes a span and needs an address that stays valid for the call;
  // the span covers this one id.
  const int64_t series_id = (*series)->id;
  Result<tsdb::RangeResult> read = web_.store.Samples().Range(
      std::span<const int64_t>(&series_id, 1), window.from_ms, window.to_ms, width, r.StopToken());
  if (!read) {
    return serverError(w, r, fmt::format("series of alert {}", id), read.error(), "read error");
  }
  // Width and tier are taken from the result and not from the request, so the client learns what
  // was actually read.
  out.bucket_ms = read->bucket;
  out.resolution = read->tier;
  out.unit = (*series)->unit;
  // A series without an entry in the result leaves points unset, which is written as null.
  if (auto it = read->series.find(series_id); it != read->series.end()) {
    out.points = std::move(it->second);
  }
  writeJSON(w, 200, out);
}

void AlertDetailRoutes::handleListAlerts(http::ResponseWriter& w, http::Request& r) {
  // A missing limit is passed to the store as 0.
  Result<std::vector<model::AlertInstance>> open =
      store::AlertQueries(web_.store).ListOpenInstances(atoiDefault(r.Query().Get("limit"), 0));
  if (!open) return serverError(w, r, "list open alerts", open.error());
  writeJSON(w, 200, *open);
}

void AlertDetailRoutes::handleGetAlert(http::ResponseWriter& w, http::Request& r) {
  std::optional<model::AlertInstance> inst = pathInstance(w, r);
  if (!inst) return;
  // Read before any output is written, so a failure can still be answered with an error status.
  Result<std::vector<model::AlertEventRow>> events =
      store::AlertQueries(web_.store).ListInstanceEvents(inst->id, kEventsOfOneAlert);
  if (!events) {
    return serverError(w, r, fmt::format("events of alert {}", inst->id), events.error());
  }
  // Joins two separate reads into one object. With no events, "events" is null and not an empty
  // list.
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("alert");
    model::WriteJSON(jw, *inst);
    store::WriteListMember(jw, "events", *events, true);
    jw.EndObject();
  });
}

void AlertDetailRoutes::handleListEpisodes(http::ResponseWriter& w, http::Request& r) {
  writeEpisodes(w, r, atoiDefault(r.Query().Get("limit"), 0));
}

void AlertDetailRoutes::handleListEvents(http::ResponseWriter& w, http::Request& r) {
  // The newest episodes, whatever the query asks.
  writeEpisodes(w, r, 0);
}

void AlertDetailRoutes::writeEpisodes(http::ResponseWriter& w, const http::Request& r,
                                      int64_t limit) {
  Result<std::vector<model::AlertEpisode>> eps =
      store::AlertQueries(web_.store).ListEpisodes(limit);
  if (!eps) return serverError(w, r, "list episodes", eps.error());
  // An empty optional is written as null; its int type has no meaning, since there is no value.
  if (eps->empty()) return writeJSON(w, 200, std::optional<int>());
  writeJSON(w, 200, *eps);
}

}  // namespace quillfern::api
