// The alert rule's effective values, its JSON forms, its defaults and its checks.
#include "internal/server/model/rule.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {
namespace {

// The value that EffectiveNoDataAfterMS returns in place of a product that would overflow.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// The six alert states, the only values a severity cap may take besides none.
constexpr std::array<std::string_view, 6> kAlertStates = {"ok",       "pending",     "warning",
                                                          "critical", "unreachable", "no_data"};

// One overload for each plain field type of AlertRule, so WriteJSON can pass any field without
// naming its type. A field of a new type needs its own overload here.
void writeValue(json::Writer& w, const std::string& v) { w.String(v); }
void writeValue(json::Writer& w, int64_t v) { w.Int(v); }
void writeValue(json::Writer& w, bool v) { w.Bool(v); }
void writeValue(json::Writer& w, double v) { w.Double(v); }
// Has to stay below the plain overloads: for a number or a bool, the inner call finds only those
// declared before this template.
template <class T>
void writeValue(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    writeValue(w, *v);
  } else {
    w.Null();
  }
}

// One threshold or recovery level of the order check, by column name.
struct Level {
  std::string_view column;
  // A reference into the rule being checked, so a Level must not outlive that rule.
  const std::optional<double>& value;
};

// The levels must never fall: each present value against the nearest present one before it.
Status checkRising(const AlertRule& r, std::initializer_list<Level> levels) {
  const Level* earlier = nullptr;
  for (const Level& l : levels) {
    // An absent level is skipped without touching earlier, so levels on both sides of a gap are
    // still compared: for "above", warn_recovery 90 and crit_threshold 80 fail even with the two
    // between them absent.
    if (!l.value) continue;
    // Only a real fall fails; equal neighbours pass, so a recovery level may equal its threshold.
    if (earlier != nullptr && *earlier->value > *l.value) {
      return Fail(fmt::format(
          "for direction {}, {} ({}) must not be above {} ({}) \u2014 otherwise the firing and "
          "recovery conditions can both be true at once",
          Quote(r.direction), earlier->column, text::FormatFloat(*earlier->value), l.column,
          text::FormatFloat(*l.value)));
    }
    earlier = &l;
  }
  return {};
}

Status checkThresholdOrder(const AlertRule& r) {
  // A rule that fires upwards recovers at or below each threshold, and the warning pair lies below
  // the critical pair. Levels 70, 80, 85 and 90 pass in this order; a crit_recovery of 75 under a
  // warn_threshold of 80 fails.
  if (r.direction == "above") {
    return checkRising(r, {{"warn_recovery", r.warn_recovery},
                           {"warn_threshold", r.warn_threshold},
                           {"crit_recovery", r.crit_recovery},
                           {"crit_threshold", r.crit_threshold}});
  }
  // The mirror image: the critical pair is lowest and each recovery level lies above its
  // threshold, as in 10, 15, 20 and 25.
  if (r.direction == "below") {
    return checkRising(r, {{"crit_threshold", r.crit_threshold},
                           {"crit_recovery", r.crit_recovery},
                           {"warn_threshold", r.warn_threshold},
                           {"warn_recovery", r.warn_recovery}});
  }
  // "outside": each range's bounds in order; equal bounds pass.
  if (r.warn_threshold && r.warn_threshold_hi && *r.warn_threshold > *r.warn_threshold_hi)
    return Fail("warn_threshold must be below warn_threshold_hi for an outside rule");
  // The two ranges are checked separately: neither is compared with the other, and recovery levels
  // are not looked at for this direction.
  if (r.crit_threshold && r.crit_threshold_hi && *r.crit_threshold > *r.crit_threshold_hi)
    return Fail("crit_threshold must be below crit_threshold_hi for an outside rule");
  return {};
}

}  // namespace

int64_t AlertRule::GraceSeconds() const {
  // Absence is tested apart from zero, so an explicit 0 means no grace and does not turn into 600.
  if (!new_instance_grace_seconds) return 600;
  // The type is spelled out because the literal 0 is an int and std::max needs both arguments of
  // one type.
  return std::max<int64_t>(*new_instance_grace_seconds, 0);
}

