/*
 * Checks the pure sign-in helpers by direct calls with tables of inputs, and the sign-in, sign-out
 * and setup routes by whole requests judged by status, Location, cookie and the rows left in the
 * store. The route tests build the handler before the first request, and a token or cookie taken
 * from one answer is handed to the next. Steps within a test share one handler and one store, so
 * their order matters and counts of accounts and audit rows include what earlier steps did.
 */
#include "internal/server/api/signin.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/server/api/signin_testing.h"
#include "internal/server/auth/local.h"
#include "internal/server/model/account.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/users.h"

namespace quillfern::api {
namespace {

using namespace std::chrono_literals;
using testing::basic;
using testing::cookie;
using testing::kPassword;

// Browsers read "//example", and a slash followed by a backslash, as the start of another host, so
// a leading slash alone is not enough. The control characters matter because the result goes into
// a Location header, where CR LF would begin a new header line; tab and DEL (0x7f) are refused by
// the same rule.
TEST(LocalPath, KeepsOnlyLocalPaths) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/alerts?state=open", "/alerts?state=open"},
      {"/hosts/7#cpu", "/hosts/7#cpu"},
      {"", ""},
      {"alerts", ""},
      {"//example", ""},
      {"/\\example", ""},
      {"https://example.com/", ""},
      {"/a\r\nSet-Cookie: x=1", ""},
      {"/a\tb", ""},
      {"/a\x7f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(localPath(c.in), c.want) << c.in;
}

// Unreadable rows and a missing row are separate inputs with the same answer. The whole text must
// be a number once trimmed: " 24 " gives 24 hours, while "24h" falls back to 720 instead of being
// read up to the letter.
TEST(SessionLifetime, FromTheStoredRow) {
  EXPECT_EQ(sessionLifetimeFrom(nullptr), 720h);
  struct {
    std::optional<std::string> row;
    std::chrono::hours want;
  } cases[] = {
      {std::nullopt, 720h}, {"0", 720h},   {"-5", 720h}, {"abc", 720h},
      {"", 720h},           {" 24 ", 24h}, {"1", 1h},    {"24h", 720h},
  };
  for (const auto& c : cases) {
    // The unrelated row keeps the map from being empty, so the nullopt case tests a missing key
    // among rows that were read.
    std::map<std::string, std::string> rows{{"instance_name", "x"}};
    if (c.row) rows["session_lifetime_hours"] = *c.row;
    EXPECT_EQ(sessionLifetimeFrom(&rows), c.want) << c.row.value_or("(none)");
  }
}

TEST(SessionCookie, SetAndCleared) {
  Result<http::Request> r = http::Request::Make("POST", "/login");
  ASSERT_TRUE(r);
  http::ResponseRecorder w;
  // One hour after the epoch gives a fixed Expires of 01:00:00 on 1 January 1970, so the whole
  // header can be compared as text. The request has neither TLS nor the forwarded header yet,
  // hence no Secure.
  SetSessionCookie(w, *r, "tok", std::chrono::system_clock::time_point(std::chrono::hours(1)));
  std::string set(w.header().Get("Set-Cookie"));
  EXPECT_EQ(set,
            "quillfern_session=tok; Path=/; Expires=Thu, 01 Jan 1970 01:00:00 GMT; HttpOnly; "
            "SameSite=Lax");

  // Behind a proxy that ended TLS, in any letter case, the cookie is Secure.
  r->header.Set("X-Forwarded-Proto", "HTTPS");
  // A fresh recorder keeps the clearing cookie apart from the one set above. The request is the
  // same one, now with the forwarded header, which is what adds Secure.
  http::ResponseRecorder cleared;
  ClearSessionCookie(cleared, *r);
  EXPECT_EQ(std::string(cleared.header().Get("Set-Cookie")),
            "quillfern_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

class SigninTest : public testing::SigninTest {
 protected:
  // The token that EnsureSetupToken logs ("" when it logged none).
  std::string ensureToken() {
    // Each call of the log function becomes one element, so the banner can be checked by position:
    // the address is the fourth of seven messages, and no calls at all means that no token was
    // made.
    std::vector<std::string> lines;
    handler_->EnsureSetupToken([&](std::string_view l) { lines.emplace_back(l); });
    if (lines.empty()) return "";
    EXPECT_EQ(lines.size(), 7u);
    const std::string prefix = "      /setup?token=";
    // rfind with position 0 can match only at the start, so this is a prefix test; the token is
    // then whatever follows the prefix.
    EXPECT_EQ(lines[3].rfind(prefix, 0), 0u) << lines[3];
    return lines[3].substr(prefix.size());
  }

  // The session cookie token a 303 answer set ("" when it set none).
  static std::string cookieSet(const Answer& a) {
    // "quillfern_session=tok; Path=/" gives "tok". A clearing cookie also gives "", because its
    // value is empty, so a caller can't tell it from no cookie. The view points into the answer's
    // headers and only the result is copied.
    std::string_view set = a.header.Get("Set-Cookie");
    const std::string_view name = "quillfern_session=";
    if (set.rfind(name, 0) != 0) return "";
    set.remove_prefix(name.size());
    return std::string(set.substr(0, set.find(';')));
  }

  // The plus signs decode to blanks, so the name arrives as " root " and every setup post with
  // this body also tests trimming. The email is sent but empty.
  std::string setupBody(const std::string& token, std::string_view password = kPassword) {
    return "token=" + http::QueryEscape(token) +
           "&username=+root+&display_name=Root&email=" + "&password=" + http::QueryEscape(password);
  }
};

TEST_F(SigninTest, SetupBannerAndToken) {
  makeHandler();
  const std::string token = ensureToken();
  EXPECT_EQ(token.size(), 32u);
  // The alphabet needs no escaping in a query, which is why other tests can join the token into an
  // address or form body as it is.
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(SigninTestPeer::SetupToken(*handler_), token);
  std::vector<std::string> banner = setupBanner("T");
  EXPECT_EQ(banner,
            (std::vector<std::string>{
                "", "  Quillfern has no accounts yet. Create the first administrator at:", "",
                "      /setup?token=T", "",
                "  This token is valid until this process restarts, and can be used once.", ""}));
}

// The account must exist before ensureToken runs, since that is the moment the accounts are
// counted. The console credential is set too, and makes no difference to the result.
TEST_F(SigninTest, NoSetupTokenOnceAnAccountExists) {
  makeHandler("admin", "console-password");
  account("root", "admin");
  EXPECT_EQ(ensureToken(), "");
  EXPECT_EQ(SigninTestPeer::SetupToken(*handler_), "");
}

// With neither an account nor a console credential, page requests are redirected to setup, while
// an API call gets a 503 with a message, as a client of the API could do nothing with a redirect
// to a form.
TEST_F(SigninTest, EverythingGoesToSetupFirst) {
  makeHandler();
  EXPECT_EQ(serve("GET", "/login").status, 303);
  EXPECT_EQ(serve("GET", "/login").header.Get("Location"), "/setup");
  Answer login = post("/login", "username=a&password=b");
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header.Get("Location"), "/setup");
  Answer me = serve("GET", "/api/v1/me");
  EXPECT_EQ(me.status, 503);
  EXPECT_EQ(me.err(), "this instance has no accounts yet; complete setup first");
  // The setup page shows whether or not a token exists, with the token from the address.
  Answer page = serve("GET", "/setup?token=abc&err=oops");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"abc\""), std::string::npos);
  EXPECT_NE(page.body.find("oops"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Set up Quillfern</title>"), std::string::npos);
}

// The posts run from refusal to success to reuse, all against one token, so each step also proves
// that the one before left the token in the right state.
TEST_F(SigninTest, SetupCreatesTheFirstAdministrator) {
  makeHandler();
  const std::string token = ensureToken();

  // A wrong token names the mismatch and drops the token from the address.
  Answer wrong = post("/setup", setupBody("not-it"));
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.header.Get("Location"), "/setup?err=" + http::QueryEscape(kSetupTokenMismatch));

  // A short password comes back with the token kept, and the token still works.
  Answer short_pw = post("/setup", setupBody(token, "short"));
  EXPECT_EQ(short_pw.status, 303);
  std::string_view loc = short_pw.header.Get("Location");
  EXPECT_EQ(loc.rfind("/setup?token=" + token + "&err=", 0), 0u) << loc;
  // No account was made by either refused post, so the next post still counts as first-run setup.
  EXPECT_EQ(*store::Users(*store_).CountUsers(), 0);

  Answer ok = post("/setup", setupBody(token));
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.header.Get("Location"), "/");
  const std::string session = cookieSet(ok);
  ASSERT_FALSE(session.empty());
  Result<std::optional<model::User>> root = store::Users(*store_).GetUserByUsername("root");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->username, "root");  // trimmed
  EXPECT_EQ((*root)->role, "admin");
  EXPECT_EQ((*root)->display_name, "Root");
  EXPECT_TRUE((*root)->enabled);
  // The token is gone from memory as well as refused later: an empty value is how the handler
  // holds "no token".
  EXPECT_EQ(SigninTestPeer::SetupToken(*handler_), "");

