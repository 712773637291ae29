// The panel query route "POST /api/v1/query": every target of a dashboard view answered in one
// call of the query engine. Every signed-in role may call it; it only reads.
#pragma once

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// The query route (part of registerDashboardRoutes). Safe from any number of request threads.
class QueryRoutes : public RouteModule {
 public:
  explicit QueryRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // Body {"from", "to", "points", "queries", "vars"}: 400 {"error":"no queries"} without a
  // target, {"error":"too many queries in one request"} above 100; points outside 1..2000 ask
  // for 400 buckets; the window from ParseTimeRange on the wall clock. 200 with the
  // QueryResponse; a failed range read is logged and answered 500 {"error":"query error"}.
  void handleQuery(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
