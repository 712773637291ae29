#include "internal/server/notify/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace quillfern::notify {
namespace {

struct registry {
  std::mutex mu;  // guards types; registration happens at start, lookups afterwards
  std::map<std::string, std::unique_ptr<Notifier>, std::less<>> types;
};

registry& theRegistry() {
  static registry* r = new registry();
  return *r;
}

}  // namespace

std::string Config::Str(std::string_view key) const {
  auto it = find(key);
  return it == end() ? std::string() : it->second;
}

int64_t Config::Int(std::string_view key, int64_t def) const {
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

bool Config::Bool(std::string_view key) const {
  auto it = find(key);
  if (it == end()) return false;
  const std::string& v = it->second;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void Register(std::unique_ptr<Notifier> n) {
  registry& r = theRegistry();
  std::lock_guard lock(r.mu);
  std::string key = n->Type();
  if (r.types.contains(key)) {
    std::fputs(fmt::format("notify: duplicate notifier type {}\n", key).c_str(), stderr);
    std::abort();
  }
  r.types.emplace(std::move(key), std::move(n));
}

const Notifier* Lookup(std::string_view type) {
  registry& r = theRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(type);
  return it == r.types.end() ? nullptr : it->second.get();
}

std::vector<const Notifier*> Types() {
  registry& r = theRegistry();
  std::vector<const Notifier*> out;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [key, n] : r.types) out.push_back(n.get());
  }
  std::sort(out.begin(), out.end(),
            [](const Notifier* a, const Notifier* b) { return a->Label() < b->Label(); });
  return out;
}

}  // namespace quillfern::notify
