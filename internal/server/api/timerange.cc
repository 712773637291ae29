// Time range expressions.
#include "internal/server/api/timerange.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "internal/platform/num/saturating.h"
#include "internal/platform/text/text.h"

namespace quillfern::api {
namespace {

constexpr int64_t kHourMS = 3'600'000;
constexpr int64_t kMaxSpanMS = int64_t{400} * 24 * kHourMS;  // 34,560,000,000
constexpr std::string_view kDefaultFrom = "now-6h";
constexpr std::string_view kDefaultTo = "now";

// A unit letter in single quotes, as error texts quote one character.
std::string quoteChar(char c) {
  // char may be signed, so the byte is made unsigned for the range test and the hex: 0xa9 prints
  // as '\xa9'.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  if (text.empty()) return Fail("empty duration");
  // The last byte is the unit and the rest the count: "6h" is 6 times 3,600 s, or
  // 21,600,000,000,000 ns. The count is checked first, so "xq" is a bad duration, not an unknown
  // unit.
  const char unit = text.back();
  Result<int64_t> count = text::ParseInt64(text.substr(0, text.size() - 1));
  if (!count || *count < 0) return Fail("bad duration " + Quote(text));
  int64_t seconds = 0;
  switch (unit) {
    case 's':
      seconds = 1;
      break;
    case 'm':
      seconds = 60;
      break;
    case 'h':
      seconds = 3'600;
      break;
    case 'd':
      seconds = 86'400;
      break;
    case 'w':
      seconds = 604'800;
      break;
    default:
      return Fail("unknown duration unit " + quoteChar(unit));
  }
  const int64_t unit_ns = seconds * 1'000'000'000;
  // Dividing the limit avoids the overflow that multiplying first could cause. With "w" the
  // largest count is 15,250; 15,251 is refused.
  if (*count > std::numeric_limits<int64_t>::max() / unit_ns) {
    return Fail("bad duration " + Quote(text));
  }
  return std::chrono::nanoseconds(*count * unit_ns);
}

std::optional<int64_t> resolveTimeExpr(std::string_view expr, int64_t now_ms) {
  expr = text::TrimASCII(expr);
  if (expr == "now") return now_ms;
  if (expr.starts_with("now-")) {
    Result<std::chrono::nanoseconds> d = parseDuration(expr.substr(4));
    if (!d) return std::nullopt;
    // From nanoseconds to milliseconds: "now-6h" is now_ms less 21,600,000.
    return now_ms - d->count() / 1'000'000;
  }
  Result<int64_t> ms = text::ParseInt64(expr);
  if (!ms || *ms <= 0) return std::nullopt;
  return *ms;
}

TimeRange ParseTimeRange(std::string_view from, std::string_view to, int64_t now_ms) {
  TimeRange r;
  r.from_expr = from.empty() ? std::string(kDefaultFrom) : std::string(from);
  r.to_expr = to.empty() ? std::string(kDefaultTo) : std::string(to);
  std::optional<int64_t> f = resolveTimeExpr(r.from_expr, now_ms);
  std::optional<int64_t> t = resolveTimeExpr(r.to_expr, now_ms);
  if (!f || !t) {
    // One bad expression discards the good one too.
    r.from_expr = kDefaultFrom;
    r.to_expr = kDefaultTo;
    // Both defaults are valid expressions, so f and t hold values when they are read below.
    f = resolveTimeExpr(r.from_expr, now_ms);
    t = resolveTimeExpr(r.to_expr, now_ms);
  }
  r.from_ms = *f;
  r.to_ms = *t;
  if (r.to_ms < r.from_ms) {
    // The expressions move with their instants: "now" to "now-1h" becomes "now-1h" to "now".
    std::swap(r.from_ms, r.to_ms);
    std::swap(r.from_expr, r.to_expr);
  }
  // from_expr stays as given: "now" to "now" covers the last 3,600,000 ms, with both expressions
  // still "now".
  if (r.from_ms == r.to_ms) r.from_ms = r.to_ms - kHourMS;
  // Written so that no subtraction can overflow: to_ms is never far below the epoch.
  if (r.to_ms - kMaxSpanMS > r.from_ms) r.from_ms = r.to_ms - kMaxSpanMS;
  return r;
}

TimeRange BracketAlert(int64_t fired_ms, std::optional<int64_t> resolved_ms) {
  TimeRange r;
  // Held at the ends of the range: the times come from stored rows.
  r.from_ms = num::SubSat(fired_ms, kHourMS);
  // As decimal ms the start stays fixed whenever it is resolved: an alert fired at 10,000,000
  // gives "6400000".
  r.from_expr = std::to_string(r.from_ms);
  if (resolved_ms) {
    r.to_ms = num::AddSat(*resolved_ms, kHourMS);
    r.to_expr = std::to_string(r.to_ms);
  } else {
    r.to_expr = "now";
    // A filler, not an instant: ParseTimeRange on the two expressions gives the real end.
    r.to_ms = 0;
  }
  return r;
}

void TimeRange::TemplateMembers(tmpl::Members<TimeRange>& m) {
  m.Field("FromExpr", &TimeRange::from_expr);
  m.Field("ToExpr", &TimeRange::to_expr);
  m.Field("FromMS", &TimeRange::from_ms);
  m.Field("ToMS", &TimeRange::to_ms);
}

}  // namespace quillfern::api
