/*
 * Takes personal access tokens through their life against a real Store: made, turned into a role,
 * listed and revoked. Most tests make a token for the account in owner_, change the account, the
 * clock or the stored rows, and then ask TokenRole what the plain text is still worth. Time comes
 * from the fixture's clock and moves only when a test advances it, so expiry and last use can be
 * checked to the millisecond.
 */
#include "internal/server/store/tokens.h"

#include <gtest/gtest.h>

#include "internal/server/auth/accounts.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/token.h"
#include "internal/server/model/account.h"
#include "internal/server/store/directory.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

using model::APIToken;
using model::NewToken;
using model::User;
using store::kNotFound;
using store::Tokens;
using store::Users;

class TokensTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(testing::kCheapHashes);
    // The accounts below are written through store_, so the Store has to be open first.
    open();
    owner_ = makeUser("quinn", "admin");
    makeUser("spare", "admin");  // so quinn can be demoted and disabled
  }
  int64_t makeUser(std::string name, std::string role) {
    User u;
    u.username = std::move(name);
    u.role = std::move(role);
    u.enabled = true;
    Status st = CreateUser(*store_, u, "twelve chars or more");
    EXPECT_TRUE(st) << st.error().text();
    // CreateUser fills in the id of the u it is given.
    return u.id;
  }
  NewToken make(const std::string& role, std::optional<int64_t> owner,
                std::optional<int64_t> expires = std::nullopt) {
    // The blanks around the name are deliberate: CreateStoresDigestAndHintOnly expects them
    // trimmed.
    Result<NewToken> t = CreateAPIToken(*store_, " deploy script ", role, "quinn", owner, expires);
    EXPECT_TRUE(t) << t.error().text();
    // After a failure the test goes on with an empty token; the failure itself is already
    // recorded.
    return t ? *t : NewToken{};
  }
  void setOwner(std::string_view role, bool enabled) {
    // The whole account is read and written back, so only the role and the enabled flag change. A
    // failed ASSERT in here leaves this helper, not the test that called it.
    Result<std::optional<User>> u = Users(*store_).GetUser(owner_);
    ASSERT_TRUE(u && *u);
    User changed = **u;
    changed.role = std::string(role);
    changed.enabled = enabled;
    Status st = UpdateUser(*store_, changed);
    ASSERT_TRUE(st) << st.error().text();
  }

  // The id of quinn, set anew by SetUp for each test.
  int64_t owner_ = 0;
};

TEST_F(TokensTest, CreateStoresDigestAndHintOnly) {
  NewToken t = make("editor", owner_);
  EXPECT_EQ(t.token.size(), 57u);
  EXPECT_TRUE(IsAPIToken(t.token));
  EXPECT_EQ(t.record.name, "deploy script");
  EXPECT_EQ(t.record.hint, t.token.substr(51));
  EXPECT_EQ(t.record.role, "editor");
  EXPECT_EQ(t.record.user_id, owner_);
  EXPECT_EQ(t.record.created_at, clock_.NowMS());
  EXPECT_EQ(t.record.created_by, "quinn");
  EXPECT_GT(t.record.id, 0);
  // The row is looked up by digest, which shows both that the digest is stored and that it was
  // taken from the full text with its prefix.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token WHERE token_hash = '" + HashToken(t.token) +
                  "' AND name = 'deploy script'"),
            1);
  // The plain text must not be what the digest column holds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token WHERE token_hash = '" + t.token + "'"), 0);
}

TEST_F(TokensTest, CreateRefusals) {
  EXPECT_EQ(CreateAPIToken(*store_, "  ", "viewer", "quinn", owner_, std::nullopt).error().text(),
            "a token needs a name, so it can be found and revoked later");
  // Roles are matched by exact case. Unlike RoleForNewToken, which falls back to viewer, creation
  // refuses an unknown role.
  EXPECT_EQ(CreateAPIToken(*store_, "x", "Editor", "quinn", owner_, std::nullopt).error().text(),
            "unknown role \"Editor\"");
  EXPECT_EQ(CreateAPIToken(*store_, "x", "viewer", "quinn", 999, std::nullopt).error().text(),
            "create token: no such account");
  // The account stays an editor, which outranks the viewer role asked for, so being disabled is
  // the only ground for refusal.
  setOwner("editor", false);
  EXPECT_EQ(CreateAPIToken(*store_, "x", "viewer", "quinn", owner_, std::nullopt).error().text(),
            "create token: the account is disabled");
  // Counted last, so it covers all four refusals: none may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token"), 0);
}

