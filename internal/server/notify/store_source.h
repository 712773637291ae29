// The delivery engine over the store: the recorder that writes every attempt to the delivery
// log, the grouping window and quiet hours read from the settings on every use, and the routing
// subject of a message with the tags of its host. The channels themselves come from the store's
// store::Channels::DispatchChannels.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "internal/server/notify/channel.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/store/store.h"

namespace quillfern::notify {

// The delivery engine's recorder: every attempt becomes one notification_log row, and every
// attempt but a retry the channel's last status. Never fails towards the dispatcher: store
// failures are logged ("store: could not log a delivery attempt: <cause>", "store: could not
// record a channel result: <cause>"). The Store must outlive it.
class DeliveryRecorder : public Recorder {
 public:
  explicit DeliveryRecorder(store::Store& s) : store(&s) {}
  void RecordAttempt(const Attempt& a) override;

  store::Store* store;
};

// Two readers that load the settings again on every call: the grouping window
// (grouping_window_seconds; 0 when the settings cannot be read) and the quiet hours (off when
// the settings cannot be read; a value that does not parse is logged as "store: quiet hours:
// <cause>" and the parsed hours are used all the same).
std::pair<std::function<std::chrono::nanoseconds()>, std::function<QuietHours()>> NotifySettings(
    store::Store& s);

// The routing subject of a message: its host name, rule and severity, and the tags of the host
// of that exact name (none when there is no such host or it cannot be read).
Subject RouteSubject(store::Store& s, const Message& m);

// The dispatcher's options over the store, as the server runs it: the usable channels with
// their routes, the delivery recorder, the grouping window and quiet hours from the settings,
// and routing subjects with the host's tags, all read again on every use. The other fields
// (the log among them) keep their defaults. The Store must outlive the dispatcher.
Options StoreOptions(store::Store& s);

}  // namespace quillfern::notify
