// The front door: construction with its route modules, and the request chain.
#include "internal/server/api/handler.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <utility>

#include "internal/platform/http/gzip.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/agents.h"
#include "internal/server/api/alert_detail.h"
#include "internal/server/api/alert_pages.h"
#include "internal/server/api/alert_routes.h"
#include "internal/server/api/audit_exports.h"
#include "internal/server/api/cert_pages.h"
#include "internal/server/api/channel_pages.h"
#include "internal/server/api/config_transfer.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/dashboard_api.h"
#include "internal/server/api/dashboard_edit.h"
#include "internal/server/api/dashboard_pages.h"
#include "internal/server/api/dashboardio.h"
#include "internal/server/api/diagnostics.h"
#include "internal/server/api/directory_pages.h"
#include "internal/server/api/endpoint_pages.h"
#include "internal/server/api/host_detail.h"
#include "internal/server/api/host_pages.h"
#include "internal/server/api/hosts_api.h"
#include "internal/server/api/profile_pages.h"
#include "internal/server/api/quality_pages.h"
#include "internal/server/api/query_routes.h"
#include "internal/server/api/rule_routes.h"
#include "internal/server/api/settings_pages.h"
#include "internal/server/api/signin.h"
#include "internal/server/api/silences.h"
#include "internal/server/api/sla_pages.h"
#include "internal/server/api/static.h"
#include "internal/server/api/tls_pages.h"
#include "internal/server/api/users_pages.h"
#include "internal/server/api/viewer.h"
#include "internal/server/api/web_routes.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/notify/store_source.h"
#include "internal/server/store/channels.h"

