// Configuration transfer: the whole configuration of an installation as one versioned JSON
// bundle (settings, user alert rules, dashboards, channels with their routes, endpoints and the
// maintenance windows still to come), and its import as a merge by name that is first previewed
// and then applied. Nothing is ever deleted by an import; stored credentials never leave the
// server but travel as kKeepExisting, which an import reads as "keep what is stored".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/channel.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/model/rule.h"
#include "internal/server/store/store.h"

namespace quillfern::json {
class Writer;
}

namespace quillfern::store {

// Stands for a credential in a bundle: an import keeps the stored value.
inline constexpr std::string_view kKeepExisting = "__quillfern_keep_existing__";
// The newest bundle version this build reads and the one it writes.
inline constexpr int64_t kConfigVersion = 1;
inline constexpr std::string_view kConfigNote =
    "Credentials are replaced with __quillfern_keep_existing__. Importing this keeps whatever the "
    "existing object already had, so a round trip does not wipe them. Hosts are not included: a "
    "host is inventory, not configuration.";

// One notification channel in a bundle. JSON: "name", "type", "enabled", "min_severity",
// "config" (keys in byte order; null when absent), "subject_template" and "body_template" (left
// out when empty), "routes" (left out when there is none).
struct ConfigChannel {
  std::string name;
  std::string type;
  bool enabled = true;
  std::string min_severity;
  std::optional<model::ChannelConfig> config;
  std::string subject_template;
  std::string body_template;
  std::vector<model::Route> routes;
};

// The bundle. JSON keys in this order: "quillfern_config_version", "exported_at", "note",
// "settings", "alert_rules", "dashboards", "notification_channels", "endpoints",
// "maintenance_windows"; the sections are left out when empty.
struct ConfigBundle {
  int64_t version = 0;
  std::string exported_at;  // RFC 3339 in UTC, seconds, "Z"
  std::string note;
  std::map<std::string, std::string> settings;
  std::vector<model::AlertRule> alert_rules;
  std::vector<model::Dashboard> dashboards;
  std::vector<ConfigChannel> notification_channels;
  std::vector<model::Endpoint> endpoints;
  std::vector<model::MaintenanceWindow> maintenance_windows;
};

// One decision of an import. JSON: "kind", "name", "action", "detail" (left out when empty).
struct ConfigChange {
  std::string kind;    // "setting", "alert rule", "dashboard", "channel", "endpoint",
                       // "maintenance window"
  std::string name;    // the setting key, or the object's name as the file spells it
  std::string action;  // "create", "update", "unchanged" or "skip"
  std::string detail;
};

// What an import did or would do. JSON: "changes" (null when none), "errors" (left out when
// empty): the failed writes, each on its own.
struct ImportPlan {
  std::vector<ConfigChange> changes;
  std::vector<std::string> errors;

  // The number of changes per action.
  std::map<std::string, int64_t> Counts() const;
};

void WriteJSON(json::Writer& w, const ConfigChannel& c);
void WriteJSON(json::Writer& w, const ConfigBundle& b);
void WriteJSON(json::Writer& w, const ConfigChange& c);
void WriteJSON(json::Writer& w, const ImportPlan& p);

// Reads a bundle; keys a record does not know are ignored. Errors: "this is not a Quillfern
// configuration file: <cause>", "no quillfern_config_version in this file; it is not an export
// from this product", "this file is version %d and this build understands up to 1; upgrade the
// server before importing it". A version below 0 is read as version 1.
Result<ConfigBundle> ParseConfig(std::string_view text);

// Saves one channel with the checks of its type (notify::ChannelStore::SaveChannel, which sits
// above the store): inserts when its id is 0, else updates.
using ChannelSaver = std::function<Status(model::Channel&)>;

// The transfer operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Transfer {
 public:
  explicit Transfer(Store& s) : s_(s) {}

  // The bundle as of now. Any failed read of a section fails it with that error; a dashboard
  // that cannot be read is left out.
  Result<ConfigBundle> ExportConfig();
  // Merges b by name, section by section, each object decided and (unless dry_run) written on
  // its own; a failed write is added to the plan's errors and the import goes on. A failed
  // listing of the existing rules, channels, a channel's routes, endpoints or windows stops the
  // import with that error; what was written before stays. tick_seconds is handed to rule
  // validation; channels are saved with save_channel.
  Result<ImportPlan> ImportConfig(const ConfigBundle& b, int64_t tick_seconds, bool dry_run,
                                  const ChannelSaver& save_channel);

 private:
  Status importSettings(const ConfigBundle& b, bool dry_run, ImportPlan& plan);
  Status importRules(const ConfigBundle& b, int64_t tick_seconds, bool dry_run, ImportPlan& plan);
  Status importDashboards(const ConfigBundle& b, bool dry_run, ImportPlan& plan);
  Status importChannels(const ConfigBundle& b, bool dry_run, const ChannelSaver& save_channel,
                        ImportPlan& plan);
  Status importEndpoints(const ConfigBundle& b, bool dry_run, ImportPlan& plan);
  Status importWindows(const ConfigBundle& b, bool dry_run, ImportPlan& plan);

  Store& s_;
};

}  // namespace quillfern::store
