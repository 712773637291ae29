// The channel store: notification channels with their settings (secret ones sealed), their
// routes, and the delivery log in notification_log. The delivery engine reads the usable
// channels on every dispatch (DispatchChannels) and writes its attempts through its recorder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/channel.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The channel operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Channels {
 public:
  explicit Channels(Store& s) : s_(s) {}

  // Every channel, by name without regard to ASCII case, routes not read; a channel whose
  // settings cannot be opened is listed with its config_error. Error: "list channels: <cause>".
  Result<std::vector<model::Channel>> ListChannels();
  // The channel's routes by ord, then id. Error: "routes: <cause>".
  Result<std::vector<model::Route>> Routes(int64_t channel_id);
  // The channel with its routes read now; a route read failure is logged and the channel keeps
  // the routes read before it.
  model::Channel ForDispatch(model::Channel ch);
  // The usable channels with their routes, read on every call; a failed read is logged ("store:
  // could not read notification channels: <cause>") and gives no channel.
  std::vector<model::Channel> DispatchChannels();
  // One notification_log row; a ts of 0 is now.
  Status LogDelivery(const model::Delivery& d);
  // Sets the channel's last status and error, and last_sent_at to now for "sent".
  Status RecordChannelResult(int64_t channel_id, std::string_view status, std::string_view error);
  // Deletes delivery records older than days (30 when 0 or less); returns how many went.
  // Error: "prune notification_log: <cause>".
  Result<int64_t> PruneDeliveries(int64_t days);

 private:
  model::Channel readChannel(const sqlite::Stmt& s) const;
  Status routesInto(int64_t channel_id, std::vector<model::Route>& out);

  Store& s_;
};

}  // namespace quillfern::store
