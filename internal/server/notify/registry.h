// The channel type contract and its registry: every channel type (Slack, Teams, Discord, the
// generic webhook, e-mail) implements Notifier and registers itself under its type key while
// the program starts; the dispatcher and the channel store reach the types only through Lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/channel.h"
#include "internal/server/notify/message.h"

namespace quillfern::notify {

// A channel's settings: key to text, whatever the field's kind (the record lives with the other
// channel records).
using Config = model::ChannelConfig;

// What a send reports besides its error: the HTTP status of the answer (0 when there was none)
// and a short account of it.
struct Result {
  int response_code = 0;
  std::string detail;
};

// One setting of a channel type, as the channel form shows it. A field of kind "password" is a
// secret: stored sealed and never shown again.
// Every member has an initializer, so a designated list names only what it sets.
struct Field {
  std::string key{};  // the key in Config
  std::string label{};
  std::string help{};  // shown under the input
  std::string kind{};  // "text", "number", "choice", "password", "textarea" or "bool"
  std::string default_value{};
  bool required = false;
  std::vector<std::string> choices{};  // for "choice"
};

// One channel type. Implementations are immutable after registration and safe to call from
// every worker at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // One line on where a channel of this type delivers.
  virtual std::string Describe(const Config& cfg) const = 0;
  // The type's human name; the type list is ordered by it.
  virtual std::string Label() const = 0;
  // Delivers one message; a failure means the attempt failed. result.response_code decides
  // whether the dispatcher retries. stop ends the send at once.
  virtual Status Send(std::stop_token stop, const Config& cfg, const Message& msg,
                      Result& result) const = 0;
  // The key stored with every channel of this type; unique across the registry.
  virtual std::string Type() const = 0;
  // Refuses settings that cannot work, with a message for the person who entered them.
  virtual Status Validate(const Config& cfg) const = 0;
};

// The settings a channel type's form shows; a type that is not a Fielder offers none.
class Fielder {
 public:
  virtual ~Fielder() = default;
  virtual std::vector<Field> Fields() const = 0;
};

// A type that allows at most count sends per period ("1s", "2s") for each of its channels; a
// type that is not RateLimited is not limited.
class RateLimited {
 public:
  virtual ~RateLimited() = default;
  struct Limit {
    int count = 0;
    std::string period;
  };
  virtual Limit RateLimit() const = 0;
};

// The keys of the type's fields of kind "password"; empty for a type that is not a Fielder.
std::set<std::string, std::less<>> SecretFields(const Notifier& n);

// How long a send may take at most.
inline constexpr std::chrono::seconds kSendTimeout{20};

// The context a channel type's Send runs under: cancelled when the parent is, or by Cancel (and
// on destruction), and with a deadline: the parent's when it has one, else kSendTimeout from
// now. Every Send makes one first and lets it go when it returns.
class SendContext {
 public:
  SendContext(std::stop_token parent, std::chrono::steady_clock::time_point deadline);
  ~SendContext() { Cancel(); }
  SendContext(const SendContext&) = delete;
  SendContext& operator=(const SendContext&) = delete;

  std::stop_token stop() const { return source_.get_token(); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> link_;
  std::chrono::steady_clock::time_point deadline_;
};

// The context of one send under stop: the given deadline, or kSendTimeout from now when there
// is none.
std::unique_ptr<SendContext> withTimeout(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline = {});

// Adds a channel type under its Type(). The package's own five types are in the
// registry before its first use; others are added while the program starts, before anything
// looks a type up. A key that is already taken stops the program with "notify: duplicate notifier
// type " and the key. The registry keeps the object for the life of the process.
void Register(std::unique_ptr<Notifier> n);
// The type registered under key, or nullptr.
const Notifier* Lookup(std::string_view type);
// Every registered type, ordered by Label.
std::vector<const Notifier*> Types();

}  // namespace quillfern::notify
