/*
 * Runs the fill against throwaway data directories and checks the partition files it leaves on
 * disk. The fixture plays the parts around the fill: it can store samples through the real store
 * beforehand, damage a partition with plain SQL, and read rows back for comparison. A test usually
 * fills, then passes the directory to CheckRollups, which recomputes the rollups from raw, and
 * compares the number of buckets with one worked out by hand. The store and the fill take turns on
 * the same files, so the helpers close their connections before the next step. The last test needs
 * no files and checks the value function alone.
 */
#include "bench/common/fill.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/tsdb/partition.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::bench {
namespace {

// "2024-03-07T06:00:00Z" in Unix ms.
int64_t T(std::string_view s) {
  // The fields sit at fixed offsets: the date in 0 to 9, hours at 11, minutes at 14, seconds at
  // 17. The check is an EXPECT because an ASSERT returns without a value and so cannot be used in
  // a function that returns one.
  Result<int64_t> day = tsdb::parseDateKey(s.substr(0, 10));
  EXPECT_TRUE(day) << s;
  auto num = [&](size_t at) { return std::stoll(std::string(s.substr(at, 2))); };
  return (day ? *day : 0) + num(11) * 3'600'000 + num(14) * 60'000 + num(17) * 1000;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty root
// directory.
class FillTest : public ::testing::Test {
 protected:
  FillTest() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-fill-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Only named here, not created. The data directory lies one level below the root so that a
    // test can delete it and keep what is beside it, such as the template cache.
    dir_ = root_ + "/data";
  }
  ~FillTest() override { std::filesystem::remove_all(root_); }

  FillOptions options(int64_t end, int hours) {
    FillOptions o;
    o.data_dir = dir_;
    // Out of order and with 2 given twice, so every fill made from these options also tests
    // sorting and deduplication. The expected counts are therefore multiples of three series, not
    // four.
    o.series = {3, 1, 2, 2};
    o.end_ms = end;
    o.hours = hours;
    return o;
  }

  // Writes samples through the store, as a server would have before the fill; its clock is a
  // day after them, within every retention.
  void write(std::vector<tsdb::Sample> samples) {
    // Declared before the store, which holds a pointer to it, so that it is destroyed after the
    // store.
    FakeClock clock(FakeClock::FromMS(T("2024-03-08T00:00:00Z")));
    tsdb::Options o;
    o.dir = dir_;
    o.clock = &clock;
    o.log = [](std::string_view) {};
    Result<std::unique_ptr<tsdb::DB>> db = tsdb::DB::Open(std::move(o));
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Write(std::move(samples)));
    // The fill requires that nothing has the partitions open, so the store must be closed before
    // this returns.
    ASSERT_TRUE((*db)->Close());
  }

  // Gives -1 when the partition cannot be opened or queried, a value no real count can equal, so a
  // failure shows up in the caller's comparison.
  int64_t count(int tier, const std::string& key, const std::string& where = "") {
    const tsdb::Tier& t = tsdb::kTiers[static_cast<size_t>(tier)];
    Result<sqlite::Conn> c = tsdb::openPartition(t.path(dir_, key), false);
    if (!c) return -1;
    Result<int64_t> n = c->QueryValue<int64_t>(
        fmt::format("SELECT COUNT(*) FROM {}{}", t.table, where.empty() ? "" : " WHERE " + where));
    return n ? *n : -1;
  }

