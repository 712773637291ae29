// The alert list: its composed instance query, the saved filters' counts, the by-rule summary
// and the bulk actions.
#include "internal/server/store/alert_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "internal/platform/text/text.h"
#include "internal/server/model/entity.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/lifecycle.h"

namespace quillfern::store {
namespace {

// Stands in for a limit outside 1 to kMaxLimit. It is a replacement, not a clamp: a request for
// 1001 rows gets 300, not 1000.
constexpr int64_t kDefaultLimit = 300;
// Caps both a requested list limit and each filter's count, so a count of 1000 means "1000 or
// more".
constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kDefaultSnoozeMinutes = 60;
constexpr int64_t kMinuteMS = 60'000;

// The states an alert can be in, and the other ranked words, for the list's SQL order.
constexpr std::string_view kRankedStates[] = {"down",    "unreachable", "critical", "warning",
                                              "no_data", "maintenance", "pending",  "up",
                                              "ok",      "unknown"};

// SeverityRank of column as an SQL expression over fixed words, so the database orders the
// rows before its LIMIT exactly as the list sorts them.
std::string rankSQL(std::string_view column) {
  // The words are spliced in as quoted literals, not bound, so kRankedStates must hold plain words
  // without a quote in them.
  std::string out = fmt::format("CASE {}", column);
  for (std::string_view state : kRankedStates) {
    // The number comes from SeverityRank itself, so a change of ranks there reaches the SQL
    // without an edit here.
    out += fmt::format(" WHEN '{}' THEN {}", state, model::SeverityRank(state));
  }
  // A state missing from kRankedStates sorts with the rank of the empty word. A new state with a
  // rank of its own has to be added to that array, or SQL and C++ order it differently.
  out += fmt::format(" ELSE {} END", model::SeverityRank(""));
  return out;
}

using Arg = std::variant<int64_t, std::string>;

// The returned binder owns the values by move, so it stays usable after the caller's vector is
// gone. Values go to parameters by position, first value to the first "?".
Binder bindAll(std::vector<Arg> args) {
  return [args = std::move(args)](sqlite::Stmt& s) -> Status {
    s.Reset();
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers parameters from 1, the vector from 0.
      const int idx = static_cast<int>(i) + 1;
      Status st = std::holds_alternative<int64_t>(args[i])
                      ? s.BindInt(idx, std::get<int64_t>(args[i]))
                      : s.BindText(idx, std::get<std::string>(args[i]));
      QF_TRY(std::move(st));
    }
    return {};
  };
}

// The conditions of q, each a fixed fragment, and their values in order.
std::string conditions(const AlertQuery& q, int64_t now_ms, std::vector<Arg>& args) {
  // Each "?" added to parts needs its value appended to args in the same order, because binding is
  // purely positional. The fragments are constant text; values taken from q travel through args.
  std::vector<std::string_view> parts = {"i.state != 'ok'"};
  // "muted" is the one filter that lists closed rows. An unknown or empty filter word matches no
  // branch below and so lists the open rows, like "all".
  parts.emplace_back(q.filter == "muted" ? "i.closed_at IS NOT NULL" : "i.closed_at IS NULL");
  if (q.filter == "unhandled") {
    // A snooze ending exactly at now_ms counts as over: "<=" here and ">" under "snoozed" split
    // the rows without overlap. "pending" is absent from the states, so a pending instance is not
    // unhandled.
    parts.insert(
        parts.end(),
        {"i.state IN ('warning','critical','no_data','unreachable')", "i.ack_at IS NULL",
         "(i.snooze_until IS NULL OR i.snooze_until <= ?)", "i.suppressed_by_maintenance = 0"});
    args.emplace_back(now_ms);
  } else if (q.filter == "acked") {
    parts.emplace_back("i.ack_at IS NOT NULL");
  } else if (q.filter == "snoozed") {
    parts.emplace_back("i.snooze_until IS NOT NULL AND i.snooze_until > ?");
    args.emplace_back(now_ms);
  } else if (q.filter == "flapping") {
    parts.emplace_back("i.is_flapping = 1");
  }
  if (q.host_id > 0) {
    parts.emplace_back("i.host_id = ?");
    args.emplace_back(q.host_id);
  }
  if (q.rule_id > 0) {
    parts.emplace_back("i.rule_id = ?");
    args.emplace_back(q.rule_id);
  }
  // A search of blanks alone trims to nothing and adds no condition.
  if (std::string_view search = text::TrimSpace(q.search); !search.empty()) {
    // "%" and "_" typed by the user keep their pattern meaning.
    parts.emplace_back(
        "(LOWER(h.hostname) LIKE ? OR LOWER(r.name) LIKE ? OR "
        "LOWER(COALESCE(i.entity_label,'')) LIKE ?)");
    // "  DB-2 " becomes "%db-2%", a substring match against the lowered columns.
    const std::string pattern = "%" + text::ASCIILower(search) + "%";
    // One copy for each of the three "?" in the OR group.
    args.insert(args.end(), 3, pattern);
  }
  std::string out;
  // AND binds tighter than OR in SQL, so a fragment containing OR must bring its own parentheses,
  // as the snooze and search ones do.
  for (std::string_view p : parts) {
    if (!out.empty()) out += " AND ";
    out += p;
  }
  return out;
}

}  // namespace

