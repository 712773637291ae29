// Sign-in, sign-out and first-run setup: the sign-in page and form (console credential, local
// accounts, then the directory), account and console sessions with their cookie, sign-out, the
// one-time setup token and the setup page that creates the first administrator.
#include "internal/server/api/signin.h"

#include <fmt/format.h>

#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/pages.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/roles.h"
#include "internal/server/auth/signin.h"
#include "internal/server/auth/token.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/users.h"

namespace quillfern::api {
namespace {

// Thirty days, used when the setting cannot be read, is missing or is not a positive number.
constexpr std::chrono::hours kDefaultSessionLifetime{720};
// 24 random bytes: 32 characters of unpadded base64url.
constexpr size_t kSetupTokenBytes = 24;

// Setting and clearing share this function because a browser replaces a cookie only when name and
// path match. HttpOnly keeps the token from page scripts, and Lax leaves it out of cross-site
// posts while still sending it when a link is followed.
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

// Joins with "&" when the target already has a query, so "/a?b=1" becomes "/a?b=1&notice=...".
// Only the value is escaped, so the key must be a plain word. Status 303 makes the browser follow
// with GET, so a reload does not post the form again.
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
  // An empty result means that the value cannot be used, and startSession and startConsoleSession
  // then go to a default page of their own.
  if (next.empty() || next[0] != '/') return "";
  // Browsers read "//host" and "/\host" as the address of another host, so a leading slash is not
  // enough. A lone "/" passes because of the size test.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "";
  // Browsers drop tabs and line breaks from an address, so "/", a tab and "/host" would turn into
  // "//host" after the test above. The unsigned type keeps bytes from 0x80 up, as in UTF-8 text,
  // from comparing as negative and being refused.
  for (unsigned char c : next) {
    if (c < 0x20 || c == 0x7f) return "";
  }
  return std::string(next);
}

// The header covers a proxy that ends TLS and passes the request on as plain HTTP, where r.tls is
// not set. The answer decides the cookie's Secure flag.
bool isTLS(const http::Request& r) {
  return r.tls || text::EqualFold(r.header.Get("X-Forwarded-Proto"), "https");
}

void SetSessionCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                      std::chrono::system_clock::time_point expires) {
  http::Cookie c = sessionCookie(r, token);
  c.expires = expires;
  http::SetCookie(w, c);
}

// The cookie is rebuilt with the same name and path as the one that was set, since otherwise the
// browser would keep the old one.
void ClearSessionCookie(http::ResponseWriter& w, const http::Request& r) {
  http::Cookie c = sessionCookie(r, "");
  c.max_age = -1;  // sent as "Max-Age=0"
  http::SetCookie(w, c);
}

// A null pointer means that the rows could not be read. A missing, non-numeric, zero or negative
// value gives the default as well, so "12" means 12 hours and "0" means 720.
std::chrono::hours sessionLifetimeFrom(const std::map<std::string, std::string>* rows) {
  if (rows == nullptr) return kDefaultSessionLifetime;
  auto it = rows->find("session_lifetime_hours");
  const int64_t hours = it == rows->end() ? 0 : atoiDefault(it->second, 0);
  return hours > 0 ? std::chrono::hours(hours) : kDefaultSessionLifetime;
}

// Returned as separate lines because EnsureSetupToken logs them one by one. The token goes into
// the address unescaped, which works because base64url uses only letters, digits, "-" and "_".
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

SigninRoutes::SigninRoutes(Web& web)
    : web_(web),
      // The directory sign-in reads its configuration on every attempt.
      directory_(
          std::make_unique<auth::DirectoryProvider>(auth::StoreDirectorySettings(web.store))) {}

SigninRoutes::~SigninRoutes() = default;

// None of these handlers demands a session, since sign-in and setup serve callers who do not have
// one yet. The GET routes take no body, and the POST routes take a form.
void SigninRoutes::Register(Routes& routes) {
  routes.Open("GET /login", kNoBody, member(this, &SigninRoutes::handleLoginPage));
  routes.Open("POST /login", kFormBody, member(this, &SigninRoutes::handleLogin));
  routes.Open("POST /logout", kFormBody, member(this, &SigninRoutes::handleLogout));
  routes.Open("GET /setup", kNoBody, member(this, &SigninRoutes::handleSetupPage));
  routes.Open("POST /setup", kFormBody, member(this, &SigninRoutes::handleSetup));
}

