// The alert rule pages and JSON routes: the rule list ("/alerts/rules"), the rule editor with
// its plain-English summary and a replay of recent history, the editor's and the quick rule
// form's targets, and "/api/v1/alert-rules" (list and create also under "/api/v1/alerts/rules")
// with the preview of an unsaved rule.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/alert/catalogue.h"
#include "internal/server/api/web.h"
#include "internal/server/model/rule.h"

namespace quillfern::api {

// "rules_content": RuleList, Notice, Error.
struct RulesPageData {
  std::vector<model::AlertRule> rule_list;
  std::string notice;
  std::string error;
  static void TemplateMembers(tmpl::Members<RulesPageData>& m);
};

// One option of a choice of the editor: Value, Label, Selected.
struct Choice {
  std::string value;
  std::string label;
  bool selected = false;
  static void TemplateMembers(tmpl::Members<Choice>& m);
};

// The options of a choice whose current value is current: the fixed ones in order, the one
// equal to current selected; a current value that none of them offers follows as an extra
// option of its own, selected, so that saving the page untouched keeps it.
std::vector<Choice> choicesFor(std::span<const std::pair<std::string_view, std::string_view>> fixed,
                               std::string_view current);

// "rule_editor_content": Rule, IsNew, MetricGroups, Summary, Error, CanPreview (the caller may
// ask for the preview: the editor role or above), ExtraMetric and ExtraGuardMetric (a stored
// metric that the pickers do not offer, else empty), and the choices ScopeChoices,
// DirectionChoices, AggregationChoices, GuardDirectionChoices, NoDataChoices, CapChoices.
struct RuleEditorData {
  model::AlertRule rule;
  bool is_new = true;
  std::vector<alert::MetricGroup> metric_groups;
  std::vector<std::string> summary;
  std::string error;
  bool can_preview = false;

  // The rule's metric (or guard metric) when it is set and no option of metric_groups has it.
  std::string ExtraMetric() const;
  std::string ExtraGuardMetric() const;
  std::vector<Choice> ScopeChoices() const;
  std::vector<Choice> DirectionChoices() const;
  std::vector<Choice> AggregationChoices() const;
  std::vector<Choice> GuardDirectionChoices() const;
  std::vector<Choice> NoDataChoices() const;
  std::vector<Choice> CapChoices() const;
  static void TemplateMembers(tmpl::Members<RuleEditorData>& m);
};

// The editor's starting point for a new rule: enabled, direction "above", scope "global",
// aggregation "avg", samples 5 of which 3 violate and 5 clean to recover, no-data policy
// "ignore", magic factor 0.8, pivot 20 GB, floors 50 and 60, everything else empty or absent.
model::AlertRule newRuleDefaults();

// The posted editor form as a rule over base (the stored rule, or newRuleDefaults for a new
// one), which gives the id, the built-in flag and the times. Every field the page shows is read
// from the form (an unticked checkbox is off); a field the page does not show (the first
// notification delay, the re-open guard and its escalation switch, the guard's warning
// threshold, the magic factor and pivot) is read only when the form carries it and keeps
// base's value otherwise, and the upper bounds, floors and no-data delay always keep base's.
// Errors: "pick a metric for this rule to watch", "give the rule a name — it is what appears
// in the notification".
Result<model::AlertRule> ruleFromEditorForm(http::Request& r, const model::AlertRule& base);

// The quick rule form as a new rule: enabled, notifying and detecting flapping; the metric
// (required: "pick a metric"), the name (the metric when empty), the direction ("above" when
// empty), the selector, scope "global" for host_id empty or "0" and else "host" with that
// value, the thresholds (at least one: "set a warning threshold, a critical threshold, or
// both") each with a recovery 5 inside it, and the samples 5, 3, 5 by default, violating and
// dealerting ones held to samples.
Result<model::AlertRule> ruleFromForm(http::Request& r);

// The replay period of the preview: the query value "days" when it is a whole number from 1 to
// 30, else 7.
int64_t previewDays(std::string_view days);

// The pages and JSON routes of the alert rules. Safe from any number of request threads.
class RuleRoutes : public RouteModule {
 public:
  explicit RuleRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleRulesPage(http::ResponseWriter& w, http::Request& r);
  void handleRuleEditor(http::ResponseWriter& w, http::Request& r);
  void handleSaveRule(http::ResponseWriter& w, http::Request& r);
  void handleDeleteAlertRuleWeb(http::ResponseWriter& w, http::Request& r);
  void handleCreateAlertRuleWeb(http::ResponseWriter& w, http::Request& r);
  void handleListAlertRules(http::ResponseWriter& w, http::Request& r);
  void handleCreateAlertRule(http::ResponseWriter& w, http::Request& r);
  void handleRulePreview(http::ResponseWriter& w, http::Request& r);
  void handleGetAlertRule(http::ResponseWriter& w, http::Request& r);
  void handlePatchAlertRule(http::ResponseWriter& w, http::Request& r);
  void handleDeleteAlertRule(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
