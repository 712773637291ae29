/*
 * Tests the guard at two levels: its pure functions and the console session table are called
 * directly, while whole requests go through a handler with extra test routes behind the guard.
 * Those routes echo the viewer that was attached to the request, so a body such as "ann/viewer"
 * shows both who was identified and the role in force. Handler, store and clock are shared between
 * a test and its fixture helpers, and each fixture test calls makeHandler first. Until an account
 * or a console credential exists, the setup answer hides whatever identification would have said,
 * which is why many tests create an account they never sign in with.
 */
#include "internal/server/api/guard.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/server/api/api_testing.h"
#include "internal/server/api/handler.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/token.h"
#include "internal/server/model/account.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/users.h"

namespace quillfern::api {

// Reaches the guard's parts from the tests: routes of the tests' own behind require, the
// address lockout and the console sessions.
class GuardTestPeer {
 public:
  // Adds the route through the handler's own guarded registration. A bad role is not reported
  // here; it stays in the status that Registration returns.
  static void Route(Handler& h, std::string_view pattern, std::string_view role, http::Handler fn) {
    h.routes_.Guarded(pattern, role, kNoBody, std::move(fn));
  }
  static const Status& Registration(Handler& h) { return h.routes_.status(); }
  // The same provider that identify asks for blocked addresses and reports failures to, so a test
  // sees exactly what its requests left there.
  static auth::LocalProvider& Local(Handler& h) { return h.guard_.local(); }
  static BreakGlassSessions& Console(Handler& h) { return h.guard_.console(); }
};

namespace {

using namespace std::chrono_literals;
using testing::basic;
using testing::bearer;
using testing::cookie;
using time_point = std::chrono::system_clock::time_point;

TEST(BreakGlassSessions, LastTwelveHoursFromIssue) {
  // A clock that moves only on Advance lets the expiry be tested to the millisecond.
  FakeClock clock(time_point(std::chrono::hours(1'000'000)));
  BreakGlassSessions s(clock);
  Result<BreakGlassSessions::Issued> a = s.issue();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token.size(), 43u);
  EXPECT_EQ(a->expires, clock.Now() + 12h);
  EXPECT_TRUE(s.valid(a->token));
  EXPECT_FALSE(s.valid(""));
  // The table is keyed by the digest of the whole token, so one extra character misses the entry.
  EXPECT_FALSE(s.valid(a->token + "x"));

  // Use does not extend it: valid up to its expiry, refused (and dropped) right after.
  clock.Advance(12h);
  // The check is now > expiry, so at exactly 12 hours the session still holds; one millisecond
  // later it does not.
  EXPECT_TRUE(s.valid(a->token));
  clock.Advance(1ms);
  EXPECT_FALSE(s.valid(a->token));
  // No issue has run since the expiry, so the empty table shows that valid itself erased the
  // entry.
  EXPECT_EQ(s.sizeForTest(), 0u);
}

TEST(BreakGlassSessions, RevokeAndSweep) {
  FakeClock clock(time_point(std::chrono::hours(1'000'000)));
  BreakGlassSessions s(clock);
  Result<BreakGlassSessions::Issued> a = s.issue();
  Result<BreakGlassSessions::Issued> b = s.issue();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);
  s.revoke(a->token);
  // The empty token returns before any lookup and must leave the other session alone.
  s.revoke("");
  EXPECT_FALSE(s.valid(a->token));
  EXPECT_TRUE(s.valid(b->token));

  // An expired session nobody asks about again goes with the next issue.
  clock.Advance(13h);
  // The second session expired at hour 12 and the first was revoked, so at hour 13 the sweep
  // empties the table before the new entry goes in. Without the sweep the size would be 2.
  ASSERT_TRUE(s.issue());
  EXPECT_EQ(s.sizeForTest(), 1u);
}

