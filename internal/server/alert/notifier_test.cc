/*
 * Checks the conversion of notifications into messages, then the notifier over a recording fake
 * and over a real delivery engine. The event helper supplies one sample notification whose kind
 * and state the tests vary. RecordingDispatcher keeps what it is given and returns a preset
 * answer, so a test can check both the message sent and the result handed back.
 */
#include "internal/server/alert/notifier.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/platform/clock/fake_clock.h"

namespace quillfern::alert {
namespace {

class RecordingDispatcher : public Dispatcher {
 public:
  bool Dispatch(const notify::Message& m) override {
    got.push_back(m);
    return answer;
  }
  std::vector<notify::Message> got;
  bool answer = true;
};

// Instance 42 and host 7 are the numbers the link checks look for. The episode is left unset,
// which a message shows as 0.
Notification event(std::string kind, std::string state) {
  Notification n;
  n.kind = std::move(kind);
  n.state = std::move(state);
  n.hostname = "web-01";
  n.rule_name = "Filesystem usage";
  n.entity_label = "/var on web-01";
  n.metric = "fs.used_pct";
  n.prev_state = "warning";
  n.value = 94.2;
  n.threshold = 90;
  n.instance_id = 42;
  n.host_id = 7;
  n.at = 1787000000000;
  return n;
}

TEST(ToMessage, KindsAndSeverities) {
  // The first row pins that a recovery outranks its state; the "unreachable", "no_data" and
  // "pending" rows pin the fallback to "warning".
  struct {
    const char* kind;
    const char* state;
    const char* want_kind;
    const char* want_severity;
  } cases[] = {
      {"recovery", "critical", "recovery", "ok"},
      {"problem", "critical", "problem", "critical"},
      {"problem", "ok", "problem", "ok"},
      {"flap_end", "critical", "problem", "critical"},
      {"snooze_expired", "unreachable", "problem", "warning"},
      {"flap_start", "no_data", "problem", "warning"},
      {"problem", "pending", "problem", "warning"},
  };
  for (const auto& c : cases) {
    notify::Message m = ToMessage("", event(c.kind, c.state));
    EXPECT_EQ(m.kind, c.want_kind) << c.kind << "/" << c.state;
    EXPECT_EQ(m.severity, c.want_severity) << c.kind << "/" << c.state;
  }
}

TEST(ToMessage, LinksAndFields) {
  // Two trailing slashes show that stripping repeats rather than removing just one.
  notify::Message m = ToMessage("https://q.example//", event("problem", "critical"));
  EXPECT_EQ(m.alert_url, "https://q.example/alerts/42");
  EXPECT_EQ(m.host_url, "https://q.example/hosts/7");
  EXPECT_EQ(m.episode_id, 0);
  EXPECT_EQ(m.prev_state, "warning");
  EXPECT_EQ(m.value, 94.2);
  EXPECT_EQ(m.subject, "[CRITICAL] web-01 /var on web-01 \u2014 Filesystem usage");
  EXPECT_EQ(m.body, notify::defaultBody(m));

  for (const char* base : {"", "/", "///"}) {
    notify::Message bare = ToMessage(base, event("problem", "critical"));
    EXPECT_TRUE(bare.alert_url.empty()) << base;
    EXPECT_TRUE(bare.host_url.empty()) << base;
  }

  Notification n = event("recovery", "ok");
  n.episode_id = 5;
  EXPECT_EQ(ToMessage("", n).episode_id, 5);
  EXPECT_EQ(ToMessage("", n).subject, "[RESOLVED] web-01 /var on web-01 \u2014 Filesystem usage");
}

TEST(ChannelNotifier, ReadsTheBaseURLOnEverySend) {
  RecordingDispatcher d;
  std::string base = "https://a.example";
  // The lambda captures base by reference, so the assignment below reaches the notifier without
  // making a new one.
  auto n = NewChannelNotifier(d, [&] { return base; });
  EXPECT_TRUE(n->Send(event("problem", "critical")));
  base = "https://b.example";
  // The fake still records a message it refuses, which is why two are expected below.
  d.answer = false;
  EXPECT_FALSE(n->Send(event("problem", "warning")));
  ASSERT_EQ(d.got.size(), 2u);
  EXPECT_EQ(d.got[0].alert_url, "https://a.example/alerts/42");
  EXPECT_EQ(d.got[1].alert_url, "https://b.example/alerts/42");

  // A null function exercises the constructor's replacement. The fake still answers false here,
  // hence EXPECT_FALSE.
  auto nolinks = NewChannelNotifier(d, nullptr);
  EXPECT_FALSE(nolinks->Send(event("problem", "critical")));
  EXPECT_TRUE(d.got.back().alert_url.empty());
}

TEST(ChannelNotifier, OverTheDeliveryEngine) {
  notify::Options o;
  bool quiet = false;
  // Captures quiet by reference, so setting it later changes what the running engine reads.
  o.quiet_hours = [&] { return notify::ParseQuietHours(quiet, "00:00", "23:59", "").first; };
  // A fixed time, twelve hours past the Unix epoch, keeps the result independent of when the test
  // runs.
  FakeClock noon(std::chrono::system_clock::time_point(std::chrono::hours(12)));
  o.clock = &noon;
  // Declared before n and so destroyed after it, because the adapter inside n refers to this
  // engine.
  auto engine = notify::NewDispatcher(o);
  auto n = NewChannelNotifier(*engine, [] { return std::string(); });
  EXPECT_TRUE(n->Send(event("problem", "warning")));
  quiet = true;
  EXPECT_FALSE(n->Send(event("problem", "warning")));  // held by quiet hours
  EXPECT_TRUE(n->Send(event("problem", "critical")));  // never held
  engine->Close();
}

}  // namespace
}  // namespace quillfern::alert
