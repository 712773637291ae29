// The availability target area: table sla, and the episode, maintenance and tag reads of an
// evaluation.
#include "internal/server/store/availability.h"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <string_view>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/platform/text/text.h"

namespace quillfern::store {
namespace {

using model::SLA;

// The column order is a contract with scanSLA, which reads by position. The list and the single
// read append their own ORDER BY or WHERE to this text.
constexpr std::string_view kSLASelect =
    "SELECT id, name, enabled, scope_kind, scope_value, target_pct, window_kind, window_days, "
    "counts, exclude_maintenance, created_at, updated_at FROM sla";

// Reads one row of kSLASelect with a running index, so a column added or moved in one of the two
// places shifts the fields after it unless the other follows.
SLA scanSLA(const sqlite::Stmt& s) {
  SLA t;
  int i = 0;
  t.id = s.Int(i++);
  t.name = s.Text(i++);
  t.enabled = s.Get<bool>(i++);
  t.scope_kind = s.Text(i++);
  t.scope_value = s.Text(i++);
  t.target_pct = s.Get<double>(i++);
  t.window_kind = s.Text(i++);
  t.window_days = s.Int(i++);
  t.counts = s.Text(i++);
  t.exclude_maintenance = s.Get<bool>(i++);
  t.created_at = s.Int(i++);
  t.updated_at = s.Int(i++);
  return t;
}

std::unexpected<Error> bad(std::string detail) {
  return Fail(Error(kBadTarget, fmt::format("{}: {}", kBadTarget.text, detail)));
}

// Counts characters rather than bytes, so a name of 120 two-byte letters (240 bytes) still fits
// the limit. A step is at least one byte long, which keeps the loop moving even if the decoder
// reports zero.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    char32_t c = 0;
    s.remove_prefix(std::max<size_t>(1, text::DecodeRune(s, &c)));
    ++n;
  }
  return n;
}

}  // namespace

// Normalizes the target in place as well as checking it: trimmed texts, defaults for an empty
// window kind and counts, and fields cleared that the chosen kind does not use. The first broken
// rule ends the check, so a rejected target may already be partly changed.
Status ValidateSLA(SLA& s) {
  s.name = std::string(text::TrimSpace(s.name));
  s.scope_value = std::string(text::TrimSpace(s.scope_value));
  if (s.name.empty()) return bad("it needs a name");
  if (codePoints(s.name) > 120) return bad("the name is longer than 120 characters");
  if (s.scope_kind == "global") {
    // A global target matches without a value, so one left over from another scope is dropped
    // rather than stored.
    s.scope_value.clear();
  } else if (s.scope_kind == "tag" || s.scope_kind == "host") {
    if (s.scope_value.empty()) {
      return bad(fmt::format("a {} target needs something to match on", s.scope_kind));
    }
  } else {
    return bad(fmt::format("unknown scope {}", Quote(s.scope_kind)));
  }
  // Written as a negated range so that NaN is refused too: its comparisons are false, and a test
  // for "<= 0 or >= 100" would let it through.
  if (!(s.target_pct > 0 && s.target_pct < 100)) {
    return bad(
        "the target must be above 0 and below 100. 100% is not a promise but the absence of one "
        "\u2014 its error budget is zero, so one second of downtime breaks it for the rest of the "
        "window");
  }
  // 99.999 itself passes; over 30 days it allows about 26 seconds of downtime. A value such as
  // 99.9995 is refused and shown as 99.99950%.
  if (s.target_pct > 99.999) {
    return bad(fmt::format(
        "{:.5f}% allows less downtime than the evaluation tick can resolve; the number would be "
        "noise",
        s.target_pct));
  }
  // Only the kind has a default. A target with neither kind nor days becomes "rolling" with 0 days
  // and fails the range check below.
  if (s.window_kind.empty()) s.window_kind = "rolling";
  if (s.window_kind == "rolling") {
    if (s.window_days < 1 || s.window_days > 365) {
      return bad("a rolling window is between 1 and 365 days");
    }
  } else if (s.window_kind == "calendar_month") {
    // A calendar month has no length of its own to store, so whatever the caller passed is
    // replaced by 0.
    s.window_days = 0;
  } else {
    return bad(fmt::format("unknown window {}", Quote(s.window_kind)));
  }
  if (s.counts.empty()) s.counts = "unavailable";
  if (s.counts != "unavailable" && s.counts != "probes" && s.counts != "critical") {
    return bad(fmt::format("unknown counts {}", Quote(s.counts)));
  }
  return {};
}

Result<std::vector<SLA>> Availability::ListSLAs() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "list slas");
  std::vector<SLA> out;
  // NOCASE ignores case for ASCII letters only; names it holds equal are ordered by id, which
  // keeps the list stable.
  QF_TRY(c->Query(fmt::format("{} ORDER BY name COLLATE NOCASE, id", kSLASelect),
                  [&](const sqlite::Stmt& s) { out.push_back(scanSLA(s)); }),
         "list slas");
  return out;
}

Result<SLA> Availability::GetSLA(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "get sla");
  std::optional<SLA> found;
  QF_TRY(c->Query(
             fmt::format("{} WHERE id = ?", kSLASelect),
             [&](const sqlite::Stmt& s) { found = scanSLA(s); }, id),
         "get sla");
  // A query without a row is no error, so the empty optional is what tells a missing id from a
  // failed read.
  if (!found) return Fail(kNotFound);
  return std::move(*found);
}

Status Availability::CreateSLA(SLA& s) {
  QF_TRY(ValidateSLA(s));
  return write(s, true);
}

