// The alert reads: joined instances, episodes and events, host counts by kind, and the
// evaluator's lookups over the series registry and the volume table.
#include "internal/server/store/alert_queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "internal/server/store/alerts.h"

namespace quillfern::store {
namespace {

using model::AlertEpisode;
using model::AlertEventRow;
using model::AlertInstance;

// Starts with a comma because it follows kInstanceColumns directly. scanDisplayInstance reads
// these six by position, so a column added or moved here needs the same change there.
constexpr std::string_view kInstanceDisplayColumns =
    ", h.hostname, r.name, r.metric, r.warn_threshold, r.crit_threshold, e.started_at ";
// The inner joins drop an instance whose host or rule row is gone, while the left join keeps one
// without a current episode. The tails passed to queryInstances and countInstances rely on the
// aliases i, h, r and e.
constexpr std::string_view kInstanceDisplayFrom =
    "FROM alert_instance i JOIN host h ON h.id = i.host_id JOIN alert_rule r ON r.id = i.rule_id "
    "LEFT JOIN alert_episode e ON e.id = i.current_episode_id";

// All joins are left joins, so an episode is still listed after its host, rule or instance was
// removed. The column order is the contract with scanEpisode.
constexpr std::string_view kEpisodeDisplaySelect =
    "SELECT e.id, e.instance_id, e.rule_id, e.host_id, e.entity_label, e.started_at, "
    "e.resolved_at, e.resolution, e.worst_state, e.worst_value, e.notified, e.notify_count, "
    "e.last_notified_at, e.acked_at, h.hostname, r.name, r.metric, i.entity_id, i.state "
    "FROM alert_episode e LEFT JOIN host h ON h.id = e.host_id "
    "LEFT JOIN alert_rule r ON r.id = e.rule_id LEFT JOIN alert_instance i ON i.id = e.instance_id";

// Reads one table without aliases, so tails name bare columns. The rule name and label come from
// the event row itself, not from a join.
constexpr std::string_view kEventSelect =
    "SELECT instance_id, episode_id, rule_name, entity_label, host_id, ts, kind, from_state, "
    "to_state, actor, value, detail FROM alert_event";

// Spliced into tails that use the alias i; it has no parameter, so it shifts no binding.
constexpr std::string_view kOpen = "i.state != 'ok' AND i.closed_at IS NULL";

// A limit in [1, max], else def.
int64_t limitIn(int64_t limit, int64_t max, int64_t def) {
  // Out of range means the default, not the nearest bound: with a maximum of 500 and a default of
  // 200, both 0 and 501 give 200.
  return limit >= 1 && limit <= max ? limit : def;
}

// Binds args, copied, to a composed statement's parameters 1..n.
template <class... A>
Binder binds(const A&... args) {
  // Copying a string_view copies the view, not its text. The text must outlive the binder, which
  // holds here because each binder is used up within the call that made it.
  return [... args = args](sqlite::Stmt& s) { return s.Bind(args...); };
}

// The rows of sql bound by bind, each read by scan.
template <class Scan>
auto readRows(Store& store, const std::string& sql, const Binder& bind, Scan scan)
    -> Result<std::vector<std::invoke_result_t<Scan, const sqlite::Stmt&>>> {
  // The lease is declared before the statement, so the statement is destroyed first, while its
  // connection is still held.
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, store.Reader());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt s, conn->Bound(sql));
  // An empty binder stands for a statement without parameters and is skipped, as calling an empty
  // std::function would throw.
  if (bind) QF_TRY(bind(s));
  std::vector<std::invoke_result_t<Scan, const sqlite::Stmt&>> out;
  for (;;) {
    // An error in the middle returns at once and discards the rows read so far, so a caller gets
    // the full result or an error.
    QF_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return out;
    out.push_back(scan(static_cast<const sqlite::Stmt&>(s)));
  }
}

AlertInstance scanDisplayInstance(const sqlite::Stmt& s) {
  AlertInstance a = scanInstance(s);
  // scanInstance has taken the leading columns; the display columns start right after them, at
  // kInstanceColumnCount.
  int i = kInstanceColumnCount;
  a.hostname = s.Text(i++);
  a.rule_name = s.Text(i++);
  a.metric = s.Text(i++);
  // Thresholds and the episode start stay optional, so a missing value can be told from 0.
  a.warn_threshold = s.Get<std::optional<double>>(i++);
  a.crit_threshold = s.Get<std::optional<double>>(i++);
  a.episode_started_at = s.Get<std::optional<int64_t>>(i++);
  return a;
}