namespace quillfern::api {
namespace {

// Used by the constructor when opts.eval_tick_seconds is 0 or negative.
constexpr int64_t kDefaultEvalTickSeconds = 30;
// Answers shorter than this (when their length is known) are sent as they are.
constexpr int64_t kMinCompressBytes = 1400;

// Matched as lower-case prefixes, so "application/json; charset=utf-8" counts as
// "application/json". New entries must be lower case, because shouldCompress lowers the answer's
// type and not these.
constexpr std::string_view kCompressibleTypes[] = {
    "application/json",       "text/html",  "text/css",
    "application/javascript", "text/plain", "image/svg+xml",
};

// The comparison is exact, so a lower-case "get" counts as unsafe and has to pass the cross-site
// check.
bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Writes the whole 403 answer. It runs before withCompression wraps the writer, so this body goes
// out as plain bytes whatever the client accepts.
void refuseCrossSite(http::ResponseWriter& w, const http::Request& r) {
  if (wantsJSON(r)) {
    // The message is pasted in without JSON escaping, which holds only while kCrossSiteMessage has
    // no quote, backslash or control character.
    std::string body = "{\"error\":\"" + std::string(kCrossSiteMessage) + "\"}";
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(403);
    (void)w.Write(body);
    return;
  }
  http::PlainError(w, 403, kCrossSiteMessage);
}

// Without a dispatcher given: the store's usable channels and its delivery recorder, every
// other option at its default.
std::unique_ptr<notify::Dispatcher> ownDispatcher(store::Store& store, notify::Dispatcher* given) {
  // An empty pointer means the caller's dispatcher is used and stays the caller's; the constructor
  // binds web_.dispatcher by the same null test, so the two must agree.
  if (given != nullptr) return nullptr;
  notify::Options o;
  // Captures the store by reference and looks the channels up on each call, so the dispatcher sees
  // the channels as they are then, and the store must outlive it.
  o.channels = [&store] { return store::Channels(store).DispatchChannels(); };
  o.recorder = std::make_shared<notify::DeliveryRecorder>(store);
  return notify::NewDispatcher(std::move(o));
}

}  // namespace

Result<std::unique_ptr<Handler>> NewHandler(store::Store& store, HandlerOptions opts) {
  // Must come before the constructor, which dereferences opts.templates to build pages_.
  if (opts.templates == nullptr) return Fail("api: the handler needs the page templates");
  // The constructor is private and open to this function as a friend, so std::make_unique could
  // not call it.
  std::unique_ptr<Handler> h(new Handler(store, std::move(opts)));
  (void)assetHashes();  // hashed once, before any request

  // The route modules, in this fixed order; each adds its routes to the one router. Areas still
  // to come join the list with their own modules: their JSON routes after the hosts, their
  // pages after the page table, and before the placeholder pages, which give way to them.
  Web& web = h->web_;
  // Made ahead of its place in the list because a raw pointer to it is kept in signin_ before
  // ownership moves into modules_. ProfileRoutes takes a reference to the same object, and
  // EnsureSetupToken calls it later.
  auto signin = std::make_unique<SigninRoutes>(web);
  h->signin_ = signin.get();
  h->modules_.push_back(std::make_unique<AgentRoutes>(web));
  h->modules_.push_back(std::make_unique<HostRoutes>(web));
  h->modules_.push_back(std::make_unique<PageRoutes>());
  h->modules_.push_back(std::make_unique<SettingsRoutes>(web));
  h->modules_.push_back(std::make_unique<HostPages>(web));
  h->modules_.push_back(std::make_unique<HostDetailPage>(web));
  h->modules_.push_back(std::move(signin));
  h->modules_.push_back(std::make_unique<UserRoutes>(web));
  h->modules_.push_back(std::make_unique<DirectoryRoutes>(web));
  h->modules_.push_back(std::make_unique<ProfileRoutes>(web, *h->signin_));
  h->modules_.push_back(std::make_unique<ChannelRoutes>(web));
  h->modules_.push_back(std::make_unique<AlertRoutes>(web));
  h->modules_.push_back(std::make_unique<RuleRoutes>(web));
  h->modules_.push_back(std::make_unique<QualityRoutes>(web));
  h->modules_.push_back(std::make_unique<AlertDetailRoutes>(web));
  h->modules_.push_back(std::make_unique<SilenceRoutes>(web));
  h->modules_.push_back(std::make_unique<AlertPages>(web));
  h->modules_.push_back(std::make_unique<TLSRoutes>(web));
  h->modules_.push_back(std::make_unique<DiagnosticsRoutes>(web));
  // A created or changed endpoint with the TLS check on has its certificate evaluated at once.
  h->modules_.push_back(std::make_unique<EndpointRoutes>(
      web, [&web](const model::Endpoint& e) { (void)checkCertNow(web, e); }));
  h->modules_.push_back(std::make_unique<DashboardIORoutes>(web));
  h->modules_.push_back(std::make_unique<SLARoutes>(web));
  h->modules_.push_back(std::make_unique<AuditExportRoutes>(web));
  h->modules_.push_back(std::make_unique<CertRoutes>(web));
  h->modules_.push_back(std::make_unique<QueryRoutes>(web));
  h->modules_.push_back(std::make_unique<DashboardAPIRoutes>(web));
  h->modules_.push_back(std::make_unique<DashboardPages>(web));
  h->modules_.push_back(std::make_unique<DashboardEditRoutes>(web));
  h->modules_.push_back(std::make_unique<ConfigTransferRoutes>(web));
  h->modules_.push_back(std::make_unique<StaticRoutes>());
  // Registration starts only once the whole list is built. A failed route does not stop the loop;
  // the status gathered in routes_ is read once afterwards, and an error there drops the
  // half-built handler.
  for (const std::unique_ptr<RouteModule>& m : h->modules_) m->Register(h->routes_);
  if (!h->routes_.status()) return Fail(h->routes_.status().error());
  return h;
}

// Members are initialised in the order the header declares them, not the order written here. The
// owned dispatcher and certificate manager come first because web_ may bind references to them,
// and clients_, audit_, pages_ and guard_ precede web_ for the same reason. https_listening_ is
// declared after web_, so here web_ may only bind a reference to it, not read it. The credential
// strings are moved into guard_ and must not be read from opts after that.
Handler::Handler(store::Store& store, HandlerOptions opts)
    : own_dispatcher_(ownDispatcher(store, opts.dispatcher)),
      own_certificates_(opts.certificates != nullptr ? nullptr
                                                     : std::make_unique<tlsconf::Manager>()),
      audit_(store, clients_),
      pages_(*opts.templates, store),
      guard_(store, clients_, opts.clock != nullptr ? *opts.clock : store.clock(),
             std::move(opts.admin_user), std::move(opts.admin_pass)),
      web_{.store = store,
           .clock = opts.clock != nullptr ? *opts.clock : store.clock(),
           .clients = clients_,
           .audit = audit_,
           .pages = pages_,
           .guard = guard_,
           .dispatcher = opts.dispatcher != nullptr ? *opts.dispatcher : *own_dispatcher_,
           .evaluator = opts.evaluator,
           .eval_tick_seconds =
               opts.eval_tick_seconds > 0 ? opts.eval_tick_seconds : kDefaultEvalTickSeconds,
           .certificates = opts.certificates != nullptr ? *opts.certificates : *own_certificates_,
           .https_listening = https_listening_,
           .set_https_policy =
               [this](bool redirect, const store::TLSSettings& settings) {
                 SetHTTPSRedirect(redirect, settings);
               }},
      routes_(router_, guard_) {}

// Defined in this file because destroying the unique_ptr to notify::Dispatcher needs the complete
// type, which dispatcher.h brings in here.
Handler::~Handler() = default;

void Handler::SetTrustedProxies(std::vector<IPNet> networks) {
  clients_.SetTrustedProxies(std::move(networks));
}

// signin_ is set by NewHandler, not by the constructor, so this relies on the handler having come
// from NewHandler.
void Handler::EnsureSetupToken(const Logger& log) { signin_->EnsureSetupToken(log); }

// ---- The request chain ----

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The redirect comes first so that a redirected request leaves without the security headers. The
  // headers are set before the guard so that its 403 carries them, and before routing so that the
  // router's own 404 and 405 carry them too.
  if (!httpsMiddleware(w, r)) return;
  withSecurityHeaders(w);
  if (!withCrossSiteGuard(w, r)) return;
  withCompression(w, r);
}

