/*
 * Runs the account rules against a real store and reads the rows back to see what was kept. Each
 * test opens a store, creates accounts through CreateUser, changes them through the rules or
 * through store::Users directly, and compares the stored record or the exact error text. Time
 * comes from the fixture's clock, which moves only when a test advances it, so timestamps can be
 * compared for equality. Password hashing uses the cheap test parameters, which must be in place
 * before the first account is created.
 */
#include "internal/server/auth/accounts.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/password.h"
#include "internal/server/model/account.h"
#include "internal/server/store/directory.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/store/tokens.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

using model::NewSession;
using model::Profile;
using model::User;
using store::AccountSessions;
using store::kLastAdmin;
using store::Users;

using testing::none;

// 20 characters, comfortably over the minimum of 12.
constexpr std::string_view kPassword = "twelve chars or more";

// Builds a record in memory only; nothing is stored until it is given to CreateUser. The blank
// default provider lets CreateUser fill in "local", and tests of external accounts pass "ldap" and
// set a subject themselves.
User account(std::string name, std::string role = "viewer", std::string provider = "") {
  User u;
  u.username = std::move(name);
  u.role = std::move(role);
  u.provider = std::move(provider);
  u.enabled = true;
  return u;
}

class UsersTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // kCheapHashes is set by an initialiser that also installs the cheap hash parameters. Checking
    // it here ties the fixture to that step before any password is hashed.
    ASSERT_TRUE(testing::kCheapHashes);
    open();
  }
  // Creates a local account and returns its id.
  int64_t create(std::string name, std::string role = "viewer") {
    // CreateUser writes the new id into u, which is why a named record is passed and then read.
    // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    User u = account(std::move(name), std::move(role));
    Status st = CreateUser(*store_, u, kPassword);
    EXPECT_TRUE(st) << st.error().text();
    return u.id;
  }
  User get(int64_t id) {
    Result<std::optional<User>> u = Users(*store_).GetUser(id);
    EXPECT_TRUE(u && *u);
    // A failed lookup has already been recorded as a test failure; the blank User lets the test
    // carry on without dereferencing an empty result.
    return u && *u ? **u : User{};
  }
};

TEST_F(UsersTest, CreateTrimsDefaultsAndHashes) {
  User u = account("  Alice  ");
  // A theme of only spaces counts as blank, so the stored row is expected to hold "system".
  u.theme = " ";
  ASSERT_TRUE(CreateUser(*store_, u, kPassword));
  EXPECT_EQ(u.username, "Alice");
  EXPECT_EQ(u.provider, "local");
  // The clock has not moved since the insert, so both times equal the present reading exactly.
  EXPECT_EQ(u.created_at, clock_.NowMS());
  EXPECT_EQ(u.updated_at, clock_.NowMS());
  User stored = get(u.id);
  EXPECT_EQ(stored.username, "Alice");
  EXPECT_EQ(stored.theme, "system");
  EXPECT_FALSE(stored.last_login_at);
  EXPECT_EQ(stored.password_hash, u.password_hash);
  // The hash cannot be compared with a fixed string, so the test verifies the password against it.
  Result<Verification> v = VerifyPassword(kPassword, stored.password_hash);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok);

  // Differs from the stored "Alice" only in case and is still a duplicate. The message quotes the
  // name as it was asked for, not as it is stored.
  User again = account("alice");
  Status st = CreateUser(*store_, again, kPassword);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "there is already an account called \"alice\"");
}

