// Time windows of pages and queries: a "from" and a "to" expression ("now", "now-6h", or epoch
// milliseconds) resolved into a window that is never empty, never reversed and never longer
// than 400 days, plus the window that brackets an alert's firing period.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::api {

struct TimeRange {
  std::string from_expr;  // the start expression, for display and links
  std::string to_expr;    // the end expression
  int64_t from_ms = 0;    // the resolved start, Unix ms
  int64_t to_ms = 0;      // the resolved end, Unix ms

  bool operator==(const TimeRange&) const = default;
  // FromExpr, ToExpr, FromMS, ToMS.
  static void TemplateMembers(tmpl::Members<TimeRange>& m);
};

// The window of the two expressions at now_ms. Empty expressions default to "now-6h" and "now";
// when either does not resolve, both defaults replace them. A reversed pair is swapped, an
// empty window becomes the hour before its end, and a window over 400 days loses its start.
// Never fails.
TimeRange ParseTimeRange(std::string_view from, std::string_view to, int64_t now_ms);

// The instant of one expression at now_ms, or nullopt when it is not valid: "now", "now-"
// followed by a duration, or a decimal number of Unix ms above 0 (white space around allowed).
std::optional<int64_t> resolveTimeExpr(std::string_view expr, int64_t now_ms);

// A whole count of 0 or more followed by one unit letter: "s", "m", "h", "d" (24 hours), "w"
// (7 days). Errors: "empty duration", "bad duration %q" (also for a count whose duration does
// not fit in 64-bit nanoseconds), "unknown duration unit %q".
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// From an hour before the alert fired to an hour after it resolved, both as decimal ms; an
// alert still open ends at "now" (to_ms 0; callers resolve the expressions or link them).
TimeRange BracketAlert(int64_t fired_ms, std::optional<int64_t> resolved_ms);

}  // namespace quillfern::api
