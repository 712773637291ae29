/*
 * Decides the next state of one alert instance from its rule, its stored state and the latest
 * sample. Decide runs a Decision that copies the stored state into an Outcome, handles
 * auto-resolve and missing data first, then judges a fresh sample by counting violations in a
 * sliding window. State changes go through finish, which applies maintenance, episode,
 * acknowledgement, snooze, close and flapping rules in that order. Nothing is written to the
 * instance until ApplyOutcome copies the result back, so the window and counters carry over from
 * one tick to the next.
 */
#include "internal/server/alert/decide.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/num/saturating.h"
#include "internal/server/model/entity.h"

namespace quillfern::alert {

using model::AlertInstance;
using model::AlertRule;

// "pending" does not count as firing, so entering it opens no episode.
bool isFiring(std::string_view state) {
  return state == "warning" || state == "critical" || state == "unreachable" || state == "no_data";
}

// A higher number is worse. "no_data" ties with "warning" and "unreachable" with "critical", so
// moving between tied states is no escalation; "ok" and unknown names rank 0.
int stateRank(std::string_view state) {
  if (state == "pending") return 1;
  if (state == "warning" || state == "no_data") return 2;
  if (state == "critical" || state == "unreachable") return 3;
  return 0;
}

bool isAlertState(std::string_view state) {
  return state == "ok" || state == "pending" || isFiring(state);
}

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::kWarn:
      return "warn";
    case Severity::kCrit:
      return "crit";
    case Severity::kNoData:
      return "nodata";
    default:
      return "ok";
  }
}

// An unknown name reads as ok, so a stored window entry with an unexpected severity never counts
// as a violation.
Severity parseSeverity(std::string_view name) {
  if (name == "warn") return Severity::kWarn;
  if (name == "crit") return Severity::kCrit;
  if (name == "nodata") return Severity::kNoData;
  return Severity::kOk;
}

// Relies on the enum ordering ok, warn and crit upwards. No-data is excluded on both sides because
// it is no point on that scale.
bool violates(Severity s, Severity at) {
  return s != Severity::kNoData && at != Severity::kNoData && s >= at;
}

// Saturates, so an enormous configured duration becomes the longest one instead of wrapping to a
// negative value.
int64_t secondsToMS(int64_t seconds) { return num::MulSat(seconds, 1000); }

// ---- The sample window ----

std::string Window::JSON() const {
  if (entries.empty()) return "[]";
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const Entry& e : entries) {
    // JSON has no NaN or infinity, so one such value stores the whole window as empty and the next
    // tick starts counting afresh.
    if (!std::isfinite(e.v)) return "[]";
    w.BeginObject().Key("ts").Int(e.ts).Key("v").Double(e.v).Key("sev").String(e.sev).EndObject();
  }
  w.EndArray();
  return w.ok() ? out : "[]";
}

void Window::Push(Entry e, int64_t n) {
  entries.push_back(std::move(e));
  // At least the entry just pushed stays, even when n is zero or negative. With n = 5 and six
  // entries, the single oldest one is erased.
  const int64_t keep = std::max<int64_t>(n, 1);
  if (std::ssize(entries) > keep) entries.erase(entries.begin(), entries.end() - keep);
}

int Window::CountAtLeast(Severity s) const {
  return static_cast<int>(std::ranges::count_if(
      entries, [s](const Entry& e) { return violates(parseSeverity(e.sev), s); }));
}

// Entries that do not reach s become "ok" and the others keep their severity: at kCrit, [warn crit
// ok] turns into [ok crit ok]. The number of entries does not change.
void Window::DowngradeBelow(Severity s) {
  for (Entry& e : entries) {
    if (!violates(parseSeverity(e.sev), s)) e.sev = SeverityName(Severity::kOk);
  }
}

std::string Window::String() const {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i].sev;
  }
  out += ']';
  return out;
}

namespace {

Status decodeEntry(const boost::json::value& v, Entry& e) {
  // A null element is accepted and leaves the entry as the caller constructed it.
  if (v.is_null()) return {};
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "ts", e.ts));
  QF_TRY(json::ReadField(*o, "v", e.v));
  QF_TRY(json::ReadField(*o, "sev", e.sev));
  return {};
}

}  // namespace

