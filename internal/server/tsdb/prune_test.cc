/*
 * Checks which partition files a prune deletes, to the millisecond, and what it logs, leaves alone
 * or reports as an error. Most tests place empty files by hand, set the fixture's clock and call
 * Prune; those about cached handles go through Write and Latest so that real databases are open
 * when their files go. Changing the retention between calls makes one period writable, then
 * expired, then writable again. The rest cover the background loop, which prunes before its first
 * wait, and the per-tier statistics.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/server/tsdb/fixture_test.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {
namespace {

// Indexes into kTiers, which is also the order in which Stats lists the tiers.
constexpr int kM1 = 1, kM5 = 2, kH1 = 3;

// pruneNow judges a partition by the span of its key, so empty files are enough here. prune()
// turns an error into a recorded failure and -1, a count no test expects.
class PruneTest : public TsdbTest {
 protected:
  // An empty partition file with companions, as the writer leaves it.
  void place(int tier, std::string_view key, bool companions = true) {
    std::string p = path(tier, key);
    ASSERT_TRUE(makeDirs(p.substr(0, p.find_last_of('/'))));
    touch(p);
    if (companions) {
      touch(p + "-wal");
      touch(p + "-shm");
    }
  }
  std::vector<std::string> keys(int tier) { return kTiers[tier].existingKeys(dir_).value(); }
  int prune() {
    Result<int> n = db_->Prune();
    EXPECT_TRUE(n) << (n ? "" : n.error().text());
    return n ? *n : -1;
  }
};

TEST_F(PruneTest, RawPartitionGoesOnceItsDayIsARetentionBehind) {
  open();
  place(kRaw, "2024-03-01");
  place(kRaw, "2024-03-02", false);  // no companions: no error either
  // Seven days back from here is 2024-03-01T23:59:59.999Z, still inside the older partition's day,
  // so it stays.
  clock_.SetMS(T("2024-03-08T23:59:59.999Z"));
  EXPECT_EQ(prune(), 0);
  EXPECT_EQ(keys(kRaw), (std::vector<std::string>{"2024-03-01", "2024-03-02"}));
  EXPECT_TRUE(lines().empty());

  // One millisecond later the cutoff is 2024-03-02T00:00:00Z, the end of that day, and the whole
  // file may go.
  clock_.SetMS(T("2024-03-09T00:00:00Z"));
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(keys(kRaw), std::vector<std::string>{"2024-03-02"});
  EXPECT_FALSE(exists(path(kRaw, "2024-03-01") + "-wal"));
  EXPECT_FALSE(exists(path(kRaw, "2024-03-01") + "-shm"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{"tsdb: dropped raw partition 2024-03-01 (retention 7d)"});

  // Now the partition without companions is due; the missing -wal and -shm must not make the prune
  // fail.
  clock_.SetMS(T("2024-03-10T00:00:00Z"));
  EXPECT_EQ(prune(), 1);
  EXPECT_TRUE(keys(kRaw).empty());
}

TEST_F(PruneTest, WeeklyPartitionGoesWhenItsWeekIsARetentionBehind) {
  open();
  place(kM1, "2024-02-01");
  place(kM1, "2024-02-08");
  // The week of 2024-02-01 ends as 8 February begins. Thirty days before this moment is the last
  // millisecond of 7 February, so the week is still needed; at midnight it is not.
  clock_.SetMS(T("2024-03-08T23:59:59.999Z"));
  EXPECT_EQ(prune(), 0);
  clock_.SetMS(T("2024-03-09T00:00:00Z"));
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(keys(kM1), std::vector<std::string>{"2024-02-08"});
}

TEST_F(PruneTest, ADisabledTierKeepsOnlyTheCurrentPeriod) {
  open();
  for (const char* k : {"2023-11-01", "2023-12-01", "2024-01-01", "2024-02-01", "2024-03-01"}) {
    place(kM5, k);
  }
  // Zero days disables the 5m tier, leaving only the month that contains now. With 90 days the
  // cutoff would be 2023-12-08 and only the November partition would go.
  db_->SetRetention(7, 30, 0, 730);
  EXPECT_EQ(prune(), 4);
  EXPECT_EQ(keys(kM5), std::vector<std::string>{"2024-03-01"});
}

TEST_F(PruneTest, WhatThePruneLeavesAlone) {
  open();
  place(kRaw, "2024-03-07");  // today
  place(kH1, "2023-01-01");   // a year whose end is less than 730 days ago
  std::string d = dir_ + "/metrics/";
  // None of these four counts as a partition: a name without a date, a date without leading zeros,
  // a directory, and a companion without its main file. The dated ones are from 2020, so it is not
  // their age that spares them.
  touch(d + "notes.txt");
  touch(d + "2020-1-1.db");
  std::filesystem::create_directory(d + "2020-01-01.db");
  touch(d + "2020-01-02.db-wal");
  EXPECT_EQ(prune(), 0);
  EXPECT_TRUE(exists(d + "notes.txt"));
  EXPECT_TRUE(exists(d + "2020-1-1.db"));
  EXPECT_TRUE(exists(d + "2020-01-01.db"));
  EXPECT_TRUE(exists(d + "2020-01-02.db-wal"));
  EXPECT_EQ(keys(kRaw), std::vector<std::string>{"2024-03-07"});
  EXPECT_EQ(keys(kH1), std::vector<std::string>{"2023-01-01"});
}

TEST_F(PruneTest, AWriteAfterThePruneLandsInANewFile) {
  open();
  const int64_t old = T("2024-02-27T12:00:00Z");  // 9 days back
  // Raw must keep at least nine days here, or the write below would make no raw partition at all.
  db_->SetRetention(30, 30, 90, 730);
  ASSERT_TRUE(db_->Write({{1, old, 1}}));  // its write handle stays open
  db_->SetRetention(7, 30, 90, 730);       // raw has expired
  EXPECT_EQ(prune(), 1);
  EXPECT_FALSE(exists(path(kRaw, "2024-02-27")));
  // Raised again so that the period is writable once more. Had pruneNow left the old handle in
  // wcache_, this write would go to the unlinked file and vanish with it.
  db_->SetRetention(30, 30, 90, 730);
  ASSERT_TRUE(db_->Write({{1, old + 1000, 2}}));
  // Not written into the deleted file through a stale handle: the new file holds the sample.
  EXPECT_EQ(rawRows("2024-02-27", 1), (std::vector<std::pair<int64_t, double>>{{old + 1000, 2}}));
}

TEST_F(PruneTest, AReadHandleOfAPrunedPartitionIsNotReused) {
  open();
  clock_.SetMS(T("2024-03-09T00:00:00Z"));
  db_->SetRetention(30, 30, 90, 730);
  ASSERT_TRUE(db_->Write({{1, T("2024-03-01T12:00:00Z"), 1}}));
  int64_t ids[] = {1};
  // Latest acquires the partition through rcache_, which leaves an idle handle on the file that
  // the prune is about to delete.
  Result<std::map<int64_t, Bucket>> l = db_->Latest(ids, T("2024-03-01T00:00:00Z"), clock_.NowMS());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u);  // the read handle is now cached
  db_->SetRetention(7, 30, 90, 730);
  EXPECT_EQ(prune(), 1);
  db_->SetRetention(30, 30, 90, 730);
  ASSERT_TRUE(db_->Write({{1, T("2024-03-01T13:00:00Z"), 2}}));
  l = db_->Latest(ids, T("2024-03-01T00:00:00Z"), clock_.NowMS());
  ASSERT_TRUE(l);
  // The deleted file's sample at 12:00 must not appear; only the one written to the new file at
  // 13:00 does, as a bucket of one sample with equal lo, hi and av.
  EXPECT_EQ(l->at(1), (Bucket{T("2024-03-01T13:00:00Z"), 2, 2, 2, 1}));
}

// A sample in a period that retention has dropped makes no partition of that tier; the tiers
// that keep its period count it, and the write succeeds.
TEST_F(PruneTest, SamplesPastRetentionMakeNoPartition) {
  open();  // now 2024-03-07T12:00Z; raw 7 days, 1m 30, 5m 90, 1h 730
  const int64_t nine_days = T("2024-02-27T12:00:00Z");
  const int64_t y1971 = T("1971-01-01T00:00:00Z");
  // The first sample is too old for raw only, the two from 1971 for every tier. None of them makes
  // the write fail.
  ASSERT_TRUE(db_->Write({{1, nine_days, 4}, {1, y1971, 5}, {2, y1971 + 86'400'000, 6}}));
  EXPECT_EQ(keys(kRaw), std::vector<std::string>{});
  EXPECT_EQ(keys(kM1), std::vector<std::string>{"2024-02-22"});
  EXPECT_EQ(keys(kM5), std::vector<std::string>{"2024-02-01"});
  EXPECT_EQ(keys(kH1), std::vector<std::string>{"2024-01-01"});
  std::vector<Bucket> m1 = rollupRows(kM1, "2024-02-22", 1);
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_EQ(m1[0], (Bucket{nine_days, 4, 4, 4, 1}));
  // Write and prune agree on where retention ends: nothing just written is already due for
  // deletion.
  EXPECT_EQ(prune(), 0);
}

TEST_F(PruneTest, BackgroundPrunesAtOnceAndLogs) {
  open();
  for (const char* k : {"2024-02-01", "2024-02-02", "2024-02-03"}) place(kRaw, k);
  std::jthread bg([&](std::stop_token st) { db_->RunBackground(st); });
  ASSERT_TRUE(waitForLine("tsdb: pruned 3 expired partitions"));
  // The stop request also wakes the loop from its hourly wait, so the join returns promptly.
  bg.request_stop();
  bg.join();
  // Partitions go in key order, each logged as it is dropped, and the total follows once the pass
  // is done.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "tsdb: dropped raw partition 2024-02-01 (retention 7d)",
                         "tsdb: dropped raw partition 2024-02-02 (retention 7d)",
                         "tsdb: dropped raw partition 2024-02-03 (retention 7d)",
                         "tsdb: pruned 3 expired partitions",
                     }));
}

TEST_F(PruneTest, BackgroundStopsAtOnceWhenNothingIsDue) {
  open();
  std::jthread bg([&](std::stop_token st) { db_->RunBackground(st); });
  // The stop may arrive before, during or after the first prune. Nothing is logged in any of these
  // cases, since a prune that fails after a stop request is kept quiet.
  bg.request_stop();
  bg.join();  // returns without waiting for the hour
  EXPECT_TRUE(lines().empty());
}

TEST_F(PruneTest, ARemoveFailureIsReported) {
  open();
  place(kRaw, "2024-02-01");
  std::string wal = path(kRaw, "2024-02-01") + "-wal";
  std::filesystem::remove(wal);
  std::filesystem::create_directory(wal);
  touch(wal + "/x");  // a non-empty directory cannot be unlinked
  // Called directly because the prune() helper treats an error as a test failure.
  Result<int> n = db_->Prune();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().text().starts_with("tsdb: remove " + wal + ": ")) << n.error().text();
  EXPECT_FALSE(exists(path(kRaw, "2024-02-01")));  // deleted before the failure
}

TEST_F(PruneTest, Stats) {
  open();
  // A tier whose directory is missing must count as empty, not as an error. The write further down
  // has to make the directories again.
  std::filesystem::remove_all(dir_ + "/rollups");
  Result<std::vector<TierStat>> s = db_->Stats();
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->size(), 4u);
  for (const TierStat& t : *s) {
    EXPECT_EQ(t.files, 0) << t.tier;
    EXPECT_EQ(t.bytes, 0) << t.tier;
    EXPECT_TRUE(t.oldest.empty() && t.newest.empty()) << t.tier;
  }
  EXPECT_EQ((*s)[3].tier, "1h");
  EXPECT_EQ((*s)[3].retention_days, 730);

  ASSERT_TRUE(db_->Write({{1, T("2024-03-06T12:00:00Z"), 1}, {1, T("2024-03-07T12:00:00Z"), 2}}));
  s = db_->Stats();
  ASSERT_TRUE(s);
  const TierStat& raw = (*s)[0];
  EXPECT_EQ(raw.tier, "raw");
  EXPECT_EQ(raw.files, 2);
  EXPECT_EQ(raw.oldest, "2024-03-06");
  EXPECT_EQ(raw.newest, "2024-03-07");
  std::string p = path(kRaw, "2024-03-06");
  // Under write-ahead logging recent rows may still be in the -wal file, so a partition's size
  // includes its companions.
  EXPECT_EQ(raw.bytes, fileSize(p) + fileSize(p + "-wal") + fileSize(p + "-shm") +
                           fileSize(path(kRaw, "2024-03-07")) +
                           fileSize(path(kRaw, "2024-03-07") + "-wal") +
                           fileSize(path(kRaw, "2024-03-07") + "-shm"));
  EXPECT_EQ((*s)[1].files, 2);  // weeks of 29 February and 7 March
  // Both samples fall in March, so they share one monthly partition.
  EXPECT_EQ((*s)[2].files, 1);
}

}  // namespace
}  // namespace quillfern::tsdb
