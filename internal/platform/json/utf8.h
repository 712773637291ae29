// UTF-8 decoding shared by the writer and the decoder: strict RFC 3629 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/text/text.h"

namespace quillfern::json {

using text::DecodeRune;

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

}  // namespace quillfern::json
