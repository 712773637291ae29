// The Handler: construction with its route families, the request chain, client addresses and
// the audit writer.
#include "internal/server/api/handler.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <utility>

#include "internal/platform/http/fileserver.h"
#include "internal/platform/http/gzip.h"
#include "internal/server/api/static.h"
#include "internal/server/api/text.h"
#include "internal/server/api/viewer.h"
#include "internal/server/diag/log.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/store/channels.h"

namespace quillfern::api {
namespace {

constexpr int64_t kDefaultEvalTickSeconds = 30;
// Answers shorter than this (when their length is known) are sent as they are.
constexpr int64_t kMinCompressBytes = 1400;

constexpr std::string_view kCompressibleTypes[] = {
    "application/json",       "text/html",  "text/css",
    "application/javascript", "text/plain", "image/svg+xml",
};

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool requestIsHTTPS(const http::Request& r) {
  return r.tls || equalFold(r.header.Get("X-Forwarded-Proto"), "https");
}

void refuseCrossSite(http::ResponseWriter& w, const http::Request& r) {
  if (wantsJSON(r)) {
    std::string body = "{\"error\":\"" + std::string(kCrossSiteMessage) + "\"}";
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(403);
    (void)w.Write(body);
    return;
  }
  http::PlainError(w, 403, kCrossSiteMessage);
}

// The peer's address less its port; the whole text when it does not split.
std::string directIP(const http::Request& r) {
  Result<http::HostPort> hp = http::SplitHostPort(r.remote_addr);
  return hp ? hp->host : r.remote_addr;
}

}  // namespace

Result<std::unique_ptr<Handler>> NewHandler(store::Store& store, alert::Evaluator* evaluator,
                                            std::string admin_user, std::string admin_pass,
                                            int64_t eval_tick_seconds,
                                            notify::Dispatcher* dispatcher) {
  std::unique_ptr<notify::Dispatcher> own;
  if (dispatcher == nullptr) {
    // Without one given: the store's enabled channels and its delivery recorder, every other
    // option at its default.
    notify::Options o;
    o.channels = [&store] { return store.DispatchChannels(); };
    o.recorder = std::make_shared<store::DeliveryRecorder>(store);
    own = notify::NewDispatcher(std::move(o));
    dispatcher = own.get();
  }
  std::unique_ptr<Handler> h(new Handler(store, evaluator, dispatcher));
  h->own_dispatcher_ = std::move(own);
  // The console credential exists only when both parts are set.
  if (!admin_user.empty() && !admin_pass.empty()) {
    h->admin_user_ = std::move(admin_user);
    h->admin_pass_ = std::move(admin_pass);
  }
  // The local sign-in with its lockout and the console sessions are made with the handler; the
  // directory sign-in reads its configuration on every attempt.
  h->directory_ =
      std::make_unique<auth::DirectoryProvider>([&store] { return store.DirectorySettings(); });
  h->eval_tick_seconds_ = eval_tick_seconds > 0 ? eval_tick_seconds : kDefaultEvalTickSeconds;
  (void)assetHashes();  // hashed once, before any request

  // The route families, in this fixed order; each adds its patterns to the one router:
  //   registerRoutes (the JSON API), registerWebRoutes (pages),
  //   registerDashboardRoutes, registerDashboardEditRoutes, registerChannelRoutes,
  //   registerAuthRoutes, registerDirectoryRoutes, registerProfileRoutes,
  //   registerCertRoutes, registerSLARoutes, registerAuditExportRoutes, registerEndpointRoutes,
  //   registerQualityRoutes, registerSilenceRoutes,
  //   registerDiagnosticsRoutes, registerConfigIORoutes, registerTLSRoutes,
  // then the placeholder pages of the areas still to come, and last the static files.
  h->registerRoutes();
  h->registerWebRoutes();
  h->registerAuthRoutes();
  h->registerDirectoryRoutes();
  h->registerProfileRoutes();
  h->registerPendingPages();
  h->registerStaticRoutes();
  if (!h->registration_) return Fail(std::move(h->registration_).error());
  return h;
}

Handler::Handler(store::Store& store, alert::Evaluator* evaluator, notify::Dispatcher* dispatcher)
    : store_(store),
      evaluator_(evaluator),
      dispatcher_(dispatcher),
      accounts_(store),
      local_(accounts_) {}

Handler::~Handler() = default;

void Handler::route(std::string_view pattern, http::Handler h) {
  Status st = mux_.Handle(pattern, std::move(h));
  if (!st && registration_) registration_ = Fail(std::move(st).error().Wrap("register routes"));
}

void Handler::registerStaticRoutes() {
  route("GET /static/", cacheAssets(assetHashes(), http::FileServer(staticFiles(), "/static/")));
}

// ---- The request chain ----

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!httpsMiddleware(w, r)) return;
  withSecurityHeaders(w);
  if (!withCrossSiteGuard(w, r)) return;
  withCompression(w, r);
}

void Handler::SetHTTPSRedirect(bool redirect, const store::TLSSettings& settings) {
  auto p = std::make_shared<httpsPolicy>();
  p->redirect = redirect;
  p->hostname = settings.hostname;
  p->listen = settings.listen;
  p->hsts = settings.hsts;
  p->hsts_max_age = settings.hsts_max_age;
  https_.store(std::move(p));
}

