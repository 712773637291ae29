#include "internal/server/tsdb/checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/server/tsdb/fixture_test.h"
#include "internal/server/tsdb/partition.h"

namespace quillfern::tsdb {
namespace {

using CheckpointerTest = TsdbTest;

TEST_F(CheckpointerTest, CopiesTheLogIntoTheFileBesideTheWriter) {
  Result<sqlite::Conn> w = createPartition(kTiers[kRaw], dir_, "2024-03-07", {});
  ASSERT_TRUE(w) << w.error().text();
  const std::string file = path(kRaw, "2024-03-07");
  const int64_t before = fileSize(file);
  {
    Result<sqlite::Tx> tx = sqlite::Tx::Begin(*w);
    ASSERT_TRUE(tx);
    for (int64_t id = 1; id <= 2000; ++id) {
      ASSERT_TRUE(w->Exec("INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)", id,
                          T("2024-03-07T10:00:00Z"), 1.5));
    }
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(fileSize(file), before);  // the pages are in the log, below the writer's threshold

  Checkpointer c(log());
  c.Poke({file});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fileSize(file) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(fileSize(file), before);
  c.Forget(file);
  c.Forget(file);  // twice is harmless
  c.Stop();
  c.Poke({file});  // after Stop: ignored
  EXPECT_TRUE(lines().empty());
}

TEST_F(CheckpointerTest, AFileThatCannotBeOpenedIsLoggedOnce) {
  ASSERT_TRUE(makeDirs(path(kRaw, "2024-03-07")));  // a directory where the file belongs
  Checkpointer c(log());
  c.Poke({path(kRaw, "2024-03-07")});
  EXPECT_TRUE(waitForLine("tsdb: checkpoint " + path(kRaw, "2024-03-07")));
  c.Poke({path(kRaw, "2024-03-07")});
  c.Stop();
  EXPECT_EQ(lines().size(), 1u);
}

// A reader that holds the log back (a backup copying the file) leaves the pages written meanwhile
// in it; once it ends they are copied here without another request, not by the writer's next
// commit.
TEST_F(CheckpointerTest, TakesTheBacklogOfALongReaderOnceItEnds) {
  Result<sqlite::Conn> w = createPartition(kTiers[kRaw], dir_, "2024-03-07", {});
  ASSERT_TRUE(w) << w.error().text();
  const std::string file = path(kRaw, "2024-03-07");
  Result<sqlite::Conn> r = openPartition(file, false);
  ASSERT_TRUE(r) << r.error().text();
  auto holdBack = [&] {
    ASSERT_TRUE(r->ExecScript("BEGIN"));
    ASSERT_TRUE(r->QueryValue<int64_t>("SELECT count(*) FROM metric_sample"));
    // A commit of its own for each sample: a page of the log each, below the writer's threshold.
    for (int64_t id = 1; id <= Checkpointer::kHeldBack + 200; ++id) {
      ASSERT_TRUE(
          w->Exec("INSERT OR REPLACE INTO metric_sample (series_id, ts, value) "
                  "VALUES (?, ?, ?)",
                  id, T("2024-03-07T10:00:00Z"), 1.5));
    }
  };
  holdBack();
  const int64_t before = fileSize(file);

  Checkpointer c(log());
  c.Poke({file});  // the one request, as after the writer's batch
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fileSize(file), before);  // nothing the reader still sees can be copied
  ASSERT_TRUE(r->ExecScript("COMMIT"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fileSize(file) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(fileSize(file), before);

  // Held back again when it stops: the waiting check does not keep it from stopping.
  holdBack();
  c.Poke({file});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.Stop();
  ASSERT_TRUE(r->ExecScript("COMMIT"));
  EXPECT_TRUE(lines().empty());
}

// Several threads checkpoint at once, each on a file of its own; Forget closes a connection only
// once no thread uses it (a connection closed under a checkpoint would be a use after free).
TEST_F(CheckpointerTest, ForgetWaitsForTheCheckpointOfItsFileAmongOthers) {
  std::vector<std::string> files;
  std::vector<sqlite::Conn> writers;
  for (const char* key :
       {"2024-03-01", "2024-03-02", "2024-03-03", "2024-03-04", "2024-03-05", "2024-03-06"}) {
    Result<sqlite::Conn> w = createPartition(kTiers[kRaw], dir_, key, {});
    ASSERT_TRUE(w) << w.error().text();
    writers.push_back(std::move(*w));
    files.push_back(path(kRaw, key));
  }
  Checkpointer c(log());
  for (int round = 0; round < 200; ++round) {
    for (size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(
          writers[i].Exec("INSERT OR REPLACE INTO metric_sample (series_id, ts, value) "
                          "VALUES (?, ?, ?)",
                          round, T("2024-03-01T10:00:00Z"), 1.5));
    }
    c.Poke(files);
    c.Forget(files[static_cast<size_t>(round) % files.size()]);
  }
  c.Stop();
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quillfern::tsdb
