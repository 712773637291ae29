/*
 * Checks the mapping between instants, keys and spans against fixed UTC dates, then the directory
 * listing and file modes against real files. The TEST cases only calculate, apart from the one
 * that changes the process time zone and puts it back. The TEST_F cases work under the fixture's
 * directory dir_. Most expectations sit at period edges, where an error of one millisecond or one
 * day would change the key.
 */
#include "internal/server/tsdb/tier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "internal/server/tsdb/fixture_test.h"

namespace quillfern::tsdb {
namespace {

namespace chr = std::chrono;

// Positions in kTiers of the 1m, 5m and 1h tiers, which partition by week, month and year.
constexpr int kM1 = 1, kM5 = 2, kH1 = 3;

// The cases pair the last millisecond of a period with the first of the next. For the weekly tier,
// 6 March 23:59:59.999 still belongs to 29 February, and 7 March 00:00 opens a new key.
TEST(TierTest, Keys) {
  struct {
    int tier;
    const char* at;
    const char* want;
  } cases[] = {
      {kRaw, "2024-03-07T23:30:00Z", "2024-03-07"},
      {kRaw, "2024-03-08T00:00:00Z", "2024-03-08"},
      {kRaw, "2024-03-07T23:59:59.999Z", "2024-03-07"},
      // Weeks begin on Thursdays.
      {kM1, "2024-03-07T00:00:00Z", "2024-03-07"},
      {kM1, "2024-03-10T15:00:00Z", "2024-03-07"},
      {kM1, "2024-03-13T23:59:59.999Z", "2024-03-07"},
      {kM1, "2024-03-14T00:00:00Z", "2024-03-14"},
      {kM1, "2024-03-06T23:59:59.999Z", "2024-02-29"},
      {kM1, "1970-01-01T00:00:00Z", "1970-01-01"},
      {kM5, "2024-02-29T12:00:00Z", "2024-02-01"},
      {kM5, "2024-12-31T23:59:59.999Z", "2024-12-01"},
      {kH1, "2024-01-01T00:00:00Z", "2024-01-01"},
      {kH1, "2024-07-15T08:00:00Z", "2024-01-01"},
      {kH1, "2024-12-31T23:59:59.999Z", "2024-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kTiers[c.tier].key(T(c.at)), c.want) << kTiers[c.tier].name << " " << c.at;
  }
}

// -1 is the last millisecond of 1969. Division that rounds toward zero would put it in the period
// starting at or after the epoch, so each tier's key would be wrong.
TEST(TierTest, KeysBefore1970) {
  EXPECT_EQ(kTiers[kRaw].key(-1), "1969-12-31");
  EXPECT_EQ(kTiers[kM1].key(-1), "1969-12-25");  // the Thursday before
  EXPECT_EQ(kTiers[kM5].key(-1), "1969-12-01");
  EXPECT_EQ(kTiers[kH1].key(-1), "1969-01-01");
}

TEST(TierTest, EveryWeekKeyIsAThursday) {
  // Steps of 7 hours shift the time of day at each turn (05:00, 12:00, 19:00, 02:00), and the
  // range crosses a year end and a leap day.
  for (int64_t t = T("2023-12-20T05:00:00Z"); t < T("2024-04-01T00:00:00Z");
       t += int64_t{7} * 3600000) {
    Result<int64_t> start = parseDateKey(kTiers[kM1].key(t));
    ASSERT_TRUE(start);
    // Plain division is exact here, since a parsed key is a whole number of days.
    EXPECT_EQ(chr::weekday(chr::sys_days(chr::days(*start / kDayMS))), chr::Thursday);
    EXPECT_LE(*start, t);
    EXPECT_GT(*start + 7 * kDayMS, t);
  }
}

TEST(TierTest, KeysIgnoreTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: already 8 March there
  tzset();
  EXPECT_EQ(kTiers[kRaw].key(T("2024-03-07T23:30:00Z")), "2024-03-07");
  // In the zone set above this instant is already 1 March, so a key built from local time would be
  // 2024-03-01.
  EXPECT_EQ(kTiers[kM5].key(T("2024-02-29T23:30:00Z")), "2024-02-01");
  // An unset TZ is removed again rather than set to an empty string, and the last tzset makes the
  // C library take up the restored zone for later tests.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The end is the first instant of the next period, so adjacent spans meet without a gap or
// overlap.
TEST(TierTest, Span) {
  struct {
    int tier;
    const char* key;
    const char* start;
    const char* end;
  } cases[] = {
      {kRaw, "2024-03-07", "2024-03-07T00:00:00Z", "2024-03-08T00:00:00Z"},
      {kM1, "2024-03-07", "2024-03-07T00:00:00Z", "2024-03-14T00:00:00Z"},
      {kM5, "2024-02-01", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"},  // leap February
      {kM5, "2023-12-01", "2023-12-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {kH1, "2024-01-01", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Result<std::pair<int64_t, int64_t>> s = kTiers[c.tier].span(c.key);
    // Stops before the result is dereferenced if the key was refused.
    ASSERT_TRUE(s) << c.key;
    EXPECT_EQ(s->first, T(c.start)) << c.key;
    EXPECT_EQ(s->second, T(c.end)) << c.key;
  }
}

// The inputs reach different checks of parseDateKey: wrong length (three of them), slashes for
// dashes, letters where digits belong, month 13, and 30 February, which only the calendar check
// catches. The error must still begin with the quoted key.
TEST(TierTest, SpanRejectsWhatIsNotAKey) {
  for (const char* bad :
       {"2024-3-7", "2024-02-30", "2024-13-01", "abcd-ef-gh", "2024-03-07x", "", "2024/03/07"}) {
    Result<std::pair<int64_t, int64_t>> s = kTiers[kRaw].span(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().text().starts_with("partition key " + Quote(bad) + ": "))
        << s.error().text();
  }
}

TEST(TierTest, KeysBetween) {
  using V = std::vector<std::string>;
  EXPECT_EQ(kTiers[kRaw].keysBetween(T("2024-03-07T10:00:00Z"), T("2024-03-09T00:00:00Z")),
            (V{"2024-03-07", "2024-03-08", "2024-03-09"}));
  // A reversed range is empty, while the next case, a range of a single instant, still yields the
  // key of the period holding it.
  EXPECT_EQ(kTiers[kRaw].keysBetween(T("2024-03-09T00:00:00Z"), T("2024-03-07T10:00:00Z")), V{});
  EXPECT_EQ(kTiers[kRaw].keysBetween(T("2024-03-07T10:00:00Z"), T("2024-03-07T10:00:00Z")),
            V{"2024-03-07"});
  EXPECT_EQ(kTiers[kM1].keysBetween(T("2024-03-06T10:00:00Z"), T("2024-03-14T00:00:00Z")),
            (V{"2024-02-29", "2024-03-07", "2024-03-14"}));
  // The start is mid-month, so the first key is that of the month already under way, 2023-11-01.
  EXPECT_EQ(kTiers[kM5].keysBetween(T("2023-11-15T00:00:00Z"), T("2024-01-31T00:00:00Z")),
            (V{"2023-11-01", "2023-12-01", "2024-01-01"}));
  EXPECT_EQ(kTiers[kH1].keysBetween(T("2023-06-01T00:00:00Z"), T("2024-01-01T00:00:00Z")),
            (V{"2023-01-01", "2024-01-01"}));
}

TEST_F(TsdbTest, ExistingKeysIgnoreWhatIsNotAPartition) {
  const Tier& raw = kTiers[kRaw];
  EXPECT_EQ(raw.existingKeys(dir_).value(), std::vector<std::string>{});  // no directory yet
  // The entries below fall to different filters: companions and notes.txt lack the .db ending,
  // 2024-3-7.db has it but is no date, and 2024-03-09.db is a directory. The later date is created
  // first, yet the result must be ascending.
  std::string d = dir_ + "/metrics";
  ASSERT_TRUE(makeDirs(d));
  touch(d + "/2024-03-07.db");
  touch(d + "/2024-03-07.db-wal");
  touch(d + "/2024-03-08.db-shm");
  touch(d + "/2024-03-05.db");
  touch(d + "/notes.txt");
  touch(d + "/2024-3-7.db");
  std::filesystem::create_directory(d + "/2024-03-09.db");
  EXPECT_EQ(raw.existingKeys(dir_).value(), (std::vector<std::string>{"2024-03-05", "2024-03-07"}));
  // Files in the raw tier's directory must not show up in another tier.
  EXPECT_EQ(kTiers[kM1].existingKeys(dir_).value(), std::vector<std::string>{});
}

TEST_F(TsdbTest, PathsAndDirectories) {
  EXPECT_EQ(path(kRaw, "2024-03-07"), dir_ + "/metrics/2024-03-07.db");
  EXPECT_EQ(path(kM1, "2024-03-07"), dir_ + "/rollups/1m/2024-03-07.db");
  EXPECT_EQ(path(kM5, "2024-03-01"), dir_ + "/rollups/5m/2024-03-01.db");
  EXPECT_EQ(path(kH1, "2024-01-01"), dir_ + "/rollups/1h/2024-01-01.db");
}

// The new mode is the old one masked with 0750, applied only if a bit of 027 is set: 0664 becomes
// 0640 and 0606 becomes 0600, while 0600 and 0640 stay.
TEST_F(TsdbTest, RestrictMode) {
  struct {
    const char* name;
    mode_t before;
    mode_t after;
  } cases[] = {{"a.db", 0664, 0640},
               {"b.db", 0600, 0600},
               {"c.db", 0777, 0750},
               {"d.db", 0640, 0640},
               {"e.db", 0606, 0600}};
  for (const auto& c : cases) {
    std::string p = dir_ + "/" + c.name;
    touch(p);
    // Set explicitly because chmod, unlike file creation, is not subject to the umask.
    ASSERT_EQ(chmod(p.c_str(), c.before), 0);
    RestrictMode(p, options().log);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
  }
  // Companions are narrowed too; missing ones are skipped without a log line.
  std::string p = dir_ + "/f.db";
  touch(p);
  touch(p + "-wal");
  chmod((p + "-wal").c_str(), 0666);
  RestrictMode(p, options().log);
  struct stat st;
  ASSERT_EQ(stat((p + "-wal").c_str(), &st), 0);
  // 0666 masked with 0750 leaves 0640; the "-shm" file was never created and is the one skipped.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(lines().empty());
}

// Steps from period starts of differing length: January has 31 days, December carries into the
// next year, and 28 February 2024 is followed by the 29th.
TEST(TierTest, PeriodNextIsCalendarArithmetic) {
  EXPECT_EQ(periodNext(Granularity::kMonth, T("2024-01-01T00:00:00Z")), T("2024-02-01T00:00:00Z"));
  EXPECT_EQ(periodNext(Granularity::kMonth, T("2024-12-01T00:00:00Z")), T("2025-01-01T00:00:00Z"));
  EXPECT_EQ(periodNext(Granularity::kYear, T("2023-01-01T00:00:00Z")), T("2024-01-01T00:00:00Z"));
  EXPECT_EQ(periodNext(Granularity::kDay, T("2024-02-28T00:00:00Z")), T("2024-02-29T00:00:00Z"));
}

}  // namespace
}  // namespace quillfern::tsdb
