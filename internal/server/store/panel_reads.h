// The reads of the dashboard query engine that the host and series areas do not offer: a host's
// id by its exact name, and the series of one metric over a set of hosts (the hosts a panel
// ranks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// One series row as the ranked panels read it.
struct HostSeriesRow {
  int64_t id = 0;
  int64_t host_id = 0;
  std::string subkey{};
  std::string unit{};

  bool operator==(const HostSeriesRow&) const = default;
};

// A view over the Store: cheap to make, as thread-safe as the Store, which must outlive it.
class PanelReads {
 public:
  explicit PanelReads(Store& s) : s_(s) {}

  // The id of the host named exactly name (case-sensitive), nullopt when there is none.
  Result<std::optional<int64_t>> HostIDNamed(std::string_view name);
  // The series of metric on any of host_ids, by host id, then subkey, in one query (an empty
  // list reads nothing). Error: "resolve top_hosts series: <cause>".
  Result<std::vector<HostSeriesRow>> SeriesOfHosts(std::string_view metric,
                                                   std::span<const int64_t> host_ids);

 private:
  Store& s_;
};

}  // namespace quillfern::store
