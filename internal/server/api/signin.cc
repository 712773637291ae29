// Sign-in, sign-out and first-run setup: the sign-in page and form (console credential, local
// accounts, then the directory), account and console sessions with their cookie, sign-out, the
// one-time setup token and the setup page that creates the first administrator.
#include "internal/server/api/signin.h"

#include <utility>

#include "internal/server/api/conventions.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/pages.h"
#include "internal/server/api/text.h"
#include "internal/server/auth/roles.h"
#include "internal/server/auth/signin.h"
#include "internal/server/auth/token.h"
#include "internal/server/diag/log.h"

namespace quillfern::api {
namespace {

constexpr std::chrono::hours kDefaultSessionLifetime{720};
// 24 random bytes: 32 characters of unpadded base64url.
constexpr size_t kSetupTokenBytes = 24;

http::Cookie sessionCookie(const http::Request& r, std::string_view value) {
  http::Cookie c;
  c.name = std::string(auth::kSessionCookie);
  c.value = std::string(value);
  c.path = "/";
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = isTLS(r);
  return c;
}

void redirectWithParam(http::ResponseWriter& w, http::Request& r, std::string_view target,
                       std::string_view key, std::string_view value) {
  std::string location(target);
  location += target.find('?') == std::string_view::npos ? '?' : '&';
  location += key;
  location += '=';
  location += http::QueryEscape(value);
  http::Redirect(w, r, location, 303);
}

}  // namespace

// ---- Helpers without a handler ----

std::string localPath(std::string_view next) {
  if (next.empty() || next[0] != '/') return "";
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "";
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f) return "";
  }
  return std::string(next);
}

bool isTLS(const http::Request& r) {
  return r.tls || equalFold(r.header.Get("X-Forwarded-Proto"), "https");
}

void SetSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                      std::chrono::system_clock::time_point expires) {
  http::Cookie c = sessionCookie(r, token);
  c.expires = expires;
  http::SetCookie(w, c);
}

void ClearSessionCookie(http::ResponseWriter& w, const http::Request& r) {
  http::Cookie c = sessionCookie(r, "");
  c.max_age = -1;  // sent as "Max-Age=0"
  http::SetCookie(w, c);
}

std::chrono::hours sessionLifetimeFrom(const std::map<std::string, std::string>* rows) {
  if (rows == nullptr) return kDefaultSessionLifetime;
  auto it = rows->find("session_lifetime_hours");
  const int64_t hours = it == rows->end() ? 0 : atoiDefault(it->second, 0);
  return hours > 0 ? std::chrono::hours(hours) : kDefaultSessionLifetime;
}

std::vector<std::string> setupBanner(std::string_view token) {
  return {
      "", "  Quillfern has no accounts yet. Create the first administrator at:",
      "", "      /setup?token=" + std::string(token),
      "", "  This token is valid until this process restarts, and can be used once.",
      "",
  };
}

void redirectWithNotice(http::ResponseWriter& w, http::Request& r, std::string_view target,
                        std::string_view message) {
  redirectWithParam(w, r, target, "notice", message);
}

// ---- Routes ----

void Handler::registerAuthRoutes() {
  using Method = void (Handler::*)(http::ResponseWriter&, http::Request&);
  struct authRoute {
    std::string_view pattern;
    std::string_view role;  // "" for a route without the guard
    Method handle;
  };
  static constexpr authRoute kRoutes[] = {
      {"GET /login", "", &Handler::handleLoginPage},
      {"POST /login", "", &Handler::handleLogin},
      {"POST /logout", "", &Handler::handleLogout},
      {"GET /setup", "", &Handler::handleSetupPage},
      {"POST /setup", "", &Handler::handleSetup},
      {"GET /settings/users", auth::kAdmin, &Handler::handleUserList},
      {"POST /settings/users", auth::kAdmin, &Handler::handleCreateUserWeb},
      {"POST /settings/users/{id}", auth::kAdmin, &Handler::handleUpdateUserWeb},
      {"POST /settings/users/{id}/password", auth::kAdmin, &Handler::handleResetPasswordWeb},
      {"POST /settings/users/{id}/delete", auth::kAdmin, &Handler::handleDeleteUserWeb},
      {"GET /api/v1/users", auth::kAdmin, &Handler::handleListUsersAPI},
      {"GET /api/v1/me", auth::kViewer, &Handler::handleMe},
  };
  for (const authRoute& e : kRoutes) {
    const Method handle = e.handle;
    http::Handler h = [this, handle](http::ResponseWriter& w, http::Request& r) {
      (this->*handle)(w, r);
    };
    route(e.pattern, e.role.empty() ? std::move(h) : require(e.role, std::move(h)));
  }
}

