// The parts of sign-in, sign-out and first-run setup that need no handler: the local-path rule
// for "next" addresses, the session cookie, the session lifetime and the setup banner.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"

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

}  // namespace quillfern::api
