// The redirects of the older "/servers" addresses to their "/hosts" twins.
#pragma once

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// The older addresses, registered among the first route families.
class PageRoutes : public RouteModule {
 public:
  void Register(Routes& routes) override;

  // 301 to "/hosts/{id}" with the request's query.
  void redirectToHost(http::ResponseWriter& w, http::Request& r);
  // 301 to "/hosts/new".
  void redirectToNewHost(http::ResponseWriter& w, http::Request& r);
};

}  // namespace quillfern::api
