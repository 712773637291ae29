/*
 * Checks the chain of steps that decides whether an alert notification goes out, and the
 * step-by-step explanation of that decision. A Given starts as an input that sends, and with()
 * changes a fresh one, so a case spells out only its differences. The Chain table compares the
 * verdict, the number of the stopping step and the reason text. The Walks table compares the
 * status of the listed steps, then runs the live chain on the same input and requires the same
 * answer. Time is a constant, so the boundary cases are exact to the millisecond.
 */
#include "internal/server/alert/filter.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillfern::alert {
namespace {

using model::AlertInstance;
using model::AlertRule;
using model::EpisodePeak;

// Milliseconds. The value also stands written out in an expected text, "snoozed until
// 1800000000001" for kNow + 1, so the two change together.
constexpr int64_t kNow = 1'800'000'000'000;
// Timestamps are in milliseconds but the delays and intervals of a rule are in seconds; this
// factor bridges them.
constexpr int64_t kSec = 1000;

// A problem for a warning instance with every switch on and nothing muting it, of an episode
// not yet notified that started ten minutes ago.
struct Given {
  std::string kind = "problem";
  AlertRule rule;
  AlertInstance inst;
  // Empty stands for an episode record that does not exist: filter() then passes nullptr.
  std::optional<EpisodePeak> peak;
  bool escalated = false;
  bool on = true;

