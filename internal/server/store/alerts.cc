// The stored alert state: the evaluator's reads and writes of instances, episodes and events,
// the open-alert counts, host parents and the row counts of diagnostics.
#include "internal/server/store/alerts.h"

#include <fmt/format.h>

#include <optional>

namespace quillfern::store {
namespace {

using model::AlertInstance;

// A time or count that is stored only when above 0.
std::optional<int64_t> positiveOrNull(int64_t v) {
  // Zero and negative values become NULL, so a last_sample_at of 0 is not stored as a real time.
  if (v > 0) return v;
  return std::nullopt;
}

// The twelve placeholders are filled by position in writeEvents, so a column added here needs its
// value at the same place in that Bind call.
constexpr std::string_view kInsertEvent =
    "INSERT INTO alert_event (instance_id, episode_id, rule_name, entity_label, host_id, ts, kind, "
    "from_state, to_state, actor, value, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One update for every instance of a tick; the three groups of people's columns are set to NULL
// only when their flag (?14, ?15, ?16) is set, and keep their values otherwise.
constexpr std::string_view kUpdateInstance =
    "UPDATE alert_instance SET state = ?1, previous_state = ?2, state_since = ?3, "
    "last_eval_at = ?4, last_sample_at = ?5, last_value = ?6, sample_window = ?7, "
    "dealert_count = ?8, flap_buffer = ?9, is_flapping = ?10, current_episode_id = ?11, "
    "suppressed_by_maintenance = ?12, suppressed_by_dependency = ?13, "
    "ack_by = CASE WHEN ?14 THEN NULL ELSE ack_by END, "
    "ack_at = CASE WHEN ?14 THEN NULL ELSE ack_at END, "
    "ack_comment = CASE WHEN ?14 THEN NULL ELSE ack_comment END, "
    "ack_expires_at = CASE WHEN ?14 THEN NULL ELSE ack_expires_at END, "
    "snooze_until = CASE WHEN ?15 THEN NULL ELSE snooze_until END, "
    "snooze_by = CASE WHEN ?15 THEN NULL ELSE snooze_by END, "
    "snooze_reason = CASE WHEN ?15 THEN NULL ELSE snooze_reason END, "
    "closed_at = CASE WHEN ?16 THEN NULL ELSE closed_at END, "
    "reopen_not_before = CASE WHEN ?16 THEN NULL ELSE reopen_not_before END "
    "WHERE id = ?17";

// The update of an instance whose state stays and whose people's columns are not cleared: the
// columns of kUpdateInstance but those, so that the state's check and the indexes over the
// state, the close and the snooze are left alone.
constexpr std::string_view kUpdateInstanceSameState =
    "UPDATE alert_instance SET previous_state = ?1, state_since = ?2, last_eval_at = ?3, "
    "last_sample_at = ?4, last_value = ?5, sample_window = ?6, dealert_count = ?7, "
    "flap_buffer = ?8, is_flapping = ?9, current_episode_id = ?10, "
    "suppressed_by_maintenance = ?11, suppressed_by_dependency = ?12 WHERE id = ?13";

// Appends the events inside the caller's transaction, reusing one prepared statement. They are
// written in list order, which matters to readers that break ties on ts by the later-written row.
// The first failure ends the loop and goes back to the caller, whose transaction then drops the
// events already written.
Status writeEvents(sqlite::Tx& tx, const std::vector<const model::AlertEventRow*>& events) {
  if (events.empty()) return {};
  QF_ASSIGN_OR_RETURN(sqlite::Stmt insert, tx.conn().Prepare(kInsertEvent));
  for (const model::AlertEventRow* e : events) {
    QF_TRY(insert.Bind(e->instance_id, e->episode_id, e->rule_name, e->entity_label, e->host_id,
                       e->ts, e->kind, nullIfEmpty(e->from_state), nullIfEmpty(e->to_state),
                       nullIfEmpty(e->actor), e->value, nullIfEmpty(e->detail)),
           fmt::format("append {} event", e->kind));
    QF_TRY(insert.Run(), fmt::format("append {} event", e->kind));
  }
  return {};
}

// Writes the updates inside the caller's transaction, choosing between two statements for each
// one. Either statement is prepared the first time it is needed and then reused, so a tick in
// which no state changes prepares just the narrow one.
Status writeUpdates(sqlite::Tx& tx, const std::vector<const InstanceUpdate*>& updates) {
  if (updates.empty()) return {};
  std::optional<sqlite::Stmt> full;
  std::optional<sqlite::Stmt> same;
  for (const InstanceUpdate* u : updates) {
    // The narrow statement has no state column and u->state is ignored on this path, so same_state
    // must be true only when the stored state already matches. A set clear flag forces the full
    // statement: same_state with clear_snooze writes the state again and sets the snooze columns
    // to NULL.
    if (u->same_state && !u->clear_ack && !u->clear_snooze && !u->clear_close) {
      if (!same) {
        QF_ASSIGN_OR_RETURN(same, tx.conn().Prepare(kUpdateInstanceSameState));
      }
      // The values follow kUpdateInstanceSameState, where each number is one lower than in
      // kUpdateInstance because the state is absent: previous_state is ?1 here and ?2 there. The
      // id comes last, as ?13.
      QF_TRY(same->Bind(nullIfEmpty(u->previous_state), u->state_since, u->last_eval_at,
                        positiveOrNull(u->last_sample_at), u->last_value, u->sample_window,
                        u->dealert_count, static_cast<int64_t>(u->flap_buffer), u->is_flapping,
                        u->current_episode_id, u->suppressed_by_maintenance,
                        u->suppressed_by_dependency, u->id),
             fmt::format("update instance {}", u->id));
      QF_TRY(same->Run(), fmt::format("update instance {}", u->id));
      continue;
    }
    if (!full) {
      QF_ASSIGN_OR_RETURN(full, tx.conn().Prepare(kUpdateInstance));
    }
    // The order must match ?1 to ?17 of kUpdateInstance: thirteen values, then the ack, snooze and
    // close flags as ?14 to ?16, then the id.
    QF_TRY(
        full->Bind(u->state, nullIfEmpty(u->previous_state), u->state_since, u->last_eval_at,
                   positiveOrNull(u->last_sample_at), u->last_value, u->sample_window,
                   u->dealert_count, static_cast<int64_t>(u->flap_buffer), u->is_flapping,
                   u->current_episode_id, u->suppressed_by_maintenance, u->suppressed_by_dependency,
                   u->clear_ack, u->clear_snooze, u->clear_close, u->id),
        fmt::format("update instance {}", u->id));
    QF_TRY(full->Run(), fmt::format("update instance {}", u->id));
  }
  return {};
}

}  // namespace

// The eleven tables whose rows CountRows counts; built once when the program starts.
const std::set<std::string, std::less<>>& countableTables() {
  // The set is built on the first call and is not deleted, so the returned reference stays valid
  // even while static objects are destroyed at exit. std::less<> lets CountRows look up a
  // string_view without making a string.
  static const std::set<std::string, std::less<>>* tables = new std::set<std::string, std::less<>>{
      "host",    "alert_rule", "alert_instance",       "alert_episode",      "alert_event",
      "series",  "dashboard",  "notification_channel", "maintenance_window", "endpoint",
      "app_user"};
  return *tables;
}

// Reads the 34 instance columns by position, from 0, so the order here must be that of
// kInstanceColumns. A column added in the middle of one and not the other would shift each field
// after it into the wrong member. A query may select further columns after these, which are left
// for the caller to read.
AlertInstance scanInstance(const sqlite::Stmt& s) {
  AlertInstance a;
  int i = 0;
  a.id = s.Int(i++);
  a.rule_id = s.Int(i++);
  a.entity_type = s.Text(i++);
  a.entity_id = s.Text(i++);
  a.host_id = s.Int(i++);
  a.entity_label = s.Text(i++);
  a.discovered_at = s.Int(i++);
  a.state = s.Text(i++);
  a.previous_state = s.Text(i++);
  a.state_since = s.Int(i++);
  a.last_eval_at = s.Int(i++);
  a.last_sample_at = s.Int(i++);
  // Kept optional so that a measured 0 differs from having no value.
  a.last_value = s.Get<std::optional<double>>(i++);
  a.current_episode_id = s.Get<std::optional<int64_t>>(i++);
  a.sample_window = s.Text(i++);
  a.dealert_count = s.Get<int>(i++);
  // The column is read as a 64-bit integer and narrowed to the 32 bits of the buffer; writeUpdates
  // widens it again on the way back.
  a.flap_buffer = static_cast<uint32_t>(s.Int(i++));
  a.is_flapping = s.Get<bool>(i++);
  a.ack_by = s.Text(i++);
  a.ack_at = s.Get<std::optional<int64_t>>(i++);
  a.ack_comment = s.Text(i++);
  a.ack_sticky = s.Get<bool>(i++);
  a.ack_expires_at = s.Get<std::optional<int64_t>>(i++);
  a.snooze_until = s.Get<std::optional<int64_t>>(i++);
  a.snooze_by = s.Text(i++);
  a.snooze_reason = s.Text(i++);
  a.suppressed_by_maintenance = s.Get<bool>(i++);
  a.suppressed_by_dependency = s.Get<bool>(i++);
  a.closed_at = s.Get<std::optional<int64_t>>(i++);
  a.closed_by = s.Text(i++);
  a.close_reason_code = s.Text(i++);
  a.close_comment = s.Text(i++);
  a.close_state = s.Text(i++);
  a.reopen_not_before = s.Get<std::optional<int64_t>>(i++);
  return a;
}

// Loads the whole table, ok and closed instances included, keyed by rule, entity type and entity
// id so that an instance can be found without its row id.
Result<std::map<model::InstanceKey, AlertInstance>> Alerts::LoadInstances() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::map<model::InstanceKey, AlertInstance> out;
  QF_TRY(conn->Query(fmt::format("SELECT {} FROM alert_instance i", kInstanceColumns),
                     [&](const sqlite::Stmt& s) {
                       AlertInstance a = scanInstance(s);
                       // The key takes copies of the strings before the record itself is moved
                       // into the map on the next line.
                       model::InstanceKey key{a.rule_id, a.entity_type, a.entity_id};
                       out.insert_or_assign(std::move(key), std::move(a));
                     }));
  return out;
}

