// Account administration: the users page with its forms (create, role, password reset,
// delete), the account list for administrators and "/api/v1/me", which tells any caller who
// the server takes it for.
#pragma once

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"
#include "internal/server/model/account.h"

namespace quillfern::api {

class UserRoutes : public RouteModule {
 public:
  explicit UserRoutes(Web& web) : web_(web) {}

  // The users page and its form targets ("admin"), "GET /api/v1/users" ("admin") and
  // "GET /api/v1/me" ("viewer").
  void Register(Routes& routes) override;

  void handleUserList(http::ResponseWriter& w, http::Request& r);
  void handleCreateUserWeb(http::ResponseWriter& w, http::Request& r);
  void handleUpdateUserWeb(http::ResponseWriter& w, http::Request& r);
  void handleResetPasswordWeb(http::ResponseWriter& w, http::Request& r);
  void handleDeleteUserWeb(http::ResponseWriter& w, http::Request& r);
  void handleListUsersAPI(http::ResponseWriter& w, http::Request& r);
  void handleMe(http::ResponseWriter& w, http::Request& r);

 private:
  // The account of the "{id}" segment; "no such account" for a bad id, no row or a read error.
  Result<model::User> userFromPath(const http::Request& r);

  Web& web_;
};

}  // namespace quillfern::api
