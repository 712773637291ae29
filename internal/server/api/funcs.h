// The page templates' function table and the formatters behind it, and the parse of the page
// template set from "templates/quillfern.html" (start-up parses it once and hands it on).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/tmpl.h"

namespace quillfern::api {

// The em dash: the mark of a missing value on every page.
inline constexpr std::string_view kMissing = "\u2014";

// A value as text for a metric: "—" without a value; a size for names ending in "_bytes" or
// "_bytes_per_sec" (fmtBytes of the truncated value); "%.1f%%" for "_pct"; fmtUptime of the
// truncated value for "_seconds"; the shortest decimal form of a whole value below 1,000,000 in
// magnitude; "%.2f" otherwise.
std::string formatMetric(std::string_view metric, std::optional<double> value);

// A compact duration of whole seconds: "—" at 0 or less, "%dd" from 2 days, "%dh" from 2 hours,
// "%ds" below a minute, else "%dm"; every division truncates.
std::string fmtUptime(int64_t seconds);

// A span in ms: "none" for 0; else "%dd %dh", "%dh %dm", "%dm %ds" or "%ds" of the magnitude in
// whole seconds, with "-" in front of a negative span ("0s" under one second).
std::string fmtDurationMS(int64_t span_ms);

// The span between t_ms and now_ms: "in %s" ahead, "%s ago" behind, the span as relSpan gives.
std::string relTime(int64_t t_ms, int64_t now_ms);
// A span in ms: "%ds" below 90 s, "%dm" below 90 min, "%dh" below 36 h, else "%dd".
std::string relSpan(int64_t span_ms);

// "%.1f GB" from 2^30, "%d KB" (truncated) below 2^20, "%.0f MB" between.
std::string fmtBytes(int64_t n);

// A byte count in multiples of 1024, the settings pages' sizes (the template function "bytes"):
// "%.1f GB" from 2^30, "%.0f MB" from 2^20, "%d B" below 1024 (negative counts included), else
// "%.0f KB"; rounding to the nearest, ties to even.
std::string humanBytes(int64_t n);

// A UTC day as "7 Mar 2027" (the page function certDate); "—" for 0.
std::string fmtDay(int64_t ms);

// The class of a state chip (beside the class "chip"): "chip-ok" for "ok" and "up";
// "chip-critical" for "down", "critical" and "unreachable"; "chip-warning" for "warning";
// "chip-maint" for "maintenance"; "chip-offline" for anything else.
std::string_view severityChip(std::string_view state);

// The clock and the static-file addresses that the table's functions use.
struct FuncOptions {
  // The current time; the system clock when null. Must outlive the function table.
  const Clock* clock = nullptr;
  // A static file's address with its content-hash version; assetURL when empty.
  std::function<std::string(std::string_view)> asset;
};

// The function table of the page templates. Its functions keep no state and are safe to call
// from any number of renders at once.
tmpl::FuncMap templateFuncs(FuncOptions opts = {});

// A fresh template set with the function table, filled from the built-in
// "templates/quillfern.html" and prepared for rendering. Fails with the template engine's error
// (a syntax error, a function the table lacks, an ambiguous escaping context).
Result<std::unique_ptr<tmpl::Set>> ParsePageTemplates(FuncOptions opts = {});

}  // namespace quillfern::api
