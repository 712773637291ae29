// The template function table, its formatters, and the parse of the page-template file.
#include "internal/server/api/funcs.h"

#include <fmt/format.h>
#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "embedded/templates.h"
#include "internal/platform/http/http.h"
#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/static.h"
#include "internal/server/model/host.h"

namespace quillfern::api {
namespace {

// Turns raw numbers, times and states into the text and class names that page templates print, and
// builds the template set that calls them. ParsePageTemplates reads the embedded page text, gives
// a new Set the table from templateFuncs, then parses and prepares it. The formatters keep no
// state apart from the locale cached in upperRune; the current time comes in as an argument, read
// from the clock that templateFuncs captures. Absent optional values turn into kMissing or another
// plain fallback, while helpers that read fields of records go through memberOf and return an
// error when a required field is absent or has the wrong kind.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The shortest decimal text that reads back as d, never in exponent form ("2.5", "3").
std::string shortestFixed(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  std::array<char, 400> buf;  // the longest fixed form of a double fits comfortably
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf.data(), end);
}

// The magnitude of v without overflow for the most negative value.
uint64_t magnitude(int64_t v) {
  // Adding 1 before negating keeps the signed step in range: for -9223372036854775808 it negates
  // -9223372036854775807, and the last 1 is added in unsigned arithmetic, giving 2^63.
  return v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
}

// Truncation toward zero into 64 bits, saturating out of range (NaN gives 0).
int64_t truncInt(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63 as a double, one past the largest int64_t. Casting a double outside the
  // 64-bit range is undefined behaviour, so NaN and both ends are settled before the cast below.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Floor division of Unix ms into seconds, as a broken-down UTC time.
struct tm utcTime(int64_t ms) {
  int64_t secs = ms / kSecond;
  // Division rounds toward zero, so a negative time with a remainder needs one second less. For -1
  // ms the quotient is 0 and becomes -1, which is 23:59:59 on the last day of 1969; -1000 ms has
  // no remainder and stays at -1.
  if (ms % kSecond < 0) --secs;
  time_t t = static_cast<time_t>(secs);
  struct tm out {};
  gmtime_r(&t, &out);
  return out;
}

// Indexed directly by tm_mon, which runs from 0 to 11, so the order and the count of twelve must
// stay as they are.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string fmtDate(int64_t ms) {
  // Zero and negative times both count as missing here, whereas shortTime and certDate treat just
  // 0 that way and format a time before 1970.
  if (ms <= 0) return std::string(kMissing);
  struct tm t = utcTime(ms);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min);
}

std::string shortTime(int64_t ms, int64_t now_ms) {
  if (ms == 0) return std::string(kMissing);
  struct tm t = utcTime(ms);
  // A time more than 20 hours ahead gets its day and month, because a bare "09:30" could be taken
  // for today. Nearer and past times show hours and minutes alone.
  if (ms - now_ms > 20 * kHour) {
    return fmt::format("{} {} {:02d}:{:02d}", t.tm_mday, kMonths[t.tm_mon], t.tm_hour, t.tm_min);
  }
  return fmt::format("{:02d}:{:02d}", t.tm_hour, t.tm_min);
}

std::string certDate(int64_t ms) {
  if (ms == 0) return std::string(kMissing);
  struct tm t = utcTime(ms);
  return fmt::format("{} {} {:04d}", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900);
}

std::string fmtDurMS(int64_t start_ms, int64_t end_ms) {
  if (start_ms >= end_ms) return "0s";
  // The difference in unsigned arithmetic, which cannot overflow for start < end.
  uint64_t diff = static_cast<uint64_t>(end_ms) - static_cast<uint64_t>(start_ms);
  // Dividing while still unsigned brings the largest possible difference, about 1.8e19 ms, down to
  // about 1.8e16 s, so the cast to int64_t cannot overflow.
  return fmtUptime(static_cast<int64_t>(diff / kSecond));
}

std::string fmtMillis(double ms) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, ends here
  // together with zero and negative values.
  if (!(ms > 0)) return "0s";
  if (ms < 1000) return fmt::format("{:.0f}ms", ms);
  // From one second up the fraction is dropped and fmtUptime picks one unit: 1500 ms gives "1s"
  // and 90000 ms gives "1m".
  return fmtUptime(truncInt(ms) / kSecond);
}

