/*
 * Checks device naming and token expiry as pure functions, then drives the profile routes with
 * requests through a complete handler. The session token that account() returns acts as the
 * caller's identity: sent as a cookie, it makes the request come from that account. Tests compare
 * the status, the Location and the page text, and often read the store afterwards, because a
 * redirect alone does not show what was changed. Steps within a test build on each other, so their
 * order matters where a session or token is ended.
 */
#include "internal/server/api/profile_pages.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/server/api/pages_testing.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/lockout.h"
#include "internal/server/model/account.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/tokens.h"
#include "internal/server/store/users.h"

namespace quillfern::api {

// The handler's local sign-in, whose lockout a wrong current password feeds. (This binary's own
// peer: the guard tests' one lives in another test binary.)
class GuardTestPeer {
 public:
  static auth::LocalProvider& Local(Handler& h) { return h.guard_.local(); }
};

namespace {

using testing::basic;
using testing::bearer;
using testing::contains;
using testing::cookie;

// The samples pin the order of the mark tables. An Edge agent also holds "Chrome/" and "Safari/",
// and a Chrome one also holds "Safari/", so the more specific mark has to be tried first. Likewise
// the Android sample contains "Linux" and must match Android before it.
TEST(DescribeDevice, BrowserThenSystem) {
  struct {
    const char *ua, *want;
  } cases[] = {
      {"", "unknown"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
       "Firefox on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0 Safari/537.36",
       "Chrome on Windows"},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/124.0 Safari/537.36 Edg/124.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 Version/17.4 "
       "Safari/605.1.15",
       "Safari on macOS"},
      // An iPhone says "like Mac OS X" too, yet is not a Mac.
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 "
       "Version/17.4 Mobile/15E148 Safari/604.1",
       "Safari on iOS"},
      {"Mozilla/5.0 (iPad; CPU OS 17_4) Safari/604.1", "Safari on iOS"},
      {"Mozilla/5.0 (Linux; Android 14) Chrome/124.0 Mobile Safari/537.36", "Chrome on Android"},
      {"curl/8.5.0", "curl"},
      {"python-requests/2.31", "a browser"},
      {"SomeBot (Linux)", "a browser on Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeDevice(c.ua), c.want) << c.ua;
}

TEST(TokenExpiry, WholeDaysAboveZero) {
  constexpr int64_t now = 1'700'000'000'000;
  // Text that is not a whole number falls back to 0 days, which takes the same path as a literal 0
  // or a negative count: no expiry.
  for (const char* none : {"", "0", "-3", "soon", "3.5", " "}) {
    EXPECT_EQ(tokenExpiry(none, now), std::nullopt) << none;
  }
  // The 64-bit operand matters: 30 * 86,400,000 is 2,592,000,000, which does not fit a 32-bit int.
  EXPECT_EQ(tokenExpiry("30", now), now + 30 * int64_t{86'400'000});
  EXPECT_EQ(tokenExpiry(" 1 ", now), now + 86'400'000);
  // A span past the end of time ends there instead of wrapping into the past.
  EXPECT_EQ(tokenExpiry("9223372036854775807", now), std::numeric_limits<int64_t>::max());
  // This many days in milliseconds still fits an int64, with about 26 million to spare, but adding
  // now would overflow. The limit for this now is 106,751,971,491 days, so the check must take now
  // into account and not only the product.
  EXPECT_EQ(tokenExpiry("106751991167", now), std::numeric_limits<int64_t>::max());
}

class ProfileTest : public testing::PagesTest {
 protected:
  // The base fixture is set up before the handler is made. The console credential given here lets
  // tests act, through basic authentication, as a caller that has no account.
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler("root", "console-pass-phrase");
  }
  // Reads the stored tokens afresh on each call, so a test sees what the last request left behind.
  // A failed read fails the test and yields an empty list.
  std::vector<model::APIToken> tokens() {
    Result<std::vector<model::APIToken>> t = store::Tokens(*store_).ListAPITokens();
    EXPECT_TRUE(t);
    return t ? *t : std::vector<model::APIToken>{};
  }
};

// The request is matched to its session by the cookie's session id, not by its own User-Agent. The
// agent given to account() is what the page describes, and "curl" names no system, so the chip
// follows it directly.
TEST_F(ProfileTest, PageShowsTheAccountAndItsSessions) {
  Account ann = account("ann", "viewer", "local", "a long enough password", "curl/8.5.0");
  std::string other = session(ann.id, "Mozilla/5.0 (X11; Linux x86_64) Firefox/125.0");
  Answer a = get("/profile", ann.token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(contains(a.body, "signs in with local")) << a.body;
  EXPECT_TRUE(contains(a.body, "Firefox on Linux"));
  // The session of this very request is marked, and only it asks before it ends.
  EXPECT_TRUE(contains(a.body, "curl <span class=\"chip chip-ok\">this one</span>")) << a.body;
  // The first and the last occurrence coincide, so exactly one of the two sessions carries the
  // mark.
  EXPECT_EQ(a.body.find("this one"), a.body.rfind("this one"));
  EXPECT_TRUE(contains(a.body, "Change password"));
  // A viewer sees no token section.
  EXPECT_FALSE(contains(a.body, "API tokens"));
  EXPECT_FALSE(contains(a.body, "Create token"));
}

// The console credential and an access token both lack a user in their Viewer, so accountOf gives
// nullptr and noProfile answers, even though both hold high roles.
TEST_F(ProfileTest, CallersThatAreNotAccountsHaveNoProfile) {
  Result<model::NewToken> t = auth::CreateAPIToken(*store_, "script", "admin", "test", {}, {});
  ASSERT_TRUE(t);
  for (const testing::Headers& h :
       {testing::Headers{basic("root", "console-pass-phrase")}, {bearer(t->token)}}) {
    // The token routes are absent because they do not require an account: the console may create
    // tokens there.
    for (auto [method, target] : {std::pair{"GET", "/profile"},
                                  {"POST", "/profile"},
                                  {"POST", "/profile/password"},
                                  {"POST", "/profile/sessions/1/revoke"}}) {
      Answer a = serve(method, target, h, "x=1");
      EXPECT_EQ(a.status, 303) << method << " " << target;
      EXPECT_EQ(a.header.Get("Location"),
                "/settings/users?err=That+credential+is+not+an+account%2C+so+it+has+no+profile."
                "+Create+one+and+sign+in+as+that.");
      // Only the Accept header differs from the request before, which turns the redirect into a
      // 403. The body stays plain text even for this caller, with the newline that PlainError
      // adds.
      testing::Headers json = h;
      json.emplace_back("Accept", "application/json");
      a = serve(method, target, json, "x=1");
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.body, "this credential is not an account and has no profile\n");
    }
  }
}

// The account is a directory one, so saving details does not depend on a local password. The
// handler trims every field but the theme, hence the padded samples.
TEST_F(ProfileTest, SaveDetails) {
  Account ann = account("ann", "viewer");
  Answer a = post("/profile",
                  {{"display_name", "  Ann Example "},
                   {"email", " ann@example.org "},
                   {"theme", "dark"},
                   {"timezone", " Europe/London "},
                   {"default_range", "now-1h"}},
                  ann.token);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/profile?notice=Saved.");
  // Read from the store rather than the page, so that the trimmed values are shown to be what was
  // saved.
  Result<std::optional<model::User>> u = store::Users(*store_).GetUser(ann.id);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->display_name, "Ann Example");
  EXPECT_EQ((*u)->email, "ann@example.org");
  EXPECT_EQ((*u)->theme, "dark");
  EXPECT_EQ((*u)->timezone, "Europe/London");
  EXPECT_EQ((*u)->default_range, "now-1h");
  // The page shows the stored values again.
  a = get("/profile", ann.token);
  EXPECT_TRUE(contains(a.body, "<option value=\"dark\" selected>dark</option>")) << a.body;
  EXPECT_TRUE(contains(a.body, "<h1 class=\"page-title\">Ann Example</h1>"));

