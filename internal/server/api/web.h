// The web layer's shared context and its route modules: every area of pages and JSON routes is a
// RouteModule that registers its routes, each with its role guard and its body limit, over the
// one Web context (the store, the clock, client addresses, the audit writer, the page renderer,
// the route guard and the delivery engine). The front door (handler.h) builds the modules in
// their fixed order; a new area is a new module, not new members of the front door.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/router.h"
#include "internal/server/store/store.h"

namespace quillfern::alert {
class Evaluator;
}
namespace quillfern::notify {
class Dispatcher;
}
namespace quillfern::tlsconf {
class Manager;
}
namespace quillfern::store {
struct TLSSettings;
}

namespace quillfern::api {

class Auditor;
class ClientAddresses;
class Guard;
class Renderer;

// The body limits that routes declare. A body over its route's limit is refused by the HTTP
// layer right after the headers; the handler then sees a body that cannot be read.
inline constexpr size_t kNoBody = 64 << 10;    // pages, reads and actions without a body
inline constexpr size_t kFormBody = 10 << 20;  // form posts: the urlencoded form parser's limit
// JSON bodies: kMaxJSONBody (conventions.h), 4 MiB.

// The lane of handler threads (http/lanes.h) of the agent routes; every other route runs on the
// default lane. A push waits for the time-series writer, whose bounded queue holds pushes back
// under load: on a small fixed pool of their own, waiting pushes queue up without a thread each
// and never hold the threads that the pages and the JSON API need. Start-up sizes it.
inline constexpr std::string_view kIngestLane = "ingest";

// What every route module works with. The parts are owned by the front door and outlive every
// module; all are safe to use from any request thread.
struct Web {
  store::Store& store;
  const Clock& clock;
  ClientAddresses& clients;
  Auditor& audit;
  Renderer& pages;
  Guard& guard;
  notify::Dispatcher& dispatcher;
  alert::Evaluator* evaluator;     // may be null
  int64_t eval_tick_seconds;       // the configuration file's evaluation tick
  tlsconf::Manager& certificates;  // the served certificate of the HTTPS listener
  // Whether an HTTPS listener runs (it is started only at process start, and only with a
  // certificate): without one, a certificate in the holder is not being served.
  const std::atomic<bool>& https_listening;
  // Publishes a new HTTPS policy (Handler::SetHTTPSRedirect).
  std::function<void(bool redirect, const store::TLSSettings& settings)> set_https_policy;
};

// Adds routes to the one router while the front door is built; the first failure (a pattern
// that conflicts with another, a role that is not one of the four) is kept and fails the
// construction. Not thread-safe; used only during construction.
class Routes {
 public:
  Routes(http::Router& router, Guard& guard) : router_(router), guard_(guard) {}

  // A route without the role guard (the agent routes, sign-in and setup, static files).
  void Open(std::string_view pattern, size_t body_limit, http::Handler h);
  // The same, its requests run on the given lane (kIngestLane).
  void Open(std::string_view pattern, size_t body_limit, std::string_view lane, http::Handler h);
  // A route behind the role guard with the minimum role it demands.
  void Guarded(std::string_view pattern, std::string_view role, size_t body_limit, http::Handler h);

  const Status& status() const { return status_; }

 private:
  void add(std::string_view pattern, http::RouteOptions opts, http::Handler h);

  http::Router& router_;
  Guard& guard_;
  Status status_;
};

// One area of pages and JSON routes.
class RouteModule {
 public:
  virtual ~RouteModule() = default;
  // Registers the module's routes in its documented order.
  virtual void Register(Routes& routes) = 0;
};

// A member handler of a module as a route handler; the module must outlive the route.
template <class M>
http::Handler member(M* module, void (M::*fn)(http::ResponseWriter&, http::Request&)) {
  return [module, fn](http::ResponseWriter& w, http::Request& r) { (module->*fn)(w, r); };
}

// One row of a module's table of guarded routes.
template <class M>
struct GuardedRoute {
  std::string_view pattern;
  std::string_view role;
  size_t body_limit;
  void (M::*handle)(http::ResponseWriter&, http::Request&);
};

// Registers the table's routes behind the role guard, in the table's order.
template <class M, size_t N>
void RegisterGuarded(Routes& routes, M* module, const GuardedRoute<M> (&table)[N]) {
  for (const GuardedRoute<M>& e : table) {
    routes.Guarded(e.pattern, e.role, e.body_limit, member(module, e.handle));
  }
}

}  // namespace quillfern::api
