// The profile pages of the real binary: details, the own password (which signs every other
// session out), the session list with ending one or the one in use, and personal access tokens
// made, shown once, used, listed and revoked; the token never reaches the log, the audit or an
// address.
#include <gtest/gtest.h>

#include <map>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/model/account.h"
#include "re2/re2.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

constexpr std::string_view kPassword = "the profile e2e passphrase";
constexpr std::string_view kNewPassword = "a second profile e2e passphrase";
constexpr std::string_view kBrowserUA =
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    // Local accounts (cheap hashes: the server verifies whatever parameters a hash names).
    withStore(server_, [&](store::Store& s) {
      for (auto [name, role] : {std::pair{"eve", "editor"}, {"vic", "viewer"}, {"ada", "admin"}}) {
        model::User u;
        u.username = name;
        u.provider = "local";
        u.role = role;
        u.enabled = true;
        ASSERT_TRUE(auth::CreateUser(s, u, kPassword));
        ids_[name] = u.id;
      }
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HTTPResponse get(HTTPClient& c, std::string_view path, HeaderList h = {}) {
    Result<HTTPResponse> r = c.Get(server_.BaseURL() + std::string(path), std::move(h));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse post(HTTPClient& c, std::string_view path, std::string body, HeaderList h = {}) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    h.emplace_back("User-Agent", std::string(kBrowserUA));
    Result<HTTPResponse> r = c.Post(server_.BaseURL() + std::string(path), std::move(body), h);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // Signs c in as name; fails the test unless it lands on "/".
  void signIn(HTTPClient& c, std::string_view name, std::string_view password = kPassword) {
    HTTPResponse r = post(c, "/login", formBody({{"username", name}, {"password", password}}));
    ASSERT_EQ(r.status, 303) << r.body;
    ASSERT_EQ(r.Header("Location"), "/") << server_.Log();
  }
  // The "username" the server takes the caller of c for ("" when nobody).
  std::string me(HTTPClient& c, HeaderList h = {}) {
    HTTPResponse r = get(c, "/api/v1/me", std::move(h));
    return r.status == 200 ? jsonText(r, "username") : "";
  }
  // Every value of the audit table and the whole log, where no secret may appear.
  std::string auditAndLog() {
    sqlite::Conn c = sideConn(server_.DataDir() + "/fleet.db");
    std::string all = server_.Log();
    Status st = c.Query("SELECT key, coalesce(old_value, ''), new_value FROM setting_audit",
                        [&](const sqlite::Stmt& s) {
                          all += "\n" + s.Text(0) + " " + s.Text(1) + " " + s.Text(2);
                        });
    EXPECT_TRUE(st);
    return all;
  }

  ServerProcess server_;
  std::map<std::string, int64_t> ids_;
};

TEST_F(Profile, DetailsAndSessions) {
  HTTPClient browser, laptop;
  signIn(browser, "eve");
  signIn(laptop, "eve");

  HTTPResponse page = get(browser, "/profile");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Profile</title>")) << page.body;
  EXPECT_TRUE(contains(page.body, "eve · editor · signs in with local"));
  EXPECT_TRUE(contains(page.body, "Firefox on Linux <span class=\"chip chip-ok\">this one</span>"));

  HTTPResponse saved = post(browser, "/profile",
                            formBody({{"display_name", " Eve Example "},
                                      {"email", "eve@example.org"},
                                      {"theme", "light"},
                                      {"timezone", "UTC"},
                                      {"default_range", "now-24h"}}));
  EXPECT_EQ(saved.Header("Location"), "/profile?notice=Saved.");
  page = get(browser, "/profile?notice=Saved.");
  EXPECT_TRUE(contains(page.body, "<h1 class=\"page-title\">Eve Example</h1>"));
  EXPECT_TRUE(contains(page.body, "role=\"status\">Saved.</div>"));
  HTTPResponse refused = post(browser, "/profile", formBody({{"timezone", "Nowhere/Town"}}));
  EXPECT_EQ(refused.Header("Location"),
            "/profile?err=%22Nowhere%2FTown%22+is+not+a+timezone+this+server+knows");

  // Two sessions are listed; ending the laptop's leaves this browser signed in.
  std::vector<std::string> ids;
  std::string id;
  re2::StringPiece in(page.body);
  while (RE2::FindAndConsume(&in, R"(/profile/sessions/(\d+)/revoke)", &id)) ids.push_back(id);
  ASSERT_EQ(ids.size(), 2u) << page.body;
  const std::string current_marker = " data-confirm=\"End this session? You will be signed out.\"";
  std::string mine, other;
  for (const std::string& s : ids) {
    const std::string form = "action=\"/profile/sessions/" + s + "/revoke\"";
    (contains(page.body, form + current_marker) ? mine : other) = s;
  }
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(post(browser, "/profile/sessions/" + other + "/revoke", "").Header("Location"),
            "/profile?notice=Session+ended.");
  EXPECT_EQ(me(laptop), "");
  EXPECT_EQ(me(browser), "eve");

  // Ending the session in use signs this browser out.
  HTTPResponse out = post(browser, "/profile/sessions/" + mine + "/revoke", "");
  EXPECT_EQ(out.Header("Location"), "/login");
  EXPECT_TRUE(contains(out.Header("Set-Cookie"), "Max-Age=0"));
  EXPECT_EQ(get(browser, "/profile").Header("Location"), "/login?next=%2Fprofile");
}

TEST_F(Profile, PasswordChangeSignsOutEverywhereElse) {
  HTTPClient browser, phone;
  signIn(browser, "vic");
  signIn(phone, "vic");

  HTTPResponse wrong = post(browser, "/profile/password",
                            formBody({{"current_password", "not it at all"},
                                      {"new_password", std::string(kNewPassword)}}));
  EXPECT_EQ(wrong.Header("Location"), "/profile?err=that+is+not+your+current+password");
  EXPECT_EQ(me(phone), "vic");

  HTTPResponse changed = post(
      browser, "/profile/password",
      formBody({{"current_password", kPassword}, {"new_password", std::string(kNewPassword)}}));
  EXPECT_EQ(changed.Header("Location"),
            "/profile?notice=Password+changed.+Every+other+session+was+signed+out.");
  EXPECT_EQ(me(phone), "") << "the other session is gone";
  EXPECT_EQ(me(browser), "vic") << "this browser holds a fresh session";
  HTTPResponse page = get(browser, "/profile");
  EXPECT_EQ(page.body.find("/revoke"), page.body.rfind("/revoke")) << "one session is left";

  HTTPClient fresh;
  HTTPResponse old =
      post(fresh, "/login", formBody({{"username", "vic"}, {"password", kPassword}}));
  EXPECT_EQ(old.Header("Location"), "/login?err=that+username+and+password+do+not+match");
  signIn(fresh, "vic", kNewPassword);
  EXPECT_TRUE(contains(auditAndLog(), "auth.password_changed  vic"));
  EXPECT_FALSE(contains(auditAndLog(), kNewPassword));
}

TEST_F(Profile, PersonalAccessTokens) {
  HTTPClient browser, script;
  signIn(browser, "eve");

  // Made on the profile page, capped at the maker's role and shown once, in the answer itself.
  HTTPResponse made =
      post(browser, "/profile/tokens",
           formBody({{"name", "deploy"}, {"role", "admin"}, {"expires_days", "7"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(made.HasHeader("Location"));
  EXPECT_TRUE(contains(made.body, "Here is your token. It is shown once and cannot be recovered."));
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(made.body, R"((quillfern_pat_[A-Za-z0-9_-]{43}))", &token));
  const HeaderList bearer = {{"Authorization", "Bearer " + token}};

  // A script uses it without a session; it acts as an editor.
  HTTPResponse who = get(script, "/api/v1/me", bearer);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(jsonText(who, "username"), "api token");
  EXPECT_EQ(jsonText(who, "role"), "editor");
  EXPECT_EQ(get(script, "/api/v1/hosts", bearer).status, 200);
  // ...but it has no profile, and cannot make further tokens.
  EXPECT_EQ(get(script, "/profile", bearer).Header("Location"),
            "/settings/users?err=That+credential+is+not+an+account%2C+so+it+has+no+profile."
            "+Create+one+and+sign+in+as+that.");
  HTTPResponse mint = post(script, "/profile/tokens", formBody({{"name", "more"}}), bearer);
  EXPECT_EQ(mint.status, 403);
  EXPECT_EQ(mint.body,
            "a token cannot make further tokens; sign in with your account to make one\n");

  // Listed afterwards by name and hint, never in full; the last use shows.
  HTTPResponse page = get(browser, "/profile");
  EXPECT_TRUE(contains(page.body, "deploy <span class=\"mono muted\">…" + token.substr(51)))
      << page.body;
  EXPECT_FALSE(contains(page.body, token));
  EXPECT_TRUE(contains(page.body, "by eve"));
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(page.body, R"(/profile/tokens/(\d+)/revoke)", &id));

  // A viewer sees no token section and may not make one; nor revoke another's token.
  HTTPClient viewer;
  signIn(viewer, "vic");
  EXPECT_FALSE(contains(get(viewer, "/profile").body, "API tokens"));
  HTTPResponse denied = post(viewer, "/profile/tokens", formBody({{"name", "x"}}));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "this needs the editor role\n");
  EXPECT_EQ(post(viewer, "/profile/tokens/" + id + "/revoke", "").status, 404);
  EXPECT_EQ(get(script, "/api/v1/me", bearer).status, 200);

  // Revoked by its owner: refused from then on, and shown as revoked.
  HTTPResponse revoked = post(browser, "/profile/tokens/" + id + "/revoke", "");
  EXPECT_EQ(revoked.Header("Location"), "/profile?notice=Token+revoked.");
  EXPECT_EQ(get(script, "/api/v1/me", bearer).status, 401);
  EXPECT_TRUE(contains(get(browser, "/profile").body, "<span class=\"muted\">revoked</span>"));

  const std::string trail = auditAndLog();
  EXPECT_TRUE(contains(trail, "token.created  deploy as editor")) << trail;
  EXPECT_TRUE(contains(trail, "token.revoked " + id + " ")) << trail;
  EXPECT_FALSE(contains(trail, token.substr(14))) << "the token leaked";
}

TEST_F(Profile, AdministratorRevokesAnyToken) {
  HTTPClient owner, admin;
  signIn(owner, "eve");
  HTTPResponse made =
      post(owner, "/profile/tokens", formBody({{"name", "ci"}, {"role", "viewer"}}));
  std::string token;
  ASSERT_TRUE(RE2::PartialMatch(made.body, R"((quillfern_pat_[A-Za-z0-9_-]{43}))", &token));

  signIn(admin, "ada");
  HTTPResponse page = get(admin, "/profile");
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(page.body, R"(/profile/tokens/(\d+)/revoke)", &id)) << page.body;
  EXPECT_EQ(post(admin, "/profile/tokens/" + id + "/revoke", "").Header("Location"),
            "/profile?notice=Token+revoked.");
  HTTPClient script;
  EXPECT_EQ(get(script, "/api/v1/me", {{"Authorization", "Bearer " + token}}).status, 401);
}

}  // namespace
}  // namespace quillfern::e2e