  // Each rejected post sends a single field, and the message from UpdateProfile comes back escaped
  // in the err parameter.
  a = post("/profile", {{"theme", "purple"}}, ann.token);
  EXPECT_EQ(a.header.Get("Location"),
            "/profile?err=theme+must+be+system%2C+light+or+dark%2C+got+%22purple%22");
  a = post("/profile", {{"timezone", "Mars/Olympus"}}, ann.token);
  EXPECT_EQ(a.header.Get("Location"),
            "/profile?err=%22Mars%2FOlympus%22+is+not+a+timezone+this+server+knows");
}

TEST_F(ProfileTest, EndingSessions) {
  Account ann = account("ann", "viewer");
  std::string other = session(ann.id);
  // The revoke route takes a session's row id while the fixture hands out tokens, so the ids are
  // looked up first, while all these sessions are still alive.
  Result<std::optional<model::SessionUser>> mine =
      store::AccountSessions(*store_).UserForSession(ann.token);
  Result<std::optional<model::SessionUser>> theirs =
      store::AccountSessions(*store_).UserForSession(other);
  ASSERT_TRUE(mine && *mine && theirs && *theirs);

  // Another session: it goes, this browser stays signed in.
  Answer a =
      post("/profile/sessions/" + std::to_string((*theirs)->session.id) + "/revoke", {}, ann.token);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/profile?notice=Session+ended.");
  // The cookie is cleared only when the ended session is the one making the request.
  EXPECT_FALSE(a.header.Has("Set-Cookie"));
  EXPECT_TRUE(auth::testing::none(store::AccountSessions(*store_).UserForSession(other)));
  EXPECT_EQ(get("/profile", ann.token).status, 200);

  // A session of another account is not touched, and the answer is the same.
  Account bob = account("bob", "viewer");
  Result<std::optional<model::SessionUser>> bobs =
      store::AccountSessions(*store_).UserForSession(bob.token);
  ASSERT_TRUE(bobs && *bobs);
  // RevokeSession gets the caller's id along with the session id and reports success without a
  // match, so the answer does not tell whether the session exists.
  a = post("/profile/sessions/" + std::to_string((*bobs)->session.id) + "/revoke", {}, ann.token);
  EXPECT_EQ(a.header.Get("Location"), "/profile?notice=Session+ended.");
  EXPECT_TRUE(auth::testing::some(store::AccountSessions(*store_).UserForSession(bob.token)));

  // An id that is not a number is caught by pathID and sent back to the profile page, unlike the
  // token route, which answers 404.
  a = post("/profile/sessions/abc/revoke", {}, ann.token);
  EXPECT_EQ(a.header.Get("Location"), "/profile?err=no+such+session");

  // The session in use: the browser is signed out.
  a = post("/profile/sessions/" + std::to_string((*mine)->session.id) + "/revoke", {}, ann.token);
  EXPECT_EQ(a.status, 303);
  // This step comes last because ann's cookie is of no use once her own session has ended.
  EXPECT_EQ(a.header.Get("Location"), "/login");
  EXPECT_TRUE(contains(a.header.Get("Set-Cookie"), "quillfern_session=;"));
  EXPECT_TRUE(auth::testing::none(store::AccountSessions(*store_).UserForSession(ann.token)));
}

