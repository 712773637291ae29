/*
 * Checks how the directory configuration and the group rules are saved and read back. Each test
 * opens a store, writes through the auth functions, then reads back through them or with plain
 * SQL, so the rows themselves are checked apart from what loading makes of them. A non-empty bind
 * password can only be saved once a secret box has been set on the store, so tests without a box
 * blank the password first. Timestamps are compared with the fixture's clock, which moves only
 * when a test advances it.
 */
#include <gtest/gtest.h>

#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/directory_config.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/model/account.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/directory.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/store/tokens.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

using store::Directory;
using store::Store;

class DirectoryStoreTest : public store::testing::StoreTest {
 protected:
  // Each name is a separate key file under the test's root directory, so two names give two keys;
  // the wrong-key test relies on that.
  secret::Box makeBox(const std::string& name) {
    Result<secret::Box> b = secret::LoadOrCreate(root_ + "/" + name);
    EXPECT_TRUE(b);
    return *b;
  }
  // Passes validation and differs from the "ad" preset in port (636, not 389), TLS mode and cache
  // minutes (15, not 0), so a field that fell back to that preset would show up. Its password is
  // not empty, so saving it unchanged needs a secret box.
  DirectoryConfig enabled() {
    DirectoryConfig c = Preset("openldap");
    c.enabled = true;
    c.host = "ldap.example.org";
    c.port = 636;
    c.tls_mode = "ldaps";
    c.bind_dn = "cn=service,dc=example,dc=org";
    c.bind_password = "service password";
    c.base_dn = "dc=example,dc=org";
    c.group_cache_minutes = 15;
    c.default_role = "operator";
    c.require_group = true;
    return c;
  }
  std::string storedPassword() {
    sqlite::Conn c = side();
    Result<std::string> v =
        c.QueryValue<std::string>("SELECT bind_password FROM directory_config WHERE id = 1");
    return v ? *v : "<none>";
  }
};

TEST_F(DirectoryStoreTest, FirstReadIsTheADPresetSwitchedOff) {
  Store& s = open();
  // No row exists yet, so every value checked below comes from the preset that loading starts
  // with.
  Result<DirectoryConfig> c = LoadDirectory(s);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->preset, "ad");
  EXPECT_EQ(c->port, 389);
  EXPECT_EQ(c->tls_mode, "starttls");
  EXPECT_EQ(c->user_filter, "(&(objectClass=user)(sAMAccountName=%s))");
  EXPECT_EQ(c->group_cache_minutes, 0);

  Result<DirectorySnapshot> snap = DirectorySettings(s);
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->config.enabled);
  EXPECT_TRUE(snap->policy.rules.empty());
  // Before the first save a test has no row to stamp.
  EXPECT_TRUE(Directory(s).RecordDirectoryTest("Connect: refused"));
  // Neither the loads nor the recorded test may create the row; recording succeeds without storing
  // anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM directory_config"), 0);
}

TEST_F(DirectoryStoreTest, SavesEveryFieldAndSealsThePassword) {
  Store& s = open();
  secret::Box box = makeBox("secret.key");
  s.SetSecretBox(&box);
  DirectoryConfig want = enabled();
  want.ca_cert = "";
  want.insecure_skip_verify = true;
  want.user_filter = "(uid=%s)";
  want.group_filter = "(member=%s)";
  want.attr_username = "uid";
  want.attr_display = "displayName";
  want.attr_email = "mail";
  want.attr_groups = "isMemberOf";
  ASSERT_TRUE(SaveDirectory(s, want, false));

  // The "v1:" prefix marks a sealed value; text without it is read back as plain text.
  const std::string sealed = storedPassword();
  EXPECT_TRUE(sealed.starts_with("v1:")) << sealed;
  EXPECT_EQ(sealed.find("service password"), std::string::npos);

  Result<DirectoryConfig> got = LoadDirectory(s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->enabled, want.enabled);
  EXPECT_EQ(got->preset, want.preset);
  EXPECT_EQ(got->host, want.host);
  EXPECT_EQ(got->port, want.port);
  EXPECT_EQ(got->tls_mode, want.tls_mode);
  EXPECT_EQ(got->insecure_skip_verify, want.insecure_skip_verify);
  EXPECT_EQ(got->bind_dn, want.bind_dn);
  // Loading opens the password with the same box, so it is compared in clear here although the
  // column holds sealed text.
  EXPECT_EQ(got->bind_password, want.bind_password);
  EXPECT_EQ(got->base_dn, want.base_dn);
  EXPECT_EQ(got->user_filter, want.user_filter);
  EXPECT_EQ(got->group_filter, want.group_filter);
  EXPECT_EQ(got->attr_username, want.attr_username);
  EXPECT_EQ(got->attr_display, want.attr_display);
  EXPECT_EQ(got->attr_email, want.attr_email);
  EXPECT_EQ(got->attr_groups, want.attr_groups);
  EXPECT_EQ(got->group_cache_minutes, want.group_cache_minutes);
  EXPECT_EQ(got->default_role, want.default_role);
  EXPECT_EQ(got->require_group, want.require_group);
  // The clock has not moved since the save, so the stamp equals the current time exactly.
  EXPECT_EQ(count("SELECT updated_at FROM directory_config"), clock_.NowMS());
}

