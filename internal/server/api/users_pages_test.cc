/*
 * Tests the account administration routes from the outside: each test sends requests as a
 * signed-in administrator, the console credential, a lesser account or a token. It then checks the
 * answer and, for changes, the stored account and the audit rows. Form posts are judged by their
 * "Location" header, since success and refusal both come back as redirects that differ only in
 * "notice" or "err". The main fixture begins with one administrator, "root", and the counts and
 * the last-administrator cases rest on that.
 */
#include <gtest/gtest.h>

#include "internal/server/api/signin_testing.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/model/account.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/users.h"

namespace quillfern::api {
namespace {

using testing::basic;
using testing::bearer;
using testing::cookie;
using testing::kPassword;

// Holds one local administrator with an open session. Accounts that a test adds come on top of it.
class UsersPagesTest : public testing::SigninTest {
 protected:
  // The base set-up runs first because the helpers called after it belong to the base fixture. The
  // session is made last, as it needs the account.
  void SetUp() override {
    SigninTest::SetUp();
    makeHandler("console", "console-password");
    root_user_ = account("root", "admin");
    root_ = sessionOf(root_user_);
  }

  // The body is sent as an urlencoded form, so a "+" in it stands for a space and free text has to
  // go through QueryEscape.
  Answer adminPost(std::string_view target, std::string_view body) {
    return post(target, body, {cookie(root_)});
  }
  // Builds the whole expected "Location", escaped as the handler's redirect escapes it, so tests
  // can compare for equality.
  static std::string notice(std::string_view message) {
    return "/settings/users?notice=" + http::QueryEscape(message);
  }
  static std::string err(std::string_view message) {
    return "/settings/users?err=" + http::QueryEscape(message);
  }
  // EXPECT_TRUE does not stop the test, so a missing account yields an empty User instead of a
  // dereference of an empty optional.
  model::User reread(int64_t id) {
    Result<std::optional<model::User>> u = store::Users(*store_).GetUser(id);
    EXPECT_TRUE(u && *u);
    return u && *u ? **u : model::User{};
  }

  model::User root_user_;
  std::string root_;
};

TEST_F(UsersPagesTest, ListPage) {
  account("dir-user", "viewer", "ldap");
  Answer page = serve("GET", "/settings/users?notice=Saved.", {cookie(root_)});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<title>Quillfern — Users</title>"), std::string::npos);
  // The "(you)" mark depends on the viewer's name matching a listed username.
  EXPECT_NE(page.body.find("<strong>root</strong> <span class=\"muted\">(you)</span>"),
            std::string::npos);
  EXPECT_NE(page.body.find("dir-user"), std::string::npos);
  EXPECT_NE(page.body.find("Saved."), std::string::npos);
  EXPECT_NE(page.body.find("class=\"nav-item active\" href=\"/settings/users\""),
            std::string::npos);
  // EXPECT_EQ with npos means the text is absent: the console banner must not appear for an
  // ordinary account.
  EXPECT_EQ(page.body.find("You are signed in as the console administrator"), std::string::npos);

  Answer console = serve("GET", "/settings/users", {basic("console", "console-password")});
  EXPECT_EQ(console.status, 200);
  EXPECT_NE(console.body.find("You are signed in as the console administrator"), std::string::npos);

  // An editor is signed in but ranks below admin, so the answer is 403 and not 401.
  Answer editor = serve("GET", "/settings/users", {cookie(signedIn("ed", "editor"))});
  EXPECT_EQ(editor.status, 403);
  EXPECT_EQ(editor.body, "this needs the admin role\n");
}

TEST_F(UsersPagesTest, CreateAccount) {
  // "elevenchars" has 11 characters and is refused as a password.
  Answer short_pw = adminPost("/settings/users", "username=bob&role=editor&password=elevenchars");
  EXPECT_EQ(short_pw.status, 303);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(short_pw.header.Get("Location").rfind("/settings/users?err=a+password+needs", 0), 0u)
      << short_pw.header.Get("Location");
  // The one account is root: the refused request stored nothing and, as the next line checks,
  // audited nothing.
  EXPECT_EQ(*store::Users(*store_).CountUsers(), 1);
  EXPECT_TRUE(audits("user.created").empty());

  // "+bob+" decodes to " bob " and "+Bob+B.+" to " Bob B. ", so this checks the trimming of both
  // names; the space inside the display name stays.
  Answer ok = adminPost("/settings/users",
                        "username=+bob+&display_name=+Bob+B.+&email=&role=editor&password=" +
                            http::QueryEscape(kPassword));
  EXPECT_EQ(ok.header.Get("Location"), notice("Created bob."));
  Result<std::optional<model::User>> bob = store::Users(*store_).GetUserByUsername("bob");
  ASSERT_TRUE(bob && *bob);
  EXPECT_EQ((*bob)->display_name, "Bob B.");
  EXPECT_EQ((*bob)->role, "editor");
  EXPECT_EQ((*bob)->provider, "local");
  EXPECT_TRUE((*bob)->enabled);
  // The form had no "managed" field, which counts as not managed.
  EXPECT_FALSE((*bob)->managed);
  std::vector<store::SettingChange> rows = audits("user.created");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].new_value, "bob as editor");
  EXPECT_EQ(rows[0].changed_by, "root");

