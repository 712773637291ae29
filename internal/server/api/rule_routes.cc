// The rule list and editor pages, their form targets, and the rule JSON routes.
#include "internal/server/api/rule_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <stop_token>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/alert/backtest.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/alert/summary.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/rules.h"

namespace quillfern::api {
namespace {

// Both the target of redirects after a change and the prefix of the editor's own pages in
// editorError.
constexpr std::string_view kRulesPage = "/alerts/rules";
constexpr std::string_view kRuleNotFound = "rule not found";
// The default also stands in for a number past the maximum: previewDays turns 45 into 7, not into
// 30.
constexpr int64_t kDefaultPreviewDays = 7;
constexpr int64_t kMaxPreviewDays = 30;
// One day in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000.
constexpr int64_t kDayMS = 86'400'000;
// The recovery level the quick form puts inside each threshold.
constexpr double kQuickRecoveryGap = 5;

using Fixed = std::pair<std::string_view, std::string_view>;
// In each of these tables the first text is the stored value and the second the label on the page.
// A stored scope of "host_group" has no entry here; choicesFor adds it as an extra option, and
// ruleFromEditorForm accepts it back.
constexpr Fixed kScopes[] = {
    {"global", "Every host"}, {"host", "One host"}, {"tag", "Hosts with a tag"}};
constexpr Fixed kDirections[] = {{"above", "Above the threshold"},
                                 {"below", "Below the threshold"},
                                 {"outside", "Outside a range"}};
constexpr Fixed kAggregations[] = {
    {"avg", "Average"}, {"min", "Minimum"}, {"max", "Maximum"}, {"last", "Last reading"}};
constexpr Fixed kGuardDirections[] = {{"above", "Above"}, {"below", "Below"}};
constexpr Fixed kNoDataPolicies[] = {{"ignore", "Leave the state alone"},
                                     {"alert", "Raise a no-data alert"},
                                     {"keep_last", "Hold the last state"},
                                     {"ok", "Treat as recovered"}};
// The empty text is a real entry, so a rule without a cap matches "No cap" and choicesFor adds no
// extra option for it.
constexpr Fixed kCaps[] = {{"", "No cap"}, {"warning", "Warning"}};

// The form readers of the editor and the quick form; each trims the text first.

// A whole number of at least 1; def for anything else.
int64_t parseIntDefault(std::string_view s, int64_t def) {
  // Zero counts as a bad value here, so "0", "-3" and "abc" all give def. Fields where zero has a
  // meaning of its own use the readers below.
  Result<int64_t> n = text::ParseInt64(text::TrimSpace(s));
  return n && *n >= 1 ? *n : def;
}

// A whole number of at least 0; absent for empty text, anything else or a negative number.
std::optional<int64_t> parseOptionalInt(std::string_view s) {
  // Zero is kept as a present value, so a caller can tell "0" from a box left empty.
  Result<int64_t> n = text::ParseInt64(text::TrimSpace(s));
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

// A whole number of at least 0; def for empty text, anything else or a negative number.
int64_t parseIntAllowZero(std::string_view s, int64_t def) {
  // Differs from parseIntDefault only for zero, which is returned as it is instead of being
  // replaced by def.
  return parseOptionalInt(s).value_or(def);
}

// The editor's own return on a failure: the new-rule page, or the page of the rule in the
// route, with the message in "err".
void editorError(http::ResponseWriter& w, http::Request& r, std::string_view message) {
  // The id is empty on a route whose pattern has no {id} part, such as "/alerts/rules/new/save";
  // that case and a literal "new" both lead to the new-rule page.
  const std::string_view id = r.PathValue("id");
  // The id is raw text from the URL and need not be a number: handleSaveRule reports form errors
  // before it refuses a bad id. Escaping keeps such text within one path segment.
  const std::string page = id.empty() || id == "new"
                               ? std::string(kRulesPage) + "/new"
                               : std::string(kRulesPage) + "/" + http::PathEscape(id);
  redirectWithError(w, r, page, message);
}

// The JSON patch: only "enabled" is known.
struct PatchBody {
  // Optional so that a body without the field differs from one that says false: the first changes
  // nothing, the second switches the rule off.
  std::optional<bool> enabled;
};

// When the value cannot be taken as an object, the macro returns that error at once and b stays as
// it was.
Status Decode(const boost::json::value& v, PatchBody& b) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  return json::ReadField(*o, "enabled", b.enabled);
}

// The preview's answer: the summary sentences, then the reason the rule would not save or the
// replay failed (left out when there is none), then the replay (left out without one).
struct RulePreview {
  // Filled even for a rule that does not validate, so the editor can show sentences beside the
  // error.
  std::vector<std::string> summary;
  std::string error;
  std::optional<alert::BacktestResult> backtest;
};

// The "backtest" key is written only inside the check, since a key must be followed by its value.
// "summary" is always written, even when it has no sentences.
void WriteJSON(json::Writer& w, const RulePreview& p) {
  w.BeginObject();
  w.Key("summary");
  writeValue(w, p.summary);
  w.NonEmptyMember("error", p.error);
  if (p.backtest) {
    w.Key("backtest");
    alert::WriteJSON(w, *p.backtest);
  }
  w.EndObject();
}

}  // namespace

void RulesPageData::TemplateMembers(tmpl::Members<RulesPageData>& m) {
  m.Field("RuleList", &RulesPageData::rule_list);
  m.Field("Notice", &RulesPageData::notice);
  m.Field("Error", &RulesPageData::error);
}

void Choice::TemplateMembers(tmpl::Members<Choice>& m) {
  m.Field("Value", &Choice::value);
  m.Field("Label", &Choice::label);
  m.Field("Selected", &Choice::selected);
}

// Walks the fixed options once and notes whether one of them equals current. For kScopes and "tag"
// it gives three options with the third selected; for "host_group" it gives four, the last with
// "host_group" as both value and label.
std::vector<Choice> choicesFor(std::span<const Fixed> fixed, std::string_view current) {
  std::vector<Choice> out;
  bool found = false;
  for (const auto& [value, label] : fixed) {
    const bool selected = value == current;
    found = found || selected;
    out.push_back({std::string(value), std::string(label), selected});
  }
  // The stored text serves as its own label because there is no wording for it. An empty current
  // that the table lacks also lands here and adds a blank selected option.
  if (!found) out.push_back({std::string(current), std::string(current), true});
  return out;
}

namespace {

// metric when it is set and no option of groups has it, else empty.
std::string missingMetric(const std::vector<alert::MetricGroup>& groups,
                          const std::string& metric) {
  // Both pickers of the editor are checked against the same groups, so the rule's metric and its
  // guard metric share this search. It stops at the first option with an equal metric.
  if (metric.empty()) return "";
  for (const alert::MetricGroup& g : groups) {
    for (const alert::MetricOption& c : g.options) {
      if (c.metric == metric) return "";
    }
  }
  return metric;
}

}  // namespace

// Worked out on each call from rule and metric_groups, so the handler must fill both before it
// renders the page; with no groups loaded, any metric that is set would count as an extra one.
std::string RuleEditorData::ExtraMetric() const {
  return missingMetric(metric_groups, rule.metric);
}
std::string RuleEditorData::ExtraGuardMetric() const {
  return missingMetric(metric_groups, rule.guard_metric);
}
std::vector<Choice> RuleEditorData::ScopeChoices() const {
  return choicesFor(kScopes, rule.scope_kind);
}
std::vector<Choice> RuleEditorData::DirectionChoices() const {
  return choicesFor(kDirections, rule.direction);
}
std::vector<Choice> RuleEditorData::AggregationChoices() const {
  return choicesFor(kAggregations, rule.aggregation);
}
// kGuardDirections has no empty entry, so passing an empty direction straight on would add a blank
// third option, selected, in place of "Above".
std::vector<Choice> RuleEditorData::GuardDirectionChoices() const {
  // No guard direction reads as "above".
  return choicesFor(kGuardDirections,
                    rule.guard_direction.empty() ? "above" : rule.guard_direction);
}
std::vector<Choice> RuleEditorData::NoDataChoices() const {
  return choicesFor(kNoDataPolicies, rule.no_data_policy);
}
std::vector<Choice> RuleEditorData::CapChoices() const {
  return choicesFor(kCaps, rule.severity_cap);
}

// The choice lists are registered as methods, so they are built from the rule as it stands when
// the template asks, and the handler has no lists to keep in step with it.
void RuleEditorData::TemplateMembers(tmpl::Members<RuleEditorData>& m) {
  m.Field("Rule", &RuleEditorData::rule);
  m.Field("IsNew", &RuleEditorData::is_new);
  m.Field("MetricGroups", &RuleEditorData::metric_groups);
  m.Field("Summary", &RuleEditorData::summary);
  m.Field("Error", &RuleEditorData::error);
  m.Field("CanPreview", &RuleEditorData::can_preview);
  m.Method("ExtraMetric", &RuleEditorData::ExtraMetric);
  m.Method("ExtraGuardMetric", &RuleEditorData::ExtraGuardMetric);
  m.Method("ScopeChoices", &RuleEditorData::ScopeChoices);
  m.Method("DirectionChoices", &RuleEditorData::DirectionChoices);
  m.Method("AggregationChoices", &RuleEditorData::AggregationChoices);
  m.Method("GuardDirectionChoices", &RuleEditorData::GuardDirectionChoices);
  m.Method("NoDataChoices", &RuleEditorData::NoDataChoices);
  m.Method("CapChoices", &RuleEditorData::CapChoices);
}

// Only the no-data policy is set here; the other starting values are those a model::AlertRule is
// constructed with. A change to the model's defaults therefore changes new rules in the editor
// too.
model::AlertRule newRuleDefaults() {
  model::AlertRule r;
  r.no_data_policy = "ignore";
  return r;
}

// Copies base and overwrites the copy field by field, so a field with no line here passes through
// unchanged. It stops at the first error, metric before name, and leaves base alone. How the
// numbers relate is not checked here: violating_samples may come out above samples.
Result<model::AlertRule> ruleFromEditorForm(http::Request& r, const model::AlertRule& base) {
  (void)r.ParseForm();  // values that do not decode are left out
  // The parsed values are needed beside FormValue because only Has tells a field that was not sent
  // from one sent empty.
  const http::Values& form = r.Form();
  const auto value = [&](std::string_view key) { return r.FormValue(key); };
  const auto trimmed = [&](std::string_view key) {
    return std::string(text::TrimSpace(r.FormValue(key)));
  };
  // A browser leaves an unticked checkbox out of the form, so a missing field must read as off;
  // keeping base's value would make it impossible to switch a rule off.
  const auto ticked = [&](std::string_view key) { return r.FormValue(key) == "1"; };

  model::AlertRule rule = base;
  rule.metric = trimmed("metric");
  // The text is trimmed before this test, so a metric or name of spaces alone is refused as well.
  if (rule.metric.empty()) return Fail("pick a metric for this rule to watch");
  rule.name = trimmed("name");
  if (rule.name.empty()) {
    return Fail("give the rule a name \u2014 it is what appears in the notification");
  }
  rule.description = trimmed("description");
  rule.enabled = ticked("enabled");
  const std::string_view scope = value("scope_kind");
  // An unknown or empty scope becomes "global", so "planet" widens the rule to every host.
  // "host_group" is let through although the page has no fixed option for it, so that saving such
  // a rule keeps its scope.
  rule.scope_kind = scope == "host" || scope == "tag" || scope == "host_group" ? scope : "global";
  rule.scope_value = trimmed("scope_value");
  rule.instance_selector = trimmed("instance_selector");
  // Aggregation, direction and the other plain choices are taken as sent, without the fallback
  // that the scope has.
  rule.aggregation = value("aggregation");
  rule.direction = value("direction");
  // With 0 as the default, "0", "-1" and empty text all end up as a window of 0.
  rule.window_seconds = parseIntDefault(value("window_seconds"), 0);
  // Text that is no count of at least 1 takes the default rather than the stored number: "0" or
  // "abc" gives 5 samples even when base had 10.
  rule.samples = parseIntDefault(value("samples"), 5);
  rule.violating_samples = parseIntDefault(value("violating_samples"), 3);
  rule.dealerting_samples = parseIntDefault(value("dealerting_samples"), 5);
  // An emptied box gives an absent threshold, not base's value, which is how the editor removes
  // one. Text such as "80%" or "nan" also reads as absent.
  rule.warn_threshold = parseOptionalFloat(value("warn_threshold"));
  rule.crit_threshold = parseOptionalFloat(value("crit_threshold"));
  rule.warn_recovery = parseOptionalFloat(value("warn_recovery"));
  rule.crit_recovery = parseOptionalFloat(value("crit_recovery"));
  rule.guard_metric = trimmed("guard_metric");
  rule.guard_direction = value("guard_direction");
  rule.guard_crit_threshold = parseOptionalFloat(value("guard_crit_threshold"));
  rule.no_data_policy = value("no_data_policy");
  rule.severity_cap = value("severity_cap");
  // Here "0" is stored as a present 0, while empty text, "-1" or "1.5" leaves the field absent.
  rule.new_instance_grace_seconds = parseOptionalInt(value("new_instance_grace_seconds"));
  rule.auto_resolve_after_seconds = parseOptionalInt(value("auto_resolve_after_seconds"));
  rule.size_scaling_enabled = ticked("size_scaling_enabled");
  rule.notifications_enabled = ticked("notifications_enabled");
  rule.flap_detection = ticked("flap_detection");
  // Unlike the two fields above, zero means absent here: "", "0" and "-5" all become 0 and then
  // nullopt, while " 3600 " is stored as 3600.
  const int64_t renotify = parseIntAllowZero(value("renotify_interval_seconds"), 0);
  rule.renotify_interval_seconds =
      renotify > 0 ? std::optional<int64_t>(renotify) : std::nullopt;  // 0: notify once

  // Fields the page does not show keep the stored values unless a form sends them, so that one
  // save in the editor does not change what the page never showed.
  if (form.Has("first_notification_delay_seconds")) {
    // Once a form sends the field, the stored value no longer counts: with 120 stored, sending it
    // empty gives 0, not 120.
    rule.first_notification_delay_seconds =
        parseIntAllowZero(value("first_notification_delay_seconds"), 0);
  }
  if (form.Has("reopen_guard_seconds")) {
    rule.reopen_guard_seconds = parseIntAllowZero(value("reopen_guard_seconds"), 0);
  }
  if (form.Has("reopen_guard_break_on_escalation")) {
    // Anything but "0" switches this on, empty text included. The ticked helper would read the
    // empty text as off.
    rule.reopen_guard_break_on_escalation = value("reopen_guard_break_on_escalation") != "0";
  }
  if (form.Has("guard_warn_threshold")) {
    // Sending the field empty clears the stored threshold; leaving it out of the form keeps it.
    rule.guard_warn_threshold = parseOptionalFloat(value("guard_warn_threshold"));
  }
  if (form.Has("magic_factor")) {
    // Unreadable text falls back to 0.8 and not to the stored factor: with 0.5 stored, "x" gives
    // 0.8.
    rule.magic_factor = parseFloatDefault(value("magic_factor"), 0.8);
  }
  if (form.Has("magic_normsize_gb")) {
    rule.magic_normsize_gb = parseFloatDefault(value("magic_normsize_gb"), 20);
  }
  return rule;
}

// Unlike the editor's reader this one builds on no stored rule, so each field it does not set
// keeps the model's default. Errors are found in the order metric, then thresholds.
Result<model::AlertRule> ruleFromForm(http::Request& r) {
  model::AlertRule rule;
  rule.metric = std::string(text::TrimSpace(r.FormValue("metric")));
  if (rule.metric.empty()) return Fail("pick a metric");
  rule.name = std::string(text::TrimSpace(r.FormValue("name")));
  if (rule.name.empty()) rule.name = rule.metric;
  rule.direction = r.FormValue("direction");
  if (rule.direction.empty()) rule.direction = "above";
  rule.instance_selector = std::string(text::TrimSpace(r.FormValue("instance_selector")));
  rule.enabled = true;
  rule.notifications_enabled = true;
  rule.flap_detection = true;
  const std::string_view host = text::TrimSpace(r.FormValue("host_id"));
  // A host_id of "0" stands for every host, so the scope is then left at the model's default.
  if (!host.empty() && host != "0") {
    rule.scope_kind = "host";
    rule.scope_value = std::string(host);
  }
  rule.warn_threshold = parseOptionalFloat(r.FormValue("warn_threshold"));
  rule.crit_threshold = parseOptionalFloat(r.FormValue("crit_threshold"));
  // Text that is not a number reads as absent, so a warning threshold of "high" on its own is
  // refused here just like an empty form. This check has to follow both reads.
  if (!rule.warn_threshold && !rule.crit_threshold) {
    return Fail("set a warning threshold, a critical threshold, or both");
  }
  // Recovery must lie on the healthy side of the threshold. Above 80 gives 80 - 5 = 75, below 80
  // gives 80 + 5 = 85; every direction other than "below" takes the minus sign.
  const double gap = rule.direction == "below" ? kQuickRecoveryGap : -kQuickRecoveryGap;
  // A recovery is set only next to its own threshold, so an absent threshold leaves no stray
  // recovery level behind.
  if (rule.warn_threshold) rule.warn_recovery = *rule.warn_threshold + gap;
  if (rule.crit_threshold) rule.crit_recovery = *rule.crit_threshold + gap;
  // Read first because the two counts below are held to it. With samples 2, a violating count of 3
  // and a dealerting count of 9 both become 2.
  rule.samples = parseIntDefault(r.FormValue("samples"), 5);
  rule.violating_samples =
      std::min(parseIntDefault(r.FormValue("violating_samples"), 3), rule.samples);
  rule.dealerting_samples =
      std::min(parseIntDefault(r.FormValue("dealerting_samples"), 5), rule.samples);
  return rule;
}

int64_t previewDays(std::string_view days) {
  // The text is parsed as given, without the trimming that the form readers do.
  Result<int64_t> n = text::ParseInt64(days);
  return n && *n >= 1 && *n <= kMaxPreviewDays ? *n : kDefaultPreviewDays;
}

// Each entry gives the pattern, the lowest role, the body limit and the handler. GET routes ask
// for the viewer role, except the new-rule page; everything else asks for the editor role,
// including the preview, which changes nothing. The handlers do not check roles for access
// themselves, so a new route needs the right role here.
void RuleRoutes::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<RuleRoutes> kRoutes[] = {
      {"GET /alerts/rules", auth::kViewer, kNoBody, &RuleRoutes::handleRulesPage},
      {"GET /alerts/rules/new", auth::kEditor, kNoBody, &RuleRoutes::handleRuleEditor},
      {"GET /alerts/rules/{id}", auth::kViewer, kNoBody, &RuleRoutes::handleRuleEditor},
      {"POST /alerts/rules/new/save", auth::kEditor, kFormBody, &RuleRoutes::handleSaveRule},
      {"POST /alerts/rules/{id}/save", auth::kEditor, kFormBody, &RuleRoutes::handleSaveRule},
      {"POST /alerts/rules/{id}/delete", auth::kEditor, kFormBody,
       &RuleRoutes::handleDeleteAlertRuleWeb},
      {"POST /alerts/rules", auth::kEditor, kFormBody, &RuleRoutes::handleCreateAlertRuleWeb},
      {"GET /api/v1/alert-rules", auth::kViewer, kNoBody, &RuleRoutes::handleListAlertRules},
      {"GET /api/v1/alerts/rules", auth::kViewer, kNoBody, &RuleRoutes::handleListAlertRules},
      {"POST /api/v1/alert-rules", auth::kEditor, kMaxJSONBody, &RuleRoutes::handleCreateAlertRule},
      {"POST /api/v1/alerts/rules", auth::kEditor, kMaxJSONBody,
       &RuleRoutes::handleCreateAlertRule},
      {"POST /api/v1/alert-rules/preview", auth::kEditor, kMaxJSONBody,
       &RuleRoutes::handleRulePreview},
      {"GET /api/v1/alert-rules/{id}", auth::kViewer, kNoBody, &RuleRoutes::handleGetAlertRule},
      {"PATCH /api/v1/alert-rules/{id}", auth::kEditor, kMaxJSONBody,
       &RuleRoutes::handlePatchAlertRule},
      {"DELETE /api/v1/alert-rules/{id}", auth::kEditor, kNoBody,
       &RuleRoutes::handleDeleteAlertRule},
  };
  // The table holds member functions to be called on this object, so the object has to outlive the
  // routes.
  RegisterGuarded(routes, this, kRoutes);
}

