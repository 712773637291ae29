/*
 * Runs the store against a fresh temporary directory and checks what it leaves on disk, in its log
 * and in its errors. A typical test opens the store through the fixture, then reads fleet.db over
 * a separate side connection, so results are judged from the database itself and not through the
 * store's own calls. Upgrade tests go the other way round: they build an old database first, add
 * rows to it, and let the next open migrate and repair it. Reopening is part of many tests,
 * because start-up work has to happen once and then stay silent. Opening again destroys the
 * previous store, so a reference from an earlier open must not be used after it.
 */
#include "internal/server/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "embedded/migrations.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/migrate.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Endpoint;

using testing::StoreTest;

// A file that is missing or cannot be read comes back as an empty string, not as an error, so
// callers notice it through a failed comparison with the text they expect.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every table's columns, foreign keys and indexes, one line each, sorted; compared with the
// reviewed golden file so that any change to the schema shows.
std::string schemaDump(sqlite::Conn& c) {
  std::vector<std::string> lines;
  // A query that fails is recorded as a test failure with its SQL, but the dump goes on, so one
  // run shows the failing query as well as the differences it causes.
  auto q = [&](std::string_view sql, auto fn) {
    Status st = c.Query(sql, fn);
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().text());
  };
  q("SELECT m.name, group_concat(p.name || ' ' || p.type"
    " || CASE WHEN p.\"notnull\" THEN ' NN' ELSE '' END"
    " || CASE WHEN p.dflt_value IS NOT NULL THEN ' =' || p.dflt_value ELSE '' END"
    " || CASE WHEN p.pk THEN ' PK' || p.pk ELSE '' END, ', ')"
    " FROM sqlite_master m, pragma_table_info(m.name) p"
    " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' GROUP BY m.name",
    [&](const sqlite::Stmt& s) { lines.push_back("table " + s.Text(0) + ": " + s.Text(1)); });
  // A foreign key over several columns gives one row, and so one line, per column pair. The delete
  // action is part of the line because the store relies on cascades to clean up child rows.
  q("SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete"
    " FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table'",
    [&](const sqlite::Stmt& s) {
      lines.push_back("fk " + s.Text(0) + "." + s.Text(1) + " -> " + s.Text(2) + "(" + s.Text(3) +
                      ") ON DELETE " + s.Text(4));
    });
  // index_xinfo also lists the columns SQLite adds to an index by itself; x.key keeps just the
  // declared ones. An indexed expression has no column name, and without coalesce its NULL would
  // drop out of group_concat and hide that part of the index, hence the '?'.
  q("SELECT m.name, l.name, l.\"unique\", l.partial, l.origin,"
    " (SELECT group_concat(coalesce(x.name, '?') || CASE WHEN x.\"desc\" THEN ' DESC' ELSE '' END,"
    " ', ') FROM pragma_index_xinfo(l.name) x WHERE x.key)"
    " FROM sqlite_master m, pragma_index_list(m.name) l WHERE m.type = 'table'",
    [&](const sqlite::Stmt& s) {
      // The column list is the last field selected but is printed right after the name. A plain
      // index from CREATE INDEX reads "index alert_instance idx_ai_host_state (host_id, state) c";
      // the closing letters are the origin, which tells such an index from one made by a UNIQUE or
      // PRIMARY KEY clause.
      lines.push_back("index " + s.Text(0) + " " + s.Text(1) + " (" + s.Text(5) + ")" +
                      (s.Int(2) ? " UNIQUE" : "") + (s.Int(3) ? " PARTIAL" : "") + " " + s.Text(4));
    });
  // Sorting removes the order in which SQLite happens to return tables and indexes, so creating
  // the same objects in another order does not change the dump.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(StoreTest, FreshDataDirectoryIsMigratedOnce) {
  Store& s = open();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns together with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(::stat((dir_ + "/fleet.db").c_str(), &st), 0);

  std::vector<std::string> applied;
  for (const std::string& l : logLines()) {
    // 25 is the length of the prefix tested just before, so what remains is the bare file name. A
    // change to the log wording has to change both.
    if (l.starts_with("store: applied migration ")) applied.push_back(l.substr(25));
  }
  ASSERT_EQ(applied.size(), 29u);
  EXPECT_EQ(applied.front(), "0001_init.sql");
  EXPECT_EQ(applied.back(), "0029_endpoint_and_certificate_rules.sql");
  EXPECT_TRUE(logged("removed the entity_type CHECK from alert_instance"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migration"), 29);
  // Times of applied migrations are whole seconds held in a millisecond-style number, so each must
  // be a multiple of 1000.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migration WHERE applied_at % 1000 != 0"), 0);
  Result<int64_t> v = s.SchemaVersion();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 29);

  // The second open finds every version recorded and nothing to repair, so it must not log a
  // single line or add a row. The open destroys the first store, which ends the life of s.
  clearLog();
  open();
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migration"), 29);
}

