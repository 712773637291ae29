// The availability and incident CSV exports.
#include "internal/server/api/audit_exports.h"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/sla_pages.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/alert.h"
#include "internal/server/sla/incidents.h"
#include "internal/server/sla/status.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/availability.h"

namespace quillfern::api {
namespace {

using std::chrono::milliseconds;

// The UTC day of a date written exactly "YYYY-MM-DD", or nullopt.
std::optional<date::sys_days> parseDay(std::string_view s) {
  // Length and dashes are tested first, which makes the fixed positions below valid to index.
  // "2026-9-30" has nine characters and stops here.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t j = starts[i]; j < starts[i] + lens[i]; ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (s[j] - '0');
    }
  }
  const date::year_month_day ymd{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
                                 date::day(static_cast<unsigned>(parts[2]))};
  // Digits in the right places may still name no real day: "2026-02-30" parses to 2026, 2, 30 and
  // is turned down here, before the conversion to a day count.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days(ymd);
}

// The first millisecond of d, 00:00 UTC. The last one of the same day is msOf of the next day less
// 1, as auditRange uses it.
int64_t msOf(date::sys_days d) {
  return std::chrono::duration_cast<milliseconds>(d.time_since_epoch()).count();
}

// The UTC date of t as eight digits.
std::string compactDate(int64_t t_ms) {
  return date::format("%Y%m%d",
                      date::floor<date::days>(date::sys_time<milliseconds>(milliseconds(t_ms))));
}

std::string pct4(double v) { return fmt::format("{:.4f}", v); }
// Whole seconds with the rest dropped: a one-day period spans 86'399'999 ms from first to last
// millisecond and prints as "86399".
std::string seconds(int64_t ms) { return std::to_string(ms / 1000); }
std::string_view boolText(bool b) { return b ? "true" : "false"; }

// Answers 200 with CSV: the download headers, then the buffered records.
class CSVDownload {
 public:
  // The headers have to be set before the first write to w, which sends them. Handlers therefore
  // construct this only after the last point where they may still answer with an error.
  CSVDownload(http::ResponseWriter& w, std::string_view filename) : w_(w) {
    w.header().Set("Content-Type", "text/csv; charset=utf-8");
    w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", filename));
    w.header().Set("Cache-Control", "no-store");
    buf_.reserve(kBuffer);
  }
  // Sends what is left in the buffer, so a handler ends the download by returning. The writer must
  // still be usable at that point.
  ~CSVDownload() { flush(); }
  // A copy would hold the same pending records and send them again from its own destructor.
  CSVDownload(const CSVDownload&) = delete;
  CSVDownload& operator=(const CSVDownload&) = delete;

  void Write(const std::vector<std::string>& fields) {
    // The record is appended whole before the size is tested, so the buffer can grow past kBuffer,
    // and a flush ends on a record boundary.
    buf_ += csvRecord(fields);
    if (buf_.size() >= kBuffer) flush();
  }

 private:
  static constexpr size_t kBuffer = 4096;
  void flush() {
    if (buf_.empty()) return;
    (void)w_.Write(buf_);  // a client that went away is not reported
    buf_.clear();
  }

  http::ResponseWriter& w_;
  std::string buf_;
};

// The "kind" and "severity" of an incident export.
Status checkChoice(std::string_view value, std::string_view field, std::string_view a,
                   std::string_view b) {
  // An empty value means no filter. The match is exact, so "Critical" is refused.
  if (value.empty() || value == a || value == b) return {};
  return Fail(fmt::format("{} must be {} or {}, or left off for both", field, a, b));
}

// The worst states that severity=critical selects. An unreachable host or one without data belongs
// here too; otherwise neither severity filter would list it, since "warning" matches only itself.
bool isCritical(std::string_view worst) {
  return worst == "critical" || worst == "unreachable" || worst == "no_data";
}

}  // namespace

// The end is settled first because the default start is counted back from it and the order check
// needs both.
Result<AuditPeriod> auditRange(std::string_view from, std::string_view to, int64_t now_ms) {
  AuditPeriod p;
  p.to_ms = now_ms;
  if (!to.empty()) {
    const std::optional<date::sys_days> day = parseDay(to);
    if (!day) return Fail("to must be a date like 2026-09-30");
    // One millisecond before the next midnight, so 2026-09-30 ends at 23:59:59.999. For today or a
    // later day that moment is still ahead, and now is taken instead.
    p.to_ms = std::min(now_ms, msOf(*day + date::days(1)) - 1);
  }
  p.from_ms = p.to_ms - 30 * sla::kDayMS;
  if (!from.empty()) {
    const std::optional<date::sys_days> day = parseDay(from);
    if (!day) return Fail("from must be a date like 2026-07-01");
    p.from_ms = msOf(*day);
  }
  // Compared after the end was cut to now: at noon on 2026-10-15 a "from" of 2026-10-16 is twelve
  // hours too late and fails. The same date given twice passes and covers that one day.
  if (p.from_ms > p.to_ms) return Fail("from is after to");
  return p;
}