// Reads strictly by position in the order of kEpisodeDisplaySelect. Inserting a field in one place
// alone shifts each later one without an error.
AlertEpisode scanEpisode(const sqlite::Stmt& s) {
  AlertEpisode e;
  int i = 0;
  e.id = s.Int(i++);
  e.instance_id = s.Int(i++);
  e.rule_id = s.Int(i++);
  e.host_id = s.Int(i++);
  e.entity_label = s.Text(i++);
  e.started_at = s.Int(i++);
  e.resolved_at = s.Get<std::optional<int64_t>>(i++);
  e.resolution = s.Text(i++);
  e.worst_state = s.Text(i++);
  e.worst_value = s.Get<std::optional<double>>(i++);
  e.notified = s.Get<bool>(i++);
  e.notify_count = s.Get<int>(i++);
  e.last_notified_at = s.Get<std::optional<int64_t>>(i++);
  e.acked_at = s.Get<std::optional<int64_t>>(i++);
  e.hostname = s.Text(i++);
  e.rule_name = s.Text(i++);
  e.metric = s.Text(i++);
  e.entity_id = s.Text(i++);
  e.state = s.Text(i++);
  return e;
}

// Follows the column order of kEventSelect. The instance, episode and host ids are optional, as an
// event row may hold NULL there.
AlertEventRow scanEvent(const sqlite::Stmt& s) {
  AlertEventRow e;
  int i = 0;
  e.instance_id = s.Get<std::optional<int64_t>>(i++);
  e.episode_id = s.Get<std::optional<int64_t>>(i++);
  e.rule_name = s.Text(i++);
  e.entity_label = s.Text(i++);
  e.host_id = s.Get<std::optional<int64_t>>(i++);
  e.ts = s.Int(i++);
  e.kind = s.Text(i++);
  e.from_state = s.Text(i++);
  e.to_state = s.Text(i++);
  e.actor = s.Text(i++);
  e.value = s.Get<std::optional<double>>(i++);
  e.detail = s.Text(i++);
  return e;
}

// Host id to mount point to one column of volume_current (NULL read as T's zero).
template <class T>
Result<std::map<int64_t, std::map<std::string, T>>> volumeColumn(Store& store,
                                                                 std::string_view column) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, store.Reader());
  std::map<int64_t, std::map<std::string, T>> out;
  // The column name is spliced into the SQL, so it must be a fixed word from the code, as in the
  // two callers at the end. Should a host and mount occur twice, the later row would overwrite the
  // earlier.
  QF_TRY(conn->Query(fmt::format("SELECT host_id, mount, {} FROM volume_current", column),
                     [&](const sqlite::Stmt& s) { out[s.Int(0)][s.Text(1)] = s.Get<T>(2); }));
  return out;
}

}  // namespace

// tail is everything after the joins: WHERE, ORDER BY and LIMIT. It becomes SQL text as it is, so
// values belong in bind, matched to the tail's "?" by position.
Result<std::vector<AlertInstance>> AlertQueries::queryInstances(std::string_view tail,
                                                                const Binder& bind) {
  return readRows(s_,
                  fmt::format("SELECT {}{}{} {}", kInstanceColumns, kInstanceDisplayColumns,
                              kInstanceDisplayFrom, tail),
                  bind, scanDisplayInstance);
}

// The tail sits inside the subselect, so its LIMIT bounds the rows counted: 1001 matches under
// LIMIT 1000 count as 1000. Outside, it would limit the single result row and cap nothing. Sharing
// the joins with queryInstances keeps counts and lists in step.
Result<int64_t> AlertQueries::countInstances(std::string_view tail, const Binder& bind) {
  QF_ASSIGN_OR_RETURN(
      std::vector<int64_t> n,
      readRows(s_, fmt::format("SELECT COUNT(*) FROM (SELECT 1 {} {})", kInstanceDisplayFrom, tail),
               bind, [](const sqlite::Stmt& s) { return s.Int(0); }));
  // COUNT(*) without GROUP BY gives exactly one row even when nothing matches, so front() is
  // valid.
  return n.front();
}