namespace {

// Runs either peak query and indexes the rows by episode id. Both queries must select the same
// seven columns in the same order, since the fields are read by position.
Result<std::map<int64_t, model::EpisodePeak>> readPeaks(Store& st, std::string_view sql) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, st.Reader());
  std::map<int64_t, model::EpisodePeak> out;
  QF_TRY(conn->Query(sql, [&](const sqlite::Stmt& s) {
    model::EpisodePeak p;
    p.id = s.Int(0);
    p.started_at = s.Int(1);
    p.worst_state = s.Text(2);
    p.worst_value = s.Get<std::optional<double>>(3);
    p.notified = s.Get<bool>(4);
    p.notify_count = s.Get<int>(5);
    p.last_notified_at = s.Get<std::optional<int64_t>>(6);
    // emplace keeps the first row for an id, so an episode reached through two instances still
    // gives one entry.
    out.emplace(p.id, std::move(p));
  }));
  return out;
}

}  // namespace

// Looks at the episode alone and does not ask what state its instance is in.
Result<std::map<int64_t, model::EpisodePeak>> Alerts::OpenEpisodePeaks() {
  return readPeaks(s_,
                   "SELECT id, started_at, worst_state, worst_value, notified, notify_count, "
                   "last_notified_at FROM alert_episode WHERE resolved_at IS NULL");
}

