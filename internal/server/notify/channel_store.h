// The channel writes that need the channel types: saving a channel checks its type, name and
// settings and seals the type's secret fields; saving templates checks that they render. The
// other channel operations (list, get, delete, routes, the delivery log) are store::Channels'.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/channel.h"
#include "internal/server/store/store.h"

namespace quillfern::notify {

// A view over the Store: cheap to make, as thread-safe as the Store, which must outlive it.
class ChannelStore {
 public:
  explicit ChannelStore(store::Store& s) : s_(s) {}

  // Inserts the channel when ch.id is 0, else updates that row, and changes ch to what was
  // stored: the name trimmed, an empty min_severity as "warning", the new id and times. Checks
  // in order: the type is registered ("unknown channel type %q"), the trimmed name is not empty
  // ("a channel needs a name"), the type's Validate accepts ch.config (its error as it is).
  // The type's password fields are stored sealed; the rest as store::Channels::WriteChannel
  // says, with its errors.
  Status SaveChannel(model::Channel& ch);

  // Sets the channel's templates (blank for the defaults) and updated_at once both render
  // against the sample message with an empty base URL; otherwise returns PreviewTemplate's
  // error as it is and changes nothing. An unknown id is no error. Error: "save templates:
  // <cause>".
  Status SaveTemplates(int64_t channel_id, std::string_view subject_template,
                       std::string_view body_template);

 private:
  store::Store& s_;
};

}  // namespace quillfern::notify