// ---- Settings ----

std::string SigninRoutes::settingOr(std::string_view key, std::string_view fallback) {
  Result<std::map<std::string, std::string>> rows = store::StoredSettings(web_.store).GetSettings();
  if (!rows) return std::string(fallback);
  auto it = rows->find(std::string(key));
  // A value of blanks only counts as unset, but any other value is returned as stored, with its
  // outer spaces.
  if (it == rows->end() || text::TrimASCII(it->second).empty()) return std::string(fallback);
  return it->second;
}

// Read at every sign-in, so a changed lifetime applies to the next session without a restart.
std::chrono::hours SigninRoutes::sessionLifetime() {
  Result<std::map<std::string, std::string>> rows = store::StoredSettings(web_.store).GetSettings();
  return sessionLifetimeFrom(rows ? &*rows : nullptr);
}

// ---- The setup token ----

void SigninRoutes::EnsureSetupToken(const Logger& log) {
  // A console credential does not stop it: setup still makes the first account.
  if (Result<int64_t> n = store::Users(web_.store).CountUsers(); n && *n > 0) return;
  // Reached when there are no accounts and also when the count failed. If no token can be made,
  // setup_token_ stays as it was, and while it is empty handleSetup refuses every post.
  Result<std::string> token = auth::RandomURLToken(kSetupTokenBytes);
  if (!token) {
    log("quillfern-server: could not generate a setup token: " + token.error().text());
    return;
  }
  {
    // The lock covers the assignment alone, so the banner is logged without holding up readers of
    // the token.
    std::unique_lock lock(setup_mu_);
    setup_token_ = *token;
  }
  for (const std::string& line : setupBanner(*token)) log(line);
}

// Returns a copy, so the caller compares it after the lock is released and a later
// consumeSetupToken cannot change it meanwhile.
std::string SigninRoutes::currentSetupToken() {
  std::shared_lock lock(setup_mu_);
  return setup_token_;
}

// An empty string stands for "no token", which handleSetup tests for before it compares anything.
void SigninRoutes::consumeSetupToken() {
  std::unique_lock lock(setup_mu_);
  setup_token_.clear();
}

// ---- Credentials and accounts ----

Result<auth::Identity> SigninRoutes::authenticate(const auth::Credentials& c) {
  return auth::Authenticate(web_.guard.local(), directory_.get(), c);
}

Result<std::optional<model::User>> SigninRoutes::resolveUser(const auth::Identity& id,
                                                             std::string_view typed_name) {
  return auth::ResolveUser(web_.store, id, typed_name);
}

// ---- Sessions ----

void SigninRoutes::startSession(http::ResponseWriter& w, http::Request& r, const model::User& u,
                                std::string_view next) {
  // Read once and used for both the stored session and the cookie, so the two are given the same
  // length.
  const std::chrono::hours lifetime = sessionLifetime();
  Result<model::NewSession> s = auth::CreateSession(web_.store, u.id, r.header.Get("User-Agent"),
                                                    web_.clients.clientIP(r), lifetime);
  // No cookie has been set at this point, so the browser returns to the sign-in page still signed
  // out. The cause goes to the log, and the user sees a general message.
  if (!s) {
    diag::Logf("quillfern-server: could not create a session: {}", s.error().text());
    return redirectWithError(w, r, "/login", kNoSession);
  }
  SetSessionCookie(w, r, s->token, web_.clock.Now() + lifetime);
  const std::string target = localPath(next);
  http::Redirect(w, r, target.empty() ? "/" : target, 303);
}

void SigninRoutes::startConsoleSession(http::ResponseWriter& w, http::Request& r,
                                       std::string_view next) {
  // The expiry comes from the issued console session and not from the session_lifetime_hours
  // setting, which applies to accounts only.
  Result<BreakGlassSessions::Issued> s = web_.guard.console().issue();
  if (!s) return redirectWithError(w, r, "/login", kNoSession);
  SetSessionCookie(w, r, s->token, s->expires);
  const std::string target = localPath(next);
  // Without a requested page the console administrator lands on the user list, where an account
  // session would go to "/".
  http::Redirect(w, r, target.empty() ? "/settings/users" : target, 303);
}