TEST_F(StoreTest, SchemaMatchesGolden) {
  open();
  sqlite::Conn c = side();
  const char* src = std::getenv("QF_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string golden_path =
      std::string(src) + "/internal/server/store/testdata/schema.golden";
  std::string got = schemaDump(c);
  // In update mode the file is rewritten from the current dump, so the comparison below then
  // passes against its own output. The stream is a temporary that closes at the end of its
  // statement; without that the read below could see a partly written file.
  if (std::getenv("QF_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden_path) << got;
  }
  EXPECT_EQ(got, readFile(golden_path));
}

TEST_F(StoreTest, SeedRows) {
  open();
  sqlite::Conn c = side();
  std::vector<std::string> rules;
  ASSERT_TRUE(c.Query("SELECT id, name, builtin, enabled, scope_kind FROM alert_rule ORDER BY id",
                      [&](const sqlite::Stmt& s) {
                        rules.push_back(fmt::format("{} {} b{} e{} {}", s.Int(0), s.Text(1),
                                                    s.Int(2), s.Int(3), s.Text(4)));
                      }));
  // The jump from id 8 to 47 is expected: the ids between were used up on the way through the
  // migrations and are not handed out again. The upgrade test below sees the same distance, 4 to
  // 50, after three older rules have taken the first ids.
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "1 Agent not reporting b1 e1 global",
                       "2 CPU usage b0 e1 global",
                       "3 Memory usage b0 e1 global",
                       "4 Swap usage b0 e1 global",
                       "5 Load average per core b0 e1 global",
                       "6 Filesystem usage b0 e1 global",
                       "7 Filesystem inodes b0 e1 global",
                       "8 Filesystem free space b0 e1 global",
                       "47 Endpoint not responding b1 e1 global",
                       "48 TCP endpoint not responding b1 e1 global",
                       "49 Certificate expiring b1 e1 global",
                   }));
  // This rule looks in two directions at once: its own value is compared downwards, while its
  // guard on the used percentage is compared upwards with 80.
  auto row = c.QueryRow<std::string, std::string, double, double, std::string>(
      "SELECT guard_metric, guard_direction, guard_warn_threshold, guard_crit_threshold, "
      "direction FROM alert_rule WHERE name = 'Filesystem free space'");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::make_tuple(std::string("fs.used_pct"), std::string("above"), 80.0, 80.0,
                                  std::string("below")));
  // Both recovery values lie 5 below their thresholds, 80 under 85 and 90 under 95, which leaves a
  // gap between entering a state and leaving it. Selecting by id relies on the seed order checked
  // above.
  auto cpu = c.QueryRow<int, int, int, double, double, double, double, std::string>(
      "SELECT samples, violating_samples, dealerting_samples, warn_threshold, warn_recovery, "
      "crit_threshold, crit_recovery, no_data_policy FROM alert_rule WHERE id = 2");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(*cpu, std::make_tuple(10, 6, 5, 85.0, 80.0, 95.0, 90.0, std::string("ignore")));

  // Ordering by sort_order makes the position of each reason part of the check. The guards are 15
  // minutes, one day and seven days in seconds, and "other" is the one reason here that demands a
  // comment.
  std::vector<std::string> reasons;
  ASSERT_TRUE(
      c.Query("SELECT code, guard_seconds, requires_comment FROM close_reason ORDER BY "
              "sort_order",
              [&](const sqlite::Stmt& s) {
                reasons.push_back(fmt::format("{} {} {}", s.Text(0), s.Int(1), s.Int(2)));
              }));
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"fixed 900 0", "expected 86400 0", "false_positive 0 0",
                                      "wont_fix 604800 0", "duplicate 86400 0", "other 3600 1"}));

  auto dash = c.QueryRow<std::string, std::string, int, int, int, int, int, std::string>(
      "SELECT uid, description, is_system, format_version, revision, refresh_seconds, "
      "crosshair_sync, tags_json FROM dashboard");
  ASSERT_TRUE(dash);
  EXPECT_EQ(*dash,
            std::make_tuple(
                std::string("quillfern-fleet-health"),
                std::string("Shipped with Quillfern. Clone it with \"Save as\" to make it yours."),
                1, 2, 1, 60, 2, std::string("[\"shipped\"]")));
  // The join gives one row per query, so four lines also prove that each panel has exactly one.
  // The four 6 by 8 tiles fill a 12 by 16 area without overlap. The query JSON is compared as
  // text, so even a reordered key or an added space fails here.
  std::vector<std::string> panels;
  ASSERT_TRUE(c.Query(
      "SELECT p.panel_key, p.type, p.grid_x, p.grid_y, p.grid_w, p.grid_h, "
      "q.ref_id, q.query_json FROM panel p JOIN panel_query q ON q.panel_id = p.id "
      "ORDER BY p.panel_key",
      [&](const sqlite::Stmt& s) {
        panels.push_back(fmt::format("{} {} {},{},{},{} {} {}", s.Int(0), s.Text(1), s.Int(2),
                                     s.Int(3), s.Int(4), s.Int(5), s.Text(6), s.Text(7)));
      }));
  EXPECT_EQ(panels,
            (std::vector<std::string>{
                R"(1 timeseries 0,0,6,8 A {"kind":"top_hosts","metric":"cpu.usage_pct","limit":5})",
                R"(2 timeseries 6,0,6,8 A {"kind":"top_hosts","metric":"mem.used_pct","limit":5})",
                R"(3 topn 0,8,6,8 A {"kind":"top_volumes","limit":10})",
                R"(4 alertlist 6,8,6,8 A {"kind":"open_alerts","limit":10})",
            }));

  auto sla = c.QueryRow<std::string, int, std::string, double, std::string, int, std::string, int>(
      "SELECT name, enabled, scope_kind, target_pct, window_kind, window_days, counts, "
      "exclude_maintenance FROM sla");
  ASSERT_TRUE(sla);
  EXPECT_EQ(*sla, std::make_tuple(std::string("Fleet availability"), 1, std::string("global"), 99.9,
                                  std::string("rolling"), 30, std::string("unavailable"), 1));
  // The query above has no WHERE clause, so this count is what proves that the row it read is the
  // sole one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sla"), 1);

  std::vector<std::string> settings;
  ASSERT_TRUE(c.Query("SELECT key || '=' || value FROM setting ORDER BY key",
                      [&](const sqlite::Stmt& s) { settings.push_back(s.Text(0)); }));
  EXPECT_EQ(settings, (std::vector<std::string>{"notification_log_retention_days=30",
                                                "session_lifetime_hours=720"}));
}

