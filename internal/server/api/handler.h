// The one HTTP handler of the process, served on the plain and the HTTPS listener alike. Every
// request passes the HTTPS redirect with HSTS, the security headers, the cross-site guard and
// compression, in that order, before the router picks its route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/router.h"
#include "internal/platform/tmpl/tmpl.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/proxies.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/directory.h"
#include "internal/server/auth/identity.h"
#include "internal/server/auth/local.h"
#include "internal/server/store/store.h"
#include "internal/server/tlsconf/manager.h"

namespace quillfern::alert {
class Evaluator;
}
namespace quillfern::notify {
class Dispatcher;
}

namespace quillfern::api {

// Whether and where plain requests are sent to HTTPS, and the HSTS header. Never changed once
// published; SetHTTPSRedirect publishes a new one.
struct httpsPolicy {
  bool redirect = false;  // plain requests are sent to HTTPS
  std::string hostname;   // the redirect's host; empty: the request's own
  std::string listen;     // the HTTPS listen address, whose port goes into the redirect
  bool hsts = false;
  int64_t hsts_max_age = 0;  // seconds
};

// The body of the cross-site refusal (JSON form; written without a trailing newline).
inline constexpr std::string_view kCrossSiteMessage =
    "this request came from another site, so it was not carried out";

class Handler;

// Builds the handler: keeps the console credential only when both parts are non-empty, takes
// the evaluation tick (30 when 0 or less), and registers every route family in its fixed order.
// Fails when a route cannot be registered (a pattern that conflicts with another).
Result<std::unique_ptr<Handler>> NewHandler(store::Store& store, alert::Evaluator* evaluator,
                                            std::string admin_user, std::string admin_pass,
                                            int64_t eval_tick_seconds,
                                            notify::Dispatcher* dispatcher);

// Safe to call from any number of request threads once the setters below have run (they are
// called by start-up before the listeners start; only the HTTPS policy changes afterwards).
class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The entry point of every request on both listeners.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The certificate holder that the HTTPS settings pages swap certificates into; must outlive
  // the handler.
  void SetTLSManager(tlsconf::Manager* manager) { tls_ = manager; }
  tlsconf::Manager* tlsManager() const { return tls_; }
  void SetTrustedProxies(std::vector<IPNet> networks) { trusted_proxies_ = std::move(networks); }
  // Publishes a new HTTPS policy: redirect as given (callers pass: a certificate is served and
  // the settings' redirect_http is on), host name, listen address and HSTS from settings.
  void SetHTTPSRedirect(bool redirect, const store::TLSSettings& settings);
  // A copy of the current policy (the zero policy before any was published).
  httpsPolicy policy() const;

  // The client address: the first "X-Forwarded-For" entry when the peer is a trusted proxy,
  // else the peer's address.
  std::string clientIP(const http::Request& r) const;
  // Whether address (an IP address as text) lies in a trusted proxy network.
  bool trustsProxy(std::string_view address) const;

  // The audit writer: one setting_audit row; the actor is the request's viewer, or the client
  // address when none was attached. A failure is logged and the action stands.
  void audit(const http::Request& r, std::string_view key, std::string_view old_value,
             std::string_view new_value);
  void auditf(std::string_view key, std::string_view old_value, std::string_view new_value,
              std::string_view actor);

  store::Store& store() { return store_; }
  int64_t evalTickSeconds() const { return eval_tick_seconds_; }

  // ---- Page rendering (frame.cc) ----

  // Renders the content template with data, then the "layout" frame around it with the title,
  // the navigation key, the open-alert count, the settings and the caller on r; a failing
  // template answers 500 "template error: ..." (see renderFramed in frame.h).
  void renderPageFor(http::ResponseWriter& w, const http::Request& r, std::string_view title,
                     std::string_view nav, std::string_view content, const tmpl::Value& data);
  template <class T>
  void renderPageFor(http::ResponseWriter& w, const http::Request& r, std::string_view title,
                     std::string_view nav, std::string_view content, const T& data) {
    renderPageFor(w, r, title, nav, content, tmpl::Ref(data));
  }
  // The same inside "bare_layout" (sign-in and setup), with the title and the content only.
  void renderBare(http::ResponseWriter& w, std::string_view title, std::string_view content,
                  const tmpl::Value& data);
  template <class T>
  void renderBare(http::ResponseWriter& w, std::string_view title, std::string_view content,
                  const T& data) {
    renderBare(w, title, content, tmpl::Ref(data));
  }
  // The base address that agents are told to use (agentBaseURL in frame.h).
  std::string agentBaseURL(const http::Request& r);

  // ---- First-run setup (signin.cc) ----

