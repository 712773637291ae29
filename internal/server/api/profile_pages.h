// The profile page's pure parts: the device text of a session and the expiry of a new personal
// access token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quillfern::api
