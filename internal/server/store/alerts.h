// The stored alert state: what the evaluator reads at the start of a tick (instances, open
// episodes, host parents), its registration of new instances and its one write per tick, the
// notified mark of an episode, the open-alert counts (the page frame's and host_current's), host
// parents, and the row counts of the tables diagnostics may count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/alert.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// A firing period that a tick opens. assign, when set, is called with the new episode's id
// right after its insert, before any event or instance update of the tick is written.
struct NewEpisode {
  int64_t instance_id = 0;
  int64_t rule_id = 0;
  int64_t host_id = 0;
  std::string entity_label;
  int64_t started_at = 0;
  std::string worst_state;
  std::optional<double> worst_value;
  std::function<void(int64_t)> assign;
};

// The end of an open episode.
struct EpisodeClose {
  int64_t episode_id = 0;
  int64_t resolved_at = 0;
  std::string resolution;  // "recovered" or "auto_resolve"
};

// A new peak of an open episode.
struct EpisodeWorst {
  int64_t episode_id = 0;
  std::string state;
  std::optional<double> value;
};

// A tick's write of one instance. The acknowledgement, snooze and close columns change only
// through the three clear flags, so a person's change between the tick's read and its write
// survives unless the tick clears that group.
struct InstanceUpdate {
  int64_t id = 0;
  std::string state;
  std::string previous_state;
  int64_t state_since = 0;
  int64_t last_eval_at = 0;
  int64_t last_sample_at = 0;  // 0 or less: none
  std::optional<double> last_value;
  std::string sample_window;
  int dealert_count = 0;
  uint32_t flap_buffer = 0;
  bool is_flapping = false;
  std::optional<int64_t> current_episode_id;
  bool suppressed_by_maintenance = false;
  bool suppressed_by_dependency = false;
  bool clear_ack = false;     // ack_by, ack_at, ack_comment, ack_expires_at (not ack_sticky)
  bool clear_snooze = false;  // snooze_until, snooze_by, snooze_reason
  bool clear_close = false;   // closed_at, reopen_not_before (the close record stays)
  // The tick read the instance in this state. With no clear flag set, the write then leaves the
  // state and the people's columns as they are and spares their indexes and checks.
  bool same_state = false;
};

// Everything one tick decided. The events and updates are the evaluator's records, referenced
// rather than copied, so that an assign callback can still put a new episode's id into them;
// they must live until ApplyTick returns.
struct TickWrite {
  std::vector<NewEpisode> new_episodes;
  std::vector<EpisodeClose> close_episodes;
  std::vector<EpisodeWorst> worst;
  std::vector<const model::AlertEventRow*> events;
  std::vector<const InstanceUpdate*> updates;

  bool Empty() const {
    return new_episodes.empty() && close_episodes.empty() && worst.empty() && events.empty() &&
           updates.empty();
  }
};

// The alert state operations. A view over the Store: cheap to make, as thread-safe as the
// Store, which must outlive it.
class Alerts {
 public:
  explicit Alerts(Store& s) : s_(s) {}

  // Every instance row (closed ones included) by its identity, without display fields.
  Result<std::map<model::InstanceKey, model::AlertInstance>> LoadInstances();
  // Every episode not yet resolved, by id.
  Result<std::map<int64_t, model::EpisodePeak>> OpenEpisodePeaks();
  // The ended episodes that an instance not in "ok" still names as its current one (a close by
  // hand ends the episode and a reopen by hand leaves it ended), by id. An instance in "ok"
  // keeps naming the episode of its last firing period; those are left out.
  Result<std::map<int64_t, model::EpisodePeak>> EndedCurrentEpisodePeaks();
  // Registers new instances in one transaction: a record without a state gets "ok"; on success
  // every record has its id and the sample window "[]". All or nothing: on failure nothing is
  // stored and every record's id is reset to 0. Error: "create instance <entity_id>: <cause>"
  // (an instance that exists already violates the unique identity).
  Status CreateInstances(std::vector<model::AlertInstance>& records);
  // Writes a tick in one transaction, in the order new episodes, episode ends (an episode that
  // has already ended keeps its first end), peaks, events, instance updates; nothing when all
  // lists are empty. All or nothing. Errors: "open episode for instance <id>: <cause>", "close
  // episode <id>: <cause>", "update episode peak <id>: <cause>", "append <kind> event: <cause>",
  // "update instance <id>: <cause>"; an update of an id that matches no row is no failure.
  Status ApplyTick(const TickWrite& w);
  // Counts one accepted notification of the episode at at_ms (notified, notify_count,
  // last_notified_at), as one statement.
  Status MarkEpisodeNotified(int64_t episode_id, int64_t at_ms);

  // Instances whose state is not "ok" and that are not closed; 0 when it cannot be read.
  int64_t CountOpenAlerts();
  // Sets open_crit (open instances in "critical" or "unreachable") and open_warn ("warning" or
  // "no_data") of the hosts' host_current rows; every row when host_ids is empty.
  Status RefreshHostAlertCounts(const std::vector<int64_t>& host_ids);
  // Replaces the host's parents in one transaction and sets host.parent_host_id to the first
  // (NULL for none). Errors: "a host cannot be its own parent", "add parent <id>: <cause>".
  Status SetHostParents(int64_t host_id, const std::vector<int64_t>& parent_ids);
  // Every host's parent ids, in the order they were set.
  Result<std::map<int64_t, std::vector<int64_t>>> HostParents();
  // The number of rows of one of countableTables(); "\"<name>\" is not a table this counts"
  // otherwise.
  Result<int64_t> CountRows(std::string_view table);

 private:
  Store& s_;
};

// The eleven tables whose rows CountRows may count; built once, read-only afterwards.
const std::set<std::string, std::less<>>& countableTables();

// The instance column list of alert_instance i, in record order (34 columns), shared by
// LoadInstances and the joined reads; and the reader of those columns.
inline constexpr std::string_view kInstanceColumns =
    "i.id, i.rule_id, i.entity_type, i.entity_id, i.host_id, i.entity_label, i.discovered_at, "
    "i.state, i.previous_state, i.state_since, i.last_eval_at, i.last_sample_at, i.last_value, "
    "i.current_episode_id, i.sample_window, i.dealert_count, i.flap_buffer, i.is_flapping, "
    "i.ack_by, i.ack_at, i.ack_comment, i.ack_sticky, i.ack_expires_at, i.snooze_until, "
    "i.snooze_by, i.snooze_reason, i.suppressed_by_maintenance, i.suppressed_by_dependency, "
    "i.closed_at, i.closed_by, i.close_reason_code, i.close_comment, i.close_state, "
    "i.reopen_not_before";
inline constexpr int kInstanceColumnCount = 34;
model::AlertInstance scanInstance(const sqlite::Stmt& s);

// A text of the alert tables as it is stored: the empty text as NULL.
inline std::optional<std::string_view> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace quillfern::store
