/*
 * Checks the window rules at two levels. The table tests call the free functions directly with
 * fixed UTC dates, hosts and durations, and need no database. The fixture tests at the end open a
 * store, go through MaintenanceWindows and compare what it returns with the rows counted in the
 * table. Time there comes from the store's clock, which the silence test moves forward by hand, so
 * a silence can be created and outlived within one test.
 */
#include "internal/server/store/maintenance_windows.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::MaintenanceWindow;
using namespace std::chrono_literals;

// "2024-03-06 09:00" (UTC) in Unix ms; seconds may follow the minutes.
int64_t at(const char* text) {
  // Zeroed first, because the format below reads no seconds and timegm would otherwise use
  // whatever tm_sec held.
  struct tm tm {};
  // strptime returns the first character it did not read: for "2024-03-06 08:59:59" that is ":59",
  // from which the seconds are taken below.
  const char* end = strptime(text, "%Y-%m-%d %H:%M", &tm);
  // A failed EXPECT does not leave the function, so the null test on end is still needed before it
  // is dereferenced.
  EXPECT_NE(end, nullptr) << text;
  int seconds = 0;
  if (end != nullptr && *end == ':') seconds = std::atoi(end + 1);
  // timegm reads the fields as UTC whatever the time zone of the machine; mktime would shift the
  // expected results with it.
  return (static_cast<int64_t>(timegm(&tm)) + seconds) * 1000;
}

// With an empty rule this makes a one-off window. The length sets the end of the first occurrence,
// from which WindowActiveAt derives the span of the later ones; 4h converts to 240 minutes without
// loss and ends up as 14,400,000 ms.
MaintenanceWindow recurring(const char* first, std::chrono::minutes length, const char* rule) {
  MaintenanceWindow w;
  w.starts_at = at(first);
  w.ends_at = w.starts_at + std::chrono::milliseconds(length).count();
  w.rrule = rule;
  return w;
}