void Handler::SetHTTPSRedirect(bool redirect, const store::TLSSettings& settings) {
  // A new object is filled completely and then swapped in with one atomic store. Requests already
  // under way keep the policy they loaded, so none sees a new host name paired with an old port.
  auto p = std::make_shared<HTTPSPolicy>();
  p->redirect = redirect;
  p->hostname = settings.hostname;
  p->listen = settings.listen;
  p->hsts = settings.hsts;
  p->hsts_max_age = settings.hsts_max_age;
  https_.store(std::move(p));
}

HTTPSPolicy Handler::Policy() const {
  std::shared_ptr<const HTTPSPolicy> p = https_.load();
  return p ? *p : HTTPSPolicy{};
}

bool Handler::httpsMiddleware(http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<const HTTPSPolicy> published = https_.load();  // once per request
  const HTTPSPolicy p = published ? *published : HTTPSPolicy{};
  // HSTS goes out on TLS requests alone, since browsers ignore the field over plain HTTP. A
  // max-age of 0 would tell them to forget the host, so a zero or negative age sends no field at
  // all.
  if (isTLS(r)) {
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
    // plain address would loop. Only the redirect goes without the security headers.
    withSecurityHeaders(w);
    http::PlainError(w, 400,
                     "this server redirects to HTTPS, and the Host header is not a host name");
    return false;
  }
  // Status 307 makes the client repeat the same method and body at the new address, so a
  // redirected POST stays a POST.
  http::Redirect(w, r, *target, 307);
  return false;
}