// ---- Pages ----

void RuleRoutes::handleRulesPage(http::ResponseWriter& w, http::Request& r) {
  // "ok" and "err" carry messages across a redirect; the save and delete handlers send their
  // failures back to this page through "err".
  Result<std::vector<model::AlertRule>> rules = store::Rules(web_.store).ListRules();
  if (!rules) return serverError(w, r, "list rules", rules.error());
  RulesPageData d;
  d.rule_list = std::move(*rules);
  d.notice = std::string(r.Query().Get("ok"));
  d.error = std::string(r.Query().Get("err"));
  web_.pages.renderPageFor(w, r, "Alert rules", "rules", "rules_content", d);
}

// Serves both the new-rule page and the page of a stored rule. It starts from the defaults and
// replaces them when the route names a rule; the summary and the choices must come after that, as
// they are worked out from d.rule.
void RuleRoutes::handleRuleEditor(http::ResponseWriter& w, http::Request& r) {
  RuleEditorData d;
  d.rule = newRuleDefaults();
  d.error = std::string(r.Query().Get("err"));
  const std::string_view id_text = r.PathValue("id");
  if (!id_text.empty() && id_text != "new") {
    Result<int64_t> id = pathID(r, "id");
    if (!id) return http::PlainError(w, 400, "invalid id");
    Result<model::AlertRule> stored = store::Rules(web_.store).GetRule(*id);
    if (!stored) {
      // Only a missing rule is a 404; any other failure of the store is reported as a server
      // error.
      if (stored.error().Is(store::kNotFound)) return http::PlainError(w, 404, kRuleNotFound);
      return serverError(w, r, "get rule", stored.error());
    }
    d.rule = std::move(*stored);
    // RuleEditorData starts out as new, so this must be cleared for a stored rule; the page title
    // depends on it.
    d.is_new = false;
  }
  Result<std::vector<alert::MetricGroup>> groups = alert::AlertableMetricGroups(web_.store);
  if (!groups) return serverError(w, r, "metric choices", groups.error());
  d.metric_groups = std::move(*groups);
  d.summary = alert::RuleSummary(d.rule, web_.eval_tick_seconds);
  const Viewer* v = viewerOf(r);
  // This only decides whether the page offers the preview. The preview route demands the editor
  // role by itself, so a page without a viewer simply goes without it.
  d.can_preview = v != nullptr && auth::Allows(v->role(), auth::kEditor);
  web_.pages.renderPageFor(w, r, d.is_new ? "New rule" : "Edit rule", "alerts",
                           "rule_editor_content", d);
}

