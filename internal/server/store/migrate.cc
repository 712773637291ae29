// The schema migration runner.
#include "internal/server/store/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace quillfern::store {

Result<std::vector<Migration>> loadMigrations(const embed::FS& fs) {
  std::vector<Migration> out;
  for (const embed::File& f : fs.Files()) {
    // The tree is flat; anything in a subdirectory is not a migration.
    if (f.name.find('/') != std::string_view::npos || !f.name.ends_with(".sql")) continue;
    // The first underscore ends the version, so the rest of the name may contain more:
    // "0007_add_tags.sql" gives "0007", read as 7.
    size_t us = f.name.find('_');
    if (us == std::string_view::npos) {
      return Fail(fmt::format("migration {}: expected NNNN_name.sql", Quote(f.name)));
    }
    std::string_view prefix = f.name.substr(0, us);
    int64_t version = 0;
    // from_chars stops at the first character that is no digit and still reports success, so p has
    // to be compared with the end to refuse "12a".
    auto [p, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), version, 10);
    if (prefix.empty() || ec != std::errc() || p != prefix.data() + prefix.size()) {
      std::string why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Fail(fmt::format("migration {}: parsing {}: {}", Quote(f.name), Quote(prefix), why));
    }
    // The name is copied, but sql is a view, so the embedded data has to outlive the returned
    // list.
    out.push_back(Migration{version, std::string(f.name), f.data});
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After sorting, equal versions are neighbours. "0001_a.sql" and "1_b.sql" collide, as the
  // number counts and not its spelling.
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return Fail(fmt::format("duplicate migration version {}", out[i].version));
    }
  }
  return out;
}

Status migrate(sqlite::Conn& w, const embed::FS& fs, const Logger& logf) {
  QF_TRY(w.ExecScript("CREATE TABLE IF NOT EXISTS schema_migration ("
                      "version INTEGER PRIMARY KEY, "
                      "name TEXT NOT NULL, "
                      "applied_at INTEGER NOT NULL)"),
         "create schema_migration");

  // Read in a scope of its own, so the statement is gone before any migration changes the schema.
  std::set<int64_t> applied;
  {
    QF_ASSIGN_OR_RETURN(sqlite::Stmt s, w.Prepare("SELECT version FROM schema_migration"),
                        "read schema_migration");
    for (;;) {
      QF_ASSIGN_OR_RETURN(bool row, s.Step());
      if (!row) break;
      applied.insert(s.Int(0));
    }
  }

  QF_ASSIGN_OR_RETURN(std::vector<Migration> migrations, loadMigrations(fs));
  for (const Migration& m : migrations) {
    if (applied.contains(m.version)) continue;
    // Script and row are committed together. If a script fails, the earlier migrations stay
    // applied and the next run resumes at the failed one. A script must not BEGIN a transaction
    // itself, as SQLite does not nest them.
    QF_ASSIGN_OR_RETURN(sqlite::Tx tx, sqlite::Tx::Begin(w));
    QF_TRY(w.ExecScript(m.sql), "migration " + m.name);
    QF_TRY(w.Exec("INSERT INTO schema_migration (version, name, applied_at) "
                  "VALUES (?, ?, unixepoch()*1000)",
                  m.version, m.name),
           "record migration " + m.name);
    QF_TRY(tx.Commit(), "commit migration " + m.name);
    logf("store: applied migration " + m.name);
  }
  return {};
}

}  // namespace quillfern::store