TEST(Guard, CredentialMatches) {
  // cu and cp are the configured pair, u and p the pair offered. In the row with an empty
  // configured password both pairs are identical and their digests would match; only the early
  // test for an empty configured part turns it into a refusal.
  struct {
    const char *cu, *cp, *u, *p;
    bool want;
  } cases[] = {
      {"admin", "s3cret-phrase", "admin", "s3cret-phrase", true},
      {"admin", "s3cret-phrase", "Admin", "s3cret-phrase", false},
      {"admin", "s3cret-phrase", "admin", "S3cret-phrase", false},
      {"admin", "s3cret-phrase", "admin", "s3cret-phras", false},
      {"admin", "s3cret-phrase", "admin", "s3cret-phrase ", false},
      {"admin", "s3cret-phrase", "", "", false},
      {"admin", "", "admin", "", false},  // no console credential
      {"", "pw", "", "pw", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialMatches(c.cu, c.cp, c.u, c.p), c.want) << c.u << " / " << c.p;
  }
}

TEST(Guard, RedactSecrets) {
  // "qfn_short" stays because the key pattern demands 32 hexadecimal digits after the prefix. The
  // last two rows match neither token pattern, so their redaction comes from the diag::Scrub pass
  // that runs last.
  struct {
    const char *in, *want;
  } cases[] = {
      {"web-01", "web-01"},
      {"qfn_0123456789abcdef0123456789abcdef", "qfn_[redacted]"},
      {"a qfn_0123456789ABCDEF0123456789abcdef b", "a qfn_[redacted] b"},
      {"qfn_short", "qfn_short"},
      {"x quillfern_pat_AbC-_09xyz y", "x quillfern_pat_[redacted] y"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: Bearer [redacted]"},
      {"http://u:p@host/path", "http://[redacted]@host/[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSecrets(c.in), c.want) << c.in;
}

TEST(Guard, LoginTarget) {
  // The query is escaped along with the path: left bare, the "&dir=desc" of the second row would
  // become a parameter of the login page instead of part of next. HEAD loses its target too, as
  // the method must be exactly GET.
  struct {
    const char *method, *target, *want;
  } cases[] = {
      {"GET", "/", "/login"},
      {"GET", "/hosts?sort=cpu&dir=desc", "/login?next=%2Fhosts%3Fsort%3Dcpu%26dir%3Ddesc"},
      {"GET", "/alerts/7", "/login?next=%2Falerts%2F7"},
      {"HEAD", "/hosts", "/login"},
      {"POST", "/hosts/new", "/login"},
  };
  for (const auto& c : cases) {
    Result<http::Request> r = http::Request::Make(c.method, c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(loginTarget(*r), c.want) << c.method << " " << c.target;
  }
}

TEST(Guard, TokenCallersCannotMintTokens) {
  // An admin token asks for the lowest role here, so the refusal comes from the caller being a
  // token and not from its rank.
  Viewer token;
  token.token = true;
  token.token_role = "admin";
  Result<std::string> r = roleForNewToken(token, "viewer");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(auth::kTokenCannotMint));

  Viewer console;
  console.break_glass = true;
  EXPECT_EQ(roleForNewToken(console, "admin").value_or(""), "admin");
  // An editor who asks for admin is not refused but gets a token capped at editor. An operator is
  // refused even the viewer role.
  Viewer editor;
  editor.user = model::User();
  editor.user->username = "eve";
  editor.user->role = "editor";
  EXPECT_EQ(roleForNewToken(editor, "admin").value_or(""), "editor");
  editor.user->role = "operator";
  EXPECT_FALSE(roleForNewToken(editor, "viewer"));
}

// Routes of the test's own behind the guard, answering with the caller's name and role.
class GuardTest : public testing::ServeTest {
 protected:
  // Hides the base version and calls it by its qualified name, since the handler must exist before
  // routes can be added. The default empty strings mean no console credential.
  void makeHandler(std::string admin_user = "", std::string admin_pass = "") {
    ServeTest::makeHandler(std::move(admin_user), std::move(admin_pass));
    // Answers name/role, with "/token" added for a token caller. It captures nothing, so each
    // route can hold its own copy.
    auto who = [](http::ResponseWriter& w, http::Request& r) {
      const Viewer* v = viewerOf(r);
      w.header().Set("Content-Type", "text/plain");
      (void)w.Write(v ? v->name() + "/" + v->role() + (v->token ? "/token" : "") : "none");
    };
    // Three routes for each role: an /api path, refused in JSON whatever the Accept header says, a
    // page path that redirects or refuses in plain text, and a POST that is sent to the login page
    // without a next.
    for (std::string_view role : {"viewer", "operator", "editor", "admin"}) {
      GuardTestPeer::Route(*handler_, "GET /api/test/" + std::string(role), role, who);
      GuardTestPeer::Route(*handler_, "GET /test/" + std::string(role), role, who);
      GuardTestPeer::Route(*handler_, "POST /test/" + std::string(role), role, who);
    }
    // A failed ASSERT leaves only this helper; the calling test would still run on.
    ASSERT_TRUE(GuardTestPeer::Registration(*handler_));
  }

  // A directory account (no password to hash) with a session; returns the session token.
  std::string account(std::string name, std::string role, int64_t* user_id = nullptr) {
    model::User u;
    u.username = std::move(name);
    u.provider = "ldap";
    u.role = std::move(role);
    u.enabled = true;
    // The id is not set here: CreateUser fills it in, and the session below needs it. EXPECT is
    // used because ASSERT cannot appear in a function that returns a value.
    EXPECT_TRUE(auth::CreateUser(*store_, u, ""));
    if (user_id != nullptr) *user_id = u.id;
    Result<model::NewSession> s = auth::CreateSession(*store_, u.id, "test", "192.0.2.7", 24h);
    EXPECT_TRUE(s);
    return s ? s->token : "";
  }

  // With no owner the token is not capped by any account's role, and it adds no account, so setup
  // stays pending.
  std::string token(std::string_view role, std::optional<int64_t> owner) {
    Result<model::NewToken> t =
        auth::CreateAPIToken(*store_, "script", role, "test", owner, std::nullopt);
    EXPECT_TRUE(t);
    return t ? t->token : "";
  }
};

TEST_F(GuardTest, UnknownRoleFailsRegistration) {
  makeHandler();
  // Role names are matched with letter case, so "Admin" is unknown. makeHandler has already
  // asserted a good status, so the failure can only come from this route.
  GuardTestPeer::Route(*handler_, "GET /api/test/bad", "Admin", [](auto&, auto&) {});
  const Status& st = GuardTestPeer::Registration(*handler_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "api: route declared unknown role Admin");
}

TEST_F(GuardTest, SetupPendingComesBeforeIdentification) {
  makeHandler();  // no console credential, no account
  // The token is valid and of the highest role, so a 503 proves that the setup check runs before
  // the caller is identified.
  std::string t = token("admin", std::nullopt);
  Answer a = serve("GET", "/api/test/viewer", {bearer(t)});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"error\":\"this instance has no accounts yet; complete setup first\"}\n");
  a = serve("GET", "/test/viewer", {bearer(t)});
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/setup");
  // A page caller that asks for JSON is answered in JSON.
  EXPECT_EQ(serve("GET", "/test/viewer", {{"Accept", "application/json"}}).status, 503);

  // One account ends it.
  account("ann", "viewer");
  // The accounts are counted again on a request, so the same handler lets the token in at once.
  // The role is the token's own; the new viewer account has no part in it.
  EXPECT_EQ(serve("GET", "/api/test/viewer", {bearer(t)}).body, "api token/admin/token");
}

TEST_F(GuardTest, ConsoleCredentialEndsSetupAndSignsInOverBasic) {
  // A configured credential makes needsSetup return false before it counts accounts, so none is
  // needed here.
  makeHandler("root", "console-pass-phrase");
  EXPECT_EQ(serve("GET", "/api/test/admin", {basic("root", "console-pass-phrase")}).body,
            "console admin/admin");
  Answer a = serve("GET", "/api/test/viewer");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(serve("GET", "/api/test/viewer", {basic("root", "wrong")}).status, 401);
  // The single entry comes from the wrong password; the request without credentials was challenged
  // but counted nothing.
  EXPECT_EQ(GuardTestPeer::Local(*handler_).lockout().SizeForTest(), 1u);
}

TEST_F(GuardTest, BasicWithoutConsoleCredentialCountsNothing) {
  makeHandler();
  account("ann", "admin");
  // More tries than the five free failures, so a lockout would show if these were counted. The
  // account only ends setup, which would otherwise answer 503.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(serve("GET", "/api/test/viewer", {basic("admin", "anything")}).status, 401);
  }
  EXPECT_EQ(GuardTestPeer::Local(*handler_).lockout().SizeForTest(), 0u);
}

TEST_F(GuardTest, ChallengeAnswers) {
  makeHandler();
  account("ann", "viewer");
  // An Accept header that lists text/html beside JSON still counts as a page, while JSON alone
  // gets the 401. On an /api path even text/html gets JSON. The space in the second target comes
  // back as "+" in next.
  struct {
    const char *method, *target, *accept;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/test/viewer", "", 303, "/login?next=%2Ftest%2Fviewer"},
      {"GET", "/test/viewer?x=1&y=a b", "", 303, "/login?next=%2Ftest%2Fviewer%3Fx%3D1%26y%3Da+b"},
      {"POST", "/test/viewer", "", 303, "/login"},
      {"GET", "/test/viewer", "application/json, text/html", 303, "/login?next=%2Ftest%2Fviewer"},
      {"GET", "/test/viewer", "application/json", 401, ""},
      {"GET", "/api/test/viewer", "text/html", 401, ""},
  };
  for (const auto& c : cases) {
    Answer a = serve(c.method, c.target, {{"Accept", c.accept}});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.method << " " << c.target;
  }
}

TEST_F(GuardTest, RolesOfAccountsAgainstRoutes) {
  makeHandler();
  const std::string roles[] = {"viewer", "operator", "editor", "admin"};
  std::map<std::string, std::string> sessions;
  for (const std::string& r : roles) sessions[r] = account("u-" + r, r);
  // Both indexes run over the same array, ordered from lowest to highest role, so have >= need is
  // the expected rule. With have 1 and need 2 an operator meets an editor route and gets a 403
  // that names editor, the role needed and not the one held.
  for (size_t have = 0; have < 4; ++have) {
    for (size_t need = 0; need < 4; ++need) {
      Answer a = serve("GET", "/api/test/" + roles[need], {cookie(sessions[roles[have]])});
      if (have >= need) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "u-" + roles[have] + "/" + roles[have]);
      } else {
        EXPECT_EQ(a.status, 403) << roles[have] << " on " << roles[need];
        EXPECT_EQ(a.body, "{\"error\":\"this needs the " + roles[need] + " role\"}\n");
      }
    }
  }
  // A page refuses in plain text.
  Answer a = serve("GET", "/test/editor", {cookie(sessions["operator"])});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "this needs the editor role\n");
}