std::string fmtSeconds(double age) {
  // The negated test also catches NaN. Past it, seconds become milliseconds for fmtDurationMS, so
  // an age of 90 reads "1m 30s ago".
  if (!(age > 0)) return "just now";
  return fmtDurationMS(truncInt(age * 1000)) + " ago";
}

std::string fmtPct(double v) { return fmt::format("{:.1f}%", v); }

std::string fmtPct4(double v) {
  // Precision grows toward 100 so that small shortfalls stay visible: 98.7654 gives "98.77%", 99.5
  // gives "99.500%" and 99.995 gives "99.995%". The highest bound has to be tested first.
  if (v >= 99.99) {
    std::string s = fmt::format("{:.4f}", v);
    // Trailing zeros are cut just when there is a decimal point, which infinity lacks. 100 is
    // formatted as "100.0000", loses its zeros and then the point, and ends as "100%".
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s + "%";
  }
  if (v >= 99) return fmt::format("{:.3f}%", v);
  return fmt::format("{:.2f}%", v);
}

std::string pctWidth(double v) {
  // std::clamp hands NaN back unchanged, since its comparisons are all false, so NaN is turned
  // into 0 first. The result has no percent sign: 133.3 gives "100.0".
  if (std::isnan(v)) v = 0;
  return fmt::format("{:.1f}", std::clamp(v, 0.0, 100.0));
}

std::string fmtBurn(double v) {
  // Exact zero prints bare, without the multiplication sign. Values under 10 keep two decimals, so
  // 1.5 gives "1.50×", and larger ones are rounded to whole numbers, so 14.4 gives "14×".
  if (v == 0) return "0";
  if (v < 10) return fmt::format("{:.2f}\u00d7", v);
  return fmt::format("{:.0f}\u00d7", v);
}

std::string ruleThreshold(std::string_view comparison, std::string_view metric,
                          std::optional<double> threshold) {
  if (!threshold) return std::string(kMissing);
  // "At least" is the default, so a comparison other than "below" or "outside" also shows ≥. The
  // metric's suffix sets the unit: "below", a name ending in "_pct" and 10 give "≤ 10.0%".
  std::string_view symbol = "\u2265";
  if (comparison == "below") {
    symbol = "\u2264";
  } else if (comparison == "outside") {
    symbol = "outside";
  }
  return fmt::format("{} {}", symbol, formatMetric(metric, threshold));
}

std::string fmtGrowth(std::optional<double> per_day) {
  if (!per_day) return std::string(kMissing);
  // The sign is chosen apart from the number because the size tests and the formatting work on the
  // absolute value. The negative sign is U+2212, not the ASCII hyphen.
  std::string_view sign = *per_day >= 0 ? "+" : "\u2212";
  double mag = std::fabs(*per_day);
  if (mag >= kGiB) return fmt::format("{}{:.1f} GB/day", sign, mag / kGiB);
  // Growth or shrinkage under 1 MiB a day prints without sign or number. The divisors are powers
  // of 1024 although the labels say MB and GB, so a loss of 300 MiB reads "−300 MB/day".
  if (mag < kMiB) return "flat";
  return fmt::format("{}{:.0f} MB/day", sign, mag / kMiB);
}

std::string fmtHoursToFull(std::optional<double> hours) {
  if (!hours) return std::string(kMissing);
  // The bounds are in hours: under 48 the text stays in hours, and 2160 is 90 days. 72 hours gives
  // "3 days", and a negative value falls under the first test.
  if (*hours < 1) return "under an hour";
  if (*hours < 48) return fmt::format("{:.0f} hours", *hours);
  if (*hours >= 2160) return "over 3 months";
  return fmt::format("{:.0f} days", *hours / 24);
}

std::string hotNote(int64_t over, int64_t reporting) {
  if (over <= 0) return fmt::format("across {} hosts", reporting);
  // The 80 is just text here; the caller has already done the counting. progClass has its own 80
  // as the start of "prog-warn", so changing one does not move the other.
  return fmt::format("{} over {}%", over, 80);
}

