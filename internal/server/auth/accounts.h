// The account rules over the store: the password rules and hashing of new and changed
// passwords, the role check, the profile's values, and the store's accounts as the local
// sign-in's account source. The store keeps what these decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/auth/local.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store.h"

namespace quillfern::auth {

// Trims the username, defaults the provider to "local", hashes a local password (refusing one
// for any other provider), defaults a blank theme to "system" and inserts the row; fills in id,
// times, hash and the trimmed name. Errors: "a username is required", "unknown role \"<r>\"",
// the password rules, "an account from an external provider cannot have a local password",
// "there is already an account called \"<name>\"", "create user: <cause>".
Status CreateUser(store::Store& s, model::User& u, std::string_view password);
// The owner's change: refused for a managed account, then SetPassword.
Status SetOwnPassword(store::Store& s, int64_t id, std::string_view password);
// An administrator's reset of a local account's password (sessions are left to the caller).
// Errors: "no such account", "<name> signs in through <provider>, so there is no password to
// change", the password rules.
Status SetPassword(store::Store& s, int64_t id, std::string_view password);
// A fresh DefaultParams hash of a password that just signed in; no rules, updated_at kept.
Status UpgradePasswordHash(store::Store& s, int64_t id, std::string_view password);
// Refuses a role that is not one of the four ("unknown role \"<r>\""), then stores the change
// (store::Users::UpdateUser, kLastAdmin included).
Status UpdateUser(store::Store& s, const model::User& u);
// Errors: "theme must be system, light or dark, got \"<t>\"", "\"<zone>\" is not a timezone this
// server knows", then the store's.
Status UpdateProfile(store::Store& s, int64_t id, const model::Profile& p);

// The password rules of new and reset passwords (never trimmed): at least 12 characters
// (code points, an invalid byte counting as one), at most 1024 bytes; then the hash.
Result<std::string> hashNewPassword(std::string_view password);

// The Store's accounts as a LocalStore. The store must outlive it.
class StoreAccounts final : public LocalStore {
 public:
  explicit StoreAccounts(store::Store& s) : store_(s) {}
  Result<std::optional<LocalAccount>> FindLocalUser(std::string_view name) override;
  Status UpgradeHash(int64_t id, std::string_view password) override;

 private:
  store::Store& store_;
};

}  // namespace quillfern::auth
