// Start-up and shutdown of the server process: flags, configuration, the Store, settings and
// the secret box, the delivery and alert engines, the Handler, background tasks, the HTTPS
// decision, the listeners, and the ordered shutdown on SIGTERM or SIGINT.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/http/server.h"
#include "internal/platform/tmpl/tmpl.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"

namespace quillfern::cmd {

// The server's own command-line flags.
struct ServerFlags {
  std::string config;   // -config
  bool no_tls = false;  // -no-tls
};

// Defines -config and -no-tls on fs, writing into f.
void defineServerFlags(flag::FlagSet& fs, ServerFlags& f);

// Runs the server with args (the arguments after the program name) and the page templates
// (parsed by main, which owns them) until SIGTERM or SIGINT and returns the exit status: 2 when
// a flag does not parse, 0 after a normal shutdown. Every start-up failure, and a plain listener
// that fails later, is logged and ends the process at once with status 1.
int runServer(std::span<const std::string> args, const tmpl::Set& templates);

// The stored HTTPS settings, read again after 50, 100, 200, 400 and 800 ms and then every
// 1.6 s until wait has passed; the last error when every read failed.
Result<store::TLSSettings> loadTLSWithRetry(store::Store& s, std::chrono::milliseconds wait);

// Shuts the HTTPS server (when there is one; its result is not looked at) and then the plain
// server down under the one deadline. Returns only when no request handler of either runs any
// more, so that what the handlers use can be closed next; the plain server's failure when the
// deadline cut its requests short.
Status shutdownListeners(http::Server* https, http::Server& plain,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace quillfern::cmd
