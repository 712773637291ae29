// Local sign-in: looks the account up, verifies the password against its Argon2id hash, counts
// failures per user name (and, for the routes, per client address) in one lockout table, and
// upgrades a stored hash weaker than today's defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/auth/identity.h"
#include "internal/server/auth/lockout.h"

namespace quillfern::auth {

// A local account as sign-in needs it.
struct LocalAccount {
  int64_t id = 0;
  std::string password_hash;
  std::string role;
  std::string display_name;
  std::string email;
  bool enabled = false;
};

// Where local sign-in finds accounts. Implementations must be safe from any thread.
class LocalStore {
 public:
  virtual ~LocalStore() = default;
  // The account of provider "local" called name (trimmed, any letter case); nullopt when there
  // is none or the name belongs to another provider.
  virtual Result<std::optional<LocalAccount>> FindLocalUser(std::string_view name) = 0;
  // Stores a fresh hash of password with DefaultParams.
  virtual Status UpgradeHash(int64_t id, std::string_view password) = 0;
};

// Signs people in against local accounts. Safe from any thread; every attempt that is not
// locked out costs one full Argon2id verification, with or without an account.
class LocalProvider {
 public:
  // accounts must outlive the provider; lockout: nullptr makes a fresh one on the steady clock.
  explicit LocalProvider(LocalStore& accounts, std::unique_ptr<Lockout> lockout = nullptr);

  std::string_view Name() const { return "local"; }

  // The identity of the local account the credentials name. kTooManyAttempts while the name
  // ("user:" and the trimmed, lower-cased name) is in a back-off, without looking anything up;
  // a storage error unchanged, counting nothing; otherwise kInvalidCredentials for every kind
  // of miss, counting one failure against the name.
  Result<Identity> Authenticate(const Credentials& c);

  // The address lockout ("ip:" and the lower-cased address) in the same table, for the sign-in
  // form, failed bearer tokens and Basic credentials, and wrong enrolment tokens.
  void FailIP(std::string_view addr);
  bool BlockedIP(std::string_view addr);
  void SucceedIP(std::string_view addr);

  Lockout& lockout() { return *lockout_; }

 private:
  LocalStore& accounts_;
  std::unique_ptr<Lockout> lockout_;
};

// "user:" and the trimmed, lower-cased name; "ip:" and the lower-cased address.
std::string UserKey(std::string_view name);
std::string IPKey(std::string_view addr);

}  // namespace quillfern::auth
