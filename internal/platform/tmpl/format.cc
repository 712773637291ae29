// Text forms of values and the printf family.
#include "internal/platform/tmpl/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/platform/errors/errors.h"
#include "internal/platform/text/text.h"

namespace quillfern::tmpl::internal {
namespace {

// Turns template values into text: plain printing, printf-style formatting, numbers for JSON or
// JavaScript, and escaping for HTML, scripts and queries. Sprintf reads a directive into a Spec
// and hands it with one argument to formatArg, which picks a helper by verb; the number helpers
// build sign, prefix and digits, and pad applies the width last. Sprint, Sprintln and the fallback
// for an unfit verb share AppendValue, which calls itself for list and map entries. No state is
// kept between calls; a function either extends the string it is given or returns a new one.
constexpr char kHexUpper[] = "0123456789ABCDEF";

// A limit of 0 means no limit. The comparison is strict, so a text cut short by it is longer than
// max_size, which is how a caller can tell it from one that just fits.
bool tooLong(const std::string& out, size_t max_size) {
  return max_size > 0 && out.size() > max_size;
}

// The shortest decimal digits of a finite, non-zero |d| and its exponent in scientific form
// (d = 0.D1D2... x 10^(exp+1)).
void shortestDigits(double d, std::string& digits, int& exp) {
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double. 1500 gives "1.5e+03", so digits becomes "15" and exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Digits with the decimal point after dp of them (dp may be <= 0 or beyond the digits).
std::string positional(const std::string& digits, int dp) {
  std::string out;
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out = digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string nonFinite(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

bool isStringValue(const Value& v) { return v.kind() == Value::Kind::kString; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so that pad measures a width
// in characters: "é" is two bytes but counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The flags, width and precision of one directive. -1 means not given, which differs from 0:
// "%.0f" asks for no decimals, while "%f" falls back to six.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Pads s to the width; zeros go after the sign and prefix (the first `lead` bytes) when asked
// for on a number.
void pad(std::string& out, const std::string& s, const Spec& sp, bool numeric, size_t lead = 0) {
  size_t n = runeCount(s);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  // The minus flag is tested first and so beats zero padding, since zeros on the right would
  // change a number.
  if (sp.minus) {
    out += s;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    out += s.substr(0, lead);
    out.append(fill, '0');
    out += s.substr(lead);
  } else {
    out.append(fill, ' ');
    out += s;
  }
}

std::string signOf(bool neg, const Spec& sp) {
  if (neg) return "-";
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

// An integer given as sign and magnitude, in base 2, 8, 10 or 16.
void formatInt(std::string& out, bool neg, uint64_t mag, int base, bool upper, const Spec& sp) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum count of digits: 42 with "%.5d" becomes "00042". Precision 0 prints the
  // value 0 as no digits at all.
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  if (sp.prec == 0 && mag == 0) digits.clear();
  std::string prefix = signOf(neg, sp);
  if (sp.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix += "0";
    if (base == 2) prefix += "0b";
  }
  // An explicit precision has already settled the zeros, so the width is then filled with blanks.
  // The prefix length tells pad where zeros may start: "%+06d" of 42 gives "+00042", not "000+42".
  Spec zp = sp;
  if (sp.prec >= 0) zp.zero = false;
  pad(out, prefix + digits, zp, true, prefix.size());
}

// The integer in v, as sign and magnitude; false when v holds no integer.
bool integerOf(const Value& v, bool& neg, uint64_t& mag) {
  switch (v.kind()) {
    case Value::Kind::kInt: {
      int64_t i = v.int_value();
      neg = i < 0;
      // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 has no
      // int64_t form.
      mag = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      return true;
    }
    case Value::Kind::kUint:
      neg = false;
      mag = v.uint_value();
      return true;
    case Value::Kind::kFloat: {
      double d = v.float_value();
      // A float counts as an integer only when it is finite and whole, so "%d" accepts 3.0 but not
      // 3.5. The bound lies below 2^64 (about 1.845e19), which keeps the cast to uint64_t defined.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 1.8e19) return false;
      neg = d < 0;
      mag = static_cast<uint64_t>(std::fabs(d));
      return true;
    }
    default:
      return false;
  }
}

void formatFloat(std::string& out, double d, char verb, const Spec& sp) {
  std::string s;
  // The sign is split off and the digits come from the absolute value, so zeros can be filled in
  // after the sign: "%08.2f" of -3.14159 gives "-0003.14". signbit also keeps the minus of -0.0.
  bool neg = std::signbit(d) && !std::isnan(d);
  if (!std::isfinite(d)) {
    s = std::isnan(d) ? "NaN" : (neg ? "-Inf" : (sp.plus ? "+Inf" : (sp.space ? " Inf" : "Inf")));
    if (std::isnan(d) && sp.plus) s = "+NaN";
    Spec np = sp;
    np.zero = false;
    pad(out, s, np, false);
    return;
  }
  // With no precision the general verbs use the shortest form that reads back as the same value,
  // instead of the default of six digits.
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    s = FormatFloat(std::fabs(d));
    if (verb == 'G') {
      for (char& c : s) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    char fmtspec[8] = {'%', '.', '*', verb == 'F' ? 'f' : (verb == 'v' ? 'g' : verb), 0};
    int prec = sp.prec >= 0 ? sp.prec : 6;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmtspec, prec, std::fabs(d));
    if (n < 0) n = 0;
    s.assign(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
    if (sp.sharp && s.find('.') == std::string::npos) s += '.';
  }
  std::string sign = signOf(neg, sp);
  pad(out, sign + s, sp, true, sign.size());
}

// Writes the mismatch into the output instead of failing, so "%d" with the string x gives
// "%!d(string=x)". The directive's flags and width are not applied.
void badVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += v.TypeName();
  out += '=';
  AppendValue(out, v);
  out += ')';
}

void formatArg(std::string& out, const Spec& sp, char verb, const Value& v) {
  bool neg = false;
  uint64_t mag = 0;
  switch (verb) {
    case 'v':
      if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint) {
        integerOf(v, neg, mag);
        return formatInt(out, neg, mag, 10, false, sp);
      }
      if (v.kind() == Value::Kind::kFloat) return formatFloat(out, v.float_value(), 'v', sp);
      return pad(out, PrintValue(v), sp, false);
    case 's': {
      std::string s = PrintValue(v);
      // Precision limits characters, not bytes. The loop stops at the start of the first character
      // beyond the limit, so "%.2s" of "héllo" keeps the three bytes of "hé" and does not split a
      // character.
      if (sp.prec >= 0) {
        size_t runes = 0, i = 0;
        for (; i < s.size(); ++i) {
          if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (runes == static_cast<size_t>(sp.prec)) break;
            ++runes;
          }
        }
        s.resize(i);
      }
      return pad(out, s, sp, false);
    }
    case 'q':
      if (v.kind() == Value::Kind::kString) return pad(out, Quote(v.string_value()), sp, false);
      if (integerOf(v, neg, mag) && v.kind() != Value::Kind::kFloat && !neg) {
        std::string r = "'";
        AppendRune(r, static_cast<uint32_t>(std::min<uint64_t>(mag, 0x10FFFF)));
        r += "'";
        return pad(out, r, sp, false);
      }
      return badVerb(out, verb, v);
    case 'd':
      if (integerOf(v, neg, mag)) return formatInt(out, neg, mag, 10, false, sp);
      return badVerb(out, verb, v);
    case 'x':
    case 'X':
      if (v.kind() == Value::Kind::kString) {
        std::string h;
        for (unsigned char c : v.string_value()) {
          h += verb == 'x' ? "0123456789abcdef"[c >> 4] : kHexUpper[c >> 4];
          h += verb == 'x' ? "0123456789abcdef"[c & 15] : kHexUpper[c & 15];
        }
        return pad(out, h, sp, false);
      }
      if (integerOf(v, neg, mag)) return formatInt(out, neg, mag, 16, verb == 'X', sp);
      return badVerb(out, verb, v);
    case 'o':
    case 'O':
      if (integerOf(v, neg, mag)) return formatInt(out, neg, mag, 8, false, sp);
      return badVerb(out, verb, v);
    case 'b':
      if (integerOf(v, neg, mag)) return formatInt(out, neg, mag, 2, false, sp);
      return badVerb(out, verb, v);
    case 'c':
      if (integerOf(v, neg, mag) && !neg) {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(std::min<uint64_t>(mag, 0x10FFFF)));
        return pad(out, r, sp, false);
      }
      return badVerb(out, verb, v);
    case 'U':
      if (integerOf(v, neg, mag) && !neg) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
        return pad(out, buf, sp, false);
      }
      return badVerb(out, verb, v);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      if (auto d = v.AsDouble()) return formatFloat(out, *d, verb, sp);
      return badVerb(out, verb, v);
    case 't':
      if (v.kind() == Value::Kind::kBool)
        return pad(out, v.bool_value() ? "true" : "false", sp, false);
      return badVerb(out, verb, v);
    default:
      return badVerb(out, verb, v);
  }
}

}  // namespace

