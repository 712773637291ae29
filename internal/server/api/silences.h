// Quick silences: one click stops notifications for a host, a rule or the whole fleet from now
// on for a fixed number of hours, as a "suppress_notify" maintenance window (the one-click
// silence of the store); the alerts keep being evaluated and shown. The form target
// "/maintenance/quick", what a silence control covers, and the lengths it offers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/model/host.h"
#include "internal/server/model/rule.h"
#include "internal/server/store/alert_list.h"

namespace quillfern::api {

// What a silence control silences: the maintenance matcher kind ("host", "rule" or "all") and
// value (a host name, a rule id in decimal, or empty), the words after "Stop paging for", and a
// warning sentence (empty when none).
struct silenceTarget {
  std::string kind;
  std::string value;
  std::string what;
  std::string note;
  // Kind, Value, What, Note.
  static void TemplateMembers(tmpl::Members<silenceTarget>& m);
};

// The alert list's query, of which a silence reads the host, rule, search and saved filter.
using AlertListQuery = store::AlertQuery;

// What the alert list's silence control covers: the host of host_id (named from hosts, else
// by its id) when above 0; else every alert, with a note on the search or the saved filter,
// when rule_id is below 1; else the rule (named from rules, else by its id).
silenceTarget silenceTargetFor(const AlertListQuery& q, const std::vector<model::Host>& hosts,
                               const std::vector<model::AlertRule>& rules);

// One length a silence control offers: Label, Value (the form's "for").
struct SilenceDuration {
  std::string label;
  std::string value;
  static void TemplateMembers(tmpl::Members<SilenceDuration>& m);
};

// A fresh copy of the lengths, in order: 1, 2, 8 and 24 hours. The pages that show the
// "silence_control" template give it these as Durations.
std::vector<SilenceDuration> silenceDurations();

// POST "/maintenance/quick" (operator).
class SilenceRoutes : public RouteModule {
 public:
  explicit SilenceRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // Reads "for" as a length of time and makes the silence of "kind", "value" and "comment"
  // (each trimmed) by the caller; returns to "back" (safeBack) with "ok" and the window's name,
  // or with "err" and what went wrong ("that is not a length of time", or the silence's
  // failure).
  void handleQuickSilence(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
