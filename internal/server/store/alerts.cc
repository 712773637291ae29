// The alert engine's operations that the server core and the page frame call: the open-alert
// count of the page frame, the per-host open counts in host_current, host parents, and the row
// counts of the tables diagnostics may count.
#include "internal/server/store/alerts.h"

#include <fmt/format.h>

namespace quillfern::store {

// The eleven tables whose rows CountRows counts; built once when the program starts.
const std::set<std::string, std::less<>>& countableTables() {
  static const std::set<std::string, std::less<>>* tables = new std::set<std::string, std::less<>>{
      "host",    "alert_rule", "alert_instance",       "alert_episode",      "alert_event",
      "series",  "dashboard",  "notification_channel", "maintenance_window", "endpoint",
      "app_user"};
  return *tables;
}

int64_t Alerts::CountOpenAlerts() {
  Result<sqlite::Pool::Lease> conn = s_.Reader();
  if (!conn) return 0;
  Result<int64_t> n = (*conn)->QueryValue<int64_t>(
      "SELECT COUNT(*) FROM alert_instance WHERE state != 'ok' AND closed_at IS NULL");
  return n ? *n : 0;
}

Status Alerts::RefreshHostAlertCounts(const std::vector<int64_t>& host_ids) {
  std::string sql =
      "UPDATE host_current SET "
      "open_crit = (SELECT COUNT(*) FROM alert_instance i WHERE i.host_id = host_current.host_id "
      "AND i.closed_at IS NULL AND i.state IN ('critical', 'unreachable')), "
      "open_warn = (SELECT COUNT(*) FROM alert_instance i WHERE i.host_id = host_current.host_id "
      "AND i.closed_at IS NULL AND i.state IN ('warning', 'no_data'))";
  if (!host_ids.empty()) sql += " WHERE host_id IN (" + sqlite::Placeholders(host_ids.size()) + ")";
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt stmt, conn->Prepare(sql));
  for (size_t i = 0; i < host_ids.size(); ++i) {
    QF_TRY(stmt.BindInt(static_cast<int>(i + 1), host_ids[i]));
  }
  QF_TRY(stmt.Run());
  return {};
}

Status Alerts::SetHostParents(int64_t host_id, const std::vector<int64_t>& parent_ids) {
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.Exec("DELETE FROM host_parent WHERE host_id = ?", host_id));
    for (int64_t parent : parent_ids) {
      if (parent == host_id) return Fail("a host cannot be its own parent");
      QF_TRY(tx.Exec("INSERT INTO host_parent (host_id, parent_id) VALUES (?, ?)", host_id, parent),
             fmt::format("add parent {}", parent));
    }
    std::optional<int64_t> first;
    if (!parent_ids.empty()) first = parent_ids.front();
    QF_TRY(tx.Exec("UPDATE host SET parent_host_id = ? WHERE id = ?", first, host_id));
    return {};
  });
}

Result<int64_t> Alerts::CountRows(std::string_view table) {
  if (!countableTables().contains(table)) {
    return Fail(fmt::format("{} is not a table this counts", Quote(table)));
  }
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  // The name is one of the fixed set above, so it is safe to write as an identifier.
  return conn->QueryValue<int64_t>(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
}

}  // namespace quillfern::store
