/*
 * Exercises Channels against a real store with a clock the tests can set. Channels are written
 * either through WriteChannel or, where the stored text has to be broken or sealed with a chosen
 * key, by SQL over a second connection. The results are then read back through the class or
 * counted with raw SQL. Most tests follow one operation to its stored row, including what it must
 * leave alone; the last two check which channels are fit for dispatch. A test that seals or opens
 * secrets must hand its box to the store first.
 */
#include "internal/server/store/channels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/server/model/channel.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::Channel;
using model::Delivery;
using model::Route;

using namespace std::chrono_literals;

class ChannelsTest : public testing::StoreTest {
 protected:
  // Each name is a key file of its own below the test's root, so two names give two boxes that
  // cannot open each other's texts. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  secret::Box box(const std::string& name) {
    Result<secret::Box> b = secret::LoadOrCreate(root_ + "/" + name);
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return *b;
  }
  // Goes around WriteChannel, so a test can store settings that WriteChannel would not produce,
  // such as "not json" or a text sealed with another key.
  void channel(int64_t id, std::string_view name, bool enabled, std::string_view plain,
               std::string_view sealed) {
    sqlite::Conn c = side();
    ASSERT_TRUE(
        c.Exec("INSERT INTO notification_channel (id, name, type, enabled, config_json, "
               "config_encrypted, created_at, updated_at) VALUES (?, ?, 'slack', ?, ?, "
               "?, 1, 1)",
               id, name, enabled, plain, sealed));
  }
  // A Slack-like channel whose webhook_url is secret.
  static Channel slack(std::string_view name) {
    Channel ch;
    ch.name = name;
    ch.type = "slack";
    ch.min_severity = "warning";
    ch.config = {
        {"webhook_url", "https://hooks.example/T1"}, {"username", "bot"}, {"icon_emoji", ":bell:"}};
    return ch;
  }
  // The one key that WriteChannel has to seal for the channel built by slack(); the other two
  // settings stay plain.
  inline static const std::set<std::string, std::less<>> kSlackSecrets = {"webhook_url"};

  // A failed read is reported as a test failure and then gives an empty list, so the caller can go
  // on without touching a missing value.
  std::vector<Route> routes(Store& s, int64_t channel_id) {
    Result<std::vector<Route>> r = Channels(s).Routes(channel_id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<Route>{};
  }
  void delivery(int64_t channel_id, int64_t instance_id, int64_t ts, std::string_view status) {
    // 0 stands for no id and is stored as NULL, which lets a test log a record without a channel
    // or an instance.
    const auto id = [](int64_t v) { return v == 0 ? std::nullopt : std::optional<int64_t>(v); };
    Delivery d;
    d.instance_id = id(instance_id);
    d.channel_id = id(channel_id);
    // Made from the number alone, so channel 1 is logged as "ch1" whatever its real name; the
    // checks on channel_name rely on this.
    d.channel_name = "ch" + std::to_string(channel_id);
    d.kind = "problem";
    d.ts = ts;
    d.status = status;
    d.attempt = 1;
    Status st = Channels(*store_).LogDelivery(d);
    ASSERT_TRUE(st) << st.error().text();
  }
};

TEST_F(ChannelsTest, WriteChannelSealsOnlyTheSecretKeys) {
  Store& s = open();
  secret::Box mine = box("mine.key");
  // The store is given a pointer, so the box has to outlive the writes and reads that use it.
  s.SetSecretBox(&mine);
  // A fixed time makes the exact values of created_at and updated_at predictable.
  clock_.SetMS(7000);
  Channel ch = slack("ops");
  ASSERT_TRUE(Channels(s).WriteChannel(ch, kSlackSecrets));
  EXPECT_GT(ch.id, 0);
  EXPECT_EQ(ch.created_at, 7000);
  EXPECT_EQ(ch.updated_at, 7000);

  sqlite::Conn c = side();
  auto row = c.QueryRow<std::string, std::string>(
      "SELECT config_json, config_encrypted FROM notification_channel WHERE id = ?", ch.id);
  ASSERT_TRUE(row);
  const auto& [plain, sealed] = *row;
  // The exact text proves two things: webhook_url is missing from the plain column, and the keys
  // come out sorted, not in the order slack() lists them.
  EXPECT_EQ(plain, R"({"icon_emoji":":bell:","username":"bot"})");
  EXPECT_TRUE(sealed.starts_with("v1:")) << sealed;
  // No part of the secret may be readable in the sealed text.
  EXPECT_EQ(sealed.find("hooks.example"), std::string::npos);

  Result<std::optional<Channel>> got = Channels(s).GetChannel(ch.id);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  // Reading joins both columns again, so the settings equal what was passed in.
  EXPECT_EQ((*got)->config, ch.config);
  EXPECT_TRUE((*got)->Usable());
  EXPECT_EQ((*got)->created_at, 7000);

  Result<std::optional<Channel>> none = Channels(s).GetChannel(ch.id + 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ChannelsTest, WriteChannelWithoutSecretsNeedsNoBox) {
  Store& s = open();
  // Without a box a secret is refused and nothing is written.
  Channel with = slack("ops");
  Status st = Channels(s).WriteChannel(with, kSlackSecrets);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "this server has no secret key loaded, so credentials cannot be stored");
  // The refused channel keeps id 0, so it still counts as a new one.
  EXPECT_EQ(with.id, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 0);

  Channel without = slack("ops");
  without.config.erase("webhook_url");
  ASSERT_TRUE(Channels(s).WriteChannel(without, kSlackSecrets));
  // Without secrets the sealed column is an empty string, not an encrypted empty object.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE config_encrypted = '' AND "
                  "config_json = '{\"icon_emoji\":\":bell:\",\"username\":\"bot\"}'"),
            1);
}