TEST_F(ProfileTest, PasswordChange) {
  Account ann = account("ann", "editor", "local", "the first long password");
  std::string other = session(ann.id);

  // The new password would be too short as well, but the current one is checked first, so that is
  // the error reported.
  Answer a = post("/profile/password",
                  {{"current_password", "not the password"}, {"new_password", "x"}}, ann.token);
  EXPECT_EQ(a.header.Get("Location"), "/profile?err=that+is+not+your+current+password");
  // A wrong current password is a failed sign-in of the name.
  EXPECT_EQ(GuardTestPeer::Local(*handler_).lockout().SizeForTest(), 1u);

  // The right password must still be accepted after one failure. SetOwnPassword then refuses the
  // new one before any session is revoked, so the other session survives.
  a = post("/profile/password",
           {{"current_password", "the first long password"}, {"new_password", "short"}}, ann.token);
  EXPECT_TRUE(contains(a.header.Get("Location"), "/profile?err=")) << a.header.Get("Location");
  EXPECT_TRUE(auth::testing::some(store::AccountSessions(*store_).UserForSession(other)));

  a = post(
      "/profile/password",
      {{"current_password", "the first long password"}, {"new_password", "a second long password"}},
      ann.token, {{"User-Agent", "curl/8.5.0"}});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"),
            "/profile?notice=Password+changed.+Every+other+session+was+signed+out.");
  // Every old session is gone; this browser holds a fresh one.
  EXPECT_TRUE(auth::testing::none(store::AccountSessions(*store_).UserForSession(other)));
  // The session that made the change is revoked with the rest, and startSession then issues a new
  // one.
  EXPECT_TRUE(auth::testing::none(store::AccountSessions(*store_).UserForSession(ann.token)));
  std::string set = std::string(a.header.Get("Set-Cookie"));
  ASSERT_TRUE(set.starts_with("quillfern_session=")) << set;
  // The prefix "quillfern_session=" is 18 characters long, and the value runs from there to the
  // first semicolon.
  std::string fresh = set.substr(18, set.find(';') - 18);
  EXPECT_EQ(get("/profile", fresh).status, 200);
  std::optional<store::SettingChange> row = audited("auth.password_changed");
  ASSERT_TRUE(row);
  // The new value of this audit row names the account; neither password is passed to the audit.
  EXPECT_EQ(row->new_value, "ann");
  EXPECT_EQ(row->changed_by, "ann");
}