TEST_F(StoreTest, ConstraintsHold) {
  open();
  sqlite::Conn c = side();
  ASSERT_TRUE(
      c.ExecScript("INSERT INTO host (id, hostname, api_key, api_key_hash, created_at) "
                   "VALUES (1, 'a', 'moved:1', 'h1', 1), (2, 'b', 'moved:2', 'h2', 1)"));
  // The cases run in order on one connection and accepted rows stay, so some depend on earlier
  // ones. The certificate instance is accepted the first time and refused as a duplicate the
  // second; 'Alice' makes 'alice' fail because user names are compared without regard to case.
  // Inserting a case in the middle can therefore change the outcome of later ones.
  struct Case {
    const char* sql;
    bool ok;
  } cases[] = {
      // Rule checks.
      {"INSERT INTO alert_rule (name, metric, samples, violating_samples, created_at, updated_at) "
       "VALUES ('r', 'm', 3, 4, 1, 1)",
       false},
      {"INSERT INTO alert_rule (name, metric, direction, created_at, updated_at) "
       "VALUES ('r', 'm', 'sideways', 1, 1)",
       false},
      {"INSERT INTO alert_rule (name, metric, aggregation, created_at, updated_at) "
       "VALUES ('r', 'm', 'p95', 1, 1)",
       true},
      // Entity kinds are the model's business after the repair; states are still checked.
      {"INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, discovered_at, "
       "state, "
       "state_since, last_eval_at) VALUES (1, 'certificate', 'c:1', 1, 1, 'ok', 1, 1)",
       true},
      {"INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, discovered_at, "
       "state, "
       "state_since, last_eval_at) VALUES (1, 'host', 'h:1', 1, 1, 'broken', 1, 1)",
       false},
      {"INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, discovered_at, "
       "state, "
       "state_since, last_eval_at) VALUES (1, 'certificate', 'c:1', 1, 1, 'ok', 1, 1)",
       false},
      {"INSERT INTO host_parent (host_id, parent_id) VALUES (1, 1)", false},
      {"INSERT INTO host_parent (host_id, parent_id) VALUES (1, 2)", true},
      {"INSERT INTO maintenance_window (name, matcher_kind, starts_at, ends_at) "
       "VALUES ('w', 'everything', 1, 2)",
       false},
      {"INSERT INTO directory_config (id, updated_at) VALUES (2, 1)", false},
      {"INSERT INTO endpoint (host_id, url, interval_seconds, created_at) VALUES (2, 'u', 5, 1)",
       false},
      {"INSERT INTO app_user (username, created_at, updated_at) VALUES ('Alice', 1, 1)", true},
      {"INSERT INTO app_user (username, created_at, updated_at) VALUES ('alice', 1, 1)", false},
      {"INSERT INTO series (host_id, metric, created_at) VALUES (9, 'm', 1)", false},
  };
  for (const Case& tc : cases) {
    Status st = c.ExecScript(tc.sql);
    EXPECT_EQ(static_cast<bool>(st), tc.ok) << tc.sql << (st ? "" : ": " + st.error().text());
  }
  // Deleting a host takes its instances, and through them their episodes, with it.
  ASSERT_TRUE(c.ExecScript(
      "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, worst_state) "
      "SELECT id, rule_id, host_id, 1, 'critical' FROM alert_instance"));
  // Cascades work because the side connection has switched foreign keys on; SQLite leaves that to
  // each connection. The accepted parent link from host 1 to host 2 has to go as well, although
  // host 2 stays.
  ASSERT_TRUE(c.ExecScript("DELETE FROM host WHERE id = 1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_episode"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent"), 0);
}

std::string pragmas(sqlite::Conn& c) {
  std::string out;
  for (const char* p : {"page_size", "auto_vacuum", "journal_mode", "synchronous", "busy_timeout",
                        "foreign_keys", "journal_size_limit", "cache_size", "query_only"}) {
    Result<std::string> v = c.QueryValue<std::string>(std::string("PRAGMA ") + p);
    out += std::string(p) + "=" + (v ? *v : v.error().text()) + " ";
  }
  return out;
}

TEST_F(StoreTest, ConnectionPragmasAndQueryOnlyReaders) {
  Store& s = open();
  {
    // The inner scope gives the writer back to its pool before a reader is taken. Several of these
    // settings belong to a connection and not to the file, which is why both kinds are checked in
    // full; they differ in query_only alone.
    Result<sqlite::Pool::Lease> w = s.Writer();
    ASSERT_TRUE(w);
    EXPECT_EQ(pragmas(**w),
              "page_size=4096 auto_vacuum=2 journal_mode=wal synchronous=1 busy_timeout=5000 "
              "foreign_keys=1 journal_size_limit=16777216 cache_size=-16000 query_only=0 ");
  }
  Result<sqlite::Pool::Lease> r = s.Reader();
  ASSERT_TRUE(r);
  EXPECT_EQ(pragmas(**r),
            "page_size=4096 auto_vacuum=2 journal_mode=wal synchronous=1 busy_timeout=5000 "
            "foreign_keys=1 journal_size_limit=16777216 cache_size=-16000 query_only=1 ");
  // The insert is valid SQL on an existing table, so the refusal comes from query_only and not
  // from the statement.
  Status st = (*r)->ExecScript("INSERT INTO setting (key, value) VALUES ('x', 'y')");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("readonly"), std::string::npos) << st.error().text();
}

TEST_F(StoreTest, OmbraNoticeAtEveryStart) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
  // The content is not a database, and it must still read "old" after two starts: the store
  // reports the file but neither opens it as its own nor changes it.
  std::ofstream(dir_ + "/ombra.db") << "old";
  open();
  EXPECT_TRUE(logged("store: found ombra.db from the pre-release single-file layout"));
  clearLog();
  open();
  EXPECT_TRUE(logged("store: found ombra.db"));
  EXPECT_EQ(readFile(dir_ + "/ombra.db"), "old");
  close();
  // A directory of the same name triggers the notice too, so what counts is that the name exists,
  // not what kind of entry it is.
  std::filesystem::remove(dir_ + "/ombra.db");
  std::filesystem::create_directory(dir_ + "/ombra.db");
  clearLog();
  open();
  EXPECT_TRUE(logged("store: found ombra.db"));
}