  // While there is no account (or the accounts cannot be counted), makes the one-time setup
  // token and logs the setup address with it, one line to each call of log. Called once by
  // start-up.
  void EnsureSetupToken(const std::function<void(std::string_view)>& log);

 private:
  friend Result<std::unique_ptr<Handler>> NewHandler(store::Store&, alert::Evaluator*, std::string,
                                                     std::string, int64_t, notify::Dispatcher*);
  friend class HandlerTestPeer;
  friend class GuardTestPeer;
  friend class SigninTestPeer;

  Handler(store::Store& store, alert::Evaluator* evaluator, notify::Dispatcher* dispatcher);

  // Adds a route to the router; the first failure is kept and NewHandler returns it.
  void route(std::string_view pattern, http::Handler h);
  void registerRoutes();  // the JSON API (api_routes.cc)
  void registerStaticRoutes();

  // ---- Caller identity and the route guard (guard.cc) ----

  // The caller of r: an account session or a console session by cookie, else (unless the
  // client address is locked out) a personal access token or the console credential over HTTP
  // Basic; a failed token or Basic attempt counts against the address. Never fails.
  std::optional<viewer> identify(const http::Request& r);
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
  // session's last use (at most once a minute), then next with the caller attached. A role
  // that is not one of the four fails the registration.
  http::Handler require(std::string_view role, http::Handler next);
  bool consoleCredentialMatches(std::string_view user, std::string_view pass) const;

  // ---- Agent routes (agents.cc) ----

  // The enrolment guard: the address lockout, the enrolment switch and the shared token.
  http::Handler withEnrolmentToken(http::Handler next);
  // The key guard: passes the host that "X-API-Key" names.
  http::Handler withAgentAuth(
      std::function<void(http::ResponseWriter&, http::Request&, const store::Host&)> next);
  void handleAgentRegister(http::ResponseWriter& w, http::Request& r);
  void handleIngest(http::ResponseWriter& w, http::Request& r, const store::Host& host);

  // ---- Host JSON routes (hosts_api.cc) ----

  void handleListServers(http::ResponseWriter& w, http::Request& r);
  void handleCreateServer(http::ResponseWriter& w, http::Request& r);
  void handlePatchServer(http::ResponseWriter& w, http::Request& r);
  void handleDeleteServer(http::ResponseWriter& w, http::Request& r);
  void handleServerMetrics(http::ResponseWriter& w, http::Request& r);
  void handleHostSeries(http::ResponseWriter& w, http::Request& r);
  void handleServerProcesses(http::ResponseWriter& w, http::Request& r);

  // ---- Page route table (web_routes.cc) ----

  // The pages of the fleet, alerts, rules, maintenance and settings behind the route guard.
  void registerWebRoutes();
  // Placeholder pages inside the frame for the navigation targets of areas not built yet; each
  // is skipped once the address is taken by its real page.
  void registerPendingPages();
  // 301 to "/hosts/{id}" with the request's query.
  void redirectToHost(http::ResponseWriter& w, http::Request& r);
  // 301 to "/hosts/new".
  void redirectToNewHost(http::ResponseWriter& w, http::Request& r);

  // ---- Sign-in, sign-out and first-run setup (signin.cc) ----

  void registerAuthRoutes();
  // The stored setting row of key (no catalogue default), or fallback when the rows cannot be
  // read or the value is blank.
  std::string settingOr(std::string_view key, std::string_view fallback);
  std::string currentSetupToken();
  void consumeSetupToken();
  // Local accounts, then the directory (see auth::Authenticate).
  Result<auth::Identity> authenticate(const auth::Credentials& c);
  // The account an identity stands for, made on a directory user's first sign-in.
  Result<std::optional<store::User>> resolveUser(const auth::Identity& id,
                                                 std::string_view typed_name);
  // A session row and its cookie for u, then 303 to next ("/" when empty).
  void startSession(http::ResponseWriter& w, http::Request& r, const store::User& u,
                    std::string_view next);
  // session_lifetime_hours, 720 hours when unreadable, missing or not above 0.
  std::chrono::hours sessionLifetime();
  // A console session and its cookie, then 303 to next ("/settings/users" when empty).
  void startConsoleSession(http::ResponseWriter& w, http::Request& r, std::string_view next);
  // 303 to "/login" with the message of err (the lockout's, else the generic one) and next.
  void loginFailed(http::ResponseWriter& w, http::Request& r, std::string_view next,
                   const Error& err);
  void handleLoginPage(http::ResponseWriter& w, http::Request& r);
  void handleLogin(http::ResponseWriter& w, http::Request& r);
  void handleLogout(http::ResponseWriter& w, http::Request& r);
  void handleSetupPage(http::ResponseWriter& w, http::Request& r);
  void handleSetup(http::ResponseWriter& w, http::Request& r);