  // Signed in as the new account.
  Answer me = serve("GET", "/api/v1/me", {cookie(session)});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.str("username"), "root");

  // Audited with the client address; base_url now names this server as agents reach it.
  std::vector<store::SettingChange> rows = audits("auth.setup");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].new_value, "root");
  EXPECT_EQ(rows[0].changed_by, "192.0.2.7");
  Result<std::map<std::string, std::string>> settings =
      store::StoredSettings(*store_).GetSettings();
  ASSERT_TRUE(settings);
  // This test stored no base_url beforehand, so setup fills it in. SetupKeepsAStoredBaseURL covers
  // the other case, where a stored value must survive.
  EXPECT_EQ((*settings)["base_url"], "http://monitor:8080");

  // The token admits no second account, and the pages send people to sign in.
  Answer again = post("/setup", setupBody(token));
  // Once an account exists the answer is the sign-in page, not the token mismatch message that a
  // wrong token got earlier.
  EXPECT_EQ(again.header.Get("Location"), "/login");
  EXPECT_EQ(serve("GET", "/setup").header.Get("Location"), "/login");
  EXPECT_EQ(*store::Users(*store_).CountUsers(), 1);
}

TEST_F(SigninTest, SetupKeepsAStoredBaseURL) {
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("base_url", "https://mon.example.net"));
  makeHandler();
  const std::string token = ensureToken();
  ASSERT_EQ(post("/setup", setupBody(token)).header.Get("Location"), "/");
  EXPECT_EQ((*store::StoredSettings(*store_).GetSettings())["base_url"], "https://mon.example.net");
}

