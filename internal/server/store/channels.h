// The channel store: notification channels with their settings (secret ones sealed), their
// routes, and the delivery log in notification_log. The delivery engine reads the usable
// channels on every dispatch (DispatchChannels) and writes its attempts through its recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/channel.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The filter of Deliveries; a zero or empty field matches every record.
struct DeliveryQuery {
  int64_t channel_id = 0;
  int64_t instance_id = 0;
  std::string status;
  int limit = 0;  // 0 or less: 50
};

// The channel operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Channels {
 public:
  explicit Channels(Store& s) : s_(s) {}

  // Every channel, by name without regard to ASCII case, routes not read; a channel whose
  // settings cannot be opened is listed with its config_error. Error: "list channels: <cause>".
  Result<std::vector<model::Channel>> ListChannels();
  // The channel with that id read like a listed one, nullopt when there is none.
  // Error: "get channel: <cause>".
  Result<std::optional<model::Channel>> GetChannel(int64_t id);
  // Writes the channel's row as it stands, without the checks of its type, name or settings
  // (notify::ChannelStore::SaveChannel makes them and then calls this). The keys of ch.config
  // named in secret_keys are sealed with the secret box into config_encrypted (empty when there
  // is none), the others go to config_json, keys and values untouched. An id of 0 inserts the
  // row and sets ch.id, created_at and updated_at; any other id updates name, type, enabled,
  // min_severity, both settings columns and updated_at of that row (an unknown id changes
  // nothing and is no error). Errors: "this server has no secret key loaded, so credentials
  // cannot be stored" when there is a secret and no box, the box's own, "create channel:
  // <cause>", "update channel: <cause>" (a name taken is a constraint failure inside them).
  Status WriteChannel(model::Channel& ch, const std::set<std::string, std::less<>>& secret_keys);
  // Deletes the channel with its routes; its delivery records stay, with channel_id NULL. An
  // unknown id is no error. Error: "delete channel: <cause>".
  Status DeleteChannel(int64_t id);
  // The channel's routes by ord, then id. Error: "routes: <cause>".
  Result<std::vector<model::Route>> Routes(int64_t channel_id);
  // Replaces the channel's routes in one transaction: every route is checked with
  // model::ValidateRoute first (the first failure is returned as it is, nothing changes), then
  // they are stored in list order with their values trimmed and ord from 0; their id and ord
  // are ignored. A failing insert changes nothing: "save route <position from 1>: <cause>".
  Status SaveRoutes(int64_t channel_id, std::span<const model::Route> routes);
  // Sets the channel's subject and body templates and updated_at, unchecked
  // (notify::ChannelStore::SaveTemplates checks them first). An unknown id is no error.
  // Error: "save templates: <cause>".
  Status WriteTemplates(int64_t channel_id, std::string_view subject_template,
                        std::string_view body_template);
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
  // The delivery records that match q, newest first (ts, then id, descending), at most q.limit
  // of them. Error: "deliveries: <cause>".
  Result<std::vector<model::Delivery>> Deliveries(const DeliveryQuery& q);
  // Deletes delivery records older than days (30 when 0 or less); returns how many went.
  // Error: "prune notification_log: <cause>".
  Result<int64_t> PruneDeliveries(int64_t days);

 private:
  model::Channel readChannel(const sqlite::Stmt& s) const;
  Status routesInto(int64_t channel_id, std::vector<model::Route>& out);

  Store& s_;
};

}  // namespace quillfern::store
