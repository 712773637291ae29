/*
 * Exercises access tokens through the Store against a real database and a clock the tests move by
 * hand. Each test starts with two enabled administrators, creates tokens through the fixture's
 * helper, changes the owner, the clock or the rows, and then asks TokenRole what the token may
 * still do. Where the outward answer is not enough, the tests count or edit rows directly with
 * SQL.
 */
#include <gtest/gtest.h>

#include "internal/server/auth/token.h"
#include "internal/server/store/accounts_testing.h"
#include "internal/server/store/store.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

class TokensTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(testing::kCheapHashes);
    open();
    owner_ = makeUser("quinn", "admin");
    makeUser("spare", "admin");  // so quinn can be demoted and disabled
  }
  // The id is read back from u, so CreateUser has to fill it in. A failed creation is reported,
  // but the test runs on.
  int64_t makeUser(std::string name, std::string role) {
    User u;
    u.username = std::move(name);
    u.role = std::move(role);
    u.enabled = true;
    Status st = store_->CreateUser(u, "twelve chars or more");
    EXPECT_TRUE(st) << st.error().text();
    return u.id;
  }
  // The blanks around the name are deliberate: CreateStoresDigestAndHintOnly expects them trimmed.
  // On failure an empty NewToken is returned, so callers do not dereference an error.
  NewToken make(std::string role, std::optional<int64_t> owner,
                std::optional<int64_t> expires = std::nullopt) {
    Result<NewToken> t = store_->CreateAPIToken(" deploy script ", role, "quinn", owner, expires);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : NewToken{};
  }
  // Changes a copy of the stored account, so its other fields stay as they were. A failed ASSERT
  // leaves this helper but not the test that called it.
  void setOwner(std::string_view role, bool enabled) {
    Result<std::optional<User>> u = store_->GetUser(owner_);
    ASSERT_TRUE(u && *u);
    User changed = **u;
    changed.role = std::string(role);
    changed.enabled = enabled;
    Status st = store_->UpdateUser(changed);
    ASSERT_TRUE(st) << st.error().text();
  }

  int64_t owner_ = 0;
};

TEST_F(TokensTest, CreateStoresDigestAndHintOnly) {
  NewToken t = make("editor", owner_);
  EXPECT_EQ(t.token.size(), 57u);
  EXPECT_TRUE(auth::IsAPIToken(t.token));
  EXPECT_EQ(t.record.name, "deploy script");
  // The hint is the tail of the token: 57 characters less the first 51 leaves six.
  EXPECT_EQ(t.record.hint, t.token.substr(51));
  EXPECT_EQ(t.record.role, "editor");
  EXPECT_EQ(t.record.user_id, owner_);
  EXPECT_EQ(t.record.created_at, now_ms_.load());
  EXPECT_EQ(t.record.created_by, "quinn");
  EXPECT_GT(t.record.id, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token WHERE token_hash = '" + auth::HashToken(t.token) +
                  "' AND name = 'deploy script'"),
            1);
  // The token text itself must not be found in the column that holds the digest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token WHERE token_hash = '" + t.token + "'"), 0);
}

// The first two refusals lack the "create token:" prefix that InsertAPIToken puts on errors from
// its transaction; the last two carry it. Role names are case-sensitive, so "Editor" is unknown.
// The final count shows that no refusal left a row behind.
TEST_F(TokensTest, CreateRefusals) {
  EXPECT_EQ(store_->CreateAPIToken("  ", "viewer", "quinn", owner_, std::nullopt).error().text(),
            "a token needs a name, so it can be found and revoked later");
  EXPECT_EQ(store_->CreateAPIToken("x", "Editor", "quinn", owner_, std::nullopt).error().text(),
            "unknown role \"Editor\"");
  EXPECT_EQ(store_->CreateAPIToken("x", "viewer", "quinn", 999, std::nullopt).error().text(),
            "create token: no such account");
  setOwner("editor", false);
  EXPECT_EQ(store_->CreateAPIToken("x", "viewer", "quinn", owner_, std::nullopt).error().text(),
            "create token: the account is disabled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token"), 0);
}

TEST_F(TokensTest, RoleIsCappedAtTheOwnersAtCreation) {
  setOwner("operator", true);
  NewToken t = make("admin", owner_);
  EXPECT_EQ(t.record.role, "operator");
  EXPECT_EQ(store_->TokenRole(t.token), "operator");
}

// With an expiry of now + 1000 the token still works at 999 ms and is refused at exactly 1000 ms.
TEST_F(TokensTest, ExpiryIsExclusive) {
  NewToken t = make("viewer", owner_, now_ms_.load() + 1000);
  now_ms_ += 999;
  EXPECT_EQ(store_->TokenRole(t.token), "viewer");
  now_ms_ += 1;
  EXPECT_FALSE(store_->TokenRole(t.token));
  EXPECT_FALSE(store_->TokenRole("quillfern_pat_nothing"));
  EXPECT_FALSE(store_->TokenRole(""));
}

