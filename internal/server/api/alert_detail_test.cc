/*
 * Checks the pure functions behind the alert page, without a store or an HTTP request: timeline
 * labels, the notification explanation with its headline, and the chart's bucket width. The
 * explanation tests start from one Fixture, a warning that would send a page, and change the few
 * fields a case is about. They run the real filter chain and channel choice, so a change in the
 * wording or step numbers of either shows up here. Time is the constant kNow, which keeps the
 * quiet-hours cases repeatable.
 */
#include "internal/server/api/alert_detail.h"

#include <gtest/gtest.h>

namespace quillfern::api {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

// The first eleven cases come from the label table. The state changes cover an empty and a given
// starting state, and "auto_resolve" covers a kind that the table lacks, which keeps its own name
// although both states are set.
TEST(TimelineLabel, EveryKind) {
  struct {
    const char* kind;
    const char* from;
    const char* to;
    const char* label;
    const char* icon;
  } cases[] = {
      {"ack", "", "", "Acknowledged", "ack"},
      {"unack", "", "", "Acknowledgement removed", "ack"},
      {"close", "", "", "Closed", "close"},
      {"reopen", "", "", "Re-opened", "close"},
      {"snooze", "", "", "Snoozed", "snooze"},
      {"unsnooze", "", "", "Snooze ended", "snooze"},
      {"comment", "", "", "Comment", "comment"},
      {"flap_start", "", "", "Started flapping", "flap"},
      {"flap_end", "", "", "Stopped flapping", "flap"},
      {"notified", "", "", "Notification sent", "notify"},
      {"notify_failed", "", "", "Notification FAILED", "fail"},
      {"state_change", "", "warning", "ok → warning", "state"},
      {"state_change", "warning", "critical", "warning → critical", "state"},
      {"auto_resolve", "critical", "ok", "auto_resolve", "state"},
  };
  for (const auto& c : cases) {
    TimelineLabel l = timelineLabel(c.kind, c.from, c.to);
    EXPECT_EQ(l.label, c.label) << c.kind;
    EXPECT_EQ(l.icon, c.icon) << c.kind;
  }
}

// A warning instance of a CPU rule on web-01 in its current episode 9, not yet notified.
struct Fixture {
  model::AlertRule rule;
  model::AlertInstance inst;
  std::vector<model::AlertEpisode> episodes;
  Fixture() {
    rule.id = 1;
    rule.name = "CPU usage high";
    rule.metric = "cpu.usage_pct";
    inst.id = 5;
    inst.rule_id = 1;
    inst.host_id = 2;
    inst.hostname = "web-01";
    inst.rule_name = rule.name;
    inst.state = "warning";
    // Must equal the id of the episode below, or currentPeak finds nothing and the explanation
    // runs without a peak.
    inst.current_episode_id = 9;
    model::AlertEpisode e;
    e.id = 9;
    // Ten minutes before kNow, with no end set, so the episode is still open.
    e.started_at = kNow - 600'000;
    e.worst_state = "warning";
    episodes.push_back(e);
  }
};

// The floor decides the cases: the fixture's warning passes a floor of "ok" or "warning" and is
// declined by "critical".
notify::Channel channel(int64_t id, const char* name, const char* floor = "warning") {
  notify::Channel ch;
  ch.id = id;
  ch.name = name;
  ch.type = "webhook";
  ch.min_severity = floor;
  return ch;
}

// Each case gets a new Fixture, so the changes of one arrange function do not reach the next. A
// null arrange leaves the plain warning, which passes the whole chain and makes the channels
// decide the outcome.
TEST(ExplainNotification, Headlines) {
  notify::QuietHours night;
  night.enabled = true;
  night.start = "00:00";
  night.end = "23:59";  // covers kNow (22:13 UTC)
  struct {
    const char* name;
    void (*arrange)(Fixture&);
    std::vector<notify::Channel> channels;
    notify::QuietHours quiet;
    const char* headline;
    bool sends;
  } cases[] = {
      {"no channel",
       nullptr,
       {},
       {},
       "This alert would send a page, but no notification channel is configured to carry it.",
       false},
      {"one channel",
       nullptr,
       {channel(1, "ops")},
       {},
       "This alert sends a page to one channel.",
       true},
      {"two channels",
       nullptr,
       {channel(1, "ops"), channel(2, "pager", "ok")},
       {},
       "This alert sends a page to 2 channels.",
       true},
      {"a floor declines",
       nullptr,
       {channel(1, "pager", "critical")},
       {},
       "This alert would send a page, but every configured channel declines it — see why below.",
       false},
      {"quiet hours hold a warning",
       nullptr,
       {channel(1, "ops")},
       night,
       "This alert is sending a page, but quiet hours are holding it until 23:59.",
       false},
      {"acknowledged",
       [](Fixture& f) {
         f.inst.ack_at = kNow - 1000;
         f.inst.ack_by = "ops";
       },
       {channel(1, "ops")},
       {},
       "No notification is sent, because acknowledged by ops (step 7 of the chain).",
       false},
      {"a recovery never notified",
       [](Fixture& f) { f.inst.state = "ok"; },
       {channel(1, "ops")},
       {},
       "No notification is sent, because no problem notification was sent for this episode.",
       false},
      {"a recovery of a notified episode",
       [](Fixture& f) {
         f.inst.state = "ok";
         f.episodes[0].notified = true;
       },
       {channel(1, "ops")},
       {},
       "This alert sends a recovery notice to one channel.",
       true},
      // A recovery clears the instance's link to its episode: the last one speaks for it.
      {"recovered, its last episode never notified",
       [](Fixture& f) {
         f.inst.state = "ok";
         f.inst.current_episode_id.reset();
       },
       {channel(1, "ops")},
       {},
       "No notification is sent, because no problem notification was sent for this episode.",
       false},
      {"recovered, its last episode notified",
       [](Fixture& f) {
         f.inst.state = "ok";
         f.inst.current_episode_id.reset();
         // Copied before the flag is set below, so the older episode stays unnotified. It is
         // appended behind the newer one to keep the list newest first; the case passes only if
         // the front episode is the one consulted.
         model::AlertEpisode older = f.episodes[0];
         older.id = 3;
         f.episodes[0].notified = true;
         f.episodes.push_back(older);
       },
       {channel(1, "ops")},
       {},
       "This alert sends a recovery notice to one channel.",
       true},
      {"ok and never fired",
       [](Fixture& f) {
         f.inst.state = "ok";
         f.inst.current_episode_id.reset();
         // With no episodes left, currentPeak supplies an empty peak whose notified is false,
         // which gives the same answer as an episode nobody was told of.
         f.episodes.clear();
       },
       {channel(1, "ops")},
       {},
       "No notification is sent, because no problem notification was sent for this episode.",
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.arrange != nullptr) c.arrange(f);
    DeliveryInputs in;
    in.channels = c.channels;
    in.quiet = c.quiet;
    NotifyExplainer e = explainNotification(&f.inst, &f.rule, f.episodes, kNow, in);
    EXPECT_EQ(e.headline, c.headline) << c.name;
    EXPECT_EQ(e.sends, c.sends) << c.name;
  }
}

// Acknowledgement is step 7 of 11, so the test can check the three statuses at once: 1 to 6 pass,
// 7 stops, and 8 to 11 are unreached.
TEST(ExplainNotification, StepsAndChannelsOfAStop) {
  Fixture f;
  f.inst.ack_at = kNow - 1000;
  f.inst.ack_by = "ops";
  DeliveryInputs in;
  in.channels = {channel(1, "ops")};
  NotifyExplainer e = explainNotification(&f.inst, &f.rule, f.episodes, kNow, in);
  // An assertion that ends the test, since the loop below would pass without checking anything if
  // the list were empty.
  ASSERT_EQ(e.alert.steps.size(), 11u);
  for (const alert::ExplainStep& s : e.alert.steps) {
    const char* want = s.number < 7 ? "pass" : s.number == 7 ? "stop" : "unreached";
    EXPECT_EQ(s.status, want) << s.number;
  }
  // The chain stopped it, so no channel is asked.
  EXPECT_TRUE(e.delivery.channels.empty());
  // False although no channel was asked: the flag is set by the delivery stage, which did not run.
  EXPECT_FALSE(e.delivery.no_channels);
}

// Either null pointer alone is enough for the early return. A usable channel is configured, so the
// empty delivery shows that the channels were not consulted.
TEST(ExplainNotification, WithoutARuleNothingEvaluatesIt) {
  Fixture f;
  DeliveryInputs in;
  in.channels = {channel(1, "ops")};
  for (const NotifyExplainer& e : {explainNotification(&f.inst, nullptr, f.episodes, kNow, in),
                                   explainNotification(nullptr, &f.rule, f.episodes, kNow, in)}) {
    EXPECT_EQ(e.headline, "This alert has no rule, so nothing evaluates it.");
    EXPECT_FALSE(e.sends);
    EXPECT_TRUE(e.alert.steps.empty());
    EXPECT_TRUE(e.delivery.channels.empty());
  }
}

// Builds the explanation by hand to isolate the wording. sends and stopped_at keep their defaults
// at first, which gives the sentence without a step; setting only stopped_at then adds it.
TEST(ExplainHeadline, AStopAtAnUnnumberedRowHasNoStep) {
  NotifyExplainer e;
  e.alert.kind = "problem";
  e.alert.reason = "a reason";
  EXPECT_EQ(explainHeadline(e), "No notification is sent, because a reason.");
  e.alert.stopped_at = 3;
  EXPECT_EQ(explainHeadline(e), "No notification is sent, because a reason (step 3 of the chain).");
}

// A week at 400 points is 1,512,000 ms a point and is widened to 1,800,000; an hour at 600 points
// is 6,000 and becomes 10,000. The raw case passes a 300 s window to show that it is ignored
// there.
TEST(AlertBucketWidth, ModesAndTheLadder) {
  constexpr int64_t kHour = 3'600'000;
  struct {
    const char* name;
    int64_t span_ms, points;
    bool evaluated;
    int64_t window_seconds, want;
  } cases[] = {
      {"7 days, 400 points", kHour * 24 * 7, 400, false, 0, 1'800'000},
      {"an hour, 600 points, raw", kHour, 600, false, 300, 10'000},
      {"an hour, 600 points, evaluated", kHour, 600, true, 300, 300'000},
      {"evaluated, no window: the tick", kHour, 600, true, 0, 30'000},
      {"evaluated, a wide ladder step stays", kHour * 24 * 7, 400, true, 300, 1'800'000},
      {"a window too long to multiply", kHour, 600, true, INT64_MAX / 10, INT64_MAX},
  };
  for (const auto& c : cases) {
    // The tick is 30 s throughout, which is where the 30,000 of the case without a window comes
    // from.
    EXPECT_EQ(alertBucketWidth(kNow - c.span_ms, kNow, c.points, c.evaluated, 30, c.window_seconds),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace quillfern::api
