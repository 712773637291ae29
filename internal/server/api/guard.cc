// Caller identity and the route guard: who a request comes from (account session, console
// session, personal access token or the console credential over HTTP Basic), the setup
// redirect, the challenge and the refusal, and the console sessions.
#include "internal/server/api/guard.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <utility>

#include "internal/server/api/conventions.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/roles.h"
#include "internal/server/auth/token.h"
#include "internal/server/diag/scrub.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/users.h"

namespace quillfern::api {
namespace {

Viewer consoleViewer() {
  Viewer v;
  v.break_glass = true;
  return v;
}

Viewer tokenViewer(std::string role) {
  Viewer v;
  v.token = true;
  v.token_role = std::move(role);
  return v;
}

}  // namespace

// ---- Console sessions ----

Result<BreakGlassSessions::Issued> BreakGlassSessions::issue() {
  QF_ASSIGN_OR_RETURN(auth::SessionToken t, auth::NewSessionToken());
  const auto now = clock_.Now();
  Issued out{std::move(t.token), now + kLifetime};
  std::lock_guard lock(mu_);
  sweepLocked(now);
  tokens_[std::move(t.digest)] = out.expires;
  return out;
}

bool BreakGlassSessions::valid(std::string_view token) {
  if (token.empty()) return false;
  const std::string digest = auth::HashToken(token);
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = tokens_.find(digest);
  if (it == tokens_.end()) return false;
  if (now > it->second) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

void BreakGlassSessions::revoke(std::string_view token) {
  if (token.empty()) return;
  const std::string digest = auth::HashToken(token);
  std::lock_guard lock(mu_);
  tokens_.erase(digest);
}

size_t BreakGlassSessions::sizeForTest() {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

void BreakGlassSessions::sweepLocked(std::chrono::system_clock::time_point now) {
  std::erase_if(tokens_, [now](const auto& e) { return e.second < now; });
}

// ---- Pure parts of the guard ----

bool digestsEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string sessionToken(const http::Request& r) {
  return r.CookieValue(auth::kSessionCookie).value_or("");
}

std::string redactSecrets(std::string_view text) {
  static const RE2 kAgentKey("qfn_[0-9a-fA-F]{32}");
  static const RE2 kAPIToken("quillfern_pat_[A-Za-z0-9_-]+");
  std::string out(text);
  RE2::GlobalReplace(&out, kAgentKey, "qfn_[redacted]");
  RE2::GlobalReplace(&out, kAPIToken, "quillfern_pat_[redacted]");
  return diag::Scrub(out);
}

bool credentialMatches(std::string_view configured_user, std::string_view configured_pass,
                       std::string_view user, std::string_view pass) {
  if (configured_user.empty() || configured_pass.empty()) return false;
  // Digests of equal length are compared, so texts of other lengths take as long and never
  // match.
  const bool user_ok = digestsEqual(user, configured_user);
  const bool pass_ok = digestsEqual(pass, configured_pass);
  return user_ok & pass_ok;
}

std::string loginTarget(const http::Request& r) {
  if (r.method != "GET" || r.target.empty() || r.target == "/") return "/login";
  return "/login?next=" + http::QueryEscape(r.target);
}

std::string forbiddenMessage(std::string_view role) {
  return "this needs the " + std::string(role) + " role";
}

Result<std::string> roleForNewToken(const Viewer& v, std::string_view requested) {
  return auth::RoleForNewToken(v.role(), v.token, requested);
}

// ---- The guard ----

Guard::Guard(store::Store& store, ClientAddresses& clients, const Clock& clock,
             std::string admin_user, std::string admin_pass)
    : store_(store), clients_(clients), accounts_(store), local_(accounts_), break_glass_(clock) {
  if (!admin_user.empty() && !admin_pass.empty()) {
    admin_user_ = std::move(admin_user);
    admin_pass_ = std::move(admin_pass);
  }
}

bool Guard::consoleCredentialMatches(std::string_view user, std::string_view pass) const {
  return credentialMatches(admin_user_, admin_pass_, user, pass);
}

bool Guard::needsSetup() {
  if (hasConsoleCredential()) return false;
  Result<int64_t> n = store::Users(store_).CountUsers();
  // A count that fails lets the guard go on and identify the caller as usual.
  return n && *n == 0;
}

void Guard::redirectToSetup(http::ResponseWriter& w, http::Request& r) {
  if (wantsJSON(r)) return writeError(w, 503, kSetupPendingMessage);
  http::Redirect(w, r, "/setup", 303);
}

void Guard::challenge(http::ResponseWriter& w, http::Request& r) {
  if (wantsJSON(r)) return writeError(w, 401, kAuthRequiredMessage);
  http::Redirect(w, r, loginTarget(r), 303);
}

void Guard::forbidden(http::ResponseWriter& w, http::Request& r, std::string_view role) {
  const std::string message = forbiddenMessage(role);
  if (wantsJSON(r)) return writeError(w, 403, message);
  http::PlainError(w, 403, message);
}

std::optional<Viewer> Guard::identify(const http::Request& r) {
  // 1. The session cookie: an account's session, else a console session. A cookie that no
  // table knows does not hide the headers below.
  if (std::string token = sessionToken(r); !token.empty()) {
    Result<std::optional<model::SessionUser>> su =
        store::AccountSessions(store_).UserForSession(token);
    if (su && *su) {
      Viewer v;
      v.user = std::move((*su)->user);
      v.session = std::move((*su)->session);
      return v;
    }
    if (break_glass_.valid(token)) return consoleViewer();
  }

  // 2. While the address is locked out, no token or Basic credential is looked at, and nothing
  // more is counted against it.
  const std::string ip = clients_.clientIP(r);
  if (local_.BlockedIP(ip)) return std::nullopt;

  // 3. A personal access token. Its effective role is capped by its owner's current role.
  const std::string_view authorization = r.header.Get("Authorization");
  if (std::string_view bearer = auth::BearerToken(authorization); auth::IsAPIToken(bearer)) {
    if (std::optional<std::string> role = auth::TokenRole(store_, bearer)) {
      return tokenViewer(std::move(*role));
    }
    local_.FailIP(ip);
    return std::nullopt;
  }

  // 4. The console credential over HTTP Basic; ignored while none is configured.
  if (std::optional<http::BasicCredentials> basic = r.BasicAuth();
      basic && hasConsoleCredential()) {
    if (consoleCredentialMatches(basic->username, basic->password)) {
      return consoleViewer();
    }
    local_.FailIP(ip);
    return std::nullopt;
  }
  return std::nullopt;
}

http::Handler Guard::require(std::string_view role, http::Handler next) {
  return [this, role = std::string(role), next = std::move(next)](http::ResponseWriter& w,
                                                                  http::Request& r) {
    if (needsSetup()) return redirectToSetup(w, r);
    std::optional<Viewer> v = identify(r);
    if (!v) return challenge(w, r);
    if (!auth::Allows(v->role(), role)) return forbidden(w, r, role);
    if (v->session) store::AccountSessions(store_).TouchSession(*v->session);
    withViewer(r, std::move(*v));
    next(w, r);
  };
}

}  // namespace quillfern::api
