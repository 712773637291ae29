// Channel choice: a channel as the delivery engine sees it, its routes, the routing subject a
// message is matched as, the severity floor and route tests, and the server-wide quiet hours
// that hold back non-critical problems. Pure functions of their inputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/channel.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"

namespace date {
class time_zone;
}

namespace quillfern::notify {

// The channels and their routes as the delivery engine takes them: usable stored channels with
// their routes read (the records live with the other channel records). Holders keep copies, so
// a job carries the channel as it was when dispatched.
using model::Channel;
using model::Route;
// The route kinds, their validation, descriptions and JSON form live with the record.
using model::MatcherKinds;
using model::ValidateRoute;

// What routes are matched against.
struct Subject {
  std::string hostname;
  std::vector<std::string> tags;
  std::string group;  // hosts have no group of their own; no route reads it
  std::string rule_name;
  std::string severity;
};

// The subject made from the message alone: host name, rule and severity, no tags.
Subject messageSubject(const Message& m);

// Whether the channel takes the message: its severity floor (recoveries and tests always pass)
// and, when it has routes, at least one route matching subject.
bool channelWants(const Channel& ch, const Subject& subject, const Message& m);
// The severity floor alone: recoveries and tests pass, others must meet ch's min_severity.
bool passesFloor(const Channel& ch, const Message& m);
// The routes alone: true without routes, else when one of them matches.
bool routesMatch(const Channel& ch, const Subject& subject);
// One route against the subject.
bool matchOne(const Route& r, const Subject& s);
// The host and rule pattern test, both sides under simple Unicode case folding: "" and "*" match
// all; "*x*" contains, "*x" ends with, "x*" begins with, anything else equal.
bool globMatch(std::string_view pattern, std::string_view name);

// The quiet hours: while enabled, non-critical problems are held between start and end (times
// of day) on the clock of the zone. A plain value.
struct QuietHours {
  bool enabled = false;
  std::string start;                          // "22:00"
  std::string end;                            // "07:00"
  const date::time_zone* location = nullptr;  // nullptr: UTC

  // Whether t's minute of the day lies in [start, end) (crossing midnight when start > end);
  // false when start or end does not read, or they are equal.
  bool Covers(std::chrono::system_clock::time_point t) const;
  // Off, a critical severity, a recovery and a test are never held; otherwise Covers.
  bool Holds(const Message& m, std::chrono::system_clock::time_point t) const;
  // The next end after t: end's clock time on t's day in the zone, else on the next day; t
  // itself when end does not read.
  std::chrono::system_clock::time_point NextEnd(std::chrono::system_clock::time_point t) const;
  // t as "07:00" on the zone's clock.
  std::string ClockText(std::chrono::system_clock::time_point t) const;
};

// Builds the quiet hours. When enabled, start and end must read as times of day ("quiet hours
// start: %w", "quiet hours end: %w") and a zone other than "" and "UTC" must be known ("timezone
// %q is not known here, so quiet hours use UTC: %w"). The hours are returned with the error
// too: the caller decides what to do with them.
std::pair<QuietHours, Status> ParseQuietHours(bool enabled, std::string_view start,
                                              std::string_view end, std::string_view zone);

// "HH:MM" as minutes of the day; "%q is not a time like 22:00" otherwise.
quillfern::Result<int> parseClock(std::string_view text);

// One channel's part of an explanation; reason is empty when the channel accepts.
struct ChannelVerdict {
  int64_t channel_id = 0;
  std::string channel_name;
  std::string channel_type;
  bool accepts = false;
  std::string reason;
};

// Which channels would take a message now, and why the others would not.
struct DeliveryExplanation {
  std::vector<ChannelVerdict> channels;  // one per channel, in the order given
  int accepted = 0;                      // how many would take it now
  bool no_channels = false;              // no channel was given
  std::string held_until;                // "07:00" while quiet hours hold the message, else ""
};

// The channel choice the dispatcher makes for m at time t, channel by channel: the floor
// ("this channel only carries %s and above"), then the routes ("no route on this channel matches
// host / rule"), then the quiet hours ("held by quiet hours until 07:00; critical alerts are never
// held"). subject_for makes the routing subject (messageSubject when empty); it is called at
// most once. Digests are not part of it: a groupable problem a channel takes counts as accepted.
// Keeps no state; safe from any thread when subject_for is.
DeliveryExplanation ExplainDelivery(const std::vector<Channel>& channels, const QuietHours& quiet,
                                    const Message& m, std::chrono::system_clock::time_point t,
                                    const std::function<Subject(const Message&)>& subject_for);

}  // namespace quillfern::notify
