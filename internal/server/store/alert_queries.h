// The read side of the alert state: instances, episodes and events joined with their host and
// rule for the alert pages, the JSON API, the overview, availability and diagnostics; host
// counts by kind; and the evaluator's lookups over the series registry and the volume table.
// Every read runs on a reader connection; a row that cannot be read ends the read with its
// error and no partial list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/alert.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// Binds a composed statement's parameters.
using Binder = std::function<Status(sqlite::Stmt&)>;

// The alert reads. A view over the Store: cheap to make, as thread-safe as the Store, which must
// outlive it. The instance lists answer an empty list where there is nothing (JSON []); the
// episode and event lists likewise answer an empty list, which their JSON routes write as null.
class AlertQueries {
 public:
  explicit AlertQueries(Store& s) : s_(s) {}

  // The rows of the instance display read followed by tail (condition, order, limit), in that
  // order. The display read selects the instance columns of alert_instance i and then
  // h.hostname, r.name, r.metric, r.warn_threshold, r.crit_threshold and e.started_at, joined
  // with host h and alert_rule r and left-joined with the current episode e.
  Result<std::vector<model::AlertInstance>> queryInstances(std::string_view tail,
                                                           const Binder& bind = {});
  // The number of rows queryInstances of tail would read, without reading them.
  Result<int64_t> countInstances(std::string_view tail, const Binder& bind = {});
  // One instance with its display fields; kNotFound when no instance has the id.
  Result<model::AlertInstance> GetInstance(int64_t id);
  // The open instances, newest state_since first; limit 1 to 500, else 200.
  Result<std::vector<model::AlertInstance>> ListOpenInstances(int64_t limit);
  // The open instances of one host, newest state_since first.
  Result<std::vector<model::AlertInstance>> HostOpenInstances(int64_t host_id);
  // At most 20 open instances of the rule other than instance_id, newest state_since first.
  Result<std::vector<model::AlertInstance>> RuleInstances(int64_t rule_id, int64_t instance_id);
  // At most 20 open instances of the host other than instance_id, newest state_since first.
  Result<std::vector<model::AlertInstance>> HostOtherInstances(int64_t host_id,
                                                               int64_t instance_id);

  // The rows of the episode display read followed by tail, in that order. The display read
  // is of alert_episode e left-joined with host h, alert_rule r and alert_instance i, so an
  // episode whose host, rule or instance is gone is still listed with empty display fields.
  Result<std::vector<model::AlertEpisode>> queryEpisodes(std::string_view tail,
                                                         const Binder& bind = {});
  // Episodes by start, newest first; limit 1 to 500, else 100.
  Result<std::vector<model::AlertEpisode>> ListEpisodes(int64_t limit);
  // Every episode overlapping [from_ms, to_ms] (an open one counts as resolved at to_ms),
  // oldest start first.
  Result<std::vector<model::AlertEpisode>> EpisodesInRange(int64_t from_ms, int64_t to_ms);
  // At most 50 ended episodes of the host resolved at or after since_ms, newest end first.
  Result<std::vector<model::AlertEpisode>> HostEpisodesSince(int64_t host_id, int64_t since_ms);
  // The episodes of one instance, newest start first; limit 1 to 200, else 50.
  Result<std::vector<model::AlertEpisode>> InstanceEpisodes(int64_t instance_id, int64_t limit);

  // The newest event rows, by ts and at equal ts the later-written first; limit 1 to 1000,
  // else 100.
  Result<std::vector<model::AlertEventRow>> RecentEvents(int64_t limit);
  // The event rows of one instance in the same order; limit 1 to 500, else 100.
  Result<std::vector<model::AlertEventRow>> ListInstanceEvents(int64_t instance_id, int64_t limit);

  // The number of hosts of each kind; kinds without hosts are absent.
  Result<std::map<std::string, int64_t>> CountHostsByKind();

  // Every registered series of the metric, by host id, then subkey.
  Result<std::vector<Series>> SeriesForMetric(std::string_view metric);
  // The same for several metrics in one read of the registry: every metric given maps to its
  // series (an empty list when it has none), each list by host id, then subkey.
  Result<std::map<std::string, std::vector<Series>, std::less<>>> SeriesForMetrics(
      std::span<const std::string> metrics);
  // The registered series of the host, metric and subkey; nullopt when there is none.
  Result<std::optional<Series>> SeriesFor(int64_t host_id, std::string_view metric,
                                          std::string_view subkey);
  // Host id to mount point to device ("" when unknown), over every volume_current row.
  Result<std::map<int64_t, std::map<std::string, std::string>>> VolumeDevices();
  // Host id to mount point to size in bytes (0 when unknown), over every volume_current row.
  Result<std::map<int64_t, std::map<std::string, int64_t>>> VolumeSizes();

 private:
  Result<std::vector<model::AlertEventRow>> queryEvents(std::string_view tail, const Binder& bind);

  Store& s_;
};

}  // namespace quillfern::store
