// Quick silences: the form target, what a silence control covers, and its lengths.
#include "internal/server/api/silences.h"

#include <chrono>

#include "internal/platform/flag/flag.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/maintenance_windows.h"

namespace quillfern::api {

void SilenceDuration::TemplateMembers(tmpl::Members<SilenceDuration>& m) {
  m.Field("Label", &SilenceDuration::label);
  m.Field("Value", &SilenceDuration::value);
}

// The first text is shown and the second is posted as "for", so each value must be one that
// flag::ParseDuration accepts.
std::vector<SilenceDuration> silenceDurations() {
  return {{"1 hour", "1h"}, {"2 hours", "2h"}, {"8 hours", "8h"}, {"24 hours", "24h"}};
}

// A host wins over a rule when the query has both: host 7 with rule 3 gives kind "host". If host 7
// is not in the list, both the value and the wording are "7".
silenceTarget silenceTargetFor(const AlertListQuery& q, const std::vector<model::Host>& hosts,
                               const std::vector<model::AlertRule>& rules) {
  silenceTarget t;
  if (q.host_id > 0) {
    t.kind = "host";
    t.value = std::to_string(q.host_id);
    for (const model::Host& h : hosts) {
      if (h.id != q.host_id) continue;
      t.value = h.hostname;
      break;
    }
    t.what = t.value;
    return t;
  }
  if (q.rule_id < 1) {
    t.kind = "all";
    t.what = "every alert on every host";
    // The search is looked at before the saved filter, so a query with both gets only the search
    // note. Either way the target stays "all", and the note warns that the silence is wider than
    // the rows on show.
    if (!q.search.empty()) {
      t.note =
          "Maintenance matches hosts, tags and rules — not a search — so this silences the whole "
          "fleet, not the " +
          Quote(q.search) + " rows below. Filter to one host or one rule for a narrower silence.";
    } else if (q.filter.empty() || q.filter == "all" || q.filter == "unhandled") {
      t.note =
          "Including hosts that are quiet right now, and anything that starts alerting while "
          "the silence lasts.";
    } else {
      t.note = "The " + q.filter +
               " filter narrows the list, not the silence: this covers every alert on every host.";
    }
    return t;
  }
  t.kind = "rule";
  // The value stays the id and only the wording takes the name: rule 3 called "Disk full" gives
  // "3" and "the rule Disk full".
  t.value = std::to_string(q.rule_id);
  std::string name = t.value;
  for (const model::AlertRule& rule : rules) {
    if (rule.id != q.rule_id) continue;
    name = rule.name;
    break;
  }
  t.what = "the rule " + name;
  return t;
}

void SilenceRoutes::Register(Routes& routes) {
  routes.Guarded("POST /maintenance/quick", auth::kOperator, kFormBody,
                 member(this, &SilenceRoutes::handleQuickSilence));
}

void SilenceRoutes::handleQuickSilence(http::ResponseWriter& w, http::Request& r) {
  // Read first because every outcome below, failure or success, redirects there.
  const std::string back = safeBack(r.FormValue("back"));
  Result<std::chrono::nanoseconds> length =
      flag::ParseDuration(text::TrimSpace(r.FormValue("for")));
  // This refuses only text that can't be parsed as a duration; a failure to make the silence comes
  // back from the store with its own text.
  if (!length) return redirectWithError(w, r, back, "that is not a length of time");
  store::SilenceOptions opts;
  opts.matcher_kind = std::string(text::TrimSpace(r.FormValue("kind")));
  opts.matcher_value = std::string(text::TrimSpace(r.FormValue("value")));
  opts.duration = *length;
  opts.by = actor(r);
  opts.comment = std::string(text::TrimSpace(r.FormValue("comment")));
  Result<model::MaintenanceWindow> made = store::MaintenanceWindows(web_.store).Silence(opts);
  if (!made) return redirectWithError(w, r, back, made.error().text());
  // A 303 makes the browser fetch the page with GET, so reloading it does not post the silence
  // again.
  http::Redirect(w, r, addQuery(back, "ok", made->name), 303);
}

}  // namespace quillfern::api
