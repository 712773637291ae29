/*
 * Checks the rules that decide whether a channel takes a message, and when. Separate tests pin
 * down the pieces: glob patterns, severity floors and routes, quiet-hour windows and clock
 * parsing. ExplainDelivery is run over channels that combine them, to check both its verdicts and
 * the reasons it gives. Messages come from msg and times from utc, so no result depends on the
 * wall clock. The last test feeds mutated strings to the same functions and checks only what must
 * hold for whatever text arrives.
 */
#include "internal/server/notify/channel.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/mutation/mutation.h"

namespace quillfern::notify {
namespace {

using std::chrono::system_clock;

// Builds the instant as midnight UTC of the date plus the time of day. The parts are simply added,
// so an hour of 24 would roll over into the next day.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return date::sys_days(date::year(y) / date::month(mo) / date::day(d)) + hours(h) + minutes(mi) +
         seconds(s);
}

// The fixed host and rule name matter: the route tests match against "web-01" and "Filesystem
// usage", and the expected reason texts quote them.
Message msg(std::string kind, std::string severity) {
  Message m;
  m.kind = std::move(kind);
  m.severity = std::move(severity);
  m.hostname = "web-01";
  m.rule_name = "Filesystem usage";
  return m;
}

TEST(Channel, GlobMatch) {
  struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"WEB-*", "web-01", true},
      {"*-01", "web-01", true},
      {"*eb*", "web-01", true},
      {"web", "web-01", false},
      {"w*b", "web", false},
      {"w*b", "w*b", true},
      {"", "anything", true},
      {"*", "x", true},
      {"***", "x", true},
      {"**", "a*", true},
      {"**", "ab", false},
      {"*db*", "prod-db-1", true},
      // Simple Unicode case folding on both sides: Ülm, a Kelvin sign, final sigma.
      {"\xC3\x9CLM-*", "\xC3\xBClm-01", true},
      {"\xE2\x84\xAA"
       "8s-*",
       "K8S-node", true},
      {"*\xCE\xA3", "\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82", true},
  };
  // The table shows that a star is a wildcard only at the ends: "w*b" refuses "web" and takes the
  // literal "w*b". In "**" the second star is literal too, so it takes "a*" and refuses "ab".
  // Without a star the whole name must match, and an empty pattern takes everything.
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(Channel, FloorsAndRoutes) {
  Channel crit;
  crit.min_severity = "critical";
  const Message warning = msg("problem", "warning");
  const Message critical = msg("problem", "critical");
  const Message recovery = msg("recovery", "ok");
  EXPECT_FALSE(channelWants(crit, messageSubject(warning), warning));
  EXPECT_TRUE(channelWants(crit, messageSubject(critical), critical));
  // The recovery has severity "ok" and still passes a critical floor, so the floor does not hold
  // recoveries back.
  EXPECT_TRUE(channelWants(crit, messageSubject(recovery), recovery));

  Channel sev;
  sev.min_severity = "ok";
  // A severity route is a minimum and not an exact match: "warning" also admits critical. Unlike
  // the floor it does apply to recoveries, so the one with severity "ok" is refused.
  sev.routes = {Route{.kind = "severity", .value = "warning"}};
  EXPECT_TRUE(channelWants(sev, messageSubject(warning), warning));
  EXPECT_TRUE(channelWants(sev, messageSubject(critical), critical));
  EXPECT_FALSE(channelWants(sev, messageSubject(recovery), recovery));

  Subject tagged = messageSubject(warning);
  // The padded " prod " must match "Prod" and " PROD" below, so blanks around the text and letter
  // case are ignored on both sides.
  tagged.tags = {" prod ", "db"};
  EXPECT_TRUE(matchOne(Route{.kind = "tag", .value = "Prod"}, tagged));
  // A host_group route is judged against the subject's tags as well.
  EXPECT_TRUE(matchOne(Route{.kind = "host_group", .value = " PROD"}, tagged));
  EXPECT_FALSE(matchOne(Route{.kind = "tag", .value = "web"}, tagged));
  Subject ulm = messageSubject(warning);
  ulm.tags = {"\xC3\x9Clm"};  // Ülm
  EXPECT_TRUE(matchOne(Route{.kind = "tag", .value = "\xC3\xBClm"}, ulm));
  EXPECT_TRUE(matchOne(Route{.kind = "host_group", .value = "\xC3\x9CLM"}, ulm));
  // Folding case does not strip accents, so "ulm" is a different tag from "Ülm".
  EXPECT_FALSE(matchOne(Route{.kind = "tag", .value = "ulm"}, ulm));
  EXPECT_TRUE(matchOne(Route{.kind = "rule", .value = "filesystem*"}, tagged));
  // An unknown kind matches nothing, even with the empty value that would match every name as a
  // glob.
  EXPECT_FALSE(matchOne(Route{.kind = "nonsense", .value = ""}, tagged));

  Channel routed;
  // One matching route is enough: the host pattern misses web-01 and the tag hits. Without tags
  // both miss, and a channel that has routes then refuses.
  routed.routes = {Route{.kind = "host", .value = "db-*"}, Route{.kind = "tag", .value = "db"}};
  EXPECT_TRUE(channelWants(routed, tagged, warning));
  EXPECT_FALSE(channelWants(routed, messageSubject(warning), warning));
}

