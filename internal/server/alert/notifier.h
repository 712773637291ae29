// The seam between the alert engine and the delivery engine: the Notification a tick makes for
// one alert event, the narrow interfaces the evaluator reaches the outside through (Notifier,
// Dispatcher, and the one Clock), and the ChannelNotifier that turns a notification into a
// rendered message with links into the web interface and hands it to the dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/notify/message.h"

namespace quillfern::alert {

// One alert event on its way out; not stored.
struct Notification {
  std::string kind;  // "problem", "recovery", "snooze_expired", "flap_start" or "flap_end"
  std::string hostname;
  std::string rule_name;
  std::string entity_label;  // host name, or subkey " on " host name
  std::string metric;
  std::string state;       // after the decision
  std::string prev_state;  // before the last transition
  std::optional<double> value;
  std::optional<double> threshold;
  std::string reason;
  int64_t instance_id = 0;
  std::optional<int64_t> episode_id;
  int64_t host_id = 0;
  int64_t at = 0;  // evaluation time, Unix ms
};

// Takes notifications for delivery: true when accepted, false when held back (quiet hours).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool Send(const Notification& n) = 0;
};

// The delivery engine as the alert engine sees it: false only when quiet hours held the message.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool Dispatch(const notify::Message& m) = 0;
};

// Where the evaluator takes its time from: the server's one clock, the wall clock (RealClock,
// SystemClock()) in production and a fake one in tests.
using quillfern::Clock;
using quillfern::RealClock;

// The message of a notification: a recovery stays a recovery and every other kind is a problem;
// severity "ok" for a recovery or the state "ok", "critical" for the state "critical", else
// "warning"; with a base URL (trailing "/" removed) the links "%s/alerts/%d" and "%s/hosts/%d";
// rendered with the default subject and body. Pure.
notify::Message ToMessage(std::string_view base_url, const Notification& n);

// The one Notifier of the system: ToMessage with the base URL read on every send, then the
// dispatcher's answer. Safe to call from the evaluator's thread while the base-URL function is
// called from others.
class ChannelNotifier : public Notifier {
 public:
  ChannelNotifier(Dispatcher& dispatcher, std::function<std::string()> base_url);
  bool Send(const Notification& n) override;

 private:
  friend std::unique_ptr<ChannelNotifier> NewChannelNotifier(notify::Dispatcher&,
                                                             std::function<std::string()>);
  std::unique_ptr<Dispatcher> owned_;  // the adapter over the delivery engine, when made here
  Dispatcher* dispatcher_;
  std::function<std::string()> base_url_;
};

// A notifier over dispatcher; an empty base-URL function means one that returns "". The
// dispatcher must outlive the notifier.
std::unique_ptr<ChannelNotifier> NewChannelNotifier(Dispatcher& dispatcher,
                                                    std::function<std::string()> base_url);
// The same over the delivery engine itself (what start-up passes).
std::unique_ptr<ChannelNotifier> NewChannelNotifier(notify::Dispatcher& dispatcher,
                                                    std::function<std::string()> base_url);

}  // namespace quillfern::alert