  Given() {
    // The quotes in the name check the escaping in the reason of step 2, where they come back with
    // a backslash before each.
    rule.name = "Disk \"/var\"";
    inst.state = "warning";
    peak.emplace();
    peak->id = 40;
    peak->started_at = kNow - 600 * kSec;
  }
  FilterResult filter() const {
    return filterNotification(kind, rule, inst, peak ? &*peak : nullptr, kNow, escalated, on);
  }
};

struct Case {
  const char* name;
  Given given;
  bool sends;
  // 0 has two meanings: the notification sends, or an unnumbered row stopped it. Only together
  // with sends and reason is a result unambiguous.
  int stopped_at = 0;
  const char* reason = "";
};

// Returns a changed copy by value, so no case can affect another.
Given with(auto change) {
  Given g;
  change(g);
  return g;
}

TEST(FilterNotification, Chain) {
  const Case cases[] = {
      {"a plain problem", Given(), true},
      {"global switch off", with([](Given& g) { g.on = false; }), false, 1,
       "notifications are switched off globally"},
      {"flap_start under the global switch", with([](Given& g) {
         // The flap boundary row stands behind the two switches, so even a flap_start stops at
         // step 1.
         g.on = false;
         g.kind = "flap_start";
       }),
       false, 1, "notifications are switched off globally"},
      {"rule switch off", with([](Given& g) { g.rule.notifications_enabled = false; }), false, 2,
       "notifications are switched off for rule \"Disk \\\"/var\\\"\""},
      {"rule switch unset", with([](Given& g) { g.rule.notifications_enabled.reset(); }), true},
      {"flap_end under maintenance", with([](Given& g) {
         // Maintenance, an ok state and an acknowledgement each stop a problem elsewhere in this
         // table. A flap_end gets past them because its row is reached before step 3.
         g.kind = "flap_end";
         g.inst.suppressed_by_maintenance = true;
         g.inst.state = "ok";
         g.inst.ack_at = 1;
       }),
       true},
      {"maintenance", with([](Given& g) { g.inst.suppressed_by_maintenance = true; }), false, 3,
       "a maintenance window covers this host"},
      {"dependency", with([](Given& g) { g.inst.suppressed_by_dependency = true; }), false, 4,
       "suppressed: the host or every one of its parents is down"},
      {"flapping", with([](Given& g) { g.inst.is_flapping = true; }), false, 5,
       "the alert is flapping; notifications are held until it settles"},
      {"problem while pending", with([](Given& g) { g.inst.state = "pending"; }), false, 6,
       "state \"pending\" does not notify"},
      {"problem while ok", with([](Given& g) { g.inst.state = "ok"; }), false, 6,
       "state \"ok\" does not notify"},
      {"problem while no_data", with([](Given& g) { g.inst.state = "no_data"; }), true},
      {"recovery while still warning", with([](Given& g) { g.kind = "recovery"; }), false, 6,
       "recovery notification for an alert that is still warning"},
      {"acknowledged problem", with([](Given& g) {
         // The presence of ack_at mutes; ack_by only fills in the reason.
         g.inst.ack_at = kNow - 1;
         g.inst.ack_by = "ana";
       }),
       false, 7, "acknowledged by ana"},
      {"recovery of an acknowledged, notified episode", with([](Given& g) {
         // An acknowledgement holds problems but not the recovery. notified has to be set, or the
         // last row would stop it as in the next case.
         g.kind = "recovery";
         g.inst.state = "ok";
         g.inst.ack_at = kNow - 1;
         g.peak->notified = true;
       }),
       true},
      {"recovery of an episode never notified", with([](Given& g) {
         // Passes every numbered step and is stopped by the unnumbered last row, hence stopped_at
         // 0 although nothing is sent.
         g.kind = "recovery";
         g.inst.state = "ok";
       }),
       false, 0, "no problem notification was sent for this episode"},
      {"snoozed problem", with([](Given& g) { g.inst.snooze_until = kNow + 1; }), false, 8,
       "snoozed until 1800000000001"},
      {"snooze ending now", with([](Given& g) { g.inst.snooze_until = kNow; }), true},
      {"snooze_expired while the snooze lies ahead", with([](Given& g) {
         // The snooze has 60 seconds left, yet step 8 lets this kind through: the kind decides
         // here, not the clock.
         g.kind = "snooze_expired";
         g.inst.snooze_until = kNow + 60 * kSec;
         g.peak->notified = true;  // the bypass skips the renotify check
       }),
       true},
      {"snooze_expired of an acknowledged instance", with([](Given& g) {
         // The bypass for this kind comes only after step 9, so an acknowledgement (7) or a closed
         // instance (9) still wins.
         g.kind = "snooze_expired";
         g.inst.ack_at = kNow - 1;
         g.inst.ack_by = "bo";
       }),
       false, 7, "acknowledged by bo"},
      {"snooze_expired of a closed instance", with([](Given& g) {
         g.kind = "snooze_expired";
         g.inst.closed_at = kNow - 1;
       }),
       false, 9, "closed and muted until the re-open guard expires"},
      {"closed", with([](Given& g) { g.inst.closed_at = kNow - 1; }), false, 9,
       "closed and muted until the re-open guard expires"},
      {"escalation still stopped by an acknowledgement", with([](Given& g) {
         // Escalation lifts the renotify check only. With ack_by unset the reason ends right after
         // "by ".
         g.escalated = true;
         g.inst.ack_at = kNow - 1;
       }),
       false, 7, "acknowledged by "},
      {"first-notification delay not over", with([](Given& g) {
         // The episode is 120 s old and the delay 300 s, so step 10 holds it.
         g.rule.first_notification_delay_seconds = 300;
         g.peak->started_at = kNow - 120 * kSec;
       }),
       false, 10, "waiting out the 300s first-notification delay"},
      {"first-notification delay holds a recovery too", with([](Given& g) {
         // This episode was not notified either, but step 10 comes before the last row, so the
         // result is 10 and not 0.
         g.kind = "recovery";
         g.inst.state = "ok";
         g.rule.first_notification_delay_seconds = 300;
         g.peak->started_at = kNow - 120 * kSec;
       }),
       false, 10, "waiting out the 300s first-notification delay"},
      {"first-notification delay just over", with([](Given& g) {
         // An age of exactly 300 s passes: the delay is over once the age reaches it.
         g.rule.first_notification_delay_seconds = 300;
         g.peak->started_at = kNow - 300 * kSec;
       }),
       true},
      {"first-notification delay of a notified episode", with([](Given& g) {
         // An age of 0 would fail the delay, but a notified episode no longer waits. The interval
         // of 0 is needed to get past step 11 afterwards.
         g.rule.first_notification_delay_seconds = 300;
         g.peak->started_at = kNow;
         g.peak->notified = true;
         g.rule.renotify_interval_seconds = 0;
       }),
       true},
      {"notified, no renotify interval", with([](Given& g) {
         // An absent interval means one notification per episode, unlike an interval of 0, which
         // repeats freely.
         g.peak->notified = true;
         g.peak->last_notified_at = kNow - 1;
       }),
       false, 11, "already notified for this episode and the rule does not re-notify"},
      {"notified, no renotify interval, escalated", with([](Given& g) {
         // Without the escalation this episode would stop at step 11 like the one before.
         g.peak->notified = true;
         g.escalated = true;
       }),
       true},
      {"renotify too early", with([](Given& g) {
         g.peak->notified = true;
         // 1200900 ms are 1200.9 s and the text says 1200: elapsed time is cut to whole seconds,
         // not rounded.
         g.peak->last_notified_at = kNow - 1200900;
         g.rule.renotify_interval_seconds = 3600;
       }),
       false, 11, "re-notified 1200s ago, interval is 3600s"},
      {"renotify due", with([](Given& g) {
         g.peak->notified = true;
         // Exactly 3600 s after the last notification the next one is due.
         g.peak->last_notified_at = kNow - 3600 * kSec;
         g.rule.renotify_interval_seconds = 3600;
       }),
       true},
      {"renotify interval 0", with([](Given& g) {
         // No time at all has passed, and 0 elapsed seconds already satisfy an interval of 0.
         g.peak->notified = true;
         g.peak->last_notified_at = kNow;
         g.rule.renotify_interval_seconds = 0;
       }),
       true},
      {"notified without a last notification time", with([](Given& g) {
         // With last_notified_at unset there is nothing to measure the interval from, and the
         // notification counts as due.
         g.peak->notified = true;
         g.rule.renotify_interval_seconds = 3600;
       }),
       true},
      {"renotify applies to problems only", with([](Given& g) {
         // A problem notified 1 ms ago under a rule without an interval would stop at step 11; a
         // recovery does not.
         g.kind = "recovery";
         g.inst.state = "ok";
         g.peak->notified = true;
         g.peak->last_notified_at = kNow - 1;
       }),
       true},
      {"no peak", with([](Given& g) {
         // Without an episode there is no start time, so the 300 s delay cannot hold the problem.
         g.peak.reset();
         g.rule.first_notification_delay_seconds = 300;
       }),
       true},
      {"no peak, recovery", with([](Given& g) {
         // The last row stops a recovery only when an episode exists and was not notified; a
         // missing episode lets it through.
         g.peak.reset();
         g.kind = "recovery";
         g.inst.state = "ok";
       }),
       true},
  };
  for (const auto& c : cases) {
    const FilterResult r = c.given.filter();
    EXPECT_EQ(r.sends, c.sends) << c.name;
    EXPECT_EQ(r.stopped_at, c.stopped_at) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
}

TEST(FilterNotification, TableOrder) {
  std::vector<int> numbers;
  for (const FilterStep& s : notificationFilters()) numbers.push_back(s.number);
  // The zeros are the unnumbered rows: the flap boundary at index 2, the snooze end at index 10
  // and the recovery check last. Their position is behaviour, since a bypass overrides only the
  // steps after it.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 0, 10, 11, 0}));
  EXPECT_EQ(notificationFilters()[2].title, "Flap boundary — sent regardless of the rest");
  EXPECT_EQ(notificationFilters()[10].title, "A snooze that just ran out — sent once");
}

// Flattens the steps into text such as "1:pass 2:stop", so one comparison covers order, numbers
// and statuses.
std::string statuses(const Explanation& e) {
  std::string out;
  for (const ExplainStep& s : e.steps) {
    if (!out.empty()) out += ' ';
    out += std::to_string(s.number) + ":" + s.status;
  }
  return out;
}

TEST(Explain, StopsAtMaintenance) {
  Given g;
  g.inst.suppressed_by_maintenance = true;
  // The empty kind lets Explain derive it from the instance: warning gives "problem".
  const Explanation e = Explain(&g.rule, &g.inst, &*g.peak, kNow, true, /*kind=*/"");
  EXPECT_EQ(e.kind, "problem");
  EXPECT_FALSE(e.sends);
  EXPECT_EQ(e.stopped_at, 3);
  EXPECT_EQ(e.reason, "a maintenance window covers this host");
  // Steps behind the stop are still listed, as unreached. The unnumbered rows are missing because
  // none of them decided anything.
  EXPECT_EQ(statuses(e),
            "1:pass 2:pass 3:stop 4:unreached 5:unreached 6:unreached 7:unreached 8:unreached "
            "9:unreached 10:unreached 11:unreached");
  // Index 2 is step 3 here, whereas in notificationFilters() it is the flap boundary row, which
  // this explanation leaves out.
  EXPECT_EQ(e.steps[2].detail, e.reason);
  EXPECT_EQ(e.steps[2].title, "No maintenance window covers this host");
  EXPECT_EQ(e.steps[3].detail, "");
}

TEST(Explain, Walks) {
  struct {
    const char* name;
    Given given;
    const char* kind;
    // The kind after Explain has resolved an empty one: "problem" for warning, "recovery" for ok.
    const char* want_kind;
    bool sends;
    int stopped_at;
    // A bypass ends the list at once, while a stop is followed by the remaining numbered steps as
    // unreached.
    const char* steps;
  } cases[] = {
      {"sends", Given(), "", "problem", true, 0,
       "1:pass 2:pass 3:pass 4:pass 5:pass 6:pass 7:pass 8:pass 9:pass 10:pass 11:pass"},
      {"an ok instance explains a recovery, stopped by the unnumbered last row",
       with([](Given& g) { g.inst.state = "ok"; }), "", "recovery", false, 0,
       "1:pass 2:pass 3:pass 4:pass 5:pass 6:pass 7:pass 8:pass 9:pass 10:pass 11:pass 0:stop"},
      {"a flap boundary bypasses", Given(), "flap_start", "flap_start", true, 0,
       "1:pass 2:pass 0:bypass"},
      {"a snooze end bypasses", Given(), "snooze_expired", "snooze_expired", true, 0,
       "1:pass 2:pass 3:pass 4:pass 5:pass 6:pass 7:pass 8:pass 9:pass 0:bypass"},
      {"explanations never escalate", with([](Given& g) { g.peak->notified = true; }), "",
       "problem", false, 11,
       "1:pass 2:pass 3:pass 4:pass 5:pass 6:pass 7:pass 8:pass 9:pass 10:pass 11:stop"},
      {"global switch", with([](Given& g) { g.on = false; }), "flap_end", "flap_end", false, 1,
       "1:stop 2:unreached 3:unreached 4:unreached 5:unreached 6:unreached 7:unreached "
       "8:unreached 9:unreached 10:unreached 11:unreached"},
  };
  for (const auto& c : cases) {
    const Given& g = c.given;
    const Explanation e =
        Explain(&g.rule, &g.inst, g.peak ? &*g.peak : nullptr, kNow, g.on, c.kind);
    EXPECT_EQ(e.kind, c.want_kind) << c.name;
    EXPECT_EQ(e.sends, c.sends) << c.name;
    EXPECT_EQ(e.stopped_at, c.stopped_at) << c.name;
    EXPECT_EQ(statuses(e), c.steps) << c.name;
    // The explanation and the live chain agree.
    const FilterResult live =
        filterNotification(e.kind, g.rule, g.inst, g.peak ? &*g.peak : nullptr, kNow, false, g.on);
    EXPECT_EQ(live.sends, e.sends) << c.name;
    EXPECT_EQ(live.stopped_at, e.stopped_at) << c.name;
    EXPECT_EQ(live.reason, e.reason) << c.name;
  }
}

TEST(Explain, WithoutRuleOrInstance) {
  Given g;
  // A missing rule gives no steps and no sending, but the kind still comes from the instance, as
  // the last call shows with "recovery".
  Explanation e = Explain(nullptr, &g.inst, nullptr, kNow, true, "");
  EXPECT_EQ(e.kind, "problem");
  EXPECT_FALSE(e.sends);
  EXPECT_TRUE(e.steps.empty());
  g.inst.state = "ok";
  // The instance in g is ok but is not passed, so the kind falls back to "problem".
  e = Explain(&g.rule, nullptr, nullptr, kNow, true, "");
  EXPECT_EQ(e.kind, "problem");
  EXPECT_FALSE(e.sends);
  EXPECT_TRUE(e.steps.empty());
  e = Explain(nullptr, &g.inst, nullptr, kNow, true, "");
  EXPECT_EQ(e.kind, "recovery");
}

}  // namespace
}  // namespace quillfern::alert
