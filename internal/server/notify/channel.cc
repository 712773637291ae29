/*
 * Decides which channels take a message and whether quiet hours hold it back. A message is turned
 * into a Subject, matchOne tests one route against it, and a channel wants the message when its
 * severity floor and its routes both agree. Quiet hours are worked out in minutes of the local
 * day: parseClock reads the configured clock texts, minuteOfDay places a moment on the zone's
 * clock, and Covers compares the two. ExplainDelivery runs the same tests channel by channel and
 * reports the first one that fails.
 */
#include "internal/server/notify/channel.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace quillfern::notify {
namespace {

// Returns a view into s, so the result lives only as long as the caller's text.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a tag, trimmed, equals value under simple Unicode case folding.
bool hasTag(const Subject& s, std::string_view value) {
  // Only the tags are trimmed here; matchOne has already trimmed value. An empty value matches
  // just a blank tag, unlike an empty glob, which matches everything.
  const std::string want = text::FoldCase(value);
  for (const std::string& t : s.tags) {
    if (text::FoldCase(trim(t)) == want) return true;
  }
  return false;
}

// Minutes since local midnight of t in the zone (UTC for nullptr).
int minuteOfDay(const date::time_zone* zone, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // Without a zone the UTC second count is simply relabelled as local time.
  const date::local_seconds local =
      zone == nullptr ? date::local_seconds(secs.time_since_epoch()) : zone->to_local(secs);
  // This is the clock reading, not the time elapsed since midnight, so it stays right on days when
  // the clocks change. 22:05:40 gives 1325; the seconds are dropped.
  const auto since_midnight = local - date::floor<date::days>(local);
  return static_cast<int>(duration_cast<minutes>(since_midnight).count());
}

}  // namespace

// The tags stay empty, so "tag" and "host_group" routes cannot match this subject.
Subject messageSubject(const Message& m) {
  Subject s;
  s.hostname = m.hostname;
  s.rule_name = m.rule_name;
  s.severity = m.severity;
  return s;
}

// Stars count as wildcards only at the ends: "web*01" is compared as plain text.
bool globMatch(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = text::FoldCase(pattern_in);
  const std::string name = text::FoldCase(name_in);
  if (pattern.empty() || pattern == "*") return true;
  // Must come before the one-sided tests, or "*db*" would be taken as "ends with db*".
  if (pattern.size() > 2 && pattern.front() == '*' && pattern.back() == '*') {
    std::string_view inner = pattern;
    while (!inner.empty() && inner.front() == '*') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '*') inner.remove_suffix(1);
    return name.find(inner) != std::string::npos;
  }
  if (pattern.front() == '*') return std::string_view(name).ends_with(pattern.substr(1));
  if (pattern.back() == '*') {
    return std::string_view(name).starts_with(pattern.substr(0, pattern.size() - 1));
  }
  return pattern == name;
}

bool matchOne(const Route& r, const Subject& s) {
  const std::string_view value = trim(r.value);
  if (r.kind == "all") return true;
  // A host group is looked up among the tags; Subject::group is not consulted.
  if (r.kind == "tag" || r.kind == "host_group") return hasTag(s, value);
  if (r.kind == "host") return globMatch(value, s.hostname);
  if (r.kind == "rule") return globMatch(value, s.rule_name);
  if (r.kind == "severity") return severityRank(s.severity) >= severityRank(value);
  // An unknown kind matches nothing, so a channel with only such routes gets no messages.
  return false;
}

bool passesFloor(const Channel& ch, const Message& m) {
  return m.kind == kKindRecovery || m.kind == kKindTest ||
         MeetsSeverity(m.severity, ch.min_severity);
}

bool routesMatch(const Channel& ch, const Subject& subject) {
  if (ch.routes.empty()) return true;
  for (const Route& r : ch.routes) {
    if (matchOne(r, subject)) return true;
  }
  return false;
}

// Quiet hours are not part of this answer; they are asked separately through QuietHours::Holds.
bool channelWants(const Channel& ch, const Subject& subject, const Message& m) {
  return passesFloor(ch, m) && routesMatch(ch, subject);
}

