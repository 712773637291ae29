// The fleet overview: one read of every machine and its current state, the open alerts and the
// recently resolved episodes, folded into the status counts against an hour ago, the fleet's
// load figures, the hosts that stopped reporting and the busiest hosts and fullest filesystems.
// Endpoints are not part of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/writer.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/host.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The statuses the overview counts, in the order of its entries.
inline constexpr std::array<std::string_view, 8> kOverviewStatusOrder = {
    "down", "critical", "warning", "unreachable", "no_data", "maintenance", "up", "unknown"};

// The hosts of one status now, and the change against the hosts with an alert episode of that
// worst state open an hour before; delta means something only when has_delta is set.
struct StatusCount {
  std::string status;
  int64_t count = 0;
  int64_t delta = 0;
  bool has_delta = false;
};

// A machine that stopped reporting: the host, its last check-in (0 when it never reported, so
// last_good_ms absent), its parent's name when the parent is a machine of the fleet.
struct DownHost {
  model::Host host;
  int64_t down_since_ms = 0;
  std::optional<int64_t> last_good_ms;
  std::string parent_name;
  bool is_unreachable = false;
};

// One machine of the fleet strip.
struct FleetSegment {
  int64_t host_id = 0;
  std::string hostname;
  std::string status;
};

// Fleet means of the hosts that report (a reading of exactly 0 takes no part), and the hosts
// at or above 80 percent per measure.
struct FleetVitals {
  double cpu_pct = 0;
  double mem_pct = 0;
  double disk_pct = 0;
  int64_t reporting = 0;
  int64_t cpu_hot = 0;
  int64_t mem_hot = 0;
  int64_t disk_hot = 0;
};

struct Overview {
  int64_t total_hosts = 0;
  std::vector<StatusCount> status;  // always one per kOverviewStatusOrder entry
  std::vector<DownHost> down;       // longest silent first
  std::vector<model::Host> top_cpu;
  std::vector<model::Host> top_memory;
  std::vector<Volume> top_volumes;
  std::vector<model::AlertInstance> open_alerts;  // newest state change first
  std::vector<model::AlertEpisode> resolved;      // newest resolution first
  std::vector<FleetSegment> fleet;                // worst status first
  FleetVitals vitals;
  int64_t generated_at = 0;  // the time it was built for, Unix ms
  int64_t query_ms = 0;      // how long building it took
};

struct OverviewOptions {
  int64_t top_n = 0;            // length of the top lists; below 1: 10
  int64_t alert_limit = 0;      // length of the alert lists; below 1: 15
  int64_t resolved_for_ms = 0;  // width of the resolved window; below 1: one day
};

// The overview's reads. A view over the Store: cheap to make, as thread-safe as the Store, which
// must outlive it. Every read runs on a reader connection.
class Overviews {
 public:
  explicit Overviews(Store& s) : s_(s) {}

  // The overview at now_ms, or the first error of its reads. The reads are separate statements,
  // not one snapshot.
  Result<Overview> LoadOverview(int64_t now_ms, const OverviewOptions& opts);
  // The worst state of each alert episode open at t_ms (started at or before it and not
  // resolved before it) to the number of distinct hosts with such an episode.
  Result<std::map<std::string, int64_t>> firingHostsAt(int64_t t_ms);
  // At most limit episodes resolved at or after since_ms, newest resolution first.
  Result<std::vector<model::AlertEpisode>> recentlyResolved(int64_t since_ms, int64_t limit);

 private:
  Store& s_;
};

// A new list of the hosts by key, highest first, ties in input order, cut to its first n.
std::vector<model::Host> topBy(const std::vector<model::Host>& hosts, size_t n,
                               const std::function<double(const model::Host&)>& key);
// The fleet's load figures over hosts whose status is not "down", "no_data", "unknown" or
// "unreachable".
FleetVitals fleetVitals(const std::vector<model::Host>& hosts);
// The hosts with status "no_data", "down" or "unreachable", longest silent first (ties in
// input order), each with its parent's name when that parent is among hosts.
std::vector<DownHost> downHosts(const std::vector<model::Host>& hosts);

// {"status","count","delta","has_delta"}
void WriteJSON(json::Writer& w, const StatusCount& c);
// The host's keys, then "down_since_ms", "last_good_ms", "parent_name" (left out when empty)
// and "is_unreachable".
void WriteJSON(json::Writer& w, const DownHost& d);
// {"host_id","hostname","status"}
void WriteJSON(json::Writer& w, const FleetSegment& f);
// {"cpu_pct","mem_pct","disk_pct","reporting","cpu_hot","mem_hot","disk_hot"}
void WriteJSON(json::Writer& w, const FleetVitals& v);
// {"total_hosts","status","down","top_cpu","top_memory","top_volumes","open_alerts",
// "recently_resolved","fleet","vitals","generated_at","query_ms"}; "down", "top_volumes",
// "recently_resolved" and "fleet" are null when empty, the other lists [].
void WriteJSON(json::Writer& w, const Overview& o);

}  // namespace quillfern::store
