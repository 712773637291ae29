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

}  // namespace
}  // namespace quillfern::tsdb
