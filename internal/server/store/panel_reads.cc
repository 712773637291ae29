// A host id by name, and the series of one metric over a set of hosts in one IN-list query.
#include "internal/server/store/panel_reads.h"

#include <utility>

#include "internal/platform/sqlite/sqlite.h"

namespace quillfern::store {

// A missing host is an ordinary answer here: the kNoRows error becomes a successful nullopt, and
// other errors are passed on with context, so a caller can tell "no such host" from a failed read.
Result<std::optional<int64_t>> PanelReads::HostIDNamed(std::string_view name) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "look up host");
  Result<int64_t> id = conn->QueryValue<int64_t>("SELECT id FROM host WHERE hostname = ?", name);
  if (!id) {
    if (id.error().Is(sqlite::kNoRows)) return std::nullopt;
    return Fail(std::move(id).error().Wrap("look up host"));
  }
  return *id;
}

Result<std::vector<HostSeriesRow>> PanelReads::SeriesOfHosts(std::string_view metric,
                                                             std::span<const int64_t> host_ids) {
  constexpr std::string_view kContext = "resolve top_hosts series";
  std::vector<HostSeriesRow> out;
  // Returns before taking a connection; without ids the IN list would have no placeholders to
  // fill.
  if (host_ids.empty()) return out;
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), kContext);
  const std::string sql =
      "SELECT id, host_id, COALESCE(subkey, ''), COALESCE(unit, '') FROM series "
      "WHERE metric = ? AND host_id IN (" +
      sqlite::Placeholders(host_ids.size()) + ") ORDER BY host_id, subkey";
  QF_ASSIGN_OR_RETURN(sqlite::Stmt stmt, conn->Prepare(sql), kContext);
  QF_TRY(stmt.BindText(1, metric), kContext);
  for (size_t i = 0; i < host_ids.size(); ++i) {
    // Parameters count from 1 and the metric holds the first, so host_ids[0] goes to parameter 2.
    QF_TRY(stmt.BindInt(static_cast<int>(i + 2), host_ids[i]), kContext);
  }
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, stmt.Step(), kContext);
    if (!row) break;
    // Result columns count from 0, unlike the parameters. NULL subkeys and units arrive as empty
    // text through the COALESCE.
    out.push_back(
        {.id = stmt.Int(0), .host_id = stmt.Int(1), .subkey = stmt.Text(2), .unit = stmt.Text(3)});
  }
  return out;
}

}  // namespace quillfern::store