TEST_F(UsersTest, CreateRefusals) {
  // Each row breaks one rule. "elevenchars" is 11 characters, one short of the minimum, and 1025
  // bytes is one over the maximum. "Admin" shows that role names are case-sensitive, and the
  // "ldap" row fails merely for bringing a password.
  struct {
    User u;
    std::string password;
    std::string want;
  } cases[] = {
      {account("   "), std::string(kPassword), "a username is required"},
      {account("bob", "Admin"), std::string(kPassword), "unknown role \"Admin\""},
      {account("bob"), "elevenchars",
       "a password needs at least 12 characters \u2014 length is what matters, so a memorable "
       "phrase beats a short cryptic one"},
      {account("bob"), std::string(1025, 'a'), "that password is longer than 1024 bytes"},
      {account("bob", "viewer", "ldap"), std::string(kPassword),
       "an account from an external provider cannot have a local password"},
  };
  // Not a const reference, because CreateUser modifies the record it is given.
  for (auto& c : cases) {
    Status st = CreateUser(*store_, c.u, c.password);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // No refused attempt may leave a row behind.
  EXPECT_EQ(*Users(*store_).CountUsers(), 0);
}

TEST_F(UsersTest, PasswordLengthCountsCodePoints) {
  User u = account("carol");
  // Twelve four-byte characters: 48 bytes, 12 code points.
  std::string emoji;
  for (int i = 0; i < 12; ++i) emoji += "\xF0\x9F\x8C\xB1";
  ASSERT_TRUE(CreateUser(*store_, u, emoji));
  User v = account("dave");
  // Dropping the first four bytes removes one whole character and leaves 11. Counting bytes would
  // have accepted it, at 44.
  EXPECT_FALSE(CreateUser(*store_, v, emoji.substr(4)));
  User w = account("erin");
  // Exactly 1024 bytes is the longest password accepted.
  EXPECT_TRUE(CreateUser(*store_, w, std::string(1024, 'a')));
}

TEST_F(UsersTest, DirectoryAccountHasNoHash) {
  User u = account("frank", "editor", "ldap");
  // The subject identifies the account at its provider; the lookup below finds the row by provider
  // and subject together.
  u.subject = "uid=frank";
  ASSERT_TRUE(CreateUser(*store_, u, ""));
  EXPECT_EQ(get(u.id).password_hash, "");
  Result<std::optional<User>> found = Users(*store_).GetUserByProviderSubject("ldap", "uid=frank");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, u.id);
  // Subjects are matched with case, unlike usernames.
  EXPECT_TRUE(none(Users(*store_).GetUserByProviderSubject("ldap", "UID=frank")));
  // Local sign-in does not see it.
  EXPECT_TRUE(none(Users(*store_).FindLocalUser("frank")));
  // The same subject again is taken.
  User twin = account("frank2", "editor", "ldap");
  twin.subject = "uid=frank";
  Status st = CreateUser(*store_, twin, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "there is already an account called \"frank2\"");
}

TEST_F(UsersTest, LookupsAndOrder) {
  // Created out of alphabetical order, so the list checked below cannot simply be in order of
  // insertion.
  create("bravo");
  create("Alpha");
  create("charlie");
  // The lookup ignores surrounding spaces and case, and returns the name as it was stored.
  Result<std::optional<User>> u = Users(*store_).GetUserByUsername("  BRAVO ");
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->username, "bravo");
  EXPECT_TRUE(none(Users(*store_).GetUser(999)));
  Result<std::vector<User>> all = Users(*store_).ListUsers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].username, "Alpha");
  EXPECT_EQ((*all)[1].username, "bravo");
  EXPECT_EQ((*all)[2].username, "charlie");
  EXPECT_EQ(*Users(*store_).CountUsers(), 3);
}

TEST_F(UsersTest, LastLocalAdministratorIsKept) {
  int64_t a = create("root", "admin");
  // An enabled administrator from the directory does not count towards the last local one, so root
  // stays protected although two administrators exist.
  User dir = account("diradmin", "admin", "ldap");
  dir.subject = "uid=diradmin";
  ASSERT_TRUE(CreateUser(*store_, dir, ""));

  User demoted = get(a);
  demoted.role = "editor";
  User disabled = get(a);
  disabled.enabled = false;
  // Losing the role and being disabled are separate ways to lose the last administrator, and both
  // must be refused. Deletion, tried after the loop, is the third.
  for (const User& change : {demoted, disabled}) {
    Status st = UpdateUser(*store_, change);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kLastAdmin));
    EXPECT_EQ(st.error().text(),
              "this is the last local administrator; create another before changing this one");
  }
  EXPECT_TRUE(Users(*store_).DeleteUser(a).error().Is(kLastAdmin));
  // A refused change must leave the row as it was, so role and enabled are read back.
  EXPECT_EQ(get(a).role, "admin");
  EXPECT_TRUE(get(a).enabled);

  // With a second local administrator, one of them may go.
  int64_t b = create("second", "admin");
  // The same change that was refused above now succeeds, since "second" can take over. That leaves
  // "second" as the last one, and the protection moves to it.
  ASSERT_TRUE(UpdateUser(*store_, demoted));
  User b_demoted = get(b);
  b_demoted.role = "viewer";
  EXPECT_TRUE(UpdateUser(*store_, b_demoted).error().Is(kLastAdmin));
  EXPECT_TRUE(Users(*store_).DeleteUser(b).error().Is(kLastAdmin));
  // Changing the remaining administrator's details is fine.
  User b_renamed = get(b);
  b_renamed.display_name = "Second";
  EXPECT_TRUE(UpdateUser(*store_, b_renamed));
}