TEST_F(DirectoryStoreTest, KeepFlagKeepsTheStoredPassword) {
  Store& s = open();
  secret::Box box = makeBox("secret.key");
  s.SetSecretBox(&box);
  ASSERT_TRUE(SaveDirectory(s, enabled(), false));
  const std::string sealed = storedPassword();

  DirectoryConfig blank = enabled();
  blank.bind_password = "";
  blank.host = "ldap2.example.org";
  ASSERT_TRUE(SaveDirectory(s, blank, true));
  // Comparing the sealed text shows that the column itself was left alone, which an equal opened
  // password would not prove.
  EXPECT_EQ(storedPassword(), sealed);
  EXPECT_EQ(LoadDirectory(s)->bind_password, "service password");
  EXPECT_EQ(LoadDirectory(s)->host, "ldap2.example.org");

  DirectoryConfig fresh = enabled();
  fresh.bind_password = "new password";
  ASSERT_TRUE(SaveDirectory(s, fresh, false));
  EXPECT_EQ(LoadDirectory(s)->bind_password, "new password");

  // Only blanks keeps the password, yet without a bind DN it still fails validation.
  DirectoryConfig spaces = enabled();
  spaces.bind_password = "   ";
  spaces.bind_dn = "";
  // The keep flag does not bypass validation: the three blanks count as a given password, and the
  // check runs before the store is reached. The row therefore still holds the previous password.
  Status st = SaveDirectory(s, spaces, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "a bind password was given with no bind DN");
  EXPECT_EQ(LoadDirectory(s)->bind_password, "new password");

  // Saving with an empty password and no keep flag clears it.
  DirectoryConfig none = enabled();
  none.bind_password = "";
  ASSERT_TRUE(SaveDirectory(s, none, false));
  // An empty password is stored as an empty string, without sealing or a prefix.
  EXPECT_EQ(storedPassword(), "");
}

TEST_F(DirectoryStoreTest, ValidationAndDisabledConfigurations) {
  Store& s = open();
  DirectoryConfig bad = enabled();
  // Blanked so that the port is what fails, not the password that has no box to seal it.
  bad.bind_password = "";
  bad.port = 0;
  Status st = SaveDirectory(s, bad, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "port must be between 1 and 65535, got 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM directory_config"), 0);

  // With sign-in off, port 0 and an unknown TLS mode are both accepted and stored as given. A
  // loaded configuration is therefore not proof of valid values unless it is enabled.
  bad.enabled = false;
  bad.tls_mode = "whatever";
  ASSERT_TRUE(SaveDirectory(s, bad, false));
  EXPECT_EQ(LoadDirectory(s)->tls_mode, "whatever");
}

TEST_F(DirectoryStoreTest, WithoutASecretBox) {
  Store& s = open();
  Status st = SaveDirectory(s, enabled(), false);
  ASSERT_FALSE(st);
  // This refusal comes from the store, since validation sees only the configuration and cannot
  // know whether a box is set. It comes before any row is written.
  EXPECT_EQ(st.error().text(),
            "this server has no secret key loaded, so a bind password cannot be stored");
  EXPECT_EQ(count("SELECT COUNT(*) FROM directory_config"), 0);

  DirectoryConfig anon = enabled();
  anon.bind_password = "";
  ASSERT_TRUE(SaveDirectory(s, anon, false));

  // A sealed password read without the box is left empty.
  exec("UPDATE directory_config SET bind_password = 'v1:AAAA'");
  Result<DirectoryConfig> c = LoadDirectory(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bind_password, "");
}

TEST_F(DirectoryStoreTest, PasswordSealedWithAnotherKey) {
  Store& s = open();
  secret::Box box = makeBox("secret.key");
  s.SetSecretBox(&box);
  ASSERT_TRUE(SaveDirectory(s, enabled(), false));

  secret::Box other = makeBox("other.key");
  // Changing the box does not rewrite the row, so the password is still sealed under the first
  // key.
  s.SetSecretBox(&other);
  DirectoryConfig partial;
  Result<DirectoryConfig> c = LoadDirectory(s, &partial);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "the bind password was encrypted with a different key; re-enter it");
  EXPECT_TRUE(c.error().Is(secret::kWrongKey));
  // The other fields are handed out despite the failure, and the password stays empty, not filled
  // with sealed text.
  EXPECT_EQ(partial.host, "ldap.example.org");
  EXPECT_EQ(partial.bind_password, "");
  // The error passes through to the whole snapshot, so no caller goes on with a missing password.
  EXPECT_FALSE(DirectorySettings(s));

  // A value stored before sealing reads as plain text.
  exec("UPDATE directory_config SET bind_password = 'plain old password'");
  EXPECT_EQ(LoadDirectory(s)->bind_password, "plain old password");
}