// ---- Settings ----

std::string Handler::settingOr(std::string_view key, std::string_view fallback) {
  Result<std::map<std::string, std::string>> rows = store_.GetSettings();
  if (!rows) return std::string(fallback);
  auto it = rows->find(std::string(key));
  if (it == rows->end() || trimSpace(it->second).empty()) return std::string(fallback);
  return it->second;
}

std::chrono::hours Handler::sessionLifetime() {
  Result<std::map<std::string, std::string>> rows = store_.GetSettings();
  return sessionLifetimeFrom(rows ? &*rows : nullptr);
}

// ---- The setup token ----

void Handler::EnsureSetupToken(const std::function<void(std::string_view)>& log) {
  // A console credential does not stop it: setup still makes the first account.
  if (Result<int64_t> n = store_.CountUsers(); n && *n > 0) return;
  Result<std::string> token = auth::RandomURLToken(kSetupTokenBytes);
  if (!token) {
    log("quillfern-server: could not generate a setup token: " + token.error().text());
    return;
  }
  {
    std::unique_lock lock(setup_mu_);
    setup_token_ = *token;
  }
  for (const std::string& line : setupBanner(*token)) log(line);
}

std::string Handler::currentSetupToken() {
  std::shared_lock lock(setup_mu_);
  return setup_token_;
}

void Handler::consumeSetupToken() {
  std::unique_lock lock(setup_mu_);
  setup_token_.clear();
}

// ---- Credentials and accounts ----

Result<auth::Identity> Handler::authenticate(const auth::Credentials& c) {
  return auth::Authenticate(local_, directory_.get(), c);
}

Result<std::optional<store::User>> Handler::resolveUser(const auth::Identity& id,
                                                        std::string_view typed_name) {
  return auth::ResolveUser(store_, id, typed_name);
}

// ---- Sessions ----

void Handler::startSession(http::ResponseWriter& w, http::Request& r, const store::User& u,
                           std::string_view next) {
  const std::chrono::hours lifetime = sessionLifetime();
  Result<store::NewSession> s =
      store_.CreateSession(u.id, r.header.Get("User-Agent"), clientIP(r), lifetime);
  if (!s) {
    diag::Logf("quillfern-server: could not create a session: {}", s.error().text());
    return redirectWithError(w, r, "/login", kNoSession);
  }
  SetSessionCookie(w, r, s->token, std::chrono::system_clock::now() + lifetime);
  const std::string target = localPath(next);
  http::Redirect(w, r, target.empty() ? "/" : target, 303);
}

void Handler::startConsoleSession(http::ResponseWriter& w, http::Request& r,
                                  std::string_view next) {
  Result<breakGlassSessions::Issued> s = break_glass_.issue();
  if (!s) return redirectWithError(w, r, "/login", kNoSession);
  SetSessionCookie(w, r, s->token, s->expires);
  const std::string target = localPath(next);
  http::Redirect(w, r, target.empty() ? "/settings/users" : target, 303);
}

void Handler::loginFailed(http::ResponseWriter& w, http::Request& r, std::string_view next,
                          const Error& err) {
  const std::string_view message =
      err.Is(auth::kTooManyAttempts) ? auth::kTooManyAttempts.text : auth::kInvalidCredentials.text;
  std::string location = "/login?err=" + http::QueryEscape(message);
  if (!next.empty()) location += "&next=" + http::QueryEscape(next);
  http::Redirect(w, r, location, 303);
}

// ---- Sign-in and sign-out ----