std::string certDays(std::optional<double> days) {
  if (!days) return std::string(kMissing);
  // Negative days mean the date has passed, and the absolute value keeps a minus sign out of the
  // sentence: -3.2 gives "expired 3 days ago". Under one day the figure switches to hours, so 0.5
  // gives "12 hours".
  if (*days < 0) return fmt::format("expired {:.0f} days ago", std::fabs(*days));
  if (*days < 1) return fmt::format("{:.0f} hours", *days * 24);
  return fmt::format("{:.0f} days", *days);
}

double certLifePct(std::optional<double> days) {
  if (!days || !(*days > 0)) return 0;
  // Ninety days count as a full bar: 45 days left gives 50, and anything from 90 up is capped at
  // 100. Missing, NaN, zero and negative days have already returned 0.
  return std::min(*days / 90 * 100, 100.0);
}

std::string statusClass(std::string_view status) {
  if (status == "up") return "status-ok";
  if (status == "down" || status == "critical" || status == "unreachable") return "status-critical";
  if (status == "warning") return "status-warning";
  // Matching is exact and case-sensitive, and a state without a rule of its own is shown as
  // offline. severityChip knows more states, among them "ok" and "maintenance", so the two lists
  // are not interchangeable.
  return "status-offline";
}

std::string progClass(double pct) {
  if (pct >= 90) return "prog-crit";
  if (pct >= 80) return "prog-warn";
  return "prog-ok";
}

std::string fullClass(std::optional<double> hours) {
  // A missing forecast yields an empty class, which is different from "muted", the class for 24
  // hours or more.
  if (!hours) return "";
  if (*hours < 4) return "text-crit";
  if (*hours < 24) return "text-warn";
  return "muted";
}

std::string budgetClass(double used_pct) {
  if (used_pct >= 100) return "crit";
  if (used_pct >= 50) return "warn";
  return "ok";
}

std::string statusCodeClass(int64_t code) {
  if (code == 0) return "is-quiet";
  if (code >= 500) return "is-crit";
  if (code >= 400) return "is-warn";
  // 500 and 400 have been tested already, so what passes this line is 200 to 399. Codes below 200
  // other than 0 get no class, while 0 is handled first as its own quiet case.
  if (code < 200) return "";
  return "is-ok";
}

std::string latencyClass(double ms) {
  if (ms >= 500) return "is-crit";
  if (ms >= 250) return "is-warn";
  return "";
}

std::string certLifeClass(std::optional<double> days) {
  if (!days) return "is-quiet";
  // Each result holds two space-separated class names, one from the "is-" family and one from the
  // "prog-" family. Exactly 15 days is already a warning, and exactly 30 is ok.
  if (*days < 15) return "is-crit prog-crit";
  if (*days < 30) return "is-warn prog-warn";
  return "is-ok prog-ok";
}

std::string certClass(std::string_view tier) {
  if (tier == "ok") return "status-ok";
  if (tier == "info" || tier == "warning") return "status-warning";
  if (tier == "expired" || tier == "critical" || tier == "emergency") return "status-critical";
  return "status-offline";
}

std::string arrow(std::string_view direction) {
  if (direction == "up") return "\u2191";
  if (direction == "left") return "\u2190";
  if (direction == "right") return "\u2192";
  return "\u2193";
}

// The code point at the start of s and its length; an invalid byte is U+FFFD of length 1.
std::pair<char32_t, size_t> firstRune(std::string_view s) {
  char32_t c = 0;
  size_t n = text::DecodeRune(s, &c);
  // Length 1 instead of 0 lets a caller's loop step past a bad byte. Callers must check for an
  // empty string first, or that 1 would reach beyond its end.
  if (n == 0) return {0xFFFD, 1};
  return {c, n};
}

// Unicode upper case through the C library's UTF-8 tables (plain ASCII when they are missing).
char32_t upperRune(char32_t c) {
  // Created once on the first call and kept for the life of the process. Naming the locale
  // explicitly makes the result independent of whatever locale the process has set.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0))
    return c < 0x80 ? static_cast<char32_t>(toupper(static_cast<int>(c))) : c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

std::string initial(std::string_view name) {
  // Trim white space at both ends, rune by rune.
  while (!name.empty()) {
    auto [c, n] = firstRune(name);
    if (!text::IsSpace(c)) break;
    name.remove_prefix(n);
  }
  // Reached for an empty name and for one made up of white space. Otherwise one upper-cased
  // character is returned, encoded as UTF-8, so " ärzte" gives "Ä".
  if (name.empty()) return "?";
  std::string out;
  text::AppendRune(out, upperRune(firstRune(name).first));
  return out;
}

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size() so that the piece after the last comma is looked at too. When
  // no comma is left, comma becomes text.size() and start moves one past it, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(start, comma - start);
    size_t b = part.find_first_not_of(" \t\n\v\f\r");
    // Pieces with nothing but white space are dropped, so "a, ,b " gives "a" and "b", and an empty
    // text gives an empty list.
    if (b != std::string_view::npos) {
      size_t e = part.find_last_not_of(" \t\n\v\f\r");
      out.emplace_back(part.substr(b, e - b + 1));
    }
    start = comma + 1;
  }
  return out;
}

