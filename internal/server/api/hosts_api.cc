// The host JSON routes, answered alike under "/api/v1/hosts" and "/api/v1/servers": list,
// create, change, delete, and one host's chart data, series and processes.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/json/decode.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/text.h"
#include "internal/server/api/timerange.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/host_json.h"

namespace quillfern::api {
namespace {

constexpr int64_t kDefaultPoints = 400;
constexpr int64_t kMaxPoints = 5000;
constexpr int64_t kHourMS = 3'600'000;

struct createHostRequest {
  std::string hostname;
};

Status Decode(const boost::json::value& v, createHostRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v), "");
  return json::ReadField(*o, "hostname", out.hostname);
}

// A key that is absent or null leaves that part of the host unchanged.
struct patchHostRequest {
  std::optional<std::string> tags;
  std::optional<bool> monitoring_enabled;
};

Status Decode(const boost::json::value& v, patchHostRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v), "");
  QF_TRY(json::ReadField(*o, "tags", out.tags), "");
  return json::ReadField(*o, "monitoring_enabled", out.monitoring_enabled);
}

// The "points" parameter: 1 to 5000, else 400.
int64_t pointsParam(std::string_view text) {
  Result<int64_t> n = text::ParseInt64(text);
  return n && *n >= 1 && *n <= kMaxPoints ? *n : kDefaultPoints;
}

// A decimal Unix ms parameter, or fallback when it is absent or not a number.
int64_t msParam(std::string_view text, int64_t fallback) {
  Result<int64_t> n = text::ParseInt64(text);
  return n ? *n : fallback;
}

// "a, ,b" -> {"a", "b"}.
std::vector<std::string> metricList(std::string_view text) {
  std::vector<std::string> out;
  text = trimSpace(text);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trimSpace(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void Handler::handleListServers(http::ResponseWriter& w, http::Request&) {
  store::HostQuery q;
  q.kinds = {std::string(store::kKindMachine)};
  Result<std::vector<store::Host>> hosts = store_.ListHostsFiltered(q, nowMS());
  if (!hosts) return writeError(w, 500, "db error");
  writeJSON(w, 200, *hosts);
}

void Handler::handleCreateServer(http::ResponseWriter& w, http::Request& r) {
  createHostRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  Result<store::CreatedHost> created = store_.CreateHost(body.hostname);
  if (!created) {
    if (created.error().Is(store::kBadHostname)) return writeError(w, 400, created.error().text());
    return writeError(w, 409, "hostname already exists or db error");
  }
  writeJSON(w, 201, *created);
}

void Handler::handlePatchServer(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  patchHostRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  if (body.tags) {
    if (Status st = store_.UpdateHostTags(*id, *body.tags); !st)
      return writeError(w, 500, "db error");
  }
  if (body.monitoring_enabled) {
    // Switching an unknown host on finds no row; the read below answers 404 for it.
    Status st = store_.SetMonitoringEnabled(*id, *body.monitoring_enabled);
    if (!st && !st.error().Is(sqlite::kNoRows)) return writeError(w, 500, "db error");
  }
  Result<store::Host> host = store_.GetHost(*id);
  if (!host) {
    if (host.error().Is(store::kNotFound)) return writeError(w, 404, "not found");
    return writeError(w, 500, "db error");
  }
  writeJSON(w, 200, *host);
}

void Handler::handleDeleteServer(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  if (Status st = store_.DeleteHost(*id); !st) return writeError(w, 500, "db error");
  w.WriteHeader(204);
}

void Handler::handleServerMetrics(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  // Only a host that does not exist stops the read; another failure of the look-up is passed
  // over and the chart read decides.
  if (Result<store::Host> host = store_.GetHost(*id); !host && host.error().Is(store::kNotFound)) {
    return writeError(w, 404, "host not found");
  }
  const http::Values& q = r.Query();
  const int64_t now = nowMS();
  const int64_t from = msParam(q.Get("from"), now - kHourMS);
  const int64_t to = msParam(q.Get("to"), now);
  Result<store::ChartData> data =
      store_.HostChartData(std::stop_token{}, *id, from, to, pointsParam(q.Get("points")));
  if (!data) {
    diag::Logf("quillfern-server: chart data for host {}: {}", *id,
               redactSecrets(data.error().text()));
    return writeError(w, 500, "db error");
  }
  writeJSON(w, 200, *data);
}

void Handler::handleHostSeries(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  const http::Values& q = r.Query();
  const TimeRange window = ParseTimeRange(q.Get("from"), q.Get("to"), nowMS());
  Result<store::SeriesChartData> data =
      store_.HostSeriesData(std::stop_token{}, *id, metricList(q.Get("metrics")), window.from_ms,
                            window.to_ms, pointsParam(q.Get("points")));
  if (!data) return writeError(w, 500, "db error");
  writeJSON(w, 200, *data);
}

void Handler::handleServerProcesses(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  Result<std::vector<store::ProcessPoint>> procs = store_.GetLatestProcesses(*id);
  if (!procs) return writeError(w, 500, "db error");
  // A host without a process list answers null.
  if (procs->empty()) return writeJSON(w, 200, std::optional<int>());
  writeJSON(w, 200, *procs);
}

}  // namespace quillfern::api
