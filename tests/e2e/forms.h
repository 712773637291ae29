// Browser-form helpers of the end-to-end tests: the urlencoded body of a form post, and a
// substring test for answers.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/http/http.h"

namespace quillfern::e2e {

// "a=1&b=x+y" of the pairs in order, each part query-escaped.
inline std::string formBody(
    std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

// Whether text holds part.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace quillfern::e2e