TEST_F(TokensTest, RevokedIsRefusedAndRevokingAgainChangesNothing) {
  NewToken t = make("viewer", owner_);
  const int64_t at = now_ms_.load();
  ASSERT_TRUE(store_->RevokeAPIToken(t.record.id));
  EXPECT_FALSE(store_->TokenRole(t.token));
  now_ms_ += 5000;
  ASSERT_TRUE(store_->RevokeAPIToken(t.record.id));
  // An id that no token has is accepted as well and changes nothing.
  ASSERT_TRUE(store_->RevokeAPIToken(12345));
  Result<std::vector<APIToken>> list = store_->ListAPITokens();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].revoked_at, at);
  EXPECT_FALSE((*list)[0].Live(now_ms_.load()));
}

// The token's role is weighed against the owner's present state at each use, and the stored role
// is not lowered. That is why admin comes back once the owner is promoted or enabled again.
TEST_F(TokensTest, OwnerChangesActAtOnce) {
  NewToken t = make("admin", owner_);
  EXPECT_EQ(store_->TokenRole(t.token), "admin");
  setOwner("operator", true);
  EXPECT_EQ(store_->TokenRole(t.token), "operator");
  setOwner("admin", true);
  EXPECT_EQ(store_->TokenRole(t.token), "admin");
  setOwner("admin", false);
  EXPECT_FALSE(store_->TokenRole(t.token));
  setOwner("admin", true);
  EXPECT_EQ(store_->TokenRole(t.token), "admin");
  ASSERT_TRUE(store_->DeleteUser(owner_));
  EXPECT_FALSE(store_->TokenRole(t.token));
  // Deleting the account removes its tokens too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_token"), 0);
}

// The token names quinn as its creator but has no owner, so demoting and disabling quinn does not
// touch it.
TEST_F(TokensTest, OwnerlessTokenKeepsItsRole) {
  NewToken t = make("editor", std::nullopt);
  EXPECT_FALSE(t.record.user_id);
  setOwner("viewer", false);
  EXPECT_EQ(store_->TokenRole(t.token), "editor");
}

TEST_F(TokensTest, UnknownStoredRoleActsAsViewerAndNeverAboveTheOwner) {
  NewToken mine = make("admin", owner_);
  NewToken loose = make("admin", std::nullopt);
  // Written by SQL because CreateAPIToken refuses a role it does not know.
  exec("UPDATE api_token SET role = 'superuser'");
  EXPECT_EQ(store_->TokenRole(mine.token), "viewer");
  EXPECT_EQ(store_->TokenRole(loose.token), "viewer");
  // An owner whose stored role is no role lends the token nothing.
  exec("UPDATE app_user SET role = 'ghost' WHERE username = 'quinn'");
  EXPECT_EQ(store_->TokenRole(mine.token), "ghost");
}

// The minute counts from the last recorded use, not from the last call. The use at 30 s is not
// recorded; the one at 61 s is, though it comes just 31 s after the call before it.
TEST_F(TokensTest, LastUseIsRecordedAtMostOnceAMinute) {
  NewToken t = make("viewer", owner_);
  auto lastUsed = [&] {
    return count("SELECT last_used_at FROM api_token WHERE id = " + std::to_string(t.record.id));
  };
  const int64_t t0 = now_ms_.load();
  ASSERT_TRUE(store_->TokenRole(t.token));
  EXPECT_EQ(lastUsed(), t0);
  now_ms_ += 30000;
  ASSERT_TRUE(store_->TokenRole(t.token));
  EXPECT_EQ(lastUsed(), t0);
  now_ms_ += 31000;
  ASSERT_TRUE(store_->TokenRole(t.token));
  EXPECT_EQ(lastUsed(), t0 + 61000);
}

TEST_F(TokensTest, ListNewestFirst) {
  NewToken a = make("viewer", owner_);
  now_ms_ += 1;
  NewToken b = make("viewer", std::nullopt);
  Result<std::vector<APIToken>> list = store_->ListAPITokens();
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
  EXPECT_TRUE(store_->RevokeAPITokenAs(quinns.record.id, other, false).error().Is(kNotFound));
  EXPECT_TRUE(store_->RevokeAPITokenAs(loose.record.id, other, false).error().Is(kNotFound));
  // Caller and owner are both nullopt here and would compare equal as optionals; that must not
  // count as ownership.
  EXPECT_TRUE(store_->RevokeAPITokenAs(loose.record.id, std::nullopt, false).error().Is(kNotFound));
  // Unlike RevokeAPIToken, an unknown id is an error here, even for an administrator.
  EXPECT_TRUE(store_->RevokeAPITokenAs(9999, std::nullopt, true).error().Is(kNotFound));
  EXPECT_TRUE(store_->TokenRole(quinns.token));

  ASSERT_TRUE(store_->RevokeAPITokenAs(quinns.record.id, owner_, false));
  EXPECT_FALSE(store_->TokenRole(quinns.token));
  ASSERT_TRUE(store_->RevokeAPITokenAs(loose.record.id, std::nullopt, true));
  EXPECT_FALSE(store_->TokenRole(loose.token));
}

}  // namespace
}  // namespace quillfern::store
