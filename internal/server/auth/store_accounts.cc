// The Store's accounts as the local sign-in's LocalStore.
#include "internal/server/auth/local.h"
#include "internal/server/store/store.h"

namespace quillfern::auth {

Result<std::optional<LocalAccount>> StoreAccounts::FindLocalUser(std::string_view name) {
  QF_ASSIGN_OR_RETURN(std::optional<store::User> u, store_.FindLocalUser(name), "");
  // An unknown name is a success that holds nothing, so the caller can tell it from a Store
  // failure, which comes back as an error.
  if (!u) return std::nullopt;
  // The enabled flag is passed on, not tested here.
  return LocalAccount{
      .id = u->id,
      .password_hash = std::move(u->password_hash),
      .role = std::move(u->role),
      .display_name = std::move(u->display_name),
      .email = std::move(u->email),
      .enabled = u->enabled,
  };
}

Status StoreAccounts::UpgradeHash(int64_t id, std::string_view password) {
  return store_.UpgradePasswordHash(id, password);
}

}  // namespace quillfern::auth