TEST_F(ProfileTest, PasswordChangeRefusedForOtherAccounts) {
  Account dir = account("alice", "viewer", "ldap");
  // The handler refuses before looking at the current password, since a directory account has none
  // here.
  Answer a =
      post("/profile/password",
           {{"current_password", "x"}, {"new_password", "a second long password"}}, dir.token);
  EXPECT_EQ(a.header.Get("Location"),
            "/profile?err=alice+signs+in+through+ldap%2C+so+there+is+no+password+here+to+change");
  EXPECT_FALSE(contains(get("/profile", dir.token).body, "current_password"));

  // A managed account: its password is an administrator's to set.
  model::User shared;
  // Built by hand because account() has no way to set managed. CreateUser fills in the id that
  // session() needs below.
  shared.username = "night-shift";
  shared.provider = "local";
  shared.role = "operator";
  shared.enabled = true;
  shared.managed = true;
  ASSERT_TRUE(auth::CreateUser(*store_, shared, "the shared long password"));
  std::string t = session(shared.id);
  a = get("/profile", t);
  EXPECT_TRUE(contains(a.body, "This is a shared account")) << a.body;
  EXPECT_FALSE(contains(a.body, "current_password"));
  // The handler itself tests only Local(), which holds here, so the refusal comes from the auth
  // calls after it. It has to arrive before the sessions are revoked, which the last check
  // confirms.
  a = post("/profile/password",
           {{"current_password", "the shared long password"},
            {"new_password", "a second long password"}},
           t);
  EXPECT_TRUE(contains(a.header.Get("Location"), "/profile?err=")) << a.header.Get("Location");
  EXPECT_TRUE(auth::testing::some(store::AccountSessions(*store_).UserForSession(t)));
}

TEST_F(ProfileTest, TokensNeedTheEditorRole) {
  // The route admits viewers, so these requests reach the handler, and roleForNewToken is what
  // turns them down.
  for (const char* role : {"viewer", "operator"}) {
    Account acc = account(std::string("user-") + role, role);
    Answer a = post("/profile/tokens", {{"name", "ci"}, {"role", "viewer"}}, acc.token);
    EXPECT_EQ(a.status, 403) << role;
    EXPECT_EQ(a.body, "this needs the editor role\n");
  }
  EXPECT_TRUE(tokens().empty());

  // A token cannot make tokens, whatever its role.
  Result<model::NewToken> t = auth::CreateAPIToken(*store_, "script", "admin", "test", {}, {});
  ASSERT_TRUE(t);
  Answer a = serve("POST", "/profile/tokens", {bearer(t->token)}, "{}");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "a token cannot make further tokens; sign in with your account to make one\n");
  // The one token left is the one created directly above.
  EXPECT_EQ(tokens().size(), 1u);
}

TEST_F(ProfileTest, CreateTokenShowsItOnce) {
  Account eve = account("eve", "editor");
  Answer a = post("/profile/tokens",
                  {{"name", " deploy "}, {"role", "admin"}, {"expires_days", "30"}}, eve.token);
  // Success is a rendered page and not the usual redirect, since a redirect would have to carry
  // the token in its address.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.header.Has("Location"));
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  std::vector<model::APIToken> list = tokens();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "deploy");
  EXPECT_EQ(list[0].role, "editor");  // capped at the caller's own role
  EXPECT_EQ(list[0].user_id, eve.id);
  EXPECT_EQ(list[0].created_by, "eve");
  ASSERT_TRUE(list[0].expires_at);
  // Exact equality requires created_at to be the same instant from which tokenExpiry counted the
  // 30 days.
  EXPECT_EQ(*list[0].expires_at - list[0].created_at, 30 * int64_t{86'400'000});
  EXPECT_TRUE(contains(a.body, "Here is your token. It is shown once and cannot be recovered."));
  size_t at = a.body.find("quillfern_pat_");
  ASSERT_NE(at, std::string::npos);
  // The token is 57 characters: the 14 of the prefix and 43 more. The role lookup that follows
  // succeeds only if the cut took the whole token.
  std::string plain = a.body.substr(at, 57);
  EXPECT_EQ(auth::TokenRole(*store_, plain), "editor");
  std::optional<store::SettingChange> row = audited("token.created");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->new_value, "deploy as editor");
  // A later page view lists it without the token.
  a = get("/profile", eve.token);
  EXPECT_TRUE(contains(a.body, "API tokens"));
  EXPECT_TRUE(contains(a.body, "deploy"));
  EXPECT_FALSE(contains(a.body, plain));

  // A role that is not one of the four gives a Viewer token; no expiry without whole days.
  for (const char* days : {"", "0", "-3", "soon"}) {
    a = post("/profile/tokens", {{"name", "n"}, {"role", "boss"}, {"expires_days", days}},
             eve.token);
    EXPECT_EQ(a.status, 200);
    // The list has to start with the newest token for front() to be the one just made.
    EXPECT_EQ(tokens().front().role, "viewer");
    EXPECT_FALSE(tokens().front().expires_at) << days;
  }
  a = post("/profile/tokens", {{"name", "  "}}, eve.token);
  EXPECT_EQ(a.header.Get("Location"),
            "/profile?err=a+token+needs+a+name%2C+so+it+can+be+found+and+revoked+later");
}