// Has no open condition, so closed and "ok" instances are found too. No row is an error,
// kNotFound, unlike SeriesFor, which returns an empty optional.
Result<AlertInstance> AlertQueries::GetInstance(int64_t id) {
  QF_ASSIGN_OR_RETURN(std::vector<AlertInstance> rows, queryInstances("WHERE i.id = ?", binds(id)));
  if (rows.empty()) return Fail(kNotFound);
  return std::move(rows.front());
}

// Newest state change first, with the id to settle ties. At most 500 rows; a limit out of range
// gives 200.
Result<std::vector<AlertInstance>> AlertQueries::ListOpenInstances(int64_t limit) {
  return queryInstances(
      fmt::format("WHERE {} ORDER BY i.state_since DESC, i.id DESC LIMIT ?", kOpen),
      binds(limitIn(limit, 500, 200)));
}

// Has no LIMIT: a host's open instances are all returned.
Result<std::vector<AlertInstance>> AlertQueries::HostOpenInstances(int64_t host_id) {
  return queryInstances(
      fmt::format("WHERE {} AND i.host_id = ? ORDER BY i.state_since DESC, i.id DESC", kOpen),
      binds(host_id));
}

// Leaves out instance_id itself, so an alert can be shown beside the rule's other open ones, the
// 20 newest at most.
Result<std::vector<AlertInstance>> AlertQueries::RuleInstances(int64_t rule_id,
                                                               int64_t instance_id) {
  return queryInstances(fmt::format("WHERE {} AND i.rule_id = ? AND i.id != ? "
                                    "ORDER BY i.state_since DESC, i.id DESC LIMIT 20",
                                    kOpen),
                        binds(rule_id, instance_id));
}

// The counterpart of RuleInstances by host: the 20 newest open instances there, without the given
// one.
Result<std::vector<AlertInstance>> AlertQueries::HostOtherInstances(int64_t host_id,
                                                                    int64_t instance_id) {
  return queryInstances(fmt::format("WHERE {} AND i.host_id = ? AND i.id != ? "
                                    "ORDER BY i.state_since DESC, i.id DESC LIMIT 20",
                                    kOpen),
                        binds(host_id, instance_id));
}

Result<std::vector<AlertEpisode>> AlertQueries::queryEpisodes(std::string_view tail,
                                                              const Binder& bind) {
  return readRows(s_, fmt::format("{} {}", kEpisodeDisplaySelect, tail), bind, scanEpisode);
}

Result<std::vector<AlertEpisode>> AlertQueries::ListEpisodes(int64_t limit) {
  return queryEpisodes("ORDER BY e.started_at DESC, e.id DESC LIMIT ?",
                       binds(limitIn(limit, 500, 100)));
}

// Keeps the episodes that overlap the range, both ends included. For 100 to 200, one lasting from
// 50 to 100 is in and one from 50 to 99 is out. An unresolved episode is treated as ending at
// to_ms, so one started at 150 is in.
Result<std::vector<AlertEpisode>> AlertQueries::EpisodesInRange(int64_t from_ms, int64_t to_ms) {
  return queryEpisodes(
      "WHERE e.started_at <= ?1 AND COALESCE(e.resolved_at, ?1) >= ?2 "
      "ORDER BY e.started_at, e.id",
      binds(to_ms, from_ms));
}

// Only resolved episodes, by the time they ended and not by their start; one still running is left
// out. At most 50.
Result<std::vector<AlertEpisode>> AlertQueries::HostEpisodesSince(int64_t host_id,
                                                                  int64_t since_ms) {
  return queryEpisodes(
      "WHERE e.host_id = ? AND e.resolved_at IS NOT NULL AND e.resolved_at >= ? "
      "ORDER BY e.resolved_at DESC, e.id DESC LIMIT 50",
      binds(host_id, since_ms));
}

// Newest first, resolved or not; at most 200, and 50 for a limit out of range.
Result<std::vector<AlertEpisode>> AlertQueries::InstanceEpisodes(int64_t instance_id,
                                                                 int64_t limit) {
  return queryEpisodes("WHERE e.instance_id = ? ORDER BY e.started_at DESC, e.id DESC LIMIT ?",
                       binds(instance_id, limitIn(limit, 200, 50)));
}