// Reads the form over the stored rule, then creates or updates. Form errors are reported first,
// before a bad id or a missing rule, so the checks on id and stored further down must stay ahead
// of any use of them.
void RuleRoutes::handleSaveRule(http::ResponseWriter& w, http::Request& r) {
  const std::string_view id_text = r.PathValue("id");
  const bool is_new = id_text.empty() || id_text == "new";
  store::Rules rules(web_.store);
  // The stored rule first: the form is read over it.
  Result<int64_t> id = is_new ? Result<int64_t>(0) : pathID(r, "id");
  // Has three states: empty for a new rule or an id that does not parse, a Result with an error
  // when the lookup failed, and a Result with the rule.
  std::optional<Result<model::AlertRule>> stored;
  if (!is_new && id) stored = rules.GetRule(*id);
  // The first star opens the optional and the second the Result. A failed lookup falls back to the
  // defaults only so that the form can still be checked; such a rule is never written, because the
  // checks below return first.
  const model::AlertRule base = stored && *stored ? **stored : newRuleDefaults();

  Result<model::AlertRule> rule = ruleFromEditorForm(r, base);
  if (!rule) return editorError(w, r, rule.error().text());
  if (is_new) {
    Result<model::AlertRule> made = rules.CreateRule(std::move(*rule), web_.eval_tick_seconds);
    if (!made) return editorError(w, r, made.error().text());
    // Status 303 makes the browser fetch the list with GET, so reloading that page does not post
    // the form again.
    return http::Redirect(w, r, kRulesPage, 303);
  }
  if (!id) return http::PlainError(w, 400, "invalid id");
  // stored holds a Result by now: the rule is not new and the id parsed, which is the condition
  // under which it was set above.
  if (!*stored) {
    if (stored->error().Is(store::kNotFound)) return http::PlainError(w, 404, kRuleNotFound);
    return serverError(w, r, "get rule", stored->error());
  }
  rule->id = *id;
  // A built-in rule keeps its name and metric whatever the form says, while its thresholds and
  // other settings may change. The form must still send both fields non-empty, since
  // ruleFromEditorForm has already checked them.
  if (base.builtin) {
    rule->name = base.name;
    rule->metric = base.metric;
    rule->builtin = true;
  }
  if (Status st = rules.UpdateRule(std::move(*rule), web_.eval_tick_seconds); !st) {
    return editorError(w, r, st.error().text());
  }
  http::Redirect(w, r, kRulesPage, 303);
}

