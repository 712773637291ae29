/*
 * Gives the operator tools their common steps: flags are parsed, a Store is opened from a data
 * directory or a configuration file, and outcomes are written as log lines or labelled result
 * lines. Both ways of refusing a flag end in the same function, so they look alike and give the
 * same status. openStore wraps openStoreForTool and turns its error into a result line plus a
 * status. The Store holds a plain pointer to the secret box, so the two travel together in one
 * ToolStore.
 */
#include "cmd/server/tools.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "internal/platform/clock/clock.h"
#include "internal/platform/text/text.h"
#include "internal/server/config/config.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/series.h"

namespace quillfern::cmd {
namespace {

std::string_view label(Outcome o) {
  switch (o) {
    case Outcome::kOK:
      return "ok";
    case Outcome::kWarn:
      return "warn";
    case Outcome::kNote:
      return "note";
    case Outcome::kFail:
      return "FAIL";
  }
  return "";
}

}  // namespace

void toolLog(std::string_view msg) {
  fmt::print(stderr, "{}", diag::LogLine(std::chrono::system_clock::now(), msg));
}

void resultLine(Outcome outcome, std::string_view text, std::span<const std::string_view> hints) {
  std::FILE* out = outcome == Outcome::kFail ? stderr : stdout;
  // The label is padded to six columns, so "ok" gets four spaces and the text starts exactly where
  // the six-space indent puts the hints.
  fmt::print(out, "{:<6}{}\n", label(outcome), text);
  for (std::string_view h : hints) fmt::print(out, "      {}\n", h);
}

std::optional<int> parseFlags(flag::FlagSet& fs, std::span<const std::string> args) {
  Status parsed = fs.Parse(args);
  if (parsed) return std::nullopt;
  if (parsed.error().Is(flag::kHelp)) {
    fmt::print("{}", fs.Usage());
    return 0;
  }
  return refuseFlag(fs, parsed.error().text());
}

int refuseFlag(const flag::FlagSet& fs, std::string_view message) {
  fmt::print(stderr, "{}\n{}", message, fs.Usage());
  return 2;
}

Result<ToolStore> openStoreForTool(const std::string& config_path, const std::string& data_dir) {
  store::OpenOptions open;
  std::string key_file;
  // This branch leaves key_file empty and config_path unread; the empty key_file later makes the
  // function return before any box is made.
  if (!data_dir.empty()) {
    open.dir = data_dir;
  } else {
    QF_ASSIGN_OR_RETURN(config::Config cfg, config::Load(config_path));
    open.dir = cfg.data_dir;
    open.retention_raw_days = cfg.retention_raw_days;
    open.retention_1m_days = cfg.retention_1m_days;
    open.retention_5m_days = cfg.retention_5m_days;
    open.retention_1h_days = cfg.retention_1h_days;
    key_file = cfg.secret_key_file.empty()
                   ? (std::filesystem::path(cfg.data_dir) / "secret.key").string()
                   : cfg.secret_key_file;
  }
  open.clock = &SystemClock();
  open.log = toolLog;
  ToolStore t;
  QF_ASSIGN_OR_RETURN(t.store, store::Store::Open(std::move(open)));
  if (key_file.empty()) return t;

  Result<secret::Box> box = secret::LoadOrCreate(key_file);
  if (!box) {
    (void)t.store->Close();
    return Fail(std::move(box).error().Wrap("secret key"));
  }
  if (std::string warning = secret::KeyFileWarning(); !warning.empty()) {
    toolLogf("quillfern-server: {}", warning);
  }
  // The box lives on the heap so that its address stays the same when t is moved to the caller;
  // the pointer given to the Store would dangle if the box were a direct member.
  t.box = std::make_unique<secret::Box>(std::move(*box));
  t.store->SetSecretBox(t.box.get());
  return t;
}

OpenedStore openStore(const std::string& config_path) {
  Result<ToolStore> t = openStoreForTool(config_path, "");
  if (!t) {
    resultLine(Outcome::kFail, t.error().text());
    return {std::nullopt, 1};
  }
  return {std::move(*t), 0};
}

std::string roundedDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  const int64_t u = unit.count();
  int64_t n = d.count();
  // unit must not be zero. The remainder takes the sign of d, hence one test for each sign below.
  // For 850,500,000 ns and 1 ms, rem is 500,000, which reaches (u + 1) / 2, so 850 ms becomes 851
  // ms.
  const int64_t rem = n % u;
  n -= rem;
  if (rem >= (u + 1) / 2) n += u;
  if (rem <= -(u + 1) / 2) n -= u;
  return text::FormatDuration(std::chrono::nanoseconds(n));
}

std::string humanBytes(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  int64_t div = kUnit;
  int exp = 0;
  // Each pass moves up one unit: 1536 gives q = 1 and stays at KiB, while the largest int64_t
  // makes five passes and ends at index 5, "E".
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

void printUsage(store::Store& st) {
  const int64_t hosts = store::Hosts(st).CountHosts().value_or(0);
  const int64_t series = store::SeriesRegistry(st).CountSeries().value_or(0);
  // Read before anything is printed, so a failure leaves no half-written table.
  Result<store::DiskUsage> usage = store::Maintenance(st).DiskUsage();
  if (!usage) {
    toolLogf("quillfern-server: disk usage: {}", usage.error().text());
    return;
  }
  fmt::print("\n{} hosts, {} series\n", hosts, series);
  fmt::print("{:<8} {:>7} {:>12} {:>10}  {}\n", "tier", "files", "size", "retention", "range");
  fmt::print("{:<8} {:>7} {:>12} {:>10}\n", "fleet.db", "1", humanBytes(usage->fleet_bytes), "-");
  for (const tsdb::TierStat& t : usage->tiers) {
    std::string range = t.files > 0 ? t.oldest + " .. " + t.newest : "";
    // Eight columns and the "d" fill the ten of the retention heading.
    fmt::print("{:<8} {:>7} {:>12} {:>8}d  {}\n", t.tier, t.files, humanBytes(t.bytes),
               t.retention_days, range);
  }
  fmt::print("{:<8} {:>7} {:>12}\n", "total", "", humanBytes(usage->total_bytes));
}

}  // namespace quillfern::cmd
