#include "internal/server/tsdb/checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/server/tsdb/fixture_test.h"
#include "internal/server/tsdb/partition.h"

namespace quillfern::tsdb {
namespace {

using CheckpointerTest = TsdbTest;

// One transaction of 2,000 samples: pages in the log, below the writer's threshold.
void writeSamples(sqlite::Conn& w) {
  Result<sqlite::Tx> tx = sqlite::Tx::Begin(w);
  ASSERT_TRUE(tx);
  for (int64_t id = 1; id <= 2000; ++id) {
    ASSERT_TRUE(w.Exec("INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)", id,
                       T("2024-03-07T10:00:00Z"), 1.5));
  }
  ASSERT_TRUE(tx->Commit());
}

// Whether file grows past before within a bound that only guards a hang.
bool grows(const std::string& file, int64_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fileSize(file) == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fileSize(file) > before;
}

TEST_F(CheckpointerTest, CopiesTheLogIntoTheFileBesideTheWriter) {
  Result<sqlite::Conn> w = createPartition(kTiers[kRaw], dir_, "2024-03-07", {});
  ASSERT_TRUE(w) << w.error().text();
  const std::string file = path(kRaw, "2024-03-07");
  const int64_t before = fileSize(file);
  ASSERT_NO_FATAL_FAILURE(writeSamples(*w));
  EXPECT_EQ(fileSize(file), before);  // the pages are in the log, below the writer's threshold

  Checkpointer c(log());
  c.Poke({file});
  EXPECT_TRUE(grows(file, before));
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
  c.Poke({file});  // the one request, as after the writer's commit
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fileSize(file), before);  // nothing the reader still sees can be copied
  ASSERT_TRUE(r->ExecScript("COMMIT"));
  EXPECT_TRUE(grows(file, before));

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

// A write transaction holds the checkpoints of its file off until it has ended.
TEST_F(CheckpointerTest, WaitsForTheWriteTransactionOfItsFile) {
  Result<sqlite::Conn> w = createPartition(kTiers[kRaw], dir_, "2024-03-07", {});
  ASSERT_TRUE(w) << w.error().text();
  const std::string file = path(kRaw, "2024-03-07");
  const int64_t before = fileSize(file);
  Checkpointer c(log());
  {
    std::unique_lock<std::mutex> excl = c.Exclude(file);
    ASSERT_NO_FATAL_FAILURE(writeSamples(*w));
    c.Poke({file});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fileSize(file), before);
  }
  EXPECT_TRUE(grows(file, before));
  c.Stop();
  EXPECT_TRUE(lines().empty());
}

// Ingest from several threads as agents push it, every batch followed by the checkpoints beside
// the next one: each partition file must come out whole. A checkpoint that overlapped a write
// transaction on the same file now and then lost pages the log had just been restarted over.
TEST_F(CheckpointerTest, PartitionsStayWholeUnderWritesAndCheckpoints) {
  constexpr int64_t kSeries = 10000;
  constexpr int kThreads = 8;
  constexpr int64_t kRounds = 24;
  DB& db = open();
  const int64_t t0 = T("2024-03-07T01:00:00Z");
  for (int64_t round = 0; round < kRounds; ++round) {
    std::vector<std::thread> pushers;
    pushers.reserve(kThreads);
    for (int th = 0; th < kThreads; ++th) {
      pushers.emplace_back([&, th] {
        std::vector<Sample> batch;
        for (int64_t id = 1 + th; id <= kSeries; id += kThreads) {
          batch.push_back(
              Sample{.series_id = id, .ts = t0 + round * 30000, .value = static_cast<double>(id)});
          if (batch.size() == 500) {
            EXPECT_TRUE(db.Write(std::move(batch)));
            batch.clear();
          }
        }
        if (!batch.empty()) {
          EXPECT_TRUE(db.Write(std::move(batch)));
        }
      });
    }
    for (std::thread& t : pushers) t.join();
  }
  ASSERT_TRUE(db.Close());
  int files = 0;
  for (const Tier& t : kTiers) {
    Result<std::vector<std::string>> keys = t.existingKeys(dir_);
    ASSERT_TRUE(keys);
    for (const std::string& key : *keys) {
      Result<sqlite::Conn> c = openPartition(t.path(dir_, key), false);
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ(c->QueryValue<std::string>("PRAGMA integrity_check").value_or("failed"), "ok")
          << t.path(dir_, key);
      ++files;
    }
  }
  EXPECT_GE(files, 2);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quillfern::tsdb
