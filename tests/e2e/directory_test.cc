// Directory sign-in with the real binary and a real slapd on loopback: an administrator sets the
// directory up on its settings page, tries it with the page's test and the JSON test, and a
// directory user then signs in, over HTTP and in headless Chromium. The stored bind password
// stays sealed and out of every page, log line and audit row.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/slapd_testing.h"
#include "internal/server/model/account.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Covers directory sign-in from two sides. The fixture brings up the test directory, then prepares
// a data directory with one local administrator, and leaves the server stopped so that each test
// can still store more before starting it. The first test configures everything through the pages
// and follows the result through answers, database and log. The second writes equivalent settings
// straight into the store and hands the sign-in to a Node script.
constexpr std::string_view kPassword = "the directory e2e passphrase";
constexpr std::string_view kServicePassword = "service-password";  // the test directory's

class Directory : public auth::testing::SlapdTest {
 protected:
  void SetUp() override {
    auth::testing::SlapdTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so both flags are
    // checked before anything is built on slapd.
    if (IsSkipped() || HasFatalFailure()) return;
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      model::User u;
      u.username = "ada";
      u.provider = "local";
      u.role = "admin";
      u.enabled = true;
      ASSERT_TRUE(auth::CreateUser(s, u, kPassword));
    });
  }

  // The client is a parameter because the cookies it keeps are the session: admin and alice stay
  // signed in side by side. A failed transfer is recorded and gives an empty response, so the
  // caller's own checks can still run.
  HTTPResponse get(HTTPClient& c, std::string_view path) {
    Result<HTTPResponse> r = c.Get(server_.BaseURL() + std::string(path));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse post(HTTPClient& c, std::string_view path, std::string body,
                    std::string_view type = "application/x-www-form-urlencoded") {
    Result<HTTPResponse> r = c.Post(server_.BaseURL() + std::string(path), std::move(body),
                                    {{"Content-Type", std::string(type)}});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // Gives back the redirect for the caller to judge: Location is "/" after a success and
  // "/login?err=..." after a refusal.
  HTTPResponse signIn(HTTPClient& c, std::string_view name, std::string_view password) {
    return post(c, "/login", formBody({{"username", name}, {"password", password}}));
  }

  ServerProcess server_;
};

// The steps build on each other and can't be reordered: the saved bind password serves the page's
// test, and the saved group rules decide the roles that both tests and the sign-in report.
TEST_F(Directory, SetUpOnThePagesThenSignIn) {
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  HTTPClient admin;
  ASSERT_EQ(signIn(admin, "ada", kPassword).Header("Location"), "/");
  HTTPResponse page = get(admin, "/settings/directory");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Directory</title>"));

  // Saved through the settings form, the service password sealed at rest.
  const auth::DirectoryConfig c = slapd().Config("starttls");
  const std::string port = std::to_string(c.port);
  // Only the two fields that vary are parameters: a blank password asks to keep the stored one,
  // and another host changes the server while all else stays equal.
  auto settings = [&](std::string_view bind_password, std::string_view host) {
    return formBody({{"enabled", "1"},
                     {"preset", "openldap"},
                     {"host", host},
                     {"port", port},
                     {"tls_mode", "starttls"},
                     {"ca_cert", c.ca_cert},
                     {"bind_dn", c.bind_dn},
                     {"bind_password", bind_password},
                     {"base_dn", c.base_dn},
                     {"user_filter", c.user_filter},
                     {"group_filter", c.group_filter},
                     {"attr_username", "uid"},
                     {"attr_display", "cn"},
                     {"attr_email", "mail"},
                     {"attr_groups", "memberOf"},
                     {"group_cache_minutes", "15"},
                     {"default_role", "viewer"}});
  };
  HTTPResponse saved = post(admin, "/settings/directory", settings(kServicePassword, c.host));
  EXPECT_EQ(saved.Header("Location"),
            "/settings/directory?notice=Saved.+Test+it+before+anyone+relies+on+it.");
  // Patterns and roles are repeated fields that pair up by order. The row with the blank pattern
  // is dropped: three rows go in, and the audit row checked below says "2 rules".
  HTTPResponse rules = post(admin, "/settings/directory/groups",
                            formBody({{"rule_pattern", "cn=admins,*"},
                                      {"rule_role", "admin"},
                                      {"rule_pattern", "cn=ops,*"},
                                      {"rule_role", "editor"},
                                      {"rule_pattern", ""},
                                      {"rule_role", "viewer"}}));
  EXPECT_EQ(rules.Header("Location"), "/settings/directory?notice=Group+rules+saved.");
  {
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    Result<std::string> sealed =
        db.QueryValue<std::string>("SELECT bind_password FROM directory_config WHERE id = 1");
    ASSERT_TRUE(sealed);
    // Read straight from the table, past the pages. The password as typed begins with "service",
    // so this prefix tells a sealed value from a plain one.
    EXPECT_TRUE(sealed->starts_with("v1:")) << *sealed;
  }
  page = get(admin, "/settings/directory");
  EXPECT_TRUE(contains(page.body, "•••••••• — leave blank to keep it"));
  EXPECT_FALSE(contains(page.body, kServicePassword));

  // The page's test, the password field blank: the stored password serves the stored server.
  HTTPResponse tested =
      post(admin, "/settings/directory/test",
           settings("", c.host) + "&" +
               formBody({{"test_username", "carol"}, {"test_password", "carol-password"}}));
  ASSERT_EQ(tested.status, 200) << tested.body;
  // The form's default role is viewer, so "admin" can only come from the cn=admins,* rule: this
  // checks the group lookup and the rule as well as the password.
  EXPECT_TRUE(contains(tested.body, "would sign in as <strong>admin</strong>")) << tested.body;
  EXPECT_FALSE(contains(tested.body, "aria-label=\"failed\""));
  // The same blank field naming another server: the stored password is not sent there.
  tested = post(admin, "/settings/directory/test",
                settings("", "localhost") + "&" + formBody({{"test_username", "carol"}}));
  ASSERT_EQ(tested.status, 200);
  EXPECT_TRUE(contains(tested.body, "aria-label=\"failed\""));
  EXPECT_FALSE(contains(tested.body, "would sign in as"));

  // The JSON test runs on the stored settings, whatever the content type.
  HTTPResponse probe = post(admin, "/api/v1/directory/test",
                            R"({"username":"alice","password":"alice-password"})", "text/plain");
  ASSERT_EQ(probe.status, 200) << probe.body;
  boost::json::value v = parseJSON(probe.body);
  EXPECT_EQ(v.at("ok"), true) << probe.body;
  // Comes from the cn=ops,* rule, as the default would be viewer.
  EXPECT_EQ(v.at("role"), "editor");
  EXPECT_EQ(v.at("dn"), "uid=alice,ou=people,dc=example,dc=org");

  // A directory user signs in; the account is made with the mapped role.
  HTTPClient alice;
  HTTPResponse in = signIn(alice, "alice", "alice-password");
  ASSERT_EQ(in.Header("Location"), "/") << server_.Log();
  HTTPResponse who = get(alice, "/api/v1/me");
  EXPECT_EQ(jsonText(who, "username"), "alice");
  EXPECT_EQ(jsonText(who, "role"), "editor");
  EXPECT_EQ(jsonText(who, "provider"), "ldap");
  // Taken from the cn attribute, which the settings form mapped to the display name.
  EXPECT_EQ(jsonText(who, "display_name"), "Alice Example");
  HTTPResponse profile = get(alice, "/profile");
  EXPECT_TRUE(contains(profile.body, "alice · editor · signs in with ldap"));
  // The current password given is the right one, so the refusal rests on the account's provider
  // alone.
  HTTPResponse change = post(alice, "/profile/password",
                             formBody({{"current_password", "alice-password"},
                                       {"new_password", "a long new local password"}}));
  EXPECT_EQ(change.Header("Location"),
            "/profile?err=alice+signs+in+through+ldap%2C+so+there+is+no+password+here+to+change");
  // A fresh client, so that alice's open session plays no part in the answer.
  HTTPClient wrong;
  EXPECT_EQ(signIn(wrong, "alice", "not-her-password").Header("Location"),
            "/login?err=that+username+and+password+do+not+match");

  // The service password is in no log line and no audit row.
  std::string trail = server_.Log();
  sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
  // Audit rows are appended to the log text so that one set of checks covers both. coalesce turns
  // a null old value into empty text.
  ASSERT_TRUE(db.Query("SELECT key, coalesce(old_value, ''), new_value FROM setting_audit",
                       [&](const sqlite::Stmt& s) {
                         trail += "\n" + s.Text(0) + " " + s.Text(1) + " " + s.Text(2);
                       }));
  EXPECT_TRUE(contains(trail, "directory.saved  127.0.0.1")) << trail;
  EXPECT_TRUE(contains(trail, "directory.groups_saved  2 rules")) << trail;
  EXPECT_TRUE(contains(trail, "user.provisioned  alice from ldap")) << trail;
  EXPECT_FALSE(contains(trail, kServicePassword));
  EXPECT_FALSE(contains(trail, "alice-password"));
}

TEST_F(Directory, BrowserSignsInAsADirectoryUser) {
  if (std::string_view(QF_NODE_BIN).empty()) GTEST_SKIP() << "node is not installed";
  // Possible here because SetUp left the server stopped; the settings are then in place when it
  // starts.
  withStore(server_, [&](store::Store& s) {
    ASSERT_TRUE(auth::SaveDirectory(s, slapd().Config("starttls"), false));
    ASSERT_TRUE(auth::SaveGroupRules(s, {{.pattern = "cn=ops,*", .role = "editor"}}));
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();

  // ServerProcess serves as a plain process runner here, with Node as its binary and the script's
  // output in its log.
  ServerProcess browser(QF_NODE_BIN);
  const std::string script = QF_BROWSER_DIR "/directory_signin_test.mjs";
  // The arguments go by position: server address, login name, password, then the display name and
  // role that alice should have, and the directory for screenshots.
  ASSERT_TRUE(browser.Start({script, server_.BaseURL(), "alice", "alice-password", "Alice Example",
                             "editor", QF_SCREENSHOT_DIR}));
  std::optional<int> status = browser.Wait(std::chrono::minutes(3));
  // No status means the script outlived its three minutes, and it is killed so as not to run on.
  // The empty optional equals neither 77 nor 0, so the last check then fails and prints both logs.
  if (!status) browser.Signal(SIGKILL);
  // The script exits with 77 to ask for a skip, and its log gives the reason.
  if (status == 77) GTEST_SKIP() << browser.Log();
  EXPECT_EQ(status, 0) << browser.Log() << "\nserver log:\n" << server_.Log();
}

}  // namespace
}  // namespace quillfern::e2e
