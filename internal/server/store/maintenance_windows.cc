// Maintenance windows and one-click silences: their checks, recurrence in UTC, what they cover,
// and their storage in maintenance_window.
#include "internal/server/store/maintenance_windows.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/platform/num/saturating.h"
#include "internal/platform/text/text.h"
#include "internal/server/store/alerts.h"
#include "internal/server/store/hosts.h"

namespace quillfern::store {
namespace {

using model::MaintenanceWindow;

constexpr int64_t kDayMS = 86'400'000;
// Weekday codes, Sunday first, as the calendar numbers the days.
constexpr std::array<std::string_view, 7> kWeekdays = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Differences and sums held at the ends of the range: a window may carry any times its creator
// sent.
using num::AddSat;
using num::SubSat;

// The milliseconds of t since midnight UTC, in [0, kDayMS).
int64_t msOfDay(int64_t t) {
  // The remainder takes the sign of t, so times before 1970 need lifting: -1 becomes 86399999, the
  // last millisecond of the day.
  const int64_t m = t % kDayMS;
  return m < 0 ? m + kDayMS : m;
}

// The UTC weekday of t, Sunday 0 (1 January 1970 was a Thursday).
int weekdayOf(int64_t t) {
  // Division rounds towards zero, which would put the last day of 1969 into day 0. Stepping back
  // gives day -1 for t = -1, and (-1 + 4) % 7 = 3 is Wednesday.
  int64_t day = t / kDayMS;
  if (t % kDayMS < 0) --day;
  // The sum can still be negative for earlier days: day -5 gives -1, which becomes 6, a Saturday.
  const int64_t wd = (day + 4) % 7;
  return static_cast<int>(wd < 0 ? wd + 7 : wd);
}

// The weekdays that a rule's occurrences may start on; nullopt when every day counts.
std::optional<std::array<bool, 7>> daySet(const MaintenanceWindow& w, const RRule& r) {
  if (r.freq != "WEEKLY") return std::nullopt;
  std::array<bool, 7> days{};
  // A weekly rule without BYDAY repeats on the weekday of its first start.
  if (!r.by_day) {
    days[static_cast<size_t>(weekdayOf(w.starts_at))] = true;
    return days;
  }
  // Codes that are not in kWeekdays have no effect, so a BYDAY with no known code leaves a rule
  // that occurs on no day.
  for (size_t i = 0; i < kWeekdays.size(); ++i) days[i] = r.by_day->contains(kWeekdays[i]);
  return days;
}

// Reads by position: the order here must match the column list of the SELECT in
// ListMaintenanceWindows, and a new column has to be added at the same place in both.
MaintenanceWindow scanWindow(const sqlite::Stmt& s) {
  MaintenanceWindow w;
  int i = 0;
  w.id = s.Int(i++);
  w.name = s.Text(i++);
  w.matcher_kind = s.Text(i++);
  w.matcher_value = s.Text(i++);
  w.mode = s.Text(i++);
  w.starts_at = s.Int(i++);
  w.ends_at = s.Int(i++);
  w.rrule = s.Text(i++);
  w.created_by = s.Text(i++);
  w.comment = s.Text(i++);
  return w;
}

// text with its unit word, "1 day" or "3 days".
std::string countOf(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", n, unit);
}

}  // namespace

// Reads FREQ and BYDAY in either case and passes over other parts, so it has no way to fail;
// judging the result is left to validateRRule. "freq=weekly; byday=mo, we" gives WEEKLY with MO
// and WE. When a key is repeated, the last one counts.
RRule parseRRule(std::string_view rule) {
  RRule r;
  const std::string upper = text::ASCIIUpper(rule);
  std::string_view rest = upper;
  for (;;) {
    const size_t semi = rest.find(';');
    // Without a further semicolon the substring runs to the end of the rule, so the last part is
    // handled before the loop breaks below.
    const std::string_view part = text::TrimSpace(rest.substr(0, semi));
    if (const size_t eq = part.find('='); eq != std::string_view::npos) {
      const std::string_view key = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      if (key == "FREQ") {
        r.freq = std::string(value);
      } else if (key == "BYDAY") {
        // Starts an empty set even if an earlier BYDAY filled one. Its presence alone matters to
        // daySet: a missing BYDAY means the weekday of the first start, while an empty one matches
        // no day.
        r.by_day.emplace();
        for (;;) {
          const size_t comma = value.find(',');
          r.by_day->emplace(text::TrimSpace(value.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          value.remove_prefix(comma + 1);
        }
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return r;
}

Status validateRRule(std::string_view rule) {
  // An empty rule is valid and stands for a window that happens once.
  if (rule.empty()) return {};
  const RRule r = parseRRule(rule);
  if (r.freq != "DAILY" && r.freq != "WEEKLY") {
    return Fail(fmt::format("only FREQ=DAILY and FREQ=WEEKLY recurrence is supported, got {}",
                            Quote(rule)));
  }
  return {};
}

// The start belongs to a window and the end does not, both for a single window and for each
// occurrence. For a recurring one, starts_at and ends_at give only the first occurrence: its time
// of day, its length and the moment before which nothing is active.
bool WindowActiveAt(const MaintenanceWindow& w, int64_t at) {
  if (at < w.starts_at) return false;
  if (w.rrule.empty()) return at < w.ends_at;
  const int64_t length = SubSat(w.ends_at, w.starts_at);
  const std::optional<std::array<bool, 7>> days = daySet(w, parseRRule(w.rrule));
  // May be called only when days holds a value, so each use below tests days first.
  const auto onDay = [&](int64_t t) { return (*days)[static_cast<size_t>(weekdayOf(t))]; };
  if (days && !onDay(at) && !onDay(SubSat(at, length))) return false;
  // The occurrences that start on the day of at and on the day before, at the time of day of
  // the first start to the second.
  const int64_t time_of_day = msOfDay(w.starts_at) / 1000 * 1000;
  // The start is cut to whole seconds, so 08:00:00.500 recurs at 08:00:00.
  const int64_t today = AddSat(SubSat(at, msOfDay(at)), time_of_day);
  // Yesterday matters for windows that cross midnight. With a daily window from 22:00 to 02:00 and
  // at = 01:00, today's start is still ahead, but yesterday's was 3 hours ago, which is less than
  // the length of 4. At 02:00 the two are equal and the window is over.
  for (const int64_t start : {today, SubSat(today, kDayMS)}) {
    if (start > at) continue;
    if (days && !onDay(start)) continue;
    if (SubSat(at, start) < length) return true;
  }
  return false;
}

// Values are stored as text, so ids are compared in their decimal form. A host matches by id or by
// name regardless of case, and an unknown kind covers nothing.
bool MaintenanceCovers(const MaintenanceWindow& w, const model::Host& h, int64_t rule_id) {
  const std::string_view kind = w.matcher_kind;
  if (kind == "all") return true;
  if (kind == "host") {
    return w.matcher_value == std::to_string(h.id) ||
           text::FoldCase(w.matcher_value) == text::FoldCase(h.hostname);
  }
  if (kind == "tag" || kind == "host_group") return model::HasTag(h.tags, w.matcher_value);
  if (kind == "rule") return w.matcher_value == std::to_string(rule_id);
  return false;
}

// Picks the largest unit that suits: 48 hours are "2 days", 25 hours stay "25 hours", and 90
// minutes stay "90 minutes" because they are not whole hours. Seconds are dropped, so 30 seconds
// read "0 minutes".
std::string fmtDuration(std::chrono::nanoseconds d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  constexpr hours kDay(24);
  if (d >= kDay && d % kDay == std::chrono::nanoseconds::zero()) return countOf(d / kDay, "day");
  if (d < hours(1) || d % hours(1) != std::chrono::nanoseconds::zero()) {
    return countOf(d / minutes(1), "minute");
  }
  return countOf(d / hours(1), "hour");
}

std::string SilenceName(std::string_view kind, std::string_view value, std::chrono::nanoseconds d) {
  std::string target;
  if (kind == "tag") {
    target = fmt::format("hosts tagged {}", value);
  } else if (kind == "host") {
    target = std::string(value);
  } else if (kind == "rule") {
    target = fmt::format("rule {}", value);
  } else if (kind == "host_group") {
    target = fmt::format("host group {}", value);
  } else {
    // Reached for "all" and equally for a kind that is not known here.
    target = "everything";
  }
  return fmt::format("Silenced {} for {}", target, fmtDuration(d));
}

// Fills in the defaults, checks, and only then leases the writer, so a refused window never
// occupies it. The window is taken by value and handed back with its new id and the defaults in
// place.
Result<MaintenanceWindow> MaintenanceWindows::CreateMaintenanceWindow(MaintenanceWindow w) {
  if (text::TrimSpace(w.name).empty()) return Fail("a maintenance window needs a name");
  if (w.mode.empty()) w.mode = "suppress_notify";
  if (w.mode == "no_collect") {
    return Fail(
        "no_collect needs an agent control channel, which does not exist yet; use "
        "suppress_detect");
  }
  if (w.mode != "suppress_notify" && w.mode != "suppress_detect") {
    return Fail(fmt::format("unknown maintenance mode {}", Quote(w.mode)));
  }
  if (w.matcher_kind.empty()) w.matcher_kind = "all";
  // Equal times are refused as well, so every window created here has the positive length that
  // WindowActiveAt needs to find it active.
  if (w.starts_at >= w.ends_at) return Fail("a maintenance window has to end after it starts");
  QF_TRY(validateRRule(w.rrule));
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer(), "create maintenance window");
  // Empty optional texts go in as NULL, while the returned window keeps them as empty strings.
  QF_ASSIGN_OR_RETURN(
      w.id,
      conn->Insert("INSERT INTO maintenance_window (name, matcher_kind, matcher_value, mode, "
                   "starts_at, ends_at, rrule, created_by, comment) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   w.name, w.matcher_kind, nullIfEmpty(w.matcher_value), w.mode, w.starts_at,
                   w.ends_at, nullIfEmpty(w.rrule), nullIfEmpty(w.created_by),
                   nullIfEmpty(w.comment)),
      "create maintenance window");
  return w;
}

Result<std::vector<MaintenanceWindow>> MaintenanceWindows::ListMaintenanceWindows() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::vector<MaintenanceWindow> out;
  // The latest start comes first, and the id settles the order of windows that start together.
  QF_TRY(
      conn->Query("SELECT id, name, matcher_kind, matcher_value, mode, starts_at, ends_at, rrule, "
                  "created_by, comment FROM maintenance_window ORDER BY starts_at DESC, id DESC",
                  [&](const sqlite::Stmt& s) { out.push_back(scanWindow(s)); }));
  return out;
}

// The number of deleted rows is not looked at, so an id without a row succeeds too.
Status MaintenanceWindows::DeleteMaintenanceWindow(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_TRY(conn->Exec("DELETE FROM maintenance_window WHERE id = ?", id));
  return {};
}

// Reads every window and filters here, since the columns alone cannot decide: a weekly window
// whose ends_at passed months ago may be active again today. The order of the list is kept.
Result<std::vector<MaintenanceWindow>> MaintenanceWindows::ActiveMaintenanceWindows(int64_t at_ms) {
  QF_ASSIGN_OR_RETURN(std::vector<MaintenanceWindow> all, ListMaintenanceWindows());
  std::erase_if(all, [&](const MaintenanceWindow& w) { return !WindowActiveAt(w, at_ms); });
  return all;
}

Result<MaintenanceWindow> MaintenanceWindows::Silence(const SilenceOptions& opts) {
  if (opts.duration <= std::chrono::nanoseconds::zero()) return Fail("a silence needs a length");
  // A silence of exactly kMaxSilence is still accepted.
  if (opts.duration > kMaxSilence) {
    return Fail(fmt::format(
        "{} is longer than a one-click silence goes; schedule a maintenance window instead, "
        "where the dates are visible",
        fmtDuration(opts.duration)));
  }
  MaintenanceWindow w;
  // The default is needed already here, ahead of the one in CreateMaintenanceWindow, because the
  // name is built from the kind.
  w.matcher_kind = opts.matcher_kind.empty() ? "all" : opts.matcher_kind;
  w.matcher_value = opts.matcher_value;
  w.name = SilenceName(w.matcher_kind, w.matcher_value, opts.duration);
  w.mode = "suppress_notify";
  w.starts_at = s_.NowMS();
  // Fractions of a millisecond are dropped. A duration below one millisecond therefore ends when
  // it starts, and CreateMaintenanceWindow refuses it.
  w.ends_at =
      w.starts_at + std::chrono::duration_cast<std::chrono::milliseconds>(opts.duration).count();
  w.created_by = opts.by;
  w.comment = opts.comment;
  return CreateMaintenanceWindow(std::move(w));
}

// Lists every active window that covers the host, scheduled ones included, and not only those made
// by Silence. An unknown host fails before the windows are read.
Result<std::vector<MaintenanceWindow>> MaintenanceWindows::ActiveSilences(int64_t host_id) {
  QF_ASSIGN_OR_RETURN(model::Host host, Hosts(s_).GetHost(host_id));
  QF_ASSIGN_OR_RETURN(std::vector<MaintenanceWindow> active, ActiveMaintenanceWindows(s_.NowMS()));
  // No rule is in question here, so 0 is passed for it: a window on rule 100 is left out, even
  // though it may silence alerts of this host.
  std::erase_if(active, [&](const MaintenanceWindow& w) { return !MaintenanceCovers(w, host, 0); });
  return active;
}

}  // namespace quillfern::store