// Finds episodes that have ended although an instance that is not ok still points to them. The
// test on resolved_at is the opposite of the one in OpenEpisodePeaks, so within one state of the
// database no episode is in both results. Instances without a current episode drop out in the
// inner join.
Result<std::map<int64_t, model::EpisodePeak>> Alerts::EndedCurrentEpisodePeaks() {
  return readPeaks(s_,
                   "SELECT e.id, e.started_at, e.worst_state, e.worst_value, e.notified, "
                   "e.notify_count, e.last_notified_at FROM alert_instance i "
                   "JOIN alert_episode e ON e.id = i.current_episode_id "
                   "WHERE i.state <> 'ok' AND e.resolved_at IS NOT NULL");
}

// Inserts the records in one transaction and writes each new id back into the caller's vector.
// Either the whole batch is stored or none of it, and after a failure the records carry id 0.
Status Alerts::CreateInstances(std::vector<AlertInstance>& records) {
  if (records.empty()) return {};
  Status st = s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    for (AlertInstance& a : records) {
      // The default is written into the record as well as the row, so the caller's copy agrees
      // with what is stored.
      if (a.state.empty()) a.state = "ok";
      QF_ASSIGN_OR_RETURN(
          a.id,
          tx.Insert("INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, "
                    "entity_label, discovered_at, state, state_since, last_eval_at, "
                    "sample_window) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]')",
                    a.rule_id, a.entity_type, a.entity_id, a.host_id, nullIfEmpty(a.entity_label),
                    a.discovered_at, a.state, a.state_since, a.last_eval_at),
          fmt::format("create instance {}", a.entity_id));
      // Mirrors the '[]' literal in the INSERT, which ignores whatever window the record came in
      // with.
      a.sample_window = "[]";
    }
    return {};
  });
  // The ids handed out before a failure name rows that were rolled back.
  if (!st) {
    for (AlertInstance& a : records) a.id = 0;
  }
  return st;
}