// Everything except a lock-out is shown as wrong credentials, so the page does not tell whether
// the name, the password or the directory was the cause. The next path is carried along, so a
// later successful attempt still leads to the page first asked for.
void SigninRoutes::loginFailed(http::ResponseWriter& w, http::Request& r, std::string_view next,
                               const Error& err) {
  const std::string_view message =
      err.Is(auth::kTooManyAttempts) ? auth::kTooManyAttempts.text : auth::kInvalidCredentials.text;
  std::string location = "/login?err=" + http::QueryEscape(message);
  if (!next.empty()) location += "&next=" + http::QueryEscape(next);
  http::Redirect(w, r, location, 303);
}

// ---- Sign-in and sign-out ----

void SigninRoutes::handleLoginPage(http::ResponseWriter& w, http::Request& r) {
  // Setup comes before the session check, because until it is done the form has nothing to sign in
  // to. A caller who is already signed in skips the form.
  if (web_.guard.needsSetup()) return http::Redirect(w, r, "/setup", 303);
  if (web_.guard.identify(r)) return http::Redirect(w, r, "/", 303);
  LoginData d;
  d.error = std::string(r.Query().Get("err"));
  // Checked before it reaches the form, and again in handleLogin, because the posted field can
  // hold anything.
  d.next = localPath(r.Query().Get("next"));
  d.username = settingOr("login_username", "");
  d.notice = settingOr("login_notice", "");
  web_.pages.renderBare(w, "Sign in to Quillfern", "login_content", d);
}

// The order of the steps matters: the address lock-out, the length of the name, the console
// credential, and only then the local and directory accounts. Each refusal returns at once, so no
// later step sees an attempt that an earlier one turned down.
void SigninRoutes::handleLogin(http::ResponseWriter& w, http::Request& r) {
  if (web_.guard.needsSetup()) return http::Redirect(w, r, "/setup", 303);
  const std::string next = localPath(r.FormValue("next"));

  // While the address is locked out no credential is examined, counted or audited.
  auth::LocalProvider& local = web_.guard.local();
  const std::string ip = web_.clients.clientIP(r);
  if (local.BlockedIP(ip)) return loginFailed(w, r, next, Error(auth::kTooManyAttempts));

  auth::Credentials c{std::string(r.FormValue("username")), std::string(r.FormValue("password"))};
  // A name past the bound is refused before any look-up; its audit row says only how long it
  // was, and a shorter one is scrubbed, since a password pasted into the field may be in it.
  if (c.username.size() > auth::kMaxUsernameBytes) {
    // Counts against the address only. The oversized name is not passed to the provider.
    local.FailIP(ip);
    web_.audit.audit(r, "auth.login_failed", "",
                     fmt::format("(a name of {} bytes)", c.username.size()));
    return loginFailed(w, r, next, Error(auth::kInvalidCredentials));
  }

  // The console credential passes even while its name is locked out in the local provider.
  if (web_.guard.consoleCredentialMatches(c.username, c.password)) {
    local.SucceedIP(ip);
    web_.audit.audit(r, "auth.login", "", "console admin");
    return startConsoleSession(w, r, next);
  }

  Result<auth::Identity> id = authenticate(c);
  if (!id) {
    // Counted against the address here. The provider's own error is handed on below, so a lock-out
    // it reports keeps its message in loginFailed.
    local.FailIP(ip);
    web_.audit.audit(r, "auth.login_failed", "", redactSecrets(c.username));
    return loginFailed(w, r, next, id.error());
  }
  local.SucceedIP(ip);

  // The result has two layers: an error when the look-up failed, and an empty optional when the
  // identity has no account to use. Both end in the same message as a wrong password.
  Result<std::optional<model::User>> u = resolveUser(*id, c.username);
  if (!u || !*u) return loginFailed(w, r, next, Error(auth::kInvalidCredentials));
  (void)store::Users(web_.store).RecordLogin((*u)->id);
  // Records the name of the account found, which need not be spelled as it was typed.
  web_.audit.audit(r, "auth.login", "", (*u)->username);
  startSession(w, r, **u, next);
}

