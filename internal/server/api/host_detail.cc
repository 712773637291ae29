// The host page: its data, the range presets, the refresh period, and the page's handler.
#include "internal/server/api/host_detail.h"

#include <algorithm>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/host_pages.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/lifecycle.h"
#include "internal/server/store/maintenance_windows.h"
#include "internal/server/store/queries.h"

namespace quillfern::api {
namespace {

// Bounds in seconds for parseRefresh: the default replaces text that gives no usable number, while
// the other two clamp a positive one.
constexpr int64_t kDefaultRefreshSec = 30;
constexpr int64_t kShortestRefreshSec = 10;
constexpr int64_t kLongestRefreshSec = 3600;

}  // namespace

// Each string is the name a template uses for the member, so renaming one here without changing
// the template breaks that lookup.
void rangeOption::TemplateMembers(tmpl::Members<rangeOption>& m) {
  m.Field("Label", &rangeOption::label);
  m.Field("Expr", &rangeOption::expr);
  m.Field("Active", &rangeOption::active);
}

std::vector<rangeOption> rangeOptions(const TimeRange& window) {
  // Marking a preset compares expression text, not length of time. A window held as from "now-6h"
  // to "now" marks 6h, but one held as "now-60m" marks nothing, though it spans the same hour as
  // "now-1h". At most one preset can match, since the expressions differ.
  static constexpr std::pair<std::string_view, std::string_view> kPresets[] = {
      {"30m", "now-30m"}, {"1h", "now-1h"}, {"6h", "now-6h"},
      {"24h", "now-24h"}, {"7d", "now-7d"}, {"30d", "now-30d"},
  };
  std::vector<rangeOption> out;
  for (const auto& [label, expr] : kPresets) {
    out.push_back({std::string(label), std::string(expr),
                   window.from_expr == expr && window.to_expr == "now"});
  }
  return out;
}

int64_t parseRefresh(std::string_view text) {
  Result<int64_t> n = text::ParseInt64(text);
  // A number too large for int64_t fails to parse, so it gives 30 and not the upper limit; 7200
  // does parse and is cut to 3600.
  if (!n || *n < 0) return kDefaultRefreshSec;
  // Must come before the lower bound, which would otherwise turn 0 (refresh off) into 10.
  if (*n == 0) return 0;
  if (*n < kShortestRefreshSec) return kShortestRefreshSec;
  return std::min(*n, kLongestRefreshSec);
}

namespace {

// "/hosts/{id}?" and the encoded query of the window and the non-empty tab and highlight.
std::string hostLink(int64_t id, std::string_view from, std::string_view to, std::string_view tab,
                     std::string_view highlight) {
  http::Values v;
  v.Set("from", from);
  v.Set("to", to);
  // Empty values are left out of the link, so a plain host page carries just from and to.
  if (!tab.empty()) v.Set("tab", tab);
  if (!highlight.empty()) v.Set("highlight", highlight);
  return "/hosts/" + std::to_string(id) + "?" + v.Encode();
}

}  // namespace

// Uses the arguments in place of the page's own tab and highlight; the mount travels as the
// "highlight" value. The window goes in as its expressions, so a relative range stays relative
// when the link is opened later.
std::string hostDetailData::DetailLink(std::string_view which_tab, std::string_view mount) const {
  return hostLink(host.id, range.from_expr, range.to_expr, which_tab, mount);
}

// The end is fixed to "now", so following a preset from a window that ended in the past also moves
// its end to the present.
std::string hostDetailData::PresetLink(std::string_view expr) const {
  return hostLink(host.id, expr, "now", tab, highlight);
}

void hostDetailData::TemplateMembers(tmpl::Members<hostDetailData>& m) {
  m.Field("Host", &hostDetailData::host);
  m.Field("Status", &hostDetailData::status);
  m.Field("Stale", &hostDetailData::stale);
  m.Field("LastSeen", &hostDetailData::last_seen);
  m.Field("Range", &hostDetailData::range);
  m.Field("Ranges", &hostDetailData::ranges);
  m.Field("Volumes", &hostDetailData::volumes);
  m.Field("Firing", &hostDetailData::firing);
  m.Field("Resolved", &hostDetailData::resolved);
  m.Field("CloseReasons", &hostDetailData::close_reasons);
  m.Field("SelfLink", &hostDetailData::self_link);
  m.Field("Silences", &hostDetailData::silences);
  m.Field("Tab", &hostDetailData::tab);
  m.Field("Highlight", &hostDetailData::highlight);
  m.Field("RefreshSec", &hostDetailData::refresh_sec);
  m.Field("Now", &hostDetailData::now);
  m.Method("DetailLink", &hostDetailData::DetailLink);
  m.Method("PresetLink", &hostDetailData::PresetLink);
  // The load figures are optional; these two methods let a template test for presence, which keeps
  // a real load of 0 distinct from no reading.
  m.Method("HasLoad", [](const hostDetailData& d) { return d.host.last_load_1.has_value(); });
  m.Method("HasLoadPerCore",
           [](const hostDetailData& d) { return d.host.load_per_core.has_value(); });
  m.Method("SilenceDurations", [](const hostDetailData&) { return silenceDurations(); });
}

void HostDetailPage::Register(Routes& routes) {
  static constexpr GuardedRoute<HostDetailPage> kRoutes[] = {
      {"GET /hosts/{id}", auth::kViewer, kNoBody, &HostDetailPage::handleHostDetail},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Resolves the host first, then makes the reads the page cannot do without, then fills the data
// and renders. Every failure answer returns before rendering starts, so an error is never appended
// to a half-written page.
void HostDetailPage::handleHostDetail(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::PlainError(w, 400, "invalid id");
  Result<model::Host> host = store::Hosts(web_.store).GetHost(*id);
  if (!host) return http::PlainError(w, 404, "host not found");

  const http::Values& q = r.Query();
  hostDetailData d;
  // One clock reading serves the whole request, so the window, the status, the staleness and the
  // resolved cutoff agree with each other.
  d.now = web_.clock.NowMS();
  d.range = ParseTimeRange(q.Get("from"), q.Get("to"), d.now);

  Result<std::vector<store::Volume>> volumes = store::HostQueries(web_.store).ListVolumes(*id);
  if (!volumes) return serverError(w, r, "host page volumes", volumes.error());
  store::AlertQueries alerts(web_.store);
  Result<std::vector<model::AlertInstance>> open = alerts.HostOpenInstances(*id);
  if (!open) return serverError(w, r, "host page open alerts", open.error());
  Result<std::vector<model::AlertEpisode>> resolved =
      alerts.HostEpisodesSince(*id, d.now - kHostResolvedWindowMS);
  if (!resolved) return serverError(w, r, "host page resolved alerts", resolved.error());
  Result<std::vector<model::CloseReason>> reasons = store::Lifecycle(web_.store).ListCloseReasons();
  if (!reasons) return serverError(w, r, "host page close reasons", reasons.error());

  // Reached when all four required reads have succeeded; from here on no step ends the request
  // early.
  d.volumes = std::move(*volumes);
  d.firing = instanceViews(*open);
  d.resolved = episodeViews(*resolved);
  d.close_reasons = std::move(*reasons);
  // Derived from the host record and the request time, and kept apart from the status stored in
  // d.host, which may be older.
  d.status = model::DeriveStatus(*host, d.now);
  if (Result<std::vector<model::MaintenanceWindow>> silences =
          store::MaintenanceWindows(web_.store).ActiveSilences(*id);
      silences) {
    d.silences = std::move(*silences);
  }
  d.stale = host->IsStale(d.now);
  d.last_seen = lastSeenStr(*host, d.now);
  d.ranges = rangeOptions(d.range);
  d.self_link = selfLink(r);
  d.tab = std::string(q.Get("tab"));
  d.highlight = std::string(q.Get("highlight"));
  d.refresh_sec = parseRefresh(q.Get("refresh"));
  // Moved last, because the status, staleness and last-seen lines above still read from *host. The
  // title below therefore comes from d.host.
  d.host = std::move(*host);
  web_.pages.renderPageFor(w, r, d.host.hostname, "hosts", "host_detail_content", d);
}

}  // namespace quillfern::api