TEST(Channel, QuietHoursInUTC) {
  // The window crosses midnight. Its start is included and its end is not: 22:00 is held, 06:59:59
  // is held, 07:00 is not.
  auto [q, st] = ParseQuietHours(true, "22:00", "07:00", "");
  ASSERT_TRUE(st) << st.error().text();
  const Message warning = msg("problem", "warning");
  EXPECT_TRUE(q.Holds(warning, utc(2024, 5, 1, 6, 59, 59)));
  EXPECT_FALSE(q.Holds(warning, utc(2024, 5, 1, 7, 0)));
  EXPECT_TRUE(q.Holds(warning, utc(2024, 5, 1, 22, 0)));
  // All three times lie inside the window, so it is the message that escapes: critical problems,
  // recoveries and tests are not held.
  EXPECT_FALSE(q.Holds(msg("problem", "critical"), utc(2024, 5, 1, 23, 0)));
  EXPECT_FALSE(q.Holds(msg("recovery", "ok"), utc(2024, 5, 1, 23, 0)));
  EXPECT_FALSE(q.Holds(msg("test", "warning"), utc(2024, 5, 1, 23, 0)));

  // The end is the next 07:00 after the given time: from 23:30 it falls on the following day, from
  // 03:00 on the same day.
  EXPECT_EQ(q.NextEnd(utc(2024, 5, 1, 23, 30)), utc(2024, 5, 2, 7, 0));
  EXPECT_EQ(q.NextEnd(utc(2024, 5, 1, 3, 0)), utc(2024, 5, 1, 7, 0));
  EXPECT_EQ(q.ClockText(q.NextEnd(utc(2024, 5, 1, 3, 0))), "07:00");

  // Equal start and end make an empty window, not one of 24 hours.
  auto [same, st2] = ParseQuietHours(true, "07:00", "07:00", "UTC");
  ASSERT_TRUE(st2);
  EXPECT_FALSE(same.Covers(utc(2024, 5, 1, 7, 0)));

  // When quiet hours are off the times are not checked, so "nonsense" gives no error.
  auto [off, st3] = ParseQuietHours(false, "nonsense", "07:00", "");
  EXPECT_TRUE(st3);
  EXPECT_FALSE(off.Holds(warning, utc(2024, 5, 1, 23, 0)));
}

TEST(Channel, QuietHoursInAZone) {
  auto [q, st] = ParseQuietHours(true, "22:00", "7:00", "Europe/Berlin");
  ASSERT_TRUE(st) << st.error().text();
  // A null location stands for UTC, so a zone that was found must set it.
  ASSERT_NE(q.location, nullptr);
  // 21:30 UTC is 23:30 in Berlin in summer.
  EXPECT_TRUE(q.Covers(utc(2024, 7, 1, 21, 30)));
  // 19:30 UTC is 21:30 in Berlin, half an hour before the window opens.
  EXPECT_FALSE(q.Covers(utc(2024, 7, 1, 19, 30)));
  // The end is 07:00 Berlin time, 05:00 UTC.
  EXPECT_EQ(q.NextEnd(utc(2024, 7, 1, 21, 30)), utc(2024, 7, 2, 5, 0));
  EXPECT_EQ(q.ClockText(q.NextEnd(utc(2024, 7, 1, 21, 30))), "07:00");
}

