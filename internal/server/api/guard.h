// Caller identity and the route guard: who a request comes from (account session, console
// session, personal access token or the console credential over HTTP Basic), the setup
// redirect, the challenge and the refusal, the console sessions kept in memory, and the pure
// parts of the guard's answers.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/proxies.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/local.h"
#include "internal/server/store/store.h"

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
class BreakGlassSessions {
 public:
  static constexpr std::chrono::hours kLifetime{12};

  // The clock must outlive the table.
  explicit BreakGlassSessions(const Clock& clock = SystemClock()) : clock_(clock) {}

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

  const Clock& clock_;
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
Result<std::string> roleForNewToken(const Viewer& v, std::string_view requested);

// The route guard and the caller identification behind it. Safe from any number of request
// threads; the parts it is given must outlive it.
class Guard {
 public:
  // The console credential exists only when both parts are non-empty.
  Guard(store::Store& store, ClientAddresses& clients, const Clock& clock, std::string admin_user,
        std::string admin_pass);

  // The caller of r: an account session or a console session by cookie, else (unless the
  // client address is locked out) a personal access token or the console credential over HTTP
  // Basic; a failed token or Basic attempt counts against the address. Never fails.
  std::optional<Viewer> identify(const http::Request& r);
  // Whether first-run setup is pending: no console credential and no account (a count that
  // fails answers false).
  bool needsSetup();
  // 503 {"error":...} for a JSON caller, else 303 to "/setup".
  void redirectToSetup(http::ResponseWriter& w, http::Request& r);
  // 401 {"error":"authentication required"} for a JSON caller, else 303 to loginTarget.
  void challenge(http::ResponseWriter& w, http::Request& r);
  // 403 "this needs the <role> role", as JSON or as plain text.
  void forbidden(http::ResponseWriter& w, http::Request& r, std::string_view role);
  // The route guard: the setup redirect, identification, the challenge, the role check, the
  // session's last use (at most once a minute), then next with the caller attached.
  http::Handler require(std::string_view role, http::Handler next);

  bool consoleCredentialMatches(std::string_view user, std::string_view pass) const;
  bool hasConsoleCredential() const { return !admin_user_.empty() && !admin_pass_.empty(); }

  // The local sign-in with its lockout of names and client addresses.
  auth::LocalProvider& local() { return local_; }
  // The console sessions.
  BreakGlassSessions& console() { return break_glass_; }

 private:
  store::Store& store_;
  ClientAddresses& clients_;
  std::string admin_user_;  // both empty when there is no console credential
  std::string admin_pass_;
  auth::StoreAccounts accounts_;  // the Store as the local sign-in's account source
  auth::LocalProvider local_;     // local sign-in; also holds the client-address lockout
  BreakGlassSessions break_glass_;
};

}  // namespace quillfern::api