// "22:00" gives 1320 and the largest result is 1439 for "23:59"; "24:00" is refused. The error
// quotes the text as given, before trimming.
quillfern::Result<int> parseClock(std::string_view text) {
  const std::string_view t = trim(text);
  const size_t colon = t.find(':');
  const auto bad = [&] { return Fail(fmt::format("{} is not a time like 22:00", Quote(text))); };
  if (colon == std::string_view::npos) return bad();
  quillfern::Result<int64_t> h = text::ParseInt64(t.substr(0, colon));
  quillfern::Result<int64_t> m = text::ParseInt64(t.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return bad();
  return static_cast<int>(*h * 60 + *m);
}

bool QuietHours::Covers(std::chrono::system_clock::time_point t) const {
  quillfern::Result<int> s = parseClock(start);
  quillfern::Result<int> e = parseClock(end);
  // The texts are read on each call, so hours that ParseQuietHours returned with a start or end
  // error hold nothing back.
  if (!s || !e || *s == *e) return false;
  const int m = minuteOfDay(location, t);
  if (*s < *e) return *s <= m && m < *e;
  // For 22:00 to 07:00 the limits are 1320 and 420: 23:30 (1410) passes the first test, 06:59
  // (419) the second, and 07:00 itself is already outside.
  return m >= *s || m < *e;
}

bool QuietHours::Holds(const Message& m, std::chrono::system_clock::time_point t) const {
  if (!enabled || m.severity == "critical" || m.kind == kKindRecovery || m.kind == kKindTest) {
    return false;
  }
  return Covers(t);
}

std::chrono::system_clock::time_point QuietHours::NextEnd(
    std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  quillfern::Result<int> e = parseClock(end);
  if (!e) return t;
  const auto secs = floor<seconds>(t);
  const date::local_seconds local =
      location == nullptr ? date::local_seconds(secs.time_since_epoch()) : location->to_local(secs);
  const date::local_days day = date::floor<date::days>(local);
  const auto toSys = [&](date::local_seconds l) -> system_clock::time_point {
    if (location == nullptr) return sys_seconds(l.time_since_epoch());
    // Without a choice, to_sys throws for a local time that a clock change repeats or skips. This
    // takes the first of two repeated times, and the moment of the change for a skipped one.
    return location->to_sys(l, date::choose::earliest);
  };
  system_clock::time_point candidate = toSys(day + minutes(*e));
  // An end equal to t also moves on, so the result is strictly later than t. The day is added on
  // the local calendar rather than as 24 hours, which keeps the end at 07:00 across a clock
  // change.
  if (candidate <= t) candidate = toSys(day + date::days(1) + minutes(*e));
  return candidate;
}

std::string QuietHours::ClockText(std::chrono::system_clock::time_point t) const {
  const int m = minuteOfDay(location, t);
  return fmt::format("{:02}:{:02}", m / 60, m % 60);
}

std::pair<QuietHours, Status> ParseQuietHours(bool enabled, std::string_view start,
                                              std::string_view end, std::string_view zone) {
  QuietHours q;
  q.enabled = enabled;
  q.start = std::string(start);
  q.end = std::string(end);
  // While disabled, the texts and the zone are stored or ignored unchecked, so bad settings raise
  // no error until the hours are switched on.
  if (!enabled) return {q, {}};
  if (quillfern::Result<int> s = parseClock(start); !s) {
    return {q, std::unexpected(std::move(s).error().Wrap("quiet hours start"))};
  }
  if (quillfern::Result<int> e = parseClock(end); !e) {
    return {q, std::unexpected(std::move(e).error().Wrap("quiet hours end"))};
  }
  if (zone.empty() || zone == "UTC") return {q, {}};
  try {
    // locate_zone throws for an unknown name before location is assigned; it stays null, which is
    // what makes the hours run on UTC as the error says.
    q.location = date::locate_zone(zone);
  } catch (const std::exception& ex) {
    return {q, Fail(fmt::format("timezone {} is not known here, so quiet hours use UTC: {}",
                                Quote(zone), ex.what()))};
  }
  return {q, {}};
}

DeliveryExplanation ExplainDelivery(const std::vector<Channel>& channels, const QuietHours& quiet,
                                    const Message& m, std::chrono::system_clock::time_point t,
                                    const std::function<Subject(const Message&)>& subject_for) {
  DeliveryExplanation out;
  out.no_channels = channels.empty();
  const bool held = quiet.Holds(m, t);
  // Set before the early return, so held_until is filled in even when there are no channels.
  // Holding implies that end was readable, so NextEnd has a real end to return.
  if (held) out.held_until = quiet.ClockText(quiet.NextEnd(t));
  if (channels.empty()) return out;
  // Built once for all channels, and not at all when there are none.
  const Subject subject = subject_for ? subject_for(m) : messageSubject(m);
  out.channels.reserve(channels.size());
  for (const Channel& ch : channels) {
    ChannelVerdict v;
    v.channel_id = ch.id;
    v.channel_name = ch.name;
    v.channel_type = ch.type;
    // The order decides the reason: a channel that would refuse the message anyway is not reported
    // as held.
    if (!passesFloor(ch, m)) {
      v.reason = fmt::format("this channel only carries {} and above", ch.min_severity);
    } else if (!routesMatch(ch, subject)) {
      v.reason = fmt::format("no route on this channel matches {} / {}", subject.hostname,
                             subject.rule_name);
    } else if (held) {
      v.reason = fmt::format("held by quiet hours until {}; critical alerts are never held",
                             out.held_until);
    } else {
      v.accepts = true;
      ++out.accepted;
    }
    out.channels.push_back(std::move(v));
  }
  return out;
}

}  // namespace quillfern::notify