  // "BOB" collides with the stored "bob", so usernames are unique regardless of case. The message
  // quotes the spelling that was typed.
  Answer dup = adminPost("/settings/users",
                         "username=BOB&role=viewer&password=" + http::QueryEscape(kPassword));
  EXPECT_EQ(dup.header.Get("Location"), err("there is already an account called \"BOB\""));

  // "on" is enough here, as the create form accepts any non-empty value.
  Answer managed = adminPost("/settings/users", "username=kiosk&role=viewer&managed=on&password=" +
                                                    http::QueryEscape(kPassword));
  EXPECT_EQ(managed.header.Get("Location"), notice("Created kiosk."));
  EXPECT_TRUE((*store::Users(*store_).GetUserByUsername("kiosk"))->managed);
}

TEST_F(UsersPagesTest, RoleChanges) {
  // The only enabled local administrator keeps the role.
  Answer last = adminPost("/settings/users/" + std::to_string(root_user_.id),
                          "display_name=&email=&role=editor&enabled=1&managed=0");
  // The form asks for editor, which would leave no enabled local administrator, so the store's
  // refusal comes back in "err".
  EXPECT_EQ(last.header.Get("Location"), err(store::kLastAdmin.text));
  EXPECT_EQ(reread(root_user_.id).role, "admin");

  // The account is made managed directly through auth::UpdateUser, which leaves no audit row
  // behind to disturb the counts below.
  model::User kiosk = account("kiosk", "viewer");
  kiosk.managed = true;
  ASSERT_TRUE(auth::UpdateUser(*store_, kiosk));
  const std::string target = "/settings/users/" + std::to_string(kiosk.id);
  // The display name changes but the role does not: the form is saved, yet no role change is
  // audited.
  Answer same = adminPost(target, "display_name=Kiosk&email=&role=viewer&enabled=1&managed=1");
  EXPECT_EQ(same.header.Get("Location"), notice("Saved."));
  EXPECT_TRUE(audits("user.role_changed").empty());

  // The form must repeat "enabled=1" and "managed=1", because the handler clears either flag when
  // its value is not "1".
  Answer changed = adminPost(target, "display_name=Kiosk&email=&role=operator&enabled=1&managed=1");
  EXPECT_EQ(changed.header.Get("Location"), "/settings/users?notice=Saved.");
  model::User now = reread(kiosk.id);
  EXPECT_EQ(now.role, "operator");
  EXPECT_TRUE(now.managed);
  EXPECT_TRUE(now.enabled);
  EXPECT_EQ(now.display_name, "Kiosk");
  std::vector<store::SettingChange> rows = audits("user.role_changed");
  // Exactly one row, from the second post; the first one kept the role.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].old_value.value_or(""), "kiosk: viewer");
  EXPECT_EQ(rows[0].new_value, "operator");

  // The handler passes the role on as typed, and auth::UpdateUser refuses the unknown name.
  Answer bad = adminPost(target, "role=boss&enabled=1&managed=1");
  EXPECT_EQ(bad.header.Get("Location"), err("unknown role \"boss\""));
}

TEST_F(UsersPagesTest, PasswordReset) {
  model::User alice = account("alice", "viewer");
  const std::string session = sessionOf(alice);
  const std::string target = "/settings/users/" + std::to_string(alice.id) + "/password";
  EXPECT_EQ(adminPost(target, "password=short")
                .header.Get("Location")
                .rfind("/settings/users?err=a+password+needs", 0),
            0u);
  // The refused reset must leave alice's open session working.
  EXPECT_EQ(serve("GET", "/api/v1/me", {cookie(session)}).status, 200);

  Answer ok = adminPost(target, "password=" + http::QueryEscape("another long passphrase"));
  EXPECT_EQ(ok.header.Get("Location"),
            notice("Password changed for alice, and their sessions were ended."));
  // The same cookie is turned away after the successful reset, which shows that the old session
  // was ended.
  EXPECT_EQ(serve("GET", "/api/v1/me", {cookie(session)}).status, 401);
  std::vector<store::SettingChange> rows = audits("user.password_reset");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].new_value, "alice");

  // An account from a directory has no local password, so even an acceptable one is refused.
  model::User dir = account("dora", "viewer", "ldap");
  Answer refused = adminPost("/settings/users/" + std::to_string(dir.id) + "/password",
                             "password=" + http::QueryEscape(kPassword));
  EXPECT_EQ(refused.header.Get("Location"),
            err("dora signs in through ldap, so there is no password to change"));
}