http::Header Handler::SecurityHeaders() {
  http::Header h;
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("Content-Security-Policy",
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
        "script-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; "
        "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  return h;
}

void Handler::withSecurityHeaders(http::ResponseWriter& w) {
  // Built on the first request and shared by later ones; C++ guarantees that concurrent first
  // calls initialise it once.
  static const http::Header kHeaders = SecurityHeaders();
  http::Header& h = w.header();
  for (const http::Header::Field& f : kHeaders.Fields()) h.Set(f.first, f.second);
}

bool Handler::withCrossSiteGuard(http::ResponseWriter& w, http::Request& r) {
  if (safeMethod(r.method)) return true;
  // Browsers send "none" when the user started the request, for example from a bookmark. A
  // recognised value settles the matter here, so "Origin" is not looked at even when it names
  // another host.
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
  // A case-sensitive search for the word anywhere in the header: "br;q=1, gzip;q=0.5" matches and
  // "GZIP" does not.
  if (r.header.Get("Accept-Encoding").find("gzip") == std::string_view::npos) {
    router_.ServeHTTP(w, r);
    return;
  }
  // Whether to compress depends on the status and headers the route sets, so the writer is handed
  // shouldCompress to ask then. Close follows the route's return, because a gzip stream needs its
  // trailer after the last byte.
  http::GzipResponseWriter gz(w, shouldCompress);
  router_.ServeHTTP(gz, r);
  (void)gz.Close();
}

std::optional<std::string> httpsTarget(const HTTPSPolicy& p, const http::Request& r) {
  std::string host = p.hostname;
  if (host.empty()) {
    // Splitting fails for a host without a port, such as "monitor" or "[fd00::5]", and the text is
    // then used whole.
    Result<http::HostPort> hp = http::SplitHostPort(r.host);
    host = hp ? hp->host : r.host;
  }
  if (!plausibleHost(host)) return std::nullopt;
  std::string authority = host;
  // Splitting "[fd00::5]:8080" yields the bare "fd00::5", which needs its brackets back before a
  // port can follow. A host that kept its brackets is left alone, so they are not doubled.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) authority = "[" + host + "]";
  if (Result<http::HostPort> lp = http::SplitHostPort(p.listen);
      lp && !lp->port.empty() && lp->port != "443") {
    authority += ":" + lp->port;
  }
  // The raw path and query are used so that escapes survive unchanged: "/a%20b" stays "/a%20b".
  std::string target = "https://" + authority + (r.raw_path.empty() ? "/" : r.raw_path);
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  return target;
}

bool plausibleHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Colon and brackets are allowed for IPv6 literals. Slash, "?", "@", spaces and line breaks are
  // not, so the host cannot run over into another part of the redirect URL or end the header line.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool sameOrigin(std::string_view origin, const http::Request& r) {
  boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(origin);
  // An opaque origin arrives as the text "null", which parses as a relative path without an
  // authority and so matches no host.
  if (!u || !u->has_authority()) return false;
  std::string_view host = u->encoded_host_and_port();
  return !host.empty() && text::EqualFold(host, r.host);
}

bool shouldCompress(int status, const http::Header& h) {
  // Answers with these two statuses have no body to compress.
  if (status == 204 || status == 304) return false;
  const std::string type = text::ASCIILower(h.Get("Content-Type"));
  bool compressible = false;
  for (std::string_view t : kCompressibleTypes) compressible = compressible || type.starts_with(t);
  if (!compressible || h.Has("Content-Encoding")) return false;
  // Without a declared length the size is unknown at this point, so even a 10-byte answer is
  // compressed.
  if (!h.Has("Content-Length")) return true;
  std::string_view cl = h.Get("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  // The whole field must parse as a number. "1400" passes and "1399" is too short, while "abc",
  // trailing characters or an overflowing value leave the answer uncompressed.
  return ec == std::errc() && end == cl.data() + cl.size() && n >= kMinCompressBytes;
}

}  // namespace quillfern::api