// ---- Reading the named fields of records that later parts of the system define ----

// The value of a record's field (or argument-less method), or of a map's entry; nullopt when v
// has no such member.
Result<std::optional<tmpl::Value>> memberOf(const tmpl::Value& v, std::string_view name) {
  if (v.kind() == tmpl::Value::Kind::kObject) {
    const tmpl::Member* m = v.object_type().Find(name);
    // A method that needs arguments counts as absent, since there is nothing to pass it. Absence
    // is an empty optional, not an error; a method that fails when called does return its error.
    if (m == nullptr || (m->is_method && m->arity > 0)) return std::nullopt;
    QF_ASSIGN_OR_RETURN(tmpl::Value got, m->call(v.object_self(), {}), name);
    return got;
  }
  if (v.kind() == tmpl::Value::Kind::kMap) return v.map().Find(name);
  return std::nullopt;
}

Result<tmpl::Value> requireMember(std::string_view fn, const tmpl::Value& v,
                                  std::string_view name) {
  QF_ASSIGN_OR_RETURN(std::optional<tmpl::Value> got, memberOf(v, name), fn);
  // Absence becomes an error here, naming the template function, the value's type and the field,
  // so a mismatch between template and record can be traced from the message.
  if (!got) {
    return std::unexpected(Error(fmt::format("{}: {} has no field {}", fn, v.TypeName(), name)));
  }
  return *got;
}

Result<std::string> textMember(std::string_view fn, const tmpl::Value& v, std::string_view name) {
  QF_ASSIGN_OR_RETURN(tmpl::Value got, requireMember(fn, v, name));
  // A null field reads as empty text, as it reads as 0 in intMember; a field that is not there at
  // all has already failed in requireMember.
  if (got.is_null()) return std::string();
  if (got.kind() != tmpl::Value::Kind::kString) {
    return std::unexpected(
        Error(fmt::format("{}: field {} is a {}, not text", fn, name, got.TypeName())));
  }
  return got.string_value();
}

Result<int64_t> intMember(std::string_view fn, const tmpl::Value& v, std::string_view name) {
  QF_ASSIGN_OR_RETURN(tmpl::Value got, requireMember(fn, v, name));
  switch (got.kind()) {
    case tmpl::Value::Kind::kNull:
      return 0;
    case tmpl::Value::Kind::kInt:
      return got.int_value();
    case tmpl::Value::Kind::kUint:
      // An unsigned value above the int64_t maximum is held at that maximum, because a plain cast
      // would turn it negative. Floats go through truncInt, so 29.9 becomes 29.
      return static_cast<int64_t>(
          std::min<uint64_t>(got.uint_value(), std::numeric_limits<int64_t>::max()));
    case tmpl::Value::Kind::kFloat:
      return truncInt(got.float_value());
    default:
      return std::unexpected(
          Error(fmt::format("{}: field {} is a {}, not a number", fn, name, got.TypeName())));
  }
}

Result<std::string> slaScope(const tmpl::Value& sla) {
  QF_ASSIGN_OR_RETURN(std::string kind, textMember("slaScope", sla, "ScopeKind"));
  // ScopeValue is read for these two kinds alone, so a record with another kind need not have that
  // field. Kind "tag" with value "prod" gives "hosts tagged prod".
  if (kind == "tag" || kind == "host") {
    QF_ASSIGN_OR_RETURN(std::string value, textMember("slaScope", sla, "ScopeValue"));
    return (kind == "tag" ? "hosts tagged " : "host ") + value;
  }
  return std::string("every monitored host");
}