// Four posts race with the same token. Each asks for a different username, so a clash of names
// can't be what stops the other three; only taking the posts one at a time, from token check to
// use, can.
TEST_F(SigninTest, OneTokenMakesOneAccount) {
  makeHandler();
  const std::string token = ensureToken();
  std::vector<std::thread> posts;
  posts.reserve(4);
  std::atomic<int> signed_in{0};
  for (int i = 0; i < 4; ++i) {
    // The loop counter is captured by value because it changes while the threads run. Everything
    // else is captured by reference and stays alive until the joins below.
    posts.emplace_back([&, i] {
      Answer a = post("/setup", "token=" + token + "&username=admin" + std::to_string(i) +
                                    "&password=" + http::QueryEscape(kPassword));
      // Only a successful setup leads to "/", so the address counts the winners. The counter is
      // atomic because several threads may raise it.
      if (a.header.Get("Location") == "/") ++signed_in;
    });
  }
  for (std::thread& t : posts) t.join();
  EXPECT_EQ(signed_in.load(), 1);
  EXPECT_EQ(*store::Users(*store_).CountUsers(), 1);
}

// A console credential counts as a way in, so the guard asks for sign-in instead of setup, yet it
// is not an account: the setup token is still made and can still be used.
TEST_F(SigninTest, ConsoleCredentialWithoutAccounts) {
  makeHandler("admin", "console-password");
  const std::string token = ensureToken();  // logged even with a console credential
  EXPECT_FALSE(token.empty());
  // The guard sends nobody to setup; the sign-in page shows.
  EXPECT_EQ(serve("GET", "/login").status, 200);
  EXPECT_EQ(serve("GET", "/hosts").header.Get("Location"), "/login?next=%2Fhosts");

  Answer a = post("/login", "username=admin&password=console-password");
  EXPECT_EQ(a.status, 303);
  // With no next address a console session lands on the user settings, where an account's session
  // would land on "/".
  EXPECT_EQ(a.header.Get("Location"), "/settings/users");
  const std::string session = cookieSet(a);
  Answer me = serve("GET", "/api/v1/me", {cookie(session)});
  // The body is compared whole, so the order of the keys and the closing newline are part of the
  // expectation.
  EXPECT_EQ(me.body, "{\"break_glass\":true,\"role\":\"admin\",\"username\":\"console admin\"}\n");
  std::vector<store::SettingChange> rows = audits("auth.login");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].new_value, "console admin");
  EXPECT_EQ(rows[0].changed_by, "192.0.2.7");

  // Setup still makes the first account with the logged token.
  EXPECT_EQ(post("/setup", setupBody(token)).header.Get("Location"), "/");
  EXPECT_EQ(*store::Users(*store_).CountUsers(), 1);

  // Sign-out ends the console session.
  Answer out = post("/logout", "", {cookie(session)});
  EXPECT_EQ(out.header.Get("Location"), "/login");
  EXPECT_EQ(serve("GET", "/api/v1/me", {cookie(session)}).status, 401);
}

