/*
 * Decides whether one alert notification goes out, by running it through a constant table of small
 * checks that share one read-only FilterInput. Row order carries meaning: a bypass skips just the
 * rows after it, so flap boundaries still obey the two on/off switches, and an expired snooze
 * still obeys rows 1 to 9. filterNotification returns at the first stop or bypass, while Explain
 * walks the same table and records rows as it goes. Each has its own loop, so a change to how
 * verdicts are handled has to be made in both.
 */
#include "internal/server/alert/filter.h"

#include <fmt/format.h>

#include <array>

#include "internal/platform/errors/errors.h"
#include "internal/server/alert/decide.h"

namespace quillfern::alert {
namespace {

CheckResult pass() { return {}; }
CheckResult stop(std::string detail) { return {Verdict::kStop, std::move(detail)}; }
CheckResult bypass(std::string detail) { return {Verdict::kBypass, std::move(detail)}; }

CheckResult globalSwitch(const FilterInput& in) {
  if (!in.notifications_on) return stop("notifications are switched off globally");
  return pass();
}

CheckResult ruleSwitch(const FilterInput& in) {
  if (!in.rule.Notifies()) {
    return stop(fmt::format("notifications are switched off for rule {}", Quote(in.rule.name)));
  }
  return pass();
}

CheckResult flapBoundary(const FilterInput& in) {
  if (in.kind == "flap_start" || in.kind == "flap_end") {
    return bypass(
        "a flap boundary is a fact about stability, not about the alert, so it passes the "
        "checks that exist to mute the alert itself");
  }
  return pass();
}

// Looks at the flag and not at the kind, so a recovery is held back by a window just as a problem
// is.
CheckResult maintenance(const FilterInput& in) {
  if (in.instance.suppressed_by_maintenance) return stop("a maintenance window covers this host");
  return pass();
}

CheckResult dependency(const FilterInput& in) {
  if (in.instance.suppressed_by_dependency) {
    return stop("suppressed: the host or every one of its parents is down");
  }
  return pass();
}

// Flap boundaries have already left the chain by their bypass; placed after this row, they would
// be stopped whenever is_flapping is set.
CheckResult flapping(const FilterInput& in) {
  if (in.instance.is_flapping) {
    return stop("the alert is flapping; notifications are held until it settles");
  }
  return pass();
}

// A recovery needs the state to be exactly "ok"; the other kinds that get this far, snooze_expired
// included, need a firing state.
CheckResult notifyingState(const FilterInput& in) {
  const std::string& state = in.instance.state;
  if (in.kind == "recovery") {
    if (state != "ok") return stop("recovery notification for an alert that is still " + state);
    return pass();
  }
  if (!isFiring(state)) return stop(fmt::format("state {} does not notify", Quote(state)));
  return pass();
}

CheckResult acknowledged(const FilterInput& in) {
  // An acknowledgement mutes problems but lets the recovery through.
  if (in.instance.ack_at && in.kind != "recovery") {
    return stop("acknowledged by " + in.instance.ack_by);
  }
  return pass();
}

CheckResult snoozed(const FilterInput& in) {
  const auto& until = in.instance.snooze_until;
  // The comparison is strict, so a snooze ending exactly at now no longer mutes. Unlike an
  // acknowledgement, a running snooze also stops a recovery.
  if (until && *until > in.now && in.kind != "snooze_expired") {
    return stop(fmt::format("snoozed until {}", *until));
  }
  return pass();
}

CheckResult reopenGuard(const FilterInput& in) {
  // Tests only that closed_at is set and compares no times, so the row keeps stopping until that
  // field is cleared.
  if (in.instance.closed_at) return stop("closed and muted until the re-open guard expires");
  return pass();
}

CheckResult snoozeEnd(const FilterInput& in) {
  if (in.kind == "snooze_expired") {
    return bypass(
        "the end of a silence is not a repeat, so the renotify interval does not apply to it");
  }
  return pass();
}

CheckResult firstDelay(const FilterInput& in) {
  const int64_t delay = in.rule.first_notification_delay_seconds;
  // Applies only until the episode's first notification. With a 60s delay, 59,999 ms after
  // started_at still stops and 60,000 ms passes. Without an episode there is no start to measure
  // from, so the check passes.
  if (in.peak != nullptr && delay != 0 && !in.peak->notified &&
      in.now - in.peak->started_at < secondsToMS(delay)) {
    return stop(fmt::format("waiting out the {}s first-notification delay", delay));
  }
  return pass();
}

CheckResult renotify(const FilterInput& in) {
  // Only a repeated problem is rate-limited; an escalation goes out at once, even inside the
  // interval.
  if (in.kind != "problem" || in.peak == nullptr || !in.peak->notified || in.escalated) {
    return pass();
  }
  const auto& interval = in.rule.renotify_interval_seconds;
  if (!interval) return stop("already notified for this episode and the rule does not re-notify");
  const auto& last = in.peak->last_notified_at;
  // With a 300s interval, a notice sent 200,000 ms ago stops and one sent 300,000 ms ago passes. A
  // missing last time passes too.
  if (last && in.now - *last < secondsToMS(*interval)) {
    return stop(
        fmt::format("re-notified {}s ago, interval is {}s", (in.now - *last) / 1000, *interval));
  }
  return pass();
}

CheckResult recoveryNeedsProblem(const FilterInput& in) {
  // A null episode passes, since nothing shows that the problem went unannounced.
  if (in.kind == "recovery" && in.peak != nullptr && !in.peak->notified) {
    return stop("no problem notification was sent for this episode");
  }
  return pass();
}

// Constant-initialised: never written, so read without a lock.
constexpr std::array<FilterStep, 14> kNotificationFilters{{
    {1, "Notifications are on globally", globalSwitch},
    {2, "Notifications are on for this rule", ruleSwitch},
    {0, "Flap boundary — sent regardless of the rest", flapBoundary},
    {3, "No maintenance window covers this host", maintenance},
    {4, "Not suppressed by a dependency", dependency},
    {5, "Not flapping", flapping},
    {6, "The state is one that notifies", notifyingState},
    {7, "Not acknowledged", acknowledged},
    {8, "Not snoozed", snoozed},
    {9, "Not inside the re-open guard", reopenGuard},
    {0, "A snooze that just ran out — sent once", snoozeEnd},
    {10, "The first-notification delay has elapsed", firstDelay},
    {11, "The renotify interval has elapsed", renotify},
    {0, "A recovery needs a problem to recover from", recoveryNeedsProblem},
}};

}  // namespace

std::span<const FilterStep> notificationFilters() { return kNotificationFilters; }

FilterResult filterNotification(std::string_view kind, const model::AlertRule& rule,
                                const model::AlertInstance& instance,
                                const model::EpisodePeak* peak, int64_t now, bool escalated,
                                bool notifications_on) {
  const FilterInput in{kind, rule, instance, peak, now, escalated, notifications_on};
  for (const FilterStep& step : kNotificationFilters) {
    CheckResult r = step.check(in);
    // The last row stops with number 0, so callers must read sends, not stopped_at, to learn the
    // outcome.
    if (r.verdict == Verdict::kStop) return {false, step.number, std::move(r.detail)};
    if (r.verdict == Verdict::kBypass) return {};
  }
  return {};
}

Explanation Explain(const model::AlertRule* rule, const model::AlertInstance* instance,
                    const model::EpisodePeak* peak, int64_t now, bool notifications_on,
                    std::string_view kind) {
  Explanation ex;
  ex.kind = !kind.empty()                                    ? std::string(kind)
            : instance != nullptr && instance->state == "ok" ? "recovery"
                                                             : "problem";
  if (rule == nullptr || instance == nullptr) return ex;

  ex.sends = true;
  // in.kind is a view into ex.kind, so ex.kind must not change during the walk. Escalated is fixed
  // at false, so the renotify row can stop here where an escalating tick would pass.
  const FilterInput in{ex.kind, *rule, *instance, peak, now, false, notifications_on};
  bool stopped = false;
  for (const FilterStep& step : kNotificationFilters) {
    if (stopped) {
      // The walk goes on after a stop only to list the remaining rows; their checks are not run.
      if (step.number != 0) ex.steps.push_back({step.number, step.title, "unreached", ""});
      continue;
    }
    CheckResult r = step.check(in);
    switch (r.verdict) {
      case Verdict::kPass:
        if (step.number != 0) ex.steps.push_back({step.number, step.title, "pass", ""});
        break;
      case Verdict::kStop:
        ex.sends = false;
        ex.stopped_at = step.number;
        // Copied before the next line moves the detail away; swapping the two would lose the
        // reason.
        ex.reason = r.detail;
        ex.steps.push_back({step.number, step.title, "stop", std::move(r.detail)});
        stopped = true;
        break;
      case Verdict::kBypass:
        ex.steps.push_back({step.number, step.title, "bypass", std::move(r.detail)});
        return ex;
    }
  }
  return ex;
}

}  // namespace quillfern::alert