Result<std::string> slaWindow(const tmpl::Value& sla) {
  QF_ASSIGN_OR_RETURN(std::string kind, textMember("slaWindow", sla, "WindowKind"));
  // Returning here means WindowDays is not required for a calendar month; the other window kinds
  // need it and fail without it.
  if (kind == "calendar_month") return std::string("this calendar month");
  QF_ASSIGN_OR_RETURN(int64_t days, intMember("slaWindow", sla, "WindowDays"));
  return fmt::format("rolling {} days", days);
}

Result<std::string> slaBudget(const tmpl::Value& result) {
  QF_ASSIGN_OR_RETURN(int64_t left, intMember("slaBudget", result, "BudgetRemainingMS"));
  QF_ASSIGN_OR_RETURN(int64_t budget, intMember("slaBudget", result, "BudgetMS"));
  // A negative remainder is an overspend and is worded as one instead of with a minus sign: -90000
  // of a 2592000 ms budget reads "1m 30s over 43m 12s". A remainder of exactly 0 reads "none left
  // of 43m 12s".
  if (left < 0) {
    // The overspend's magnitude: -left, kept in range for the most negative value.
    int64_t over =
        left == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -left;
    return fmtDurationMS(over) + " over " + fmtDurationMS(budget);
  }
  return fmtDurationMS(left) + " left of " + fmtDurationMS(budget);
}

// The "content" text of a panel's options JSON; empty when there is none.
Result<std::string> textContent(const tmpl::Value& panel) {
  QF_ASSIGN_OR_RETURN(std::string options, textMember("textContent", panel, "Options"));
  if (options.empty()) return std::string();
  Result<boost::json::value> doc = json::Parse(options);
  // Options that do not parse, or parse to something other than an object, show as no text instead
  // of failing the page. A panel without an Options field, or with one that is not text, is still
  // an error from textMember.
  if (!doc || !doc->is_object()) return std::string();
  const boost::json::value* content = doc->as_object().if_contains("content");
  if (content == nullptr || !content->is_string()) return std::string();
  return std::string(content->as_string());
}

// Whether a settings-page field holds a boolean setting: its Kind is "bool" (or, for a field
// that shows no Kind, its IsBool answer).
Result<bool> isBoolField(const tmpl::Value& field) {
  QF_ASSIGN_OR_RETURN(std::optional<tmpl::Value> kind, memberOf(field, "Kind"), "boolKeys");
  // When Kind is present it decides alone: a value that is not text makes the answer false, and
  // IsBool is not consulted.
  if (kind) return kind->kind() == tmpl::Value::Kind::kString && kind->string_value() == "bool";
  QF_ASSIGN_OR_RETURN(tmpl::Value is_bool, requireMember("boolKeys", field, "IsBool"));
  return is_bool.Truth();
}

Result<std::string> boolKeys(const tmpl::Value& fields) {
  if (fields.is_null()) return std::string();
  if (fields.kind() != tmpl::Value::Kind::kList) {
    return std::unexpected(Error("boolKeys: want a list of fields, got " + fields.TypeName()));
  }
  std::string out;
  const tmpl::ListSource& list = fields.list();
  for (size_t i = 0; i < list.Size(); ++i) {
    tmpl::Value f = list.At(i);
    QF_ASSIGN_OR_RETURN(bool is_bool, isBoolField(f));
    // Skipping before Key is read means that only boolean fields must have one. The keys are
    // joined with single spaces in list order.
    if (!is_bool) continue;
    QF_ASSIGN_OR_RETURN(std::string key, textMember("boolKeys", f, "Key"));
    if (!out.empty()) out += ' ';
    out += key;
  }
  return out;
}

Result<tmpl::Value> dict(std::span<const tmpl::Value> args) {
  // Arguments alternate key and value, so the count must be even. This check is also what keeps
  // args[i + 1] inside the span in the loop below.
  if (args.size() % 2 != 0) {
    return std::unexpected(
        Error(fmt::format("dict needs an even number of arguments, got {}", args.size())));
  }
  std::map<std::string, tmpl::Value, std::less<>> entries;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i].kind() != tmpl::Value::Kind::kString) {
      return std::unexpected(
          Error(fmt::format("dict keys must be strings, got {}", args[i].TypeName())));
    }
    // A repeated key keeps its last value: "a", 1, "a", 2 gives a map in which a is 2.
    entries.insert_or_assign(args[i].string_value(), args[i + 1]);
  }
  return tmpl::Value::Map(std::move(entries));
}

}  // namespace

