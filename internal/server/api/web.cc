// Route registration for the modules.
#include "internal/server/api/web.h"

#include <string>
#include <utility>

#include "internal/server/api/guard.h"
#include "internal/server/auth/roles.h"

namespace quillfern::api {
namespace {

// An empty lane leaves the route on the default one.
http::RouteOptions options(size_t body_limit, std::string_view lane = {}) {
  return {.max_body_bytes = body_limit, .lane = std::string(lane)};
}

}  // namespace

void Routes::add(std::string_view pattern, http::RouteOptions opts, http::Handler h) {
  Status st = router_.Handle(pattern, std::move(h), std::move(opts));
  // Only the first failure is kept: once status_ holds an error, later ones are dropped and
  // registration simply goes on.
  if (!st && status_) status_ = Fail(std::move(st).error().Wrap("register routes"));
}

void Routes::Open(std::string_view pattern, size_t body_limit, http::Handler h) {
  add(pattern, options(body_limit), std::move(h));
}

void Routes::Open(std::string_view pattern, size_t body_limit, std::string_view lane,
                  http::Handler h) {
  add(pattern, options(body_limit, lane), std::move(h));
}

void Routes::Guarded(std::string_view pattern, std::string_view role, size_t body_limit,
                     http::Handler h) {
  // Checked before add, so an unknown role is the error kept even if the pattern fails too.
  if (!auth::ValidRole(role) && status_) {
    status_ = Fail(Error("api: route declared unknown role " + std::string(role)));
  }
  // The router receives the handler already wrapped by the guard, so a request reaches h only
  // through the role check.
  add(pattern, options(body_limit), guard_.require(role, std::move(h)));
}

}  // namespace quillfern::api