TEST_F(StoreTest, DataDirThatIsAFileFails) {
  // The fixture creates the root but not the data directory, so this file takes the path the store
  // wants. Store::Open is called directly because the fixture's open() aborts the whole process on
  // an error.
  std::ofstream(dir_) << "x";
  Result<std::unique_ptr<Store>> s = Store::Open(options());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("create data dir: ")) << s.error().text();
}

// The first connection is the migration runner's first statement: a fleet.db that cannot be
// opened fails there.
TEST_F(StoreTest, AFleetDatabaseThatCannotBeOpenedFailsAtTheMigrationTable) {
  // SQLite cannot open a directory as a database. This call also creates the data directory around
  // it, so opening gets past that step and fails later.
  std::filesystem::create_directories(dir_ + "/fleet.db");
  Result<std::unique_ptr<Store>> s = Store::Open(options());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("create schema_migration: ")) << s.error().text();
}

TEST_F(StoreTest, NowMSRoundsDown) {
  OpenOptions o = options();
  // 1,999,900 microseconds are 1999.9 ms; rounding to nearest would give 2000, a time that has not
  // yet come. The clock is declared before the store and so outlives it, as the options hold just
  // a pointer to it.
  FakeClock clock(FakeClock::WallTime(std::chrono::microseconds(1'999'900)));
  o.clock = &clock;
  Result<std::unique_ptr<Store>> s = Store::Open(std::move(o));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->NowMS(), 1999);
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  Store& s = open();
  // Calls Close on the store itself, not the fixture's close(), which would destroy the object and
  // leave s dangling for the calls that follow.
  ASSERT_TRUE(s.Close());
  EXPECT_TRUE(s.Close());  // a second close is harmless
  Result<int64_t> v = s.SchemaVersion();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "store is closed");
  EXPECT_FALSE(StoredSettings(s).SaveSetting("instance_name", "x"));
}