// The views returned point at string literals and stay valid for the whole run, so callers may
// keep them.
std::string_view severityChip(std::string_view state) {
  if (state == "ok" || state == "up") return "chip-ok";
  if (state == "down" || state == "critical" || state == "unreachable") return "chip-critical";
  if (state == "warning") return "chip-warning";
  if (state == "maintenance") return "chip-maint";
  return "chip-offline";
}

// ---- The formatters that handlers use as well ----

std::string fmtUptime(int64_t seconds) {
  if (seconds <= 0) return std::string(kMissing);
  // One unit is shown, rounded down, and a larger unit starts at two of itself to keep some
  // precision: 7199 s is "119m", 7200 s is "2h", 172799 s is "47h". Minutes are the exception and
  // start at 60 s. Zero and negative input gives kMissing.
  if (seconds >= 172'800) return fmt::format("{}d", seconds / 86'400);
  if (seconds >= 7'200) return fmt::format("{}h", seconds / 3'600);
  if (seconds < 60) return fmt::format("{}s", seconds);
  return fmt::format("{}m", seconds / 60);
}

std::string fmtDurationMS(int64_t span_ms) {
  if (span_ms == 0) return "none";
  uint64_t secs = magnitude(span_ms) / kSecond;
  // A span under one second in either direction prints "0s" without a sign, which keeps it apart
  // from an exact 0, printed as "none".
  if (secs == 0) return "0s";
  std::string_view sign = span_ms < 0 ? "-" : "";
  uint64_t days = secs / 86'400;
  uint64_t hours = secs % 86'400 / 3'600;
  uint64_t minutes = secs % 3'600 / 60;
  uint64_t rest = secs % 60;
  // The two largest units are shown and the rest is cut off: 93784 s splits into 1 day, 2 hours, 3
  // minutes and 4 seconds and prints "1d 2h". The sign stands once, in front, so -90000 ms gives
  // "-1m 30s".
  if (days > 0) return fmt::format("{}{}d {}h", sign, days, hours);
  if (hours > 0) return fmt::format("{}{}h {}m", sign, hours, minutes);
  if (minutes > 0) return fmt::format("{}{}m {}s", sign, minutes, rest);
  return fmt::format("{}{}s", sign, rest);
}

std::string relSpan(int64_t span_ms) {
  uint64_t d = magnitude(span_ms);
  // The sign is dropped; relTime adds the direction in words. Each unit is kept past its usual
  // limit and the result is rounded down, so 89 s is "89s", 90 s is "1m", 90 minutes is "1h" and
  // 36 hours is "1d".
  if (d < 90 * kSecond) return fmt::format("{}s", d / kSecond);
  if (d < 90 * kMinute) return fmt::format("{}m", d / kMinute);
  if (d < 36 * kHour) return fmt::format("{}h", d / kHour);
  return fmt::format("{}d", d / kHour / 24);
}

std::string relTime(int64_t t_ms, int64_t now_ms) {
  // The larger time is put first, so the span passed on is positive. Equal times fall through to
  // "0s ago".
  if (t_ms > now_ms) return "in " + relSpan(t_ms - now_ms);
  return relSpan(now_ms - t_ms) + " ago";
}

std::string fmtBytes(int64_t n) {
  if (static_cast<double>(n) >= kGiB)
    return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  // Whole KB by integer division, so 1536 gives "1 KB" and 1023 gives "0 KB". Negative counts take
  // this branch too, whatever their size.
  if (static_cast<double>(n) < kMiB) return fmt::format("{} KB", n / 1024);
  return fmt::format("{:.0f} MB", static_cast<double>(n) / kMiB);
}

std::string humanBytes(int64_t n) {
  if (n >= int64_t{1} << 30) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n >= int64_t{1} << 20) return fmt::format("{:.0f} MB", static_cast<double>(n) / kMiB);
  // Unlike fmtBytes, this one shows single bytes and rounds KB instead of cutting: 1023 gives
  // "1023 B" and 1536 gives "2 KB".
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.0f} KB", static_cast<double>(n) / 1024.0);
}