// The nightly window crosses midnight: 20 March 01:00 belongs to the occurrence that began on 19
// March at 22:00, so looking only at the current day's start would miss it.
TEST(WindowActiveAtTest, OneOffAndRecurring) {
  const MaintenanceWindow once = recurring("2024-03-06 09:00", 60min, "");
  // Daily from Monday 4 March 22:00 for four hours.
  const MaintenanceWindow nightly = recurring("2024-03-04 22:00", 4h, "FREQ=DAILY");
  // Wednesday 6 March 09:00 for an hour, weekly on its own weekday.
  const MaintenanceWindow wednesdays = recurring("2024-03-06 09:00", 60min, "FREQ=WEEKLY");
  // Saturday 9 March 00:00 for a day, weekly on Saturdays and Sundays.
  const MaintenanceWindow weekends = recurring("2024-03-09 00:00", 24h, "FREQ=WEEKLY;BYDAY=SA, SU");
  // The pairs around each edge fix the half-open span: 09:00 is in, 10:00 is out. A missing BYDAY
  // falls back to the weekday of the start, while an empty one matches no day at all. Codes have
  // to match whole, so "SAT" does not stand for "SA", and the space in "SA, SU" is trimmed.
  struct {
    const char* name;
    MaintenanceWindow w;
    const char* when;
    bool want;
  } cases[] = {
      {"one-off at its start", once, "2024-03-06 09:00", true},
      {"one-off before it", once, "2024-03-06 08:59:59", false},
      {"one-off at its end", once, "2024-03-06 10:00", false},
      {"daily, small hours of a later day", nightly, "2024-03-20 01:00", true},
      {"daily, late evening", nightly, "2024-03-07 23:30", true},
      {"daily, at its end", nightly, "2024-03-20 02:00", false},
      {"daily, before its time", nightly, "2024-03-20 21:59", false},
      {"daily, the day before its first start", nightly, "2024-03-03 23:00", false},
      {"weekly, a later Wednesday", wednesdays, "2024-03-13 09:30", true},
      {"weekly, a later Wednesday after the hour", wednesdays, "2024-03-13 10:00", false},
      {"weekly, another weekday at the hour", wednesdays, "2024-03-14 09:30", false},
      {"weekend, Saturday", weekends, "2024-03-16 13:00", true},
      {"weekend, Sunday night", weekends, "2024-03-17 23:59", true},
      {"weekend, Monday", weekends, "2024-03-18 00:00", false},
      {"weekend, Friday", weekends, "2024-03-15 12:00", false},
      {"lower case rule", recurring("2024-03-04 22:00", 4h, "freq=daily"), "2024-03-05 01:00",
       true},
      {"count and interval ignored",
       recurring("2024-03-04 22:00", 4h, "FREQ=DAILY;INTERVAL=7;COUNT=1"), "2024-04-05 01:00",
       true},
      {"BYDAY of a daily rule ignored", recurring("2024-03-04 22:00", 4h, "FREQ=DAILY;BYDAY=SU"),
       "2024-03-06 23:00", true},
      {"empty BYDAY", recurring("2024-03-09 00:00", 24h, "FREQ=WEEKLY;BYDAY="), "2024-03-16 13:00",
       false},
      {"unknown BYDAY codes", recurring("2024-03-09 00:00", 24h, "FREQ=WEEKLY;BYDAY=XX,SAT"),
       "2024-03-16 13:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowActiveAt(c.w, at(c.when)), c.want) << c.name;

  // Times far out of any calendar hold at the ends of the range instead of overflowing.
  MaintenanceWindow wide;
  // The span from here to the largest int64_t does not fit in an int64_t itself, so a plain
  // ends_at - starts_at would overflow.
  wide.starts_at = std::numeric_limits<int64_t>::min() + 1;
  wide.ends_at = std::numeric_limits<int64_t>::max();
  wide.rrule = "FREQ=WEEKLY";
  // Two milliseconds before the first start, a recurring window is not in force... the calls that
  // follow have no expected answer and only have to return.
  EXPECT_FALSE(WindowActiveAt(wide, std::numeric_limits<int64_t>::min()));
  (void)WindowActiveAt(wide, std::numeric_limits<int64_t>::min() + 2);
  (void)WindowActiveAt(wide, std::numeric_limits<int64_t>::max());
}

// Host values are compared as they stand, so " web-01" and "012" fail, while tag values are
// trimmed on both sides before the comparison. The kind itself is case-sensitive: "Host" matches
// nothing.
TEST(MaintenanceCoversTest, ByMatcher) {
  model::Host h;
  h.id = 12;
  h.hostname = "WEB-01";
  // Splits into "prod", "Database" and two empty tags, which is why an empty tag value covers this
  // host. The host without tags behaves the same, its empty list counting as one empty tag.
  h.tags = " prod , Database,,";
  model::Host bare;
  bare.id = 3;
  struct {
    const char* kind;
    const char* value;
    const model::Host* host;
    int64_t rule;
    bool want;
  } cases[] = {
      {"all", "", &h, 0, true},
      {"host", "12", &h, 0, true},
      {"host", "web-01", &h, 0, true},
      {"host", " web-01", &h, 0, false},
      {"host", "012", &h, 0, false},
      {"tag", "database ", &h, 0, true},
      {"host_group", "PROD", &h, 0, true},
      {"tag", "", &h, 0, true},  // the empty tag between the commas
      {"tag", "", &bare, 0, true},
      {"tag", "stage", &h, 0, false},
      {"rule", "7", &h, 7, true},
      {"rule", "7", &h, 0, false},
      {"rule", " 7", &h, 7, false},
      {"Host", "12", &h, 0, false},
  };
  for (const auto& c : cases) {
    MaintenanceWindow w;
    w.matcher_kind = c.kind;
    w.matcher_value = c.value;
    EXPECT_EQ(MaintenanceCovers(w, *c.host, c.rule), c.want) << c.kind << " " << c.value;
  }
}

// The unit is chosen by exact division: 36h is no whole number of days and stays in hours, 90min
// is no whole number of hours and stays in minutes. Minutes round down, so 61s gives 1 and 45s
// gives 0. Seven days and a minute is 7 * 1440 + 1 = 10081 minutes.
TEST(SilenceWordingTest, DurationsAndNames) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } durations[] = {
      {1h, "1 hour"},
      {90min, "90 minutes"},
      {36h, "36 hours"},
      {24h, "1 day"},
      {48h, "2 days"},
      {45s, "0 minutes"},
      {1min, "1 minute"},
      {25h, "25 hours"},
      {61s, "1 minute"},
      {169h, "169 hours"},
      {7 * 24h + 1min, "10081 minutes"},
  };
  for (const auto& c : durations) EXPECT_EQ(fmtDuration(c.d), c.want) << c.d.count();

  // The same value "db" goes in each time, which shows that "all" and the empty kind leave it out
  // of the name.
  struct {
    const char* kind;
    const char* want;
  } names[] = {
      {"tag", "Silenced hosts tagged db for 2 hours"},
      {"host", "Silenced db for 2 hours"},
      {"rule", "Silenced rule db for 2 hours"},
      {"host_group", "Silenced host group db for 2 hours"},
      {"all", "Silenced everything for 2 hours"},
      {"", "Silenced everything for 2 hours"},
  };
  for (const auto& c : names) EXPECT_EQ(SilenceName(c.kind, "db", 2h), c.want) << c.kind;
}