TEST(Placeholders, Counts) {
  EXPECT_EQ(sqlite::Placeholders(0), "");
  EXPECT_EQ(sqlite::Placeholders(1), "?");
  EXPECT_EQ(sqlite::Placeholders(3), "?,?,?");
}

TEST(HashAPIKey, IsSHA256Hex) {
  // The published digest of "abc" fixes the algorithm and the lower-case hex form. The upgrade
  // test computes its expected hashes with the same function, so it would not notice a change that
  // breaks digests already stored.
  EXPECT_EQ(HashAPIKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

// ---- The migration runner ----

TEST(LoadMigrations, NamesAndOrder) {
  // The input is out of order on purpose. README is passed over because it is not an .sql file and
  // 0003_c.sql because it lies in a subdirectory, leaving two migrations in version order.
  embed::FS fs(
      {{"0002_b.sql", "B"}, {"0001_a.sql", "A"}, {"README", "x"}, {"sub/0003_c.sql", "C"}});
  Result<std::vector<Migration>> m = loadMigrations(fs);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].name, "0001_a.sql");
  EXPECT_EQ((*m)[1].version, 2);

  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"init.sql", "migration \"init.sql\": expected NNNN_name.sql"},
      {"x1_init.sql", "migration \"x1_init.sql\": parsing \"x1\": invalid syntax"},
  };
  for (const Case& tc : cases) {
    Result<std::vector<Migration>> r = loadMigrations(embed::FS({{tc.name, ""}}));
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), tc.want);
  }
  // Versions are compared as numbers, so "1" and "01" collide although the file names differ.
  Result<std::vector<Migration>> dup =
      loadMigrations(embed::FS({{"1_a.sql", ""}, {"01_b.sql", ""}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate migration version 1");
}

TEST(Migrate, FailedMigrationLeavesNothingOfItself) {
  Result<sqlite::Conn> c = sqlite::Conn::Open(":memory:");
  ASSERT_TRUE(c);
  embed::FS fs({
      {"0001_ok.sql", "CREATE TABLE one (x INTEGER);"},
      {"0002_bad.sql",
       "CREATE TABLE two (x INTEGER); INSERT INTO two VALUES (1); INSERT INTO missing VALUES (1);"},
  });
  std::vector<std::string> log;
  // The second migration creates a table and fills it before its last statement fails. All of that
  // must be undone, while the first migration, already committed by itself, stays applied and
  // recorded.
  Status st = migrate(*c, fs, [&](std::string_view l) { log.emplace_back(l); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("migration 0002_bad.sql: no such table: missing"))
      << st.error().text();
  EXPECT_EQ(log, std::vector<std::string>{"store: applied migration 0001_ok.sql"});
  EXPECT_EQ(*c->QueryValue<int64_t>("SELECT COUNT(*) FROM schema_migration"), 1);
  EXPECT_EQ(
      *c->QueryValue<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('one', 'two')"),
      1);

  // Recorded versions without a file (a newer program's) are ignored.
  ASSERT_TRUE(c->ExecScript("INSERT INTO schema_migration VALUES (7, '0007_future.sql', 0)"));
  // The one file offered is already recorded as version 1 and must be skipped: running it again
  // would fail, since table one exists.
  log.clear();
  EXPECT_TRUE(migrate(*c, embed::FS({{"0001_ok.sql", "CREATE TABLE one (x INTEGER);"}}),
                      [&](std::string_view l) { log.emplace_back(l); }));
  EXPECT_TRUE(log.empty());
}

// ---- Upgrades and the start-up repairs ----

// A database migrated up to (and including) version `upto`, as an older program left it.
void migrateUpTo(const std::string& path, int upto) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test still
  // runs on. Opening creates the file but not its directory, which the caller has to make first.
  // The connection closes on return, before the store opens the same file.
  Result<sqlite::Conn> c = sqlite::Conn::Open(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ExecScript("PRAGMA foreign_keys = ON"));
  std::vector<embed::File> files;
  for (const embed::File& f : embedded::migrations().Files()) {
    if (std::stoi(std::string(f.name.substr(0, 4))) <= upto) files.push_back(f);
  }
  // Hands the runner one file at a time. That works because recorded versions without a file are
  // ignored, so each call applies just its own migration.
  for (const embed::File& f : files) {
    Status st = migrate(*c, embed::FS({f}), [](std::string_view) {});
    ASSERT_TRUE(st) << f.name << ": " << st.error().text();
  }
}

TEST_F(StoreTest, UpgradeCarriesOldRulesAndHashesPlainKeys) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
  migrateUpTo(dir_ + "/fleet.db", 2);
  // At version 2 a host holds its key in plain text and a rule has a single threshold. The rules
  // cover three paths: a known metric for all hosts, a known metric bound to host 3, and a metric
  // the upgrade has no mapping for.
  exec(
      "INSERT INTO host (id, hostname, api_key, created_at) VALUES (3, 'db', 'qfn_plain3', 1),"
      " (4, 'web', 'qfn_plain4', 1);"
      "INSERT INTO alert_rule (host_id, metric, threshold, created_at) VALUES"
      " (NULL, 'cpu_pct', 90, 100), (3, 'disk_pct', 80, 200), (NULL, 'odd', 1, 300);");
  open();
  EXPECT_TRUE(logged("quillfern-server: hashed 2 agent API key(s) and rewrote the database"));
  sqlite::Conn c = side();
  std::vector<std::string> hosts;
  ASSERT_TRUE(
      c.Query("SELECT id, api_key, api_key_hash FROM host ORDER BY id", [&](const sqlite::Stmt& s) {
        hosts.push_back(fmt::format("{} {} {}", s.Int(0), s.Text(1), s.Text(2)));
      }));
  EXPECT_EQ(hosts, (std::vector<std::string>{"3 moved:3 " + HashAPIKey("qfn_plain3"),
                                             "4 moved:4 " + HashAPIKey("qfn_plain4")}));
  std::vector<std::string> rules;
  ASSERT_TRUE(
      c.Query("SELECT name, metric, scope_kind, coalesce(scope_value, ''), crit_threshold, "
              "created_at, updated_at FROM alert_rule WHERE id <= 3 ORDER BY id",
              [&](const sqlite::Stmt& s) {
                rules.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}", s.Text(0), s.Text(1), s.Text(2),
                                            s.Text(3), s.Double(4), s.Int(5), s.Int(6)));
              }));
  // The old threshold becomes the critical one, and the single old time fills both time columns. A
  // rule bound to a host gets scope "host" with the id as text, and the unknown metric is kept
  // under its own name instead of being dropped.
  EXPECT_EQ(rules, (std::vector<std::string>{"CPU usage|cpu.usage_pct|global||90|100|100",
                                             "Filesystem usage|fs.used_pct|host|3|80|200|200",
                                             "odd|odd|global||1|300|300"}));
  // The shipped rules follow; the built-in endpoint rules still come after the used-up ids.
  EXPECT_EQ(count("SELECT id FROM alert_rule WHERE name = 'Agent not reporting'"), 4);
  EXPECT_EQ(count("SELECT id FROM alert_rule WHERE name = 'Endpoint not responding'"), 50);

  clearLog();
  // The keys now read "moved:<id>", so another start must not take those markers for plain keys
  // and hash them.
  open();
  EXPECT_FALSE(logged("hashed"));
}

