#include "cmd/server/start.h"

#include <fmt/format.h>

#include <optional>

#include "internal/server/config/config.h"
#include "internal/server/diag/log.h"

namespace quillfern::cmd {
namespace {

constexpr char kProgram[] = "quillfern-server";

// Parses the flags; on failure returns the exit status after printing what went wrong.
std::optional<int> parseFlags(std::span<const std::string> args, ServerFlags& flags) {
  flag::FlagSet fs(kProgram);
  defineServerFlags(fs, flags);
  Status parsed = fs.Parse(args);
  if (parsed) return std::nullopt;
  if (parsed.error().Is(flag::kHelp)) {
    fmt::print("{}", fs.Usage());
    return 0;
  }
  fmt::print(stderr, "{}\n{}", parsed.error().text(), fs.Usage());
  return 2;
}

}  // namespace

void defineServerFlags(flag::FlagSet& fs, ServerFlags& f) {
  fs.StringVar(f.config, "config", "/etc/quillfern/server.conf", "path to config file");
  fs.BoolVar(f.no_tls, "no-tls", false,
             "ignore the stored HTTPS configuration and serve plain HTTP, to recover from a bad "
             "certificate");
}

int runServer(std::span<const std::string> args) {
  // From here on every log line goes to standard error and to the log ring (diag::Log).
  ServerFlags flags;
  if (std::optional<int> status = parseFlags(args, flags)) return *status;

  Result<config::Config> cfg = config::Load(flags.config);
  if (!cfg) {
    diag::Logf("quillfern-server: config error: {}", cfg.error().text());
    return 1;
  }
  config::warnIfWorldReadable(flags.config, "it holds admin_password in plaintext");
  config::warnIfConsolePasswordIsWellKnown(cfg->admin_password);

  // Nothing is served yet: start-up ends with the identification of this build.
  fmt::print("{}\n", config::Short(kProgram));
  return 0;
}

}  // namespace quillfern::cmd