void RuleRoutes::handleDeleteAlertRuleWeb(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  // An id that does not parse goes to the alerts page without a message; a refusal by the store
  // goes to the rule list with its text.
  if (!id) return http::Redirect(w, r, "/alerts", 303);
  if (Status st = store::Rules(web_.store).DeleteRule(*id); !st) {
    return redirectWithError(w, r, kRulesPage, st.error().text());
  }
  http::Redirect(w, r, kRulesPage, 303);
}

void RuleRoutes::handleCreateAlertRuleWeb(http::ResponseWriter& w, http::Request& r) {
  // A refused form returns to the rule list with the message, and what was typed is not carried
  // along.
  Result<model::AlertRule> rule = ruleFromForm(r);
  if (!rule) return redirectWithError(w, r, kRulesPage, rule.error().text());
  Result<model::AlertRule> made =
      store::Rules(web_.store).CreateRule(std::move(*rule), web_.eval_tick_seconds);
  if (!made) return redirectWithError(w, r, kRulesPage, made.error().text());
  http::Redirect(w, r, kRulesPage, 303);
}

// ---- JSON ----

void RuleRoutes::handleListAlertRules(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::AlertRule>> rules = store::Rules(web_.store).ListRules();
  if (!rules) return serverError(w, r, "list rules", rules.error());
  writeJSON(w, 200, *rules);
}