SilenceOptions silence(std::string kind, std::string value, std::chrono::nanoseconds d,
                       std::string by = "", std::string comment = "") {
  SilenceOptions o;
  o.matcher_kind = std::move(kind);
  o.matcher_value = std::move(value);
  o.duration = d;
  o.by = std::move(by);
  o.comment = std::move(comment);
  return o;
}

class MaintenanceWindowsTest : public testing::StoreTest {
 protected:
  // Makes a new view per call. The view keeps only a reference to the store, so rows written
  // through one are seen by the next. It dereferences store_, and both tests call open() before
  // using it.
  MaintenanceWindows windows() { return MaintenanceWindows(*store_); }
};

// Each refused case spoils one copy of a valid window, so the message can only come from that
// change.
TEST_F(MaintenanceWindowsTest, CreateChecksInOrder) {
  open();
  MaintenanceWindow good;
  good.name = " Patch night ";
  good.starts_at = 1000;
  good.ends_at = 2000;
  struct {
    const char* name;
    std::function<void(MaintenanceWindow&)> change;
    std::string want;
  } refused[] = {
      {"blank name", [](MaintenanceWindow& w) { w.name = " \t"; },
       "a maintenance window needs a name"},
      {"no_collect",
       [](MaintenanceWindow& w) {
         // Two faults at once: the end is also before the start. Getting the mode's message proves
         // that the mode is checked before the times.
         w.mode = "no_collect";
         w.ends_at = 0;
       },
       "no_collect needs an agent control channel, which does not exist yet; use "
       "suppress_detect"},
      {"unknown mode", [](MaintenanceWindow& w) { w.mode = "mute"; },
       "unknown maintenance mode \"mute\""},
      {"start equals end", [](MaintenanceWindow& w) { w.ends_at = w.starts_at; },
       "a maintenance window has to end after it starts"},
      {"monthly", [](MaintenanceWindow& w) { w.rrule = "FREQ=MONTHLY;BYDAY=MO"; },
       "only FREQ=DAILY and FREQ=WEEKLY recurrence is supported, got \"FREQ=MONTHLY;BYDAY=MO\""},
      {"a kind the table refuses", [](MaintenanceWindow& w) { w.matcher_kind = "region"; },
       "create maintenance window: "},
  };
  // Only the start of the message is compared, because the last case ends in a cause worded by the
  // database.
  for (const auto& c : refused) {
    MaintenanceWindow w = good;
    c.change(w);
    Result<MaintenanceWindow> r = windows().CreateMaintenanceWindow(w);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
  }
  // No refusal may leave a row behind, including the one that got as far as the INSERT.
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_window"), 0);

  Result<MaintenanceWindow> made = windows().CreateMaintenanceWindow(good);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->mode, "suppress_notify");
  EXPECT_EQ(made->matcher_kind, "all");
  // Optional texts left empty are stored as NULL, not as ''. The name keeps its outer spaces,
  // although the blank-name check ignores white space.
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_window WHERE name = ' Patch night ' AND "
                  "matcher_value IS NULL AND rrule IS NULL AND created_by IS NULL AND "
                  "comment IS NULL AND mode = 'suppress_notify' AND matcher_kind = 'all'"),
            1);

  // Starts after the first window but is created with an overlapping span, so it separates the
  // order of the list from what is active at a given time.
  MaintenanceWindow later = good;
  later.name = "later";
  later.starts_at = 1500;
  later.mode = "suppress_detect";
  later.rrule = "FREQ=DAILY";
  ASSERT_TRUE(windows().CreateMaintenanceWindow(later));
  Result<std::vector<MaintenanceWindow>> all = windows().ListMaintenanceWindows();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().name, "later");
  // At 1200 the first window, [1000, 2000), is in force and the one starting at 1500 is not yet.
  Result<std::vector<MaintenanceWindow>> active = windows().ActiveMaintenanceWindows(1200);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->front().id, made->id);

  ASSERT_TRUE(windows().DeleteMaintenanceWindow(made->id));
  ASSERT_TRUE(windows().DeleteMaintenanceWindow(made->id));  // gone already: no failure
  EXPECT_EQ(windows().ListMaintenanceWindows()->size(), 1u);
}