Result<std::vector<AlertEventRow>> AlertQueries::queryEvents(std::string_view tail,
                                                             const Binder& bind) {
  return readRows(s_, fmt::format("{} {}", kEventSelect, tail), bind, scanEvent);
}

// Several events can share a millisecond, so the id decides among them and the later insert comes
// first.
Result<std::vector<AlertEventRow>> AlertQueries::RecentEvents(int64_t limit) {
  return queryEvents("ORDER BY ts DESC, id DESC LIMIT ?", binds(limitIn(limit, 1000, 100)));
}

Result<std::vector<AlertEventRow>> AlertQueries::ListInstanceEvents(int64_t instance_id,
                                                                    int64_t limit) {
  return queryEvents("WHERE instance_id = ? ORDER BY ts DESC, id DESC LIMIT ?",
                     binds(instance_id, limitIn(limit, 500, 100)));
}

Result<std::map<std::string, int64_t>> AlertQueries::CountHostsByKind() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::map<std::string, int64_t> out;
  // GROUP BY gives each kind once, so emplace never meets an existing key. A kind without hosts
  // has no entry, not a 0.
  QF_TRY(conn->Query("SELECT kind, COUNT(*) FROM host GROUP BY kind",
                     [&](const sqlite::Stmt& s) { out.emplace(s.Text(0), s.Int(1)); }));
  return out;
}

Result<std::vector<Series>> AlertQueries::SeriesForMetric(std::string_view metric) {
  return readRows(s_, std::string(kSeriesSelect) + " WHERE metric = ? ORDER BY host_id, subkey",
                  binds(metric), scanSeries);
}

Result<std::map<std::string, std::vector<Series>, std::less<>>> AlertQueries::SeriesForMetrics(
    std::span<const std::string> metrics) {
  std::map<std::string, std::vector<Series>, std::less<>> out;
  // Creates an entry per name up front: repeated names collapse into one, and a metric without
  // series still comes back with an empty list.
  for (const std::string& m : metrics) out.try_emplace(m);
  // Nothing asked for means no query, and no IN list without members.
  if (out.empty()) return out;
  // One scan of the registry for all metrics: without an ORDER BY the table is read once in
  // rowid order, where ordering by host would walk the unique index once per row.
  const std::string sql =
      std::string(kSeriesSelect) + " WHERE metric IN (" + sqlite::Placeholders(out.size()) + ")";
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt stmt, conn->Bound(sql));
  int i = 1;
  // Binds the map's keys, not the metrics argument. The placeholders were counted from out.size(),
  // so repeated names can't make the two numbers differ.
  for (const auto& [metric, list] : out) QF_TRY(stmt.BindText(i++, metric));
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    Series se = scanSeries(stmt);
    // The lookup finishes before the row is moved into its list, so se.metric is still intact when
    // it is read.
    if (const auto it = out.find(se.metric); it != out.end()) it->second.push_back(std::move(se));
  }
  for (auto& [metric, list] : out) {
    // Restores per metric the order by host and subkey that SeriesForMetric gets from its ORDER
    // BY.
    std::sort(list.begin(), list.end(), [](const Series& a, const Series& b) {
      return std::tie(a.host_id, a.subkey) < std::tie(b.host_id, b.subkey);
    });
  }
  return out;
}

// The three values bind in the order of the WHERE clause. No match is a success holding an empty
// optional; an error means that the read itself failed.
Result<std::optional<Series>> AlertQueries::SeriesFor(int64_t host_id, std::string_view metric,
                                                      std::string_view subkey) {
  QF_ASSIGN_OR_RETURN(
      std::vector<Series> rows,
      readRows(s_, std::string(kSeriesSelect) + " WHERE host_id = ? AND metric = ? AND subkey = ?",
               binds(host_id, metric, subkey), scanSeries));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Maps host id to mount to device. A host without volume rows has no entry, so look it up with
// find.
Result<std::map<int64_t, std::map<std::string, std::string>>> AlertQueries::VolumeDevices() {
  return volumeColumn<std::string>(s_, "device");
}

// Same shape as VolumeDevices, with sizes in bytes; a NULL size reads as 0 and can't be told from
// a real 0.
Result<std::map<int64_t, std::map<std::string, int64_t>>> AlertQueries::VolumeSizes() {
  return volumeColumn<int64_t>(s_, "size_bytes");
}

}  // namespace quillfern::store
