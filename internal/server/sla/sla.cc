// Spans, budgets, windows and timelines of availability targets.
#include "internal/server/sla/sla.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::sla {
namespace {

using std::chrono::milliseconds;

// The spans clipped to within, without the empty pieces.
std::vector<Interval> clipAll(const std::vector<Interval>& spans, const Interval& within) {
  std::vector<Interval> out;
  out.reserve(spans.size());
  for (const Interval& s : spans) {
    if (std::optional<Interval> c = Clip(s, within)) out.push_back(*c);
  }
  return out;
}

// The local time of t in zone (UTC for nullptr).
date::local_time<milliseconds> toLocal(int64_t t_ms, const date::time_zone* zone) {
  const date::sys_time<milliseconds> t{milliseconds(t_ms)};
  // Without a zone the count is taken over as it is, which makes local time equal to UTC.
  if (zone == nullptr) return date::local_time<milliseconds>(t.time_since_epoch());
  return zone->to_local(t);
}

// The Unix ms of local midnight of day in zone; a midnight that a clock change skips is the
// moment of the change.
int64_t midnightMS(date::local_days day, const date::time_zone* zone) {
  const date::local_time<milliseconds> local(day);
  if (zone == nullptr) return local.time_since_epoch().count();
  // Naming a choice also keeps to_sys from throwing. When clocks go back over midnight and it
  // occurs twice, the first of the two is taken.
  return zone->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

// The 1st of t's month in zone.
date::year_month_day monthOf(int64_t t_ms, const date::time_zone* zone) {
  // The day is cut from local time, so the zone decides the month: 23:30 UTC on 31 January is
  // already February one hour further east.
  const date::year_month_day ymd{date::floor<date::days>(toLocal(t_ms, zone))};
  return ymd.year() / ymd.month() / 1;
}

}  // namespace

std::optional<Interval> Clip(const Interval& a, const Interval& b) {
  const Interval c{std::max(a.from, b.from), std::min(a.to, b.to)};
  // Spans that merely touch share no time and give nothing, so a returned span is never empty.
  if (c.from >= c.to) return std::nullopt;
  return c;
}

std::vector<Interval> Merge(const std::vector<Interval>& spans) {
  std::vector<Interval> sorted = spans;
  // A single span comes back as it is, even an empty one.
  if (sorted.size() < 2) return sorted;
  // Sorted by start, a span can only join the last one in the output, so one pass is enough.
  std::ranges::sort(sorted, [](const Interval& a, const Interval& b) {
    return a.from != b.from ? a.from < b.from : a.to < b.to;
  });
  std::vector<Interval> out;
  out.reserve(sorted.size());
  out.push_back(sorted.front());
  for (size_t i = 1; i < sorted.size(); ++i) {
    const Interval& next = sorted[i];
    Interval& last = out.back();
    // The strict comparison joins spans that touch: 0-10 and 10-20 become 0-20. A span that lies
    // inside the last one changes nothing.
    if (last.to < next.from) {
      out.push_back(next);
    } else if (last.to < next.to) {
      last.to = next.to;
    }
  }
  return out;
}

std::vector<Interval> Subtract(const std::vector<Interval>& from,
                               const std::vector<Interval>& remove) {
  const std::vector<Interval> keep = Merge(from);
  const std::vector<Interval> cut = Merge(remove);
  std::vector<Interval> out;
  for (const Interval& span : keep) {
    // f is the start of what is left of the span. For 0-100 less 20-30 and 50-120 the loop emits
    // 0-20, moves f to 30, emits 30-50 and moves f to 120, so no tail remains.
    int64_t f = span.from;
    const int64_t t = span.to;
    for (const Interval& r : cut) {
      if (f < r.to && r.from < t) {
        if (f < r.from) out.push_back({f, r.from});
        f = r.to;
      }
      // The cuts are sorted and disjoint, so the ones after this start beyond the span.
      if (r.to >= t) break;
    }
    if (f < t) out.push_back({f, t});
  }
  return out;
}

int64_t Total(const std::vector<Interval>& spans) {
  int64_t total = 0;
  // Merged first, so that time shared by two spans counts once: 0-10 and 5-15 total 15.
  for (const Interval& s : Merge(spans)) total += s.Duration();
  return total;
}

Result Evaluate(const Interval& window, Interval covered, const std::vector<Interval>& down,
                double target_pct, const std::vector<Interval>& excluded) {
  Result r;
  r.target_pct = target_pct;
  r.window_ms = window.Duration();
  // An empty coverage stands for the whole window.
  if (covered.from >= covered.to) covered = window;
  r.covered_ms = covered.Duration();
  // One millisecond of missing coverage is tolerated.
  r.confident = r.covered_ms >= r.window_ms - 1;
  // Reached with an empty window; leaving here avoids the divisions by the covered time below.
  if (r.covered_ms <= 0) return r;

  // Excluded time is taken out of the downtime only; the covered time keeps its full length.
  r.down_ms = Total(Subtract(Merge(clipAll(down, covered)), clipAll(excluded, covered)));
  const auto covered_d = static_cast<double>(r.covered_ms);
  const auto down_d = static_cast<double>(r.down_ms);
  r.available_pct = (covered_d - down_d) / covered_d * 100;
  const double allowed = (100 - target_pct) / 100;
  // The budget is a share of the whole window, while availability is a share of the covered part.
  // With 30 days at 99.9 it is 2,592,000 ms, or 43.2 minutes. Half of that spent over a fully
  // covered window gives a burn rate of 0.5, and the rest lasts another 30 days at that pace.
  r.budget_ms = std::llround(static_cast<double>(r.window_ms) * allowed);
  r.budget_remaining_ms = r.budget_ms - r.down_ms;
  if (r.budget_ms > 0) r.budget_used_pct = down_d / static_cast<double>(r.budget_ms) * 100;
  r.meeting = r.budget_remaining_ms >= 0;
  // A target of 100 allows nothing, so there is no rate to divide by; such a target is met only
  // without any downtime.
  if (allowed > 0) {
    const double down_share = down_d / covered_d;
    r.burn_rate = down_share / allowed;
    // Stays unset without downtime, when the budget would never run out, and when nothing of it is
    // left.
    if (r.down_ms > 0 && r.budget_remaining_ms > 0) {
      r.exhausted_in_ms =
          static_cast<int64_t>(static_cast<double>(r.budget_remaining_ms) / down_share);
    }
  }
  return r;
}

Interval RollingWindow(int64_t t_ms, int64_t days) { return {t_ms - days * kDayMS, t_ms}; }

// At exactly local midnight on the 1st the window is empty.
Interval CalendarMonthWindow(int64_t t_ms, const date::time_zone* zone) {
  return {midnightMS(date::local_days(monthOf(t_ms, zone)), zone), t_ms};
}

Interval FullCalendarMonth(int64_t t_ms, const date::time_zone* zone) {
  const date::year_month_day first = monthOf(t_ms, zone);
  // Adding a month is valid because the day is the 1st, which exists in each month; December moves
  // on to the next year. Both ends are local midnights, so a clock change makes the month an hour
  // longer or shorter.
  const date::year_month_day next = first + date::months(1);
  return {midnightMS(date::local_days(first), zone), midnightMS(date::local_days(next), zone)};
}

std::vector<Day> Timeline(const Interval& window, const std::vector<Interval>& down,
                          const std::vector<Interval>& excluded, int64_t days, double target_pct) {
  std::vector<Day> out;
  if (days < 1 || window.from >= window.to) return out;
  // Subtract returns disjoint spans, so the pieces can be added up per day below without counting
  // any time twice.
  const std::vector<Interval> counted = Subtract(Merge(down), excluded);
  const int64_t last = window.to / kDayMS * kDayMS;
  out.reserve(static_cast<size_t>(days));
  // Counts down so that the oldest day comes first. Days are UTC days, whatever zone the window
  // was built in.
  for (int64_t i = days - 1; i >= 0; --i) {
    Day d;
    d.start_ms = last - i * kDayMS;
    const std::optional<Interval> covered = Clip({d.start_ms, d.start_ms + kDayMS}, window);
    // A day outside the window is still listed, with the defaults of Day, so the result has one
    // entry for each requested day.
    if (covered) {
      d.covered_ms = covered->Duration();
      for (const Interval& s : counted) {
        if (std::optional<Interval> o = Clip(s, *covered)) d.down_ms += o->Duration();
      }
      const auto covered_d = static_cast<double>(d.covered_ms);
      d.pct = (covered_d - static_cast<double>(d.down_ms)) / covered_d * 100;
      d.meeting = d.pct >= target_pct;
    }
    out.push_back(d);
  }
  return out;
}

void WriteJSON(json::Writer& w, const Day& d) {
  w.BeginObject();
  w.Key("start_ms").Int(d.start_ms);
  w.Key("covered_ms").Int(d.covered_ms);
  w.Key("down_ms").Int(d.down_ms);
  w.Key("pct").Double(d.pct);
  w.Key("meeting").Bool(d.meeting);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Key("available_pct").Double(r.available_pct);
  w.Key("target_pct").Double(r.target_pct);
  w.Key("meeting").Bool(r.meeting);
  w.Key("down_ms").Int(r.down_ms);
  w.Key("window_ms").Int(r.window_ms);
  w.Key("covered_ms").Int(r.covered_ms);
  w.Key("budget_ms").Int(r.budget_ms);
  w.Key("budget_remaining_ms").Int(r.budget_remaining_ms);
  w.Key("budget_used_pct").Double(r.budget_used_pct);
  w.Key("burn_rate").Double(r.burn_rate);
  // Empty when Evaluate could give no estimate.
  w.Key("exhausted_in_ms").Optional(r.exhausted_in_ms);
  w.Key("confident").Bool(r.confident);
  w.EndObject();
}

// Templates find the members by these strings, which are separate from the JSON keys above;
// HasData is offered here only.
void TemplateMembers(tmpl::Members<Day>& m) {
  m.Field("StartMS", &Day::start_ms);
  m.Field("CoveredMS", &Day::covered_ms);
  m.Field("DownMS", &Day::down_ms);
  m.Field("Pct", &Day::pct);
  m.Field("Meeting", &Day::meeting);
  m.Method("HasData", &Day::HasData);
}

void TemplateMembers(tmpl::Members<Result>& m) {
  m.Field("AvailablePct", &Result::available_pct);
  m.Field("TargetPct", &Result::target_pct);
  m.Field("Meeting", &Result::meeting);
  m.Field("DownMS", &Result::down_ms);
  m.Field("WindowMS", &Result::window_ms);
  m.Field("CoveredMS", &Result::covered_ms);
  m.Field("BudgetMS", &Result::budget_ms);
  m.Field("BudgetRemainingMS", &Result::budget_remaining_ms);
  m.Field("BudgetUsedPct", &Result::budget_used_pct);
  m.Field("BurnRate", &Result::burn_rate);
  m.Field("ExhaustedInMS", &Result::exhausted_in_ms);
  m.Field("Confident", &Result::confident);
}

}  // namespace quillfern::sla
