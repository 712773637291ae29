// The operator subcommands and what they share: their log lines (standard error only, stamped
// with the local time), the result lines, flag parsing, the Store a tool opens, and the
// disk-usage table. Every entry point takes the arguments after the subcommand's name and
// returns the exit status: 0 success, 1 failure, 2 a flag that does not parse.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/errors/errors.h"
#include "internal/platform/flag/flag.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store.h"

namespace quillfern::cmd {

// The tools' default configuration file, also the server's.
inline constexpr char kDefaultConfig[] = "/etc/quillfern/server.conf";

// Writes one log line of a tool: the local "YYYY/MM/DD HH:MM:SS " stamp, msg and a newline, to
// standard error only (a tool runs before the server's log ring exists).
void toolLog(std::string_view msg);
template <class... A>
void toolLogf(fmt::format_string<A...> f, A&&... a) {
  toolLog(fmt::format(f, std::forward<A>(a)...));
}

// The label of a result line.
enum class Outcome { kOK, kWarn, kNote, kFail };

// Writes "ok    ", "warn  ", "note  " or "FAIL  " and text, then each hint on a line of its own
// indented by six spaces. FAIL lines and their hints go to standard error, the others to
// standard output.
void resultLine(Outcome outcome, std::string_view text,
                std::span<const std::string_view> hints = {});

// Parses a tool's flags. nullopt when the tool goes on; otherwise its exit status: 0 after
// writing the flag list for -h or -help, 2 after writing the parser's message and the flag
// list to standard error.
std::optional<int> parseFlags(flag::FlagSet& fs, std::span<const std::string> args);
// The refusal of a flag value that parses but is out of range, written and answered like a
// value that does not parse: the message and the flag list on standard error, status 2.
int refuseFlag(const flag::FlagSet& fs, std::string_view message);

// A Store opened by a tool, with the secret box it was given (none without a key file). The box
// outlives the Store: the Store is destroyed, and so closed, first.
struct ToolStore {
  std::unique_ptr<secret::Box> box;
  std::unique_ptr<store::Store> store;
};

// Opens the Store for a tool with the system clock and toolLog. A non-empty data_dir is opened
// directly with the time-series default retention and no key file; otherwise the configuration
// file at config_path gives the data directory, the retention days (the stored settings are
// not applied) and the key file ("secret.key" in the data directory when it names none).
// Errors: those of config::Load and Store::Open unchanged, "secret key: <cause>" (the Store
// closed again). A key file warning is logged.
Result<ToolStore> openStoreForTool(const std::string& config_path, const std::string& data_dir);

// openStoreForTool from the configuration file alone, for tools that report in result lines:
// on failure writes "FAIL  <error>" to standard error and returns no Store and status 1.
struct OpenedStore {
  std::optional<ToolStore> tool;
  int status = 0;
};
OpenedStore openStore(const std::string& config_path);

// d rounded to a multiple of unit (halves away from zero) and written with unit letters,
// largest first: "850ms", "1m2.345s", "12.345µs".
std::string roundedDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// n bytes as text: "%d B" below 1024, else one decimal in the largest of KiB to EiB that leaves
// at least 1 ("1.5 KiB", "1024.0 KiB" for 1048575, "8.0 EiB" for the largest value).
std::string humanBytes(int64_t n);

// Writes the host and series counts and the disk-usage table of fleet.db and the four tiers to
// standard output. Never fails: a failing count shows as 0, a failing disk-usage read is logged
// and leaves the table out.
void printUsage(store::Store& st);

// The subcommands.
int runStats(std::span<const std::string> args);
int runSeed(std::span<const std::string> args);
int runBench(std::span<const std::string> args);
int runServerCheck(std::span<const std::string> args);
// "tls status" and "tls import": the first argument names which, exactly.
int runTLS(std::span<const std::string> args);
int runBackup(std::span<const std::string> args);

}  // namespace quillfern::cmd