int64_t AlertRule::EffectiveNoDataAfterMS(int64_t expected_interval_ms) const {
  // A stored 0 or negative number counts as not set and falls through to the interval rule.
  if (no_data_after_seconds && *no_data_after_seconds > 0) {
    // Compares by division, since multiplying first would already overflow, which is undefined for
    // signed integers.
    if (*no_data_after_seconds > kMaxInt64 / 1000) return kMaxInt64;
    return *no_data_after_seconds * 1000;
  }
  const int64_t interval = expected_interval_ms < 1 ? 30'000 : expected_interval_ms;
  // Guards the intermediate product, which is larger than the result.
  if (interval > kMaxInt64 / 5) return kMaxInt64;
  // Multiplies before dividing to keep the half: 30,000 gives 75,000, and an interval of 1 gives 2
  // because the division truncates.
  return interval * 5 / 2;
}

std::string_view AlertRule::EntityKind() const {
  const std::string_view m = metric;
  // The dot belongs to the prefix, so a metric such as "diskio.reads" is not a volume and ends up
  // as "host".
  if (m.starts_with("fs.") || m.starts_with("disk.")) return "volume";
  if (m.starts_with("net.")) return "interface";
  return "host";
}

void WriteJSON(json::Writer& w, const AlertRule& r) {
  w.BeginObject();
  // Keys and their order come from the shared field list, so a column added there appears here
  // without a change; the generic lambda picks the writeValue overload by the field's type.
  ForEachRuleField(r, [&w](std::string_view column, const auto& field) {
    w.Key(column);
    writeValue(w, field);
  });
  w.EndObject();
}

Status Decode(const boost::json::value& v, AlertRule& r) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  Status st;
  ForEachRuleField(r, [&](std::string_view column, auto& field) {
    // The visitor cannot be stopped early, so after the first failure the remaining fields are
    // passed over and the first error is kept. Fields earlier in column order have been read into
    // r by then, so r may be partly changed on failure.
    if (st) st = json::ReadField(*o, column, field);
  });
  return st;
}

// Has to run before ValidateRule, which refuses a samples of 0 and an empty direction. Running it
// again changes nothing.
void applyRuleDefaults(AlertRule& r) {
  const auto fill = [](std::string& field, std::string_view def) {
    if (field.empty()) field = def;
  };
  fill(r.aggregation, "avg");
  fill(r.direction, "above");
  fill(r.scope_kind, "global");
  fill(r.no_data_policy, "alert");
  // The three counts are filled independently: samples 2 with violating_samples 0 becomes 2 and 3,
  // which ValidateRule then refuses.
  if (r.samples == 0) r.samples = 5;
  if (r.violating_samples == 0) r.violating_samples = 3;
  if (r.dealerting_samples == 0) r.dealerting_samples = 5;
  // Written as "not above" so that a NaN takes the default too.
  if (!(r.magic_factor > 0) || r.magic_factor > 1) r.magic_factor = 0.8;
  if (!(r.magic_normsize_gb > 0)) r.magic_normsize_gb = 20;
  if (!(r.magic_warn_floor > 0)) r.magic_warn_floor = 50;
  if (!(r.magic_crit_floor > 0)) r.magic_crit_floor = 60;
}