TEST_F(TokensTest, RoleIsCappedAtTheOwnersAtCreation) {
  setOwner("operator", true);
  NewToken t = make("admin", owner_);
  // The lower role is written into the record itself, so a later promotion of the owner would not
  // bring admin back.
  EXPECT_EQ(t.record.role, "operator");
  EXPECT_EQ(TokenRole(*store_, t.token), "operator");
}

TEST_F(TokensTest, ExpiryIsExclusive) {
  NewToken t = make("viewer", owner_, clock_.NowMS() + 1000);
  // At 999 ms the token still works. One more millisecond reaches the expiry time itself, and
  // there it is refused.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(TokenRole(*store_, t.token), "viewer");
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(TokenRole(*store_, t.token));
  // A well-formed prefix with no matching row, and an empty text, are refused in the same way as
  // an expired token.
  EXPECT_FALSE(TokenRole(*store_, "quillfern_pat_nothing"));
  EXPECT_FALSE(TokenRole(*store_, ""));
}

TEST_F(TokensTest, RevokedIsRefusedAndRevokingAgainChangesNothing) {
  NewToken t = make("viewer", owner_);
  const int64_t at = clock_.NowMS();
  ASSERT_TRUE(Tokens(*store_).RevokeAPIToken(t.record.id));
  EXPECT_FALSE(TokenRole(*store_, t.token));
  clock_.Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(Tokens(*store_).RevokeAPIToken(t.record.id));
  // An id that no token has is a success too, so this call cannot tell the caller whether anything
  // was revoked.
  ASSERT_TRUE(Tokens(*store_).RevokeAPIToken(12345));
  Result<std::vector<APIToken>> list = Tokens(*store_).ListAPITokens();
  ASSERT_TRUE(list && list->size() == 1);
  // The second revocation came 5000 ms later, yet the first time stands.
  EXPECT_EQ((*list)[0].revoked_at, at);
  EXPECT_FALSE((*list)[0].Live(clock_.NowMS()));
}

TEST_F(TokensTest, OwnerChangesActAtOnce) {
  // The token is stored as admin and stays so. Each lookup weighs that against the owner's role at
  // that moment, which is why access drops with a demotion and returns with a promotion.
  NewToken t = make("admin", owner_);
  EXPECT_EQ(TokenRole(*store_, t.token), "admin");
  setOwner("operator", true);
  EXPECT_EQ(TokenRole(*store_, t.token), "operator");
  setOwner("admin", true);
  EXPECT_EQ(TokenRole(*store_, t.token), "admin");
  // Disabling suspends the token without revoking it: it works again once the account is enabled.
  setOwner("admin", false);
  EXPECT_FALSE(TokenRole(*store_, t.token));
  setOwner("admin", true);
  EXPECT_EQ(TokenRole(*store_, t.token), "admin");
  ASSERT_TRUE(Users(*store_).DeleteUser(owner_));
  EXPECT_FALSE(TokenRole(*store_, t.token));
  // Deleting the owner removes the token's row as well, so the token cannot turn into an ownerless
  // one that keeps its role.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token"), 0);
}

TEST_F(TokensTest, OwnerlessTokenKeepsItsRole) {
  NewToken t = make("editor", std::nullopt);
  EXPECT_FALSE(t.record.user_id);
  // The token names quinn as its creator, but with no owner set, quinn's demotion and disabling do
  // not reach it.
  setOwner("viewer", false);
  EXPECT_EQ(TokenRole(*store_, t.token), "editor");
}

