// The dashboard JSON routes of scripts: create a dashboard from its JSON form, replace one
// whole, delete one and clone one; and the values a dashboard variable can take. The store's
// dashboard area owns the checks, the normalisation and the revision check; these routes read the
// request, call it and answer each outcome with its status.
#pragma once

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// The dashboard JSON routes, for editors but the variable route (viewers). Safe from any number of
// request threads.
class DashboardAPIRoutes : public RouteModule {
 public:
  explicit DashboardAPIRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // POST "/api/v1/dashboards": the body saved as a new dashboard of this installation (a given
  // uid kept, a missing one drawn). 201 with the dashboard as saved; the failure of reading the
  // body (jsonError); 400 with the save's message.
  void handleCreateDashboardAPI(http::ResponseWriter& w, http::Request& r);
  // PUT "/api/v1/dashboards/{uid}": the body replaces the stored dashboard whole, from the
  // body's revision, or from the stored one when the body gives none. 200 with the dashboard
  // as saved; 404 "no such dashboard" and 500 "db error" before the body is read; 409 for a
  // stale revision, 403 for a shipped dashboard, 400 for any other failure of the save.
  void handleReplaceDashboardAPI(http::ResponseWriter& w, http::Request& r);
  // DELETE "/api/v1/dashboards/{uid}": 204; 403 for a shipped dashboard, 404 otherwise.
  void handleDeleteDashboardAPI(http::ResponseWriter& w, http::Request& r);
  // POST "/api/v1/dashboards/{uid}/clone[?title=...]": 201 with the clone; 400 on failure.
  void handleCloneDashboardAPI(http::ResponseWriter& w, http::Request& r);
  // GET "/api/v1/variables/{resolver}[?arg=...]": 200 with the resolver's options, null when
  // a resolver other than "tags" finds nothing; 400 with the failure's message.
  void handleResolveVariable(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
