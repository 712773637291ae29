// The start-up repairs that Open runs on the writer connection at every start: the agent-key
// hash backfill and the removal of the old entity-type check from alert_instance. Each changes a
// database at most once and afterwards only looks.
#include "internal/server/store/repair.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <tuple>
#include <utility>
#include <vector>

#include "internal/server/store/hosts.h"

namespace quillfern::store {
namespace {

// CHECK (entity_type IN (...)) with the white space before it, in any case and across lines.
const RE2& entityTypeCheck() {
  static const RE2 re(R"((?is)\s*CHECK\s*\(\s*entity_type\s+IN\s*\([^)]*\)\s*\))");
  return re;
}
[[maybe_unused]] const bool kEntityTypeCheckBuilt = (entityTypeCheck(), true);

// The creation statements of a table's indexes; those of its own UNIQUE constraints have none.
Result<std::vector<std::string>> tableIndexes(sqlite::Conn& w, std::string_view table) {
  std::vector<std::string> out;
  QF_ASSIGN_OR_RETURN(sqlite::Stmt s,
                      w.Bound("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                              "AND sql IS NOT NULL",
                              table),
                      fmt::format("read indexes for {}", table));
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    out.push_back(s.Text(0));
  }
  return out;
}

}  // namespace

Status runRepairs(sqlite::Conn& w, const Logger& log) {
  QF_TRY(backfillAPIKeyHashes(w, log));
  return relaxEntityTypeCheck(w, log);
}

Status backfillAPIKeyHashes(sqlite::Conn& w, const Logger& log) {
  std::vector<std::pair<int64_t, std::string>> plain;
  {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt s,
                        w.Prepare("SELECT id, api_key FROM host WHERE api_key_hash = ''"),
                        "find unhashed api keys");
    for (;;) {
      QF_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) break;
      plain.emplace_back(s.Int(0), s.Text(1));
    }
  }
  if (plain.empty()) return {};

  {
    QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(w));
    for (const auto& [id, key] : plain) {
      QF_TRY(tx.Exec("UPDATE host SET api_key_hash = ?, api_key = ? WHERE id = ?", HashAPIKey(key),
                     fmt::format("moved:{}", id), id),
             fmt::format("hash api key for host {}", id));
    }
    QF_TRY(tx.Commit());
  }

  // No freed page of the database or of its log may keep an old key.
  static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
      {"PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint the WAL"},
      {"VACUUM", "rebuild the database"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint the rebuilt database"},
  };
  for (const auto& [sql, label] : kCleanup) {
    Status st = w.ExecScript(sql);
    if (!st) {
      log(fmt::format(
          "quillfern-server: hashed the agent keys, but could not {} to remove the old plaintext "
          "from freed pages ({}) \u2014 run the compact action in settings to complete it",
          label, st.error().text()));
      return {};
    }
  }
  log(fmt::format(
      "quillfern-server: hashed {} agent API key(s) and rewrote the database to remove the old "
      "plaintext; agents are unaffected and keep using the key they already have",
      plain.size()));
  return {};
}

Status relaxEntityTypeCheck(sqlite::Conn& w, const Logger& log) {
  std::string create;
  {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt s,
                        w.Prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = "
                                  "'alert_instance'"),
                        "read the alert_instance schema");
    Result<bool> row = s.Step();
    if (!row) return Fail(std::move(row).error().Wrap("read the alert_instance schema"));
    if (!*row) return {};
    create = s.Text(0);
  }
  if (!RE2::PartialMatch(create, entityTypeCheck())) return {};

  QF_ASSIGN_OR_RETURN(std::vector<std::string> indexes, tableIndexes(w, "alert_instance"));

  std::string rebuilt = create;
  RE2::GlobalReplace(&rebuilt, entityTypeCheck(), "");
  constexpr std::string_view kFrom = "CREATE TABLE alert_instance";
  size_t at = rebuilt.find(kFrom);
  if (at != std::string::npos)
    rebuilt.replace(at, kFrom.size(), "CREATE TABLE alert_instance_rebuild");
  if (rebuilt.find("alert_instance_rebuild") == std::string::npos) {
    return Fail("could not rename alert_instance in its own schema");
  }

  // Off outside any transaction (the pragma is ignored inside one), so dropping the old table
  // neither cascades into the episodes and events that refer to its rows nor is refused by them.
  QF_TRY(w.ExecScript("PRAGMA foreign_keys = OFF"), "disable foreign keys");
  struct ReEnable {
    sqlite::Conn& w;
    const Logger& log;
    ~ReEnable() {
      Status st = w.ExecScript("PRAGMA foreign_keys = ON");
      if (!st) {
        log(
            fmt::format("quillfern-server: could not re-enable foreign keys after rebuilding "
                        "alert_instance: {}",
                        st.error().text()));
      }
    }
  } reenable{w, log};

  QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(w));
  // The copy keeps every id; keep the id sequence too, so that ids of deleted instances are never
  // handed out again.
  QF_ASSIGN_OR_RETURN(
      std::optional<int64_t> seq,
      [&]() -> Result<std::optional<int64_t>> {
        Result<std::optional<int64_t>> v = tx.QueryValue<std::optional<int64_t>>(
            "SELECT seq FROM sqlite_sequence WHERE name = 'alert_instance'");
        if (!v && v.error().Is(sqlite::kNoRows)) return std::optional<int64_t>();
        return v;
      }(),
      "rebuild alert_instance");

  std::vector<std::string> stmts;
  stmts.push_back(rebuilt);
  stmts.emplace_back("INSERT INTO alert_instance_rebuild SELECT * FROM alert_instance");
  stmts.emplace_back("DROP TABLE alert_instance");
  stmts.emplace_back("ALTER TABLE alert_instance_rebuild RENAME TO alert_instance");
  for (std::string& idx : indexes) stmts.push_back(std::move(idx));
  for (const std::string& sql : stmts) QF_TRY(w.ExecScript(sql), "rebuild alert_instance");
  if (seq) {
    QF_TRY(
        tx.Exec("UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'alert_instance'", *seq),
        "rebuild alert_instance");
    QF_TRY(tx.Exec("INSERT INTO sqlite_sequence (name, seq) SELECT 'alert_instance', ? "
                   "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'alert_instance')",
                   *seq),
           "rebuild alert_instance");
  }
  QF_TRY(tx.Commit());

  log("quillfern-server: removed the entity_type CHECK from alert_instance; entity kinds are "
      "validated by the model package, which is the only place that knows them");
  return {};
}

}  // namespace quillfern::store