httpsPolicy Handler::policy() const {
  std::shared_ptr<const httpsPolicy> p = https_.load();
  return p ? *p : httpsPolicy{};
}

bool Handler::httpsMiddleware(http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<const httpsPolicy> published = https_.load();  // once per request
  const httpsPolicy p = published ? *published : httpsPolicy{};
  if (requestIsHTTPS(r)) {
    if (p.hsts && p.hsts_max_age > 0) {
      w.header().Set("Strict-Transport-Security", "max-age=" + std::to_string(p.hsts_max_age));
    }
    return true;
  }
  // Agents and scripts on the JSON API, and the HTTPS settings pages, stay reachable over plain
  // HTTP.
  if (!p.redirect || r.path.starts_with("/api/") || r.path.starts_with("/settings/tls")) {
    return true;
  }
  std::optional<std::string> target = httpsTarget(p, r);
  if (!target) {
    // No HTTPS address can be named for this host, and sending the client back to its own
    // plain address would loop.
    http::PlainError(w, 400,
                     "this server redirects to HTTPS, and the Host header is not a host name");
    return false;
  }
  http::Redirect(w, r, *target, 307);
  return false;
}

void Handler::withSecurityHeaders(http::ResponseWriter& w) {
  http::Header& h = w.header();
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Content-Security-Policy",
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; "
        "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
}

bool Handler::withCrossSiteGuard(http::ResponseWriter& w, http::Request& r) {
  if (safeMethod(r.method)) return true;
  std::string_view site = r.header.Get("Sec-Fetch-Site");
  if (site == "none" || site == "same-origin") return true;
  if (site == "same-site" || site == "cross-site") {
    refuseCrossSite(w, r);
    return false;
  }
  // No (or an unknown) fetch-site header: judge by "Origin"; a request with neither passes.
  std::string_view origin = r.header.Get("Origin");
  if (!origin.empty() && !sameOrigin(origin, r)) {
    refuseCrossSite(w, r);
    return false;
  }
  return true;
}

void Handler::withCompression(http::ResponseWriter& w, http::Request& r) {
  if (r.header.Get("Accept-Encoding").find("gzip") == std::string_view::npos) {
    mux_.ServeHTTP(w, r);
    return;
  }
  http::GzipResponseWriter gz(w, shouldCompress);
  mux_.ServeHTTP(gz, r);
  (void)gz.Close();
}

std::optional<std::string> httpsTarget(const httpsPolicy& p, const http::Request& r) {
  std::string host = p.hostname;
  if (host.empty()) {
    Result<http::HostPort> hp = http::SplitHostPort(r.host);
    host = hp ? hp->host : r.host;
  }
  if (!plausibleHost(host)) return std::nullopt;
  std::string authority = host;
  if (host.find(':') != std::string::npos && !host.starts_with("[")) authority = "[" + host + "]";
  if (Result<http::HostPort> lp = http::SplitHostPort(p.listen);
      lp && !lp->port.empty() && lp->port != "443") {
    authority += ":" + lp->port;
  }
  std::string target = "https://" + authority + (r.raw_path.empty() ? "/" : r.raw_path);
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  return target;
}

bool plausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool sameOrigin(std::string_view origin, const http::Request& r) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(origin);
  if (!u || !u->has_authority()) return false;
  std::string_view host = u->encoded_host_and_port();
  return !host.empty() && equalFold(host, r.host);
}

bool shouldCompress(int status, const http::Header& h) {
  if (status == 204 || status == 304) return false;
  std::string type(h.Get("Content-Type"));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool compressible = false;
  for (std::string_view t : kCompressibleTypes) compressible = compressible || type.starts_with(t);
  if (!compressible || h.Has("Content-Encoding")) return false;
  if (!h.Has("Content-Length")) return true;
  std::string_view cl = h.Get("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  return ec == std::errc() && end == cl.data() + cl.size() && n >= kMinCompressBytes;
}

// ---- Client address ----

std::string Handler::clientIP(const http::Request& r) const {
  std::string peer = directIP(r);
  std::string_view forwarded = r.header.Get("X-Forwarded-For");
  if (!forwarded.empty() && trustsProxy(peer)) {
    std::string_view first = trimSpace(forwarded.substr(0, forwarded.find(',')));
    if (!first.empty()) return std::string(first);
  }
  return peer;
}

bool Handler::trustsProxy(std::string_view address) const {
  if (trusted_proxies_.empty()) return false;
  std::optional<netguard::IPAddress> ip = netguard::IPAddress::Parse(address);
  if (!ip) return false;
  for (const IPNet& n : trusted_proxies_) {
    if (n.Contains(*ip)) return true;
  }
  return false;
}

// ---- Audit ----

void Handler::audit(const http::Request& r, std::string_view key, std::string_view old_value,
                    std::string_view new_value) {
  const viewer* v = viewerOf(r);
  auditf(key, old_value, new_value, v != nullptr ? v->name() : clientIP(r));
}

void Handler::auditf(std::string_view key, std::string_view old_value, std::string_view new_value,
                     std::string_view actor) {
  Status st = store_.RecordAudit(key, old_value, new_value, actor);
  if (!st) {
    diag::Logf("quillfern-server: could not write an audit row for {}: {}", key, st.error().text());
  }
}

}  // namespace quillfern::api
