/*
 * Runs the SQLite wrapper against a real database file. The fixture opens a connection in a fresh
 * directory and creates table t; the tests write through it and read back what reached the
 * database. They cover binding and typed reads, error sentinels, rollback, nested and aborted
 * queries, and a read-only pool with connections of its own to the same file.
 */
#include "internal/platform/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace quillfern::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart; remove_all
    // clears what an earlier run with the same id may have left, so CREATE TABLE finds no table t.
    dir_ = std::filesystem::temp_directory_path() /
           ("qf_sqlite_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "t.db").string();
    auto c = Conn::Open(path_);
    ASSERT_TRUE(c) << c.error().text();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_.ExecScript(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL, note TEXT);"));
  }
  // The connection closes first, so the database file is no longer open when its directory goes.
  void TearDown() override {
    (void)conn_.Close();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
  Conn conn_;
};

TEST_F(SqliteTest, BindAndReadTypes) {
  // id is an INTEGER PRIMARY KEY, hence the rowid itself, and the first row of an empty table gets
  // 1.
  auto id = conn_.Insert("INSERT INTO t (name, score, note) VALUES (?, ?, ?)", "a", 1.5, kNull);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, 1);
  std::optional<std::string> none;
  ASSERT_TRUE(conn_.Exec("INSERT INTO t (name, score, note) VALUES (?, ?, ?)", std::string("b"),
                         int64_t{2}, none));
  auto row = conn_.QueryRow<int64_t, std::string, double, std::optional<std::string>>(
      "SELECT id, name, score, note FROM t WHERE name = ?", "a");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(std::get<1>(*row), "a");
  EXPECT_DOUBLE_EQ(std::get<2>(*row), 1.5);
  EXPECT_FALSE(std::get<3>(*row).has_value());

  auto count = conn_.QueryValue<int64_t>("SELECT COUNT(*) FROM t");
  EXPECT_EQ(*count, 2);
}

TEST_F(SqliteTest, AViewOfNothingBindsTheEmptyText) {
  ASSERT_TRUE(conn_.Exec("CREATE TABLE s (v TEXT NOT NULL)"));
  // A default string_view has a null data pointer, which sqlite3_bind_text would store as SQL
  // NULL; the NOT NULL column would then refuse the row.
  ASSERT_TRUE(conn_.Exec("INSERT INTO s (v) VALUES (?)", std::string_view()));
  auto v = conn_.QueryRow<std::optional<std::string>>("SELECT v FROM s");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(std::get<0>(*v).has_value());
  EXPECT_EQ(*std::get<0>(*v), "");
}

TEST_F(SqliteTest, NoRowsAndConstraintSentinels) {
  auto missing = conn_.QueryValue<int64_t>("SELECT id FROM t WHERE name = ?", "zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoRows));

  ASSERT_TRUE(conn_.Exec("INSERT INTO t (name) VALUES (?)", "dup"));
  auto again = conn_.Exec("INSERT INTO t (name) VALUES (?)", "dup");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kConstraint));
  EXPECT_NE(again.error().text().find("UNIQUE"), std::string::npos);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Tx::Begin(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES (?)", "gone"));
  }
  // Leaving the block destroyed the Tx without a Commit, so its insert is gone.
  EXPECT_EQ(*conn_.QueryValue<int64_t>("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Tx::Begin(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (name) VALUES (?)", "kept"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(*conn_.QueryValue<int64_t>("SELECT COUNT(*) FROM t"), 1);
  EXPECT_FALSE(conn_.InTransaction());
}

TEST_F(SqliteTest, QueryCallbackAndNestedSameStatement) {
  for (const char* n : {"x", "y", "z"})
    ASSERT_TRUE(conn_.Exec("INSERT INTO t (name) VALUES (?)", n));
  std::vector<std::string> names;
  int inner = 0;
  // Binding resets a statement, so an inner query sharing the outer one's would restart the outer
  // scan. With three rows in each, the inner callback runs 3 * 3 = 9 times.
  Status s = conn_.Query("SELECT name FROM t ORDER BY name", [&](const Stmt& row) -> Status {
    names.push_back(row.Text(0));
    // The same text while the outer statement is active gets a fresh statement.
    return conn_.Query("SELECT name FROM t ORDER BY name", [&](const Stmt&) { ++inner; });
  });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(inner, 9);
}

TEST_F(SqliteTest, CallbackFailureStopsScan) {
  for (const char* n : {"x", "y"}) ASSERT_TRUE(conn_.Exec("INSERT INTO t (name) VALUES (?)", n));
  int seen = 0;
  Status s = conn_.Query("SELECT name FROM t", [&](const Stmt&) -> Status {
    ++seen;
    return Fail("stop");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "stop");
  // Two rows match, but the failure returned for the first ends the loop before another Step.
  EXPECT_EQ(seen, 1);
}

TEST_F(SqliteTest, ReadOnlyPoolRefusesWrites) {
  auto pool = Pool::Open(path_, 2, OpenOptions{.read_only = true}, [](Conn& c) -> Status {
    QF_TRY(c.ExecScript("PRAGMA query_only = ON"), "pragma");
    return {};
  });
  ASSERT_TRUE(pool) << pool.error().text();
  {
    auto a = (*pool)->Acquire();
    auto b = (*pool)->Acquire();
    EXPECT_FALSE(a->Exec("INSERT INTO t (name) VALUES ('no')"));
    EXPECT_TRUE(b->QueryValue<int64_t>("SELECT COUNT(*) FROM t"));
  }
  // Leases returned: a third acquire from another thread does not block.
  std::thread th([&] { auto c = (*pool)->Acquire(); });
  // The join would hang if neither lease had gone back; it also ends the thread's own lease before
  // Close.
  th.join();
  EXPECT_TRUE((*pool)->Close());
}

TEST(Placeholders, Lists) {
  EXPECT_EQ(Placeholders(0), "");
  EXPECT_EQ(Placeholders(1), "?");
  EXPECT_EQ(Placeholders(3), "?,?,?");
}

}  // namespace
}  // namespace quillfern::sqlite
