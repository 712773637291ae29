/*
 * Holds the process-wide table of channel types and builds the context a send runs under. The
 * table is made on first use with the built-in types already in it; Register adds to it, and
 * Lookup and Types hand out plain pointers into it, each under the same mutex.
 */
#include "internal/server/notify/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "internal/server/notify/chat.h"
#include "internal/server/notify/email.h"
#include "internal/server/notify/webhook.h"

namespace quillfern::notify {
namespace {

struct Registry {
  std::mutex mu;  // guards types; registration happens at start, lookups afterwards
  std::map<std::string, std::unique_ptr<Notifier>, std::less<>> types;
};

// Takes no lock itself: Register holds mu, and theRegistry calls it while no other thread can see
// the table. Without the check, emplace would silently drop the second type of a key.
void add(Registry& r, std::unique_ptr<Notifier> n) {
  std::string key = n->Type();
  if (r.types.contains(key)) {
    std::fputs(fmt::format("notify: duplicate notifier type {}\n", key).c_str(), stderr);
    std::abort();
  }
  r.types.emplace(std::move(key), std::move(n));
}

// The registry with this package's channel types in it, in their order of registration: so
// every type is there before anything can look one up, in the server and in every tool and
// test alike.
Registry& theRegistry() {
  // Initialised once even when threads race here, and never deleted, so pointers from Lookup stay
  // valid until the process ends.
  static Registry* r = [] {
    auto* made = new Registry();
    add(*made, std::make_unique<Discord>());
    add(*made, std::make_unique<Email>());
    add(*made, std::make_unique<Slack>());
    add(*made, std::make_unique<Teams>());
    add(*made, std::make_unique<Webhook>());
    return made;
  }();
  return *r;
}

}  // namespace

void Register(std::unique_ptr<Notifier> n) {
  Registry& r = theRegistry();
  std::lock_guard lock(r.mu);
  add(r, std::move(n));
}

const Notifier* Lookup(std::string_view type) {
  Registry& r = theRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(type);
  return it == r.types.end() ? nullptr : it->second.get();
}

std::set<std::string, std::less<>> SecretFields(const Notifier& n) {
  std::set<std::string, std::less<>> out;
  const auto* f = dynamic_cast<const Fielder*>(&n);
  if (f == nullptr) return out;
  for (const Field& field : f->Fields()) {
    if (field.kind == "password") out.insert(field.key);
  }
  return out;
}

// If parent has already stopped, the callback runs inside this constructor, so source_ must be
// declared before link_. The deadline is only stored: passing it does not trigger stop().
SendContext::SendContext(std::stop_token parent, std::chrono::steady_clock::time_point deadline)
    : link_(std::move(parent), [this] { source_.request_stop(); }), deadline_(deadline) {}

std::unique_ptr<SendContext> withTimeout(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return std::make_unique<SendContext>(
      std::move(stop), deadline.value_or(std::chrono::steady_clock::now() + kSendTimeout));
}

std::vector<const Notifier*> Types() {
  Registry& r = theRegistry();
  std::vector<const Notifier*> out;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [key, n] : r.types) out.push_back(n.get());
  }
  // Sorted after the lock is released; the pointers stay good because types are never removed.
  std::sort(out.begin(), out.end(),
            [](const Notifier* a, const Notifier* b) { return a->Label() < b->Label(); });
  return out;
}

}  // namespace quillfern::notify
