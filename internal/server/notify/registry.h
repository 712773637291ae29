// The channel type contract and its registry: every channel type (Slack, Teams, Discord, the
// generic webhook, e-mail) implements Notifier and registers itself under its type key while
// the program starts; the dispatcher and the channel store reach the types only through Lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Adds a channel type under its Type(). Called while the program starts, before anything looks
// a type up; a key that is already taken stops the program with "notify: duplicate notifier
// type " and the key. The registry keeps the object for the life of the process.
void Register(std::unique_ptr<Notifier> n);
// The type registered under key, or nullptr.
const Notifier* Lookup(std::string_view type);
// Every registered type, ordered by Label.
std::vector<const Notifier*> Types();

}  // namespace quillfern::notify
