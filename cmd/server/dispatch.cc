#include "cmd/server/dispatch.h"

#include <fmt/format.h>

#include <string_view>

#include "cmd/server/start.h"
#include "internal/platform/flag/flag.h"
#include "internal/server/config/config.h"

namespace quillfern::cmd {
namespace {

using Run = int (*)(std::span<const std::string> args);

int runVersion(std::span<const std::string>) {
  fmt::print("{}\n", config::Short("quillfern-server"));
  return 0;
}

int runHelp(std::span<const std::string>) {
  ServerFlags flags;
  flag::FlagSet fs("quillfern-server");
  defineServerFlags(fs, flags);
  fmt::print(
      "Usage: quillfern-server [-config PATH] [-no-tls]\n"
      "       quillfern-server <command>\n"
      "\n"
      "Commands:\n"
      "  version   print the build identification\n"
      "  help      print this help\n"
      "\n"
      "Flags of the server:\n"
      "{}",
      fs.Defaults());
  return 0;
}

struct Command {
  std::string_view name;
  Run run;
};
constexpr Command kCommands[] = {
    {"help", runHelp},       {"-h", runHelp},          {"--help", runHelp},
    {"version", runVersion}, {"-version", runVersion}, {"--version", runVersion},
};

}  // namespace

Dispatched dispatch(std::span<const std::string> args) {
  if (args.empty()) return {};
  const std::string& first = args[0];
  if (first.size() < 2 || first.size() > 9) return {};
  for (const Command& c : kCommands) {
    if (c.name == first) return {c.run(args.subspan(1)), true};
  }
  return {};
}

}  // namespace quillfern::cmd
