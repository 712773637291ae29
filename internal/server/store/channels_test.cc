#include <gtest/gtest.h>

#include "internal/server/secret/secret.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using namespace std::chrono_literals;

class ChannelsTest : public testing::StoreTest {
 protected:
  secret::Box box(const std::string& name) {
    Result<secret::Box> b = secret::LoadOrCreate(root_ + "/" + name);
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return *b;
  }
  void channel(int64_t id, std::string_view name, bool enabled, std::string_view plain,
               std::string_view sealed) {
    sqlite::Conn c = side();
    ASSERT_TRUE(
        c.Exec("INSERT INTO notification_channel (id, name, type, enabled, config_json, "
               "config_encrypted, created_at, updated_at) VALUES (?, ?, 'slack', ?, ?, "
               "?, 1, 1)",
               id, name, enabled, plain, sealed));
  }
};

TEST_F(ChannelsTest, DispatchChannelsOpensSecretsAndSkipsUnusable) {
  Store& s = open();
  secret::Box mine = box("mine.key");
  secret::Box other = box("other.key");
  s.SetSecretBox(&mine);
  channel(1, "beta", true, R"({"username":"bot"})", mine.Encrypt(R"({"webhook_url":"u"})").value());
  channel(2, "Alpha", true, R"({"a":"1"})", R"({"webhook_url":"plain"})");
  channel(3, "alpha2", false, "{}", "");
  channel(4, "delta", true, "not json", "");
  channel(5, "gamma", true, "{}", other.Encrypt(R"({"webhook_url":"x"})").value());
  exec(
      "INSERT INTO notification_route (channel_id, matcher_kind, matcher_value, ord) VALUES "
      "(1, 'tag', 'db', 1), (1, 'host', 'web-*', 0)");

  Result<std::vector<Channel>> all = s.ListChannels();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const Channel& ch : *all) names.push_back(ch.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "delta", "gamma"}));
  EXPECT_EQ((*all)[3].config_error, "the stored configuration is not readable");
  EXPECT_EQ((*all)[4].config_error,
            "its credentials were encrypted with a different key; re-enter them");
  EXPECT_TRUE((*all)[4].config.empty());

  std::vector<notify::Channel> got = s.DispatchChannels();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Alpha");
  EXPECT_EQ(got[0].config.Str("webhook_url"), "plain");
  EXPECT_EQ(got[1].name, "beta");
  EXPECT_EQ(got[1].config.Str("webhook_url"), "u");
  EXPECT_EQ(got[1].config.Str("username"), "bot");
  ASSERT_EQ(got[1].routes.size(), 2u);
  EXPECT_EQ(got[1].routes[0].kind, "host");
  EXPECT_EQ(got[1].routes[1].kind, "tag");
}

TEST_F(ChannelsTest, SealedChannelWithoutABoxIsNotUsable) {
  Store& s = open();
  secret::Box mine = box("mine.key");
  channel(1, "one", true, "{}", mine.Encrypt(R"({"webhook_url":"u"})").value());
  Result<std::vector<Channel>> all = s.ListChannels();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].config_error, "this server has no secret key loaded");
  EXPECT_TRUE(s.DispatchChannels().empty());
}

TEST_F(ChannelsTest, RouteSubjectTags) {
  Store& s = open();
  exec(
      "INSERT INTO host (hostname, api_key, tags, created_at) VALUES "
      "('web-01', 'k1', ' prod , ,db ', 1), ('bare', 'k2', '', 1)");
  notify::Message m;
  m.hostname = "web-01";
  m.rule_name = "CPU usage";
  m.severity = "warning";
  notify::Subject sub = s.RouteSubject(m);
  EXPECT_EQ(sub.tags, (std::vector<std::string>{"prod", "db"}));
  EXPECT_EQ(sub.rule_name, "CPU usage");
  EXPECT_EQ(sub.severity, "warning");
  m.hostname = "WEB-01";
  EXPECT_TRUE(s.RouteSubject(m).tags.empty());
  m.hostname = "bare";
  EXPECT_TRUE(s.RouteSubject(m).tags.empty());
}

TEST_F(ChannelsTest, NotifySettingsReadEveryCall) {
  Store& s = open();
  auto [window, quiet] = s.NotifySettings();
  EXPECT_EQ(window(), 60s);
  notify::QuietHours q = quiet();
  EXPECT_FALSE(q.enabled);
  EXPECT_EQ(q.start, "22:00");

  exec(
      "INSERT INTO setting (key, value) VALUES ('grouping_window_seconds', '0'), "
      "('quiet_hours_enabled', '1'), ('quiet_hours_start', ''), ('timezone', 'Nowhere/Land')");
  EXPECT_EQ(window(), 0s);
  q = quiet();
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.start, "22:00");
  EXPECT_EQ(q.end, "07:00");
  EXPECT_EQ(q.location, nullptr);
  EXPECT_TRUE(logged("store: quiet hours: timezone \"Nowhere/Land\" is not known here"));
}

TEST_F(ChannelsTest, RecorderWritesLogAndLastStatus) {
  Store& s = open();
  channel(1, "one", true, "{}", "");
  now_ms_ = 5000;
  DeliveryRecorder rec(s);
  notify::Attempt a;
  a.channel_id = 1;
  a.channel_name = "one";
  a.kind = "problem";
  a.instance_id = 7;
  a.status = "retrying";
  a.attempt = 1;
  a.error = "answered 503";
  a.response_code = 503;
  a.duration = std::chrono::microseconds(1900);
  rec.RecordAttempt(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE last_status = ''"), 1);

  a.status = "failed";
  a.attempt = 2;
  a.response_code = 0;
  a.duration = 0ns;
  rec.RecordAttempt(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE last_status = 'failed' AND "
                  "last_error = 'answered 503' AND last_sent_at IS NULL"),
            1);

  a.status = "sent";
  a.error = "";
  rec.RecordAttempt(a);
  a.status = "dropped";
  rec.RecordAttempt(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE last_status = 'dropped' AND "
                  "last_sent_at = 5000"),
            1);

  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE status = 'retrying' AND "
                  "duration_ms = 1 AND response_code = 503 AND instance_id = 7 AND "
                  "episode_id IS NULL AND ts = 5000"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE status = 'failed' AND "
                  "duration_ms IS NULL AND response_code IS NULL"),
            1);

  // A drop that names no channel is logged but touches no channel.
  notify::Attempt none;
  none.status = "dropped";
  rec.RecordAttempt(none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE channel_id IS NULL"), 1);
}

}  // namespace
}  // namespace quillfern::store