TEST_F(UsersTest, UpdateWritesOnlyItsColumns) {
  int64_t id = create("gail", "viewer");
  // Moves the clock away from the creation time, so the updated_at check below proves that the
  // update wrote it.
  clock_.Advance(std::chrono::milliseconds(5000));
  User u = get(id);
  // The username and, further down, the password hash are changed in the record although
  // UpdateUser must ignore them. The checks below expect the old name and a hash other than "x".
  u.username = "renamed";
  u.display_name = "Gail G.";
  u.email = "g@example.com";
  u.role = "operator";
  u.managed = true;
  u.password_hash = "x";
  ASSERT_TRUE(UpdateUser(*store_, u));
  User after = get(id);
  EXPECT_EQ(after.username, "gail");
  EXPECT_EQ(after.display_name, "Gail G.");
  EXPECT_EQ(after.role, "operator");
  EXPECT_TRUE(after.managed);
  EXPECT_NE(after.password_hash, "x");
  EXPECT_EQ(after.updated_at, clock_.NowMS());
  // Reuses the record that was just accepted, so the role is the only reason for the refusal.
  u.role = "root";
  EXPECT_EQ(UpdateUser(*store_, u).error().text(), "unknown role \"root\"");
}

TEST_F(UsersTest, DisablingEndsSessionsAndDeletingTakesEverything) {
  int64_t id = create("hal", "editor");
  // The session and the token both belong to this account, which gives disabling and deleting
  // something to clean up.
  Result<NewSession> s = CreateSession(*store_, id, "ua", "10.0.0.1", std::chrono::hours(1));
  ASSERT_TRUE(s);
  ASSERT_TRUE(CreateAPIToken(*store_, "script", "editor", "hal", id, std::nullopt));
  User u = get(id);
  u.enabled = false;
  ASSERT_TRUE(UpdateUser(*store_, u));
  // Two checks: the token no longer finds a user, and the session row itself is gone, not merely
  // passed over.
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession(s->token)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 0);

  // The account is an editor, so the rule about the last administrator does not stand in the way.
  ASSERT_TRUE(Users(*store_).DeleteUser(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_user"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token"), 0);
}

TEST_F(UsersTest, Passwords) {
  int64_t id = create("ivy");
  User managed = get(id);
  managed.managed = true;
  ASSERT_TRUE(UpdateUser(*store_, managed));
  // The new password satisfies the length rules, so being managed is the only ground for refusal.
  // The same password is accepted below through SetPassword, which does not look at that flag.
  Status own = SetOwnPassword(*store_, id, "a brand new passphrase");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(),
            "ivy is a managed account: its password is set by an administrator, not from here");

  clock_.Advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(SetPassword(*store_, id, "a brand new passphrase"));
  User after = get(id);
  EXPECT_EQ(after.updated_at, clock_.NowMS());
  EXPECT_TRUE(VerifyPassword("a brand new passphrase", after.password_hash)->ok);
  // The first 37 characters are enough to recognise the length rule without repeating the whole
  // message.
  EXPECT_EQ(SetPassword(*store_, id, "short").error().text().substr(0, 37),
            "a password needs at least 12 characte");
  EXPECT_EQ(SetPassword(*store_, 999, "a brand new passphrase").error().text(), "no such account");

  User dir = account("jack", "viewer", "ldap");
  dir.subject = "uid=jack";
  ASSERT_TRUE(CreateUser(*store_, dir, ""));
  EXPECT_EQ(SetPassword(*store_, dir.id, "a brand new passphrase").error().text(),
            "jack signs in through ldap, so there is no password to change");

  // The silent upgrade keeps updated_at and applies no rules.
  clock_.Advance(std::chrono::milliseconds(1000));
  // The same five-character password that SetPassword refused above is accepted here. The clock
  // was moved first, so an upgrade that touched updated_at would be noticed.
  ASSERT_TRUE(UpgradePasswordHash(*store_, id, "short"));
  User upgraded = get(id);
  EXPECT_EQ(upgraded.updated_at, after.updated_at);
  EXPECT_TRUE(VerifyPassword("short", upgraded.password_hash)->ok);
}

