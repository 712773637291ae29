// The redirects of the older "/servers" addresses to their "/hosts" twins.
#include "internal/server/api/web_routes.h"

#include <string>
#include <string_view>

#include "internal/server/auth/roles.h"

namespace quillfern::api {

void PageRoutes::Register(Routes& routes) {
  routes.Guarded("GET /servers/{id}", auth::kViewer, kNoBody,
                 member(this, &PageRoutes::redirectToHost));
  routes.Guarded("GET /servers/new", auth::kEditor, kNoBody,
                 member(this, &PageRoutes::redirectToNewHost));
}

void PageRoutes::redirectToHost(http::ResponseWriter& w, http::Request& r) {
  // The segment is escaped again, so a decoded CR or LF cannot reach the header.
  std::string location = "/hosts/" + http::PathEscape(r.PathValue("id"));
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  http::Redirect(w, r, location, 301);
}

void PageRoutes::redirectToNewHost(http::ResponseWriter& w, http::Request& r) {
  http::Redirect(w, r, "/hosts/new", 301);
}

}  // namespace quillfern::api