void RuleRoutes::handleCreateAlertRule(http::ResponseWriter& w, http::Request& r) {
  model::AlertRule body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  // Set after decoding, so a rule posted with "enabled": false is still created switched on. To
  // switch it off, the caller sends a PATCH afterwards.
  body.enabled = true;
  // Nothing deletes a built-in rule or clears its flag: only the shipped rules carry it.
  body.builtin = false;
  Result<model::AlertRule> made =
      store::Rules(web_.store).CreateRule(std::move(body), web_.eval_tick_seconds);
  if (!made) return writeError(w, 400, made.error().text());
  writeJSON(w, 201, *made);
}

// Answers 200 for any body that decodes; a rule that does not validate, an engine that is not
// running and a failed replay are told in "error" instead. Nothing is stored.
void RuleRoutes::handleRulePreview(http::ResponseWriter& w, http::Request& r) {
  model::AlertRule body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  RulePreview p;
  // Done before validation so that a half-filled rule still gets its sentences.
  p.summary = alert::RuleSummary(body, web_.eval_tick_seconds);
  if (Status st = model::ValidateRule(body, web_.eval_tick_seconds); !st) {
    p.error = st.error().text();
  } else if (web_.evaluator == nullptr) {
    p.error = "could not replay history: the alert engine is not running";
  } else {
    // Both ends of the period come from one clock reading, so its length is exact: 7 days make
    // from = now - 604,800,000 ms.
    const int64_t now = web_.clock.NowMS();
    alert::BacktestOptions opts;
    opts.to = now;
    opts.from = now - previewDays(r.Query().Get("days")) * kDayMS;
    // The replay ends early when the caller goes away.
    Result<alert::BacktestResult> bt = web_.evaluator->Backtest(r.StopToken(), body, opts);
    if (bt) {
      // The result is set only on success, so an answer carries either a replay or an error, never
      // both.
      p.backtest = std::move(*bt);
    } else {
      p.error = "could not replay history: " + bt.error().text();
    }
  }
  writeJSON(w, 200, p);
}

