// The host JSON routes, answered alike under "/api/v1/hosts" and "/api/v1/servers": list,
// create, change, delete, one host's chart data, series and processes, and its parents.
#pragma once

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

class HostRoutes : public RouteModule {
 public:
  explicit HostRoutes(Web& web) : web_(web) {}

  // The host routes, registered once under each prefix in the same order.
  void Register(Routes& routes) override;

  void handleListServers(http::ResponseWriter& w, http::Request& r);
  void handleCreateServer(http::ResponseWriter& w, http::Request& r);
  void handlePatchServer(http::ResponseWriter& w, http::Request& r);
  void handleDeleteServer(http::ResponseWriter& w, http::Request& r);
  void handleServerMetrics(http::ResponseWriter& w, http::Request& r);
  void handleHostSeries(http::ResponseWriter& w, http::Request& r);
  void handleServerProcesses(http::ResponseWriter& w, http::Request& r);
  // PUT {id}/parents: {"parent_host_ids": [...], "parent_host_id": n}; the list when it is not
  // empty, else the single id when given, else no parent. A failure of the store 400 with its
  // text; then 200 with the host, or 404 "host not found".
  void handleSetParents(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