std::string utcTime(int64_t t_ms) {
  const date::sys_time<milliseconds> t{milliseconds(t_ms)};
  // Rounds down to the second, so the last millisecond of a day still prints as 23:59:59 of that
  // day and not as the next midnight.
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}

std::string humanDuration(int64_t ms) {
  if (ms <= 0) return "0s";
  const int64_t secs = ms / 1000;
  const int64_t hours = secs / 3600;
  const int64_t days = hours / 24;
  // Minutes past the full hour. For 90'061'000 ms, secs is 90061, hours 25, days 1 and minutes
  // 1501 % 60 = 1, which gives "1d 1h 1m"; the odd second is left out once hours are shown.
  const int64_t minutes = secs / 60 % 60;
  if (days > 0) return fmt::format("{}d {}h {}m", days, hours % 24, minutes);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  if (minutes > 0) return fmt::format("{}m {}s", minutes, secs % 60);
  return fmt::format("{}s", secs % 60);
}

std::string cell(std::string_view field) {
  // The test for an empty field comes first because front() needs at least one character.
  if (!field.empty()) {
    const char c = field.front();
    if (c == '\t' || c == '\r' || c == '+' || c == '-' || c == '=' || c == '@') {
      // The apostrophe is put on before csvRecord runs, so it ends up inside the quotes when the
      // field needs them: =A,B becomes "'=A,B" with the double quotes around it.
      return "'" + std::string(field);
    }
  }
  return std::string(field);
}

std::string csvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    char32_t first = 0;
    // DecodeRune reads a whole UTF-8 character, so a leading no-break space counts as white space
    // as well as a plain one. An empty field matches none of the tests and stays unquoted, leaving
    // two commas side by side.
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos || f == "\\." ||
                       (!f.empty() && text::DecodeRune(f, &first) > 0 && text::IsSpace(first));
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      // A quote inside the field is written twice: say "hi" turns into "say ""hi""".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