TEST_F(TokensTest, UnknownStoredRoleActsAsViewerAndNeverAboveTheOwner) {
  NewToken mine = make("admin", owner_);
  NewToken loose = make("admin", std::nullopt);
  // Written by SQL because CreateAPIToken would refuse such a role.
  exec("UPDATE api_token SET role = 'superuser'");
  EXPECT_EQ(TokenRole(*store_, mine.token), "viewer");
  EXPECT_EQ(TokenRole(*store_, loose.token), "viewer");
  // An owner whose stored role is no role lends the token nothing.
  exec("UPDATE app_user SET role = 'ghost' WHERE username = 'quinn'");
  // The answer is the owner's stored text and not viewer, so the token's own fallback does not
  // lift it above its owner.
  EXPECT_EQ(TokenRole(*store_, mine.token), "ghost");
}

// Uses at 0, 30 and 61 seconds are tried. The second falls within a minute of the recorded one and
// writes nothing; the third is 61000 ms after it and is recorded.
TEST_F(TokensTest, LastUseIsRecordedAtMostOnceAMinute) {
  NewToken t = make("viewer", owner_);
  auto lastUsed = [&] {
    return count("SELECT last_used_at FROM api_token WHERE id = " + std::to_string(t.record.id));
  };
  const int64_t t0 = clock_.NowMS();
  ASSERT_TRUE(TokenRole(*store_, t.token));
  EXPECT_EQ(lastUsed(), t0);
  clock_.Advance(std::chrono::milliseconds(30000));
  ASSERT_TRUE(TokenRole(*store_, t.token));
  EXPECT_EQ(lastUsed(), t0);
  clock_.Advance(std::chrono::milliseconds(31000));
  ASSERT_TRUE(TokenRole(*store_, t.token));
  EXPECT_EQ(lastUsed(), t0 + 61000);
}

TEST_F(TokensTest, ListNewestFirst) {
  NewToken a = make("viewer", owner_);
  // Without this step both tokens would carry the same creation time, and newest first would not
  // settle their order.
  clock_.Advance(std::chrono::milliseconds(1));
  NewToken b = make("viewer", std::nullopt);
  Result<std::vector<APIToken>> list = Tokens(*store_).ListAPITokens();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b.record.id);
  EXPECT_EQ((*list)[1].id, a.record.id);
  EXPECT_EQ((*list)[1].hint, a.record.hint);
}

TEST_F(TokensTest, RevokeAs) {
  int64_t other = makeUser("rita", "editor");
  NewToken quinns = make("editor", owner_);
  NewToken loose = make("editor", std::nullopt);

  // Not the owner and not an administrator: it looks like no such token.
  EXPECT_TRUE(RevokeAPITokenAs(*store_, quinns.record.id, other, false).error().Is(kNotFound));
  EXPECT_TRUE(RevokeAPITokenAs(*store_, loose.record.id, other, false).error().Is(kNotFound));
  // A caller without an account must not match a token without an owner, though both ids are
  // absent.
  EXPECT_TRUE(
      RevokeAPITokenAs(*store_, loose.record.id, std::nullopt, false).error().Is(kNotFound));
  // Administrators get kNotFound as well when the id does not exist, unlike the plain
  // RevokeAPIToken.
  EXPECT_TRUE(RevokeAPITokenAs(*store_, 9999, std::nullopt, true).error().Is(kNotFound));
  // The refused attempts must not have revoked anything on the way.
  EXPECT_TRUE(TokenRole(*store_, quinns.token));

  ASSERT_TRUE(RevokeAPITokenAs(*store_, quinns.record.id, owner_, false));
  EXPECT_FALSE(TokenRole(*store_, quinns.token));
  // An administrator needs no account id, and is the one who can revoke an ownerless token.
  ASSERT_TRUE(RevokeAPITokenAs(*store_, loose.record.id, std::nullopt, true));
  EXPECT_FALSE(TokenRole(*store_, loose.token));
}

}  // namespace
}  // namespace quillfern::auth
