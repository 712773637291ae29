/*
 * Tests sign-in sessions against a real store and a clock that the tests move by hand. The fixture
 * opens the store and creates one account; each test then starts sessions with CreateSession and
 * follows them through AccountSessions: lookup by token, touching, listing, revoking and pruning.
 * Some checks query the session table directly, to tell what is stored from what the calls report.
 */
#include "internal/server/store/sessions.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/token.h"
#include "internal/server/model/account.h"
#include "internal/server/store/directory.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/store/tokens.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

using model::NewSession;
using model::Session;
using model::SessionUser;
using model::User;
using store::AccountSessions;

using testing::none;
using testing::some;

using std::chrono::hours;
using std::chrono::milliseconds;

class SessionsTest : public store::testing::StoreTest {
 protected:
  // The base set-up must run first, and open() must come before makeUser, which writes to store_.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(testing::kCheapHashes);
    open();
    uid_ = makeUser("olga");
  }
  int64_t makeUser(std::string name) {
    User u;
    u.username = std::move(name);
    u.role = "viewer";
    u.enabled = true;
    Status st = CreateUser(*store_, u, "twelve chars or more");
    EXPECT_TRUE(st) << st.error().text();
    return u.id;
  }
  NewSession start(int64_t uid, milliseconds lifetime = hours(1)) {
    Result<NewSession> s = CreateSession(*store_, uid, "Firefox/128", "192.0.2.7", lifetime);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : NewSession{};
  }
  // Reads the column directly, so that looking at it involves none of the session calls under
  // test.
  int64_t lastSeen(int64_t id) {
    return count("SELECT last_seen_at FROM session WHERE id = " + std::to_string(id));
  }

  int64_t uid_ = 0;
};

TEST_F(SessionsTest, TokenInTheCookieDigestInTheTable) {
  NewSession s = start(uid_);
  // 43 characters are what 32 bytes take in unpadded base64; the alphabet checked next is the
  // URL-safe one, with '-' and '_'.
  EXPECT_EQ(s.token.size(), 43u);
  EXPECT_EQ(
      s.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE token_hash = '" + HashToken(s.token) + "'"),
            1);
  // The token itself must not be found in the table; a lookup has to go through its digest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE token_hash = '" + s.token + "'"), 0);
  EXPECT_EQ(s.session.created_at, clock_.NowMS());
  EXPECT_EQ(s.session.last_seen_at, clock_.NowMS());
  EXPECT_EQ(s.session.expires_at, clock_.NowMS() + 3600000);

  Result<std::optional<SessionUser>> who = AccountSessions(*store_).UserForSession(s.token);
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->user.username, "olga");
  EXPECT_EQ((*who)->session.id, s.session.id);
  EXPECT_EQ((*who)->session.ip, "192.0.2.7");
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession("")));
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession(s.token + "x")));
}

TEST_F(SessionsTest, LongUserAgentIsCut) {
  Result<NewSession> s = CreateSession(*store_, uid_, std::string(500, 'u'), "192.0.2.7", hours(1));
  ASSERT_TRUE(s);
  // The cut shows in the returned session as well as in the row read back below.
  EXPECT_EQ(s->session.user_agent.size(), 400u);
  Result<std::vector<Session>> list = AccountSessions(*store_).Sessions(uid_);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].user_agent, std::string(400, 'u'));
}

TEST_F(SessionsTest, ExpiryIsExclusiveOnUseAndPruneIsStrict) {
  NewSession s = start(uid_, milliseconds(1000));
  // With a lifetime of 1000 ms the session still works at 999 ms and is refused at 1000.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(some(AccountSessions(*store_).UserForSession(s.token)));
  clock_.Advance(std::chrono::milliseconds(1));
  // At expires_at a prune leaves the row (strictly before now) but a use removes it.
  EXPECT_EQ(*AccountSessions(*store_).PruneSessions(), 0);
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession(s.token)));
  // The prune just before removed nothing, so the lookup that refused the token also deleted its
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 0);

  start(uid_, milliseconds(1000));
  // One millisecond past expires_at is enough for the prune to take the row.
  clock_.Advance(std::chrono::milliseconds(1001));
  EXPECT_EQ(*AccountSessions(*store_).PruneSessions(), 1);
}

TEST_F(SessionsTest, TouchWritesAtMostOnceAMinute) {
  NewSession s = start(uid_);
  const int64_t t0 = clock_.NowMS();
  // 59 s after the start the touch writes nothing; at exactly 60 s it does. Both calls pass the
  // same session value, whose last_seen_at is still the time of creation.
  clock_.Advance(std::chrono::milliseconds(59000));
  AccountSessions(*store_).TouchSession(s.session);
  EXPECT_EQ(lastSeen(s.session.id), t0);
  clock_.Advance(std::chrono::milliseconds(1000));
  AccountSessions(*store_).TouchSession(s.session);
  EXPECT_EQ(lastSeen(s.session.id), t0 + 60000);
}

TEST_F(SessionsTest, ListingAndRevoking) {
  int64_t other = makeUser("pete");
  NewSession a = start(uid_);
  // Keeps the times of a and b apart, so that the order of the list is settled.
  clock_.Advance(std::chrono::milliseconds(10));
  NewSession b = start(uid_);
  // Lives 5 ms and is past its end after the 100 ms below, so the list must leave it out.
  NewSession expired = start(uid_, milliseconds(5));
  NewSession theirs = start(other);
  clock_.Advance(std::chrono::milliseconds(100));
  AccountSessions(*store_).TouchSession(a.session);  // too soon: a stays older than b
  Result<std::vector<Session>> list = AccountSessions(*store_).Sessions(uid_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The most recent session comes first.
  EXPECT_EQ((*list)[0].id, b.session.id);
  EXPECT_EQ((*list)[1].id, a.session.id);

  // Another account's session id: nothing happens, no error.
  ASSERT_TRUE(AccountSessions(*store_).RevokeSession(theirs.session.id, uid_));
  EXPECT_TRUE(some(AccountSessions(*store_).UserForSession(theirs.token)));
  // The owner's id matches this time, so the session goes and its token stops working at once.
  ASSERT_TRUE(AccountSessions(*store_).RevokeSession(a.session.id, uid_));
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession(a.token)));

  // An empty token is accepted without an error, so signing out with no session needs no special
  // case.
  ASSERT_TRUE(AccountSessions(*store_).RevokeSessionByToken(""));
  ASSERT_TRUE(AccountSessions(*store_).RevokeSessionByToken(b.token));
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession(b.token)));

  NewSession c = start(uid_);
  ASSERT_TRUE(AccountSessions(*store_).RevokeAllSessions(uid_));
  EXPECT_TRUE(none(AccountSessions(*store_).UserForSession(c.token)));
  // Revoking all sessions of one account leaves those of the other account working.
  EXPECT_TRUE(some(AccountSessions(*store_).UserForSession(theirs.token)));
  (void)expired;
}

TEST_F(SessionsTest, JSON) {
  // The second field is the account id, which the expected JSON leaves out. The small distinct
  // times 1, 2 and 3 would show any two of them swapped.
  Session s{7, uid_, "curl/8", "::1", 1, 2, 3};
  std::string out;
  json::Writer w(out);
  WriteJSON(w, s);
  EXPECT_EQ(out,
            "{\"id\":7,\"user_agent\":\"curl/8\",\"ip\":\"::1\",\"created_at\":1,"
            "\"last_seen_at\":2,\"expires_at\":3}");
}

}  // namespace
}  // namespace quillfern::auth