TEST_F(DirectoryStoreTest, TestStampsSurviveSaves) {
  Store& s = open();
  DirectoryConfig c = enabled();
  c.bind_password = "";
  ASSERT_TRUE(SaveDirectory(s, c, false));
  // With the first save at T, the test is stamped at T+5000 and the second save at T+10000. The
  // last test time must then be now minus 5000, and the update time now: a save may not reset the
  // test columns.
  clock_.Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(Directory(s).RecordDirectoryTest("Connect: connection refused"));
  clock_.Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(SaveDirectory(s, c, false));
  sqlite::Conn side_conn = side();
  Result<std::tuple<int64_t, std::string, int64_t>> row =
      side_conn.QueryRow<int64_t, std::string, int64_t>(
          "SELECT last_test_at, last_test_error, updated_at FROM directory_config");
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), clock_.NowMS() - 5000);
  EXPECT_EQ(std::get<1>(*row), "Connect: connection refused");
  EXPECT_EQ(std::get<2>(*row), clock_.NowMS());
}

TEST_F(DirectoryStoreTest, GroupRules) {
  Store& s = open();
  // The given ord values are ignored and replaced by the position in the list: 7 and 3 become 0
  // and 1, so "*Ops*" stays first. Blanks around a pattern are trimmed.
  ASSERT_TRUE(SaveGroupRules(s, {{.pattern = "  *Ops* ", .role = "operator", .ord = 7},
                                 {.pattern = "CN=Admins,*", .role = "admin", .ord = 3}}));
  Result<std::vector<GroupRule>> rules = Directory(s).GroupRules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].pattern, "*Ops*");
  EXPECT_EQ((*rules)[0].ord, 0);
  EXPECT_EQ((*rules)[1].pattern, "CN=Admins,*");
  EXPECT_EQ((*rules)[1].ord, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_role WHERE provider = 'ldap'"), 2);
  const int64_t first_id = (*rules)[0].id;

  // A bad rule anywhere changes nothing.
  Status st =
      SaveGroupRules(s, {{.pattern = "x", .role = "viewer"}, {.pattern = "y", .role = "boss"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown role \"boss\"");
  EXPECT_EQ(Directory(s).GroupRules()->size(), 2u);

  // A failed insert rolls the whole save back.
  exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON group_role WHEN NEW.pattern = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger lets "fine" in and refuses "boom", so the failure comes in the middle of the save.
  // The rule number in the error counts from 1.
  st = SaveGroupRules(
      s, {{.pattern = "fine", .role = "viewer"}, {.pattern = "boom", .role = "viewer"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("save rule 2: ")) << st.error().text();
  rules = Directory(s).GroupRules();
  ASSERT_EQ(rules->size(), 2u);
  // The same id proves that the old rows survived, and were not deleted and inserted again.
  EXPECT_EQ((*rules)[0].id, first_id);
  exec("DROP TRIGGER refuse_boom");

  // Rows of any provider are read, by ord then id; every save gives new ids.
  exec("INSERT INTO group_role (provider, pattern, role, ord) VALUES ('other', 'z', 'editor', 0)");
  rules = Directory(s).GroupRules();
  ASSERT_EQ(rules->size(), 3u);
  // "z" shares ord 0 with "*Ops*" but has the higher id, so it comes second, ahead of
  // "CN=Admins,*" with ord 1.
  EXPECT_EQ((*rules)[1].pattern, "z");
  ASSERT_TRUE(SaveGroupRules(s, {{.pattern = "*Ops*", .role = "operator"}}));
  rules = Directory(s).GroupRules();
  // Saving replaces the rows of every provider, so the "other" row is gone as well.
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_GT((*rules)[0].id, first_id);
}

TEST_F(DirectoryStoreTest, MappingPolicyAndSettings) {
  Store& s = open();
  DirectoryConfig c = enabled();
  c.bind_password = "";
  ASSERT_TRUE(SaveDirectory(s, c, false));
  ASSERT_TRUE(SaveGroupRules(s, {{.pattern = "*Ops*", .role = "operator"}}));
  Result<MappingPolicy> p = StoredMappingPolicy(s);
  ASSERT_TRUE(p);
  // The rules come from their own table, while the default role and the group requirement come
  // from the configuration row.
  EXPECT_EQ(p->rules.size(), 1u);
  EXPECT_EQ(p->default_role, "operator");
  EXPECT_TRUE(p->require_group);
  Result<DirectorySnapshot> snap = DirectorySettings(s);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->config.host, "ldap.example.org");
  EXPECT_EQ(snap->policy.rules.size(), 1u);
}

}  // namespace
}  // namespace quillfern::auth
