// The profile page: the caller's own details, password and sessions, and the personal access
// tokens. Every route needs only the "viewer" role and works on the caller's own account. Also
// its pure parts: the device text of a session and the expiry of a new personal access token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"

namespace quillfern::api {

// The answer to a caller that is not an account on the account-bound profile routes.
inline constexpr std::string_view kNoProfileJSON =
    "this credential is not an account and has no profile";
inline constexpr std::string_view kNoProfilePage =
    "That credential is not an account, so it has no profile. Create one and sign in as that.";

// A short description of the device behind a user agent: "unknown" for an empty one, else the
// browser ("Firefox", "Edge", "Chrome", "Safari", "curl" or "a browser", the first whose mark
// the text holds) followed by the system (" on Windows", " on iOS" for "iPhone" or "iPad",
// " on macOS", " on Android", " on Linux" or nothing), the marks tested as case-sensitive
// substrings in that order.
std::string describeDevice(std::string_view user_agent);

// The expiry of a token asked to last expires_days (trimmed) from now_ms: that many days later
// when it is a whole number above 0, else none. A span past the end of time ends at the largest
// time instead of wrapping into the past.
std::optional<int64_t> tokenExpiry(std::string_view expires_days, int64_t now_ms);

class SigninRoutes;

class ProfileRoutes : public RouteModule {
 public:
  // signin starts the new session after a password change.
  ProfileRoutes(Web& web, SigninRoutes& signin) : web_(web), signin_(signin) {}

  // "GET /profile", "POST /profile", "POST /profile/password",
  // "POST /profile/sessions/{id}/revoke", "POST /profile/tokens",
  // "POST /profile/tokens/{id}/revoke".
  void Register(Routes& routes) override;

  void handleProfile(http::ResponseWriter& w, http::Request& r);
  void handleSaveProfile(http::ResponseWriter& w, http::Request& r);
  void handleChangeOwnPassword(http::ResponseWriter& w, http::Request& r);
  void handleRevokeSession(http::ResponseWriter& w, http::Request& r);
  void handleCreateToken(http::ResponseWriter& w, http::Request& r);
  void handleRevokeToken(http::ResponseWriter& w, http::Request& r);

 private:
  // The answer to a caller that is not an account: 403 in plain text for a JSON caller, else
  // 303 to the users page with the reason.
  void noProfile(http::ResponseWriter& w, http::Request& r);

  Web& web_;
  SigninRoutes& signin_;
};

}  // namespace quillfern::api