TEST_F(ChannelsTest, WriteChannelNameTakenStoresNothing) {
  Store& s = open();
  Channel first = slack("ops");
  // With no settings left there is nothing to seal, so this test needs no box.
  first.config.clear();
  ASSERT_TRUE(Channels(s).WriteChannel(first, {}));
  Channel second = first;
  // The copy carries the id of the first channel; 0 sends it down the insert path, where the equal
  // name collides.
  second.id = 0;
  Status st = Channels(s).WriteChannel(second, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create channel: ")) << st.error().text();
  // The cause must still be recognisable as a constraint failure under the added prefix, so that
  // callers can tell a taken name from other errors.
  EXPECT_TRUE(st.error().Is(sqlite::kConstraint));
  EXPECT_EQ(second.id, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 1);

  // Renaming another channel onto a taken name fails the same way as an update.
  Channel other = slack("other");
  other.config.clear();
  ASSERT_TRUE(Channels(s).WriteChannel(other, {}));
  other.name = "ops";
  st = Channels(s).WriteChannel(other, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("update channel: ")) << st.error().text();
  EXPECT_TRUE(st.error().Is(sqlite::kConstraint));
}

TEST_F(ChannelsTest, UpdateKeepsTemplatesLastStatusAndCreation) {
  Store& s = open();
  clock_.SetMS(1000);
  Channel ch = slack("ops");
  // Only a plain setting, so no box has to be set.
  ch.config = {{"username", "bot"}};
  ASSERT_TRUE(Channels(s).WriteChannel(ch, kSlackSecrets));
  ASSERT_TRUE(Channels(s).WriteTemplates(ch.id, "S {{.Hostname}}", "B"));
  ASSERT_TRUE(Channels(s).RecordChannelResult(ch.id, "sent", ""));

  // The second time differs from the first, so the checks below can tell the fields the update
  // sets from those it keeps.
  clock_.SetMS(2000);
  ch.enabled = false;
  ch.min_severity = "critical";
  ch.config = {{"username", "other"}};
  ASSERT_TRUE(Channels(s).WriteChannel(ch, kSlackSecrets));
  EXPECT_EQ(ch.updated_at, 2000);
  Result<std::optional<Channel>> got = Channels(s).GetChannel(ch.id);
  ASSERT_TRUE(got && *got);
  const Channel& g = **got;
  EXPECT_FALSE(g.enabled);
  EXPECT_EQ(g.min_severity, "critical");
  EXPECT_EQ(g.config.Str("username"), "other");
  EXPECT_EQ(g.subject_template, "S {{.Hostname}}");
  EXPECT_EQ(g.body_template, "B");
  EXPECT_EQ(g.last_status, "sent");
  // Still the time of the recorded result: WriteChannel at 2000 must not move it.
  EXPECT_EQ(g.last_sent_at, 1000);
  EXPECT_EQ(g.created_at, 1000);
  EXPECT_EQ(g.updated_at, 2000);

  // An id that names no row is no error and changes nothing.
  Channel ghost = ch;
  ghost.id = ch.id + 100;
  EXPECT_TRUE(Channels(s).WriteChannel(ghost, kSlackSecrets));
  EXPECT_TRUE(Channels(s).WriteTemplates(ghost.id, "x", "y"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 1);
}

TEST_F(ChannelsTest, DeleteKeepsDeliveriesWithoutTheChannel) {
  Store& s = open();
  Channel ch = slack("ops");
  ch.config.clear();
  ASSERT_TRUE(Channels(s).WriteChannel(ch, {}));
  // Gives the channel a route, so the count of 0 after the deletion means something.
  ASSERT_TRUE(Channels(s).SaveRoutes(ch.id, std::vector<Route>{{.kind = "all", .value = ""}}));
  delivery(ch.id, 3, 100, "sent");

  ASSERT_TRUE(Channels(s).DeleteChannel(ch.id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_route"), 0);
  // Finds the record by the name stored in it, since its channel_id is expected to be NULL by now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE channel_id IS NULL AND "
                  "channel_name = 'ch" +
                  std::to_string(ch.id) + "'"),
            1);
  // The second call finds no row and must still succeed.
  EXPECT_TRUE(Channels(s).DeleteChannel(ch.id));
}

TEST_F(ChannelsTest, SaveRoutesReplacesAllOrNothing) {
  Store& s = open();
  channel(1, "ops", true, "{}", "");
  ASSERT_TRUE(Channels(s).SaveRoutes(1, std::vector<Route>{{.kind = "all", .value = ""}}));
  // The routes that the refused save below has to leave as they are.
  const std::vector<Route> before = routes(s, 1);

  // The second route is invalid: nothing is written.
  Status st = Channels(s).SaveRoutes(
      1, std::vector<Route>{{.kind = "host", .value = "web-*"}, {.kind = "tag", .value = "  "}});
  ASSERT_FALSE(st);
  // The blank value counts as missing. The host route ahead of it is valid and yet is not stored,
  // because all routes are checked before the first write.
  EXPECT_EQ(st.error().text(), "a tag route needs a value");
  EXPECT_EQ(routes(s, 1), before);

  // Values trimmed, ord by position; given ids and ords are ignored.
  ASSERT_TRUE(Channels(s).SaveRoutes(1, std::vector<Route>{
                                            {.id = 99, .kind = "tag", .value = " db ", .ord = 7},
                                            {.kind = "host", .value = "web-*\t", .ord = 7},
                                            {.kind = "severity", .value = "critical"},
                                        }));
  std::vector<Route> got = routes(s, 1);
  ASSERT_EQ(got.size(), 3u);
  const std::pair<std::string, std::string> want[] = {
      {"tag", "db"}, {"host", "web-*"}, {"severity", "critical"}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].first) << i;
    EXPECT_EQ(got[i].value, want[i].second) << i;
    // The given ords were 7, 7 and 0; the stored ones are the positions 0, 1 and 2.
    EXPECT_EQ(got[i].ord, static_cast<int>(i));
    EXPECT_NE(got[i].id, 99);
  }

  // An empty list is valid and removes all routes.
  ASSERT_TRUE(Channels(s).SaveRoutes(1, {}));
  EXPECT_TRUE(routes(s, 1).empty());

  // The routes of a channel that does not exist cannot be stored.
  st = Channels(s).SaveRoutes(42, std::vector<Route>{{.kind = "all", .value = ""}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("save route 1: ")) << st.error().text();
  // The route itself passes the check, so it is the database that refuses it, as a constraint
  // failure during the insert.
  EXPECT_TRUE(st.error().Is(sqlite::kConstraint));
}

TEST_F(ChannelsTest, DeliveriesNewestFirstFilteredAndLimited) {
  Store& s = open();
  channel(1, "one", true, "{}", "");
  channel(2, "two", true, "{}", "");
  // 60 records are more than the default limit of 50, so the default has something to cut. Their
  // times run from 1000 to 1059, all later than the records of channel 2.
  for (int i = 0; i < 60; ++i) delivery(1, 0, 1000 + i, "sent");
  // Two records of one instant come back by id, newest first.
  delivery(2, 7, 500, "failed");
  delivery(2, 7, 500, "retrying");
  delivery(2, 8, 400, "failed");

  // Turns each record into a text such as "failed@500", so one comparison covers content and
  // order, including the two records that share a time.
  const auto statuses = [](const std::vector<Delivery>& ds) {
    std::vector<std::string> out;
    out.reserve(ds.size());
    for (const Delivery& d : ds) out.push_back(d.status + "@" + std::to_string(d.ts));
    return out;
  };
  // The 63 are the 60 records of channel 1 and the three of channel 2. Where want is empty only
  // the number of records is checked.
  struct {
    const char* name;
    DeliveryQuery q;
    size_t want_size;
    std::vector<std::string> want;  // checked when not empty
  } cases[] = {
      {"limit 0 means 50", {}, 50, {}},
      {"no upper bound", {.status = "", .limit = 1000}, 63, {}},
      {"by channel",
       {.channel_id = 2, .status = ""},
       3,
       {"retrying@500", "failed@500", "failed@400"}},
      {"by instance", {.instance_id = 7, .status = ""}, 2, {"retrying@500", "failed@500"}},
      {"by status", {.channel_id = 2, .status = "failed"}, 2, {"failed@500", "failed@400"}},
      {"limited", {.channel_id = 2, .status = "", .limit = 1}, 1, {"retrying@500"}},
      {"nothing matches", {.instance_id = 9, .status = ""}, 0, {}},
  };
  for (const auto& c : cases) {
    Result<std::vector<Delivery>> got = Channels(s).Deliveries(c.q);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->size(), c.want_size) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(statuses(*got), c.want) << c.name;
    }
  }
  Result<std::vector<Delivery>> all = Channels(s).Deliveries({});
  ASSERT_TRUE(all);
  // The last record of the loop, 1000 + 59, is the newest of all.
  EXPECT_EQ(all->front().ts, 1059);
  EXPECT_EQ(all->front().channel_id, 1);
  EXPECT_EQ(all->front().instance_id, std::nullopt);
  EXPECT_EQ(all->front().channel_name, "ch1");
}

