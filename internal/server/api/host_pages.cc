// The host list, the add-host page, the monitoring and delete forms, and the fleet overview.
#include "internal/server/api/host_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/funcs.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/settings.h"

namespace quillfern::model {

// A free function in the namespace of its type, where argument-dependent lookup can find it
// through Members<CreatedHost>. The store types below follow the same pattern, while the page
// types in api carry a static member instead.
void TemplateMembers(tmpl::Members<CreatedHost>& m) {
  m.Field("Host", &CreatedHost::host);
  m.Field("APIKey", &CreatedHost::api_key);
}

}  // namespace quillfern::model

namespace quillfern::store {

void TemplateMembers(tmpl::Members<HostQuery>& m) {
  m.Field("Filter", &HostQuery::filter);
  m.Field("Sort", &HostQuery::sort);
  m.Field("Desc", &HostQuery::desc);
  m.Field("Status", &HostQuery::status);
}

namespace {

// Shared by Volume and FillingVolume so that both offer templates the same names. V must be Volume
// or derive from it, because the pointers are to members of Volume.
template <class V>
void volumeMembers(tmpl::Members<V>& m) {
  m.Field("HostID", &Volume::host_id);
  m.Field("Hostname", &Volume::hostname);
  m.Field("Mount", &Volume::mount);
  m.Field("Device", &Volume::device);
  m.Field("FSType", &Volume::fstype);
  m.Field("UsedBytes", &Volume::used_bytes);
  m.Field("TotalBytes", &Volume::total_bytes);
  m.Field("UsagePct", &Volume::usage_pct);
  m.Field("InodesFreePct", &Volume::inodes_free_pct);
  m.Field("GrowthBytesPerDay", &Volume::growth_bytes_per_day);
  m.Field("HoursToFull", &Volume::hours_to_full);
  // hours_to_full is optional; a template asks this before using HoursToFull.
  m.Method("HasHoursToFull", [](const V& v) { return v.hours_to_full.has_value(); });
}

}  // namespace

void TemplateMembers(tmpl::Members<Volume>& m) { volumeMembers(m); }

// The shared volume members come first, then the two that just a filling volume has.
void TemplateMembers(tmpl::Members<FillingVolume>& m) {
  volumeMembers(m);
  m.Field("FreeBytes", &FillingVolume::free_bytes);
  m.Method("Urgency", &FillingVolume::Urgency);
}

void TemplateMembers(tmpl::Members<StatusCount>& m) {
  m.Field("Status", &StatusCount::status);
  m.Field("Count", &StatusCount::count);
  m.Field("Delta", &StatusCount::delta);
  m.Field("HasDelta", &StatusCount::has_delta);
}

void TemplateMembers(tmpl::Members<DownHost>& m) {
  m.Field("Host", &DownHost::host);
  m.Field("DownSinceMS", &DownHost::down_since_ms);
  m.Field("LastGoodMS", &DownHost::last_good_ms);
  m.Field("ParentName", &DownHost::parent_name);
  m.Field("IsUnreachable", &DownHost::is_unreachable);
}

void TemplateMembers(tmpl::Members<FleetVitals>& m) {
  m.Field("CPUPct", &FleetVitals::cpu_pct);
  m.Field("MemPct", &FleetVitals::mem_pct);
  m.Field("DiskPct", &FleetVitals::disk_pct);
  m.Field("Reporting", &FleetVitals::reporting);
  m.Field("CPUHot", &FleetVitals::cpu_hot);
  m.Field("MemHot", &FleetVitals::mem_hot);
  m.Field("DiskHot", &FleetVitals::disk_hot);
}

void TemplateMembers(tmpl::Members<Overview>& m) {
  m.Field("TotalHosts", &Overview::total_hosts);
  m.Field("Status", &Overview::status);
  m.Field("Down", &Overview::down);
  m.Field("TopCPU", &Overview::top_cpu);
  m.Field("TopMemory", &Overview::top_memory);
  m.Field("TopVolumes", &Overview::top_volumes);
  m.Field("Vitals", &Overview::vitals);
  m.Field("GeneratedAt", &Overview::generated_at);
  m.Field("QueryMS", &Overview::query_ms);
  // Gives templates the number of open alerts as a signed integer, not the list itself.
  m.Method("OpenAlertCount",
           [](const Overview& o) { return static_cast<int64_t>(o.open_alerts.size()); });
}

}  // namespace quillfern::store

