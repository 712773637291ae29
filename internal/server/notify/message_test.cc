#include "internal/server/notify/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillfern::notify {
namespace {

Message filesystemAlert() {
  Message m;
  m.kind = "problem";
  m.severity = "critical";
  m.hostname = "web-01";
  m.rule_name = "Filesystem usage";
  m.entity_label = "/var";
  m.metric = "fs.used_pct";
  m.value = 94.2;
  m.threshold = 90;
  m.prev_state = "warning";
  m.reason = "6 of the last 10 samples were at or above 90%";
  m.alert_url = "https://q.example/alerts/4711";
  m.instance_id = 4711;
  m.at = 1787000000000;
  return m;
}

TEST(Message, DefaultSubjects) {
  struct {
    const char* kind;
    const char* severity;
    const char* entity;
    const char* want;
  } cases[] = {
      {"problem", "critical", "/var", "[CRITICAL] web-01 /var \u2014 Filesystem usage"},
      {"problem", "warning", "/var", "[WARNING] web-01 /var \u2014 Filesystem usage"},
      {"recovery", "ok", "/var", "[RESOLVED] web-01 /var \u2014 Filesystem usage"},
      {"test", "critical", "/var", "[TEST] web-01 /var \u2014 Filesystem usage"},
      {"problem", "warning", "", "[WARNING] web-01 \u2014 Filesystem usage"},
  };
  for (const auto& c : cases) {
    Message m = filesystemAlert();
    m.kind = c.kind;
    m.severity = c.severity;
    m.entity_label = c.entity;
    EXPECT_EQ(defaultSubject(m), c.want) << c.kind << " " << c.severity;
  }
}

TEST(Message, BodyRows) {
  Message bare;
  bare.kind = "problem";
  bare.severity = "warning";
  bare.hostname = "db";
  bare.rule_name = "CPU usage";
  bare.at = 1787000000000;
  EXPECT_EQ(defaultBody(bare),
            "Host:      db\n"
            "Rule:      CPU usage\n"
            "State:     warning\n"
            "At:        2026-08-17 20:53:20 UTC\n");

  EXPECT_EQ(defaultBody(filesystemAlert()),
            "Host:      web-01\n"
            "Entity:    /var\n"
            "Rule:      Filesystem usage\n"
            "Metric:    fs.used_pct\n"
            "Value:     94.2\n"
            "Threshold: 90\n"
            "State:     critical (was warning)\n"
            "Why:       6 of the last 10 samples were at or above 90%\n"
            "At:        2026-08-17 20:53:20 UTC\n"
            "\n"
            "https://q.example/alerts/4711\n");
}

TEST(Message, RenderKeepsFilledFields) {
  Message m = filesystemAlert();
  m.subject = " ";
  Message r = Render(m);
  EXPECT_EQ(r.subject, " ");
  EXPECT_FALSE(r.body.empty());
  Message again = Render(r);
  EXPECT_EQ(again.body, r.body);
}

TEST(Message, JSON) {
  Message m;
  m.kind = "problem";
  m.severity = "warning";
  m.hostname = "a<b";
  m.value = 0;
  m.at = 5;
  Result<std::string> j = MessageJSON(m);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(*j, R"({"kind":"problem","severity":"warning","subject":"","body":"",)"
                R"("hostname":"a\u003cb","value":0,"at":5})");

  Message full = filesystemAlert();
  full.episode_id = 9;
  full.host_url = "h";
  j = MessageJSON(full);
  ASSERT_TRUE(j);
  EXPECT_NE(j->find(R"("threshold":90,"previous_state":"warning")"), std::string::npos) << *j;
  EXPECT_NE(j->find(R"("host_url":"h","instance_id":4711,"episode_id":9,"at":1787000000000})"),
            std::string::npos)
      << *j;

  m.threshold = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MessageJSON(m));
}

TEST(Message, FormatNumber) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {94.2, "94.2"},
      {90, "90"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {-0.000001, "-0.000001"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.want);
}

TEST(Message, SeverityRank) {
  EXPECT_TRUE(MeetsSeverity("critical", "warning"));
  EXPECT_FALSE(MeetsSeverity("warning", "critical"));
  EXPECT_TRUE(MeetsSeverity("ok", ""));
  EXPECT_TRUE(MeetsSeverity("", "nonsense"));
  EXPECT_FALSE(MeetsSeverity("ok", "warning"));
}

TEST(Message, FormatTimeBeforeEpoch) { EXPECT_EQ(formatTime(-1), "1969-12-31 23:59:59 UTC"); }

}  // namespace
}  // namespace quillfern::notify