TEST_F(StoreTest, UpgradeTurnsCertificateMonitorsIntoEndpoints) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0750), 0);
  migrateUpTo(dir_ + "/fleet.db", 22);
  // The names are chosen to collide. Trimmed, the first equals existing host shop.example and
  // becomes "shop.example (certificate 1)"; the empty one falls back to its URL. The third gets
  // "(certificate 3)", which is exactly what the fourth is already called, so that one receives a
  // second suffix. This shows that generated names are checked for clashes too.
  exec(
      "INSERT INTO host (id, hostname, api_key, api_key_hash, created_at) VALUES"
      " (5, 'web', 'moved:5', 'h5', 1), (9, 'shop.example', 'moved:9', 'h9', 1);"
      "INSERT INTO cert_monitor (url, name, created_at, updated_at, check_interval_seconds,"
      " verify_chain, host_id) VALUES"
      " ('https://shop.example', '  shop.example ', 10, 10, 30, 0, 5),"
      " ('https://a.example', '', 11, 11, 7200, 1, NULL),"
      " ('https://b.example', 'shop.example', 12, 12, 3600, 1, NULL),"
      " ('https://c.example', 'shop.example (certificate 3)', 13, 13, 3600, 1, NULL);"
      "INSERT INTO cert_state (monitor_id, subject, tier) VALUES (1, 'CN=shop', 'ok'),"
      " (2, 'CN=a', 'warning');");
  open();
  sqlite::Conn c = side();
  std::vector<std::string> got;
  // The inner joins leave out hosts 5 and 9, which are not endpoints, and would also lose a
  // migrated endpoint without its endpoint_current row, making the list too short. Certificate
  // state is optional, so it is joined loosely and shown as '-' when absent.
  ASSERT_TRUE(c.Query(
      "SELECT h.id, h.hostname, h.api_key, h.api_key_hash, h.kind, h.created_at, e.check_http,"
      " e.check_tls, e.interval_seconds, e.cert_interval_seconds, e.verify_tls,"
      " coalesce(e.attached_host_id, 0), ec.next_due, coalesce(cs.subject, '-')"
      " FROM host h JOIN endpoint e ON e.host_id = h.id"
      " JOIN endpoint_current ec ON ec.host_id = h.id"
      " LEFT JOIN cert_state cs ON cs.host_id = h.id ORDER BY h.id",
      [&](const sqlite::Stmt& s) {
        got.push_back(fmt::format("{} {}|{}|{}|{}|{} http{} tls{} {}/{} v{} a{} due{} {}", s.Int(0),
                                  s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int(5), s.Int(6),
                                  s.Int(7), s.Int(8), s.Int(9), s.Int(10), s.Int(11), s.Int(12),
                                  s.Text(13)));
      }));
  // New ids start at 10, after the highest existing host. The first monitor's interval of 30 is
  // raised to 60 while 3600 and 7200 pass unchanged, its link to host 5 becomes the attached host,
  // and due0 makes every migrated endpoint due at once.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "10 shop.example (certificate 1)|migrated-certificate:1|migrated-certificate:1|"
                "endpoint|10 http0 tls1 60/60 v0 a5 due0 CN=shop",
                "11 https://a.example|migrated-certificate:2|migrated-certificate:2|endpoint|11 "
                "http0 tls1 7200/7200 v1 a0 due0 CN=a",
                "12 shop.example (certificate 3)|migrated-certificate:3|migrated-certificate:3|"
                "endpoint|12 http0 tls1 3600/3600 v1 a0 due0 -",
                "13 shop.example (certificate 3) (certificate 4)|migrated-certificate:4|"
                "migrated-certificate:4|endpoint|13 http0 tls1 3600/3600 v1 a0 due0 -",
            }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'cert_m%'"), 0);
  // The endpoint hosts kept their digests: the key backfill found nothing to do.
  EXPECT_FALSE(logged("hashed"));
}

