// The host JSON routes, answered alike under "/api/v1/hosts" and "/api/v1/servers": list,
// create, change, delete, one host's chart data, series, processes and alerts, and its parents.
#include "internal/server/api/hosts_api.h"

#include <fmt/format.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/json/decode.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/text/text.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/api/alert_rows.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/timerange.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/alerts.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/queries.h"
#include "internal/server/tsdb/tier.h"

namespace quillfern::api {
namespace {

constexpr int64_t kHourMS = 3'600'000;

struct CreateHostRequest {
  std::string hostname;
};

Status Decode(const boost::json::value& v, CreateHostRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  return json::ReadField(*o, "hostname", out.hostname);
}

// A key that is absent or null leaves that part of the host unchanged.
struct PatchHostRequest {
  // The optional keeps an absent key apart from an empty string, which is handed to the store as
  // the new tags.
  std::optional<std::string> tags;
  std::optional<bool> monitoring_enabled;
};

// The first key that fails ends the decode. handlePatchServer decodes the whole body before it
// writes, so a bad monitoring_enabled also keeps good tags from being stored.
Status Decode(const boost::json::value& v, PatchHostRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "tags", out.tags));
  return json::ReadField(*o, "monitoring_enabled", out.monitoring_enabled);
}

// The parents to set: the list when it is not empty, else the one id when given.
struct ParentsRequest {
  std::vector<int64_t> parent_host_ids;
  std::optional<int64_t> parent_host_id;
};

Status Decode(const boost::json::value& v, ParentsRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "parent_host_ids", out.parent_host_ids));
  return json::ReadField(*o, "parent_host_id", out.parent_host_id);
}

// A decimal Unix ms parameter, or fallback when it is absent, not a number or outside the
// times the store can hold (years 1 to 9999), so that no span of two of them overflows.
int64_t msParam(std::string_view param, int64_t fallback) {
  // Both bounds are inclusive. A number beyond them is replaced by the fallback, not moved to the
  // nearest bound.
  Result<int64_t> n = text::ParseInt64(param);
  return n && *n >= tsdb::kMinTS && *n <= tsdb::kMaxTS ? *n : fallback;
}

