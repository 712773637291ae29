// Caller identity and the route guard: the console sessions kept in memory, and the pure parts
// of the guard's answers. The guard itself (Handler::require, identify) lives in guard.cc.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/viewer.h"

namespace quillfern::api {

// The 503 answer of a JSON caller while first-run setup is pending.
inline constexpr std::string_view kSetupPendingMessage =
    "this instance has no accounts yet; complete setup first";
// The 401 answer of a JSON caller that identified as nobody.
inline constexpr std::string_view kAuthRequiredMessage = "authentication required";

// The sessions of console sign-ins: the digest (auth::HashToken) of each token with its expiry,
// in memory only, so a restart ends them all. A session lasts exactly 12 hours from its issue;
// use does not extend it. Safe from any thread; the table has its own lock, held only for the
// table operations.
class breakGlassSessions {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::hours kLifetime{12};

  // now: empty takes the system clock (tests hand in a fake one).
  explicit breakGlassSessions(Clock now = {});

  struct Issued {
    std::string token;  // for the session cookie; only its digest is kept
    std::chrono::system_clock::time_point expires;
  };
  // A new session of kLifetime; sweeps the expired ones first. Fails only when no random bytes
  // can be had ("generate session token: %w").
  Result<Issued> issue();
  // Whether token names a session that has not expired; an expired one is removed on the way.
  // False for the empty token.
  bool valid(std::string_view token);
  // Ends the session of token; nothing for the empty or an unknown token.
  void revoke(std::string_view token);

  size_t sizeForTest();

 private:
  // Removes every session whose expiry lies before now; mu_ is held.
  void sweepLocked(std::chrono::system_clock::time_point now);

  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> tokens_;  // guarded by mu_
};

// Whether the SHA-256 digests of a and b are equal, compared in constant time: the comparison
// of secrets (tokens, passwords) whose length must not show either.
bool digestsEqual(std::string_view a, std::string_view b);

// text with every agent key ("qfn_" and 32 hexadecimal digits) and personal access token
// ("quillfern_pat_" and its base64url text) replaced by its prefix and "[redacted]", then
// diag::Scrub (credentials in URLs, key=value pairs, authorisation headers): for texts that
// come from a request and go into a log line or an audit row.
std::string redactSecrets(std::string_view text);

// The value of the first "quillfern_session" cookie, or "" when there is none.
std::string sessionToken(const http::Request& r);

// Whether user and pass are the configured console credential: false when either configured
// part is empty (there is none); otherwise each part is compared in constant time, both
// comparisons always made, letter case counting.
bool credentialMatches(std::string_view configured_user, std::string_view configured_pass,
                       std::string_view user, std::string_view pass);

// Where an unidentified browser is sent: "/login", with "?next=" and the request URI
// query-escaped when the method is exactly GET and the URI is neither empty nor "/".
std::string loginTarget(const http::Request& r);

// "this needs the " + role + " role".
std::string forbiddenMessage(std::string_view role);

// The role of a new personal access token asked for by the caller v (auth::RoleForNewToken):
// refused for a caller signed in with a token, so a token never mints further tokens.
Result<std::string> roleForNewToken(const viewer& v, std::string_view requested);

}  // namespace quillfern::api
