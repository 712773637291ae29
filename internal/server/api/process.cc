// Values fixed when the program starts.
#include "internal/server/api/process.h"

namespace quillfern::api {

// Holds the start time and two import patterns as function-local statics, built on first call; the
// patterns are never deleted, so they outlive static destructors.
std::chrono::system_clock::time_point startedAt() {
  static const std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  return t;
}

const RE2& slugPattern() {
  static const RE2* re = new RE2("[^a-z0-9]+");
  return *re;
}

const RE2& unknownFieldPattern() {
  static const RE2* re = new RE2(R"re(unknown field "([^"]+)")re");
  return *re;
}

}  // namespace quillfern::api
