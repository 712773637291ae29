// The arithmetic of availability targets: half-open spans of Unix ms (their union, difference
// and total length), the evaluation of one error budget over a window, the windows of rolling
// and calendar-month targets, and the timeline of whole UTC days. Pure: no clock, no database,
// no state; every operation returns fresh lists and leaves its inputs unchanged. Lists given to
// Merge, Subtract, Total, Evaluate and Timeline may be unsorted and may overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/server/model/sla.h"

namespace date {
class time_zone;
}
namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::sla {

using model::Interval;

inline constexpr int64_t kDayMS = 86'400'000;

// One UTC day of a timeline.
struct Day {
  int64_t start_ms = 0;    // midnight UTC that starts the day
  int64_t covered_ms = 0;  // part of the day inside the evaluated window
  int64_t down_ms = 0;     // downtime inside the covered part
  double pct = 0;          // availability of the covered part; 0 when nothing is covered
  bool meeting = false;    // pct reached the target (false when nothing is covered)

  bool HasData() const { return covered_ms > 0; }
};

// The figures of one evaluation of an error budget.
struct Result {
  double available_pct = 0;  // share of the covered time that was not down, unrounded
  double target_pct = 0;
  bool meeting = false;  // budget_remaining_ms >= 0
  int64_t down_ms = 0;
  int64_t window_ms = 0;   // the window the budget is granted for
  int64_t covered_ms = 0;  // the span actually measured
  int64_t budget_ms = 0;
  int64_t budget_remaining_ms = 0;         // negative when overspent
  double budget_used_pct = 0;              // 0 when the budget is 0
  double burn_rate = 0;                    // 1.0 spends the budget exactly over the window
  std::optional<int64_t> exhausted_in_ms;  // only with downtime and budget left
  bool confident = false;                  // covered is the window, less at most 1 ms
};

// The intersection of a and b, or nullopt when it is empty.
std::optional<Interval> Clip(const Interval& a, const Interval& b);
// The union as sorted, disjoint spans; touching spans are joined. An empty or inverted span is
// absorbed when it starts inside the span before it, else passed through (it measures 0).
std::vector<Interval> Merge(const std::vector<Interval>& spans);
// The parts of from outside remove, sorted and disjoint, without empty pieces.
std::vector<Interval> Subtract(const std::vector<Interval>& from,
                               const std::vector<Interval>& remove);
// The length of the union in ms.
int64_t Total(const std::vector<Interval>& spans);

// One budget: the downtime of down less excluded inside covered (an empty covered span stands
// for the window), against target percent granted over the whole window.
Result Evaluate(const Interval& window, Interval covered, const std::vector<Interval>& down,
                double target_pct, const std::vector<Interval>& excluded);

// [t - days x 1 day, t).
Interval RollingWindow(int64_t t_ms, int64_t days);
// [00:00 on the 1st of t's month, t) and [that, 00:00 on the 1st of the next month), the
// calendar taken in zone (UTC for nullptr).
Interval CalendarMonthWindow(int64_t t_ms, const date::time_zone* zone);
Interval FullCalendarMonth(int64_t t_ms, const date::time_zone* zone);

// days records of whole UTC days, oldest first, the last one the day that holds window.to;
// none when days < 1 or the window is empty.
std::vector<Day> Timeline(const Interval& window, const std::vector<Interval>& down,
                          const std::vector<Interval>& excluded, int64_t days, double target_pct);

// JSON forms: start_ms, covered_ms, down_ms, pct, meeting; and available_pct, target_pct,
// meeting, down_ms, window_ms, covered_ms, budget_ms, budget_remaining_ms, budget_used_pct,
// burn_rate, exhausted_in_ms (null when absent), confident.
void WriteJSON(json::Writer& w, const Day& d);
void WriteJSON(json::Writer& w, const Result& r);
// StartMS, CoveredMS, DownMS, Pct, Meeting and the method HasData.
void TemplateMembers(tmpl::Members<Day>& m);
// AvailablePct, TargetPct, Meeting, DownMS, WindowMS, CoveredMS, BudgetMS, BudgetRemainingMS,
// BudgetUsedPct, BurnRate, ExhaustedInMS, Confident.
void TemplateMembers(tmpl::Members<Result>& m);

}  // namespace quillfern::sla