void SigninRoutes::handleLogout(http::ResponseWriter& w, http::Request& r) {
  // Account and console sessions share one cookie and the token's kind is not looked up, so it is
  // revoked in both places.
  if (std::string token = sessionToken(r); !token.empty()) {
    (void)store::AccountSessions(web_.store).RevokeSessionByToken(token);
    web_.guard.console().revoke(token);
  }
  // Runs without a token too, and whatever the revocation returned, so the browser always drops
  // its cookie.
  ClearSessionCookie(w, r);
  http::Redirect(w, r, "/login", 303);
}

// ---- First-run setup ----

void SigninRoutes::handleSetupPage(http::ResponseWriter& w, http::Request& r) {
  if (Result<int64_t> n = store::Users(web_.store).CountUsers(); n && *n > 0) {
    return http::Redirect(w, r, "/login", 303);
  }
  SetupData d;
  // Copied from the link into the form without a check. It is compared only when the form is
  // posted.
  d.token = std::string(r.Query().Get("token"));
  d.error = std::string(r.Query().Get("err"));
  web_.pages.renderBare(w, "Set up Quillfern", "setup_content", d);
}

void SigninRoutes::handleSetup(http::ResponseWriter& w, http::Request& r) {
  // One post at a time from the count to the token's use, so one token makes one account.
  std::unique_lock one_at_a_time(setup_post_mu_);
  // Counted again under the lock. Of two posts sent together, the second waits, then finds the
  // first one's account and is sent to sign in.
  if (Result<int64_t> n = store::Users(web_.store).CountUsers(); n && *n > 0) {
    return http::Redirect(w, r, "/login", 303);
  }
  const std::string sent(r.FormValue("token"));
  // Takes setup_mu_ while setup_post_mu_ is held. The two must stay separate mutexes, because
  // locking one mutex twice in the same thread would hang.
  const std::string current = currentSetupToken();
  // The empty test has to come first, since after the token is used an empty posted value would
  // otherwise match the empty stored one.
  if (current.empty() || !digestsEqual(sent, current)) {
    return redirectWithError(w, r, "/setup", kSetupTokenMismatch);
  }

  // The first account is always an enabled local administrator, whatever the form sends. The id is
  // not set here, and startSession reads it after CreateUser.
  model::User u;
  u.username = std::string(text::TrimASCII(r.FormValue("username")));
  u.display_name = std::string(text::TrimASCII(r.FormValue("display_name")));
  u.email = std::string(text::TrimASCII(r.FormValue("email")));
  u.role = std::string(auth::kAdmin);
  u.enabled = true;
  u.provider = "local";
  if (Status st = auth::CreateUser(web_.store, u, r.FormValue("password")); !st) {
    // The token is not used up by a failed attempt, such as a refused password. It goes back into
    // the address so that the form can be sent again, and returning releases the lock.
    return redirectWithError(w, r, "/setup?token=" + http::QueryEscape(sent), st.error().text());
  }
  // Used up only after the account exists, and still under the lock, so no waiting post can use it
  // a second time.
  consumeSetupToken();
  // Released before the audit row, the settings and the session are written. A post that gets in
  // now is turned away by the count.
  one_at_a_time.unlock();

  web_.audit.audit(r, "auth.setup", "", u.username);
  // The address agents should use, unless one is set already.
  store::StoredSettings stored(web_.store);
  if (Result<store::Settings> settings = stored.LoadSettings();
      settings && text::TrimASCII(settings->Str("base_url")).empty()) {
    Result<std::vector<store::SettingChange>> saved =
        stored.UpdateSettings({{"base_url", web_.pages.agentBaseURL(r)}}, u.username);
    // Only logged, because the account already exists and a missing address is no reason to fail
    // the setup.
    if (!saved) {
      diag::Logf("quillfern-server: could not record base_url at setup: {}", saved.error().text());
    }
  }
  startSession(w, r, u, "/");
}

}  // namespace quillfern::api