Status Availability::UpdateSLA(SLA& s) {
  QF_TRY(ValidateSLA(s));
  return write(s, false);
}

// Stores a target that ValidateSLA has already normalized; both callers run it first. The id and
// the times in s change only after the statement has succeeded.
Status Availability::write(SLA& s, bool create) {
  const std::string_view context = create ? "create sla" : "update sla";
  const int64_t now = s_.NowMS();
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), context);
  // The number means two things: the new row's id after an insert, the count of matched rows after
  // an update.
  Result<int64_t> done =
      create ? c->Insert(
                   "INSERT INTO sla (name, enabled, scope_kind, scope_value, target_pct, "
                   "window_kind, window_days, counts, exclude_maintenance, created_at, "
                   "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   s.name, s.enabled, s.scope_kind, s.scope_value, s.target_pct, s.window_kind,
                   s.window_days, s.counts, s.exclude_maintenance, now, now)
             : c->Exec(
                   "UPDATE sla SET name = ?, enabled = ?, scope_kind = ?, scope_value = ?, "
                   "target_pct = ?, window_kind = ?, window_days = ?, counts = ?, "
                   "exclude_maintenance = ?, updated_at = ? WHERE id = ?",
                   s.name, s.enabled, s.scope_kind, s.scope_value, s.target_pct, s.window_kind,
                   s.window_days, s.counts, s.exclude_maintenance, now, s.id);
  if (!done) {
    // A duplicate is recognized by the word in SQLite's constraint message and becomes a
    // bad-target error the user can act on; other failures keep their cause and gain the context.
    if (done.error().text().find("UNIQUE") != std::string::npos) {
      return bad(fmt::format("a target called {} already exists", Quote(s.name)));
    }
    return Fail(std::move(done).error().Wrap(context));
  }
  if (create) {
    s.id = *done;
    // An update leaves created_at in s as the caller passed it, since the stored value is not read
    // back.
    s.created_at = now;
  } else if (*done == 0) {
    // SQLite counts a matched row even when its values stay the same, so 0 means that no target
    // has this id.
    return Fail(kNotFound);
  }
  s.updated_at = now;
  return {};
}

Status Availability::DeleteSLA(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "delete sla");
  QF_ASSIGN_OR_RETURN(int64_t n, c->Exec("DELETE FROM sla WHERE id = ?", id), "delete sla");
  // Deleting the same id a second time therefore reports not found.
  if (n == 0) return Fail(kNotFound);
  return {};
}

// Finds the episodes that overlap the range, with their full times rather than clipped ones. For
// 100 to 200, an episode from 50 to 100 is left out, one from 50 to 101 is in, and one starting at
// 200 is out. An open episode has no end and counts as reaching past the range. An episode whose
// instance is gone stays, with an empty entity id.
Result<std::vector<OutageEpisode>> Availability::OutageEpisodes(int64_t from_ms, int64_t to_ms) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader());
  std::vector<OutageEpisode> out;
  QF_TRY(c->Query(
      "SELECT e.host_id, COALESCE(i.entity_id, ''), r.metric, COALESCE(e.worst_state, ''), "
      "e.started_at, e.resolved_at FROM alert_episode e "
      "JOIN alert_rule r ON r.id = e.rule_id "
      "LEFT JOIN alert_instance i ON i.id = e.instance_id "
      "WHERE e.started_at < ?1 AND (e.resolved_at IS NULL OR e.resolved_at > ?2) "
      "ORDER BY e.started_at, e.id",
      [&](const sqlite::Stmt& s) {
        out.push_back({s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Int(4),
                       s.Get<std::optional<int64_t>>(5)});
      },
      to_ms, from_ms));
  return out;
}

// Uses the same overlap rule as OutageEpisodes. Windows that overlap each other come back
// separately and unclipped, so a caller that adds up their lengths must merge them first.
Result<std::vector<model::Interval>> Availability::MaintenanceIntervals(int64_t from_ms,
                                                                        int64_t to_ms) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader());
  std::vector<model::Interval> out;
  QF_TRY(c->Query(
      "SELECT starts_at, ends_at FROM maintenance_window WHERE starts_at < ?1 AND ends_at > ?2 "
      "ORDER BY starts_at, id",
      [&](const sqlite::Stmt& s) {
        out.push_back({s.Int(0), s.Int(1)});
      },
      to_ms, from_ms));
  return out;
}

Result<std::vector<std::string>> Availability::HostTags() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "host tags");
  // The set removes duplicates across hosts and puts the tags in byte order, so "Web" and "web"
  // remain two tags.
  std::set<std::string, std::less<>> tags;
  QF_TRY(c->Query("SELECT tags FROM host WHERE tags IS NOT NULL AND tags != ''",
                  [&](const sqlite::Stmt& s) {
                    std::string_view rest = s.TextView(0);
                    // Splits at commas and drops blank pieces: "web, db,,web" gives "web" and
                    // "db". Without a further comma, substr takes the whole rest, so the last
                    // piece is handled before the loop ends.
                    for (;;) {
                      const size_t comma = rest.find(',');
                      const std::string_view piece = text::TrimSpace(rest.substr(0, comma));
                      // emplace makes a string of its own from the piece, so the set keeps no view
                      // into the row's text.
                      if (!piece.empty()) tags.emplace(piece);
                      if (comma == std::string_view::npos) break;
                      rest.remove_prefix(comma + 1);
                    }
                  }),
         "host tags");
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace quillfern::store
