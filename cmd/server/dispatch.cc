/*
 * Matches the first argument against a fixed table of names and runs the function stored beside
 * it, passing on the arguments that follow. A match returns that function's status with taken set,
 * and main exits with it. Otherwise the default Dispatched comes back with taken false, and main
 * hands the untouched arguments to runServer. The help text is kept apart from the lookup table,
 * so a new command needs a row in both kUsage and kCommands.
 */
#include "cmd/server/dispatch.h"

#include <fmt/format.h>

#include <string_view>

#include "cmd/server/tools.h"
#include "internal/server/config/config.h"

namespace quillfern::cmd {
namespace {

using Run = int (*)(std::span<const std::string> args);

int runVersion(std::span<const std::string>) {
  fmt::print("{}\n", config::Short("quillfern-server"));
  return 0;
}

// One row of a help section: the entry, then its description in the column that begins at
// `column`; on the next line, indented to that column, when the entry leaves no room.
std::string helpRow(std::string_view entry, std::string_view description, size_t column) {
  std::string row(entry);
  // An entry exactly as wide as the column also breaks, since no space would be left before the
  // description. With column 36, "  quillfern-server version" is 26 characters and gets 10 spaces,
  // while the row for running the server is 43 and puts its description on the next line.
  if (row.size() < column) {
    row.append(column - row.size(), ' ');
  } else {
    row += '\n';
    row.append(column, ' ');
  }
  return row + std::string(description) + "\n";
}

std::string helpText() {
  struct {
    std::string_view synopsis;
    std::string_view description;
  } constexpr kUsage[] = {
      {"[-config PATH] [-no-tls]", "run the server"},
      {"check [-config PATH]", "check the configuration, data directory and database"},
      {"backup --to FILE [-config PATH]", "consistent backup while the server keeps running"},
      {"tls status [-config PATH]", "show the installed certificate and when it expires"},
      {"tls import -cert FILE -key FILE [-hostname NAME] [-enable]",
       "install a certificate from files"},
      {"seed  [-h]", "generate a synthetic fleet, for testing"},
      {"stats [-h]", "print database and retention figures"},
      {"bench [-h]", "measure ingest and query throughput"},
      {"version", "print the version"},
      {"help", "print this"},
  };
  constexpr size_t kUsageColumn = 36;
  constexpr size_t kOptionColumn = 17;
  std::string text = "quillfern-server \u2014 the Quillfern monitoring server\n\nUsage:\n";
  for (const auto& u : kUsage) {
    text += helpRow(fmt::format("  quillfern-server {}", u.synopsis), u.description, kUsageColumn);
  }
  // The two lines that continue the -no-tls description are added by hand, so they need the same
  // indent that helpRow gives the first one.
  const std::string indent(kOptionColumn, ' ');
  text += "\nOptions:\n";
  text += helpRow("  -config PATH", "configuration file (default /etc/quillfern/server.conf)",
                  kOptionColumn);
  text += helpRow("  -no-tls", "ignore the stored HTTPS configuration and serve plain HTTP.",
                  kOptionColumn);
  text += indent + "This is the way back in after installing a certificate that will not\n";
  text += indent + "load, or after switching HTTPS on before DNS was ready.\n";
  text +=
      "\nExit status:\n"
      "  0  success\n"
      "  1  failure; the message says what failed and, where it can, what to do about it\n"
      "\nFiles:\n"
      "  /etc/quillfern/server.conf   listen address, data directory, break-glass administrator\n"
      "  /var/lib/quillfern/          fleet.db, the daily metrics and rollup databases, and the\n"
      "                               secret key\n";
  return text;
}

int runHelp(std::span<const std::string>) {
  fmt::print("{}", helpText());
  return 0;
}

struct Command {
  std::string_view name;
  Run run;
};
constexpr Command kCommands[] = {
    {"help", runHelp},         {"-h", runHelp},          {"--help", runHelp},
    {"version", runVersion},   {"-version", runVersion}, {"--version", runVersion},
    {"check", runServerCheck}, {"tls", runTLS},          {"backup", runBackup},
    {"seed", runSeed},         {"stats", runStats},      {"bench", runBench},
};

}  // namespace

Dispatched dispatch(std::span<const std::string> args) {
  if (args.empty()) return {};
  const std::string& first = args[0];
  // The shortest name is "-h" and the longest "--version", at nine characters, so other lengths
  // skip the search. A longer name added to kCommands is not found until the upper bound is
  // raised.
  if (first.size() < 2 || first.size() > 9) return {};
  for (const Command& c : kCommands) {
    // The comparison is exact, case included. When the name stands alone, subspan(1) passes an
    // empty span.
    if (c.name == first) return {c.run(args.subspan(1)), true};
  }
  return {};
}

}  // namespace quillfern::cmd
