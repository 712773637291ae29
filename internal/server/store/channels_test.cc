#include "internal/server/store/channels.h"

#include <gtest/gtest.h>

#include "internal/server/model/channel.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Channel;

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

  Result<std::vector<Channel>> all = Channels(s).ListChannels();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const Channel& ch : *all) names.push_back(ch.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "delta", "gamma"}));
  EXPECT_EQ((*all)[3].config_error, "the stored configuration is not readable");
  EXPECT_EQ((*all)[4].config_error,
            "its credentials were encrypted with a different key; re-enter them");
  EXPECT_TRUE((*all)[4].config.empty());

  std::vector<Channel> got = Channels(s).DispatchChannels();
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
  Result<std::vector<Channel>> all = Channels(s).ListChannels();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].config_error, "this server has no secret key loaded");
  EXPECT_TRUE(Channels(s).DispatchChannels().empty());
}

}  // namespace
}  // namespace quillfern::store
