// The front door: the one HTTP handler of the process, served on the plain and the HTTPS
// listener alike. Every request passes the HTTPS redirect with HSTS, the security headers, the
// cross-site guard and compression, in that order, before the router picks its route. The routes
// come from the route modules (web.h), registered in their fixed order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/router.h"
#include "internal/platform/logging/logging.h"
#include "internal/platform/tmpl/tmpl.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/proxies.h"
#include "internal/server/api/web.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "internal/server/tlsconf/manager.h"

namespace quillfern::api {

// Whether and where plain requests are sent to HTTPS, and the HSTS header. Never changed once
// published; SetHTTPSRedirect publishes a new one.
struct HTTPSPolicy {
  bool redirect = false;  // plain requests are sent to HTTPS
  std::string hostname;   // the redirect's host; empty: the request's own
  std::string listen;     // the HTTPS listen address, whose port goes into the redirect
  bool hsts = false;
  int64_t hsts_max_age = 0;  // seconds
};

// The body of the cross-site refusal (JSON form; written without a trailing newline).
inline constexpr std::string_view kCrossSiteMessage =
    "this request came from another site, so it was not carried out";

// What the front door is built from. Everything given must outlive the handler.
struct HandlerOptions {
  const tmpl::Set* templates = nullptr;  // the page templates, parsed and prepared (required)
  const Clock* clock = nullptr;          // null: the store's clock
  alert::Evaluator* evaluator = nullptr;
  // null: one over the store's usable channels with the store's delivery recorder, every other
  // option at its default, owned by the handler.
  notify::Dispatcher* dispatcher = nullptr;
  std::string admin_user;  // the console credential, kept only when both parts are non-empty
  std::string admin_pass;
  int64_t eval_tick_seconds = 0;  // 30 when 0 or less
  // The served certificate, which the HTTPS page replaces; null: one owned by the handler.
  tlsconf::Manager* certificates = nullptr;
};

class Handler;
class SigninRoutes;

// Builds the front door and registers every route module in its fixed order. Fails when a
// route cannot be registered (a pattern that conflicts with another, an unknown role).
Result<std::unique_ptr<Handler>> NewHandler(store::Store& store, HandlerOptions opts);

// Safe to call from any number of request threads once the setters below have run (they are
// called by start-up before the listeners start; only the HTTPS policy changes afterwards).
class Handler {
 public:
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The entry point of every request on both listeners.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // The security fields of every answer (frame, sniffing, referrer and content policies); the
  // HTTP server adds them to the answers it gives before routing (ServerOptions::answer_header).
  static http::Header SecurityHeaders();
  // The options of the route that would serve r (its header only), its body limit and its
  // lane, for the HTTP server's classify hook.
  http::RouteOptions Classify(const http::Request& r) const { return router_.Classify(r); }

  void SetTrustedProxies(std::vector<IPNet> networks);
  // Publishes a new HTTPS policy: redirect as given (callers pass: a certificate is served and
  // the settings' redirect_http is on), host name, listen address and HSTS from settings.
  void SetHTTPSRedirect(bool redirect, const store::TLSSettings& settings);
  // A copy of the current policy (the zero policy before any was published).
  HTTPSPolicy Policy() const;
  // Records that the HTTPS listener serves (start-up calls it once the listener is bound); the
  // HTTPS page counts the held certificate as served, and turns the redirect on, only then.
  void SetHTTPSListening(bool on) { https_listening_.store(on); }

  // While there is no account (or the accounts cannot be counted), makes the one-time setup
  // token and logs the setup address with it, one line to each call of log. Called once by
  // start-up.
  void EnsureSetupToken(const Logger& log);

 private:
  friend Result<std::unique_ptr<Handler>> NewHandler(store::Store&, HandlerOptions);
  friend class HandlerTestPeer;
  friend class GuardTestPeer;
  friend class SigninTestPeer;

  Handler(store::Store& store, HandlerOptions opts);

  // The steps of the chain. Those returning bool return false when they answered the request.
  bool httpsMiddleware(http::ResponseWriter& w, http::Request& r);
  static void withSecurityHeaders(http::ResponseWriter& w);
  static bool withCrossSiteGuard(http::ResponseWriter& w, http::Request& r);
  void withCompression(http::ResponseWriter& w, http::Request& r);

  std::unique_ptr<notify::Dispatcher> own_dispatcher_;  // built when none was given
  std::unique_ptr<tlsconf::Manager> own_certificates_;  // made when none was given
  ClientAddresses clients_;
  Auditor audit_;
  Renderer pages_;
  Guard guard_;
  Web web_;
  http::Router router_;
  Routes routes_;
  std::vector<std::unique_ptr<RouteModule>> modules_;  // in registration order
  SigninRoutes* signin_ = nullptr;                     // one of modules_
  std::atomic<std::shared_ptr<const HTTPSPolicy>> https_;
  std::atomic<bool> https_listening_{false};
};

// The HTTPS address a plain request is sent to under p, or nullopt when the host (the policy's,
// else the request's "Host" less its port) is not a plausible host name.
std::optional<std::string> httpsTarget(const HTTPSPolicy& p, const http::Request& r);
// 1 to 253 characters, each a letter, digit, ".", "-", ":", "[" or "]".
bool plausibleHost(std::string_view host);
// Whether "Origin" names the request's own "Host" (letter case ignored, scheme not compared).
bool sameOrigin(std::string_view origin, const http::Request& r);
// Whether an answer with this status and header map is gzip-compressed.
bool shouldCompress(int status, const http::Header& h);

}  // namespace quillfern::api
