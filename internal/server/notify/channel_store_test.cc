// The checked channel writes over a real store, with a channel type of the test's own that has
// one secret field.
#include "internal/server/notify/channel_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "internal/server/notify/registry.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::notify {
namespace {

using model::Channel;
using store::Store;

// A type with a secret "token" and a plain "room"; it refuses a room named "nowhere".
class VaultType : public Notifier, public Fielder {
 public:
  std::string Describe(const Config& cfg) const override { return cfg.Str("room"); }
  std::string Label() const override { return "Vault test"; }
  std::string Type() const override { return "chanstore-vault"; }
  Status Validate(const Config& cfg) const override {
    if (cfg.Str("room") == "nowhere") return Fail("pick a room that exists");
    return {};
  }
  Status Send(std::stop_token, const Config&, const Message&, Result&) const override { return {}; }
  // The "password" kind is what marks token as a secret: SaveChannel seals that key and leaves
  // room readable. The tests below check both halves of that in the stored row.
  std::vector<Field> Fields() const override {
    const auto field = [](std::string key, std::string kind) {
      Field f;
      f.key = std::move(key);
      f.label = f.key;
      f.kind = std::move(kind);
      return f;
    };
    return {field("room", "text"), field("token", "password")};
  }
};

// Registers the type during static initialisation, before a test body runs, because SaveChannel
// refuses a type that Lookup cannot find. The constant exists only to give the lambda a place to
// run.
const bool kRegistered = [] {
  Register(std::make_unique<VaultType>());
  return true;
}();

// Gives each test a store from the base fixture and a secret box of its own. The box is not
// attached here: a test passes its address to SetSecretBox, so it is kept as a member that lasts
// as long as the test body, and a test can also run without one.
class ChannelStoreTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    quillfern::Result<secret::Box> b = secret::LoadOrCreate(root_ + "/secret.key");
    // A fatal assertion, so a failed load stops SetUp before *b is dereferenced.
    ASSERT_TRUE(b) << b.error().text();
    box_.emplace(*b);
  }
  static Channel vault(std::string_view name) {
    Channel ch;
    ch.name = name;
    ch.type = "chanstore-vault";
    ch.config = {{"room", "ops"}, {"token", "s3cret"}};
    return ch;
  }
  std::optional<secret::Box> box_;
};

TEST_F(ChannelStoreTest, SaveChannelTrimsDefaultsAndSealsTheTypesSecrets) {
  Store& s = open();
  s.SetSecretBox(&*box_);
  Channel ch = vault("  Ops room \t");
  ASSERT_TRUE(ChannelStore(s).SaveChannel(ch));
  EXPECT_EQ(ch.name, "Ops room");
  EXPECT_EQ(ch.min_severity, "warning");
  // Checks the raw row: the room stays in the plain JSON, the token is missing from it, and the
  // sealed column carries the "v1:" prefix without containing the plaintext.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE name = 'Ops room' AND "
                  "min_severity = 'warning' AND config_json = '{\"room\":\"ops\"}' AND "
                  "config_encrypted LIKE 'v1:%' AND instr(config_encrypted, 's3cret') = 0"),
            1);
  // Reading through the store with the same box attached gives the token back, so the sealing can
  // be undone.
  quillfern::Result<std::optional<Channel>> got = store::Channels(s).GetChannel(ch.id);
  // Two layers to test: the read may fail, and a read that works may find no row.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->config.Str("token"), "s3cret");

  // A floor that is set stays; the same name again, trimmed, is taken.
  Channel again = vault("Ops room ");
  again.min_severity = "critical";
  quillfern::Status st = ChannelStore(s).SaveChannel(again);
  ASSERT_FALSE(st);
  // The prefix shows that the refusal came from the write, after the type, name and settings had
  // passed their checks.
  EXPECT_TRUE(st.error().text().starts_with("create channel: ")) << st.error().text();
  EXPECT_EQ(again.min_severity, "critical");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 1);
}

// Each case breaks one rule and leaves the others satisfied, so the expected text tells which
// check refused. The last case passes them all and is refused only when the token has to be
// sealed.
TEST_F(ChannelStoreTest, SaveChannelRefusals) {
  Store& s = open();
  struct {
    const char* name;
    bool with_box;
    Channel ch;
    const char* want;
  } cases[] = {
      {"unregistered type", true,
       [] {
         Channel c = vault("a");
         c.type = "pager\"x";
         return c;
       }(),
       R"(unknown channel type "pager\"x")"},
      {"blank name", true, vault(" \t "), "a channel needs a name"},
      {"type refuses the settings", true,
       [] {
         Channel c = vault("a");
         c.config["room"] = "nowhere";
         return c;
       }(),
       "pick a room that exists"},
      {"secret without a box", false, vault("a"),
       "this server has no secret key loaded, so credentials cannot be stored"},
  };
  for (auto& c : cases) {
    // Set anew for each case, because the store keeps the setting from the case before.
    s.SetSecretBox(c.with_box ? &*box_ : nullptr);
    quillfern::Status st = ChannelStore(s).SaveChannel(c.ch);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    // The id is still 0, so a refused channel can be saved again later as a new one.
    EXPECT_EQ(c.ch.id, 0) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel"), 0);

  // Without its secret the same channel needs no box.
  s.SetSecretBox(nullptr);
  // With token erased there is nothing to seal, so the missing box does not matter and the
  // encrypted column stays empty.
  Channel plain = vault("a");
  plain.config.erase("token");
  EXPECT_TRUE(ChannelStore(s).SaveChannel(plain));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE config_encrypted = ''"), 1);
}

TEST_F(ChannelStoreTest, SaveTemplatesOnlyWhenTheyRender) {
  Store& s = open();
  s.SetSecretBox(&*box_);
  // Creation at 1000 and the template writes at 2000 let updated_at tell whether a write took
  // place.
  clock_.SetMS(1000);
  Channel ch = vault("ops");
  ASSERT_TRUE(ChannelStore(s).SaveChannel(ch));

  clock_.SetMS(2000);
  // The subject is good and only the body fails, which shows that the pair is refused together:
  // the row below still has its old subject.
  quillfern::Status st = ChannelStore(s).SaveTemplates(ch.id, "{{.Hostname}}", "{{.Nope}}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("the body template failed: ")) << st.error().text();
  // updated_at is still 1000 although the clock reads 2000, so the row was not touched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE subject_template = '' AND "
                  "body_template = '' AND updated_at = 1000"),
            1);

  ASSERT_TRUE(ChannelStore(s).SaveTemplates(ch.id, "[{{.Severity}}] {{.Hostname}}", ""));
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE subject_template = "
                  "'[{{.Severity}}] {{.Hostname}}' AND body_template = '' AND updated_at = 2000"),
            1);
}

}  // namespace
}  // namespace quillfern::notify