// Built once on the first call and shared afterwards; the reference stays valid for later calls.
// CountAlertsByFilter walks the same list, so a key added here is counted too and needs a branch
// in conditions unless it should act like "all".
const std::vector<SavedFilter>& SavedFilters() {
  static const std::vector<SavedFilter> kFilters = {
      {"unhandled", "Unhandled",
       "Firing, and nobody has claimed it: not acknowledged, not snoozed, not in maintenance"},
      {"all", "All open", "Everything firing, however it is marked"},
      {"acked", "Acknowledged", "Someone has said they are on it"},
      {"snoozed", "Snoozed", "Silenced until a time"},
      {"flapping", "Flapping", "Changing state too often to trust"},
      {"muted", "Muted", "Closed and inside a re-open guard"},
  };
  return kFilters;
}

Result<std::vector<model::AlertInstance>> AlertList::ListAlerts(const AlertQuery& q, int64_t now_ms,
                                                                int64_t limit) {
  std::vector<Arg> args;
  const std::string where = conditions(q, now_ms, args);
  // Appended after the conditions' values because "LIMIT ?" is the last parameter of the
  // statement.
  args.emplace_back(limit >= 1 && limit <= kMaxLimit ? limit : kDefaultLimit);
  // Composed once, as it depends on no argument. The id at the end settles ties, so equal rows
  // keep one order and the limit cuts at the same place each time.
  static const std::string kOrder =
      fmt::format("ORDER BY {}, COALESCE(e.started_at, i.state_since), i.id", rankSQL("i.state"));
  return AlertQueries(s_).queryInstances(fmt::format("WHERE {} {} LIMIT ?", where, kOrder),
                                         bindAll(std::move(args)));
}

// Runs one statement per saved filter, each through its own countInstances call, so a write
// between two of them may show in one count and not in another.
Result<std::map<std::string, int64_t>> AlertList::CountAlertsByFilter(int64_t now_ms) {
  std::map<std::string, int64_t> out;
  for (const SavedFilter& f : SavedFilters()) {
    AlertQuery q;
    q.filter = f.key;
    std::vector<Arg> args;
    const std::string where = conditions(q, now_ms, args);
    args.emplace_back(kMaxLimit);
    QF_ASSIGN_OR_RETURN(out[f.key],
                        AlertQueries(s_).countInstances(fmt::format("WHERE {} LIMIT ?", where),
                                                        bindAll(std::move(args))),
                        "count " + f.key);
  }
  return out;
}

