// Method-and-path routing: patterns such as "GET /hosts/{id}", "POST /alerts/{id}/{action}",
// "GET /{$}" (the root alone) and "GET /static/" (everything below /static/).
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"

namespace quillfern::http {

// A pattern is "[METHOD ]PATH". PATH segments are literals or "{name}" (one non-empty
// segment, read with Request::PathValue); a PATH ending in "/" matches every path below it, and
// a final "{$}" matches the path ending in "/" alone. Without a METHOD every method matches;
// "GET" also answers "HEAD".
//
// When several patterns match, the most specific wins: a literal segment beats "{name}" in the
// same place and a longer pattern beats a subtree, whatever the order of registration. A
// path that matches only under other methods is answered 405 with "Allow"; a path that matches
// nothing, 404 "404 page not found". A path that is not clean ("//", ".", "..") is redirected
// 301 to its clean form, and a path that matches only with a trailing "/" to that path.
//
// Registration is not thread-safe; ServeHTTP and Classify are, once registration is done.

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. Fails for a malformed pattern and for one that could match the same requests
  // as a registered pattern with equal precedence (naming both).
  Status Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Dispatches one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The options of the route ServeHTTP would call for r (its method and raw_path), for
  // ServerOptions::classify: its body limit and its lane. The zero options (the server's own
  // bound, the default lane) when ServeHTTP would answer without a route (404, 405, a redirect).
  RouteOptions Classify(const Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfern::http
