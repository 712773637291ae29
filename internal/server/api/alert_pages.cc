// The alerts page and the bulk form target.
#include "internal/server/api/alert_pages.h"

#include <fmt/format.h>

#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/lifecycle.h"
#include "internal/server/store/maintenance_windows.h"
#include "internal/server/store/rules.h"

namespace quillfern::store {

// This overload and the two after it sit in quillfern::store, beside the types they describe, so
// that argument-dependent lookup can find them through the template argument of Members.
void TemplateMembers(tmpl::Members<AlertQuery>& m) {
  m.Field("View", &AlertQuery::view);
  m.Field("Filter", &AlertQuery::filter);
  m.Field("HostID", &AlertQuery::host_id);
  m.Field("RuleID", &AlertQuery::rule_id);
  m.Field("Search", &AlertQuery::search);
}

void TemplateMembers(tmpl::Members<SavedFilter>& m) {
  m.Field("Key", &SavedFilter::key);
  m.Field("Label", &SavedFilter::label);
  m.Field("Description", &SavedFilter::description);
}

void TemplateMembers(tmpl::Members<RuleAlertSummary>& m) {
  m.Field("RuleID", &RuleAlertSummary::rule_id);
  m.Field("RuleName", &RuleAlertSummary::rule_name);
  m.Field("Metric", &RuleAlertSummary::metric);
  m.Field("Enabled", &RuleAlertSummary::enabled);
  m.Field("Critical", &RuleAlertSummary::critical);
  m.Field("Warning", &RuleAlertSummary::warning);
  m.Field("NoData", &RuleAlertSummary::no_data);
  m.Field("Acked", &RuleAlertSummary::acked);
  m.Field("Total", &RuleAlertSummary::total);
  m.Field("WorstState", &RuleAlertSummary::worst_state);
  m.Field("OldestMS", &RuleAlertSummary::oldest_ms);
}

}  // namespace quillfern::store