TEST_F(GuardTest, TokensActWithTheirOwnersCurrentRole) {
  makeHandler();
  int64_t owner = 0;
  account("olga", "admin", &owner);
  std::string t = token("admin", owner);
  EXPECT_EQ(serve("GET", "/api/test/admin", {bearer(t)}).body, "api token/admin/token");

  // u is a copy, so the new role takes effect only through UpdateUser.
  model::User u = **store::Users(*store_).GetUser(owner);
  u.role = "operator";
  ASSERT_TRUE(auth::UpdateUser(*store_, u));
  // The token is still stored as admin, but its role is worked out on each request as the lower of
  // its own and its owner's: admin capped by operator gives operator.
  EXPECT_EQ(serve("GET", "/api/test/editor", {bearer(t)}).status, 403);
  EXPECT_EQ(serve("GET", "/api/test/operator", {bearer(t)}).body, "api token/operator/token");

  // A token made for an editor never outranks it, and an ownerless token keeps its own role.
  std::string ownerless = token("editor", std::nullopt);
  EXPECT_EQ(serve("GET", "/api/test/editor", {bearer(ownerless)}).body, "api token/editor/token");
  EXPECT_EQ(serve("GET", "/api/test/admin", {bearer(ownerless)}).status, 403);

  // The scheme in any letter case.
  EXPECT_EQ(serve("GET", "/api/test/viewer", {{"Authorization", "bEARER " + ownerless}}).status,
            200);
}

