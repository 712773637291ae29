// The HTTP token grammar shared by the package's sources (not part of its API); the general
// text helpers are in internal/platform/text.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace quillfern::http::internal {

// RFC 9110 token characters.
inline bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

}  // namespace quillfern::http::internal