TEST_F(ChannelsTest, PruneDeliveriesDefaultsToThirtyDays) {
  Store& s = open();
  constexpr int64_t kDay = 86'400'000;
  const int64_t now = s.NowMS();
  // With the default of 30 days only the record of 31 days is past the cutoff.
  delivery(0, 0, now - 31 * kDay, "sent");
  delivery(0, 0, now - 29 * kDay, "sent");
  delivery(0, 0, now - 2 * kDay, "sent");
  Result<int64_t> n = Channels(s).PruneDeliveries(0);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  // The records of 29 and 2 days are left, and both are older than one day.
  n = Channels(s).PruneDeliveries(1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

TEST_F(ChannelsTest, DispatchChannelsOpensSecretsAndSkipsUnusable) {
  Store& s = open();
  secret::Box mine = box("mine.key");
  secret::Box other = box("other.key");
  s.SetSecretBox(&mine);
  // Sealed with the box the store holds, so this channel opens and gets its two settings from both
  // columns.
  channel(1, "beta", true, R"({"username":"bot"})", mine.Encrypt(R"({"webhook_url":"u"})").value());
  // Here the sealed column holds plain JSON, and the test expects it to be read as it stands.
  channel(2, "Alpha", true, R"({"a":"1"})", R"({"webhook_url":"plain"})");
  channel(3, "alpha2", false, "{}", "");
  channel(4, "delta", true, "not json", "");
  // Sealed with the second key, so the store's box cannot open it. Together with the disabled
  // channel 3 and the broken text of channel 4 this makes three that dispatch must skip.
  channel(5, "gamma", true, "{}", other.Encrypt(R"({"webhook_url":"x"})").value());
  // The tag route goes in first but has the higher ord, so the order expected below can only come
  // from sorting.
  exec(
      "INSERT INTO notification_route (channel_id, matcher_kind, matcher_value, ord) VALUES "
      "(1, 'tag', 'db', 1), (1, 'host', 'web-*', 0)");

  Result<std::vector<Channel>> all = Channels(s).ListChannels();
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const Channel& ch : *all) names.push_back(ch.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "delta", "gamma"}));
  // Indexes 3 and 4 are delta and gamma in the order by name. Both are listed in spite of their
  // errors.
  EXPECT_EQ((*all)[3].config_error, "the stored configuration is not readable");
  EXPECT_EQ((*all)[4].config_error,
            "its credentials were encrypted with a different key; re-enter them");
  EXPECT_TRUE((*all)[4].config.empty());

  std::vector<Channel> got = Channels(s).DispatchChannels();
  // Only Alpha and beta are left: enabled, and with settings that could be opened.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Alpha");
  EXPECT_EQ(got[0].config.Str("webhook_url"), "plain");
  EXPECT_EQ(got[1].name, "beta");
  EXPECT_EQ(got[1].config.Str("webhook_url"), "u");
  EXPECT_EQ(got[1].config.Str("username"), "bot");
  ASSERT_EQ(got[1].routes.size(), 2u);
  // ord 0 comes before ord 1, against the order of insertion.
  EXPECT_EQ(got[1].routes[0].kind, "host");
  EXPECT_EQ(got[1].routes[1].kind, "tag");
}

TEST_F(ChannelsTest, SealedChannelWithoutABoxIsNotUsable) {
  Store& s = open();
  secret::Box mine = box("mine.key");
  // The box is used here to seal the text but is never given to the store, as on a server started
  // without its key.
  channel(1, "one", true, "{}", mine.Encrypt(R"({"webhook_url":"u"})").value());
  Result<std::vector<Channel>> all = Channels(s).ListChannels();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].config_error, "this server has no secret key loaded");
  // The channel is enabled, so it is the unopened secret that keeps it out of dispatch.
  EXPECT_TRUE(Channels(s).DispatchChannels().empty());
}

}  // namespace
}  // namespace quillfern::store
