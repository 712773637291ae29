// The channel settings' readers.
#include "internal/server/model/channel.h"

#include <limits>

namespace quillfern::model {

std::string ChannelConfig::Str(std::string_view key) const {
  auto it = find(key);
  return it == end() ? std::string() : it->second;
}

int64_t ChannelConfig::Int(std::string_view key, int64_t def) const {
  auto it = find(key);
  if (it == end()) return def;
  std::string_view s = it->second;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return def;
  // Accumulate as a negative number so that the 64-bit minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int d = s[i] - '0';
    if (v < (kMin + d) / 10) return def;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return def;
    return -v;
  }
  return v;
}

bool ChannelConfig::Bool(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return false;
  const std::string& v = it->second;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace quillfern::model
