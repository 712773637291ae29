/*
 * Turns command-line arguments into values written straight to variables owned by the caller.
 * Defining a flag stores its default in the target and keeps a pointer to it; Parse then calls
 * parseOne repeatedly, sharing an index and a stop flag with it, and the pointer type held in the
 * flag decides how the text is converted. Targets are written as parsing goes, so values set
 * before a failing argument stay set. The same definitions feed the help text, and the bool and
 * duration readers also work without a flag set.
 */
#include "internal/platform/flag/flag.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/platform/text/text.h"

namespace quillfern::flag {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leaves out untouched when s is no known spelling, so a flag given a bad value keeps what it had.
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
// "µs" is accepted with the micro sign and with the Greek mu.
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1'000},        {"\u00b5s", 1'000},    {"\u03bcs", 1'000},
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

// A bool target matches none of the branches and gets the empty string, which Defaults takes as a
// sign to print no type.
std::string typeName(const auto& target) {
  using T = std::decay_t<decltype(target)>;
  if constexpr (std::is_same_v<T, std::string*>) return "string";
  if constexpr (std::is_same_v<T, int64_t*>) return "int";
  if constexpr (std::is_same_v<T, double*>) return "float";
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds*>) return "duration";
  return "";
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string_view name, std::string_view usage, Target target,
                     std::string default_text) {
  if (find(name) != nullptr) {
    fmt::print(stderr, "{} flag redefined: {}\n", name_, name);
    std::abort();
  }
  // Growing the vector may move its elements, so a pointer returned by find holds only until the
  // next definition.
  flags_.push_back(Flag{std::string(name), std::string(usage), target, std::move(default_text)});
}

void FlagSet::StringVar(std::string& target, std::string_view name, std::string def,
                        std::string_view usage) {
  // The shown text must be made before def is moved into the target. An empty default gives an
  // empty text, which Defaults leaves out.
  std::string shown = def.empty() ? std::string() : Quote(def);
  target = std::move(def);
  define(name, usage, &target, std::move(shown));
}

void FlagSet::BoolVar(bool& target, std::string_view name, bool def, std::string_view usage) {
  target = def;
  define(name, usage, &target, def ? "true" : "");
}

void FlagSet::Int64Var(int64_t& target, std::string_view name, int64_t def,
                       std::string_view usage) {
  target = def;
  define(name, usage, &target, def != 0 ? std::to_string(def) : "");
}

void FlagSet::Float64Var(double& target, std::string_view name, double def,
                         std::string_view usage) {
  target = def;
  define(name, usage, &target, def != 0 ? fmt::format("{}", def) : "");
}

void FlagSet::DurationVar(std::chrono::nanoseconds& target, std::string_view name,
                          std::chrono::nanoseconds def, std::string_view usage) {
  target = def;
  define(name, usage, &target, def.count() != 0 ? text::FormatDuration(def) : "");
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Args() is emptied first and refilled only on success, so after an error it is empty. For "-n 4
// -- -config x" the index goes 0, 2, 3 and the last two arguments remain.
Status FlagSet::Parse(std::span<const std::string> args) {
  args_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    // The loop ends because a successful parseOne either moves i forward or sets done.
    QF_TRY(parseOne(args, i, done));
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Status FlagSet::parseOne(std::span<const std::string> args, size_t& i, bool& done) {
  std::string_view s = args[i];
  // Catches the empty argument and a lone "-" as well as plain words. The index stays put, so this
  // argument becomes the first of Args().
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return {};
  }
  size_t hyphens = 1;
  if (s[1] == '-') {
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      done = true;
      return {};
    }
    hyphens = 2;
  }
  std::string_view name = s.substr(hyphens);
  // At most two hyphens were removed: "---config" leaves "-config" and "-=x" leaves "=x", neither
  // of which can be a name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", s));
  }
  // From here on i points at the argument after the flag, which a flag needing a value may
  // consume.
  ++i;

  std::string_view value;
  bool has_value = false;
  // Splits at the first "=" only, so "--config=/b=c" gives the value "/b=c". The separate
  // has_value tells "-config=" (an empty value) from "-config" (no value).
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Flag* f = find(name);
  if (f == nullptr) {
    // Help is considered only after the lookup has failed, so a command may define its own -h or
    // -help.
    if (name == "h" || name == "help") return Fail(kHelp);
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }

  // Handled before the value is fetched below, so a bool flag cannot swallow the next argument.
  if (bool* const* b = std::get_if<bool*>(&f->target)) {
    if (!has_value) {
      **b = true;
    } else if (!parseBool(value, **b)) {
      return Fail(
          fmt::format("invalid boolean value {} for -{}: invalid syntax", Quote(value), name));
    }
    return {};
  }
  if (!has_value) {
    if (i >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
    // Taken whatever it looks like, which lets "-n -7" pass a negative number.
    value = args[i++];
  }
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, why));
  };
  if (std::string* const* str = std::get_if<std::string*>(&f->target)) {
    **str = std::string(value);
  } else if (int64_t* const* n = std::get_if<int64_t*>(&f->target)) {
    Result<int64_t> v = text::ParseInt64(value);
    // Reduces the parser's error to one of two fixed texts, because invalid() already names the
    // value and the flag.
    if (!v) {
      return invalid(v.error().Is(text::kOutOfRange) ? text::kOutOfRange.text
                                                     : text::kInvalidSyntax.text);
    }
    **n = *v;
  } else if (double* const* x = std::get_if<double*>(&f->target)) {
    // from_chars takes no "+"; "inf" and "nan", which it reads, are out of range here.
    std::string_view num = value;
    if (num.starts_with('+')) num.remove_prefix(1);
    const char* last = num.data() + num.size();
    double v = 0;
    auto [end, ec] = std::from_chars(num.data(), last, v);
    // Syntax is checked before range. For "1e999" from_chars still moves end past the whole
    // number, so it gets through here and is reported as out of range below. The sign test is for
    // "+-1", which would otherwise read as -1 once its plus is gone.
    if (num.empty() || end != last || (num.starts_with('-') && value.starts_with('+')))
      return invalid(text::kInvalidSyntax.text);
    if (ec != std::errc() || !std::isfinite(v)) return invalid(text::kOutOfRange.text);
    **x = v;
  } else if (auto* const* d = std::get_if<std::chrono::nanoseconds*>(&f->target)) {
    Result<std::chrono::nanoseconds> v = ParseDuration(value);
    if (!v) return invalid(v.error().text());
    **d = *v;
  }
  return {};
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  // Sorts pointers, so flags_ itself keeps the order of definition.
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string type = std::visit([](const auto& t) { return typeName(t); }, f->target);
    if (!type.empty()) line += " " + type;
    // A one-letter switch fits its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement is six characters long and starts with a newline itself; stepping over it
    // keeps find from meeting the same newline forever.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    if (!f->default_text.empty()) line += " (default " + f->default_text + ")";
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults(std::FILE* out) const { fmt::print(out, "{}", Defaults()); }