void Handler::handleLoginPage(http::ResponseWriter& w, http::Request& r) {
  if (needsSetup()) return http::Redirect(w, r, "/setup", 303);
  if (identify(r)) return http::Redirect(w, r, "/", 303);
  loginData d;
  d.error = std::string(r.Query().Get("err"));
  d.next = localPath(r.Query().Get("next"));
  d.username = settingOr("login_username", "");
  d.notice = settingOr("login_notice", "");
  renderBare(w, "Sign in to Quillfern", "login_content", d);
}

void Handler::handleLogin(http::ResponseWriter& w, http::Request& r) {
  if (needsSetup()) return http::Redirect(w, r, "/setup", 303);
  const std::string next = localPath(r.FormValue("next"));

  // While the address is locked out no credential is examined, counted or audited.
  const std::string ip = clientIP(r);
  if (local_.BlockedIP(ip)) return loginFailed(w, r, next, Error(auth::kTooManyAttempts));

  auth::Credentials c{std::string(r.FormValue("username")), std::string(r.FormValue("password"))};

  // The console credential passes even while its name is locked out in the local provider.
  if (consoleCredentialMatches(c.username, c.password)) {
    local_.SucceedIP(ip);
    audit(r, "auth.login", "", "console admin");
    return startConsoleSession(w, r, next);
  }

  Result<auth::Identity> id = authenticate(c);
  if (!id) {
    local_.FailIP(ip);
    audit(r, "auth.login_failed", "", c.username);
    return loginFailed(w, r, next, id.error());
  }
  local_.SucceedIP(ip);

  Result<std::optional<store::User>> u = resolveUser(*id, c.username);
  if (!u || !*u) return loginFailed(w, r, next, Error(auth::kInvalidCredentials));
  (void)store_.RecordLogin((*u)->id);
  audit(r, "auth.login", "", (*u)->username);
  startSession(w, r, **u, next);
}

void Handler::handleLogout(http::ResponseWriter& w, http::Request& r) {
  if (std::string token = sessionToken(r); !token.empty()) {
    (void)store_.RevokeSessionByToken(token);
    break_glass_.revoke(token);
  }
  ClearSessionCookie(w, r);
  http::Redirect(w, r, "/login", 303);
}

// ---- First-run setup ----

void Handler::handleSetupPage(http::ResponseWriter& w, http::Request& r) {
  if (Result<int64_t> n = store_.CountUsers(); n && *n > 0) {
    return http::Redirect(w, r, "/login", 303);
  }
  setupData d;
  d.token = std::string(r.Query().Get("token"));
  d.error = std::string(r.Query().Get("err"));
  renderBare(w, "Set up Quillfern", "setup_content", d);
}

void Handler::handleSetup(http::ResponseWriter& w, http::Request& r) {
  // One post at a time from the count to the token's use, so one token makes one account.
  std::unique_lock one_at_a_time(setup_post_mu_);
  if (Result<int64_t> n = store_.CountUsers(); n && *n > 0) {
    return http::Redirect(w, r, "/login", 303);
  }
  const std::string sent(r.FormValue("token"));
  const std::string current = currentSetupToken();
  if (current.empty() || !digestsEqual(sent, current)) {
    return redirectWithError(w, r, "/setup", kSetupTokenMismatch);
  }

  store::User u;
  u.username = std::string(trimSpace(r.FormValue("username")));
  u.display_name = std::string(trimSpace(r.FormValue("display_name")));
  u.email = std::string(trimSpace(r.FormValue("email")));
  u.role = std::string(auth::kAdmin);
  u.enabled = true;
  u.provider = "local";
  if (Status st = store_.CreateUser(u, r.FormValue("password")); !st) {
    return redirectWithError(w, r, "/setup?token=" + http::QueryEscape(sent), st.error().text());
  }
  consumeSetupToken();
  one_at_a_time.unlock();

  audit(r, "auth.setup", "", u.username);
  // The address agents should use, unless one is set already.
  if (Result<store::Settings> settings = store_.LoadSettings();
      settings && trimSpace(settings->Str("base_url")).empty()) {
    Result<std::vector<store::SettingChange>> saved =
        store_.UpdateSettings({{"base_url", agentBaseURL(r)}}, u.username);
    if (!saved) {
      diag::Logf("quillfern-server: could not record base_url at setup: {}", saved.error().text());
    }
  }
  startSession(w, r, u, "/");
}

}  // namespace quillfern::api