TEST_F(ProfileTest, ConsoleMakesOwnerlessTokens) {
  // The empty session token means no cookie is sent, so basic authentication alone identifies the
  // caller. The console is no account, which leaves the token without an owner, and its admin role
  // is not lowered.
  Answer a = post("/profile/tokens", {{"name", "backup"}, {"role", "admin"}}, "",
                  {basic("root", "console-pass-phrase")});
  ASSERT_EQ(a.status, 200) << a.header.Get("Location");
  EXPECT_TRUE(contains(a.body, "quillfern_pat_"));
  ASSERT_EQ(tokens().size(), 1u);
  EXPECT_EQ(tokens()[0].role, "admin");
  EXPECT_EQ(tokens()[0].user_id, std::nullopt);
  EXPECT_EQ(tokens()[0].created_by, "console admin");
}

TEST_F(ProfileTest, RevokeOwnOrAsAdministrator) {
  Account eve = account("eve", "editor");
  Account fay = account("fay", "editor");
  Account ada = account("ada", "admin");
  // Made directly with owner ids, because revoking compares the token's owner with the caller
  // unless the caller is an administrator.
  Result<model::NewToken> fays =
      auth::CreateAPIToken(*store_, "fay's", "editor", "fay", fay.id, {});
  Result<model::NewToken> eves =
      auth::CreateAPIToken(*store_, "eve's", "editor", "eve", eve.id, {});
  ASSERT_TRUE(fays && eves);
  const std::string fay_path = "/profile/tokens/" + std::to_string(fays->record.id) + "/revoke";

  // An editor's page lists every owner's tokens, but revoking another's is not found.
  Answer a = get("/profile", eve.token);
  EXPECT_TRUE(contains(a.body, "fay&#39;s")) << a.body;
  a = post(fay_path, {}, eve.token);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  // The token still resolves to a role, so the refused request left it working.
  EXPECT_TRUE(auth::TokenRole(*store_, fays->token));
  EXPECT_EQ(post("/profile/tokens/x/revoke", {}, eve.token).status, 404);
  // A malformed id, an unknown one and another owner's token all get 404, so an editor cannot tell
  // them apart by status.
  EXPECT_EQ(post("/profile/tokens/999/revoke", {}, eve.token).status, 404);

  a = post("/profile/tokens/" + std::to_string(eves->record.id) + "/revoke", {}, eve.token);
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/profile?notice=Token+revoked.");
  EXPECT_FALSE(auth::TokenRole(*store_, eves->token));

  a = post(fay_path, {}, ada.token);
  EXPECT_EQ(a.status, 303);
  EXPECT_FALSE(auth::TokenRole(*store_, fays->token));
  // Two revocations are on record by now; audited returns the newest, which is ada's. The token's
  // id is kept as the old value.
  std::optional<store::SettingChange> row = audited("token.revoked");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->old_value, std::to_string(fays->record.id));
  EXPECT_EQ(row->changed_by, "ada");
  // A revoked token stays listed, dimmed, without its button.
  a = get("/profile", ada.token);
  EXPECT_TRUE(contains(a.body, "<span class=\"muted\">revoked</span>")) << a.body;
}

}  // namespace
}  // namespace quillfern::api
