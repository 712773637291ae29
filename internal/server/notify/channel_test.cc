#include "internal/server/notify/channel.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace quillfern::notify {
namespace {

using std::chrono::system_clock;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return date::sys_days(date::year(y) / date::month(mo) / date::day(d)) + hours(h) + minutes(mi) +
         seconds(s);
}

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
      {"WEB-*", "web-01", true}, {"*-01", "web-01", true}, {"*eb*", "web-01", true},
      {"web", "web-01", false},  {"w*b", "web", false},    {"w*b", "w*b", true},
      {"", "anything", true},    {"*", "x", true},         {"***", "x", true},
      {"**", "a*", true},        {"**", "ab", false},      {"*db*", "prod-db-1", true},
  };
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
  EXPECT_TRUE(channelWants(crit, messageSubject(recovery), recovery));

  Channel sev;
  sev.min_severity = "ok";
  sev.routes = {Route{.kind = "severity", .value = "warning"}};
  EXPECT_TRUE(channelWants(sev, messageSubject(warning), warning));
  EXPECT_TRUE(channelWants(sev, messageSubject(critical), critical));
  EXPECT_FALSE(channelWants(sev, messageSubject(recovery), recovery));

  Subject tagged = messageSubject(warning);
  tagged.tags = {" prod ", "db"};
  EXPECT_TRUE(matchOne(Route{.kind = "tag", .value = "Prod"}, tagged));
  EXPECT_TRUE(matchOne(Route{.kind = "host_group", .value = " PROD"}, tagged));
  EXPECT_FALSE(matchOne(Route{.kind = "tag", .value = "web"}, tagged));
  EXPECT_TRUE(matchOne(Route{.kind = "rule", .value = "filesystem*"}, tagged));
  EXPECT_FALSE(matchOne(Route{.kind = "nonsense", .value = ""}, tagged));

  Channel routed;
  routed.routes = {Route{.kind = "host", .value = "db-*"}, Route{.kind = "tag", .value = "db"}};
  EXPECT_TRUE(channelWants(routed, tagged, warning));
  EXPECT_FALSE(channelWants(routed, messageSubject(warning), warning));
}

TEST(Channel, QuietHoursInUTC) {
  auto [q, st] = ParseQuietHours(true, "22:00", "07:00", "");
  ASSERT_TRUE(st) << st.error().text();
  const Message warning = msg("problem", "warning");
  EXPECT_TRUE(q.Holds(warning, utc(2024, 5, 1, 6, 59, 59)));
  EXPECT_FALSE(q.Holds(warning, utc(2024, 5, 1, 7, 0)));
  EXPECT_TRUE(q.Holds(warning, utc(2024, 5, 1, 22, 0)));
  EXPECT_FALSE(q.Holds(msg("problem", "critical"), utc(2024, 5, 1, 23, 0)));
  EXPECT_FALSE(q.Holds(msg("recovery", "ok"), utc(2024, 5, 1, 23, 0)));
  EXPECT_FALSE(q.Holds(msg("test", "warning"), utc(2024, 5, 1, 23, 0)));

  EXPECT_EQ(q.NextEnd(utc(2024, 5, 1, 23, 30)), utc(2024, 5, 2, 7, 0));
  EXPECT_EQ(q.NextEnd(utc(2024, 5, 1, 3, 0)), utc(2024, 5, 1, 7, 0));
  EXPECT_EQ(q.ClockText(q.NextEnd(utc(2024, 5, 1, 3, 0))), "07:00");

  auto [same, st2] = ParseQuietHours(true, "07:00", "07:00", "UTC");
  ASSERT_TRUE(st2);
  EXPECT_FALSE(same.Covers(utc(2024, 5, 1, 7, 0)));

  auto [off, st3] = ParseQuietHours(false, "nonsense", "07:00", "");
  EXPECT_TRUE(st3);
  EXPECT_FALSE(off.Holds(warning, utc(2024, 5, 1, 23, 0)));
}

TEST(Channel, QuietHoursInAZone) {
  auto [q, st] = ParseQuietHours(true, "22:00", "7:00", "Europe/Berlin");
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_NE(q.location, nullptr);
  // 21:30 UTC is 23:30 in Berlin in summer.
  EXPECT_TRUE(q.Covers(utc(2024, 7, 1, 21, 30)));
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
  EXPECT_EQ(c.location, nullptr);
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.Covers(utc(2024, 7, 1, 23, 0)));
}

TEST(Channel, ParseClock) {
  EXPECT_EQ(parseClock("7:5").value(), 7 * 60 + 5);
  EXPECT_EQ(parseClock(" 22:00 ").value(), 22 * 60);
  EXPECT_FALSE(parseClock("22"));
  EXPECT_FALSE(parseClock("22:60"));
  EXPECT_FALSE(parseClock("-1:00"));
}

}  // namespace
}  // namespace quillfern::notify