Status ValidateRule(const AlertRule& r, int64_t tick_seconds) {
  if (text::TrimSpace(r.name).empty()) return Fail("a rule needs a name");
  if (text::TrimSpace(r.metric).empty()) return Fail("a rule needs a metric");
  if (r.samples < 1) return Fail("samples must be at least 1");
  // samples is known to be at least 1 here, so the range named in the message is never empty.
  if (r.violating_samples < 1 || r.violating_samples > r.samples) {
    return Fail(fmt::format("violating_samples must be between 1 and samples ({})", r.samples));
  }
  if (r.dealerting_samples < 1 || r.dealerting_samples > r.samples) {
    return Fail(fmt::format("dealerting_samples must be between 1 and samples ({})", r.samples));
  }
  // A tick of 0 or below skips both checks that depend on it.
  if (tick_seconds > 0) {
    // With a tick of 60 and a window of 120, neighbouring samples share half their data, so 3 of 5
    // violating is refused and 5 of 5 passes. A window equal to the tick does not overlap and
    // passes.
    if (r.window_seconds > tick_seconds && r.violating_samples != r.samples) {
      return Fail(fmt::format(
          "window_seconds ({}) is longer than the {}s evaluation tick, which makes the samples "
          "overlap; either set window_seconds to 0 and express smoothing through samples, or "
          "require all {} samples to violate",
          r.window_seconds, tick_seconds, r.samples));
    }
    // In 128 bits: samples is the caller's number and may be as large as 64 bits allow.
    const __int128 span = static_cast<__int128>(r.samples) * tick_seconds;
    // At a tick of 60 seconds, 60 samples give 3600 and pass, while 61 give 3660 and fail.
    if (span > 3600) {
      return Fail(fmt::format("samples x tick is {}s, which exceeds the 60 minute limit", span));
    }
  }
  if (r.aggregation == "p95")
    return Fail("p95 aggregation is not implemented yet; use avg, min, max or last");
  if (r.direction != "above" && r.direction != "below" && r.direction != "outside")
    return Fail(fmt::format("direction {} must be above, below or outside", Quote(r.direction)));
  if (!r.severity_cap.empty() &&
      std::ranges::find(kAlertStates, r.severity_cap) == kAlertStates.end()) {
    return Fail(fmt::format(
        "severity_cap {} must be empty or one of ok, pending, warning, critical, unreachable, "
        "no_data",
        Quote(r.severity_cap)));
  }
  // Must follow the direction check: checkThresholdOrder treats whatever is neither "above" nor
  // "below" as "outside".
  QF_TRY(checkThresholdOrder(r));
  // Such a rule can report nothing but missing data. Only these two fields count, so upper bounds
  // or guard thresholds alone do not make up for them.
  if (!r.warn_threshold && !r.crit_threshold && r.no_data_policy != "alert")
    return Fail("a rule with no thresholds only makes sense with no_data_policy=alert");
  return {};
}

// The keys are listed by hand, unlike those of AlertRule, so a new member of RuleOverride must be
// added here to be written.
void WriteJSON(json::Writer& w, const RuleOverride& o) {
  w.BeginObject();
  w.Key("id").Int(o.id);
  w.Key("rule_id").Int(o.rule_id);
  w.Key("entity_selector").String(o.entity_selector);
  w.Key("host_id").Optional(o.host_id);
  w.Key("warn_threshold").Optional(o.warn_threshold);
  w.Key("crit_threshold").Optional(o.crit_threshold);
  w.Key("warn_recovery").Optional(o.warn_recovery);
  w.Key("crit_recovery").Optional(o.crit_recovery);
  w.Key("enabled").Bool(o.enabled);
  w.EndObject();
}

// A separate list from ForEachRuleField: a new column stays invisible to templates until it is
// registered here, and renaming an entry breaks the templates that use the name.
void TemplateMembers(tmpl::Members<AlertRule>& m) {
  using R = AlertRule;
  m.Field("ID", &R::id);
  m.Field("Name", &R::name);
  m.Field("Description", &R::description);
  m.Field("Enabled", &R::enabled);
  m.Field("Builtin", &R::builtin);
  m.Field("Metric", &R::metric);
  m.Field("ScopeKind", &R::scope_kind);
  m.Field("ScopeValue", &R::scope_value);
  m.Field("InstanceSelector", &R::instance_selector);
  m.Field("Aggregation", &R::aggregation);
  m.Field("WindowSeconds", &R::window_seconds);
  m.Field("Samples", &R::samples);
  m.Field("ViolatingSamples", &R::violating_samples);
  m.Field("DealertingSamples", &R::dealerting_samples);
  m.Field("Direction", &R::direction);
  m.Field("WarnThreshold", &R::warn_threshold);
  m.Field("CritThreshold", &R::crit_threshold);
  m.Field("WarnRecovery", &R::warn_recovery);
  m.Field("CritRecovery", &R::crit_recovery);
  m.Field("GuardMetric", &R::guard_metric);
  m.Field("GuardDirection", &R::guard_direction);
  m.Field("GuardCritThreshold", &R::guard_crit_threshold);
  m.Field("NoDataPolicy", &R::no_data_policy);
  m.Field("SeverityCap", &R::severity_cap);
  m.Field("NewInstanceGraceSeconds", &R::new_instance_grace_seconds);
  m.Field("RenotifyIntervalSeconds", &R::renotify_interval_seconds);
  m.Field("AutoResolveAfterSeconds", &R::auto_resolve_after_seconds);
  m.Field("SizeScalingEnabled", &R::size_scaling_enabled);
  // Registered as methods so that a template sees the effective switch, on when absent, rather
  // than the optional column.
  m.Method("Notifies", &R::Notifies);
  m.Method("DetectsFlapping", &R::DetectsFlapping);
}

}  // namespace quillfern::model