// Reads back what Window::JSON stored. Text that does not parse, or is not an array, yields an
// empty window instead of an error, so a damaged column costs the sample history but not the
// decision.
Window ParseWindow(std::string_view text) {
  Window w;
  if (text.empty() || text == "[]") return w;
  Result<boost::json::value> v = json::Parse(text);
  if (!v || !v->is_array()) return w;
  // Collected aside and moved in only at the end: one bad element gives an empty window, never a
  // partial one.
  std::vector<Entry> entries;
  entries.reserve(v->get_array().size());
  for (const boost::json::value& item : v->get_array()) {
    Entry e;
    if (!decodeEntry(item, e)) return w;
    entries.push_back(std::move(e));
  }
  w.entries = std::move(entries);
  return w;
}

// ---- Decisions ----

namespace {

constexpr uint32_t kFlapMask = 0xFFFFF;  // 20 decisions
// Each of the 20 bits is worth 5 percent, so flapping starts at 6 changes and ends at 5 or fewer.
// The gap keeps the flag from toggling at a single limit.
constexpr double kFlapStart = 30;        // percent of the last 20 decisions that changed state
constexpr double kFlapEnd = 25;

// Differences and sums of stored times, held at the ends of the range.
constexpr auto elapsed = num::SubSat;
constexpr auto plus = num::AddSat;

// A number with two decimals, as the reasons print values; "NaN", "+Inf" and "-Inf" as words.
std::string twoDecimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

// value breaches the threshold in the rule's direction; a value that is not a number never does.
bool crosses(double value, double threshold, std::optional<double> upper,
             std::string_view direction) {
  // Both bounds are inclusive, and a direction other than "below" or "outside" is treated as
  // above. For "outside" the threshold is the lower bound: with 10 and 90, the values 10 and 90
  // breach and 50 does not.
  if (direction == "below") return value <= threshold;
  if (direction == "outside") return value <= threshold || (upper && value >= *upper);
  return value >= threshold;
}

// The guard metric holds for the level; a guarded rule never breaches without a guard value.
bool guardPasses(const AlertRule& r, const Sample& s, Severity level) {
  if (r.guard_metric.empty()) return true;
  if (!s.guard_present) return false;
  std::optional<double> threshold = r.guard_warn_threshold;
  // The critical level falls back to the warning guard threshold when it has none of its own; with
  // neither set, a present guard value is enough.
  if (level == Severity::kCrit && r.guard_crit_threshold) threshold = r.guard_crit_threshold;
  if (!threshold) return true;
  std::string_view direction = r.guard_direction;
  if (direction.empty()) direction = "above";
  // The guard has no upper bound, so "outside" tests only the lower side, as "below" does.
  if (direction == "below" || direction == "outside") return s.guard_value <= *threshold;
  return s.guard_value >= *threshold;
}

// Critical is tried first. A value past the critical threshold whose guard fails at that level can
// still count as a warning, and a level without a threshold is never reached.
Severity tickSeverity(const AlertRule& r, const Sample& s) {
  if (r.crit_threshold && crosses(s.value, *r.crit_threshold, r.crit_threshold_hi, r.direction) &&
      guardPasses(r, s, Severity::kCrit)) {
    return Severity::kCrit;
  }
  if (r.warn_threshold && crosses(s.value, *r.warn_threshold, r.warn_threshold_hi, r.direction) &&
      guardPasses(r, s, Severity::kWarn)) {
    return Severity::kWarn;
  }
  return Severity::kOk;
}

// value is strictly past the level's recovery level (the threshold when none is set).
bool crossedRecovery(const AlertRule& r, Severity level, double value) {
  // Needed before the check for a missing level below, which would otherwise count NaN as
  // recovered.
  if (std::isnan(value)) return false;
  const bool crit = level == Severity::kCrit;
  const std::optional<double> threshold = crit ? r.crit_threshold : r.warn_threshold;
  const std::optional<double> upper = crit ? r.crit_threshold_hi : r.warn_threshold_hi;
  std::optional<double> recovery = crit ? r.crit_recovery : r.warn_recovery;
  if (!recovery) recovery = threshold;
  if (!recovery) return true;
  // Strict where crosses is inclusive, so a value exactly on the threshold breaches and does not
  // recover. For an upward rule with threshold 80 and recovery 70, 75 and 70 do neither, and 69
  // recovers.
  if (r.direction == "below") return value > *recovery;
  // The recovery level applies to the lower side; the upper side recovers as soon as the value is
  // back under the upper threshold.
  if (r.direction == "outside") return value > *recovery && (!upper || value < *upper);
  return value < *recovery;
}

// The cap replaces a candidate that ranks above it; a cap that is not an alert state would
// produce a state the instance table refuses, so it is ignored.
std::string applySeverityCap(const AlertRule& r, std::string candidate) {
  if (r.severity_cap.empty() || !isAlertState(r.severity_cap)) return candidate;
  // A cap of "warning" (2) turns "critical" (3) into "warning"; a candidate of equal or lower rank
  // passes unchanged.
  if (stateRank(r.severity_cap) < stateRank(candidate)) return r.severity_cap;
  return candidate;
}

// The newest decision sits in the lowest bit, and the mask drops the one from 21 decisions ago.
uint32_t pushFlapBit(uint32_t buffer, bool bit) {
  return ((buffer << 1) | (bit ? 1U : 0U)) & kFlapMask;
}

double flapPercent(uint32_t buffer) {
  return static_cast<double>(std::popcount(buffer & kFlapMask)) * 100 / 20;
}

// One decision under way: its inputs and the outcome it builds.
class Decision {
 public:
  // The inputs are kept by reference and must outlive the object; Decide builds and runs it in one
  // expression.
  Decision(const AlertRule& rule, const AlertInstance& inst, const Sample& s,
           const DecideContext& ctx)
      : rule_(rule), inst_(inst), s_(s), ctx_(ctx) {}