// Surrogates and values above 0x10FFFF have no UTF-8 form and are replaced by U+FFFD. Otherwise
// the lead byte carries the top bits and each following byte six more: U+00E9 gives C3 A9.
void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string FormatFloat(double d) { return text::FormatFloat(d); }

std::string FormatJSONNumber(double d) {
  if (!std::isfinite(d)) return nonFinite(d);
  // This also catches -0.0, which compares equal to 0, so no "-0" is written.
  if (d == 0) return "0";
  std::string digits;
  int exp = 0;
  shortestDigits(d, digits, exp);
  std::string out = d < 0 ? "-" : "";
  double a = std::fabs(d);
  // These are the bounds at which JavaScript's own number printing changes to an exponent. 1500
  // prints as "1500", 1e21 as "1e+21" and 1.5e-7 as "1.5e-7".
  if (a >= 1e-6 && a < 1e21) {
    out += positional(digits, exp + 1);
  } else {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
  }
  return out;
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.int_value());
      return;
    case Value::Kind::kUint:
      out += std::to_string(v.uint_value());
      return;
    case Value::Kind::kFloat:
      out += FormatFloat(v.float_value());
      return;
    case Value::Kind::kString:
      out += v.string_value();
      return;
    case Value::Kind::kList: {
      out += '[';
      const ListSource& l = v.list();
      for (size_t i = 0; i < l.Size(); ++i) {
        if (i > 0) out += ' ';
        AppendValue(out, l.At(i));
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      v.map().ForEach([&](std::string_view k, const Value& e) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValue(out, e);
        return true;
      });
      out += ']';
      return;
    }
    case Value::Kind::kObject:
      out += '{';
      out += v.object_type().name;
      out += '}';
      return;
  }
}