TEST_F(UsersPagesTest, DeleteAccount) {
  model::User alice = account("alice", "viewer");
  const std::string target = "/settings/users/" + std::to_string(alice.id) + "/delete";
  // The body is empty because the account is named by the path alone.
  EXPECT_EQ(adminPost(target, "").header.Get("Location"), notice("Deleted alice."));
  std::vector<store::SettingChange> rows = audits("user.deleted");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].old_value.value_or(""), "alice");
  EXPECT_EQ(rows[0].new_value, "");

  // Gone, not a number, or out of range: 404.
  for (const std::string& path : {target, std::string("/settings/users/abc/delete"),
                                  std::string("/settings/users/99999999999999999999/delete")}) {
    // The first path names the account just deleted, the second fails to parse, and the third
    // exceeds 9223372036854775807, the largest int64_t. All three get the same answer.
    Answer a = adminPost(path, "");
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n");
  }

  // The last enabled local administrator stays.
  Answer last = adminPost("/settings/users/" + std::to_string(root_user_.id) + "/delete", "");
  EXPECT_EQ(last.header.Get("Location"), err(store::kLastAdmin.text));
}

TEST_F(UsersPagesTest, ListUsersAPI) {
  account("dora", "viewer", "ldap");
  Answer a = serve("GET", "/api/v1/users", {cookie(root_)});
  ASSERT_EQ(a.status, 200);
  boost::json::value v = a.json();
  ASSERT_TRUE(v.is_array());
  // root from the fixture and dora.
  EXPECT_EQ(v.as_array().size(), 2u);
  // Searching the raw body, not the parsed objects, catches these texts wherever they might appear
  // in it.
  EXPECT_EQ(a.body.find("password_hash"), std::string::npos);
  EXPECT_EQ(a.body.find("subject"), std::string::npos);
  EXPECT_EQ(a.body.find("cn=dora"), std::string::npos);
  EXPECT_EQ(serve("GET", "/api/v1/users", {cookie(signedIn("ed", "editor"))}).status, 403);
}

TEST_F(UsersPagesTest, Me) {
  Answer account_me = serve("GET", "/api/v1/me", {cookie(root_)});
  // The whole body is compared, so this also fixes the key order and that empty fields of an
  // account are sent as "".
  EXPECT_EQ(account_me.body,
            "{\"break_glass\":false,\"display_name\":\"\",\"email\":\"\",\"provider\":\"local\","
            "\"role\":\"admin\",\"username\":\"root\"}\n");

  // With no account behind the credential, "display_name", "email" and "provider" are absent.
  Answer console = serve("GET", "/api/v1/me", {basic("console", "console-password")});
  EXPECT_EQ(console.body,
            "{\"break_glass\":true,\"role\":\"admin\",\"username\":\"console admin\"}\n");

  // The token is made for root but with the role operator, and the answer must show operator, not
  // root's admin.
  Result<model::NewToken> t =
      auth::CreateAPIToken(*store_, "script", "operator", "root", root_user_.id, std::nullopt);
  ASSERT_TRUE(t);
  Answer token = serve("GET", "/api/v1/me", {bearer(t->token)});
  EXPECT_EQ(token.body,
            "{\"break_glass\":false,\"role\":\"operator\",\"username\":\"api token\"}\n");
}

// A separate fixture, because UsersPagesTest creates root in its set-up and so can never have an
// empty list.
class NoAccountsTest : public testing::SigninTest {};

TEST_F(NoAccountsTest, ListUsersIsNullWithoutAccounts) {
  // The console credential is the way in here, as there is no account to sign in with.
  makeHandler("console", "console-password");
  Answer a = serve("GET", "/api/v1/users", {basic("console", "console-password")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null\n");
  Answer page = serve("GET", "/settings/users", {basic("console", "console-password")});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("No accounts yet"), std::string::npos);
}

}  // namespace
}  // namespace quillfern::api