TEST_F(SigninTest, ConsoleCredentialAndTheLockouts) {
  makeHandler("admin", "console-password");
  // This is the provider the handler itself uses, so failures recorded on it count against the
  // posts below without sending any bad passwords.
  auth::LocalProvider& local = SigninTestPeer::Local(*handler_);
  // The name is locked out locally: the console credential still signs in.
  for (int i = 0; i < 8; ++i) local.lockout().Fail(auth::UserKey("admin"));
  Answer a = post("/login", "username=admin&password=console-password&next=%2Falerts");
  EXPECT_EQ(a.header.Get("Location"), "/alerts");
  // The address is locked out: nothing is examined, counted or audited.
  for (int i = 0; i < 8; ++i) local.FailIP("192.0.2.7");
  // The sign-in above has already written a row, so the count is taken now and compared afterwards
  // instead of expecting zero.
  const size_t logins = audits("auth.login").size();
  Answer b = post("/login", "username=admin&password=console-password");
  EXPECT_EQ(b.header.Get("Location"),
            "/login?err=" + http::QueryEscape("too many failed attempts; try again shortly"));
  EXPECT_EQ(cookieSet(b), "");
  EXPECT_EQ(audits("auth.login").size(), logins);
  EXPECT_TRUE(audits("auth.login_failed").empty());
}

TEST_F(SigninTest, LocalSignInAndNext) {
  makeHandler();
  model::User alice = account("alice", "editor");
  // The next values are form-escaped: "%2F%2Fexample" arrives as "//example", localPath turns it
  // into "", and an empty next means "/". A refused address therefore never fails the sign-in
  // itself.
  struct {
    const char* next;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"%2Falerts%3Fstate%3Dopen", "/alerts?state=open"},
      {"%2F%2Fexample", "/"},
      {"%2F%5Cexample", "/"},
      {"https%3A%2F%2Fexample.com%2F", "/"},
  };
  for (const auto& c : cases) {
    Answer a = post("/login",
                    "username=Alice&password=" + http::QueryEscape(kPassword) + "&next=" + c.next);
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), c.want) << c.next;
    EXPECT_FALSE(cookieSet(a).empty());
  }
  std::vector<store::SettingChange> rows = audits("auth.login");
  ASSERT_EQ(rows.size(), std::size(cases));
  EXPECT_EQ(rows[0].new_value, "alice");
  EXPECT_EQ(rows[0].changed_by, "192.0.2.7");
  // The account is read again because the local copy dates from before the sign-ins and can't show
  // the new last_login_at.
  Result<std::optional<model::User>> u = store::Users(*store_).GetUser(alice.id);
  EXPECT_TRUE(u && *u && (*u)->last_login_at);
}

TEST_F(SigninTest, WrongPasswordKeepsNext) {
  makeHandler();
  account("alice", "viewer");
  Answer a = post("/login", "username=alice&password=wrong-password&next=%2Falerts%3Fstate%3Dopen");
  EXPECT_EQ(a.status, 303);
  // The next address is escaped again on its way back, so its own "?" and "=" stay inside the one
  // parameter and the retry can still reach it.
  EXPECT_EQ(a.header.Get("Location"),
            "/login?err=that+username+and+password+do+not+match&next=%2Falerts%3Fstate%3Dopen");
  EXPECT_EQ(cookieSet(a), "");
  std::vector<store::SettingChange> failed = audits("auth.login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].new_value, "alice");
  EXPECT_EQ(failed[0].changed_by, "192.0.2.7");

  // The page carries the message and the next address on.
  Answer page = serve("GET", std::string(a.header.Get("Location")));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("that username and password do not match"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"next\" value=\"/alerts?state=open\""), std::string::npos)
      << page.body;
  // A foreign next on the page is dropped.
  Answer foreign = serve("GET", "/login?next=%2F%2Fevil.example");
  EXPECT_EQ(foreign.body.find("evil.example"), std::string::npos);

  // An unknown name gets the same message.
  Answer nobody = post("/login", "username=nobody&password=x");
  // Sharing one message keeps the answer from revealing which usernames exist.
  EXPECT_EQ(nobody.header.Get("Location"), "/login?err=that+username+and+password+do+not+match");
}