Result<std::vector<RuleAlertSummary>> AlertList::ListAlertsByRule() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<RuleAlertSummary> out;
  // A comparison yields 0 or 1 in SQLite, so SUM over it counts the matching rows. The left join
  // keeps an instance without a current episode, whose state_since then serves as its start.
  QF_TRY(
      conn->Query("SELECT r.id, r.name, r.metric, r.enabled, "
                  "SUM(i.state IN ('critical','unreachable')), SUM(i.state = 'warning'), "
                  "SUM(i.state = 'no_data'), SUM(i.ack_at IS NOT NULL), COUNT(*), "
                  "MIN(COALESCE(e.started_at, i.state_since)) "
                  "FROM alert_instance i JOIN alert_rule r ON r.id = i.rule_id "
                  "LEFT JOIN alert_episode e ON e.id = i.current_episode_id "
                  "WHERE i.state != 'ok' AND i.closed_at IS NULL "
                  "GROUP BY r.id, r.name, r.metric, r.enabled ORDER BY r.id",
                  [&](const sqlite::Stmt& s) {
                    RuleAlertSummary r;
                    r.rule_id = s.Int(0);
                    r.rule_name = s.Text(1);
                    r.metric = s.Text(2);
                    r.enabled = s.Int(3) != 0;
                    r.critical = s.Int(4);
                    r.warning = s.Int(5);
                    r.no_data = s.Int(6);
                    r.acked = s.Int(7);
                    r.total = s.Int(8);
                    r.oldest_ms = s.Int(9);
                    // Taken from the counts, so a rule with just "unreachable" instances reads
                    // "critical", and one with just "pending" ones reads "ok".
                    r.worst_state = r.critical > 0  ? "critical"
                                    : r.warning > 0 ? "warning"
                                    : r.no_data > 0 ? "no_data"
                                                    : "ok";
                    out.push_back(std::move(r));
                  }));
  // Rows arrive by rule id and the sort is stable, so rules equal in rank and total stay in id
  // order.
  std::ranges::stable_sort(out, [](const RuleAlertSummary& a, const RuleAlertSummary& b) {
    const int ra = model::SeverityRank(a.worst_state);
    const int rb = model::SeverityRank(b.worst_state);
    if (ra != rb) return ra < rb;
    return a.total > b.total;
  });
  return out;
}

// A failure is recorded and the loop goes on. An id listed twice is processed twice and counted
// twice; an empty list gives zero counts and no errors.
BulkResult AlertList::ApplyBulk(const BulkAction& action, int64_t now_ms) {
  Lifecycle life(s_);
  BulkResult out;
  for (int64_t id : action.instance_ids) {
    Status st;
    if (action.action == "ack") {
      AckOptions opts;
      opts.by = action.by;
      opts.comment = action.comment;
      opts.sticky = action.sticky;
      st = life.Acknowledge(id, opts);
    } else if (action.action == "snooze") {
      const int64_t minutes = action.minutes > 0 ? action.minutes : kDefaultSnoozeMinutes;
      // The end time is now_ms plus minutes times 60,000; 30 minutes add 1,800,000 ms.
      const int64_t until = TimeAfter(now_ms, minutes, kMinuteMS);
      st = life.Snooze(id, until, action.by, action.comment);
    } else if (action.action == "close") {
      CloseOptions opts;
      opts.by = action.by;
      opts.reason_code = action.reason_code;
      opts.comment = action.comment;
      st = life.CloseAlert(id, opts);
    } else {
      // Checked inside the loop, so an unknown action with no ids reports nothing.
      st = Fail(fmt::format("unknown bulk action {}", Quote(action.action)));
    }
    if (st) {
      ++out.applied;
    } else {
      ++out.failed;
      out.errors.push_back(fmt::format("alert {}: {}", id, st.error().text()));
    }
  }
  return out;
}

}  // namespace quillfern::store