// Writes one tick as a single transaction, so readers do not see an episode without its events or
// instance update. New episodes go first because their ids exist only after the insert, while
// events and updates may need them. If a later step fails, ids already passed to assign name rows
// that were rolled back.
Status Alerts::ApplyTick(const TickWrite& w) {
  if (w.Empty()) return {};
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    for (const NewEpisode& e : w.new_episodes) {
      QF_ASSIGN_OR_RETURN(
          int64_t id,
          tx.Insert("INSERT INTO alert_episode (instance_id, rule_id, host_id, entity_label, "
                    "started_at, worst_state, worst_value) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    e.instance_id, e.rule_id, e.host_id, nullIfEmpty(e.entity_label), e.started_at,
                    e.worst_state, e.worst_value),
          fmt::format("open episode for instance {}", e.instance_id));
      // The events and updates are held by pointer and bound further down, so an id that the
      // callback stores in them here, say 42 as current_episode_id, is the value that gets
      // written.
      if (e.assign) e.assign(id);
    }
    for (const EpisodeClose& c : w.close_episodes) {
      // The check on resolved_at lets the first close win: an episode ended at 500 keeps that time
      // and its resolution when a close at 900 arrives, and this is not an error.
      QF_TRY(tx.Exec("UPDATE alert_episode SET resolved_at = ?, resolution = ? "
                     "WHERE id = ? AND resolved_at IS NULL",
                     c.resolved_at, nullIfEmpty(c.resolution), c.episode_id),
             fmt::format("close episode {}", c.episode_id));
    }
    for (const EpisodeWorst& p : w.worst) {
      // Overwrites the peak without comparing it to the stored one, so the caller decides what is
      // worst. The row is matched by id alone, so an episode closed just above can still receive
      // its final peak.
      QF_TRY(tx.Exec("UPDATE alert_episode SET worst_state = ?, worst_value = ? WHERE id = ?",
                     p.state, p.value, p.episode_id),
             fmt::format("update episode peak {}", p.episode_id));
    }
    QF_TRY(writeEvents(tx, w.events));
    return writeUpdates(tx, w.updates);
  });
}

// Adds to the count within the UPDATE itself, so no earlier read of notify_count can overwrite a
// newer one. This is a write of its own, apart from the transaction of ApplyTick.
Status Alerts::MarkEpisodeNotified(int64_t episode_id, int64_t at_ms) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_TRY(
      conn->Exec("UPDATE alert_episode SET notified = 1, notify_count = notify_count + 1, "
                 "last_notified_at = ? WHERE id = ?",
                 at_ms, episode_id));
  return {};
}

