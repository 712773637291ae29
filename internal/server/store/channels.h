// Records of the channel store and the delivery log: one stored notification channel with its
// configuration opened, one delivery record, and the delivery engine's recorder over the Store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/server/notify/channel.h"
#include "internal/server/notify/dispatcher.h"

namespace quillfern::store {

class Store;

// One notification_channel row with its settings opened: the plain settings with the opened
// secret ones merged in (held in memory only). A channel whose stored settings cannot be used
// says why in config_error and is not usable.
struct Channel {
  int64_t id = 0;
  std::string name;
  std::string type;
  bool enabled = true;
  std::string min_severity;
  notify::Config config;
  std::string config_error;
  std::string subject_template;
  std::string body_template;
  std::vector<notify::Route> routes;  // the row reads leave it empty
  std::string last_status;
  std::string last_error;
  std::optional<int64_t> last_sent_at;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  // Enabled and its configuration readable.
  bool Usable() const { return enabled && config_error.empty(); }
};

// One notification_log row.
struct Delivery {
  int64_t id = 0;
  std::optional<int64_t> instance_id;
  std::optional<int64_t> episode_id;
  std::optional<int64_t> channel_id;
  std::string channel_name;
  std::string kind;
  int64_t ts = 0;  // Unix ms; 0 when logging means now
  std::string status;
  int attempt = 0;
  std::string error;
  std::optional<int> response_code;
  std::optional<int64_t> duration_ms;
};

// The delivery engine's recorder: every attempt becomes one notification_log row, and every
// attempt but a retry the channel's last status. Never fails towards the dispatcher: store
// failures are logged ("store: could not log a delivery attempt: %v", "store: could not record
// a channel result: %v"). The Store must outlive it.
class DeliveryRecorder : public notify::Recorder {
 public:
  explicit DeliveryRecorder(Store& s) : store(&s) {}
  void RecordAttempt(const notify::Attempt& a) override;

  Store* store;
};

}  // namespace quillfern::store
