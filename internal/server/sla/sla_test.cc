#include "internal/server/sla/sla.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/json/writer.h"

namespace quillfern::sla {
namespace {

using Spans = std::vector<Interval>;

constexpr int64_t kHour = 3'600'000;
constexpr int64_t k30Days = 30 * kDayMS;

TEST(SpansTest, MergeSubtractTotal) {
  struct {
    const char* name;
    Spans in;
    Spans want;
  } merges[] = {
      {"touching join", {{0, 10}, {10, 20}}, {{0, 20}}},
      {"inside dropped", {{0, 10}, {5, 8}}, {{0, 10}}},
      {"unsorted", {{20, 30}, {0, 10}, {5, 25}}, {{0, 30}}},
      {"gap kept", {{5, 6}, {0, 1}}, {{0, 1}, {5, 6}}},
      {"empty", {}, {}},
      {"inverted inside absorbed", {{0, 10}, {5, 3}}, {{0, 10}}},
      {"inverted outside passes", {{0, 10}, {20, 15}}, {{0, 10}, {20, 15}}},
  };
  for (const auto& c : merges) EXPECT_EQ(Merge(c.in), c.want) << c.name;

  struct {
    const char* name;
    Spans from, remove, want;
  } subtracts[] = {
      {"two holes", {{0, 100}}, {{10, 20}, {50, 200}}, {{0, 10}, {20, 50}}},
      {"all of it", {{0, 100}}, {{0, 100}}, {}},
      {"nothing to remove", {{0, 10}, {5, 20}}, {}, {{0, 20}}},
      {"remove spans several", {{0, 10}, {20, 30}}, {{5, 25}}, {{0, 5}, {25, 30}}},
      {"remove before and after", {{10, 20}}, {{0, 5}, {25, 30}}, {{10, 20}}},
  };
  for (const auto& c : subtracts) EXPECT_EQ(Subtract(c.from, c.remove), c.want) << c.name;

  EXPECT_EQ(Total({{0, 10}, {5, 15}, {20, 30}}), 25);
  EXPECT_EQ(Total({{0, 10}, {30, 20}}), 10);
  EXPECT_EQ(Total({}), 0);

  EXPECT_EQ(Clip({0, 10}, {5, 20}), (Interval{5, 10}));
  EXPECT_FALSE(Clip({0, 10}, {10, 20}));
  EXPECT_EQ((Interval{10, 5}).Duration(), 0);
}

TEST(EvaluateTest, EmptyCoveredMeasuresTheWindow) {
  const Result r = Evaluate({0, k30Days}, {}, {}, 99.9, {});
  EXPECT_EQ(r.covered_ms, k30Days);
  EXPECT_TRUE(r.confident);
  EXPECT_EQ(r.available_pct, 100);
  EXPECT_EQ(r.burn_rate, 0);
  EXPECT_FALSE(r.exhausted_in_ms);
  EXPECT_TRUE(r.meeting);
}

TEST(EvaluateTest, ConfidentToOneMillisecond) {
  EXPECT_TRUE(Evaluate({0, k30Days}, {1, k30Days}, {}, 99.9, {}).confident);
  EXPECT_FALSE(Evaluate({0, k30Days}, {2, k30Days}, {}, 99.9, {}).confident);
}

TEST(EvaluateTest, NothingMeasured) {
  const Result r = Evaluate({5, 5}, {}, {{0, 10}}, 99.9, {});
  EXPECT_EQ(r.target_pct, 99.9);
  EXPECT_EQ(r.covered_ms, 0);
  EXPECT_EQ(r.down_ms, 0);
  EXPECT_EQ(r.budget_ms, 0);
  EXPECT_FALSE(r.meeting);
  EXPECT_TRUE(r.confident);
}

TEST(EvaluateTest, BudgetFigures) {
  const Interval w{0, k30Days};
  // Exactly the budget of 2,592,000 ms spent.
  Result r = Evaluate(w, {}, {{1000, 1000 + 2'592'000}}, 99.9, {});
  EXPECT_EQ(r.budget_ms, 2'592'000);
  EXPECT_EQ(r.budget_remaining_ms, 0);
  EXPECT_TRUE(r.meeting);
  EXPECT_DOUBLE_EQ(r.budget_used_pct, 100);
  EXPECT_NEAR(r.burn_rate, 1, 1e-9);
  EXPECT_FALSE(r.exhausted_in_ms);

  // Overlapping outages count once; a tenth of the budget left to burn.
  r = Evaluate(w, {}, {{0, 2 * kHour}, {kHour, 3 * kHour}}, 99.9, {});
  EXPECT_EQ(r.down_ms, 3 * kHour);
  EXPECT_FALSE(r.meeting);
  EXPECT_LT(r.budget_remaining_ms, 0);
  EXPECT_FALSE(r.exhausted_in_ms);

  // Half the budget gone in a quarter of the window: twice the allowed rate, so the rest goes
  // in another quarter.
  r = Evaluate(w, {0, k30Days / 4}, {{0, 1'296'000}}, 99.9, {});
  EXPECT_EQ(r.budget_remaining_ms, 1'296'000);
  EXPECT_NEAR(r.burn_rate, 2, 1e-9);
  ASSERT_TRUE(r.exhausted_in_ms);
  EXPECT_EQ(*r.exhausted_in_ms, k30Days / 4);
  // Partly covered, within the whole window's budget: meeting though below the target.
  EXPECT_TRUE(r.meeting);
  EXPECT_NEAR(r.available_pct, 99.8, 1e-9);
  EXPECT_FALSE(r.confident);
}

TEST(EvaluateTest, ExcludedAndOutsideTimeIsNotDown) {
  const Interval w{0, 100'000};
  struct {
    const char* name;
    Interval covered;
    Spans down, excluded;
    int64_t want;
  } cases[] = {
      {"inside maintenance", {}, {{10, 20}}, {{0, 50}}, 0},
      {"partly in maintenance", {}, {{10, 60}}, {{0, 50}}, 10},
      {"outside covered", {50'000, 100'000}, {{0, 40'000}}, {}, 0},
      {"clipped to covered", {50'000, 100'000}, {{40'000, 60'000}}, {}, 10'000},
  };
  for (const auto& c : cases) {
    const Result r = Evaluate(w, c.covered, c.down, 99.9, c.excluded);
    EXPECT_EQ(r.down_ms, c.want) << c.name;
    EXPECT_EQ(r.covered_ms, c.covered.Duration() ? c.covered.Duration() : w.Duration()) << c.name;
  }
}

TEST(EvaluateTest, BudgetRoundingToZero) {
  // 99.999% of 10 seconds is 0.1 ms of budget, rounded to none.
  const Interval w{0, 10'000};
  EXPECT_EQ(Evaluate(w, {}, {}, 99.999, {}).budget_ms, 0);
  EXPECT_TRUE(Evaluate(w, {}, {}, 99.999, {}).meeting);
  const Result down = Evaluate(w, {}, {{0, 1}}, 99.999, {});
  EXPECT_FALSE(down.meeting);
  EXPECT_EQ(down.budget_used_pct, 0);
  // Halves round away from zero: 99.5% of 1,001 ms is 5.005 ms.
  EXPECT_EQ(Evaluate({0, 1'001}, {}, {}, 99.5, {}).budget_ms, 5);
  EXPECT_EQ(Evaluate({0, 1'100}, {}, {}, 99.5, {}).budget_ms, 6);  // 5.5
}

TEST(WindowTest, RollingAndCalendarMonths) {
  EXPECT_EQ(RollingWindow(10 * kDayMS, 3), (Interval{7 * kDayMS, 10 * kDayMS}));
  // 2026-02-14 12:00 UTC: February has 28 days.
  const int64_t feb14 = 1'771'070'400'000;
  const int64_t feb1 = 1'769'904'000'000;
  const int64_t mar1 = 1'772'323'200'000;
  EXPECT_EQ(CalendarMonthWindow(feb14, nullptr), (Interval{feb1, feb14}));
  EXPECT_EQ(FullCalendarMonth(feb14, nullptr), (Interval{feb1, mar1}));
  // In New York the month starts five hours later and, across the clock change of 8 March,
  // March is an hour shorter than 31 days.
  const date::time_zone* ny = date::locate_zone("America/New_York");
  const int64_t mar20 = 1'773'964'800'000;  // 2026-03-20 00:00 UTC
  const Interval march = FullCalendarMonth(mar20, ny);
  EXPECT_EQ(march.from, mar1 + 5 * kHour);
  EXPECT_EQ(march.Duration(), 31 * kDayMS - kHour);
  // Just before local midnight of the 1st is still the month before.
  EXPECT_EQ(CalendarMonthWindow(mar1 + kHour, ny).from, feb1 + 5 * kHour);
}

TEST(TimelineTest, OnlyWatchedDaysHaveData) {
  // Now is 2026-02-14 12:00 UTC; the window began at noon three days ago.
  const int64_t now = 1'771'070'400'000;
  const int64_t today = now / kDayMS * kDayMS;
  const std::vector<Day> days = Timeline({now - 3 * kDayMS, now}, {}, {}, 30, 99.9);
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days.back().start_ms, today);
  EXPECT_EQ(days.front().start_ms, today - 29 * kDayMS);
  for (size_t i = 0; i < 26; ++i) {
    EXPECT_FALSE(days[i].HasData()) << i;
    EXPECT_EQ(days[i].pct, 0);
    EXPECT_FALSE(days[i].meeting);
  }
  EXPECT_EQ(days[26].covered_ms, kDayMS / 2);
  EXPECT_EQ(days[27].covered_ms, kDayMS);
  EXPECT_EQ(days[29].covered_ms, kDayMS / 2);
  EXPECT_TRUE(days[28].meeting);
  EXPECT_EQ(days[28].pct, 100);
}

TEST(TimelineTest, DownAndExcludedTime) {
  const int64_t d0 = 100 * kDayMS;
  const Interval window{d0, d0 + 3 * kDayMS};
  // Day 1 down all day; day 2 down an hour, half of it in maintenance.
  const std::vector<Day> days =
      Timeline(window, {{d0 + kDayMS, d0 + 2 * kDayMS}, {d0 + 2 * kDayMS, d0 + 2 * kDayMS + kHour}},
               {{d0 + 2 * kDayMS + kHour / 2, d0 + 3 * kDayMS}}, 4, 99.0);
  ASSERT_EQ(days.size(), 4u);
  EXPECT_EQ(days[0].start_ms, d0);
  EXPECT_EQ(days[0].pct, 100);
  EXPECT_EQ(days[1].pct, 0);
  EXPECT_FALSE(days[1].meeting);
  EXPECT_EQ(days[2].down_ms, kHour / 2);
  EXPECT_FALSE(days[2].meeting);  // 30 minutes is 2.1% of a day
  // A window ending on midnight: the last record is the empty day that starts there.
  EXPECT_EQ(days[3].start_ms, window.to);
  EXPECT_FALSE(days[3].HasData());

  EXPECT_TRUE(Timeline(window, {}, {}, 0, 99).empty());
  EXPECT_TRUE(Timeline({5, 5}, {}, {}, 30, 99).empty());
}

TEST(JSONTest, ResultKeysAndAbsentExhaustion) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, Evaluate({0, 1000}, {}, {}, 90, {}));
  EXPECT_EQ(out,
            "{\"available_pct\":100,\"target_pct\":90,\"meeting\":true,\"down_ms\":0,"
            "\"window_ms\":1000,\"covered_ms\":1000,\"budget_ms\":100,\"budget_remaining_ms\":100,"
            "\"budget_used_pct\":0,\"burn_rate\":0,\"exhausted_in_ms\":null,\"confident\":true}");
}

}  // namespace
}  // namespace quillfern::sla