TEST_F(StoreTest, EntityTypeCheckIsRemovedOnceKeepingRowsIndexesAndIds) {
  // Opening and closing first brings the file to the current version, so the later open has no
  // migrations to run and the repair is tested alone.
  open();
  close();
  // Put back an old-style table, with the check in lower case across lines, holding rows whose
  // episodes and events refer to them, and an id sequence above the highest row.
  exec(R"(PRAGMA foreign_keys = OFF;
INSERT INTO host (id, hostname, api_key, api_key_hash, created_at) VALUES (1, 'a', 'moved:1', 'x', 1);
DROP TABLE alert_instance;
CREATE TABLE alert_instance (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER NOT NULL REFERENCES alert_rule(id) ON DELETE CASCADE,
  entity_type TEXT NOT NULL check (
     entity_type   in ('host', 'volume',
                     'interface') ),
  entity_id TEXT NOT NULL,
  host_id INTEGER NOT NULL REFERENCES host(id) ON DELETE CASCADE,
  entity_label TEXT, discovered_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('ok','pending','warning','critical','unreachable','no_data')),
  previous_state TEXT, state_since INTEGER NOT NULL, last_eval_at INTEGER NOT NULL,
  last_sample_at INTEGER, last_value REAL,
  current_episode_id INTEGER REFERENCES alert_episode(id) ON DELETE SET NULL,
  sample_window TEXT NOT NULL DEFAULT '[]', dealert_count INTEGER NOT NULL DEFAULT 0,
  flap_buffer INTEGER NOT NULL DEFAULT 0, is_flapping INTEGER NOT NULL DEFAULT 0,
  ack_by TEXT, ack_at INTEGER, ack_comment TEXT, ack_sticky INTEGER NOT NULL DEFAULT 1,
  ack_expires_at INTEGER, snooze_until INTEGER, snooze_by TEXT, snooze_reason TEXT,
  suppressed_by_maintenance INTEGER NOT NULL DEFAULT 0,
  suppressed_by_dependency INTEGER NOT NULL DEFAULT 0,
  closed_at INTEGER, closed_by TEXT, close_reason_code TEXT, close_comment TEXT,
  close_state TEXT, reopen_not_before INTEGER,
  UNIQUE (rule_id, entity_type, entity_id));
CREATE INDEX idx_ai_host_state ON alert_instance (host_id, state);
CREATE INDEX idx_ai_open ON alert_instance (state, host_id) WHERE state != 'ok' AND closed_at IS NULL;
CREATE INDEX idx_ai_rule ON alert_instance (rule_id);
CREATE INDEX idx_ai_closed ON alert_instance (closed_at) WHERE closed_at IS NOT NULL;
CREATE INDEX idx_ai_snoozed ON alert_instance (snooze_until) WHERE snooze_until IS NOT NULL;
INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, state,
  state_since, last_eval_at) VALUES (5, 1, 'host', 'h:1', 1, 1, 'critical', 1, 1);
