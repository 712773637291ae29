/*
 * Pins down what the store answers to range reads and latest-value reads, from the choice of
 * bucket width to the merged numbers. The first tests call the width and JSON functions alone; the
 * later ones share a fixture that opens a store at a fixed time, so that samples can be written
 * and the buckets read back compared exactly. Expected buckets are written as start, lowest,
 * highest, mean and count, in that order. Times are Unix milliseconds, so widths and hints such as
 * 300000 are milliseconds too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "internal/server/tsdb/fixture_test.h"
#include "internal/server/tsdb/tsdb.h"

namespace quillfern::tsdb {
namespace {

constexpr int64_t kHour = 3600000;

// A width goes up to the next permitted step, never down: 10001 becomes 15000, while 10000 stays.
// Zero and negative widths give the smallest step, and widths above a day are held at 86400000.
TEST(BucketTest, SnapAndBucketFor) {
  struct {
    int64_t width;
    int64_t want;
  } snaps[] = {{-5, 10000},      {0, 10000},           {1, 10000},
               {10000, 10000},   {10001, 15000},       {216000, 300000},
               {300000, 300000}, {86400000, 86400000}, {99999999, 86400000}};
  for (const auto& c : snaps) EXPECT_EQ(SnapBucket(c.width), c.want) << c.width;
  // An empty span still gets the smallest width, not zero.
  EXPECT_EQ(BucketFor(0, 0, 300), 10000);
  // A point count of 0 falls back to 300: 3600000 / 300 is 12000, which snaps up to 15000.
  EXPECT_EQ(BucketFor(0, kHour, 0), 15000);  // 300 points
  // 86400000 / 400 is 216000, which snaps up to 300000.
  EXPECT_EQ(BucketFor(0, 24 * kHour, 400), 300000);
  // Either order; the widest span, and bounds beyond what a key can name, cannot overflow.
  EXPECT_EQ(BucketFor(24 * kHour, 0, 400), 300000);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The distance between these ends does not fit in a signed 64-bit integer, so a plain
  // subtraction would overflow before the cap of a day could apply.
  EXPECT_EQ(BucketFor(kMin, kMax, 400), 86400000);
  EXPECT_EQ(BucketFor(kMax, kMin, 1), 86400000);
  EXPECT_EQ(BucketFor(kMax, kMax, 400), 10000);
}

// Values keep six significant digits, so 99.99999 prints as 100 and 1234567 as 1.23457e+06, while
// the timestamp keeps all its digits. JSON has no infinity or NaN, so those become null.
TEST(BucketTest, JSON) {
  struct {
    Bucket b;
    const char* want;
  } cases[] = {
      {{1709805600000, 1, 3, 2, 3}, R"({"ts":1709805600000,"lo":1,"hi":3,"av":2,"n":3})"},
      {{0, 12.5, 99.99999, 2.0000004, 1}, R"({"ts":0,"lo":12.5,"hi":100,"av":2,"n":1})"},
      {{0, 123456.7, 1234567, 0.00001, 1},
       R"({"ts":0,"lo":123457,"hi":1.23457e+06,"av":1e-05,"n":1})"},
      {{0, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
        std::nan(""), 2},
       R"({"ts":0,"lo":null,"hi":null,"av":null,"n":2})"},
  };
  for (const auto& c : cases) {
    // The string is new for each case because AppendJSON adds to what is already there.
    std::string out;
    AppendJSON(out, c.b);
    EXPECT_EQ(out, c.want);
  }
}

// Two calls on one string put the objects side by side with no separator, so a caller that builds
// a list adds its own commas. The tier without files is written without its oldest and newest
// days.
TEST(BucketTest, TierStatJSON) {
  std::string out;
  AppendJSON(out, TierStat{"raw", 2, 4096, 7, "2024-03-06", "2024-03-07"});
  AppendJSON(out, TierStat{"1m", 0, 0, 30, "", ""});
  EXPECT_EQ(out, R"({"tier":"raw","files":2,"bytes":4096,"retention_days":7,"oldest":"2024-03-06",)"
                 R"("newest":"2024-03-07"})"
                 R"({"tier":"1m","files":0,"bytes":0,"retention_days":30})");
}

// Opens the store with the clock already at noon on 20 March 2024, so the age of the fixed dates
// in the tests does not depend on the day they run.
class ReadTest : public TsdbTest {
 protected:
  void SetUp() override {
    clock_.SetMS(T("2024-03-20T12:00:00Z"));
    open();
  }
  // A failed ASSERT returns from this helper only: the test is marked as failed but goes on to its
  // next line.
  void write(std::vector<Sample> s) {
    Status st = db_->Write(std::move(s));
    ASSERT_TRUE(st) << st.error().text();
  }
  // A failed read is recorded and gives an empty result, so the caller's later checks fail too
  // instead of reading a value that is not there.
  RangeResult range(std::vector<int64_t> ids, int64_t from, int64_t to, int64_t hint) {
    Result<RangeResult> r = db_->Range(ids, from, to, hint);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : RangeResult{};
  }
};

// No samples are written: width and tier follow from the span, the hint and the clock alone. The
// hour ten days ago shows the tier setting the width: its hint of 9000 would snap to 10000, but
// the read goes to 1m and the bucket grows to 60000.
TEST_F(ReadTest, TierAndWidthChoice) {
  const int64_t now = clock_.NowMS();
  const int64_t day = kDayMS;
  struct {
    const char* what;
    int64_t from, to, hint;
    int64_t want_bucket;
    const char* want_tier;
  } cases[] = {
      {"last hour", now - kHour, now, 9000, 10000, "raw"},
      {"6 h", now - 6 * kHour, now, 54000, 60000, "1m"},
      {"6 h, 72 s", now - 6 * kHour, now, 72000, 120000, "1m"},
      {"24 h", now - 24 * kHour, now, 216000, 300000, "5m"},
      {"7 d", now - 7 * day, now, 1512000, 1800000, "5m"},
      {"30 d", now - 30 * day, now, 6480000, 7200000, "1h"},
      {"an hour 10 days ago", now - 10 * day - kHour, now - 10 * day, 9000, 60000, "1m"},
      {"400 d", now - 400 * day, now, 10000, 3600000, "1h"},
      {"reversed", now, now - 24 * kHour, 216000, 300000, "5m"},
  };
  for (const auto& c : cases) {
    RangeResult r = range({1}, c.from, c.to, c.hint);
    EXPECT_EQ(r.bucket, c.want_bucket) << c.what;
    EXPECT_EQ(r.tier, c.want_tier) << c.what;
    // The result reports its ends in ascending order, even when the caller gave them reversed.
    EXPECT_EQ(r.from, std::min(c.from, c.to)) << c.what;
    EXPECT_EQ(r.to, std::max(c.from, c.to)) << c.what;
  }
  // The same 24 h read was answered from 5m above. With 0 as the third retention it moves to the
  // finer 1m tier, and the width stays 300000.
  db_->SetRetention(7, 30, 0, 730);
  RangeResult r = range({1}, now - 24 * kHour, now, 216000);
  EXPECT_EQ(r.tier, "1m");
  EXPECT_EQ(r.bucket, 300000);
}

// An empty id list is not an error: the hint is still snapped, 216000 to 300000, and the result
// names a tier.
TEST_F(ReadTest, NoSeriesReadsNothing) {
  RangeResult r = range({}, clock_.NowMS() - kHour, clock_.NowMS(), 216000);
  EXPECT_EQ(r.bucket, 300000);
  EXPECT_EQ(r.tier, "raw");
  EXPECT_TRUE(r.series.empty());
}

TEST_F(ReadTest, RawAcrossMidnight) {
  write({{1, T("2024-03-19T23:59:50Z"), 1},
         {1, T("2024-03-19T23:59:55Z"), 3},
         {1, T("2024-03-20T00:00:00Z"), 5},
         {1, T("2024-03-20T00:00:15Z"), 7},
         {2, T("2024-03-20T00:00:05Z"), 9}});
  // The samples at 23:59:50 and 23:59:55 share a bucket with mean 2, and the one at 00:00:15 goes
  // to the bucket starting at 00:00:10. No bucket joins samples from both sides of midnight.
  RangeResult r = range({1, 2, 3}, T("2024-03-19T23:59:00Z"), T("2024-03-20T00:01:00Z"), 10000);
  EXPECT_EQ(r.tier, "raw");
  EXPECT_EQ(r.series[1], (std::vector<Bucket>{{T("2024-03-19T23:59:50Z"), 1, 3, 2, 2},
                                              {T("2024-03-20T00:00:00Z"), 5, 5, 5, 1},
                                              {T("2024-03-20T00:00:10Z"), 7, 7, 7, 1}}));
  EXPECT_EQ(r.series[2], (std::vector<Bucket>{{T("2024-03-20T00:00:00Z"), 9, 9, 9, 1}}));
  // A series without samples has no entry at all, rather than an empty list. This asks with
  // contains because indexing would add the key.
  EXPECT_FALSE(r.series.contains(3));
}

TEST_F(ReadTest, RollupsAcrossWeeksWithWeightedMeans) {
  // Wednesday 23:58 to Thursday 00:02 crosses a 1m week boundary.
  write({{1, T("2024-03-13T23:58:00Z"), 1},
         {1, T("2024-03-13T23:58:30Z"), 2},
         {1, T("2024-03-13T23:58:40Z"), 3},
         {1, T("2024-03-13T23:59:00Z"), 10},
         {1, T("2024-03-14T00:00:00Z"), 20},
         {1, T("2024-03-14T00:01:00Z"), 30}});
  // The 1m files are named by the first day of their week, a Thursday, as in weeks counted from 1
  // January 1970. The write must have made both files, or the read below would not cross a
  // boundary.
  ASSERT_TRUE(exists(path(1, "2024-03-07")));
  ASSERT_TRUE(exists(path(1, "2024-03-14")));
  // The end is inclusive: the minute starting at exactly 00:01:00 is read and gives the 30 in the
  // last bucket.
  RangeResult r = range({1}, T("2024-03-13T23:58:00Z"), T("2024-03-14T00:01:00Z"), 120000);
  EXPECT_EQ(r.tier, "1m");
  EXPECT_EQ(r.bucket, 120000);
  // 23:58 and 23:59 merge: (3 samples mean 2) + (1 sample 10): mean 4 over 4.
  EXPECT_EQ(r.series[1], (std::vector<Bucket>{{T("2024-03-13T23:58:00Z"), 1, 10, 4, 4},
                                              {T("2024-03-14T00:00:00Z"), 20, 30, 25, 2}}));
}

// The clock goes back to 2 March so that the samples on either side of the month's end, 29
// February in this leap year, are recent when written and read.
TEST_F(ReadTest, FiveMinuteReadAcrossAMonth) {
  clock_.SetMS(T("2024-03-02T00:00:00Z"));
  write({{1, T("2024-02-29T23:55:00Z"), 4}, {1, T("2024-03-01T00:05:00Z"), 6}});
  RangeResult r = range({1}, T("2024-02-29T20:00:00Z"), T("2024-03-01T04:00:00Z"), 300000);
  EXPECT_EQ(r.tier, "5m");
  EXPECT_EQ(r.series[1], (std::vector<Bucket>{{T("2024-02-29T23:55:00Z"), 4, 4, 4, 1},
                                              {T("2024-03-01T00:05:00Z"), 6, 6, 6, 1}}));
}

// Both samples fall in the minute starting at 10:00:00, which is before the range begins at
// 10:00:30. The whole bucket is left out, although the sample at 10:00:50 lies inside the range.
TEST_F(ReadTest, ARollupBucketIsSelectedByItsStart) {
  write({{1, T("2024-03-20T10:00:10Z"), 1}, {1, T("2024-03-20T10:00:50Z"), 3}});
  RangeResult r = range({1}, T("2024-03-20T10:00:30Z"), T("2024-03-20T10:05:00Z"), 60000);
  EXPECT_EQ(r.tier, "1m");
  EXPECT_TRUE(r.series.empty());
}

// Both ends are inclusive, so a range of no length still finds the sample at that instant. The
// sample a second later would share its 10 s bucket but is filtered out first, so the count stays
// 1.
TEST_F(ReadTest, EqualEndsSummariseOneInstant) {
  write({{1, T("2024-03-20T10:00:10Z"), 1}, {1, T("2024-03-20T10:00:11Z"), 3}});
  RangeResult r = range({1}, T("2024-03-20T10:00:10Z"), T("2024-03-20T10:00:10Z"), 0);
  EXPECT_EQ(r.tier, "raw");
  EXPECT_EQ(r.series[1], (std::vector<Bucket>{{T("2024-03-20T10:00:10Z"), 1, 1, 1, 1}}));
}

// A raw bucket's mean sums its samples in time order (1 + 1e16 - 1e16 is 0 in doubles, where
// another order gives 1), whatever order the series are asked in.
TEST_F(ReadTest, RawMeansSumInTimeOrderWhateverTheOrderOfTheSeries) {
  const int64_t t = T("2024-03-20T10:00:00Z");
  write({{1, t, 1},
         {1, t + 1000, 1e16},
         {1, t + 2000, -1e16},
         {2, t, 5},
         {2, t + 10000, 7},
         {3, t + 5000, 2}});
  RangeResult sorted = range({1, 2, 3}, t - kHour, t + kHour, 10000);
  EXPECT_EQ(sorted.series[1], (std::vector<Bucket>{{t, -1e16, 1e16, 0, 3}}));
  EXPECT_EQ(sorted.series[2], (std::vector<Bucket>{{t, 5, 5, 5, 1}, {t + 10000, 7, 7, 7, 1}}));
  EXPECT_EQ(range({3, 1, 2}, t - kHour, t + kHour, 10000).series, sorted.series);
  // Naming series 2 twice must not count its samples twice.
  EXPECT_EQ(range({2, 3, 1, 2}, t - kHour, t + kHour, 10000).series, sorted.series);
}

// Rows at and beside bucket edges, in the next bucket and several buckets on, each land in the
// bucket that starts at or before them.
TEST_F(ReadTest, RawRowsLandInTheBucketOfTheirTime) {
  const int64_t t = T("2024-03-20T10:00:00Z");
  write({{1, t, 1},
         {1, t + 9999, 2},
         {1, t + 10000, 3},
         {1, t + 19999, 4},
         {1, t + 20000, 5},
         {1, t + 55000, 6},
         {1, t + 60000, 7}});
  // The sample at t + 55000 belongs to the bucket at t + 50000. The buckets at 30000 and 40000
  // hold no samples and are absent, not filled with zeros.
  EXPECT_EQ(range({1}, t - kHour, t + kHour, 10000).series[1],
            (std::vector<Bucket>{{t, 1, 2, 1.5, 2},
                                 {t + 10000, 3, 4, 3.5, 2},
                                 {t + 20000, 5, 5, 5, 1},
                                 {t + 50000, 6, 6, 6, 1},
                                 {t + 60000, 7, 7, 7, 1}}));
}

TEST_F(ReadTest, ManySeriesAreReadInChunks) {
  std::vector<Sample> s;
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= 1000; ++id) {
    ids.push_back(id);
    s.push_back({id, T("2024-03-20T10:00:00Z"), static_cast<double>(id)});
  }
  write(s);
  RangeResult r = range(ids, T("2024-03-20T09:00:00Z"), T("2024-03-20T11:00:00Z"), 10000);
  ASSERT_EQ(r.series.size(), 1000u);
  // Chunks of 400 would end at ids 400 and 800, so the ids on both sides of those are checked
  // along with the first and last. The size check above catches a series lost elsewhere.
  for (int64_t id : {1, 400, 401, 800, 801, 1000}) {
    EXPECT_EQ(
        r.series[id],
        (std::vector<Bucket>{{T("2024-03-20T10:00:00Z"), double(id), double(id), double(id), 1}}));
  }
}

// Series 1 has samples on both days and the later day wins; series 2 is found only in the older
// partition. Series 3 is older than the span and series 4 was never written, so neither has an
// entry. The ends are passed newest first, which Latest accepts.
TEST_F(ReadTest, LatestTakesTheNewestSampleAcrossPartitions) {
  write({{1, T("2024-03-19T10:00:00Z"), 1},
         {1, T("2024-03-19T23:00:00Z"), 2},
         {1, T("2024-03-20T01:00:00Z"), 3},
         {2, T("2024-03-19T12:00:00Z"), 4},
         {3, T("2024-03-18T12:00:00Z"), 5}});
  int64_t ids[] = {1, 2, 3, 4};
  Result<std::map<int64_t, Bucket>> l =
      db_->Latest(ids, T("2024-03-20T12:00:00Z"), T("2024-03-19T00:00:00Z"));
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, (std::map<int64_t, Bucket>{{1, {T("2024-03-20T01:00:00Z"), 3, 3, 3, 1}},
                                           {2, {T("2024-03-19T12:00:00Z"), 4, 4, 4, 1}}}));
  EXPECT_TRUE(db_->Latest({}, 0, clock_.NowMS()).value().empty());
}

TEST_F(ReadTest, LatestOfManySeriesGivenOutOfOrderAndTwice) {
  // Each series its newest sample in the span, whatever the order of the ids.
  std::vector<Sample> samples;
  std::map<int64_t, Bucket> want;
  for (int64_t id = 1; id <= 50; ++id) {
    for (int k = 0; k < 3; ++k) {
      samples.push_back(
          {id, T("2024-03-20T10:00:00Z") + int64_t{k} * 60'000 + id, double(id * 10 + k)});
    }
    const double v = double(id * 10 + 2);
    // The newest sample has k = 2, and adding the id gives each series its own time: series 7
    // expects 72 at 10:02:00.007. Series 51 gets no entry here.
    want[id] = {T("2024-03-20T10:00:00Z") + int64_t{2} * 60'000 + id, v, v, v, 1};
  }
  samples.push_back({51, T("2024-03-20T09:00:00Z"), 1});  // before the span
  write(samples);
  std::vector<int64_t> ids;
  for (int64_t id = 51; id >= 1; --id) ids.push_back(id);
  ids.push_back(7);
  Result<std::map<int64_t, Bucket>> l =
      db_->Latest(ids, T("2024-03-20T09:30:00Z"), T("2024-03-20T11:00:00Z"));
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, want);
}

// The stop is requested before either call, so both must report it as an error and not return an
// empty or partial result as success.
TEST_F(ReadTest, AStoppedReadEndsWithCanceled) {
  write({{1, T("2024-03-20T10:00:00Z"), 1}});
  std::stop_source src;
  src.request_stop();
  int64_t ids[] = {1};
  Result<RangeResult> r =
      db_->Range(ids, clock_.NowMS() - kHour * 4, clock_.NowMS(), 10000, src.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_TRUE(db_->Latest(ids, clock_.NowMS() - kHour * 4, clock_.NowMS(), src.get_token())
                  .error()
                  .Is(kCanceled));
}

// The partition of 19 March is readable and holds the sample, yet the read must not return it
// alone, as a caller could not tell that a day was missing. The error text names the partition
// that failed.
TEST_F(ReadTest, ABrokenPartitionFailsTheWholeRead) {
  write({{1, T("2024-03-19T10:00:00Z"), 1}});
  touch(path(kRaw, "2024-03-20"));  // not a database
  int64_t ids[] = {1};
  Result<RangeResult> r = db_->Range(ids, T("2024-03-19T00:00:00Z"), clock_.NowMS(), 10000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("2024-03-20"), std::string::npos) << r.error().text();
}

TEST_F(ReadTest, ReadsRunBesideTheWriter) {
  // Readers see committed batches only: every bucket they get is whole (n a multiple of 10).
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each batch gives 20 series ten samples within one minute of its own, so a finished minute
    // has n = 10. A reader that saw half a batch would find a count such as 4.
    for (int i = 0; i < 60; ++i) {
      std::vector<Sample> s;
      for (int64_t id = 1; id <= 20; ++id) {
        for (int k = 0; k < 10; ++k) {
          s.push_back(
              {id, T("2024-03-20T10:00:00Z") + int64_t{i} * 60000 + int64_t{k} * 1000, 1.0 * k});
        }
      }
      // EXPECT and not ASSERT: a failed ASSERT would leave this function before done is set, and
      // the readers would loop for ever.
      EXPECT_TRUE(db_->Write(std::move(s)));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  readers.reserve(4);
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      std::vector<int64_t> ids = {1, 7, 20};
      while (!done) {
        Result<RangeResult> raw = db_->Range(ids, T("2024-03-20T10:00:00Z"), clock_.NowMS(), 60000);
        // A failed ASSERT here ends only this reader's loop; the writer and the other readers
        // carry on.
        ASSERT_TRUE(raw) << raw.error().text();
        for (const auto& [id, list] : raw->series) {
          for (const Bucket& b : list) EXPECT_EQ(b.n % 10, 0);
        }
        auto l = db_->Latest(ids, T("2024-03-20T10:00:00Z"), clock_.NowMS());
        ASSERT_TRUE(l) << l.error().text();
      }
    });
  }
  // The writer is joined first because the readers stop only once it has set done.
  writer.join();
  for (auto& t : readers) t.join();
  RangeResult r = range({7}, T("2024-03-20T10:00:00Z"), clock_.NowMS(), 60000);
  EXPECT_EQ(r.series[7].size(), 60u);
}

}  // namespace
}  // namespace quillfern::tsdb
