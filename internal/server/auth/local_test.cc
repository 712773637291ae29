/*
 * Signs in through LocalProvider, first over accounts held in memory and at the end over the real
 * store. The fixture hands the lockout a fake clock, so a back-off passes by advancing the clock
 * instead of waiting. The in-memory store counts lookups and upgrades, which lets a test prove
 * that the provider did or did not reach storage. Lockout state is inspected through the
 * provider's own table, using the same key functions the provider uses.
 */
#include "internal/server/auth/local.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/password.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store_testing.h"
#include "internal/server/store/users.h"

namespace quillfern::auth {
namespace {

// Accounts in memory, keyed by lower-cased name.
class FakeAccounts : public LocalStore {
 public:
  Result<std::optional<LocalAccount>> FindLocalUser(std::string_view name) override {
    std::lock_guard lock(mu_);
    // Counted before the broken check, so a failed lookup still counts as a lookup.
    ++finds;
    if (broken) return Fail("disk I/O error");
    auto it = accounts.find(lower(name));
    if (it == accounts.end()) return std::nullopt;
    // Returns a copy, so the provider verifies against its own account after the lock is released.
    return it->second;
  }
  // The map is keyed by name and the call brings an id, hence the scan. An unknown id changes
  // nothing and still succeeds, and the counter rises either way.
  Status UpgradeHash(int64_t id, std::string_view password) override {
    std::lock_guard lock(mu_);
    ++upgrades;
    for (auto& [name, a] : accounts) {
      if (a.id != id) continue;
      QF_ASSIGN_OR_RETURN(a.password_hash, HashPassword(password, DefaultParams()));
    }
    return {};
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a byte above 127 can be where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  std::mutex mu_;
  std::map<std::string, LocalAccount> accounts;
  int finds = 0;
  int upgrades = 0;
  bool broken = false;
};

class LocalProviderTest : public ::testing::Test {
 protected:
  // Sets up one usable account, one disabled account with a valid hash, and one enabled account
  // whose hash is empty.
  void SetUp() override {
    add(1, "alice", "alice's long passphrase", DefaultParams());
    add(2, "dora", "dora's long passphrase", DefaultParams()).enabled = false;
    LocalAccount& nohash = accounts_.accounts["nohash"];
    nohash.id = 3;
    nohash.role = "viewer";
    nohash.enabled = true;
  }

  // Replaces any account of that name. The returned reference points into the map and stays valid
  // as more accounts are added, so callers can adjust the entry in place.
  LocalAccount& add(int64_t id, const std::string& name, std::string_view pw, Params p) {
    Result<std::string> h = HashPassword(pw, p);
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(h);
    LocalAccount& a = accounts_.accounts[name];
    a = LocalAccount{.id = id,
                     .password_hash = h.value_or(""),
                     .role = "editor",
                     .display_name = "Alice A.",
                     .email = "a@example.com",
                     .enabled = true};
    return a;
  }

  Result<Identity> signIn(std::string_view name, std::string_view pw) {
    return provider_.Authenticate(Credentials{std::string(name), std::string(pw)});
  }

  // The order matters: provider_ refers to the accounts and its lockout to the clock, so both must
  // be built before it and destroyed after it.
  FakeClock clock_;
  FakeAccounts accounts_;
  LocalProvider provider_{accounts_, std::make_unique<Lockout>(clock_)};
};

TEST_F(LocalProviderTest, RightPasswordSignsIn) {
  Result<Identity> id = signIn("  Alice ", "alice's long passphrase");
  ASSERT_TRUE(id) << id.error().text();
  // The subject is the trimmed name as typed, not the stored "alice", though the lookup ignores
  // case.
  EXPECT_EQ(id->subject, "Alice");
  EXPECT_EQ(id->provider, "local");
  EXPECT_EQ(id->role, "editor");
  EXPECT_EQ(id->display_name, "Alice A.");
  EXPECT_EQ(id->email, "a@example.com");
  EXPECT_TRUE(id->groups.empty());
  EXPECT_EQ(accounts_.upgrades, 0);
  EXPECT_EQ(provider_.Name(), "local");
}

TEST_F(LocalProviderTest, SixthFailureLocksTheNameWithoutALookup) {
  // Both spellings count against "user:alice". The first five failures are free and the sixth
  // starts the back-off, yet that sixth attempt still gets kInvalidCredentials, because the block
  // is checked before the failure is recorded.
  for (int i = 0; i < 6; ++i) {
    Result<Identity> r = signIn(i % 2 ? "ALICE" : "alice", "wrong");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kInvalidCredentials));
  }
  const int finds = accounts_.finds;
  // The password is right this time, which shows that the block wins over a correct password.
  Result<Identity> r = signIn(" alice", "alice's long passphrase");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTooManyAttempts));
  EXPECT_EQ(r.error().text(), "too many failed attempts; try again shortly");
  EXPECT_EQ(accounts_.finds, finds);

  // One second is enough to outlast the back-off set by the sixth failure.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(signIn("alice", "alice's long passphrase"));
  // The success cleared the entry: five free failures again.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(provider_.lockout().Fail(UserKey("alice")), Lockout::Duration::zero());
}

