// The availability target area: table sla (its validation, reads and writes), and the reads that
// an evaluation of targets takes from other areas: outage episodes of a period, the spans of
// maintenance windows, and the tags in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/sla.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// Every validation failure of a target wraps this: its messages begin "bad availability
// target: ".
inline constexpr Sentinel kBadTarget{"bad availability target"};

// Checks and normalises s in place, in this order, returning the first failure (the record
// keeps the normalisations made before it): name and scope value trimmed; a name needed and at
// most 120 characters; the scope ("global" empties the value, "tag" and "host" need one); the
// target above 0, below 100 and at most 99.999; the window ("" becomes "rolling" of 1 to 365
// days, "calendar_month" gets 0 days); counts ("" becomes "unavailable", else "probes" or
// "critical").
Status ValidateSLA(model::SLA& s);

// One alert episode as an availability evaluation reads it.
struct OutageEpisode {
  int64_t host_id = 0;
  std::string entity_id;  // the instance's entity identifier; empty without an instance
  std::string metric;     // the rule's
  std::string worst_state;
  int64_t started_at = 0;
  std::optional<int64_t> resolved_at;  // absent while open
};

// The availability target operations. A view over the Store: cheap to make, as thread-safe as
// the Store, which must outlive it.
class Availability {
 public:
  explicit Availability(Store& s) : s_(s) {}

  // Every target, by name with ASCII letters compared without regard to case. Error:
  // "list slas: <cause>".
  Result<std::vector<model::SLA>> ListSLAs();
  // The target; kNotFound when no row has the id.
  Result<model::SLA> GetSLA(int64_t id);
  // Validates s and inserts it, filling in its id and both times (the store's clock). Errors:
  // ValidateSLA's; "bad availability target: a target called %q already exists"; "create sla:
  // <cause>".
  Status CreateSLA(model::SLA& s);
  // Validates s and rewrites every column of row s.id but its creation time, filling in
  // updated_at. Errors as CreateSLA ("update sla: <cause>"), and kNotFound for an unknown id.
  Status UpdateSLA(model::SLA& s);
  // Deletes the target; kNotFound when there was none. Error: "delete sla: <cause>".
  Status DeleteSLA(int64_t id);

  // The episodes of rules that still exist that started before to_ms and are open or were
  // resolved after from_ms, by start. Error: the database's.
  Result<std::vector<OutageEpisode>> OutageEpisodes(int64_t from_ms, int64_t to_ms);
  // [starts_at, ends_at) of every maintenance window that starts before to_ms and ends after
  // from_ms, as stored (matcher, mode and recurrence are not read). Error: the database's.
  Result<std::vector<model::Interval>> MaintenanceIntervals(int64_t from_ms, int64_t to_ms);
  // Every distinct trimmed, non-empty tag of any host, sorted bytewise.
  Result<std::vector<std::string>> HostTags();

 private:
  // The insert or update of a validated target; context names the operation in its error.
  Status write(model::SLA& s, bool create);

  Store& s_;
};

}  // namespace quillfern::store
