// The alert engine's operations that the server core and the page frame call: the open-alert
// count of the page frame, the per-host open counts in host_current, host parents, and the row
// counts of the tables diagnostics may count.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The alert operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Alerts {
 public:
  explicit Alerts(Store& s) : s_(s) {}

  // Instances whose state is not "ok" and that are not closed; 0 when it cannot be read.
  int64_t CountOpenAlerts();
  // Sets open_crit (open instances in "critical" or "unreachable") and open_warn ("warning" or
  // "no_data") of the hosts' host_current rows; every row when host_ids is empty.
  Status RefreshHostAlertCounts(const std::vector<int64_t>& host_ids);
  // Replaces the host's parents in one transaction and sets host.parent_host_id to the first
  // (NULL for none). Errors: "a host cannot be its own parent", "add parent <id>: <cause>".
  Status SetHostParents(int64_t host_id, const std::vector<int64_t>& parent_ids);
  // The number of rows of one of countableTables(); "\"<name>\" is not a table this counts"
  // otherwise.
  Result<int64_t> CountRows(std::string_view table);

 private:
  Store& s_;
};

// The eleven tables whose rows CountRows may count; built once, read-only afterwards.
const std::set<std::string, std::less<>>& countableTables();

}  // namespace quillfern::store
