// The alert list: firing instances narrowed by one of six saved filters, a host, a rule and a
// search text; the count of each saved filter; the open instances summed up per rule; and the
// bulk actions, which apply one lifecycle action to many instances, each on its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/alert.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// What the alerts page asks for.
struct AlertQuery {
  std::string view;     // "instances", "rules" or "resolved"; not read by the store
  std::string filter;   // a saved filter's key; an unknown word lists like "all"
  int64_t host_id = 0;  // only this host's instances when above 0
  int64_t rule_id = 0;  // only this rule's instances when above 0
  std::string search;   // matched against host name, rule name and entity label
};

// One saved filter of the alerts page.
struct SavedFilter {
  std::string key;
  std::string label;
  std::string description;
};

// The six saved filters in their fixed order, which is also the order of the page's chips:
// "unhandled", "all", "acked", "snoozed", "flapping", "muted".
const std::vector<SavedFilter>& SavedFilters();

// One rule with open instances.
struct RuleAlertSummary {
  int64_t rule_id = 0;
  std::string rule_name;
  std::string metric;
  bool enabled = false;
  int64_t critical = 0;  // open in state "critical" or "unreachable"
  int64_t warning = 0;
  int64_t no_data = 0;
  int64_t acked = 0;        // open with an acknowledgement time
  int64_t total = 0;        // every open instance, "pending" ones included
  std::string worst_state;  // "critical", "warning", "no_data", else "ok"
  int64_t oldest_ms = 0;    // the earliest fired time among them
};

// One bulk request.
struct BulkAction {
  std::vector<int64_t> instance_ids;
  std::string action;  // "ack", "snooze" or "close"
  std::string by;
  std::string comment;
  bool sticky = true;
  int64_t minutes = 0;  // of a snooze; 60 when 0 or below
  std::string reason_code;
};

// What a bulk request did: one error per failed id, "alert %d: %v", in the order of the ids.
struct BulkResult {
  int64_t applied = 0;
  int64_t failed = 0;
  std::vector<std::string> errors;
};

// The alert list reads and the bulk actions. A view over the Store: cheap to make, as
// thread-safe as the Store, which must outlive it. The reads run on reader connections.
class AlertList {
 public:
  explicit AlertList(Store& s) : s_(s) {}

  // The instances that match q at now_ms (snoozes are compared with it), with their display
  // fields: worst state first (SeverityRank), then the longest firing. When more match than
  // limit (1 to 1000, else 300), the rows kept are the first in that order. Empty when none.
  Result<std::vector<model::AlertInstance>> ListAlerts(const AlertQuery& q, int64_t now_ms,
                                                       int64_t limit);
  // The number of rows each saved filter lists alone (no host, rule or search), at most 1000
  // each. The first failing read ends it.
  Result<std::map<std::string, int64_t>> CountAlertsByFilter(int64_t now_ms);
  // One row per rule with open instances: worst state first, then the most instances.
  Result<std::vector<RuleAlertSummary>> ListAlertsByRule();
  // Applies the action to each id on its own, so the ids done before a failure stay done: "ack"
  // acknowledges (no expiry), "snooze" snoozes until now_ms plus the minutes with the comment as
  // its reason, "close" closes with the reason code under the reason's own guard; any other
  // action fails each id with "unknown bulk action %q".
  BulkResult ApplyBulk(const BulkAction& action, int64_t now_ms);

 private:
  Store& s_;
};

}  // namespace quillfern::store
