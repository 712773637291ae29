// The accounts in app_user: reads, inserts, and changes guarded so that the last enabled local
// administrator is never lost. The account rules (password rules and hashing, roles, profile
// values) belong to the sign-in package, which calls these with what it decided.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// Demoting, disabling or deleting the last enabled local administrator.
inline constexpr Sentinel kLastAdmin{
    "this is the last local administrator; create another before changing this one"};

// The account operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Users {
 public:
  explicit Users(Store& s) : s_(s) {}

  Result<int64_t> CountUsers();
  // Every account, by username without regard to case. Error: "list users: <cause>".
  Result<std::vector<model::User>> ListUsers();
  // nullopt when no row matches.
  Result<std::optional<model::User>> GetUser(int64_t id);
  // The name trimmed (ASCII white space) and compared without regard to case.
  Result<std::optional<model::User>> GetUserByUsername(std::string_view name);
  // Both compared exactly.
  Result<std::optional<model::User>> GetUserByProviderSubject(std::string_view provider,
                                                              std::string_view subject);
  // The account of provider "local" called name; nullopt for none or another provider.
  Result<std::optional<model::User>> FindLocalUser(std::string_view name);

  // Inserts u as given, its password hash included, and fills in id and times. Errors: "there
  // is already an account called \"<name>\"", "create user: <cause>".
  Status InsertUser(model::User& u);
  // Stores a local account's new password hash with updated_at now; an account of another
  // provider keeps none. Error: "set password: <cause>".
  Status SetPasswordHash(int64_t id, std::string_view hash);
  // Replaces a local account's hash, updated_at kept (a rehash after sign-in). Error: "upgrade
  // password hash: <cause>".
  Status ReplacePasswordHash(int64_t id, std::string_view hash);
  // Writes display name, e-mail, role, enabled and managed; ends every session of an account
  // now disabled. kLastAdmin when the last enabled local administrator would be lost.
  Status UpdateUser(const model::User& u);
  // Deletes the account with its sessions and tokens; kLastAdmin as UpdateUser.
  Status DeleteUser(int64_t id);
  Status RecordLogin(int64_t id);
  // Writes display name, e-mail, role and username of a directory account; refused for a local
  // one ("this is a local account").
  Status RefreshDirectoryUser(const model::User& u);
  // Writes the profile as given, an empty theme as "system".
  Status UpdateProfile(int64_t id, const model::Profile& p);

 private:
  Store& s_;
};

}  // namespace quillfern::store