void RuleRoutes::handleGetAlertRule(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  Result<model::AlertRule> rule = store::Rules(web_.store).GetRule(*id);
  if (!rule) return writeError(w, 404, kRuleNotFound);
  writeJSON(w, 200, *rule);
}

void RuleRoutes::handlePatchAlertRule(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  PatchBody body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  store::Rules rules(web_.store);
  // Tests whether the field was sent, not its value, so false goes through to the store. Without
  // the field the request just returns the rule as it stands.
  if (body.enabled) {
    if (Status st = rules.SetRuleEnabled(*id, *body.enabled); !st) {
      return serverError(w, r, "set rule enabled", st.error());
    }
  }
  // Read again after the change so that the answer shows what is stored now.
  Result<model::AlertRule> rule = rules.GetRule(*id);
  if (!rule) return writeError(w, 404, kRuleNotFound);
  writeJSON(w, 200, *rule);
}

void RuleRoutes::handleDeleteAlertRule(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (Status st = store::Rules(web_.store).DeleteRule(*id); !st) {
    // Tested before the general case so that the refusal to delete a shipped rule reaches the
    // caller as a 409 with the store's own text rather than as a server error.
    if (st.error().Is(store::kBuiltinRule)) return writeError(w, 409, store::kBuiltinRule.text);
    if (st.error().Is(store::kNotFound)) return writeError(w, 404, kRuleNotFound);
    return serverError(w, r, "delete rule", st.error());
  }
  // Status 204 means success without a body, so nothing is written after it.
  w.WriteHeader(204);
}

}  // namespace quillfern::api