TEST(Channel, QuietHoursErrors) {
  auto [a, st] = ParseQuietHours(true, "nonsense", "07:00", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "quiet hours start: \"nonsense\" is not a time like 22:00");
  auto [b, st2] = ParseQuietHours(true, "22:00", "24:00", "");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "quiet hours end: \"24:00\" is not a time like 22:00");
  auto [c, st3] = ParseQuietHours(true, "22:00", "07:00", "Mars/Olympus");
  ASSERT_FALSE(st3);
  EXPECT_TRUE(st3.error().text().starts_with(
      "timezone \"Mars/Olympus\" is not known here, so quiet hours use UTC: "));
  // An unknown zone is reported as an error, yet the returned quiet hours remain usable: enabled,
  // with both times parsed and read as UTC, so 23:00 UTC is covered.
  EXPECT_EQ(c.location, nullptr);
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.Covers(utc(2024, 7, 1, 23, 0)));
}

TEST(Channel, ParseClock) {
  // The result is minutes since midnight, and single digits are accepted: "7:5" gives 7 * 60 + 5 =
  // 425.
  EXPECT_EQ(parseClock("7:5").value(), 7 * 60 + 5);
  EXPECT_EQ(parseClock(" 22:00 ").value(), 22 * 60);
  EXPECT_FALSE(parseClock("22"));
  EXPECT_FALSE(parseClock("22:60"));
  EXPECT_FALSE(parseClock("-1:00"));
}

TEST(Channel, ExplainDeliveryEmpty) {
  const DeliveryExplanation e =
      ExplainDelivery({}, QuietHours{}, msg("problem", "warning"), utc(2024, 5, 1, 12, 0), {});
  // no_channels sets an empty list apart from channels that all refuse, which also gives accepted
  // = 0.
  EXPECT_TRUE(e.no_channels);
  EXPECT_TRUE(e.channels.empty());
  EXPECT_EQ(e.accepted, 0);
  EXPECT_EQ(e.held_until, "");
}

