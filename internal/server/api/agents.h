// The two agent routes: enrolment with the shared enrolment token, and the metric push with an
// agent's own key. Neither needs an account, and both answer while first-run setup is pending.
#pragma once

#include <functional>

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"
#include "internal/server/model/host.h"

namespace quillfern::api {

class AgentRoutes : public RouteModule {
 public:
  explicit AgentRoutes(Web& web) : web_(web) {}

  // "POST /api/v1/metrics" behind the key guard, "POST /api/v1/agents/register" behind the
  // enrolment guard; both with the JSON body limit.
  void Register(Routes& routes) override;

  // The enrolment guard: the address lockout, the enrolment switch and the shared token.
  http::Handler withEnrolmentToken(http::Handler next);
  // The key guard: passes the host that "X-API-Key" names.
  http::Handler withAgentAuth(
      std::function<void(http::ResponseWriter&, http::Request&, const model::Host&)> next);
  void handleAgentRegister(http::ResponseWriter& w, http::Request& r);
  void handleIngest(http::ResponseWriter& w, http::Request& r, const model::Host& host);

 private:
  Web& web_;
};

}  // namespace quillfern::api