TEST_F(GuardTest, StaleCookieDoesNotHideAToken) {
  makeHandler();
  account("ann", "viewer");
  std::string t = token("editor", std::nullopt);
  // The cookie misses both the account sessions and the console sessions, then the header is read.
  // The only account is a viewer, so passing an editor route shows that the token was used.
  EXPECT_EQ(serve("GET", "/api/test/editor", {cookie("no-such-session"), bearer(t)}).body,
            "api token/editor/token");
}

TEST_F(GuardTest, ConsoleSessionByCookie) {
  makeHandler("root", "console-pass-phrase");
  // Issues straight into the guard's table, without a sign-in. The cookie is the one accounts use;
  // the token is first looked up among the account sessions and only then here.
  Result<BreakGlassSessions::Issued> s = GuardTestPeer::Console(*handler_).issue();
  ASSERT_TRUE(s);
  EXPECT_EQ(serve("GET", "/api/test/admin", {cookie(s->token)}).body, "console admin/admin");
  GuardTestPeer::Console(*handler_).revoke(s->token);
  EXPECT_EQ(serve("GET", "/api/test/admin", {cookie(s->token)}).status, 401);
}

TEST_F(GuardTest, BearerWithoutPrefixIsIgnored) {
  makeHandler();
  account("ann", "viewer");
  // A bearer text that is not an access token skips the token step and its failure count, and it
  // is no Basic credential either, so identification ends with nobody.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(serve("GET", "/api/test/viewer", {bearer("some-other-token-kind")}).status, 401);
  }
  EXPECT_EQ(GuardTestPeer::Local(*handler_).lockout().SizeForTest(), 0u);
}