namespace quillfern::api {
namespace {

// The instance view reads at most this many rows, the history view this many episodes.
constexpr int64_t kInstanceRows = 300;
constexpr int64_t kHistoryRows = 200;

}  // namespace

// Only exactly 1 takes the singular; every other count, 0 and negatives included, gets a plain
// "s", so word has to be a noun with a regular plural.
std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

void maintenanceView::TemplateMembers(tmpl::Members<maintenanceView>& m) {
  m.Field("Window", &maintenanceView::window);
  m.Field("Active", &maintenanceView::active);
}

// Starts from the current list and applies the one change last. With view "instances" and filter
// "unhandled", Link("filter", "acked") gives "/alerts?filter=acked&view=instances". Empty fields
// are left out rather than written as bare keys.
std::string alertListData::Link(std::string_view key, std::string_view value) const {
  http::Values v;
  if (!query.view.empty()) v.Set("view", query.view);
  if (!query.filter.empty()) v.Set("filter", query.filter);
  if (!query.search.empty()) v.Set("q", query.search);
  // Ids start at 1 as far as this page goes: 0, which is also what an unreadable "host" becomes,
  // means no host.
  if (query.host_id > 0) v.Set("host", std::to_string(query.host_id));
  // This has to follow the current values, since Set replaces what was put in above and Del takes
  // it out. An empty key is how Self asks for no change.
  if (!key.empty()) {
    if (value.empty()) {
      v.Del(key);
    } else {
      v.Set(key, value);
    }
  }
  return "/alerts?" + v.Encode();
}

// rule_list is left out on purpose of the names below: it is only an input to silenceTargetFor and
// no template can read it.
void alertListData::TemplateMembers(tmpl::Members<alertListData>& m) {
  m.Field("Query", &alertListData::query);
  m.Field("Filters", &alertListData::filters);
  m.Field("Counts", &alertListData::counts);
  m.Field("Instances", &alertListData::instances);
  m.Field("Rules", &alertListData::rules);
  m.Field("Resolved", &alertListData::resolved);
  m.Field("Hosts", &alertListData::hosts);
  m.Field("CloseReasons", &alertListData::close_reasons);
  m.Field("Maintenance", &alertListData::maintenance);
  m.Field("Silence", &alertListData::silence);
  m.Field("Now", &alertListData::now);
  m.Field("Error", &alertListData::error);
  m.Field("Notice", &alertListData::notice);
  m.Method("Link", &alertListData::Link);
  m.Method("Self", &alertListData::Self);
  // silenceDurations is a free function that needs nothing from the page, so a lambda that ignores
  // its argument gives it the shape of a method.
  m.Method("SilenceDurations", [](const alertListData&) { return silenceDurations(); });
}

void AlertPages::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<AlertPages> kRoutes[] = {
      {"GET /alerts", auth::kViewer, kNoBody, &AlertPages::handleAlertList},
      {"POST /alerts/bulk", auth::kOperator, kFormBody, &AlertPages::handleBulkAction},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Reads the query, then the counts, then the list of one view, then the side parts, and renders
// them together. The clock is read once, so the counts, the list and the active mark of each
// window all speak of the same moment.
void AlertPages::handleAlertList(http::ResponseWriter& w, http::Request& r) {
  alertListData d;
  d.now = web_.clock.NowMS();
  const http::Values& q = r.Query();
  d.query.view = std::string(q.Get("view"));
  // The defaults are written back into the query itself, so Link and the template see the view and
  // filter in effect, not the blanks that were sent.
  if (d.query.view.empty()) d.query.view = "instances";
  d.query.filter = std::string(q.Get("filter"));
  if (d.query.filter.empty()) d.query.filter = "unhandled";
  d.query.search = std::string(text::TrimSpace(q.Get("q")));
  d.query.host_id = atoiDefault(q.Get("host"), 0);
  d.query.rule_id = atoiDefault(q.Get("rule"), 0);
  d.error = std::string(q.Get("err"));
  d.notice = std::string(q.Get("ok"));
  d.filters = store::SavedFilters();

  store::AlertList list(web_.store);
  // The counts are read for every view and depend only on the time, so the host, rule and search
  // of the query do not narrow them.
  Result<std::map<std::string, int64_t>> counts = list.CountAlertsByFilter(d.now);
  if (!counts) return serverError(w, r, "count alerts", counts.error());
  d.counts = std::move(*counts);

  // One branch runs and the vectors of the other views stay empty. Any view other than "rules" and
  // "resolved", even an unknown one, falls through to the instance list. Only that list is given
  // the query; the other two ignore the filter, host, rule and search.
  if (d.query.view == "rules") {
    Result<std::vector<store::RuleAlertSummary>> rules = list.ListAlertsByRule();
    if (!rules) return serverError(w, r, "list alerts by rule", rules.error());
    d.rules = std::move(*rules);
  } else if (d.query.view == "resolved") {
    Result<std::vector<model::AlertEpisode>> episodes =
        store::AlertQueries(web_.store).ListEpisodes(kHistoryRows);
    if (!episodes) return serverError(w, r, "list episodes", episodes.error());
    d.resolved = episodeViews(*episodes);
  } else {
    Result<std::vector<model::AlertInstance>> rows = list.ListAlerts(d.query, d.now, kInstanceRows);
    if (!rows) return serverError(w, r, "list alerts", rows.error());
    d.instances = instanceViews(*rows);
  }

  // The rest of the page stays empty where it cannot be read.
  if (auto hosts = store::Hosts(web_.store).ListHosts(); hosts) d.hosts = std::move(*hosts);
  if (auto reasons = store::Lifecycle(web_.store).ListCloseReasons(); reasons) {
    d.close_reasons = std::move(*reasons);
  }
  // The silence names a rule only when the list is of one rule and no host: read just that one.
  if (d.query.host_id <= 0 && d.query.rule_id > 0) {
    if (auto rule = store::Rules(web_.store).GetRule(d.query.rule_id); rule) {
      d.rule_list.push_back(std::move(*rule));
    }
  }
  if (auto windows = store::MaintenanceWindows(web_.store).ListMaintenanceWindows(); windows) {
    for (model::MaintenanceWindow& m : *windows) {
      // Worked out before the push because the window is moved there; initializers in braces run
      // left to right, so a call placed after the move would look at a moved-from window.
      const bool active = store::WindowActiveAt(m, d.now);
      d.maintenance.push_back({std::move(m), active});
    }
  }
  // Comes after the host and rule reads because the target is drawn from those lists as well as
  // from the query.
  d.silence = silenceTargetFor(d.query, d.hosts, d.rule_list);
  web_.pages.renderPageFor(w, r, "Alerts", "alerts", "alerts_content", d);
}

// Gathers the form into one BulkAction, has the store apply it to all the ids, and turns the tally
// into a message carried by the redirect.
void AlertPages::handleBulkAction(http::ResponseWriter& w, http::Request& r) {
  if (Status st = r.ParseForm(); !st) return http::PlainError(w, 400, "bad form");
  store::BulkAction action;
  // An id that does not parse is skipped and the rest go ahead. If none parse, the form is treated
  // like one with nothing ticked.
  for (std::string_view v : r.Form().GetAll("alert")) {
    if (Result<int64_t> id = text::ParseInt64(v); id) action.instance_ids.push_back(*id);
  }
  const std::string back = safeBack(r.FormValue("back"));
  if (action.instance_ids.empty()) {
    return redirectWithError(w, r, back, "select at least one alert first");
  }
  action.action = std::string(r.FormValue("action"));
  action.by = actor(r);
  action.comment = std::string(r.FormValue("comment"));
  // Only a literal "0" turns sticky off; a form without the field gives a sticky acknowledgement,
  // as the JSON route does.
  action.sticky = r.FormValue("sticky") != "0";
  action.minutes = atoiDefault(r.FormValue("minutes"), 0);
  action.reason_code = std::string(r.FormValue("reason_code"));
  const store::BulkResult done = store::AlertList(web_.store).ApplyBulk(action, web_.clock.NowMS());
  if (done.failed == 0) {
    // A 303 makes the browser fetch the page with GET, so reloading it does not send the form
    // again.
    return http::Redirect(w, r, addQuery(back, "ok", plural(done.applied, "alert") + " updated"),
                          303);
  }
  // Only the first error is shown, which relies on ApplyBulk giving at least one whenever failed
  // is not 0. With 3 applied and 2 failed the text is "3 alerts updated, 2 failed: " and that
  // error; with none applied it is the error alone.
  std::string message = done.errors.front();
  if (done.applied > 0) {
    message = fmt::format("{} updated, {} failed: {}", plural(done.applied, "alert"), done.failed,
                          message);
  }
  redirectWithError(w, r, back, message);
}

}  // namespace quillfern::api