void AuditExportRoutes::Register(Routes& routes) {
  static constexpr GuardedRoute<AuditExportRoutes> kRoutes[] = {
      {"GET /availability.csv", auth::kViewer, kNoBody, &AuditExportRoutes::handleAvailabilityCSV},
      {"GET /alerts/incidents.csv", auth::kViewer, kNoBody, &AuditExportRoutes::handleIncidentsCSV},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void AuditExportRoutes::handleAvailabilityCSV(http::ResponseWriter& w, http::Request& r) {
  const int64_t now = web_.clock.NowMS();
  const std::string_view from = r.Query().Get("from");
  const std::string_view to = r.Query().Get("to");
  // One date is enough to make it a period; auditRange fills in the other end.
  const bool given = !from.empty() || !to.empty();
  Result<AuditPeriod> period = auditRange(from, to, now);
  if (!period) return writeError(w, 400, period.error().text());
  const sla::Interval span{period->from_ms, period->to_ms};
  // With a period, the targets are measured over the same span; without one, the figures are those
  // as of now. The window columns below have to follow the same choice.
  Result<std::vector<sla::SLAStatus>> statuses =
      given ? slaStatusesOver(web_.store, span) : slaStatuses(web_.store, now);
  if (!statuses) {
    diag::Logf("quillfern-server: availability export: {}", statuses.error().text());
    return http::PlainError(w, 500, "db error");
  }

  const std::string filename = given
                                   ? fmt::format("quillfern-availability-{}-to-{}.csv",
                                                 compactDate(span.from), compactDate(span.to))
                                   : fmt::format("quillfern-availability-{}.csv", compactDate(now));
  CSVDownload csv(w, filename);
  csv.Write({"sla", "target_pct", "scope", "entity", "hostname", "available_pct", "meeting_target",
             "downtime_seconds", "downtime", "period_start_utc", "period_end_utc", "window_seconds",
             "covered_seconds", "error_budget_seconds", "generated_at_utc"});
  // Made once from the same now as the figures, so the rows of a download agree on when it was
  // generated.
  const std::string generated = utcTime(now);
  // Without a period the columns name each target's measured window, taken in the same zone
  // as its figures.
  const date::time_zone* zone = sla::LocalZone();
  for (const sla::SLAStatus& s : *statuses) {
    const sla::Interval window = given ? span : sla::WindowOf(s.sla, now, zone).measured;
    // The kind alone, or kind and value as in "tag:prod".
    std::string scope = s.sla.scope_kind;
    if (!s.sla.scope_value.empty()) scope += ":" + s.sla.scope_value;
    // Shared by the total and the host rows so that their columns stay in step with the header
    // above. Text from the store goes through cell; the numbers, times and booleans are formatted
    // here and do not need it.
    const auto row = [&](const sla::Result& res, std::string_view entity, std::string_view host) {
      csv.Write({cell(s.sla.name), pct4(res.target_pct), cell(scope), cell(entity), cell(host),
                 pct4(res.available_pct), std::string(boolText(res.meeting)), seconds(res.down_ms),
                 humanDuration(res.down_ms), utcTime(window.from), utcTime(window.to),
                 seconds(res.window_ms), seconds(res.covered_ms), seconds(res.budget_ms),
                 generated});
    };
    // The target's own total comes first, with entity and hostname empty to tell it from the host
    // rows that follow.
    row(s.overall, "", "");
    for (const sla::SLAEntity& e : s.entities) row(e.result, e.label, e.hostname);
  }
}

void AuditExportRoutes::handleIncidentsCSV(http::ResponseWriter& w, http::Request& r) {
  const int64_t now = web_.clock.NowMS();
  Result<AuditPeriod> period = auditRange(r.Query().Get("from"), r.Query().Get("to"), now);
  if (!period) return writeError(w, 400, period.error().text());
  const std::string_view kind = r.Query().Get("kind");
  // The filters are checked before the store is read, so a bad value costs no query.
  if (Status st = checkChoice(kind, "kind", "availability", "threshold"); !st) {
    return writeError(w, 400, st.error().text());
  }
  const std::string_view severity = r.Query().Get("severity");
  if (Status st = checkChoice(severity, "severity", "warning", "critical"); !st) {
    return writeError(w, 400, st.error().text());
  }

  Result<std::vector<model::AlertEpisode>> episodes =
      store::AlertQueries(web_.store).EpisodesInRange(period->from_ms, period->to_ms);
  if (!episodes) {
    diag::Logf("quillfern-server: incident export: {}", episodes.error().text());
    return http::PlainError(w, 500, "db error");
  }
  store::Availability area(web_.store);
  Result<std::vector<model::Interval>> maintenance =
      area.MaintenanceIntervals(period->from_ms, period->to_ms);
  if (!maintenance) {
    diag::Logf("quillfern-server: incident export maintenance: {}", maintenance.error().text());
    return http::PlainError(w, 500, "db error");
  }
  Result<std::vector<model::SLA>> targets = area.ListSLAs();
  if (!targets) {
    diag::Logf("quillfern-server: incident export basis: {}", targets.error().text());
    return http::PlainError(w, 500, "db error");
  }
  const sla::Interval span{period->from_ms, period->to_ms};
  // Downtime is shared out over the full list of episodes, before the filters below. An overlap is
  // thus credited the same way whatever kind or severity was asked for, and shares[i] belongs to
  // episode i.
  const std::vector<sla::DowntimeShare> shares =
      sla::attributeDowntime(*episodes, span, *maintenance, sla::downtimeBasis(*targets));

  // Named "outages" only for kind=availability; threshold events and the unfiltered list are both
  // "events".
  CSVDownload csv(
      w, fmt::format("quillfern-{}-{}-to-{}.csv", kind == "availability" ? "outages" : "events",
                     compactDate(span.from), compactDate(span.to)));
  csv.Write({"event_id", "kind", "hostname", "entity", "rule", "metric", "worst_severity",
             "started_utc", "resolved_utc", "duration_seconds", "duration", "still_open",
             "in_maintenance_window", "new_downtime_seconds", "acknowledged_utc",
             "time_to_acknowledge_seconds", "notifications_sent", "resolution"});
  // Walks by index to keep each episode with its share; a filtered row is skipped without shifting
  // the pairing.
  for (size_t i = 0; i < episodes->size(); ++i) {
    const model::AlertEpisode& e = (*episodes)[i];
    const std::string_view ekind =
        sla::IsAvailabilityMetric(e.metric) ? "availability" : "threshold";
    if (!kind.empty() && kind != ekind) continue;
    if (severity == "critical" && !isCritical(e.worst_state)) continue;
    if (severity == "warning" && e.worst_state != "warning") continue;
    const sla::DowntimeShare& share = shares[i];
    // An open episode is counted up to the end of the period. A resolved one keeps its full
    // length, even where it began before the period or ended after it. Negative lengths become 0.
    const int64_t duration = std::max<int64_t>(0, e.resolved_at.value_or(span.to) - e.started_at);
    // Blank and 0 differ in these columns. New downtime is blank for an episode that is not
    // counted and "0" for one that is counted but adds nothing, such as an outage wholly in
    // maintenance. Resolved and acknowledged times are blank until they happen.
    csv.Write({std::to_string(e.id), std::string(ekind), cell(e.hostname), cell(e.entity_label),
               cell(e.rule_name), cell(e.metric), cell(e.worst_state), utcTime(e.started_at),
               e.resolved_at ? utcTime(*e.resolved_at) : "", seconds(duration),
               humanDuration(duration), std::string(boolText(!e.resolved_at)),
               std::string(boolText(share.in_maintenance)),
               share.counted ? seconds(share.new_ms) : "", e.acked_at ? utcTime(*e.acked_at) : "",
               e.acked_at ? seconds(*e.acked_at - e.started_at) : "",
               std::to_string(e.notify_count), cell(e.resolution)});
  }
}

}  // namespace quillfern::api