  // ---- Account administration and the caller route (users_pages.cc) ----

  // The account of the "{id}" segment; "no such account" for a bad id, no row or a read error.
  Result<store::User> userFromPath(const http::Request& r);
  void handleUserList(http::ResponseWriter& w, http::Request& r);
  void handleCreateUserWeb(http::ResponseWriter& w, http::Request& r);
  void handleUpdateUserWeb(http::ResponseWriter& w, http::Request& r);
  void handleResetPasswordWeb(http::ResponseWriter& w, http::Request& r);
  void handleDeleteUserWeb(http::ResponseWriter& w, http::Request& r);
  void handleListUsersAPI(http::ResponseWriter& w, http::Request& r);
  void handleMe(http::ResponseWriter& w, http::Request& r);

  // ---- Directory settings pages and the JSON directory test (directory_pages.cc) ----

  using Method = void (Handler::*)(http::ResponseWriter&, http::Request&);
  // The method m of this handler behind the route guard with role.
  http::Handler requireMethod(std::string_view role, Method m);
  void registerDirectoryRoutes();
  void handleDirectoryPage(http::ResponseWriter& w, http::Request& r);
  void handleSaveDirectory(http::ResponseWriter& w, http::Request& r);
  void handleTestDirectory(http::ResponseWriter& w, http::Request& r);
  void handleSaveGroupRules(http::ResponseWriter& w, http::Request& r);
  void handleTestDirectoryAPI(http::ResponseWriter& w, http::Request& r);

  // ---- Profile pages (profile_pages.cc) ----

  void registerProfileRoutes();
  // The answer to a caller that is not an account: 403 in plain text for a JSON caller, else
  // 303 to the users page with the reason.
  void noProfile(http::ResponseWriter& w, http::Request& r);
  void handleProfile(http::ResponseWriter& w, http::Request& r);
  void handleSaveProfile(http::ResponseWriter& w, http::Request& r);
  void handleChangeOwnPassword(http::ResponseWriter& w, http::Request& r);
  void handleRevokeSession(http::ResponseWriter& w, http::Request& r);
  void handleCreateToken(http::ResponseWriter& w, http::Request& r);
  void handleRevokeToken(http::ResponseWriter& w, http::Request& r);

  // The steps of the chain. Those returning bool return false when they answered the request.
  bool httpsMiddleware(http::ResponseWriter& w, http::Request& r);
  static void withSecurityHeaders(http::ResponseWriter& w);
  static bool withCrossSiteGuard(http::ResponseWriter& w, http::Request& r);
  void withCompression(http::ResponseWriter& w, http::Request& r);

  store::Store& store_;
  alert::Evaluator* evaluator_;
  tlsconf::Manager* tls_ = nullptr;
  std::atomic<std::shared_ptr<const httpsPolicy>> https_;
  std::string admin_user_;  // both empty when there is no console credential
  std::string admin_pass_;
  int64_t eval_tick_seconds_ = 30;
  notify::Dispatcher* dispatcher_;
  std::unique_ptr<notify::Dispatcher> own_dispatcher_;  // built when none was given
  std::vector<IPNet> trusted_proxies_;
  auth::StoreAccounts accounts_;    // the Store as the local sign-in's account source
  auth::LocalProvider local_;       // local sign-in; also holds the client-address lockout
  breakGlassSessions break_glass_;  // the console sessions
  std::unique_ptr<auth::DirectoryProvider> directory_;  // directory sign-in
  std::shared_mutex setup_mu_;
  // The one-time setup token; empty when there is none. Guarded by setup_mu_.
  std::string setup_token_;
  // Setup posts are taken one at a time, from the token check to its use.
  std::mutex setup_post_mu_;
  http::Router mux_;
  Status registration_;
};

// The HTTPS address a plain request is sent to under p, or nullopt when the host (the policy's,
// else the request's "Host" less its port) is not a plausible host name.
std::optional<std::string> httpsTarget(const httpsPolicy& p, const http::Request& r);
// 1 to 253 characters, each a letter, digit, ".", "-", ":", "[" or "]".
bool plausibleHost(std::string_view host);
// Whether "Origin" names the request's own "Host" (letter case ignored, scheme not compared).
bool sameOrigin(std::string_view origin, const http::Request& r);
// Whether an answer with this status and header map is gzip-compressed.
bool shouldCompress(int status, const http::Header& h);

}  // namespace quillfern::api