  // Every row of every partition file, tier by tier, in key order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const tsdb::Tier& t : tsdb::kTiers) {
      for (const std::string& key : t.existingKeys(dir_).value_or(std::vector<std::string>{})) {
        Result<sqlite::Conn> c = tsdb::openPartition(t.path(dir_, key), false);
        EXPECT_TRUE(c) << key;
        if (!c) continue;
        const std::string cols =
            t.isRaw() ? "series_id, ts, value" : "series_id, bucket_ts, lo, hi, av, n";
        // Sorting by series and time makes two snapshots comparable whatever order the rows were
        // inserted in. The tier name and key in front make a row that lands in the wrong partition
        // count as a difference.
        EXPECT_TRUE(c->Query(fmt::format("SELECT {} FROM {} ORDER BY 1, 2", cols, t.table),
                             [&](const sqlite::Stmt& r) {
                               std::string row = fmt::format("{} {}", t.name, key);
                               for (int i = 0; i < (t.isRaw() ? 3 : 6); ++i) row += " " + r.Text(i);
                               out.push_back(std::move(row));
                             }));
      }
    }
    return out;
  }

  // Runs one statement on a partition file, as a fault in the store would have written it.
  void exec(int tier, const std::string& key, const std::string& sql) {
    Result<sqlite::Conn> c =
        tsdb::openPartition(tsdb::kTiers[static_cast<size_t>(tier)].path(dir_, key), true);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->ExecScript(sql)) << sql;
    ASSERT_TRUE(c->Close());
  }

  // The bucket count is the total over the three rollup tiers and series 1 to 3. It is checked as
  // well because zero mismatches would also be the result if nothing had been compared.
  void expectConsistent(int64_t from, int64_t to, int buckets) {
    const std::vector<int64_t> ids = {1, 2, 3};
    Result<RollupCheck> check = CheckRollups(dir_, ids, from, to);
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_EQ(check->mismatches, 0) << (check->examples.empty() ? "" : check->examples[0]);
    EXPECT_EQ(check->buckets, buckets);
  }

  std::string root_;
  std::string dir_;
};

TEST_F(FillTest, WritesHoursOfSamplesWithRollupsThatMatchThem) {
  const int64_t end = T("2024-03-07T06:00:00Z");
  Result<FillReport> r = Fill(options(end, 1));
  ASSERT_TRUE(r) << r.error().text();
  // One hour at a sample every 10 s is 360 raw rows per series, which roll up into 60 one-minute,
  // 12 five-minute and 1 one-hour rows.
  EXPECT_EQ(r->tiers[0].rows, 3 * 360);
  EXPECT_EQ(r->tiers[1].rows, 3 * 60);
  EXPECT_EQ(r->tiers[2].rows, 3 * 12);
  EXPECT_EQ(r->tiers[3].rows, 3);
  EXPECT_EQ(count(0, "2024-03-07"), 3 * 360);
  // The range is half open: the samples run from end - 3600 s to end - 10 s, and none lies at end
  // itself.
  EXPECT_EQ(count(0, "2024-03-07", fmt::format("ts < {} OR ts >= {}", end - 3'600'000, end)), 0);
  EXPECT_EQ(r->bytes, PartitionBytes(dir_).total());
  expectConsistent(end - 3'600'000, end, 3 * (60 + 12 + 1));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.fill-staging"));
}

TEST_F(FillTest, FilledPartitionsKeepTheStoreSettings) {
  ASSERT_TRUE(Fill(options(T("2024-03-07T06:00:00Z"), 1)));
  for (const tsdb::Tier& t : tsdb::kTiers) {
    Result<std::vector<std::string>> keys = t.existingKeys(dir_);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u) << t.name;
    // Opened as a plain SQLite database. WAL mode, page size and auto-vacuum are recorded in the
    // file, so a new connection reports what the fill left there.
    Result<sqlite::Conn> c = sqlite::Conn::Open(t.path(dir_, keys->front()));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->QueryValue<std::string>("PRAGMA journal_mode"), "wal") << t.name;
    EXPECT_EQ(c->QueryValue<int64_t>("PRAGMA page_size"), 8192) << t.name;
    EXPECT_EQ(c->QueryValue<int64_t>("PRAGMA auto_vacuum"), 0) << t.name;
  }
}

TEST_F(FillTest, SplitsTheRangeAtEveryPartitionBoundary) {
  struct {
    const char* end;
    std::vector<std::vector<std::string>> keys;  // raw, 1m, 5m, 1h
  } cases[] = {
      // A UTC midnight that begins a Thursday: a new day and a new week.
      {"2025-01-02T01:00:00Z",
       {{"2025-01-01", "2025-01-02"},
        {"2024-12-26", "2025-01-02"},
        {"2025-01-01"},
        {"2025-01-01"}}},
      // New Year on a Wednesday: a new day, month and year in the same week.
      {"2025-01-01T01:00:00Z",
       {{"2024-12-31", "2025-01-01"},
        {"2024-12-26"},
        {"2024-12-01", "2025-01-01"},
        {"2024-01-01", "2025-01-01"}}},
  };
  for (const auto& c : cases) {
    // Partitions left by the previous case would otherwise turn up in existingKeys.
    std::filesystem::remove_all(dir_);
    const int64_t end = T(c.end);
    Result<FillReport> r = Fill(options(end, 2));
    ASSERT_TRUE(r) << r.error().text();
    for (size_t i = 0; i < tsdb::kTiers.size(); ++i) {
      // The keys are checked twice, as the fill reports them and as they are found on disk, so
      // neither an unreported file nor a missing one passes.
      EXPECT_EQ(r->tiers[i].keys, c.keys[i]) << c.end << " " << tsdb::kTiers[i].name;
      EXPECT_EQ(tsdb::kTiers[i].existingKeys(dir_).value(), c.keys[i]) << c.end;
    }
    // One hour on each side of the boundary.
    EXPECT_EQ(count(0, c.keys[0][0]), 3 * 360) << c.end;
    EXPECT_EQ(count(0, c.keys[0][1]), 3 * 360) << c.end;
    expectConsistent(end - 7'200'000, end, 3 * (120 + 24 + 2));
  }
}