// Counts instances in any state but ok that are not closed, pending ones included. A failed read
// also gives 0, so the result cannot tell an error from having no open alerts.
int64_t Alerts::CountOpenAlerts() {
  Result<sqlite::Pool::Lease> conn = s_.Reader();
  if (!conn) return 0;
  Result<int64_t> n = (*conn)->QueryValue<int64_t>(
      "SELECT COUNT(*) FROM alert_instance WHERE state != 'ok' AND closed_at IS NULL");
  return n ? *n : 0;
}

// Recounts from alert_instance instead of adjusting the old numbers, so repeating the call does no
// harm. A host with one critical, one no_data and one pending instance gets open_crit 1 and
// open_warn 1, as pending is in neither group. Only existing host_current rows are updated; none
// is created.
Status Alerts::RefreshHostAlertCounts(const std::vector<int64_t>& host_ids) {
  std::string sql =
      "UPDATE host_current SET "
      "open_crit = (SELECT COUNT(*) FROM alert_instance i WHERE i.host_id = host_current.host_id "
      "AND i.closed_at IS NULL AND i.state IN ('critical', 'unreachable')), "
      "open_warn = (SELECT COUNT(*) FROM alert_instance i WHERE i.host_id = host_current.host_id "
      "AND i.closed_at IS NULL AND i.state IN ('warning', 'no_data'))";
  // An empty list leaves out the WHERE clause and so refreshes each row of host_current, not none
  // of them.
  if (!host_ids.empty()) sql += " WHERE host_id IN (" + sqlite::Placeholders(host_ids.size()) + ")";
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt stmt, conn->Prepare(sql));
  for (size_t i = 0; i < host_ids.size(); ++i) {
    // SQL parameters are numbered from 1, so host_ids[0] goes to parameter 1.
    QF_TRY(stmt.BindInt(static_cast<int>(i + 1), host_ids[i]));
  }
  QF_TRY(stmt.Run());
  return {};
}

// Replaces the host's parents as a whole, in one transaction. For host 3 with parents {5, 3}, the
// old rows are deleted and 5 is inserted before 3 is refused; the rollback undoes both and the old
// parents remain.
Status Alerts::SetHostParents(int64_t host_id, const std::vector<int64_t>& parent_ids) {
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("DELETE FROM host_parent WHERE host_id = ?", host_id));
    for (int64_t parent : parent_ids) {
      if (parent == host_id) return Fail("a host cannot be its own parent");
      QF_TRY(tx.Exec("INSERT INTO host_parent (host_id, parent_id) VALUES (?, ?)", host_id, parent),
             fmt::format("add parent {}", parent));
    }
    // host.parent_host_id holds the first parent of the list: {7, 4} stores 7, and an empty list
    // stores NULL. It is written in the same transaction so that it cannot disagree with
    // host_parent.
    std::optional<int64_t> first;
    if (!parent_ids.empty()) first = parent_ids.front();
    QF_TRY(tx.Exec("UPDATE host SET parent_host_id = ? WHERE id = ?", first, host_id));
    return {};
  });
}

// Returns the parents of each host in the order they were given. A host without parents has no
// entry, so callers must allow for a missing key.
Result<std::map<int64_t, std::vector<int64_t>>> Alerts::HostParents() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::map<int64_t, std::vector<int64_t>> out;
  // The rowid keeps the order in which SetHostParents inserted them.
  QF_TRY(conn->Query("SELECT host_id, parent_id FROM host_parent ORDER BY host_id, rowid",
                     [&](const sqlite::Stmt& s) { out[s.Int(0)].push_back(s.Int(1)); }));
  return out;
}

Result<int64_t> Alerts::CountRows(std::string_view table) {
  // A table name cannot be a bound parameter and has to be part of the SQL text, so this check
  // must come before the statement is composed. An unknown name is refused before a reader is
  // taken.
  if (!countableTables().contains(table)) {
    return Fail(fmt::format("{} is not a table this counts", Quote(table)));
  }
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  // The name is one of the fixed set above, so it is safe to write as an identifier.
  return conn->QueryValue<int64_t>(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
}

}  // namespace quillfern::store
