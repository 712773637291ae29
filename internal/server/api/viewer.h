// The caller put on an authorised request, and how it is attached to and read from a request:
// an account with its session, the console credential, or a personal access token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"
#include "internal/server/model/account.h"

namespace quillfern::api {

// Exactly one form is ever made: an account with its session; the console credential
// (break_glass); a token with its role.
struct Viewer {
  std::optional<model::User> user;        // an account session's account
  std::optional<model::Session> session;  // set together with user
  bool break_glass = false;               // HTTP Basic or a console session
  bool token = false;                     // a personal access token
  std::string token_role;                 // the token's effective role, when token is set

  // "admin" for the console credential, the token's role, the account's role; "" for nobody.
  std::string role() const;
  // "console admin", "api token", or the account's username.
  std::string name() const;
};

// Attaches v to r for the rest of its handling (only the route guard does this).
void withViewer(http::Request& r, Viewer v);
// The viewer attached to r, or nullptr.
const Viewer* viewerOf(const http::Request& r);

// The name recorded for an action: "unknown" without a viewer, else Viewer::name.
std::string actor(const http::Request& r);

// Whether the caller is answered in JSON: the path begins with "/api/", or "Accept" contains
// "application/json" and not "text/html" (exact, case-sensitive substring tests).
bool wantsJSON(const http::Request& r);

}  // namespace quillfern::api
