// The fleet's pages: the host list ("/hosts") with search, status filter, sorting and pages;
// adding a host ("/hosts/new"), which shows its agent key and install command once; the form
// targets that switch a host's monitoring and delete it, also under the older "/servers/"
// addresses; and the fleet overview ("/") with its JSON twin "/api/v1/overview".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/model/host.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/overview.h"
#include "internal/server/store/series.h"

namespace quillfern::model {

// Host, APIKey.
void TemplateMembers(tmpl::Members<CreatedHost>& m);

}  // namespace quillfern::model

namespace quillfern::store {

// Filter, Sort, Desc, Status.
void TemplateMembers(tmpl::Members<HostQuery>& m);
// HostID, Hostname, Mount, Device, FSType, UsedBytes, TotalBytes, UsagePct, GrowthBytesPerDay,
// HoursToFull, HasHoursToFull.
void TemplateMembers(tmpl::Members<Volume>& m);
// The volume's members, FreeBytes and Urgency.
void TemplateMembers(tmpl::Members<FillingVolume>& m);
// Status, Count, Delta, HasDelta.
void TemplateMembers(tmpl::Members<StatusCount>& m);
// Host, DownSinceMS, LastGoodMS, ParentName, IsUnreachable.
void TemplateMembers(tmpl::Members<DownHost>& m);
// CPUPct, MemPct, DiskPct, Reporting, CPUHot, MemHot, DiskHot.
void TemplateMembers(tmpl::Members<FleetVitals>& m);
// TotalHosts, Status, Down, TopCPU, TopMemory, TopVolumes, Vitals, GeneratedAt, QueryMS, and
// OpenAlertCount (the length of the open alerts).
void TemplateMembers(tmpl::Members<Overview>& m);

}  // namespace quillfern::store

namespace quillfern::api {

// The host list's page sizes, in the order offered; the last is the default.
inline constexpr int64_t kHostPageSizes[] = {10, 20, 50, 100};
// Where the install command downloads the agent's installer from.
inline constexpr std::string_view kAgentReleaseBase = "https://releases.quillfern.io/agent/latest";

// The rows per page that a "per" value asks for: one of kHostPageSizes, else 100.
int64_t pageSize(std::string_view text);
// "never" for a host that never reported, else relTime of its last check-in.
std::string lastSeenStr(const model::Host& h, int64_t now_ms);

// One row of the host list: Host, LastSeenStr, Stale, HasLoad (a one-minute load is known).
struct HostView {
  model::Host host;
  std::string last_seen_str;
  bool stale = false;
  static void TemplateMembers(tmpl::Members<HostView>& m);
};

// One choice of rows per page: N, Link, Current.
struct PageSizeOption {
  int64_t n = 0;
  std::string link;
  bool current = false;
  static void TemplateMembers(tmpl::Members<PageSizeOption>& m);
};

// "hosts_content": Hosts, Query, Now, Total, Matched, Page, Pages, PerPage, From, To,
// ShowPager, PrevLink, NextLink, and the methods Count (status), PageSizes, SortLink (key),
// SortMark (key).
struct HostListData {
  std::vector<HostView> hosts;  // the rows of the current page
  store::HostQuery query;
  int64_t now = 0;
  int64_t total = 0;                      // machines with monitoring on, whatever the filter
  std::map<std::string, int64_t> counts;  // matched hosts per derived status
  int64_t matched = 0;
  int64_t page = 1;
  int64_t pages = 1;
  int64_t per_page = 100;
  int64_t from = 0;  // position of the first row shown (from 1); 0 when nothing matched
  int64_t to = 0;
  bool show_pager = false;
  std::string prev_link;
  std::string next_link;

  int64_t Count(std::string_view status) const;
  // The list's address for page p with the search, status, sort, direction and rows per page
  // (left out when 100) as they are, keys in alphabetical order; "/hosts" without any.
  std::string pageLink(int64_t p) const;
  std::vector<PageSizeOption> PageSizes() const;
  // The list sorted by key, keeping search and status; descending only when key is the current
  // ascending sort.
  std::string SortLink(std::string_view key) const;
  // " ↓" or " ↑" on the current sort's header, else empty.
  std::string SortMark(std::string_view key) const;
  static void TemplateMembers(tmpl::Members<HostListData>& m);
};

// "new_server_content": Created, BaseURL, FleetEnrolment, Error, ReleaseBase.
struct NewServerData {
  std::optional<model::CreatedHost> created;
  std::string base_url;
  bool fleet_enrolment = false;
  std::string error;
  static void TemplateMembers(tmpl::Members<NewServerData>& m);
};

// "overview_content": Overview, Filling, Now, and the methods FillHorizonDays, StatusLink
// (status), StatusLabel (status).
struct OverviewData {
  store::Overview overview;
  std::vector<store::FillingVolume> filling;  // the volumes filling soonest
  int64_t now = 0;

  static int64_t FillHorizonDays() { return 14; }
  // "/hosts?sort=status&status=" and the status, query-escaped.
  static std::string StatusLink(std::string_view status);
  // "no data" for "no_data", any other status as it is.
  static std::string StatusLabel(std::string_view status);
  static void TemplateMembers(tmpl::Members<OverviewData>& m);
};

// The routes of the host pages and the overview. Safe from any number of request threads.
class HostPages : public RouteModule {
 public:
  explicit HostPages(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  void handleHostList(http::ResponseWriter& w, http::Request& r);
  void handleNewServerGET(http::ResponseWriter& w, http::Request& r);
  void handleNewServerPOST(http::ResponseWriter& w, http::Request& r);
  void handleSetMonitoringWeb(http::ResponseWriter& w, http::Request& r);
  void handleDeleteServerWeb(http::ResponseWriter& w, http::Request& r);
  void handleOverview(http::ResponseWriter& w, http::Request& r);
  void handleOverviewAPI(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
