// The JSON API route table: the two agent routes behind guards of their own, then every other
// route behind the role guard with its minimum role. Route families of other areas register
// their own JSON routes.
#include <string>
#include <string_view>

#include "internal/server/api/handler.h"
#include "internal/server/auth/roles.h"

namespace quillfern::api {
namespace {

using Method = void (Handler::*)(http::ResponseWriter&, http::Request&);

struct jsonRoute {
  std::string_view method;
  std::string_view path;  // for host routes: below the prefix
  std::string_view role;
  Method handle;
};

}  // namespace

void Handler::registerRoutes() {
  // The host routes, registered once under each prefix in this order.
  static constexpr jsonRoute kHostRoutes[] = {
      {"GET", "", auth::kViewer, &Handler::handleListServers},
      {"POST", "", auth::kEditor, &Handler::handleCreateServer},
      {"DELETE", "/{id}", auth::kEditor, &Handler::handleDeleteServer},
      {"PATCH", "/{id}", auth::kEditor, &Handler::handlePatchServer},
      {"GET", "/{id}/metrics", auth::kViewer, &Handler::handleServerMetrics},
      {"GET", "/{id}/series", auth::kViewer, &Handler::handleHostSeries},
      {"GET", "/{id}/processes", auth::kViewer, &Handler::handleServerProcesses},
      // The host's alerts (GET, viewer) and parents (PUT, editor) join here with the alert pages.
  };
  static constexpr std::string_view kHostPrefixes[] = {"/api/v1/hosts", "/api/v1/servers"};

  // Agents need no account, session or token, and are served while setup is pending.
  route("POST /api/v1/metrics",
        withAgentAuth([this](http::ResponseWriter& w, http::Request& r, const store::Host& h) {
          handleIngest(w, r, h);
        }));
  route("POST /api/v1/agents/register",
        withEnrolmentToken(
            [this](http::ResponseWriter& w, http::Request& r) { handleAgentRegister(w, r); }));

  auto add = [this](const jsonRoute& e, std::string_view prefix) {
    const Method handle = e.handle;
    route(std::string(e.method) + " " + std::string(prefix) + std::string(e.path),
          require(e.role, [this, handle](http::ResponseWriter& w, http::Request& r) {
            (this->*handle)(w, r);
          }));
  };
  for (std::string_view prefix : kHostPrefixes) {
    for (const jsonRoute& e : kHostRoutes) add(e, prefix);
  }
  // Alert rules, alerts, maintenance windows, the overview and the settings follow here, in that
  // order, with the areas that build them.
}

}  // namespace quillfern::api
