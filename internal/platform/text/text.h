// Text helpers shared by the whole tree: strict RFC 3629 UTF-8 decoding (no overlong forms, no
// surrogates, nothing above U+10FFFF), encoding and Unicode white space; simple Unicode and ASCII
// case folding; trimming; decimal integers, floating-point numbers and durations as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace quillfern::text {

// Decodes one code point at the start of s into *cp and returns its length in bytes, or 0 when
// s does not start with a valid sequence (the caller then treats one byte as invalid).
inline size_t DecodeRune(std::string_view s, char32_t* cp) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    v = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    v = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    v = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  v = (v << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  *cp = v;
  return n;
}

// True when s is entirely valid UTF-8.
inline bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeRune(s.substr(i), &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with each byte of invalid UTF-8 replaced by U+FFFD.
inline std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeRune(s.substr(i), &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Appends the UTF-8 encoding of c (U+FFFD for a value that is not a scalar value).
void AppendRune(std::string& out, char32_t c);

// True for the Unicode white-space characters (the White_Space property).
bool IsSpace(char32_t c);

// s without leading and trailing Unicode white space; invalid bytes are not white space.
std::string_view TrimSpace(std::string_view s);

// s under simple Unicode case folding (CaseFolding.txt, statuses C and S): every character
// replaced by the one character it folds to, so texts that differ only in case fold alike
// ("Ülm" and "ülm"; "Σ", "σ" and "ς"; U+1E9E to "ß", not "ss"). The length in bytes may change.
// Bytes that are not valid UTF-8 are kept as they are.
std::string FoldCase(std::string_view s);

// True when a and b are equal ignoring the case of ASCII letters; other bytes compare exactly.
bool EqualFold(std::string_view a, std::string_view b);
// True when s starts with prefix, ignoring the case of ASCII letters.
bool StartsWithFold(std::string_view s, std::string_view prefix);
// s with A-Z in lower case and every other byte as it is.
std::string ASCIILower(std::string_view s);
// s with a-z in upper case and every other byte as it is.
std::string ASCIIUpper(std::string_view s);
// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimASCII(std::string_view s);

// The reasons ParseInt64 fails for; its errors answer Is() for one of them.
inline constexpr Sentinel kInvalidSyntax{"invalid syntax"};
inline constexpr Sentinel kOutOfRange{"value out of range"};

// A decimal signed 64-bit integer with an optional leading "+" or "-" and nothing else.
// Errors: "parsing \"x\": invalid syntax", "parsing \"x\": value out of range".
Result<int64_t> ParseInt64(std::string_view s);

// The shortest decimal text that reads back as d, in the manner of Go's %g and %v: positional
// while the decimal exponent is at least -4 and below 6 ("0.0001", "12.5", "100000"), else in
// exponent form with at least two exponent digits ("1e+06", "3.221225472e+09", "1e-05"); "-0",
// "NaN", "+Inf" and "-Inf" as they are.
std::string FormatFloat(double d);

// The shortest text of d in the units "ns", "µs", "ms", "s", "m" and "h": "0s", "999ns",
// "1.5µs", "350ms", "1.204s", "5s", "2m0s", "1h30m0s". flag::ParseDuration reads it back.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillfern::text