UPDATE sqlite_sequence SET seq = 9 WHERE name = 'alert_instance';
INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state)
  VALUES (3, 5, 1, 1, 1, 'critical');
UPDATE alert_instance SET current_episode_id = 3 WHERE id = 5;
INSERT INTO alert_event (instance_id, rule_name, entity_label, ts, kind)
  VALUES (5, 'r', 'a', 1, 'state_change');)");
  // The script left instance 5 and episode 3 pointing at each other, and the id sequence at 9
  // although the highest row is 5. The checks below depend on these numbers.
  clearLog();
  open();
  EXPECT_TRUE(logged("quillfern-server: removed the entity_type CHECK from alert_instance"));
  std::string sql;
  {
    sqlite::Conn c = side();
    sql = *c.QueryValue<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'alert_instance'");
  }
  // The three spaces occur in the old clause alone, so their absence shows that it is gone. The
  // check on state must survive, which proves that the repair cuts out one constraint and not all
  // of them.
  EXPECT_EQ(sql.find("entity_type   in"), std::string::npos) << sql;
  EXPECT_NE(sql.find("CHECK (state IN"), std::string::npos) << sql;
  // Dropping a table in SQLite drops its indexes too, so a rebuild has to create all five again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                  "tbl_name = 'alert_instance' AND name LIKE 'idx_ai_%'"),
            5);
  // The links are followed in both directions. Had the old table been removed with cascades
  // active, episode 3 would have gone with it.
  EXPECT_EQ(count("SELECT current_episode_id FROM alert_instance WHERE id = 5"), 3);
  EXPECT_EQ(count("SELECT instance_id FROM alert_episode WHERE id = 3"), 5);
  EXPECT_EQ(count("SELECT instance_id FROM alert_event"), 5);
  exec(
      "INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, discovered_at, state,"
      " state_since, last_eval_at) VALUES (1, 'certificate', 'c:1', 1, 1, 'ok', 1, 1)");
  // The next id is 10 because the sequence value 9 was carried over. Restarting from the highest
  // row would give 6 and could hand out an id that an earlier, deleted instance once had.
  EXPECT_EQ(count("SELECT MAX(id) FROM alert_instance"), 10);
  {
    sqlite::Conn c = side();
    std::vector<std::string> problems;
    ASSERT_TRUE(c.Query("PRAGMA foreign_key_check",
                        [&](const sqlite::Stmt& s) { problems.push_back(s.Text(0)); }));
    EXPECT_TRUE(problems.empty());
  }
  // Deleting the host still cascades through the rebuilt table.
  exec("DELETE FROM host WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_episode"), 0);

  clearLog();
  open();
  EXPECT_FALSE(logged("entity_type"));
}

// ---- Files the server writes stay readable by the sqlite3 command-line tool ----

TEST_F(StoreTest, SqliteCLIReadsEveryFile) {
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 CLI";
  Store& s = open();
  ASSERT_TRUE(s.Samples().Write({{1, clock_.NowMS(), 1.5}, {1, clock_.NowMS() + 10000, 2.5}}));
  // Closing first means the tool reads files that no running store still holds open.
  close();
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    // Write-ahead files end in ".db-wal" or ".db-shm", so the exact extension test passes over
    // them.
    if (!e.is_regular_file() || e.path().extension() != ".db") continue;
    ++files;
    // Error output is merged into the normal output so that a message from the tool appears in the
    // failed comparison with "ok".
    std::string cmd = "sqlite3 -readonly '" + e.path().string() + "' 'PRAGMA integrity_check' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(::pclose(p), 0) << e.path();
    EXPECT_EQ(out, "ok\n") << e.path();
  }
  // Without a lower limit the test would pass even if the loop had found no database at all.
  EXPECT_GE(files, 5);  // fleet.db and a partition of each of the four tiers
}

}  // namespace
}  // namespace quillfern::store
