#include "cmd/server/start.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/server/tools.h"
#include "internal/platform/clock/clock.h"
#include "internal/server/alert/evaluator.h"
#include "internal/server/alert/notifier.h"
#include "internal/server/api/certsource.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/process.h"
#include "internal/server/api/proxies.h"
#include "internal/server/auth/password.h"
#include "internal/server/certs/checker.h"
#include "internal/server/certs/rdap.h"
#include "internal/server/config/config.h"
#include "internal/server/diag/log.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/notify/store_source.h"
#include "internal/server/probe/checker.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/settings.h"
#include "internal/server/tlsconf/inspect.h"
#include "internal/server/tlsconf/manager.h"

namespace quillfern::cmd {
namespace {

constexpr char kProgram[] = "quillfern-server";
constexpr auto kTLSSettingsWait = std::chrono::seconds(5);
constexpr auto kShutdownGrace = std::chrono::seconds(10);
// Socket threads of each listener: they parse headers and move bytes (and do TLS), while
// handlers run on the lanes.
constexpr int kSocketThreads = 4;
// The agents' lane: a fixed pool. Its pushes in flight fill the time-series writer's batches
// (16 took 2,300 snapshots/s here, 32 took 2,800, 48 took 3,200 at 73 threads); pushes beyond
// it wait in its queue, holding no thread. With both listeners the server runs 62 threads
// under the full load.
constexpr int kIngestThreads = 32;

// A start-up failure: logged, then the process ends at once with status 1, without closing
// what is open (every database write is a committed transaction or none).
[[noreturn]] void stop(std::string_view message) {
  diag::Log(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Parses the flags; on failure returns the exit status after printing what went wrong.
std::optional<int> parseServerFlags(std::span<const std::string> args, ServerFlags& flags) {
  flag::FlagSet fs(kProgram);
  defineServerFlags(fs, flags);
  return parseFlags(fs, args);
}

// SIGTERM and SIGINT are blocked in every thread (threads inherit the mask of the thread that
// starts them, so this runs before the first one) and taken by the signal waiter alone.
// SIGPIPE is ignored: a client that hangs up must not end the process.
sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void takeSignals(const sigset_t& set) {
  ::signal(SIGPIPE, SIG_IGN);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void logLine(std::string_view line) { diag::Log(line); }

// The handler threads, shared by both listeners so that the HTTPS one adds only its socket
// threads. The pages and the JSON API keep a few ready and grow to about one per processor (8
// to 16) while slow handlers (a directory test, a test message) hold some; the agent routes
// have their own fixed pool (api::kIngestLane).
std::shared_ptr<http::Lanes> handlerLanes() {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Result<std::shared_ptr<http::Lanes>> lanes = http::Lanes::Make({
      {.name = "", .min_threads = 4, .max_threads = std::clamp(cpus, 8, 16)},
      {.name = std::string(api::kIngestLane),
       .min_threads = kIngestThreads,
       .max_threads = kIngestThreads},
  });
  if (!lanes) stop("quillfern-server: " + lanes.error().text());
  return std::move(*lanes);
}

http::ServerOptions serverOptions() {
  http::ServerOptions o;
  o.read_timeout = std::chrono::seconds(15);
  o.write_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  o.io_threads = kSocketThreads;
  o.answer_header = api::Handler::SecurityHeaders();
  o.error_log = [](std::string_view line) { diag::Log(line); };
  return o;
}

// What is served: the certificate holder is filled here when the stored material can be served.
void decideHTTPS(const ServerFlags& flags, const config::Config& cfg, const store::TLSSettings& tls,
                 tlsconf::Manager& manager) {
  if (flags.no_tls) {
    if (tls.Active()) {
      diag::Logf(
          "quillfern-server: -no-tls given, serving plain HTTP on {}; the HTTPS settings "
          "are untouched",
          cfg.listen);
    }
    return;
  }
  if (!tls.enabled) return;
  if (!tls.Configured()) {
    diag::Log(
        "quillfern-server: HTTPS is switched on but there is no usable certificate and key, so "
        "this is plain HTTP. If the database was restored without its secret key file, the "
        "stored key cannot be read and a new certificate has to be uploaded at /settings/tls.");
    return;
  }
  tlsconf::Inspection in = tlsconf::Inspect(tls.certificate_pem, tls.private_key_pem, tls.hostname,
                                            std::chrono::system_clock::now());
  if (in.OK() && in.Certificate()) {
    manager.Set(in.Certificate());
    return;
  }
  diag::Logf(
      "quillfern-server: the stored certificate cannot be served with, so HTTPS is off and "
      "this is plain HTTP on {}. Fix it at /settings/tls.",
      cfg.listen);
  for (const tlsconf::Finding& f : in.findings) {
    if (f.severity == tlsconf::kSeverityError) diag::Logf("quillfern-server:   {}", f.text);
  }
}

void logHTTPSFailure(const Error& err, std::string_view addr) {
  diag::Logf("quillfern-server: HTTPS listener stopped: {}", err.text());
  if (err.Is(kPermission) || err.text().find("permission denied") != std::string::npos) {
    diag::Logf(
        "quillfern-server: {} is a privileged port and this process does not have "
        "CAP_NET_BIND_SERVICE. Add these two lines to the [Service] section of the unit file and "
        "restart:\n    AmbientCapabilities=CAP_NET_BIND_SERVICE\n    "
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n  Or choose a port above 1024 at "
        "/settings/tls.",
        addr);
  }
}

// The long-lived parts that start-up builds after the Store, in the order they are built; the
// destructor order is the reverse, after stop() and the joins below have run.
struct Engines {
  std::unique_ptr<secret::Box> box;
  std::unique_ptr<notify::Dispatcher> dispatcher;
  std::shared_ptr<alert::Notifier> notifier;
  std::unique_ptr<alert::Evaluator> evaluator;
  std::unique_ptr<api::Handler> handler;
  std::unique_ptr<certs::CertChecker> cert_checker;
  std::unique_ptr<probe::EndpointChecker> endpoint_checker;
  std::vector<std::jthread> tasks;  // on one stop source, requested at shutdown
  std::stop_source background;
};

// The stored settings, the secret box, the delivery and alert engines, the front door and the
// background tasks, as the documented start-up order has them.
void startEngines(const config::Config& cfg, store::Store& st, const tmpl::Set& templates,
                  tlsconf::Manager& certificates, Engines& e) {
  // From here on the stored settings decide the retention, the agent time-out and the
  // staleness factor.
  if (Result<store::Settings> settings = store::StoredSettings(st).LoadSettings(); settings) {
    store::Maintenance(st).ApplySettings(*settings);
  } else {
    diag::Logf(
        "quillfern-server: could not read settings ({}) \u2014 retention falls back to the "
        "config file for now",
        settings.error().text());
  }

  const std::string key_file = cfg.secret_key_file.empty()
                                   ? (std::filesystem::path(cfg.data_dir) / "secret.key").string()
                                   : cfg.secret_key_file;
  Result<secret::Box> box = secret::LoadOrCreate(key_file);
  if (std::string warning = secret::KeyFileWarning(); !warning.empty()) {
    diag::Logf("quillfern-server: {}", warning);
  }
  if (!box) stop("quillfern-server: secret key: " + box.error().text());
  e.box = std::make_unique<secret::Box>(std::move(*box));
  st.SetSecretBox(e.box.get());

  // The delivery engine; its channels, grouping window, quiet hours and routing subjects are
  // read again on every dispatch. Its workers start now.
  notify::Options dispatch = notify::StoreOptions(st);
  dispatch.logf = logLine;
  e.dispatcher = notify::NewDispatcher(std::move(dispatch));

  // The alert engine: every notification becomes a message with links under the effective base
  // URL, handed to the dispatcher; the tick is the configuration file's (30 s below 1).
  e.notifier = alert::NewChannelNotifier(
      *e.dispatcher, [&st] { return store::StoredSettings(st).EffectiveBaseURL(); });
  e.evaluator = alert::NewEvaluator(st, &SystemClock(), e.notifier, cfg.eval_tick_seconds, logLine);

  api::HandlerOptions web;
  web.templates = &templates;
  web.clock = &SystemClock();
  web.evaluator = e.evaluator.get();
  web.dispatcher = e.dispatcher.get();
  web.admin_user = cfg.admin_username;
  web.admin_pass = cfg.admin_password;
  web.eval_tick_seconds = cfg.eval_tick_seconds;
  web.certificates = &certificates;
  Result<std::unique_ptr<api::Handler>> made = api::NewHandler(st, std::move(web));
  if (!made) stop("quillfern-server: " + made.error().text());
  e.handler = std::move(*made);

  Result<std::vector<api::IPNet>> proxies = api::ParseTrustedProxies(cfg.trusted_proxies);
  if (!proxies) stop("quillfern-server: " + proxies.error().text());
  if (proxies->empty() && !cfg.trusted_proxies.empty()) {
    diag::Log(
        "quillfern-server: trusted_proxies is set but matched no networks; X-Forwarded-For "
        "will be ignored");
  }
  e.handler->SetTrustedProxies(std::move(*proxies));

  // First-run setup: the one-time setup token, logged with the setup address while no account
  // exists.
  e.handler->EnsureSetupToken(logLine);

  // The background tasks, on one stop signal, in this order.
  e.tasks.emplace_back(
      [&st, stop = e.background.get_token()] { store::Maintenance(st).RunBackground(stop); });
  // The RDAP bootstrap address is read once, here.
  std::string bootstrap(certs::kDefaultBootstrap);
  if (Result<store::Settings> now = store::StoredSettings(st).LoadSettings(); now)
    bootstrap = now->Str("rdap_bootstrap_url");
  e.cert_checker = certs::NewCertChecker(
      st, certs::NewRDAPClient(bootstrap, certs::HTTPClient{std::chrono::seconds(20)}), logLine);
  e.tasks.emplace_back(
      [&c = *e.cert_checker, stop = e.background.get_token()] { c.RunBackground(stop); });
  e.endpoint_checker = probe::NewEndpointChecker(st, logLine);
  e.tasks.emplace_back(
      [&c = *e.endpoint_checker, stop = e.background.get_token()] { c.RunBackground(stop); });
  e.tasks.emplace_back([&ev = *e.evaluator, stop = e.background.get_token()] { ev.Run(stop); });
}

// The two listeners as start-up binds them; the HTTPS one only while a certificate is held.
// The servers, bound; a listener that could not bind keeps its failure, reported after its
// "listening" line as a failure of the running listener would be.
struct Listeners {
  std::unique_ptr<http::Server> plain;
  std::optional<Error> plain_failure;
  std::unique_ptr<http::Server> https;
  std::optional<Error> https_failure;
  std::string https_addr;
};

Listeners startListeners(const config::Config& cfg, const store::TLSSettings& tls,
                         api::Handler& handler, const tlsconf::Manager& certificates) {
  auto serve = [&handler](http::ResponseWriter& w, http::Request& r) { handler.ServeHTTP(w, r); };
  http::ServerOptions opts = serverOptions();
  // A body over its route's limit is not read: the route's own answer refuses it. The route's
  // lane runs the handler.
  opts.classify = [&handler](const http::Request& r) { return handler.Classify(r); };
  opts.lanes = handlerLanes();

  Listeners l;
  Result<std::unique_ptr<http::Server>> plain =
      http::Server::Listen(cfg.listen.empty() ? ":80" : cfg.listen, serve, opts);
  if (plain) {
    l.plain = std::move(*plain);
  } else {
    l.plain_failure = std::move(plain).error();
  }
  l.https_addr = tls.listen;
  if (certificates.Loaded()) {
    http::ServerOptions o = opts;
    o.certificate = api::certificateSource(certificates);
    Result<std::unique_ptr<http::Server>> s = http::Server::Listen(tls.listen, serve, std::move(o));
    if (s) {
      l.https = std::move(*s);
      handler.SetHTTPSListening(true);
    } else {
      l.https_failure = std::move(s).error();
    }
  }
  return l;
}

// Stops the background tasks and waits for them, then closes the dispatcher and last the
// Store: the listeners have drained before this runs, so nothing uses them any more.
void shutdown(store::Store& st, Engines& e) {
  e.background.request_stop();
  e.tasks.clear();  // joins each
  e.dispatcher->Close();
  if (Status closed = st.Close(); !closed) {
    diag::Logf("quillfern-server: close store: {}", closed.error().text());
  }
}

}  // namespace

void defineServerFlags(flag::FlagSet& fs, ServerFlags& f) {
  fs.StringVar(f.config, "config", "/etc/quillfern/server.conf", "path to config file");
  fs.BoolVar(f.no_tls, "no-tls", false,
             "ignore the stored HTTPS configuration and serve plain HTTP, to recover from a bad "
             "certificate");
}

Result<store::TLSSettings> loadTLSWithRetry(store::Store& s, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds delay(50);
  while (true) {
    Result<store::TLSSettings> tls = store::StoredSettings(s).LoadTLS();
    if (tls || std::chrono::steady_clock::now() > deadline) return tls;
    std::this_thread::sleep_for(delay);
    if (delay < std::chrono::seconds(1)) delay *= 2;
  }
}

Status shutdownListeners(http::Server* https, http::Server& plain,
                         std::chrono::steady_clock::time_point deadline) {
  if (https != nullptr) (void)https->Shutdown(deadline);
  return plain.Shutdown(deadline);
}

int runServer(std::span<const std::string> args, const tmpl::Set& templates) {
  (void)api::startedAt();
  // Answers of a few hundred kilobytes (chart reads) come and go on every handler thread: kept
  // in the heap, their memory is reused instead of being handed back to the kernel and faulted
  // in again on the next answer.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Every log line goes to standard error and to the log ring (diag::Log).
  ServerFlags flags;
  if (std::optional<int> status = parseServerFlags(args, flags)) return *status;

  Result<config::Config> loaded = config::Load(flags.config);
  if (!loaded) stop("quillfern-server: config error: " + loaded.error().text());
  const config::Config cfg = std::move(*loaded);
  config::warnIfWorldReadable(flags.config, "it holds admin_password in plaintext");
  config::warnIfConsolePasswordIsWellKnown(cfg.admin_password);

  const sigset_t signals = shutdownSignals();
  takeSignals(signals);

  // Sign-in evens out the time of an unknown name with this hash: no start without it.
  if (Status st = auth::PrepareDummyHash(); !st) stop("quillfern-server: " + st.error().text());

  // The Store: fleet.db, its migrations and repairs, the reader pool, the time-series store.
  store::OpenOptions open;
  open.dir = cfg.data_dir;
  open.retention_raw_days = cfg.retention_raw_days;
  open.retention_1m_days = cfg.retention_1m_days;
  open.retention_5m_days = cfg.retention_5m_days;
  open.retention_1h_days = cfg.retention_1h_days;
  open.clock = &SystemClock();
  open.log = logLine;
  Result<std::unique_ptr<store::Store>> opened = store::Store::Open(std::move(open));
  if (!opened) stop("quillfern-server: store init: " + opened.error().text());
  store::Store& st = **opened;

  // The served certificate: filled below from the stored settings, replaced by the HTTPS page.
  tlsconf::Manager certificates;
  Engines engines;
  startEngines(cfg, st, templates, certificates, engines);
  api::Handler& handler = *engines.handler;

  store::TLSSettings tls;
  if (Result<store::TLSSettings> read = loadTLSWithRetry(st, kTLSSettingsWait); read) {
    tls = std::move(*read);
  } else if (!flags.no_tls) {
    stop(fmt::format(
        "quillfern-server: could not read the HTTPS settings after 5s: {}\n"
        "        Refusing to start rather than silently serving plain HTTP: this says nothing "
        "about whether\n"
        "        HTTPS is switched on, and guessing wrong means an unencrypted dashboard.\n"
        "        To come up on plain HTTP deliberately, start with -no-tls.",
        read.error().text()));
  }  // with -no-tls an unreadable record counts as empty: HTTPS, redirect and HSTS off
  decideHTTPS(flags, cfg, tls, certificates);
  handler.SetHTTPSRedirect(certificates.Loaded() && tls.redirect_http, tls);

  Listeners listeners = startListeners(cfg, tls, handler, certificates);

  // The signal waiter: the first SIGTERM or SIGINT shuts the listeners down; later ones wait.
  // Without a plain listener start-up ends below, and there is nothing to shut down.
  std::promise<void> done;
  std::jthread waiter;
  if (listeners.plain) {
    waiter = std::jthread([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      diag::Log("quillfern-server: shutting down");
      engines.background.request_stop();
      Status down = shutdownListeners(listeners.https.get(), *listeners.plain,
                                      std::chrono::steady_clock::now() + kShutdownGrace);
      if (!down)
        diag::Logf("quillfern-server: some requests did not finish in time: {}",
                   down.error().text());
      done.set_value();
    });
  }

  std::jthread https_thread;
  if (listeners.https_failure) {
    diag::Logf("quillfern-server: listening for HTTPS on {}", listeners.https_addr);
    logHTTPSFailure(*listeners.https_failure, listeners.https_addr);
  } else if (listeners.https) {
    diag::Logf("quillfern-server: listening for HTTPS on {}", listeners.https_addr);
    https_thread = std::jthread([&https = *listeners.https, addr = listeners.https_addr] {
      Status served = https.Serve();
      if (!served && !served.error().Is(http::kServerClosed)) logHTTPSFailure(served.error(), addr);
    });
  }

  diag::Logf("quillfern-server: listening on {}", cfg.listen);
  if (listeners.plain_failure) stop("quillfern-server: " + listeners.plain_failure->text());
  Status served = listeners.plain->Serve();
  if (!served && !served.error().Is(http::kServerClosed)) {
    stop("quillfern-server: " + served.error().text());
  }

  // Shutdown: the listeners have drained (no request runs any more) before anything they use
  // closes; the background tasks return before the dispatcher and the Store close.
  done.get_future().wait();
  waiter.join();
  if (https_thread.joinable()) https_thread.join();
  diag::Log("quillfern-server: stopped");
  shutdown(st, engines);
  return 0;
}

}  // namespace quillfern::cmd