// The limit is inclusive: exactly seven days is stored, one minute more is refused. A zero and a
// negative length share one message.
TEST_F(MaintenanceWindowsTest, Silences) {
  open();
  exec(
      "INSERT INTO host (id, hostname, api_key, created_at, tags) VALUES "
      "(1, 'web-01', 'k1', 1, 'prod'), (2, 'db-01', 'k2', 1, '')");
  struct {
    std::chrono::nanoseconds d;
    std::string want;  // empty: stored
  } lengths[] = {
      {7 * 24h, ""},
      {7 * 24h + 1min,
       "10081 minutes is longer than a one-click silence goes; schedule a maintenance window "
       "instead, where the dates are visible"},
      {8 * 24h,
       "8 days is longer than a one-click silence goes; schedule a maintenance window "
       "instead, where the dates are visible"},
      {0s, "a silence needs a length"},
      {-1h, "a silence needs a length"},
  };
  for (const auto& c : lengths) {
    Result<MaintenanceWindow> r =
        windows().Silence(silence("host", "web-01", c.d, "otto", "deploy"));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->name, "Silenced web-01 for 7 days");
      // An exact comparison, which relies on the clock standing still between the call and this
      // line.
      EXPECT_EQ(r->starts_at, store_->NowMS());
      EXPECT_EQ(r->ends_at - r->starts_at, 7 * 86'400'000);
      EXPECT_EQ(r->mode, "suppress_notify");
      EXPECT_EQ(r->created_by, "otto");
      EXPECT_EQ(r->comment, "deploy");
      EXPECT_TRUE(r->rrule.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // An empty kind is stored as "all", so the result can be matched like any other window.
  Result<MaintenanceWindow> everything = windows().Silence(silence("", "", 2h));
  ASSERT_TRUE(everything) << everything.error().text();
  EXPECT_EQ(everything->matcher_kind, "all");
  EXPECT_EQ(everything->name, "Silenced everything for 2 hours");
  ASSERT_TRUE(windows().Silence(silence("tag", "prod", 1h)));
  // Silence has no list of kinds of its own; the refusal comes from the table through
  // CreateMaintenanceWindow.
  EXPECT_FALSE(windows().Silence(silence("region", "", 1h)));

  // Of the stored silences, the one for "web-01" runs 7 days, "everything" 120 minutes and the tag
  // 60. After 90 minutes host 1 keeps two and host 2 only "everything". All three began at the
  // same instant, so the test for host 1 checks the number and not the order.
  clock_.Advance(90min);  // the tag silence has ended
  Result<std::vector<MaintenanceWindow>> web = windows().ActiveSilences(1);
  ASSERT_TRUE(web) << web.error().text();
  ASSERT_EQ(web->size(), 2u);
  Result<std::vector<MaintenanceWindow>> db = windows().ActiveSilences(2);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->size(), 1u);
  EXPECT_EQ(db->front().matcher_kind, "all");
  EXPECT_TRUE(windows().ActiveSilences(99).error().Is(kNotFound));
}

}  // namespace
}  // namespace quillfern::store