  // Call once per object, because the outcome is moved out on return.
  Outcome Run();

 private:
  void decideNoData(const std::string& current, int64_t last_sample);
  std::string decideRecovery(const std::string& current, const std::string& candidate,
                             int crit_count);
  void finish(const std::string& current, std::string next);
  void applyLifecycle(const std::string& current, const std::string& next);

  const AlertRule& rule_;
  const AlertInstance& inst_;
  const Sample& s_;
  const DecideContext& ctx_;
  Outcome o_;
};

// The outcome starts as a copy of the stored state, so a branch that returns early without calling
// finish leaves the state and its start time as they were.
Outcome Decision::Run() {
  const std::string& current = inst_.state;
  o_.state = current;
  o_.previous_state = inst_.previous_state;
  o_.state_since = inst_.state_since;
  o_.dealert_count = inst_.dealert_count;
  o_.flap_buffer = inst_.flap_buffer;
  o_.is_flapping = inst_.is_flapping;
  o_.last_value = inst_.last_value;
  o_.window = ParseWindow(inst_.sample_window);
  o_.suppressed_by_maintenance = !ctx_.maintenance.empty();
  // A reachability rule is not held back by its own host being down, only by its parents.
  o_.suppressed_by_dependency = ctx_.parents_down || (ctx_.host_down && !ctx_.reachability_rule);

  const bool newer = s_.present && s_.ts > inst_.last_sample_at;
  // Never moves backwards: a missing, repeated or late sample keeps the stored time.
  const int64_t last_sample = newer ? s_.ts : inst_.last_sample_at;
  o_.last_sample_at = last_sample;

  // Auto-resolve: an episode open past the rule's limit ends, whatever the sample says.
  if (rule_.auto_resolve_after_seconds && *rule_.auto_resolve_after_seconds > 0 &&
      current != "ok" && ctx_.episode_started_at != 0) {
    const int64_t open_for = elapsed(ctx_.now, ctx_.episode_started_at);
    if (open_for >= secondsToMS(*rule_.auto_resolve_after_seconds)) {
      o_.window.Clear();
      o_.dealert_count = 0;
      o_.reason = fmt::format("firing for {}s, which is past the {}s auto-resolve limit",
                              open_for / 1000, *rule_.auto_resolve_after_seconds);
      finish(current, "ok");
      // Set after finish, which has just written "recovered" as the resolution.
      if (o_.close_episode) o_.resolution = "auto_resolve";
      return std::move(o_);
    }
  }

  if (last_sample == 0) {
    o_.reason = "never reported since registration";
    // A tick that keeps the state still records an unchanged bit, so old changes age out of the
    // buffer.
    o_.flap_buffer = pushFlapBit(o_.flap_buffer, false);
    return std::move(o_);
  }
  // Checked before freshness, so a sample that arrives new but is already older than the tolerance
  // counts as no data.
  if (elapsed(ctx_.now, last_sample) > rule_.EffectiveNoDataAfterMS(ctx_.interval_ms)) {
    decideNoData(current, last_sample);
    return std::move(o_);
  }
  // A sample already judged, or one older than it, must not enter the window a second time.
  if (!s_.present || (inst_.last_sample_at > 0 && s_.ts <= inst_.last_sample_at)) {
    o_.reason = "no new sample this tick, still inside the no-data tolerance";
    o_.flap_buffer = pushFlapBit(o_.flap_buffer, false);
    return std::move(o_);
  }

  // A fresh sample.
  o_.last_value = s_.value;
  const Severity severity = tickSeverity(rule_, s_);
  o_.window.Push(Entry{s_.ts, s_.value, std::string(SeverityName(severity))}, rule_.samples);
  const int crit_count = o_.window.CountAtLeast(Severity::kCrit);
  const int warn_count = o_.window.CountAtLeast(Severity::kWarn);
  std::string candidate = "ok";
  // A critical entry also counts as a warning. With 3 violations needed, [crit warn crit ok crit]
  // is critical, [warn crit warn] is a warning and [ok warn] is pending.
  if (crit_count >= rule_.violating_samples) {
    candidate = "critical";
  } else if (warn_count >= rule_.violating_samples) {
    candidate = "warning";
  } else if (warn_count >= 1) {
    candidate = "pending";
  }
  // Capped before it is compared with the current state, so a candidate above the cap cannot show
  // up as an escalation.
  candidate = applySeverityCap(rule_, std::move(candidate));

  std::string next;
  // Only these two states have to earn their recovery sample by sample; "pending", "no_data" and
  // "unreachable" follow the candidate at once.
  if (current == "warning" || current == "critical") {
    next = decideRecovery(current, candidate, crit_count);
  } else {
    next = candidate;
    if (next == "ok") o_.dealert_count = 0;
    o_.reason = fmt::format("{}/{} violating (need {}): {}", warn_count, o_.window.Len(),
                            rule_.violating_samples, o_.window.String());
  }

  // New-instance grace.
  if (current == "ok" && next != "ok") {
    // Applies only when leaving "ok". Discovered at 1,000,000 ms with 300 s of grace, an instance
    // is held until 1,300,000 ms; at 1,180,000 ms the reason reports 120 s left.
    const int64_t grace = rule_.GraceSeconds();
    const int64_t ends = plus(inst_.discovered_at, secondsToMS(grace));
    if (ctx_.now < ends) {
      // finish clears the window for "ok", so violations seen during the grace do not count once
      // it ends.
      next = "ok";
      o_.reason = fmt::format("held in ok: {}s new-instance grace has {}s left", grace,
                              elapsed(ends, ctx_.now) / 1000);
    }
  }
  finish(current, std::move(next));
  return std::move(o_);
}

// The policies differ in how much they touch: "ok" recovers the instance, "ignore" and "keep_last"
// return without finish, and any other value moves it to "no_data" or "unreachable".
void Decision::decideNoData(const std::string& current, int64_t last_sample) {
  const std::string& policy = rule_.no_data_policy;
  if (policy == "ok") {
    o_.window.Clear();
    o_.dealert_count = 0;
    o_.reason = "no data, policy=ok: treated as recovered";
    finish(current, "ok");
    return;
  }
  if (policy == "ignore") {
    // ApplyOutcome then leaves the instance entirely untouched, including its flap buffer.
    o_.skip = true;
    o_.reason = "no data, policy=ignore";
    return;
  }
  if (policy == "keep_last") {
    o_.reason = "no data, policy=keep_last: holding " + current;
    o_.flap_buffer = pushFlapBit(o_.flap_buffer, false);
    return;
  }
  // Samples from before the gap must not add up with those that follow it.
  o_.window.Clear();
  o_.dealert_count = 0;
  o_.reason = fmt::format("no sample for {}s", elapsed(ctx_.now, last_sample) / 1000);
  std::string target = "no_data";
  if (ctx_.reachability_rule && ctx_.parents_down) {
    target = "unreachable";
    o_.reason += "; every parent is down, so this is unreachable rather than down";
  }
  finish(current, std::move(target));
}

// The order of the tests matters: escalation first, then enough violations to keep firing, then
// the hysteresis band, and only then the count of clean samples. Each of the first three resets
// that count, so clean samples have to be consecutive.
std::string Decision::decideRecovery(const std::string& current, const std::string& candidate,
                                     int crit_count) {
  if (stateRank(current) < stateRank(candidate)) {
    o_.dealert_count = 0;
    o_.reason =
        fmt::format("escalating: {} critical samples in {}", crit_count, o_.window.String());
    return candidate;
  }
  const Severity level = current == "critical" ? Severity::kCrit : Severity::kWarn;
  const int n = o_.window.CountAtLeast(level);
  if (n >= rule_.violating_samples) {
    o_.dealert_count = 0;
    o_.reason =
        fmt::format("still firing: {}/{} at {} or worse", n, o_.window.Len(), SeverityName(level));
    return current;
  }
  // Only the newest sample is judged here. A guard that no longer holds, or has no value, also
  // makes the sample clean, since the rule could not breach with it.
  const bool clean = crossedRecovery(rule_, level, s_.value) || !guardPasses(rule_, s_, level);
  if (!clean) {
    o_.dealert_count = 0;
    o_.reason =
        fmt::format("inside the hysteresis band at {}: holding {}", twoDecimals(s_.value), current);
    return current;
  }
  o_.dealert_count += 1;
  // With 3 dealerting samples, the first two clean ones report 1/3 and 2/3 and hold the state; the
  // third releases it.
  if (o_.dealert_count < rule_.dealerting_samples) {
    o_.reason =
        fmt::format("recovering: {}/{} clean samples", o_.dealert_count, rule_.dealerting_samples);
    return current;
  }
  std::string next = "ok";
  // A critical alert steps down through "warning" when the rule has that level, and must then
  // recover from there separately.
  if (current == "critical" && rule_.warn_threshold) next = "warning";
  // After a step down to "warning", warn samples gathered while critical no longer help to keep
  // the alert firing.
  o_.window.DowngradeBelow(level);
  o_.dealert_count = 0;
  o_.reason = fmt::format("recovered: {} consecutive samples past the recovery threshold",
                          rule_.dealerting_samples);
  return next;
}

// Callers set the reason beforehand, because this step may replace it or append to it.
void Decision::finish(const std::string& current, std::string next) {
  // This maintenance mode forces "ok", which also ends an open episode; other modes only mark the
  // outcome as suppressed.
  if (ctx_.maintenance == "suppress_detect" && next != "ok") {
    next = "ok";
    o_.reason = "held in ok: maintenance window in suppress_detect mode";
  }
  o_.changed = next != current;
  o_.state = next;
  if (o_.changed) {
    o_.previous_state = current;
    o_.state_since = ctx_.now;
    // Every return to "ok" ends the open episode, also one that a "no_data" turned "pending"
    // left open.
    if (!isFiring(current) && isFiring(next)) o_.open_episode = true;
    if (next == "ok" && (isFiring(current) || ctx_.episode_started_at != 0)) {
      o_.close_episode = true;
      o_.resolution = "recovered";
    }
  }
  // Runs on unchanged "ok" ticks too, so the window only reaches back to the last "ok" decision.
  // The first violation after it reports 1/1.
  if (next == "ok") {
    o_.window.Clear();
    o_.dealert_count = 0;
  }
  // Has to follow the episode flags above, because a close by hand can withdraw an opening or
  // request one.
  applyLifecycle(current, next);
  // One open episode per instance: while one is open, a firing state continues it (after a
  // "pending" that followed "no_data", or a re-opening that raced a close by hand).
  if (ctx_.episode_started_at != 0) o_.open_episode = false;

  if (rule_.DetectsFlapping()) {
    o_.flap_buffer = pushFlapBit(o_.flap_buffer, o_.changed);
    const double percent = flapPercent(o_.flap_buffer);
    if (!o_.is_flapping && percent >= kFlapStart) {
      o_.is_flapping = true;
      o_.flap_changed = true;
    } else if (o_.is_flapping && percent <= kFlapEnd) {
      o_.is_flapping = false;
      o_.flap_changed = true;
    }
  } else {
    // The buffer moves on without recording changes, so it is empty after 20 such decisions.
    o_.flap_buffer = pushFlapBit(o_.flap_buffer, false);
  }
}

void Decision::applyLifecycle(const std::string& current, const std::string& next) {
  const int64_t now = ctx_.now;
  // An acknowledgement ends on recovery or at its expiry time. A rise in rank also drops it,
  // unless it is sticky.
  if (inst_.ack_at) {
    if (next == "ok" || (inst_.ack_expires_at && now >= *inst_.ack_expires_at)) {
      o_.clear_ack = true;
    } else if (stateRank(current) < stateRank(next) && !inst_.ack_sticky) {
      o_.clear_ack = true;
      o_.reason += "; acknowledgement dropped by escalation";
    }
  }
  if (inst_.snooze_until) {
    if (next == "ok") {
      o_.clear_snooze = true;
    } else if (now >= *inst_.snooze_until) {
      o_.clear_snooze = true;
      // Reported only when the alert still fires at the end of the snooze, not when it recovered
      // or is merely pending.
      o_.snooze_expired = isFiring(next);
    }
  }
  // While an instance closed by hand stays closed, re-opening is blocked until it recovers, gets
  // worse than at the close, or reaches its time limit. model::SeverityRank runs opposite to
  // stateRank: here the smaller number is the worse state.
  if (inst_.closed_at) {
    if (next == "ok") {
      o_.clear_close = true;
    } else if (rule_.BreaksGuardOnEscalation() && !inst_.close_state.empty() &&
               model::SeverityRank(next) < model::SeverityRank(inst_.close_state)) {
      o_.clear_close = true;
      o_.open_episode = true;
      o_.reason += fmt::format("; re-open guard broken: {} is worse than {} at close", next,
                               inst_.close_state);
    } else if (inst_.reopen_not_before && now >= *inst_.reopen_not_before) {
      o_.clear_close = true;
      if (isFiring(next)) {
        o_.open_episode = true;
        o_.reason += "; re-open guard expired while still firing";
      }
    } else {
      // The guard still holds, so an opening requested by finish is withdrawn.
      o_.open_episode = false;
    }
  }
}

}  // namespace

Outcome Decide(const AlertRule& rule, const AlertInstance& inst, const Sample& s,
               const DecideContext& ctx) {
  return Decision(rule, inst, s, ctx).Run();
}

// Copies the state, window, counters and sample fields back. The acknowledgement, snooze, close
// and episode flags of the outcome are not applied here.
void ApplyOutcome(AlertInstance& inst, const Outcome& o) {
  if (o.skip) return;
  inst.state = o.state;
  inst.previous_state = o.previous_state;
  inst.state_since = o.state_since;
  inst.sample_window = o.window.JSON();
  inst.dealert_count = o.dealert_count;
  inst.flap_buffer = o.flap_buffer;
  inst.is_flapping = o.is_flapping;
  inst.last_sample_at = o.last_sample_at;
  inst.last_value = o.last_value;
}

}  // namespace quillfern::alert
