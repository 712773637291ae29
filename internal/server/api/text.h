// Small ASCII text helpers shared by the package's sources.
#pragma once

#include <strings.h>

#include <string_view>

namespace quillfern::api {

// s without ASCII white space at either end.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Equal ignoring ASCII letter case.
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace quillfern::api
