/*
 * Drives the sign-in path end to end: typed credentials go through Authenticate, and the identity
 * it yields goes through ResolveUser into a real store. The directory side is a live slapd shared
 * by the suite, while the store, the providers and their lockouts are set up anew for each test.
 * Time comes from a fake clock that no test advances, so back-offs stay in force once set. Checks
 * read the returned values, the stored rows, the audit table and captured log lines.
 */
#include "internal/server/auth/signin.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/accounts_testing.h"
#include "internal/server/auth/slapd_testing.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

// Members are destroyed in reverse order of declaration, so the providers go before accounts_,
// which local_ was built on, and before the clock and the flag that they refer to.
class SignInTest : public testing::SlapdTestOf<store::testing::StoreTest> {
 protected:
  // The order matters: the base fixture first, then the store, then the accounts over the store,
  // then the local provider over the accounts.
  void SetUp() override {
    SlapdTestOf::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here; otherwise the code below would go on without a slapd.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)auth::testing::kCheapHashes;
    open();
    accounts_ = std::make_unique<StoreAccounts>(*store_);
    // Both lockouts on one fake clock, so no back-off runs out while a test runs.
    local_ = std::make_unique<LocalProvider>(*accounts_, std::make_unique<Lockout>(clock_));
    MappingPolicy policy;
    // Members of the ops group become editors. Alice and carol match; bob, who is in no group,
    // matches nothing.
    policy.rules = {{.pattern = "cn=ops,*", .role = "editor"}};
    policy.require_group = require_group_;
    // The provider is given a function rather than a fixed configuration, so a test can flip
    // require_group_ after SetUp and have the next sign-in follow it.
    directory_ = std::make_unique<DirectoryProvider>(
        [this, policy]() -> Result<DirectorySnapshot> {
          MappingPolicy p = policy;
          p.require_group = require_group_;
          return DirectorySnapshot{slapd().Config("ldaps"), p};
        },
        std::make_unique<Lockout>(clock_));
  }
  // Returns each audit row as "key|new_value|changed_by", oldest first. It reads through a
  // separate connection, so it sees what has been committed.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    sqlite::Conn c = side();
    EXPECT_TRUE(c.Query("SELECT key, new_value, changed_by FROM setting_audit ORDER BY id",
                        [&](const sqlite::Stmt& s) {
                          out.push_back(s.Text(0) + "|" + s.Text(1) + "|" + s.Text(2));
                        }));
    return out;
  }

  FakeClock clock_;  // both lockouts' clock
  std::atomic<bool> require_group_{false};
  std::unique_ptr<StoreAccounts> accounts_;
  std::unique_ptr<LocalProvider> local_;
  std::unique_ptr<DirectoryProvider> directory_;
};

// The first loop shows that good directory sign-ins leave no local failures behind, the second
// that bad ones still add up to a lockout.
TEST_F(SignInTest, FrequentDirectorySignInsNeverMeetTheLocalBackoff) {
  // Each attempt fails locally first; without the clearing the sixth would set a back-off and
  // the seventh would never reach the directory.
  for (int i = 0; i < 10; ++i) {
    Result<Identity> id = Authenticate(*local_, directory_.get(), {"Alice", "alice-password"});
    ASSERT_TRUE(id) << "attempt " << i << ": " << id.error().text();
    EXPECT_EQ(id->provider, "ldap");
  }
  // Zero entries means that the success removed the name's record, although the ten local attempts
  // all failed.
  EXPECT_EQ(local_->lockout().SizeForTest(), 0u);

  // Wrong passwords count in both tables; the local back-off then stops the road at once.
  for (int i = 0; i < 6; ++i) {
    // All six answers are still kInvalidCredentials: the sixth failure sets the back-off, but only
    // the next attempt meets it.
    Result<Identity> id = Authenticate(*local_, directory_.get(), {"alice", "wrong"});
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().Is(kInvalidCredentials)) << id.error().text();
  }
  // The password is right this time, so the refusal can come only from the back-off.
  Result<Identity> id = Authenticate(*local_, directory_.get(), {"alice", "alice-password"});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(kTooManyAttempts));
}

TEST_F(SignInTest, LocalAccountsComeFirst) {
  model::User u;
  u.username = "dora";
  u.role = "admin";
  u.enabled = true;
  // CreateUser writes the new id into u, which the comparison with the resolved account below
  // depends on.
  ASSERT_TRUE(auth::CreateUser(*store_, u, "dora's long passphrase"));
  Result<Identity> id = Authenticate(*local_, directory_.get(), {"dora", "dora's long passphrase"});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->provider, "local");
  Result<std::optional<model::User>> acct = ResolveUser(*store_, *id, "dora");
  ASSERT_TRUE(acct && *acct);
  EXPECT_EQ((*acct)->id, u.id);

  // Without a directory the local refusal stands.
  id = Authenticate(*local_, nullptr, {"alice", "alice-password"});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(kInvalidCredentials));
}

