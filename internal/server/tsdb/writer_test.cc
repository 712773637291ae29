/*
 * Runs the time-series store's write path against real partition files and checks what ends up in
 * raw and in the 1m, 5m and 1h rollups. A typical test opens the store, writes samples and reads
 * rows and buckets back, or looks at partition files, their write-ahead logs and the rollup
 * journal. Two derived fixtures create failures: one puts a directory where a 1m partition
 * belongs, the other edits raw and the journal while the store is closed, as a kill would leave
 * them. The store must be open before the write helper is used, and closed before its files are
 * changed from outside.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/fixture_test.h"
#include "internal/server/tsdb/rollup_testing.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {
namespace {

// Indexes into kTiers, also taken by path() and rollupRows(). The partition keys below show the
// span of each tier's files: a day for raw, a week starting on a Thursday for 1m, a month for 5m
// and a year for 1h.
constexpr int kM1 = 1, kM5 = 2, kH1 = 3;

// Adds a write that must succeed to the shared store fixture. It goes through db_, so open() has
// to run first.
class WriterTest : public TsdbTest {
 protected:
  // A failed ASSERT returns from this helper alone, so the calling test still runs on to its own
  // checks. Tests that expect an error call Write on the store directly.
  void write(std::vector<Sample> s) {
    Status st = db_->Write(std::move(s));
    ASSERT_TRUE(st) << st.error().text();
  }
};

// An empty batch succeeds and must not create a partition file as a side effect.
TEST_F(WriterTest, EmptyWriteQueuesNothing) {
  DB& db = open();
  EXPECT_TRUE(db.Write({}));
  EXPECT_EQ(kTiers[kRaw].existingKeys(dir_).value().size(), 0u);
}

// The expected buckets read start, minimum, maximum, mean and count. Values 1 and 3 give 1, 3, 2,
// 2; adding 8 in a second write gives 1, 8, 4, 3, as (1 + 3 + 8) / 3 is 4. The second write has to
// extend the stored bucket rather than replace it.
TEST_F(WriterTest, BucketsMergeMinMaxMeanAndCount) {
  open();
  write({{5, T("2024-03-07T10:00:10Z"), 1}, {5, T("2024-03-07T10:00:50Z"), 3}});
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 3, 2, 2}}));
  write({{5, T("2024-03-07T10:00:30Z"), 8}});
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 8, 4, 3}}));
  // The same three samples give the same bucket in the coarser tiers, since 10:00:00 starts a
  // minute, a five-minute step and an hour alike. Just the partition key differs: the month, then
  // the year.
  EXPECT_EQ(rollupRows(kM5, "2024-03-01", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 8, 4, 3}}));
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 8, 4, 3}}));
  EXPECT_EQ(rawRows("2024-03-07", 5).size(), 3u);
}

// Samples one second apart on either side of 10:05:00 belong to different 1m and 5m buckets but
// share the hour, where 2 and 4 average to 3. Series 2 falls in the same hour and must not leak
// into the bucket of series 1.
TEST_F(WriterTest, BucketsSplitByStep) {
  open();
  write({{1, T("2024-03-07T10:04:59Z"), 2},
         {1, T("2024-03-07T10:05:00Z"), 4},
         {2, T("2024-03-07T10:05:30Z"), 6}});
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 1),
            (std::vector<Bucket>{{T("2024-03-07T10:04:00Z"), 2, 2, 2, 1},
                                 {T("2024-03-07T10:05:00Z"), 4, 4, 4, 1}}));
  EXPECT_EQ(rollupRows(kM5, "2024-03-01", 1),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 2, 2, 2, 1},
                                 {T("2024-03-07T10:05:00Z"), 4, 4, 4, 1}}));
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 1),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 2, 4, 3, 2}}));
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 2),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 6, 6, 6, 1}}));
}

// A sample is identified by its series and time, so a client may repeat a push whose answer it
// never saw. Six samples are sent here, yet raw keeps two rows and the buckets keep a count of 2.
TEST_F(WriterTest, ASampleWrittenAgainIsCountedOnce) {
  open();
  std::vector<Sample> batch = {{5, T("2024-03-07T10:00:10Z"), 1},
                               {5, T("2024-03-07T10:00:50Z"), 3}};
  write(batch);
  write(batch);  // the same batch retried
  write({{5, T("2024-03-07T10:00:10Z"), 1}});
  Bucket want{T("2024-03-07T10:00:00Z"), 1, 3, 2, 2};
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5), std::vector<Bucket>{want});
  EXPECT_EQ(rollupRows(kM5, "2024-03-01", 5), std::vector<Bucket>{want});
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 5), std::vector<Bucket>{want});
  EXPECT_EQ(rawRows("2024-03-07", 5).size(), 2u);
}

// Replacing a value cannot be done by merging into the old bucket: once the maximum 3 becomes 2,
// the bucket alone no longer tells what the next largest value was.
TEST_F(WriterTest, ARewrittenValueReplacesTheOldOneInEveryTier) {
  open();
  write({{5, T("2024-03-07T10:00:10Z"), 1},
         {5, T("2024-03-07T10:00:50Z"), 3},
         {5, T("2024-03-07T10:01:10Z"), 7}});
  // The maximum of the first minute changes to a smaller value, and a new sample joins.
  write({{5, T("2024-03-07T10:00:50Z"), 2}, {5, T("2024-03-07T10:00:20Z"), 0}});
  // The first minute now holds 1, 0 and 2, so its mean is 1 over 3 samples. The second minute is
  // untouched by the rewrite.
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 0, 2, 1, 3},
                                 {T("2024-03-07T10:01:00Z"), 7, 7, 7, 1}}));
  // The hour covers 1, 0, 2 and 7: the sum 10 over 4 samples gives 2.5.
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 0, 7, 2.5, 4}}));
  // Rows are compared in time order, so the sample of 10:00:20 comes second although it was
  // written last.
  EXPECT_EQ(rawRows("2024-03-07", 5),
            (std::vector<std::pair<int64_t, double>>{{T("2024-03-07T10:00:10Z"), 1},
                                                     {T("2024-03-07T10:00:20Z"), 0},
                                                     {T("2024-03-07T10:00:50Z"), 2},
                                                     {T("2024-03-07T10:01:10Z"), 7}}));
}

TEST_F(WriterTest, WithinABatchTheLastSampleOfATimeWins) {
  open();
  // Two requests in one batch or one request: either way one value per (series, time).
  write({{5, T("2024-03-07T10:00:10Z"), 1}, {5, T("2024-03-07T10:00:10Z"), 9}});
  EXPECT_EQ(rawRows("2024-03-07", 5),
            (std::vector<std::pair<int64_t, double>>{{T("2024-03-07T10:00:10Z"), 9}}));
  // The overwritten 1 must not show up as the minimum or in the count, so duplicates have to be
  // settled before the buckets are computed.
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 9, 9, 9, 1}}));
}

// The two samples are a millisecond apart across midnight. Raw needs a file for each day, while
// the week, month and year partitions hold both.
TEST_F(WriterTest, MidnightSplitsRawButNotCoarserPartitions) {
  open();
  write({{1, T("2024-03-08T23:59:59.999Z"), 1}, {1, T("2024-03-09T00:00:00Z"), 2}});
  EXPECT_EQ(kTiers[kRaw].existingKeys(dir_).value(),
            (std::vector<std::string>{"2024-03-08", "2024-03-09"}));
  for (int t : {kM1, kM5, kH1}) EXPECT_EQ(kTiers[t].existingKeys(dir_).value().size(), 1u);
  // One 1h partition still keeps two buckets, because the hours 23:00 and 00:00 differ.
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 1),
            (std::vector<Bucket>{{T("2024-03-08T23:00:00Z"), 1, 1, 1, 1},
                                 {T("2024-03-09T00:00:00Z"), 2, 2, 2, 1}}));
}

// Retention is given in tier order: raw, 1m, 5m, 1h. Zero days for 1m turns that tier off, so no
// file is created for it, while the tiers on either side are still written.
TEST_F(WriterTest, ADisabledTierIsNotWritten) {
  DB& db = open();
  db.SetRetention(7, 0, 90, 730);
  write({{1, T("2024-03-07T10:00:00Z"), 1}});
  EXPECT_EQ(kTiers[kM1].existingKeys(dir_).value().size(), 0u);
  for (int t : {kRaw, kM5, kH1}) EXPECT_EQ(kTiers[t].existingKeys(dir_).value().size(), 1u);
}

// Out-of-range retention is corrected, not refused, and the two ways of setting it differ. A
// negative raw value in the options yields 7 days, while SetRetention raises 0 to 1 for raw, so
// raw stays on, and turns a negative rollup value into 0, which disables the tier.
TEST_F(WriterTest, RetentionRules) {
  Options o = options();
  o.retention_raw_days = -3;
  o.retention_1h_days = 400;
  DB& db = open(std::move(o));
  EXPECT_EQ(db.Retention(), (std::array<int64_t, 4>{7, 30, 90, 400}));
  db.SetRetention(0, -1, 0, 5);
  EXPECT_EQ(db.Retention(), (std::array<int64_t, 4>{1, 0, 0, 5}));
}

// NaN and the infinities are left out without failing the request, so the finite sample beside
// them is still stored. One NaN let into a bucket would spoil its mean for good.
TEST_F(WriterTest, ValuesThatAreNotFiniteAreDropped) {
  open();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  write({{1, T("2024-03-07T10:00:00Z"), kNaN},
         {1, T("2024-03-07T10:00:10Z"), 4},
         {1, T("2024-03-07T10:00:20Z"), kInf},
         {2, T("2024-03-07T10:00:00Z"), -kInf}});
  EXPECT_EQ(rawRows("2024-03-07", 1).size(), 1u);
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 1),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 4, 4, 4, 1}}));
  // Series 2 sent nothing but an infinity and so has no row at all.
  EXPECT_TRUE(rawRows("2024-03-07", 2).empty());
}

// A time with no valid partition key refuses the whole request: the good sample in front of it is
// not stored either, and no raw file appears. This differs from values that are not finite, which
// are dropped one by one.
TEST_F(WriterTest, TimesOutsideTheKeyRangeAreRefused) {
  DB& db = open();
  Status st =
      db.Write({{1, T("2024-03-07T10:00:00Z"), 1}, {1, std::numeric_limits<int64_t>::max(), 1}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("outside the years 1 to 9999"), std::string::npos);
  EXPECT_EQ(kTiers[kRaw].existingKeys(dir_).value().size(), 0u);
}

// With 13 partitions in use and 8 handles allowed, five must be closed. Raw goes first and oldest
// first, so days 1 to 5 are closed, leaving four raw days and the four rollup partitions open.
TEST_F(WriterTest, AtMostEightWriteHandlesStayOpenRawClosedFirst) {
  open();
  // Nine raw days, two 1m weeks, one month, one year: 13 partitions in one batch.
  std::vector<Sample> s;
  // Days 1 to 6 fall in the week of 2024-02-29 and days 7 to 9 in that of 2024-03-07, which is
  // where the two 1m partitions come from.
  for (int d = 1; d <= 9; ++d) s.push_back({1, T("2024-03-01T12:00:00Z") + (d - 1) * kDayMS, 1});
  write(s);
  // Callers are answered before the trim; the next request is taken after it.
  ASSERT_TRUE(db_->Checkpoint());
  // A closed partition has no write-ahead log left; an open one keeps it.
  for (int d = 1; d <= 9; ++d) {
    std::string key = fmt::format("2024-03-{:02d}", d);
    // SQLite removes the write-ahead log when the last connection to a database closes cleanly, so
    // the file shows from outside whether the writer still holds a handle.
    EXPECT_EQ(exists(path(kRaw, key) + "-wal"), d > 5) << key;
  }
  for (const std::string& p : {path(kM1, "2024-02-29"), path(kM1, "2024-03-07"),
                               path(kM5, "2024-03-01"), path(kH1, "2024-01-01")}) {
    EXPECT_TRUE(exists(p + "-wal")) << p;
  }
}

// Commits first land in the write-ahead log, so it has bytes after a write. A checkpoint moves
// them into the database file and cuts the log to zero length, in raw and rollup partitions alike,
// without closing them.
TEST_F(WriterTest, CheckpointTruncatesTheLogsOfOpenPartitions) {
  DB& db = open();
  write({{1, T("2024-03-07T10:00:00Z"), 1}});
  EXPECT_GT(fileSize(path(kRaw, "2024-03-07") + "-wal"), 0);
  ASSERT_TRUE(db.Checkpoint());
  EXPECT_EQ(fileSize(path(kRaw, "2024-03-07") + "-wal"), 0);
  EXPECT_EQ(fileSize(path(kM1, "2024-03-07") + "-wal"), 0);
}

// One request far larger than the others must not be cut short. The 50000 samples go round robin
// over 100 series, so each series gets 500 times, 10 seconds apart.
TEST_F(WriterTest, ALargeRequestIsWrittenWhole) {
  open();
  std::vector<Sample> s;
  s.reserve(50000);
  for (int i = 0; i < 50000; ++i)
    s.push_back({i % 100, T("2024-03-07T00:00:00Z") + int64_t{i / 100} * 10000, 1.0 * i});
  write(s);
  EXPECT_EQ(rawRows("2024-03-07", 7).size(), 500u);
  std::vector<Bucket> hours = rollupRows(kH1, "2024-01-01", 7);
  ASSERT_EQ(hours.size(), 2u);  // 500 samples 10 s apart: 5000 s
  // The first hour takes 360 of the 500 samples and the second the other 140; the sum shows that
  // none was lost or counted twice at the seam.
  EXPECT_EQ(hours[0].n + hours[1].n, 500);
}

// Eight threads write at once, each to its own series, so the expected counts do not depend on how
// their requests are grouped.
TEST_F(WriterTest, ConcurrentWritersShareBatches) {
  open();
  constexpr int kThreads = 8, kWrites = 40, kPerWrite = 50;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        std::vector<Sample> s;
        s.reserve(kPerWrite);
        for (int k = 0; k < kPerWrite; ++k) {
          // The term i * kPerWrite + k runs from 0 to 1999 without repeats, one second apart.
          // Since no two samples of a series share a time, none may replace another.
          s.push_back({w, T("2024-03-07T10:00:00Z") + int64_t{i * kPerWrite + k} * 1000, 1});
        }
        EXPECT_TRUE(db_->Write(std::move(s)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < kThreads; ++w) {
    EXPECT_EQ(rawRows("2024-03-07", w).size(), size_t{kWrites} * kPerWrite);
    // 2000 seconds spread over 34 minute buckets; their counts must add up to the number of raw
    // rows.
    int64_t n = 0;
    for (const Bucket& b : rollupRows(kM1, "2024-03-07", w)) n += b.n;
    EXPECT_EQ(n, kWrites * kPerWrite);
  }
}

// More callers than the queue holds while the writer cannot commit (another connection holds
// the raw partition's write lock for less than its busy time-out): every caller waits, none is
// answered early, and once the lock goes every sample is stored and counted, with no error.
TEST_F(WriterTest, AFullQueueHoldsCallersBackAndDropsNothing) {
  open();
  constexpr int kCallers = 300;  // more than the queue's 256 requests
  const int64_t at = T("2024-03-07T10:00:00Z");
  // Series 300 lies outside the callers' ids 0 to 299, so this sample does not disturb the count
  // of 1 checked for each of them.
  write({{kCallers, at, 1}});  // the partition exists and the writer holds it open
  Result<sqlite::Conn> side = sqlite::Conn::Open(path(kRaw, "2024-03-07"));
  ASSERT_TRUE(side) << side.error().text();
  // Being optional lets the test end the transaction at a chosen moment. Declared after the
  // connection, it is also destroyed before it.
  std::optional<sqlite::Tx> lock;
  {
    Result<sqlite::Tx> tx = sqlite::Tx::Begin(*side);
    ASSERT_TRUE(tx) << tx.error().text();
    lock.emplace(std::move(*tx));
  }

  // The threads just count, and the main thread judges the totals: one before the lock is
  // released, the other after all have been joined.
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      Status st = db_->Write({{i, at + 10'000, static_cast<double>(i)}});
      if (!st) ++failed;
      ++answered;
    });
  }
  // Gives the callers time to fill the queue and pile up behind it. It has to stay shorter than
  // the writer's busy time-out, or the commit would fail instead of waiting.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // An answer at this point would mean that a caller was told of success before its sample was
  // committed.
  EXPECT_EQ(answered.load(), 0);
  lock.reset();  // rolls back
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_EQ(rawRows("2024-03-07", i).size(), 1u) << i;
    std::vector<Bucket> m1 = rollupRows(kM1, "2024-03-07", i);
    ASSERT_EQ(m1.size(), 1u) << i;
    // A count above 1 would mean that a batch held up by the lock had been applied to the rollups
    // more than once.
    EXPECT_EQ(m1[0].n, 1) << i;
  }
}

// Closing twice succeeds, and afterwards writing, checkpointing and pruning all report kClosed.
// The refused write must not create a partition file either.
TEST_F(WriterTest, WriteAfterCloseFails) {
  DB& db = open();
  EXPECT_TRUE(db.Close());
  EXPECT_TRUE(db.Close());
  Status st = db.Write({{1, T("2024-03-07T10:00:00Z"), 1}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kClosed));
  EXPECT_TRUE(db.Checkpoint().error().Is(kClosed));
  EXPECT_TRUE(db.Prune().error().Is(kClosed));
  EXPECT_FALSE(exists(path(kRaw, "2024-03-07")));
}

// A stop requested before the call makes Write return kCanceled without queueing. The file is
// looked for after Close, when no writer is left that could still create it.
TEST_F(WriterTest, AStoppedCallerQueuesNothing) {
  DB& db = open();
  std::stop_source src;
  src.request_stop();
  Status st = db.Write({{1, T("2024-03-07T10:00:00Z"), 1}}, src.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_TRUE(db.Close());
  EXPECT_FALSE(exists(path(kRaw, "2024-03-07")));
}

// A rollup partition that cannot be opened: a directory stands where its file belongs.
class FailingRollupTest : public WriterTest {
 protected:
  // SQLite cannot open a directory as a database, which makes the 1m tier fail while raw, 5m and
  // 1h still work. No partition file may exist at that path yet.
  void block(std::string_view week = "2024-03-07") { ASSERT_TRUE(makeDirs(path(kM1, week))); }
  // Removes the directory only if it is empty, which it is as long as nothing was put inside.
  void unblock(std::string_view week = "2024-03-07") { std::filesystem::remove(path(kM1, week)); }
};

TEST_F(FailingRollupTest, ARetriedBatchCompletesItsRollupsWithoutCountingTwice) {
  DB& db = open();
  block();
  std::vector<Sample> batch = {{5, T("2024-03-07T10:00:10Z"), 1},
                               {5, T("2024-03-07T10:00:50Z"), 3}};
  // Passes a copy, because the same batch is sent twice more below.
  Status st = db.Write(batch);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("open partition " + path(kM1, "2024-03-07")), std::string::npos)
      << st.error().text();
  // Raw and the other rollups were committed.
  EXPECT_EQ(rawRows("2024-03-07", 5).size(), 2u);
  EXPECT_EQ(rollupRows(kM5, "2024-03-01", 5).size(), 1u);

  // The retry finds raw stored and so owes nothing new; the rollups still owed are rebuilt
  // once the partition can be written, and nothing is counted twice anywhere.
  EXPECT_TRUE(db.Write(batch));
  // Waits until the writer has tried the owed rollups again and failed. Unblocking earlier could
  // let that try succeed, and the path that keeps them would go untested.
  EXPECT_TRUE(waitForLine("(kept for the next try)"));
  unblock();
  write(batch);
  // The batch was sent three times, yet the count must be 2 in each tier, including 5m and 1h,
  // which were already written by the first attempt.
  Bucket want{T("2024-03-07T10:00:00Z"), 1, 3, 2, 2};
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5), std::vector<Bucket>{want});
  EXPECT_EQ(rollupRows(kM5, "2024-03-01", 5), std::vector<Bucket>{want});
  EXPECT_EQ(rollupRows(kH1, "2024-01-01", 5), std::vector<Bucket>{want});
  EXPECT_TRUE(db.Close());
}

// Checks two moments at which owed rollups are written without a further Write: a checkpoint in
// the first pass, a close in the second.
TEST_F(FailingRollupTest, OwedRollupsAreWrittenAtCheckpointAndAtClose) {
  for (bool at_close : {false, true}) {
    // Each pass needs its own week, since the first leaves a real partition file where block()
    // would have to create its directory.
    const std::string week = at_close ? "2024-03-14" : "2024-03-07";
    DB& db = open();
    block(week);
    EXPECT_FALSE(db.Write({{5, T(week + "T10:00:10Z"), 1}}));
    unblock(week);
    EXPECT_TRUE(at_close ? db.Close() : db.Checkpoint());
    EXPECT_EQ(rollupRows(kM1, week, 5), (std::vector<Bucket>{{T(week + "T10:00:00Z"), 1, 1, 1, 1}}))
        << (at_close ? "close" : "checkpoint");
  }
}

// When the partition is still blocked at shutdown, Close must report the loss instead of hiding
// it, and the work must survive in the journal until the next start.
TEST_F(FailingRollupTest, CloseReportsRollupsItCouldNotWrite) {
  DB& db = open();
  block();
  EXPECT_FALSE(db.Write({{5, T("2024-03-07T10:00:10Z"), 1}}));
  Status st = db.Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "tsdb: 1 rollup spans were not written (kept for the next start): "))
      << st.error().text();
  EXPECT_FALSE(db.Close());  // the first result again

  // The journal kept them: the next start rebuilds them from raw before any write.
  unblock();
  open();
  EXPECT_TRUE(waitForLine("rebuilding the rollups of 1 spans from raw"));
  EXPECT_TRUE(db_->Close());
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 1, 1, 1}}));
  // With the span rebuilt and the store closed without error, nothing is owed any more and the
  // journal is gone.
  EXPECT_FALSE(exists(dir_ + "/rollups/journal"));
}

// Covers what a restart must preserve: stored rows, recognition of repeated samples, and file
// permissions. The modes are widened while the store is closed, so the narrowing to 0640 can come
// only from the second open.
TEST_F(WriterTest, ReopenKeepsAppending) {
  open();
  write({{5, T("2024-03-07T10:00:10Z"), 1}, {6, T("2024-03-07T10:00:10Z"), 10}});
  ASSERT_TRUE(db_->Close());
  chmod(path(kRaw, "2024-03-07").c_str(), 0666);
  touch(dir_ + "/metrics/old-layout.db");  // any database file, whatever its name
  chmod((dir_ + "/metrics/old-layout.db").c_str(), 0664);

  DB& db = open();
  for (const std::string& p : {path(kRaw, "2024-03-07"), dir_ + "/metrics/old-layout.db"}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << p;  // narrowed again at open
  }
  // One sample is new and one repeats a row from before the restart. The count becomes 2, not 3,
  // so the repeat has to be recognised from what is on disk.
  write({{5, T("2024-03-07T10:00:50Z"), 3}, {5, T("2024-03-07T10:00:10Z"), 1}});
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 3, 2, 2}}));
  EXPECT_EQ(rawRows("2024-03-07", 5).size(), 2u);
  // Moves the clock past the queried minute before asking for the range 10:00 to 10:01 in steps of
  // 60000 ms.
  clock_.SetMS(T("2024-03-07T10:05:00Z"));
  int64_t ids[] = {5, 6};
  Result<RangeResult> r =
      db.Range(ids, T("2024-03-07T10:00:00Z"), T("2024-03-07T10:01:00Z"), 60000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->series[5], (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 3, 2, 2}}));
  // Series 6 was written only before the restart and must still be found.
  EXPECT_EQ(r->series[6], (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 10, 10, 10, 1}}));
}

// Batches that mix new samples, samples stored again with their value and replaced values, over
// a midnight and from several writers at once: every rollup bucket ends up holding exactly what
// raw holds.
TEST_F(WriterTest, RollupsAlwaysAgreeWithRaw) {
  DB& db = open();
  const int64_t base = T("2024-03-07T23:50:00Z");
  std::vector<std::jthread> writers;
  writers.reserve(4);
  for (int64_t w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t round = 0; round < 30; ++round) {
        std::vector<Sample> batch;
        // The slot number, taken modulo 120, times 10 seconds covers 23:50:00 to 00:09:50. For
        // example, id 2, round 1, writer 1 gives slot 14 + 13 + 1 = 28, which is 23:54:40. Ids
        // differ within a batch, so collisions arise between batches only.
        for (int64_t id = 1; id <= 150; ++id) {
          // Times repeat across rounds and writers; values repeat for some, change for others.
          const int64_t ts = base + ((id * 7 + round * 13 + w) % 120) * 10000;
          // For id 2 in round 1 the sum 3 is divisible by 3, so the value is 1.0 for every writer.
          // Otherwise it depends on round and writer, and a collision may replace the stored
          // value.
          const double v = (id + round) % 3 == 0 ? 1.0 : static_cast<double>(round * w + id);
          batch.push_back({id, ts, v});
        }
        Status st = db.Write(std::move(batch));
        EXPECT_TRUE(st) << st.error().text();
      }
    });
  }
  // Destroying a jthread joins it, so all writes have been answered before the store is closed.
  writers.clear();
  ASSERT_TRUE(db.Close());
  EXPECT_EQ(kTiers[kRaw].existingKeys(dir_).value().size(), 2u);  // both sides of midnight
  // Which writer wins a collision depends on timing, so there are no fixed values to expect; the
  // rollups are compared with whatever raw ended up holding.
  EXPECT_EQ(RollupMismatches(dir_), std::vector<std::string>{});
}

// What a kill between the raw commit and the rollup commits leaves: raw rows that no rollup
// counts, and the journal naming them.
class CrashTest : public WriterTest {
 protected:
  // Inserts straight into the raw file, past the writer, so no rollup learns of the rows. The
  // partition and its table must already exist, hence the write and Close that come before it in
  // the test.
  void addRawBehindTheStore(std::string_view day, const std::vector<Sample>& s) {
    Result<sqlite::Conn> c = sqlite::Conn::Open(path(kRaw, day));
    ASSERT_TRUE(c) << c.error().text();
    for (const Sample& x : s) {
      ASSERT_TRUE(c->Exec("INSERT INTO metric_sample (series_id, ts, value) VALUES (?, ?, ?)",
                          x.series_id, x.ts, x.value));
    }
  }
  // Appends, creating the file if there is none. The stream is a temporary, so the text is flushed
  // and the file closed before the next statement runs.
  void journal(std::string_view lines) {
    std::ofstream(dir_ + "/rollups/journal", std::ios::app) << lines;
  }
};

TEST_F(CrashTest, TheJournalRebuildsRollupsFromRawAtOpen) {
  open();
  write({{5, T("2024-03-07T10:00:10Z"), 1}, {6, T("2024-03-07T10:00:10Z"), 4}});
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE(exists(dir_ + "/rollups/journal"));  // a clean close leaves none

  // Two samples join buckets that already exist; the third belongs to a series and a minute that
  // no rollup has seen.
  const std::vector<Sample> lost = {{5, T("2024-03-07T10:00:50Z"), 3},
                                    {6, T("2024-03-07T10:00:50Z"), 8},
                                    {7, T("2024-03-07T10:59:50Z"), 2}};
  addRawBehindTheStore("2024-03-07", lost);
  EXPECT_NE(RollupMismatches(dir_), std::vector<std::string>{});  // what the crash leaves
  // The entry spans series 5 to 7 and the times of the lost samples. The torn tail has too few
  // fields and no line end; it must be skipped without spoiling the good line, which is why one
  // span is reported below.
  journal(fmt::format("5 7 {} {}\n", T("2024-03-07T10:00:50Z"), T("2024-03-07T10:59:50Z")) +
          "9 9 12");  // a line torn by the kill

  open();
  EXPECT_TRUE(waitForLine("rebuilding the rollups of 1 spans from raw after an unclean stop"));
  // The agent retries the push that got no answer: it is counted once.
  write(lost);
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(RollupMismatches(dir_), std::vector<std::string>{});
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 3, 2, 2}}));
  EXPECT_FALSE(exists(dir_ + "/rollups/journal"));
}

// Rebuilding from a raw day that is past its retention could replace a right bucket with one made
// from leftovers, so such a journal entry must leave the rollups alone.
TEST_F(CrashTest, ARawDayThePruneWouldDeleteIsNotTrusted) {
  Options o = options();
  o.retention_raw_days = 1;
  open(o);
  write({{5, T("2024-03-07T10:00:10Z"), 1}, {5, T("2024-03-07T10:00:20Z"), 2}});
  ASSERT_TRUE(db_->Close());
  // Two days on, the raw day is past its retention: what raw holds of it is no longer whole.
  {
    // Deletes one of the two rows to imitate a day partly gone. The inner scope closes this
    // connection before the store opens the file again.
    Result<sqlite::Conn> c = sqlite::Conn::Open(path(kRaw, "2024-03-07"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Exec("DELETE FROM metric_sample WHERE ts = ?", T("2024-03-07T10:00:10Z")));
  }
  journal(fmt::format("5 5 {} {}\n", T("2024-03-07T10:00:10Z"), T("2024-03-07T10:00:20Z")));
  // The clock has to move before open(), since that is when the journal is worked through.
  clock_.SetMS(T("2024-03-09T12:00:00Z"));
  open(o);
  ASSERT_TRUE(db_->Close());
  // The bucket still counts both samples. A rebuild from the remaining row would have given 2, 2,
  // 2 and a count of 1.
  EXPECT_EQ(rollupRows(kM1, "2024-03-07", 5),
            (std::vector<Bucket>{{T("2024-03-07T10:00:00Z"), 1, 2, 1.5, 2}}));
}

}  // namespace
}  // namespace quillfern::tsdb
