// The dashboard JSON routes: create, replace, delete and clone; the variable values.
#include "internal/server/api/dashboard_api.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/server/api/conventions.h"
#include "internal/server/auth/roles.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/store/dashboards.h"
#include "internal/server/store/variables.h"

namespace quillfern::api {

// Binds this object's handlers to their routes. The handlers keep no state between requests: each
// one builds its store accessor from web_.store when it runs.
void DashboardAPIRoutes::Register(Routes& routes) {
  // The clone route is registered with kNoBody because its only input besides the uid is the title
  // in the query string.
  static constexpr GuardedRoute<DashboardAPIRoutes> kRoutes[] = {
      {"POST /api/v1/dashboards", auth::kEditor, kMaxJSONBody,
       &DashboardAPIRoutes::handleCreateDashboardAPI},
      {"PUT /api/v1/dashboards/{uid}", auth::kEditor, kMaxJSONBody,
       &DashboardAPIRoutes::handleReplaceDashboardAPI},
      {"DELETE /api/v1/dashboards/{uid}", auth::kEditor, kNoBody,
       &DashboardAPIRoutes::handleDeleteDashboardAPI},
      {"POST /api/v1/dashboards/{uid}/clone", auth::kEditor, kNoBody,
       &DashboardAPIRoutes::handleCloneDashboardAPI},
      {"GET /api/v1/variables/{resolver}", auth::kViewer, kNoBody,
       &DashboardAPIRoutes::handleResolveVariable},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void DashboardAPIRoutes::handleCreateDashboardAPI(http::ResponseWriter& w, http::Request& r) {
  model::Dashboard d;
  if (Status st = readJSON(r, d); !st) return jsonError(w, st.error());
  // The body may carry "id":1 or "is_system":true; both are overwritten before the save, so a
  // create makes a new user row and cannot land on an existing one.
  d.id = 0;
  d.is_system = false;
  if (Status st = store::Dashboards(web_.store).SaveDashboard(d); !st)
    return writeError(w, 400, st.error().text());
  writeJSON(w, 201, d);
}

void DashboardAPIRoutes::handleReplaceDashboardAPI(http::ResponseWriter& w, http::Request& r) {
  store::Dashboards dashboards(web_.store);
  // The lookup comes before readJSON, so an unknown uid gets its 404 whatever the body holds. The
  // stored row is also needed below for its id, uid and revision.
  Result<std::optional<model::Dashboard>> stored = dashboards.GetDashboard(r.PathValue("uid"));
  if (!stored) return serverError(w, r, "replace dashboard", stored.error());
  if (!*stored) return writeError(w, 404, "no such dashboard");
  model::Dashboard d;
  if (Status st = readJSON(r, d); !st) return jsonError(w, st.error());
  // The row is chosen by the address, not by the body: a body with "uid":"elsewhere" still saves
  // under the uid in the path. A revision in the body is kept, because the save compares it with
  // the stored one.
  d.id = (*stored)->id;
  d.uid = (*stored)->uid;
  d.is_system = false;
  // Without a revision the replace wins over whatever was saved before it.
  if (d.revision == 0) d.revision = (*stored)->revision;
  if (Status st = dashboards.SaveDashboard(d); !st) {
    const Error& err = st.error();
    // 400 stands for failures without a code of their own, such as a blank title. The save checks
    // the record before the row, so a blank title sent to a shipped dashboard gives 400, not 403.
    int status = 400;
    if (err.Is(store::kDashboardStale)) {
      status = 409;
    } else if (err.Is(store::kDashboardShipped)) {
      status = 403;
    }
    return writeError(w, status, err.text());
  }
  // A replace never rewrites the format version or the lineage, so the answer shows the row's.
  d.format_version = (*stored)->format_version;
  d.derived_from_uid = (*stored)->derived_from_uid;
  d.derived_from_version = (*stored)->derived_from_version;
  writeJSON(w, 200, d);
}

void DashboardAPIRoutes::handleDeleteDashboardAPI(http::ResponseWriter& w, http::Request& r) {
  Status st = store::Dashboards(web_.store).DeleteDashboard(r.PathValue("uid"));
  if (st) return w.WriteHeader(204);
  writeError(w, st.error().Is(store::kDashboardShipped) ? 403 : 404, st.error().text());
}

void DashboardAPIRoutes::handleCloneDashboardAPI(http::ResponseWriter& w, http::Request& r) {
  // Without a title parameter the store gets an empty one and names the clone after its source:
  // "Fleet health" becomes "Fleet health copy".
  Result<model::Dashboard> clone =
      store::Dashboards(web_.store).CloneDashboard(r.PathValue("uid"), r.Query().Get("title"));
  if (!clone) return writeError(w, 400, clone.error().text());
  writeJSON(w, 201, *clone);
}

void DashboardAPIRoutes::handleResolveVariable(http::ResponseWriter& w, http::Request& r) {
  const std::string_view resolver = r.PathValue("resolver");
  Result<std::vector<store::VariableOption>> options =
      store::Variables(web_.store).ResolveVariable(resolver, r.Query().Get("arg"));
  if (!options) return writeError(w, 400, options.error().text());
  writeJSON(w, 200, [&](json::Writer& jw) {
    // No options are written as null, but as [] for "tags". A caller that loops over the answer
    // has to accept both forms.
    if (options->empty() && resolver != "tags") {
      jw.Null();
      return;
    }
    jw.BeginArray();
    for (const store::VariableOption& o : *options) store::WriteJSON(jw, o);
    jw.EndArray();
  });
}

}  // namespace quillfern::api