std::string FlagSet::Usage() const { return fmt::format("Usage of {}:\n{}", name_, Defaults()); }

Result<bool> ParseBool(std::string_view s) {
  bool v = false;
  if (!parseBool(s, v)) return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
  return v;
}

// Adds up an unsigned magnitude in nanoseconds, one number and unit per round, and applies the
// sign at the end. "-1.5h" gives whole 1, frac 5 and scale 10, so 3.6e12 + 5 * 3.6e11 = 5.4e12,
// then negated.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(fmt::format("invalid duration {}", Quote(orig))); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // the magnitude of the most negative value
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "+0" and "-0" are accepted without a unit too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    uint64_t whole = 0;
    size_t n = 0;
    for (; n < s.size() && isDigit(s[n]); ++n) {
      // Tested before multiplying: at or below this bound, whole * 10 + 9 cannot exceed kLimit, so
      // the arithmetic does not wrap.
      if (whole > (kLimit - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[n] - '0');
    }
    bool had_whole = n > 0;
    s.remove_prefix(n);

    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (n = 0; n < s.size() && isDigit(s[n]); ++n) {
        had_frac = true;
        // Skipped digits leave frac and scale alike, which keeps their ratio right, while n still
        // counts them so that they are removed from s.
        if (frac > (kLimit - 9) / 10) continue;  // digits beyond this precision are dropped
        frac = frac * 10 + static_cast<uint64_t>(s[n] - '0');
        scale *= 10;
      }
      s.remove_prefix(n);
    }
    // One side of the point may be empty, as in ".5s" or "1.s", but not both.
    if (!had_whole && !had_frac) return invalid();

    // The unit runs up to the next digit or point, which is how "1h30m" splits. A sign inside
    // becomes part of the unit, so "1h-30m" fails on the unknown unit "h-".
    n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0) return Fail(fmt::format("missing unit in duration {}", Quote(orig)));
    std::string_view unit = s.substr(0, n);
    s.remove_prefix(n);
    const Unit* u = std::find_if(std::begin(kUnits), std::end(kUnits),
                                 [&](const Unit& k) { return k.name == unit; });
    if (u == std::end(kUnits)) {
      return Fail(fmt::format("unknown unit {} in duration {}", Quote(unit), Quote(orig)));
    }
    // Dividing the limit avoids overflow in the product: for hours the largest whole number is
    // 2562047.
    if (whole > kLimit / u->ns) return invalid();
    uint64_t v = whole * u->ns;
    if (frac > 0) {
      // The cast drops what is below one nanosecond: "1.5us" adds 5 * (1000 / 10) = 500, while
      // "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(u->ns) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t without
  // signed overflow. The positive side ends one lower, hence the check that follows.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quillfern::flag
