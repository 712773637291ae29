/*
 * Turns an alert rule into an ordered list of English sentences. RuleSummary looks up the phrases
 * for the rule's metric, fixes the tick, and hands both to helpers for firing, debounce, recovery,
 * guard and missing data. The helpers share no state: check counts become durations by multiplying
 * with the tick, and thresholds become text through formatValue. A sentence whose setting is
 * absent is left out, so later positions vary with the rule, but the firing sentence or its
 * substitute comes first and the debounce sentence second.
 */
#include "internal/server/alert/summary.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "internal/platform/num/saturating.h"
#include "internal/platform/text/text.h"
#include "internal/server/alert/matching.h"
#include "internal/server/alert/phrases.h"

namespace quillfern::alert {
namespace {

constexpr double kGB = 1073741824;
constexpr double kMB = 1048576;

// Products held at the ends of the range: an unchecked rule may carry any count.
using num::MulSat;

// One decimal place, halves rounded up. trunc rather than an integer cast: no value overflows.
double round1(double v) { return std::trunc(v * 10 + 0.5) / 10; }

std::string g(double v) { return text::FormatFloat(v); }

// Any direction other than "below" and "outside" reads as "above", here and in oppositeComparison.
// The two must treat directions alike, or the firing and recovery sentences would contradict each
// other.
std::string_view comparison(std::string_view direction) {
  if (direction == "below") return "at or below";
  if (direction == "outside") return "outside";
  return "at or above";
}

std::string_view oppositeComparison(std::string_view direction) {
  if (direction == "below") return "back above";
  if (direction == "outside") return "back inside";
  return "back below";
}

// Lets a duration follow "the last": "1 hour" becomes "hour", while "1.5 hours" has no space after
// the 1 and stays whole.
std::string dropLeadingOne(std::string s) {
  if (s.starts_with("1 ")) s.erase(0, 2);
  return s;
}

// A range is given only for "outside" with an upper bound: 1000 and 104857600 in " bytes/s" give
// "1000 bytes/s to 100 MB/s". An unset value gives a placeholder phrase, so the empty optional is
// not read.
std::string threshold(const std::optional<double>& value, const std::optional<double>& upper,
                      std::string_view direction, std::string_view unit) {
  if (!value) return "its threshold";
  if (direction == "outside" && upper) {
    return formatValue(unit, *value) + " to " + formatValue(unit, *upper);
  }
  return formatValue(unit, *value);
}

std::string scopePhrase(const model::AlertRule& r, const MetricPhrase& p) {
  std::string hosts;
  if (r.scope_kind == "tag") {
    hosts = "any host tagged " + r.scope_value;
  } else if (r.scope_kind == "host") {
    hosts = "host " + r.scope_value;
  } else if (r.scope_kind == "host_group") {
    hosts = "any host in group " + r.scope_value;
  } else {
    hosts = "any host";
  }
  // When the metric belongs to the host itself there is no sub-entity to pick, so the instance
  // selector is left out.
  if (p.entity == "host") return hosts;
  return selectorPhrase(r.instance_selector, p.entity) + " on " + hosts;
}

std::string firingSentence(const model::AlertRule& r, const MetricPhrase& p) {
  const std::string_view c = comparison(r.direction);
  // Both texts are built before the choice below. The placeholder for an unset threshold is not
  // printed as long as one threshold is set, which RuleSummary checks before calling.
  const std::string w = threshold(r.warn_threshold, r.warn_threshold_hi, r.direction, p.unit);
  const std::string k = threshold(r.crit_threshold, r.crit_threshold_hi, r.direction, p.unit);
  const std::string scope = scopePhrase(r, p);
  if (r.warn_threshold && r.crit_threshold) {
    return fmt::format("Warns when {} is {} {} on {}, and goes critical at {}.", p.subject, c, w,
                       scope, k);
  }
  if (r.crit_threshold) {
    return fmt::format("Goes critical when {} is {} {} on {}.", p.subject, c, k, scope);
  }
  return fmt::format("Warns when {} is {} {} on {}.", p.subject, c, w, scope);
}

std::string debounceSentence(const model::AlertRule& r, int64_t tick) {
  if (r.samples == 1) return "A single check is enough: there is no debounce on this rule.";
  const std::string d = humanDuration(MulSat(tick, r.samples));
  // Fewer violating checks than samples needs two durations: 6 of 10 checks at a 30-second tick is
  // 180 seconds of trouble in a 300-second window. Otherwise every check must agree, and the last
  // sentence gives one duration.
  if (r.violating_samples < r.samples) {
    std::string s = fmt::format(
        "The condition has to hold for {} of the last {} checks \u2014 roughly {} of trouble "
        "inside a window covering the last {}.",
        r.violating_samples, r.samples, humanDuration(MulSat(tick, r.violating_samples)),
        dropLeadingOne(d));
    // With a window, each check is itself an aggregate over window_seconds, a span separate from
    // the debounce window just described.
    if (r.window_seconds <= 0) {
      s += " They do not have to be consecutive, so one clean reading does not restart the clock.";
    } else {
      s += fmt::format(" Each check is the {} of the preceding {}.", r.aggregation,
                       humanDuration(r.window_seconds));
    }
    return s;
  }
  return fmt::format("Every one of the last {} checks has to agree, which is {} of it.", r.samples,
                     d);
}

std::string recoverySentence(const model::AlertRule& r, const MetricPhrase& p, int64_t tick) {
  const std::string_view o = oppositeComparison(r.direction);
  const std::string run = fmt::format("{} checks in a row ({})", r.dealerting_samples,
                                      humanDuration(MulSat(tick, r.dealerting_samples)));
  // An unset recovery level falls back to the firing threshold. With critical 90, no critical
  // recovery and a warning recovery of 75, the text steps down at 90 and clears at 75.
  const std::optional<double> warn = r.warn_recovery ? r.warn_recovery : r.warn_threshold;
  const std::optional<double> crit = r.crit_recovery ? r.crit_recovery : r.crit_threshold;
  const auto level = [&](const std::optional<double>& v) {
    return threshold(v, std::nullopt, r.direction, p.unit);
  };
  if (warn && crit) {
    return fmt::format(
        "It steps back down once the value is {} {} for {} \u2014 from critical to warning at {}, "
        "and from warning to clear at {}. In between those and the firing thresholds it holds "
        "where it is, rather than flapping across the line.",
        o, level(crit), run, level(crit), level(warn));
  }
  return fmt::format("It clears once the value is {} {} for {}.", o, level(crit ? crit : warn),
                     run);
}

std::string guardSentence(const model::AlertRule& r) {
  const MetricPhrase gp = phraseFor(r.guard_metric);
  const std::string_view direction =
      r.guard_direction.empty() ? std::string_view("above") : std::string_view(r.guard_direction);
  // Only one guard value is named, the critical one when both are set.
  const std::optional<double> value =
      r.guard_crit_threshold ? r.guard_crit_threshold : r.guard_warn_threshold;
  if (value) {
    return fmt::format(
        "None of that fires unless {} is also {} {} at the same time \u2014 both conditions, or "
        "neither.",
        gp.subject, comparison(direction), formatValue(gp.unit, *value));
  }
  return fmt::format("It only fires while {} is being reported.", gp.subject);
}

std::string noDataSentence(const model::AlertRule& r, const MetricPhrase& p, int64_t tick) {
  if (r.no_data_policy == "ok") {
    return fmt::format("If the {} stops reporting, this rule treats it as recovered.", p.entity);
  }
  if (r.no_data_policy == "ignore") {
    return fmt::format(
        "If the {} stops reporting, this rule leaves its state alone \u2014 the built-in agent "
        "rule covers that case.",
        p.entity);
  }
  if (r.no_data_policy == "keep_last") {
    return fmt::format(
        "If the {} stops reporting, this rule holds its last state and tells nobody, showing it "
        "as stale.",
        p.entity);
  }
  // Any other policy lands here, an empty one included. EffectiveNoDataAfterMS takes the tick in
  // milliseconds, and its result is divided back to seconds for humanDuration.
  return fmt::format(
      "If the {} stops reporting for {}, this rule raises a no-data alert of its own.", p.entity,
      humanDuration(r.EffectiveNoDataAfterMS(MulSat(tick, 1000)) / 1000));
}

}  // namespace

// The unit is picked by size before rounding, and values below a MB skip round1. Rates have no GB
// step, so 1073741824 bytes per second reads "1024 MB/s".
std::string formatValue(std::string_view unit, double v) {
  if (unit == "%") return g(round1(v)) + "%";
  if (unit == " bytes") {
    if (v >= kGB) return g(round1(v / kGB)) + " GB";
    if (v >= kMB) return g(round1(v / kMB)) + " MB";
    return g(v) + " bytes";
  }
  if (unit == " bytes/s") {
    if (v >= kMB) return g(round1(v / kMB)) + " MB/s";
    return g(v) + " bytes/s";
  }
  return g(round1(v)) + std::string(unit);
}

// The unit is chosen before rounding, so 3599 seconds, 59.98 minutes, reads "60 minutes" and not
// "1 hour". Seconds run up to 119, which spares a singular for one minute.
std::string humanDuration(int64_t seconds) {
  if (seconds <= 0) return "no time";
  if (seconds < 120) return fmt::format("{} seconds", seconds);
  const auto real = static_cast<double>(seconds);
  if (seconds >= 86400) {
    if (seconds == 86400) return "1 day";
    return g(round1(real / 86400)) + " days";
  }
  if (seconds >= 3600) {
    if (seconds == 3600) return "1 hour";
    return g(round1(real / 3600)) + " hours";
  }
  if (seconds % 60 == 0) return fmt::format("{} minutes", seconds / 60);
  return g(round1(real / 60)) + " minutes";
}

std::string selectorPhrase(std::string_view selector, std::string_view entity) {
  if (text::TrimSpace(selector).empty()) return fmt::format("every {}", entity);
  std::vector<std::string> phrases;
  size_t start = 0;
  while (true) {
    const size_t comma = selector.find(',', start);
    // For the last clause comma is npos, and comma - start is still larger than what remains, so
    // substr stops at the end of the selector.
    const std::string_view clause = text::TrimSpace(selector.substr(start, comma - start));
    const size_t colon = clause.find(':');
    if (colon == std::string_view::npos) {
      phrases.push_back(fmt::format("{} {}", entity, clause));
    } else {
      const std::string_view kind = clause.substr(0, colon);
      const std::string_view arg = clause.substr(colon + 1);
      if (kind == "glob" || kind == "regex") {
        phrases.push_back(fmt::format("every {} matching {}", entity, arg));
      } else if (kind == "exact") {
        phrases.push_back(fmt::format("{} {}", entity, arg));
      } else if (kind == "device" || kind == "device_glob") {
        phrases.push_back(fmt::format("every {} on device {}", entity, arg));
      } else if (kind == "exclude_glob" || kind == "exclude_exact" || kind == "exclude_regex") {
        phrases.push_back(fmt::format("excluding {}", arg));
      } else {
        phrases.emplace_back(clause);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (phrases.size() == 1) return phrases.front();
  // The first clause is the main phrase and the others follow in brackets in selector order, so
  // the order of clauses changes the text.
  std::string out = phrases.front() + " (";
  for (size_t i = 1; i < phrases.size(); ++i) {
    if (i > 1) out += ", ";
    out += phrases[i];
  }
  return out + ")";
}

std::vector<std::string> RuleSummary(const model::AlertRule& r, int64_t tick_seconds) {
  const int64_t tick = tick_seconds < 1 ? 30 : tick_seconds;
  const MetricPhrase p = phraseFor(r.metric);
  const bool thresholds = r.warn_threshold || r.crit_threshold;
  std::vector<std::string> out;
  if (thresholds) {
    out.push_back(firingSentence(r, p));
  } else {
    out.push_back(
        fmt::format("Watches {} on {}, with no thresholds: only missing data can trigger it.",
                    p.subject, scopePhrase(r, p)));
  }
  out.push_back(debounceSentence(r, tick));
  if (thresholds) out.push_back(recoverySentence(r, p, tick));
  if (!r.guard_metric.empty()) out.push_back(guardSentence(r));
  if (r.size_scaling_enabled && r.warn_threshold) {
    // Two sample sizes in GB show the effect of scaling: a warning at 80 with factor 0.8 and pivot
    // 20 gives 74% and 90%. The warning threshold tested above is what gets scaled here.
    const std::optional<double> small = ScaleThresholds(r, 5).warn;
    const std::optional<double> large = ScaleThresholds(r, 800).warn;
    out.push_back(fmt::format(
        "Thresholds scale with filesystem size (magic factor {}, pivot {} GB), so a 5 GB volume "
        "warns at {:.0f}% and an 800 GB one at {:.0f}%.",
        g(r.magic_factor), g(r.magic_normsize_gb), small.value_or(0), large.value_or(0)));
  }
  if (!r.severity_cap.empty()) {
    out.push_back(
        fmt::format("It never escalates past {}, whatever the value reaches.", r.severity_cap));
  }
  out.push_back(noDataSentence(r, p, tick));
  if (const int64_t grace = r.GraceSeconds(); grace > 0) {
    out.push_back(fmt::format(
        "A newly discovered {} is left alone for its first {}, so one appearing mid-backup does "
        "not alert straight away.",
        p.entity, humanDuration(grace)));
  }
  // The setting is optional: only an explicit false adds the sentence, and an unset one says
  // nothing.
  if (r.notifications_enabled && !*r.notifications_enabled) {
    out.emplace_back(
        "Notifications are switched off for this rule: it records state but tells nobody.");
  }
  return out;
}

}  // namespace quillfern::alert