TEST_F(FillTest, KeepsRowsStoredBeforeAndMergesTheBucketsTheyShare) {
  // The fill ends in the middle of a minute that the store has samples of already.
  const int64_t end = T("2024-03-07T06:00:30Z");
  // The last filled sample is at 06:00:20, so the one stored at 06:00:30 is no conflict but shares
  // its minute. For series 1 the 06:00 minute must merge three filled samples with two stored
  // ones, giving n = 5. Series 9 is not in the fill at all and must still survive.
  write({{1, end, 7.5}, {1, end + 10'000, 90.25}, {2, end + 3'600'000, 1}, {9, end, 4}});
  Result<FillReport> r = Fill(options(end, 1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->tiers[0].kept, 4);
  EXPECT_EQ(count(0, "2024-03-07"), 3 * 360 + 4);
  EXPECT_EQ(count(0, "2024-03-07", "series_id = 9"), 1);
  // Two hours of buckets: 06:00 to 07:00 holds the stored samples, 05:00 to 06:00 the fill's.
  const int64_t from = T("2024-03-07T05:00:00Z");
  const int64_t to = T("2024-03-07T07:00:00Z");
  Result<RollupCheck> check = CheckRollups(dir_, std::vector<int64_t>{1, 2, 3}, from, to);
  ASSERT_TRUE(check) << check.error().text();
  EXPECT_EQ(check->mismatches, 0) << (check->examples.empty() ? "" : check->examples[0]);
  // The store keeps working on the filled files.
  write({{1, end + 20'000, 3}});
  // The fill starts at 05:00:30, so each series has the minutes 05:00 to 06:00, which is 61, then
  // 13 five-minute buckets and 2 hours. The new sample at 06:00:50 falls into an existing bucket
  // and adds none.
  expectConsistent(from, to, 3 * (61 + 13 + 2));
}

TEST_F(FillTest, RefusesASampleStoredInsideTheRangeAndLeavesThePartitions) {
  const int64_t end = T("2024-03-07T06:00:00Z");
  // The sample of series 2 is exactly at k = 6 of the fill's times and causes the refusal. The one
  // of series 1 lies after the range and would be acceptable by itself.
  write({{2, end - 60'000, 5}, {1, end + 10'000, 6}});
  const std::vector<std::string> before = rows();
  Result<FillReport> r = Fill(options(end, 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("series 2 at"), std::string::npos) << r.error().text();
  // Only raw meets the conflict; the other tiers, staged without error, are not swapped in.
  EXPECT_EQ(rows(), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.fill-staging"));
}

TEST_F(FillTest, CheckRollupsFindsRowsThatDisagreeWithRaw) {
  const int64_t end = T("2024-03-07T06:00:00Z");
  const int64_t from = end - 3'600'000;
  // Each case is one statement that breaks the agreement between raw and rollups in a single
  // partition. The key must suit the tier: for this March hour the 5m file is named after the
  // month and the 1h file after the year.
  struct {
    const char* what;
    int tier;
    std::string key;
    std::string sql;
  } cases[] = {
      {"a count one too high", 1, "2024-03-07",
       fmt::format("UPDATE metric_1m SET n = n + 1 WHERE series_id = 1 AND bucket_ts = {}",
                   from + 360'000)},
      {"a low above the samples", 2, "2024-03-01",
       fmt::format("UPDATE metric_5m SET lo = lo + 0.125 WHERE series_id = 2 AND bucket_ts = {}",
                   from + 600'000)},
      {"a mean off", 3, "2024-01-01", "UPDATE metric_1h SET av = av + 0.01 WHERE series_id = 2"},
      {"a missing bucket", 1, "2024-03-07",
       fmt::format("DELETE FROM metric_1m WHERE series_id = 3 AND bucket_ts = {}",
                   from + 1'800'000)},
      {"a bucket without samples", 0, "2024-03-07",
       fmt::format("DELETE FROM metric_sample WHERE series_id = 3 AND ts < {}", from + 60'000)},
      {"a raw sample changed", 0, "2024-03-07",
       fmt::format("UPDATE metric_sample SET value = value + 1000 WHERE series_id = 1 AND ts = {}",
                   from + 10'000)},
  };
  for (const auto& c : cases) {
    // A new fill per case leaves the case's own damage as the only possible source of mismatches.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(Fill(options(end, 1)));
    exec(c.tier, c.key, c.sql);
    Result<RollupCheck> check = CheckRollups(dir_, std::vector<int64_t>{1, 2, 3}, from, end);
    ASSERT_TRUE(check) << check.error().text();
    // A lower bound, because damage to raw shows in several tiers. Deleting the first minute of
    // series 3 orphans a 1m row and also leaves the 5m row with 24 samples for n = 30 and the 1h
    // row with 354 for n = 360.
    EXPECT_GE(check->mismatches, 1) << c.what;
    EXPECT_FALSE(check->examples.empty()) << c.what;
  }
}

TEST_F(FillTest, ACachedTemplateGivesTheSameRows) {
  const int64_t end = T("2024-03-07T06:00:00Z");
  FillOptions o = options(end, 1);
  o.cache_dir = root_ + "/cache";
  o.cache_label = "test";
  Result<FillReport> first = Fill(o);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->from_cache);
  const std::vector<std::string> want = rows();
  // 433 rows for each of three series, 1299 in all; this keeps the later comparison from passing
  // on two empty lists.
  ASSERT_EQ(want.size(), 3u * (360 + 60 + 12 + 1));

  // Removes the data but not the cache, which lies beside it under the root, so the second fill
  // has to take its rows from the template.
  std::filesystem::remove_all(dir_);
  Result<FillReport> second = Fill(o);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(second->cache_path, first->cache_path);
  for (size_t i = 0; i < tsdb::kTiers.size(); ++i) {
    EXPECT_EQ(second->tiers[i].rows, first->tiers[i].rows) << tsdb::kTiers[i].name;
  }
  EXPECT_EQ(rows(), want);

  // Rows stored before are carried over a copied template as over a written one.
  std::filesystem::remove_all(dir_);
  write({{1, end, 7.5}});
  Result<FillReport> third = Fill(o);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->from_cache);
  EXPECT_EQ(third->tiers[0].kept, 1);
  EXPECT_EQ(count(0, "2024-03-07"), 3 * 360 + 1);
  // Series 1 has one bucket more in every tier: the one of the stored sample.
  expectConsistent(end - 3'600'000, end + 3'600'000, (61 + 60 + 60) + (13 + 12 + 12) + (2 + 1 + 1));

  // Another range is another template.
  o.end_ms += 3'600'000;
  std::filesystem::remove_all(dir_);
  Result<FillReport> fourth = Fill(o);
  ASSERT_TRUE(fourth) << fourth.error().text();
  EXPECT_FALSE(fourth->from_cache);
  // Label, hours and series are unchanged, so only the digest of the range can tell the two names
  // apart.
  EXPECT_NE(fourth->cache_path, first->cache_path);
}

TEST(FillValueTest, IsInEighthsAndDependsOnSeriesAndTime) {
  EXPECT_EQ(FillValue(5, 1000), FillValue(5, 1000));
  int differ = 0;
  for (int64_t t = 0; t < 100; ++t) {
    const double v = FillValue(7, t * 10'000);
    // The cast drops any fraction left after multiplying by 8: 12.375 gives 99 and passes, while
    // 12.3 gives 98.4, is cut to 98 and fails.
    EXPECT_EQ(v * 8, static_cast<double>(static_cast<int64_t>(v * 8)));
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 128);
    if (v != FillValue(8, t * 10'000)) ++differ;
  }
  // Two series may coincide by chance at some times, so up to nine equal values in a hundred are
  // tolerated.
  EXPECT_GT(differ, 90);
}

}  // namespace
}  // namespace quillfern::bench
