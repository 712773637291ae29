// The page route table: the pages of alerts, rules, maintenance and settings and the
// form targets behind them, each behind the route guard with its minimum role; the redirects
// of the older "/servers" addresses; and placeholder pages inside the frame for the areas whose
// pages are not built yet.
#pragma once

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// The page table, registered among the first route families.
class PageRoutes : public RouteModule {
 public:
  explicit PageRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // 301 to "/hosts/{id}" with the request's query.
  void redirectToHost(http::ResponseWriter& w, http::Request& r);
  // 301 to "/hosts/new".
  void redirectToNewHost(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

// Placeholder pages inside the frame for the navigation targets of areas not built yet,
// registered after every real page: each is skipped once the address is taken by its real page.
class PendingPages : public RouteModule {
 public:
  explicit PendingPages(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

 private:
  Web& web_;
};

}  // namespace quillfern::api