TEST_F(UsersTest, LoginAndDirectoryRefresh) {
  int64_t id = create("kim");
  clock_.Advance(std::chrono::milliseconds(42));
  ASSERT_TRUE(Users(*store_).RecordLogin(id));
  EXPECT_EQ(get(id).last_login_at, clock_.NowMS());
  // A record whose provider is local is refused outright.
  EXPECT_EQ(Users(*store_).RefreshDirectoryUser(get(id)).error().text(), "this is a local account");

  User dir = account("lee", "viewer", "ldap");
  dir.subject = "uid=lee";
  ASSERT_TRUE(CreateUser(*store_, dir, ""));
  // dir still holds the id that CreateUser filled in, so it can be edited and sent back as the
  // directory's newer view. Here the username does change, whereas UpdateUser leaves it alone.
  dir.display_name = "Lee L.";
  dir.role = "editor";
  dir.username = "lee2";
  ASSERT_TRUE(Users(*store_).RefreshDirectoryUser(dir));
  User after = get(dir.id);
  EXPECT_EQ(after.username, "lee2");
  EXPECT_EQ(after.role, "editor");
  EXPECT_EQ(after.display_name, "Lee L.");

  // A record claiming another provider never rewrites a local account.
  User forged = get(id);
  forged.provider = "ldap";
  forged.role = "admin";
  // The call reports success, so only reading the row back shows that the administrator role was
  // not applied.
  ASSERT_TRUE(Users(*store_).RefreshDirectoryUser(forged));
  EXPECT_EQ(get(id).role, "viewer");
}

TEST_F(UsersTest, Profile) {
  int64_t id = create("mo");
  // The rows cover an empty theme, an empty zone and "UTC" as accepted values. The refused ones
  // are a theme in the wrong case and two names that are not zones, one of them shaped like a file
  // path.
  struct {
    std::string theme;
    std::string zone;
    std::string want;  // "" for success
  } cases[] = {
      {"dark", "Europe/London", ""},
      {"", "UTC", ""},
      {"light", "", ""},
      {"Dark", "", "theme must be system, light or dark, got \"Dark\""},
      {"system", "Mars/Olympus_Mons", "\"Mars/Olympus_Mons\" is not a timezone this server knows"},
      {"system", "../../etc/passwd", "\"../../etc/passwd\" is not a timezone this server knows"},
  };
  for (const auto& c : cases) {
    Profile p{"Mo", "mo@example.com", c.theme, c.zone, "now-24h"};
    Status st = UpdateProfile(*store_, id, p);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      User u = get(id);
      // An empty theme is stored as "system", whereas an empty zone is stored as it is.
      EXPECT_EQ(u.theme, c.theme.empty() ? "system" : c.theme);
      EXPECT_EQ(u.timezone, c.zone);
      EXPECT_EQ(u.default_range, "now-24h");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST_F(UsersTest, JSONLeavesOutTheSecrets) {
  User u = account("nina", "editor", "ldap");
  u.subject = "uid=nina";
  ASSERT_TRUE(CreateUser(*store_, u, ""));
  // Set after the insert, so the record being written really holds a hash that could leak. Neither
  // it nor the subject may appear in the output.
  u.password_hash = "$argon2id$secret";
  std::string out;
  json::Writer w(out);
  WriteJSON(w, u);
  // The whole text is compared, so a field that is added, dropped or moved in WriteJSON fails
  // here. An account that has never signed in has null for last_login_at, not 0.
  EXPECT_EQ(out,
            "{\"id\":" + std::to_string(u.id) +
                ",\"username\":\"nina\",\"provider\":\"ldap\",\"display_name\":\"\",\"email\":\"\","
                "\"role\":\"editor\",\"enabled\":true,\"theme\":\"system\",\"timezone\":\"\","
                "\"default_range\":\"\",\"last_login_at\":null,\"created_at\":" +
                std::to_string(u.created_at) + ",\"updated_at\":" + std::to_string(u.updated_at) +
                ",\"managed\":false}");
}

}  // namespace
}  // namespace quillfern::auth