// One channel for each way of refusing, and one that takes the message; the same channels are
// judged in and out of quiet hours.
TEST(Channel, ExplainDeliveryVerdicts) {
  Channel crit;
  crit.id = 1;
  crit.name = "pager";
  crit.type = "webhook";
  crit.min_severity = "critical";
  Channel db;
  db.id = 2;
  db.name = "db team";
  db.type = "slack";
  db.min_severity = "warning";
  // Both routes miss: the hook below supplies only the tag "prod", and the host is web-01.
  db.routes = {Route{.kind = "tag", .value = "db"}, Route{.kind = "host", .value = "db-*"}};
  Channel prod;
  prod.id = 3;
  prod.name = "prod";
  prod.type = "discord";
  prod.min_severity = "ok";
  prod.routes = {Route{.kind = "tag", .value = "Prod"}};
  const std::vector<Channel> channels = {crit, db, prod};

  int lookups = 0;
  // Stands in for the tag lookup and counts its calls, because ExplainDelivery must ask once per
  // message and not once per channel.
  const auto subject_for = [&](const Message& m) {
    ++lookups;
    Subject s = messageSubject(m);
    s.tags = {"prod"};
    return s;
  };
  auto [quiet, st] = ParseQuietHours(true, "22:00", "7:00", "");
  ASSERT_TRUE(st);
  const Message warning = msg("problem", "warning");

  struct {
    system_clock::time_point at;
    const char* held_until;
    const char* prod_reason;
  } cases[] = {
      {utc(2024, 5, 1, 12, 0), "", ""},
      {utc(2024, 5, 1, 23, 30), "07:00",
       "held by quiet hours until 07:00; critical alerts are never held"},
  };
  for (const auto& c : cases) {
    lookups = 0;
    const DeliveryExplanation e = ExplainDelivery(channels, quiet, warning, c.at, subject_for);
    EXPECT_EQ(lookups, 1);
    EXPECT_FALSE(e.no_channels);
    EXPECT_EQ(e.held_until, c.held_until);
    ASSERT_EQ(e.channels.size(), 3u);
    EXPECT_EQ(e.channels[0].channel_id, 1);
    EXPECT_EQ(e.channels[0].channel_name, "pager");
    EXPECT_EQ(e.channels[0].channel_type, "webhook");
    EXPECT_FALSE(e.channels[0].accepts);
    // The floor and route reasons are the same at noon and at 23:30: a channel that would refuse
    // anyway keeps its own reason, and only one that would accept is reported as held.
    EXPECT_EQ(e.channels[0].reason, "this channel only carries critical and above");
    EXPECT_FALSE(e.channels[1].accepts);
    EXPECT_EQ(e.channels[1].reason, "no route on this channel matches web-01 / Filesystem usage");
    EXPECT_EQ(e.channels[2].reason, c.prod_reason);
    // An accepting channel has an empty reason, so the table's reason column also decides the
    // expected verdict.
    EXPECT_EQ(e.channels[2].accepts, std::string(c.prod_reason).empty());
    EXPECT_EQ(e.accepted, e.channels[2].accepts ? 1 : 0);
  }

  // A critical problem in quiet hours is not held: every floor and route that admits it takes it.
  // Without a subject hook the routes see no tags, so the prod route misses.
  const DeliveryExplanation c =
      ExplainDelivery(channels, quiet, msg("problem", "critical"), utc(2024, 5, 1, 23, 30), {});
  EXPECT_EQ(c.held_until, "");
  ASSERT_EQ(c.channels.size(), 3u);
  EXPECT_TRUE(c.channels[0].accepts);
  EXPECT_EQ(c.channels[0].reason, "");
  EXPECT_FALSE(c.channels[1].accepts);
  EXPECT_FALSE(c.channels[2].accepts);
  EXPECT_EQ(c.accepted, 1);
}

// Route patterns, clock times and zones as typed by users: a match, a refusal or an error, and
// the quiet hours they make answer every question about a time.
TEST(Malformed, RoutesAndQuietHours) {
  mutation::ForEach(
      {"*web-*", "db*", "*.prod", "22:00", "07:30", "Europe/Oslo", "\xc4\xb0stanbul*"},
      {"*", ":", "/", "-", "+", "\xc4\xb0", "\xe1\xba\x9e", "UTC", "../"},
      [](const std::string& in) {
        // Here the mutated text is the name, and these two patterns must match whatever it holds.
        EXPECT_TRUE(globMatch("*", in));
        EXPECT_TRUE(globMatch("", in));
        (void)globMatch(in, "web-01.prod");
        // The text serves as route value, tag and rule name at once, so the matcher also meets it
        // on both sides. The results are ignored; the calls only have to return.
        for (const char* kind : {"host", "tag", "severity"}) {
          Route r;
          r.kind = kind;
          r.value = in;
          (void)ValidateRoute(r);
          (void)matchOne(r, Subject{"web-01", {"db", in}, "", in, "warning"});
        }
        if (quillfern::Result<int> m = parseClock(in)) {
          EXPECT_GE(*m, 0);
          EXPECT_LT(*m, 24 * 60);
        }
        // 01:30 UTC on the day Europe moves to summer time, half an hour after the change, so a
        // zone such as Europe/Oslo is asked about a day with a missing hour.
        const system_clock::time_point t = utc(2026, 3, 29, 1, 30);
        // The first round puts the text in as the start time, the second as both end time and
        // zone.
        for (const auto& [start, end, zone] : {std::tuple{in, std::string("07:00"), std::string()},
                                               std::tuple{std::string("22:00"), in, in}}) {
          // The status is ignored on purpose: the quiet hours returned beside an error must still
          // answer the calls below.
          auto [q, st] = ParseQuietHours(true, start, end, zone);
          (void)q.Covers(t);
          (void)q.Holds(msg("problem", "warning"), t);
          (void)q.ClockText(q.NextEnd(t));
        }
      },
      400);
}

}  // namespace
}  // namespace quillfern::notify