TEST_F(LocalProviderTest, EveryKindOfMissCountsTheSame) {
  // Enabled and with a non-empty hash, so this account gets as far as real verification and fails
  // there on the unreadable hash. The other rows fail earlier and take the dummy-hash path.
  LocalAccount& garbled = accounts_.accounts["garbled"];
  garbled.id = 4;
  garbled.password_hash = "$argon2id$nonsense";
  garbled.role = "admin";
  garbled.enabled = true;
  struct {
    const char* name;
    const char* pw;
  } cases[] = {
      {"nobody", "whatever it is"},
      {"dora", "dora's long passphrase"},  // disabled, right password
      {"nohash", ""},
      {"garbled", "whatever it is"},
  };
  for (const auto& c : cases) {
    // Five misses leave the name open and the sixth, below, blocks it. The clock stands still, so
    // no back-off can lapse in between.
    for (int i = 0; i < 5; ++i) {
      Result<Identity> r = signIn(c.name, c.pw);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "that username and password do not match") << c.name;
    }
    EXPECT_FALSE(provider_.lockout().Blocked(UserKey(c.name))) << c.name;
    EXPECT_FALSE(signIn(c.name, c.pw));
    EXPECT_TRUE(provider_.lockout().Blocked(UserKey(c.name))) << c.name;
  }
}

TEST_F(LocalProviderTest, StorageErrorIsReturnedAndNotCounted) {
  accounts_.broken = true;
  // Eight attempts are more than the six that would lock the name if storage errors were counted.
  for (int i = 0; i < 8; ++i) {
    Result<Identity> r = signIn("alice", "wrong");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(kInvalidCredentials));
    EXPECT_EQ(r.error().text(), "disk I/O error");
  }
  EXPECT_FALSE(provider_.lockout().Blocked(UserKey("alice")));
}

TEST_F(LocalProviderTest, WeakHashIsUpgradedOnSignIn) {
  Params weak = DefaultParams();
  // Half the default memory makes the hash weaker than the defaults, so a sign-in must replace it.
  weak.memory /= 2;
  add(5, "erin", "erin's long passphrase", weak);
  Params other_lanes = DefaultParams();
  // A different lane count alone does not make a hash weak, so this one must be left as it is.
  other_lanes.parallelism = 2;
  add(6, "fred", "fred's long passphrase", other_lanes);

  ASSERT_TRUE(signIn("fred", "fred's long passphrase"));
  EXPECT_EQ(accounts_.upgrades, 0);
  ASSERT_TRUE(signIn("erin", "erin's long passphrase"));
  EXPECT_EQ(accounts_.upgrades, 1);
  Result<DecodedHash> d = decodeHash(accounts_.accounts["erin"].password_hash);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params.memory, DefaultParams().memory);
  // Signing in again proves that the new hash matches the same password and that it is not
  // upgraded twice.
  ASSERT_TRUE(signIn("erin", "erin's long passphrase"));
  EXPECT_EQ(accounts_.upgrades, 1);
}

TEST(KeysTest, CaseAndBlanksShareOneEntry) {
  EXPECT_EQ(UserKey("  Bob "), "user:bob");
  EXPECT_EQ(UserKey("BOB"), UserKey("bob"));
  EXPECT_EQ(IPKey("2001:DB8::1"), "ip:2001:db8::1");
}

TEST_F(LocalProviderTest, AddressLockoutSharesTheTable) {
  // Five failures under one spelling do not block; the sixth, under the other spelling, does, so
  // both reach the same entry.
  for (int i = 0; i < 5; ++i) provider_.FailIP("2001:DB8::1");
  EXPECT_FALSE(provider_.BlockedIP("2001:db8::1"));
  provider_.FailIP("2001:db8::1");
  EXPECT_TRUE(provider_.BlockedIP("2001:DB8::1"));
  EXPECT_TRUE(provider_.lockout().Blocked("ip:2001:db8::1"));
  // A success clears the entry at once, even during a back-off.
  provider_.SucceedIP("2001:db8::1");
  EXPECT_FALSE(provider_.BlockedIP("2001:db8::1"));
  // A name and an address never share an entry.
  EXPECT_FALSE(provider_.lockout().Blocked(UserKey("2001:db8::1")));
}

// The provider over the real account store.
class StoreSignInTest : public store::testing::StoreTest {};

TEST_F(StoreSignInTest, WeakStoredHashIsRewrittenWithTheDefaults) {
  store::Store& s = open();
  model::User u;
  u.username = "gina";
  u.role = "viewer";
  u.enabled = true;
  // The id is read from u further down, so this call has to fill it in.
  ASSERT_TRUE(auth::CreateUser(s, u, "gina's long passphrase"));
  Params weak = DefaultParams();
  weak.iterations = 1;
  Result<std::string> h = HashPassword("gina's long passphrase", weak);
  ASSERT_TRUE(h);
  // Written straight to the table, because CreateUser takes a password and not a ready-made hash.
  exec("UPDATE app_user SET password_hash = '" + *h + "' WHERE username = 'gina'");

  StoreAccounts accounts(s);
  // Without a lockout argument the provider makes its own, on the steady clock.
  LocalProvider p(accounts);
  Result<Identity> id = p.Authenticate({"GINA", "gina's long passphrase"});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->subject, "GINA");
  EXPECT_EQ(id->role, "viewer");
  Result<std::optional<model::User>> after = store::Users(s).GetUser(u.id);
  // Two checks: the query worked, and it found a row.
  ASSERT_TRUE(after && *after);
  EXPECT_NE((*after)->password_hash, *h);
  // A changed hash alone could be a new salt with the same weak settings, so the parameters are
  // read back too.
  Result<DecodedHash> d = decodeHash((*after)->password_hash);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params.iterations, DefaultParams().iterations);

  // A directory account of the same shape is no local account.
  model::User dir;
  dir.username = "hank";
  dir.provider = "ldap";
  dir.subject = "cn=hank";
  dir.role = "admin";
  dir.enabled = true;
  ASSERT_TRUE(auth::CreateUser(s, dir, ""));
  // The name exists, but under provider "ldap", so the answer must be the same as for an unknown
  // name.
  Result<Identity> miss = p.Authenticate({"hank", ""});
  ASSERT_FALSE(miss);
  EXPECT_TRUE(miss.error().Is(kInvalidCredentials));
}

}  // namespace
}  // namespace quillfern::auth
