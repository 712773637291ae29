// The panel query route: the body read and checked, the window resolved, the engine run.
#include "internal/server/api/query_routes.h"

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/platform/json/decode.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/timerange.h"
#include "internal/server/auth/roles.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/query/engine.h"

namespace quillfern::api {
namespace {

// The limit is inclusive: 100 queries pass and 101 are refused.
constexpr size_t kMaxQueries = 100;
constexpr int64_t kMaxPoints = 2000;
constexpr int64_t kDefaultPoints = 400;

// The body of "POST /api/v1/query".
struct QueryRequest {
  // Both ends stay text because they may be relative, such as "now-1h"; ParseTimeRange resolves
  // them later.
  std::string from;
  std::string to;
  // Zero lies outside the accepted range, so a body without this member ends up with the default.
  int64_t points = 0;
  std::vector<model::QuerySpec> queries;
  std::map<std::string, std::string> vars;
};

// Fields are read in turn and the first failure is returned, so a "points" given as text refuses
// the whole body.
Status Decode(const boost::json::value& v, QueryRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "from", out.from));
  QF_TRY(json::ReadField(*o, "to", out.to));
  QF_TRY(json::ReadField(*o, "points", out.points));
  QF_TRY(json::ReadField(*o, "queries", out.queries));
  return json::ReadField(*o, "vars", out.vars);
}

}  // namespace

void QueryRoutes::Register(Routes& routes) {
  static constexpr GuardedRoute<QueryRoutes> kRoutes[] = {
      {"POST /api/v1/query", auth::kViewer, kMaxJSONBody, &QueryRoutes::handleQuery},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void QueryRoutes::handleQuery(http::ResponseWriter& w, http::Request& r) {
  QueryRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  if (body.queries.empty()) return writeError(w, 400, "no queries");
  if (body.queries.size() > kMaxQueries) {
    return writeError(w, 400, "too many queries in one request");
  }
  // A value out of range is replaced, not clamped: 5000 gives 400 points, not 2000.
  const int64_t points =
      body.points >= 1 && body.points <= kMaxPoints ? body.points : kDefaultPoints;
  // One clock reading serves both ends, so "now-1h" to "now" spans exactly 3,600,000 ms.
  const TimeRange window = ParseTimeRange(body.from, body.to, web_.clock.NowMS());
  // The request's stop token goes along so that the reads can end once the caller has left. An
  // unknown query kind does not fail the call; its error comes back in that query's own result.
  Result<query::QueryResponse> resp = query::RunQueries(
      web_.store, r.StopToken(), body.queries, body.vars, window.from_ms, window.to_ms, points);
  if (!resp) return serverError(w, r, "panel query", resp.error(), "query error");
  writeJSON(w, 200, *resp);
}

}  // namespace quillfern::api