namespace quillfern::api {
namespace {

// Base of every list link built here, and the place the monitoring form returns to.
constexpr std::string_view kHostsPage = "/hosts";
constexpr int64_t kDefaultPageSize = 100;
constexpr int64_t kSmallestPageSize = 10;
// The page's top lists: 1 to 50 rows, else 10.
constexpr int64_t kPageTopMax = 50;
// Replaces a top count outside the allowed range; it is not a clamp, so 51 gives 10 rows, not 50.
constexpr int64_t kDefaultTopN = 10;
constexpr int64_t kFillingListLength = 8;
// 336 hours: a volume expected to fill later than that is outside what the overview asks for.
constexpr double kFillingHorizonHours = 14 * 24;

constexpr std::string_view kHostnameRequired = "Hostname is required";
constexpr std::string_view kCreateFailed = "Could not create server — hostname may already exist";

// The query of the list's state with per rows per page.
http::Values listQuery(const HostListData& d, int64_t per) {
  // Values that are empty or equal to the default are left out, which keeps links short. The page
  // number is not part of this state: pageLink adds it, and PageSizes leaves it off.
  http::Values v;
  if (!d.query.filter.empty()) v.Set("q", d.query.filter);
  if (!d.query.status.empty()) v.Set("status", d.query.status);
  if (!d.query.sort.empty()) v.Set("sort", d.query.sort);
  if (d.query.desc) v.Set("dir", "desc");
  if (per != kDefaultPageSize) v.Set("per", std::to_string(per));
  return v;
}

// Avoids a dangling "?" when there is nothing to encode.
std::string withQuery(std::string_view path, const http::Values& v) {
  if (v.empty()) return std::string(path);
  return std::string(path) + "?" + v.Encode();
}

}  // namespace

// Accepts just the sizes in kHostPageSizes, after trimming spaces. Anything else gives 100 and is
// not rounded to a nearby size, so a hand-edited URL cannot ask for an arbitrary number of rows.
int64_t pageSize(std::string_view text) {
  Result<int64_t> n = text::ParseInt64(text::TrimSpace(text));
  if (n && std::ranges::find(kHostPageSizes, *n) != std::end(kHostPageSizes)) return *n;
  return kDefaultPageSize;
}

// A host without a last_seen value reads "never"; otherwise the text is relative to now_ms, which
// callers take from the request's single clock reading.
std::string lastSeenStr(const model::Host& h, int64_t now_ms) {
  return h.last_seen ? relTime(*h.last_seen, now_ms) : "never";
}

void HostView::TemplateMembers(tmpl::Members<HostView>& m) {
  m.Field("Host", &HostView::host);
  m.Field("LastSeenStr", &HostView::last_seen_str);
  m.Field("Stale", &HostView::stale);
  m.Method("HasLoad", [](const HostView& v) { return v.host.last_load_1.has_value(); });
}

void PageSizeOption::TemplateMembers(tmpl::Members<PageSizeOption>& m) {
  m.Field("N", &PageSizeOption::n);
  m.Field("Link", &PageSizeOption::link);
  m.Field("Current", &PageSizeOption::current);
}

// Looks the status up without inserting it. A status that no matched host has is missing from the
// map and counts as 0.
int64_t HostListData::Count(std::string_view status) const {
  auto it = counts.find(std::string(status));
  return it != counts.end() ? it->second : 0;
}

// Page 1 is written without a "page" value, since the list handler reads a missing one as 1. With
// the size at 100 and page 3, the link has page=3 and no "per".
std::string HostListData::pageLink(int64_t p) const {
  http::Values v = listQuery(*this, per_page);
  if (p > 1) v.Set("page", std::to_string(p));
  return withQuery(kHostsPage, v);
}

// One link for each allowed size, with the current one marked. The links omit the page number:
// page 5 at one size would show different rows, or be past the end, at another.
std::vector<PageSizeOption> HostListData::PageSizes() const {
  std::vector<PageSizeOption> out;
  for (int64_t n : kHostPageSizes) {
    out.push_back({n, withQuery(kHostsPage, listQuery(*this, n)), n == per_page});
  }
  return out;
}

// Choosing the current column while it ascends adds dir=desc; choosing it again leaves dir out,
// which means ascending. A different column therefore starts ascending. The page number is dropped
// because the new order puts other rows on each page.
std::string HostListData::SortLink(std::string_view key) const {
  http::Values v;
  if (!query.filter.empty()) v.Set("q", query.filter);
  if (!query.status.empty()) v.Set("status", query.status);
  v.Set("sort", key);
  if (key == query.sort && !query.desc) v.Set("dir", "desc");
  return withQuery(kHostsPage, v);
}

// The arrow shows the present direction, up for ascending and down for descending, with a leading
// space to set it off from the column title. Other columns get no mark.
std::string HostListData::SortMark(std::string_view key) const {
  if (key != query.sort) return "";
  return query.desc ? " \u2193" : " \u2191";
}

void HostListData::TemplateMembers(tmpl::Members<HostListData>& m) {
  m.Field("Hosts", &HostListData::hosts);
  m.Field("Query", &HostListData::query);
  m.Field("Now", &HostListData::now);
  m.Field("Total", &HostListData::total);
  m.Field("Matched", &HostListData::matched);
  m.Field("Page", &HostListData::page);
  m.Field("Pages", &HostListData::pages);
  m.Field("PerPage", &HostListData::per_page);
  m.Field("From", &HostListData::from);
  m.Field("To", &HostListData::to);
  m.Field("ShowPager", &HostListData::show_pager);
  m.Field("PrevLink", &HostListData::prev_link);
  m.Field("NextLink", &HostListData::next_link);
  m.Method("Count", &HostListData::Count);
  m.Method("PageSizes", &HostListData::PageSizes);
  m.Method("SortLink", &HostListData::SortLink);
  m.Method("SortMark", &HostListData::SortMark);
}

void NewServerData::TemplateMembers(tmpl::Members<NewServerData>& m) {
  m.Field("Created", &NewServerData::created);
  m.Field("BaseURL", &NewServerData::base_url);
  m.Field("FleetEnrolment", &NewServerData::fleet_enrolment);
  m.Field("Error", &NewServerData::error);
  // A constant exposed as a method, so the data struct needs no field for it.
  m.Method("ReleaseBase", [](const NewServerData&) { return std::string(kAgentReleaseBase); });
}

// For "down" this gives "/hosts?sort=status&status=down", which handleHostList reads back as its
// filter and sort.
std::string OverviewData::StatusLink(std::string_view status) {
  http::Values v;
  v.Set("sort", "status");
  v.Set("status", status);
  return withQuery(kHostsPage, v);
}

// Only the display text changes; links must keep the underscore form, so StatusLink takes the raw
// status.
std::string OverviewData::StatusLabel(std::string_view status) {
  return status == "no_data" ? "no data" : std::string(status);
}

void OverviewData::TemplateMembers(tmpl::Members<OverviewData>& m) {
  m.Field("Overview", &OverviewData::overview);
  m.Field("Filling", &OverviewData::filling);
  m.Field("Now", &OverviewData::now);
  // These helpers are static, so lambdas taking the data object adapt them to the form the
  // template methods use.
  m.Method("FillHorizonDays", [](const OverviewData&) { return FillHorizonDays(); });
  m.Method("StatusLink", [](const OverviewData&, std::string_view s) { return StatusLink(s); });
  m.Method("StatusLabel", [](const OverviewData&, std::string_view s) { return StatusLabel(s); });
}

void HostPages::Register(Routes& routes) {
  // In registration order.
  static constexpr GuardedRoute<HostPages> kRoutes[] = {
      {"GET /{$}", auth::kViewer, kNoBody, &HostPages::handleOverview},
      {"GET /api/v1/overview", auth::kViewer, kNoBody, &HostPages::handleOverviewAPI},
      {"GET /hosts", auth::kViewer, kNoBody, &HostPages::handleHostList},
      {"GET /hosts/new", auth::kEditor, kNoBody, &HostPages::handleNewServerGET},
      {"POST /hosts/new", auth::kEditor, kFormBody, &HostPages::handleNewServerPOST},
      {"POST /servers/new", auth::kEditor, kFormBody, &HostPages::handleNewServerPOST},
      {"POST /hosts/{id}/monitoring", auth::kEditor, kFormBody, &HostPages::handleSetMonitoringWeb},
      {"POST /hosts/{id}/delete", auth::kEditor, kFormBody, &HostPages::handleDeleteServerWeb},
      {"POST /servers/{id}/delete", auth::kEditor, kFormBody, &HostPages::handleDeleteServerWeb},
  };
  // Reading needs the viewer role; the add form and each change need the editor role. The
  // /servers/ paths share handlers with their /hosts/ counterparts, so a change to either handler
  // affects both paths.
  RegisterGuarded(routes, this, kRoutes);
}

// Loads every matching host, then cuts one page out of the result in memory. Matching, counting
// and paging thus work on the same snapshot, at the cost of reading all matches for each request.
void HostPages::handleHostList(http::ResponseWriter& w, http::Request& r) {
  const http::Values& q = r.Query();
  HostListData d;
  d.query.filter = std::string(text::TrimSpace(q.Get("q")));
  d.query.sort = std::string(q.Get("sort"));
  // Text that is not a known sort key falls back to status and never reaches the query.
  if (!store::ValidHostSort(d.query.sort)) d.query.sort = "status";
  d.query.desc = q.Get("dir") == "desc";
  d.query.status = std::string(text::TrimSpace(q.Get("status")));
  d.query.kinds = {std::string(model::kKindMachine)};
  d.now = web_.clock.NowMS();

  store::Hosts hosts(web_.store);
  Result<std::vector<model::Host>> matched = hosts.ListHostsFiltered(d.query, d.now);
  if (!matched) return serverError(w, r, "host list", matched.error());
  d.matched = static_cast<int64_t>(matched->size());
  Result<int64_t> total = hosts.CountHosts();
  // The total is a side figure, so a failed count falls back to the matched number and the list
  // still appears.
  d.total = total ? *total : d.matched;
  // Must run before the paging loop, which moves hosts out of the vector. The tally covers all
  // matched rows, not just those on the page.
  for (const model::Host& h : *matched) ++d.counts[h.status];

  d.per_page = pageSize(q.Get("per"));
  // Rounds up, and yields one page even for an empty list. With 250 matches at 100 per page, (250
  // + 99) / 100 gives 3.
  d.pages = std::max<int64_t>(1, (d.matched + d.per_page - 1) / d.per_page);
  Result<int64_t> page = text::ParseInt64(q.Get("page"));
  // Text that does not parse, and anything below 2, means page 1; a number past the end means the
  // last page. In the 250-row example page 9 becomes 3, so first is 200, last is min(250, 300) =
  // 250, and the page shows rows 201 to 250.
  d.page = page && *page >= 2 ? std::min(*page, d.pages) : 1;
  const int64_t first = (d.page - 1) * d.per_page;
  const int64_t last = std::min(d.matched, d.page * d.per_page);
  // The shown range counts from 1; an empty list reads 0 to 0.
  d.from = d.matched > 0 ? first + 1 : 0;
  d.to = last;
  for (int64_t i = first; i < last; ++i) {
    model::Host& h = (*matched)[static_cast<size_t>(i)];
    HostView v;
    // Both values are taken from h before the move below empties it.
    v.last_seen_str = lastSeenStr(h, d.now);
    v.stale = h.IsStale(d.now);
    v.host = std::move(h);
    d.hosts.push_back(std::move(v));
  }
  // Depends on the smallest size, not the current one: 11 hosts fit on one page of 100, but the
  // size choice still matters to them.
  d.show_pager = d.matched > kSmallestPageSize;
  // Each link stays empty at its end of the list, which is how the template can tell there is
  // nowhere to go.
  if (d.page > 1) d.prev_link = d.pageLink(d.page - 1);
  if (d.page < d.pages) d.next_link = d.pageLink(d.page + 1);
  web_.pages.renderPageFor(w, r, "Hosts", "hosts", "hosts_content", d);
}

// The blank form: neither a created host nor an error is set. Its template is the one the POST
// handler renders with a result.
void HostPages::handleNewServerGET(http::ResponseWriter& w, http::Request& r) {
  NewServerData d;
  d.base_url = web_.pages.agentBaseURL(r);
  web_.pages.renderPageFor(w, r, "Add Server", "hosts", "new_server_content", d);
}

// Renders the same page with one of two outcomes: an error text, or the created host with its key.
// Store errors are not shown in detail; the user gets one general message.
void HostPages::handleNewServerPOST(http::ResponseWriter& w, http::Request& r) {
  NewServerData d;
  d.base_url = web_.pages.agentBaseURL(r);
  const std::string_view hostname = r.FormValue("hostname");
  if (hostname.empty()) {
    d.error = std::string(kHostnameRequired);
  } else if (Result<model::CreatedHost> created = store::Hosts(web_.store).CreateHost(hostname);
             !created) {
    d.error = std::string(kCreateFailed);
  } else {
    d.created = std::move(*created);
    if (Result<store::Settings> s = store::StoredSettings(web_.store).LoadSettings(); s) {
      // True when automatic registration is on and an enrollment token is set; either alone is not
      // enough. The host already exists by now, so a failed settings read just leaves the default
      // and does not turn the answer into an error.
      d.fleet_enrolment = s->Bool("auto_register") && !s->Str("enrollment_token").empty();
    }
  }
  // The page itself, not a redirect: the plain agent key exists only in this answer.
  web_.pages.renderPageFor(w, r, "Add Server", "hosts", "new_server_content", d);
}

void HostPages::handleSetMonitoringWeb(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::Redirect(w, r, kHostsPage, 303);
  // Anything but "1", a missing field included, switches monitoring off, so the form has to send
  // the value explicitly to switch it on.
  const bool on = r.FormValue("enabled") == "1";
  if (Status st = store::Hosts(web_.store).SetMonitoringEnabled(*id, on); !st) {
    return redirectWithError(w, r, kHostsPage, st.error().text());
  }
  // Status 303 makes the browser follow with a GET, so reloading the list does not post the form
  // again.
  http::Redirect(w, r, kHostsPage, 303);
}

// Unlike the monitoring form, an id that does not parse is answered with 400, and the way back
// leads to the overview instead of the list.
void HostPages::handleDeleteServerWeb(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  // The form reports no failure; the log keeps it.
  if (Status st = store::Hosts(web_.store).DeleteHost(*id); !st) {
    diag::Logf("quillfern-server: delete host {}: {}", *id, st.error().text());
  }
  http::Redirect(w, r, "/", 303);
}

// The main overview is required and its failure ends the request. The filling list is extra: if it
// cannot be read, the log records why and the page appears without it.
void HostPages::handleOverview(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> n = text::ParseInt64(r.Query().Get("n"));
  const int64_t top = n && *n >= 1 && *n <= kPageTopMax ? *n : kDefaultTopN;
  OverviewData d;
  d.now = web_.clock.NowMS();
  Result<store::Overview> o = store::Overviews(web_.store).LoadOverview(d.now, {.top_n = top});
  if (!o) return serverError(w, r, "overview", o.error());
  d.overview = std::move(*o);
  Result<std::vector<store::FillingVolume>> filling =
      store::SeriesRegistry(web_.store).FillingSoonest(kFillingListLength, kFillingHorizonHours);
  if (filling) {
    d.filling = std::move(*filling);
  } else {
    diag::Logf("quillfern-server: filling volumes: {}", filling.error().text());
  }
  web_.pages.renderPageFor(w, r, "Overview", "overview", "overview_content", d);
}

// The JSON counterpart of the overview page. It carries the store's overview alone, without the
// list of filling volumes.
void HostPages::handleOverviewAPI(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> n = text::ParseInt64(r.Query().Get("n"));
  // A missing or unparsable n is passed as 0.
  Result<store::Overview> o =
      store::Overviews(web_.store).LoadOverview(web_.clock.NowMS(), {.top_n = n ? *n : 0});
  if (!o) return serverError(w, r, "overview", o.error());
  writeJSON(w, 200, *o);
}

}  // namespace quillfern::api