TEST_F(SignInTest, NoGroupMatchIsLoggedAndAnsweredAsTheLocalRefusal) {
  std::string logged;
  // The sink captures a local string by reference, so it is removed before the first assertion
  // that could leave the test early.
  diag::SetLogSinkForTest([&](std::string_view line) { logged += line; });
  require_group_ = true;
  Result<Identity> id = Authenticate(*local_, directory_.get(), {"bob", "bob-password"});
  diag::SetLogSinkForTest(nullptr);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(kInvalidCredentials));
  EXPECT_FALSE(id.error().Is(kNoGroupMatch)) << "the person never sees the groups";
  EXPECT_NE(logged.find("quillfern-server: bob authenticated against the directory but matched "
                        "no group rule: bob is in no groups that this directory returned"),
            std::string::npos)
      << logged;
}

// One account is followed through its life: created, refreshed, disabled. The steps build on each
// other, so their order cannot be changed.
TEST_F(SignInTest, ResolveProvisionsRefreshesAndRefusesDisabled) {
  Result<Identity> id = Authenticate(*local_, directory_.get(), {" Alice ", "alice-password"});
  ASSERT_TRUE(id) << id.error().text();

  // First sign-in: an account under the typed name, audited.
  Result<std::optional<model::User>> acct = ResolveUser(*store_, *id, " Alice ");
  ASSERT_TRUE(acct && *acct) << (acct ? "none" : acct.error().text());
  EXPECT_EQ((*acct)->username, "Alice");
  EXPECT_EQ((*acct)->provider, "ldap");
  EXPECT_EQ((*acct)->subject, "uid=alice,ou=people,dc=example,dc=org");
  EXPECT_EQ((*acct)->role, "editor");
  EXPECT_TRUE((*acct)->password_hash.empty());
  // The audit row keeps the name as typed, spaces included, while the account is stored under the
  // trimmed "Alice".
  EXPECT_EQ(audits(), std::vector<std::string>{"user.provisioned| Alice  from ldap|directory"});
  const int64_t account = (*acct)->id;

  // Later: found by subject and refreshed; not renamed.
  Identity again = *id;
  again.role = "admin";
  again.display_name = "Alice E.";
  // The different spelling shows that the lookup goes by provider and subject: the same id comes
  // back and no second audit row appears.
  acct = ResolveUser(*store_, again, "ALICE");
  ASSERT_TRUE(acct && *acct);
  EXPECT_EQ((*acct)->id, account);
  EXPECT_EQ(store::Users(*store_).GetUser(account).value()->role, "admin");
  EXPECT_EQ(store::Users(*store_).GetUser(account).value()->display_name, "Alice E.");
  EXPECT_EQ(store::Users(*store_).GetUser(account).value()->username, "Alice");
  EXPECT_EQ(audits().size(), 1u);

  // A disabled directory account is refused at once and left as it is.
  model::User off = *store::Users(*store_).GetUser(account).value();
  off.enabled = false;
  ASSERT_TRUE(auth::UpdateUser(*store_, off));
  acct = ResolveUser(*store_, *id, "alice");
  ASSERT_FALSE(acct);
  EXPECT_TRUE(acct.error().Is(kInvalidCredentials));
  // *id still carries the role "editor", so finding "admin" here proves that the refusal came
  // before any refresh.
  EXPECT_EQ(store::Users(*store_).GetUser(account).value()->role, "admin");

  // A typed name taken by a local account refuses the directory identity.
  model::User local;
  local.username = "carol";
  local.role = "viewer";
  local.enabled = true;
  ASSERT_TRUE(auth::CreateUser(*store_, local, "carol's long passphrase"));
  // The directory is asked directly, which yields carol's directory identity whatever the local
  // account of that name would answer. Her subject has no account yet, so ResolveUser tries to
  // create one and meets the taken name.
  Result<Identity> carol = directory_->Authenticate({"carol", "carol-password"});
  ASSERT_TRUE(carol);
  acct = ResolveUser(*store_, *carol, "carol");
  ASSERT_FALSE(acct);
  EXPECT_EQ(acct.error().text(), "there is already an account called \"carol\"");
}

}  // namespace
}  // namespace quillfern::auth