std::string PrintValue(const Value& v) {
  if (v.kind() == Value::Kind::kString) return v.string_value();
  std::string out;
  AppendValue(out, v);
  return out;
}

// Scans the format once, with ai counting the arguments used. Mistakes in the format show up as
// "%!" notes in the text, so there is no error result. The size is checked between pieces, so the
// text can pass max_size by the last piece written.
std::string Sprintf(std::string_view f, std::span<const Value> args, size_t max_size) {
  std::string out;
  size_t ai = 0;
  size_t i = 0;
  while (i < f.size()) {
    if (tooLong(out, max_size)) return out;
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    // Flags come in any order and may repeat. The loop takes leading zeros too, so "%05d" is the
    // zero flag followed by width 5.
    for (; i < f.size(); ++i) {
      char g = f[i];
      if (g == '+') {
        sp.plus = true;
      } else if (g == '-') {
        sp.minus = true;
      } else if (g == '#') {
        sp.sharp = true;
      } else if (g == ' ') {
        sp.space = true;
      } else if (g == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    auto digits = [&]() {
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        // Capping at 1048576 in each step keeps n * 10 from overflowing an int and limits how much
        // padding one directive can ask for.
        n = std::min(n * 10 + (f[i] - '0'), 1 << 20);
        ++i;
        any = true;
      }
      return any ? n : -1;
    };
    sp.width = digits();
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, as in "%.f"; without a point prec stays -1.
      int p = digits();
      sp.prec = p < 0 ? 0 : p;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (ai >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatArg(out, sp, verb, args[ai++]);
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = ai; k < args.size() && !tooLong(out, max_size); ++k) {
      if (k > ai) out += ", ";
      out += args[k].TypeName();
      out += '=';
      AppendValue(out, args[k]);
    }
    out += ')';
  }
  return out;
}

std::string Sprint(std::span<const Value> args, size_t max_size) {
  std::string out;
  for (size_t i = 0; i < args.size() && !tooLong(out, max_size); ++i) {
    // Sprint of "a", 1, 2 gives "a1 2": the string next to 1 suppresses the blank.
    if (i > 0 && !isStringValue(args[i - 1]) && !isStringValue(args[i])) out += ' ';
    AppendValue(out, args[i]);
  }
  return out;
}

std::string Sprintln(std::span<const Value> args, size_t max_size) {
  std::string out;
  for (size_t i = 0; i < args.size() && !tooLong(out, max_size); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

// Looking at single bytes is enough because in UTF-8 every byte of a multi-byte character is 0x80
// or above and so matches no case here. The reserve is only a guess of one eighth extra; the
// string grows as needed.
std::string HTMLEscape(std::string_view s, bool keep_amp, bool unquoted) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += keep_amp ? "&" : "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        if (unquoted) {
          // continue leaves both switches and goes on to the next character; break would reach the
          // line that appends c itself.
          switch (c) {
            case ' ':
              out += "&#32;";
              continue;
            case '\t':
              out += "&#9;";
              continue;
            case '\n':
              out += "&#10;";
              continue;
            case '\f':
              out += "&#12;";
              continue;
            case '\r':
              out += "&#13;";
              continue;
            case '=':
              out += "&#61;";
              continue;
            case '`':
              out += "&#96;";
              continue;
            default:
              break;
          }
        }
        out += c;
    }
  }
  return out;
}

std::string JSEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHexUpper[u >> 4];
          out += kHexUpper[u & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string QueryEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Each byte is escaped on its own, so a multi-byte character gives several groups: "é"
      // becomes "%C3%A9". u is unsigned because shifting a negative char would give a wrong table
      // index.
      out += '%';
      out += kHexUpper[u >> 4];
      out += kHexUpper[u & 15];
    }
  }
  return out;
}

}  // namespace quillfern::tmpl::internal