// A name past 256 bytes is refused with the usual answer before any look-up, and what goes into
// the audit rows is bounded and scrubbed.
TEST_F(SigninTest, LongAndSecretLookingNamesStayOutOfTheAuditRows) {
  makeHandler();
  account("alice", "viewer");
  const std::string pasted(300, 'p');
  Answer a = post("/login", "username=" + pasted + "&password=x");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/login?err=that+username+and+password+do+not+match");
  // At the bound the name is examined as usual.
  Answer at = post("/login", "username=" + std::string(256, 'a') + "&password=x");
  EXPECT_EQ(at.header.Get("Location"), "/login?err=that+username+and+password+do+not+match");
  Answer keyed =
      post("/login", "username=" + http::QueryEscape("password=hunter2") + "&password=x");
  EXPECT_EQ(keyed.status, 303);

  std::vector<store::SettingChange> failed = audits("auth.login_failed");
  ASSERT_EQ(failed.size(), 3u);
  // The rows come oldest first, so their indexes follow the three posts: the 300-byte name is
  // replaced by its length, the 256-byte one is kept whole, and the one that looks like a secret
  // is stored without it.
  EXPECT_EQ(failed[0].new_value, "(a name of 300 bytes)");
  EXPECT_EQ(failed[1].new_value, std::string(256, 'a'));
  EXPECT_EQ(failed[2].new_value.find("hunter2"), std::string::npos) << failed[2].new_value;
}

TEST_F(SigninTest, RepeatedFailuresLockTheAddressOut) {
  makeHandler();
  account("alice", "viewer");
  // One failure more than the free ones is needed to start a back-off. The next post must come
  // while it runs, so nothing slow belongs between the loop and that post.
  for (int i = 0; i < auth::Lockout::kFreeFailures + 1; ++i) {
    post("/login", "username=alice&password=wrong-" + std::to_string(i));
  }
  // The back-off of the last failure is still running: even the right password is refused.
  Answer a = post("/login", "username=alice&password=" + http::QueryEscape(kPassword));
  EXPECT_EQ(a.header.Get("Location"),
            "/login?err=" + http::QueryEscape("too many failed attempts; try again shortly"));
  EXPECT_EQ(cookieSet(a), "");
}

TEST_F(SigninTest, LoginPageSettingsAndSignedInCallers) {
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("login_username", "kiosk"));
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("login_notice", "  "));
  makeHandler();
  // Without an account, and with no console credential, "/login" would redirect to setup and there
  // would be no page to look at.
  model::User u = account("kiosk", "viewer");
  Answer page = serve("GET", "/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Sign in to Quillfern</title>"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"username\" value=\"kiosk\""), std::string::npos);
  EXPECT_EQ(page.body.find("<p class=\"auth-hint\">"), std::string::npos);  // blank: none
  // The setting changes after the handler was built and shows on the next request, so the page
  // must read it each time instead of keeping a copy.
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("login_notice", "Ask the service desk"));
  EXPECT_NE(serve("GET", "/login").body.find("<p class=\"auth-hint\">Ask the service desk</p>"),
            std::string::npos);

  EXPECT_EQ(serve("GET", "/login", {cookie(sessionOf(u))}).header.Get("Location"), "/");
}

TEST_F(SigninTest, SessionLifetimeSetting) {
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("session_lifetime_hours", " 24 "));
  makeHandler();
  model::User u = account("alice", "viewer");
  ASSERT_EQ(post("/login", "username=alice&password=" + http::QueryEscape(kPassword)).status, 303);
  Result<std::vector<model::Session>> sessions = store::AccountSessions(*store_).Sessions(u.id);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  // Times are in milliseconds: 24 hours are 86,400,000. Comparing the difference keeps the test
  // independent of the clock.
  EXPECT_EQ((*sessions)[0].expires_at - (*sessions)[0].created_at, 24 * 3'600'000);
}

TEST_F(SigninTest, Logout) {
  makeHandler();
  // Without a cookie: cleared all the same.
  Answer bare = post("/logout", "");
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(bare.header.Get("Location"), "/login");
  EXPECT_NE(bare.header.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);

  const std::string session = signedIn("alice", "viewer");
  EXPECT_EQ(serve("GET", "/api/v1/me", {cookie(session)}).status, 200);
  EXPECT_EQ(post("/logout", "", {cookie(session)}).header.Get("Location"), "/login");
  // The same cookie is sent again on purpose: it must fail because the session ended on the
  // server, not just because the browser was told to drop it.
  EXPECT_EQ(serve("GET", "/api/v1/me", {cookie(session)}).status, 401);
  EXPECT_TRUE(audits("auth.logout").empty());
}

}  // namespace
}  // namespace quillfern::api