// "a, ,b" -> {"a", "b"}.
std::vector<std::string> metricList(std::string_view list) {
  std::vector<std::string> out;
  list = text::TrimASCII(list);
  // Each pass cuts off the text before the next comma, so "a, ,b" is seen as "a", " " and "b"; the
  // middle part trims to nothing and is dropped.
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma, find gives npos and substr then takes the whole rest, which is the last
    // part.
    std::string_view part = text::TrimASCII(list.substr(0, comma));
    // Copied into a string of its own, so the result does not depend on the memory behind the
    // query parameter.
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    // Steps over the comma as well. For "a," this leaves an empty list, which ends the loop.
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Joins method, prefix and path into one pattern, for example "PATCH /api/v1/hosts/{id}". Nine
// table entries under two prefixes make 18 registrations, so a route added to the table appears
// under both.
void HostRoutes::Register(Routes& routes) {
  using Handle = void (HostRoutes::*)(http::ResponseWriter&, http::Request&);
  struct JSONRoute {
    std::string_view method;
    std::string_view path;  // below the prefix
    std::string_view role;
    size_t body_limit;
    Handle handle;
  };
  // Reads ask for the viewer role, and whatever changes a host or its parents asks for the editor
  // role. Entries whose handler calls readJSON carry kMaxJSONBody and the others kNoBody; a
  // handler that starts to read a body needs its limit changed here too.
  static constexpr JSONRoute kHostRoutes[] = {
      {"GET", "", auth::kViewer, kNoBody, &HostRoutes::handleListServers},
      {"POST", "", auth::kEditor, kMaxJSONBody, &HostRoutes::handleCreateServer},
      {"DELETE", "/{id}", auth::kEditor, kNoBody, &HostRoutes::handleDeleteServer},
      {"PATCH", "/{id}", auth::kEditor, kMaxJSONBody, &HostRoutes::handlePatchServer},
      {"GET", "/{id}/metrics", auth::kViewer, kNoBody, &HostRoutes::handleServerMetrics},
      {"GET", "/{id}/series", auth::kViewer, kNoBody, &HostRoutes::handleHostSeries},
      {"GET", "/{id}/processes", auth::kViewer, kNoBody, &HostRoutes::handleServerProcesses},
      {"PUT", "/{id}/parents", auth::kEditor, kMaxJSONBody, &HostRoutes::handleSetParents},
      {"GET", "/{id}/alerts", auth::kViewer, kNoBody, &HostRoutes::handleHostAlerts},
  };
  static constexpr std::string_view kHostPrefixes[] = {"/api/v1/hosts", "/api/v1/servers"};
  for (std::string_view prefix : kHostPrefixes) {
    for (const JSONRoute& e : kHostRoutes) {
      routes.Guarded(std::string(e.method) + " " + std::string(prefix) + std::string(e.path),
                     e.role, e.body_limit, member(this, e.handle));
    }
  }
}

void HostRoutes::handleListServers(http::ResponseWriter& w, http::Request& r) {
  store::HostQuery q;
  // Limits the list to hosts of the machine kind. The other query fields keep their defaults, and
  // the request's own parameters are not read, so a search or sort in the address changes nothing.
  q.kinds = {std::string(model::kKindMachine)};
  Result<std::vector<model::Host>> hosts =
      store::Hosts(web_.store).ListHostsFiltered(q, web_.clock.NowMS());
  if (!hosts) return serverError(w, r, "list hosts", hosts.error());
  writeJSON(w, 200, *hosts);
}

void HostRoutes::handleCreateServer(http::ResponseWriter& w, http::Request& r) {
  CreateHostRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  Result<model::CreatedHost> created = store::Hosts(web_.store).CreateHost(body.hostname);
  if (!created) {
    // Only a refused hostname is answered with the store's own text. Any other failure gets the
    // fixed text below, which keeps its details out of the answer.
    if (created.error().Is(store::kBadHostname)) return writeError(w, 400, created.error().text());
    return writeError(w, 409, "hostname already exists or db error");
  }
  writeJSON(w, 201, *created);
}

// Applies the parts that were given, then reads the host back, so the answer is the stored state
// and not an echo of the request. An empty object writes nothing and simply returns the host.
void HostRoutes::handlePatchServer(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  PatchHostRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  store::Hosts hosts(web_.store);
  // Tags are written first; a failure here returns before monitoring is touched.
  if (body.tags) {
    if (Status st = hosts.UpdateHostTags(*id, *body.tags); !st) {
      return serverError(w, r, "update host tags", st.error());
    }
  }
  if (body.monitoring_enabled) {
    // Switching an unknown host on finds no row; the read below answers 404 for it.
    Status st = hosts.SetMonitoringEnabled(*id, *body.monitoring_enabled);
    if (!st && !st.error().Is(sqlite::kNoRows))
      return serverError(w, r, "set monitoring", st.error());
  }
  Result<model::Host> host = hosts.GetHost(*id);
  if (!host) {
    if (host.error().Is(store::kNotFound)) return writeError(w, 404, "not found");
    return serverError(w, r, "get host", host.error());
  }
  writeJSON(w, 200, *host);
}

void HostRoutes::handleDeleteServer(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  // No look-up comes before the delete, so the answer for an id that no host has rests on what
  // DeleteHost returns for it.
  if (Status st = store::Hosts(web_.store).DeleteHost(*id); !st) {
    return serverError(w, r, "delete host", st.error());
  }
  w.WriteHeader(204);
}

void HostRoutes::handleServerMetrics(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  // Only a host that does not exist stops the read; another failure of the look-up is passed
  // over and the chart read decides.
  if (Result<model::Host> host = store::Hosts(web_.store).GetHost(*id);
      !host && host.error().Is(store::kNotFound)) {
    return writeError(w, 404, "host not found");
  }
  const http::Values& q = r.Query();
  // One clock reading serves both defaults, so a request without from and to covers exactly one
  // hour: at now = 10,000,000 it runs from 6,400,000 to 10,000,000.
  const int64_t now = web_.clock.NowMS();
  // The default start counts back from now even when the request gives its own to.
  const int64_t from = msParam(q.Get("from"), now - kHourMS);
  const int64_t to = msParam(q.Get("to"), now);
  // The request's stop token goes along with the read, so that a long one can be told to end
  // early.
  Result<store::ChartData> data =
      store::HostQueries(web_.store)
          .HostChartData(r.StopToken(), *id, from, to, pointsParam(q.Get("points")));
  if (!data) return serverError(w, r, fmt::format("chart data for host {}", *id), data.error());
  writeJSON(w, 200, *data);
}

// Goes straight to the series read, without the look-up that handleServerMetrics makes first. Its
// window comes from ParseTimeRange, so from and to follow that parser's rules and not those of
// msParam.
void HostRoutes::handleHostSeries(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  const http::Values& q = r.Query();
  const TimeRange window = ParseTimeRange(q.Get("from"), q.Get("to"), web_.clock.NowMS());
  Result<store::SeriesChartData> data =
      store::HostQueries(web_.store)
          .HostSeriesData(r.StopToken(), *id, metricList(q.Get("metrics")), window.from_ms,
                          window.to_ms, pointsParam(q.Get("points")));
  if (!data) return serverError(w, r, fmt::format("series of host {}", *id), data.error());
  // Changes the data in place, so it has to run before the answer is written.
  alert::LabelSeries(*data);
  writeJSON(w, 200, *data);
}

void HostRoutes::handleServerProcesses(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  Result<std::vector<store::ProcessPoint>> procs =
      store::HostQueries(web_.store).GetLatestProcesses(*id);
  if (!procs) return serverError(w, r, fmt::format("processes of host {}", *id), procs.error());
  // A host without a process list answers null.
  if (procs->empty()) return writeJSON(w, 200, std::optional<int>());
  writeJSON(w, 200, *procs);
}

void HostRoutes::handleSetParents(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  ParentsRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  std::vector<int64_t> parents = std::move(body.parent_host_ids);
  // The single id counts only when the list is empty: {"parent_host_ids":[3,4],"parent_host_id":7}
  // sets 3 and 4, an empty list with 7 sets 7, and {} passes an empty list to the store.
  if (parents.empty() && body.parent_host_id) parents.push_back(*body.parent_host_id);
  if (Status st = store::Alerts(web_.store).SetHostParents(*id, parents); !st) {
    return writeError(w, 400, st.error().text());
  }
  // Read after the write, so the answer describes the host as it stands with its new parents.
  Result<model::Host> host = store::Hosts(web_.store).GetHost(*id);
  if (!host) return writeError(w, 404, "host not found");
  writeJSON(w, 200, *host);
}

// Answers with two lists from two reads. Nothing is written until both have succeeded, so a
// failure of the second can still become an error answer and not a half-written object.
void HostRoutes::handleHostAlerts(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  store::AlertQueries alerts(web_.store);
  Result<std::vector<model::AlertInstance>> firing = alerts.HostOpenInstances(*id);
  if (!firing) return serverError(w, r, fmt::format("alerts of host {}", *id), firing.error());
  // Resolved episodes are limited to a window that ends now, while the read of open instances
  // takes no time bound, so an alert that has been open for long still shows.
  Result<std::vector<model::AlertEpisode>> resolved =
      alerts.HostEpisodesSince(*id, web_.clock.NowMS() - kHostResolvedWindowMS);
  if (!resolved) {
    return serverError(w, r, fmt::format("episodes of host {}", *id), resolved.error());
  }
  // The lambda holds the id and both lists by reference, so it must run before this method
  // returns.
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("host_id").Int(*id);
    store::WriteListMember(jw, "firing", *firing, false);
    store::WriteListMember(jw, "resolved", *resolved, true);
    jw.EndObject();
  });
}

}  // namespace quillfern::api