TEST_F(GuardTest, FailedTokensLockTheAddressOut) {
  makeHandler("root", "console-pass-phrase");
  std::string session = account("ann", "viewer");
  // The prefix makes the guard treat this as an access token; no stored token matches it, so each
  // use counts as a failure.
  const std::string wrong = "quillfern_pat_" + std::string(43, 'A');
  // Five free failures, the sixth sets a back-off.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(serve("GET", "/api/test/viewer", {bearer(wrong)}).status, 401);
  }
  ASSERT_TRUE(GuardTestPeer::Local(*handler_).BlockedIP("192.0.2.7"));
  // While it lasts even the right console credential is challenged, and nothing is counted;
  // a session cookie still identifies its caller, and other addresses are not affected.
  EXPECT_EQ(serve("GET", "/api/test/viewer", {basic("root", "console-pass-phrase")}).status, 401);
  // The cookie is checked before the lockout, so signed-in users behind a blocked address keep
  // working.
  EXPECT_EQ(serve("GET", "/api/test/viewer", {cookie(session)}).body, "ann/viewer");
  EXPECT_EQ(
      serve("GET", "/api/test/viewer", {basic("root", "console-pass-phrase")}, "", "192.0.2.8:4000")
          .body,
      "console admin/admin");
  // A success does not clear the address's failures.
  EXPECT_TRUE(GuardTestPeer::Local(*handler_).BlockedIP("192.0.2.7"));
}

TEST_F(GuardTest, SessionUseIsRecordedAtMostOnceAMinute) {
  makeHandler();
  int64_t id = 0;
  std::string session = account("ann", "viewer", &id);
  // Reads the stored time afresh on each call. Exactly one session is expected, and 0 is returned
  // on failure so that an empty list is never read.
  auto lastSeen = [&] {
    Result<std::vector<model::Session>> s = store::AccountSessions(*store_).Sessions(id);
    EXPECT_TRUE(s && s->size() == 1);
    return s && !s->empty() ? s->front().last_seen_at : 0;
  };
  const int64_t created = lastSeen();
  clock_.Advance(std::chrono::milliseconds(59'000));
  EXPECT_EQ(serve("GET", "/api/test/viewer", {cookie(session)}).status, 200);
  // The request was answered, but 59 seconds is under the minute, so nothing was written.
  EXPECT_EQ(lastSeen(), created);
  clock_.Advance(std::chrono::milliseconds(1'000));
  EXPECT_EQ(serve("GET", "/api/test/viewer", {cookie(session)}).status, 200);
  // Times are in milliseconds. The minute runs from the last recorded use, not the last request:
  // only one second has passed since the previous request, yet 59 + 1 seconds since the record is
  // enough for a write.
  EXPECT_EQ(lastSeen(), created + 60'000);
}

}  // namespace
}  // namespace quillfern::api