std::string fmtDay(int64_t ms) { return certDate(ms); }

std::string formatMetric(std::string_view metric, std::optional<double> value) {
  if (!value) return std::string(kMissing);
  double v = *value;
  // The unit is read from the end of the metric's name, so a new metric is formatted correctly
  // just by using one of these suffixes. Byte and second values pass through truncInt, which keeps
  // NaN and huge values from reaching a cast.
  if (metric.ends_with("_bytes") || metric.ends_with("_bytes_per_sec")) {
    return fmtBytes(truncInt(v));
  }
  if (metric.ends_with("_pct")) return fmtPct(v);
  if (metric.ends_with("_seconds")) return fmtUptime(truncInt(v));
  // Whole numbers below a million print without decimals, as "3"; others get two, so 2.5 gives
  // "2.50".
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e6) return shortestFixed(v);
  return fmt::format("{:.2f}", v);
}

tmpl::FuncMap templateFuncs(FuncOptions opts) {
  // The table holds this raw pointer and reads the clock on each call, so a clock passed in opts
  // must outlive the table and any Set built from it.
  const Clock* clock = opts.clock != nullptr ? opts.clock : &SystemClock();
  std::function<int64_t()> now = [clock] { return clock->NowMS(); };
  // Moved out of opts, which this function owns by value. Without a caller's function, assetURL is
  // used.
  std::function<std::string(std::string_view)> asset =
      opts.asset ? std::move(opts.asset) : [](std::string_view p) { return assetURL(p); };
  using tmpl::Fn;
  using tmpl::Value;
  using OptD = std::optional<double>;
  using OptI = std::optional<int64_t>;
  // The keys are the names templates call, and they do not always match the C++ name: "bytes" is
  // humanBytes, "fmtDurMSSpan" is fmtDurationMS, and "certDate" and "certDateT" do the same work.
  // relTime and shortTime take one argument in a template because the current time is filled in
  // here.
  return tmpl::FuncMap{
      // Times and durations.
      {"relTime", Fn([now](int64_t t) { return relTime(t, now()); })},
      {"fmtUptime", Fn([](int64_t s) { return fmtUptime(s); })},
      {"fmtDurMS", Fn([](int64_t a, int64_t b) { return fmtDurMS(a, b); })},
      {"fmtMillis", Fn([](double ms) { return fmtMillis(ms); })},
      {"fmtDurMSSpan", Fn([](int64_t ms) { return fmtDurationMS(ms); })},
      {"fmtSeconds", Fn([](double s) { return fmtSeconds(s); })},
      {"fmtDate", Fn([](int64_t ms) { return fmtDate(ms); })},
      {"shortTime", Fn([now](int64_t ms) { return shortTime(ms, now()); })},
      {"certDate", Fn([](int64_t ms) { return certDate(ms); })},
      {"certDateT", Fn([](int64_t ms) { return certDate(ms); })},
      {"nowTime", Fn([now]() { return now(); })},
      // Numbers, percentages and sizes.
      {"fmtPct", Fn([](double v) { return fmtPct(v); })},
      {"fmtPct1", Fn([](double v) { return fmtPct(v); })},
      {"fmtPctOpt", Fn([](OptD v) { return v ? fmtPct(*v) : std::string(kMissing); })},
      {"fmtPct4", Fn([](double v) { return fmtPct4(v); })},
      {"pctWidth", Fn([](double v) { return pctWidth(v); })},
      {"fmtBurn", Fn([](double v) { return fmtBurn(v); })},
      {"fmtBytes", Fn([](int64_t n) { return fmtBytes(n); })},
      {"bytes", Fn([](int64_t n) { return humanBytes(n); })},
      {"fmtMetric", Fn([](std::string_view m, OptD v) { return formatMetric(m, v); })},
      {"ruleThreshold",
       Fn([](std::string_view c, std::string_view m, OptD t) { return ruleThreshold(c, m, t); })},
      {"fmtOpt", Fn([](OptD v) { return v ? shortestFixed(*v) : std::string(); })},
      {"fmtOptInt", Fn([](OptI v) { return v ? fmt::format("{}", *v) : std::string(); })},
      {"fmtGrowth", Fn([](OptD v) { return fmtGrowth(v); })},
      {"fmtHoursToFull", Fn([](OptD v) { return fmtHoursToFull(v); })},
      {"hotNote", Fn([](int64_t over, int64_t n) { return hotNote(over, n); })},
      {"certDays", Fn([](OptD v) { return certDays(v); })},
      {"certLifePct", Fn([](OptD v) { return certLifePct(v); })},
      // Class names.
      {"statusClass", Fn([](std::string_view s) { return statusClass(s); })},
      {"severityChip", Fn([](std::string_view s) { return std::string(severityChip(s)); })},
      {"progClass", Fn([](double v) { return progClass(v); })},
      {"fullClass", Fn([](OptD v) { return fullClass(v); })},
      {"budgetClass", Fn([](double v) { return budgetClass(v); })},
      {"statusCodeClass", Fn([](int64_t c) { return statusCodeClass(c); })},
      {"latencyClass", Fn([](double v) { return latencyClass(v); })},
      {"certLifeClass", Fn([](OptD v) { return certLifeClass(v); })},
      {"certClass", Fn([](std::string_view t) { return certClass(t); })},
      // Labels.
      {"metricLabel", Fn([](std::string_view m) { return alert::MetricLabel(m); })},
      {"statusLabel",
       Fn([](const model::Host& h, int64_t t) { return model::DeriveStatus(h, t); })},
      {"slaScope", Fn([](const Value& v) { return slaScope(v); })},
      {"slaWindow", Fn([](const Value& v) { return slaWindow(v); })},
      {"slaBudget", Fn([](const Value& v) { return slaBudget(v); })},
      {"initial", Fn([](std::string_view n) { return initial(n); })},
      {"arrow", Fn([](std::string_view d) { return arrow(d); })},
      {"textContent", Fn([](const Value& v) { return textContent(v); })},
      {"boolKeys", Fn([](const Value& v) { return boolKeys(v); })},
      // Structure helpers.
      {"dict", Fn([](std::span<const Value> args) { return dict(args); })},
      {"list", Fn([](std::span<const Value> args) {
         // The span does not own its elements, so they are copied into a vector that the new list
         // takes over.
         return Value::List(std::vector<Value>(args.begin(), args.end()));
       })},
      {"join", Fn([](const std::vector<std::string>& parts) {
         std::string out;
         // The separator goes before each part except the first, so "a" and "b" give "a, b" and an
         // empty list gives an empty string.
         for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
         return out;
       })},
      {"splitTags", Fn([](std::string_view s) { return splitTags(s); })},
      // A stored key as one path segment: "/", "?" and "#" in it cannot reach another address.
      {"pathEscape", Fn([](std::string_view s) { return http::PathEscape(s); })},
      {"add", Fn([](int64_t a, int64_t b) { return a + b; })},
      {"sub64", Fn([](int64_t a, int64_t b) { return a < b ? int64_t{0} : a - b; })},
      {"deref", Fn([](OptI v) { return v.value_or(0); })},
      {"deref64", Fn([](OptI v) { return v.value_or(0); })},
      {"derefF", Fn([](OptD v) { return v.value_or(0.0); })},
      {"deref_int", Fn([](OptI v) { return v.value_or(0); })},
      {"deref_str", Fn([](const std::optional<std::string>& v) { return v.value_or(""); })},
      // Frame.
      {"asset", Fn([asset](std::string_view p) { return asset(p); })},
      {"themeScript", Fn([]() { return ThemeScript(); })},
  };
}

Result<std::unique_ptr<tmpl::Set>> ParsePageTemplates(FuncOptions opts) {
  constexpr std::string_view kFile = "quillfern.html";
  std::optional<std::string_view> text = embedded::templates().Read(kFile);
  if (!text)
    return std::unexpected(Error("page templates: the built-in tree has no quillfern.html"));
  // The function table goes in at construction, ahead of Parse and Prepare. opts is moved from
  // here and must not be read afterwards.
  auto set = std::make_unique<tmpl::Set>(tmpl::Options{}, templateFuncs(std::move(opts)));
  QF_TRY(set->Parse(kFile, *text), "page templates");
  // Prepare runs once the whole text has been parsed. If either step fails, its error is returned
  // and the half-built set is freed with its unique_ptr, so a caller receives a prepared set or an
  // error.
  QF_TRY(set->Prepare(), "page templates");
  return set;
}

}  // namespace quillfern::api
