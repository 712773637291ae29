// Sign-in, sign-out and first-run setup: the sign-in page and form (console credential, local
// accounts, then the directory), account and console sessions with their cookie, sign-out, the
// one-time setup token and the setup page that creates the first administrator; and their pure
// parts (the local-path rule for "next" addresses, the session cookie, the session lifetime and
// the setup banner).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/api/web.h"
#include "internal/server/auth/directory.h"
#include "internal/server/auth/identity.h"
#include "internal/server/model/account.h"

namespace quillfern::api {

// The redirect after a failed setup post.
inline constexpr std::string_view kSetupTokenMismatch =
    "that setup token is not the current one \u2014 check the server console, and note that "
    "restarting prints a new one";
// The sign-in page's answer when no session can be made.
inline constexpr std::string_view kNoSession = "could not start a session";

// next when it is a local path: it begins with "/", its second character is neither "/" nor
// "\", and it holds no control character; otherwise "". Every address followed after sign-in
// passes through it, so a crafted link cannot send a person to another site.
std::string localPath(std::string_view next);

// Whether the request came over TLS or carries "X-Forwarded-Proto" "https" in any letter case.
bool isTLS(const http::Request& r);

// Sets the session cookie: "quillfern_session" with the token, Path "/", Expires, HttpOnly,
// SameSite Lax, and Secure when isTLS holds.
void SetSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                      std::chrono::system_clock::time_point expires);
// The same cookie empty with Max-Age 0, so the browser drops it at once.
void ClearSessionCookie(http::ResponseWriter& w, const http::Request& r);

// The session lifetime of the stored setting rows (nullptr: they could not be read): the row
// session_lifetime_hours read as a whole number with blanks trimmed; 720 hours when the rows
// are missing, the row is missing, or its value is not a whole number above 0.
std::chrono::hours sessionLifetimeFrom(const std::map<std::string, std::string>* rows);

// The seven log messages around the setup address with token (empty ones included).
std::vector<std::string> setupBanner(std::string_view token);

// 303 to target with "notice=" and the query-escaped message joined by "?" or "&".
void redirectWithNotice(http::ResponseWriter& w, http::Request& r, std::string_view target,
                        std::string_view message);

// The sign-in, sign-out and setup routes (none behind the route guard), the one-time setup token
// and the sessions they start. Safe from any number of request threads.
class SigninRoutes : public RouteModule {
 public:
  explicit SigninRoutes(Web& web);
  ~SigninRoutes() override;

  // "GET /login", "POST /login", "POST /logout", "GET /setup", "POST /setup".
  void Register(Routes& routes) override;

  // While there is no account (or the accounts cannot be counted), makes the one-time setup
  // token and logs the setup address with it, one line to each call of log. Called once by
  // start-up.
  void EnsureSetupToken(const Logger& log);
  std::string currentSetupToken();

  // A session row and its cookie for u, then 303 to next ("/" when empty).
  void startSession(http::ResponseWriter& w, http::Request& r, const model::User& u,
                    std::string_view next);

  void handleLoginPage(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleSetupPage(http::ResponseWriter& w, http::Request& r);
  void handleSetup(http::ResponseWriter& w, http::Request& r);

 private:
  // The stored setting row of key (no catalogue default), or fallback when the rows cannot be
  // read or the value is blank.
  std::string settingOr(std::string_view key, std::string_view fallback);
  void consumeSetupToken();
  // Local accounts, then the directory (see auth::Authenticate).
  Result<auth::Identity> authenticate(const auth::Credentials& c);
  // The account an identity stands for, made on a directory user's first sign-in.
  Result<std::optional<model::User>> resolveUser(const auth::Identity& id,
                                                 std::string_view typed_name);
  // session_lifetime_hours, 720 hours when unreadable, missing or not above 0.
  std::chrono::hours sessionLifetime();
  // A console session and its cookie, then 303 to next ("/settings/users" when empty).
  void startConsoleSession(http::ResponseWriter& w, http::Request& r, std::string_view next);
  // 303 to "/login" with the message of err (the lockout's, else the generic one) and next.
  void loginFailed(http::ResponseWriter& w, http::Request& r, std::string_view next,
                   const Error& err);

  Web& web_;
  std::unique_ptr<auth::DirectoryProvider> directory_;  // directory sign-in
  std::shared_mutex setup_mu_;
  // The one-time setup token; empty when there is none. Guarded by setup_mu_.
  std::string setup_token_;
  // Setup posts are taken one at a time, from the token check to its use.
  std::mutex setup_post_mu_;
};

}  // namespace quillfern::api
