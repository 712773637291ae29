// Personal access tokens in api_token. Only the token's digest and a six-character hint are
// stored. The token texts and the role rules belong to the sign-in package; the store applies
// the owner's rule inside the transaction that inserts the token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The owner of a new token as the inserting transaction reads it.
struct OwnerState {
  std::string role;
  bool enabled = false;
};
// Decides the role a new token gets from its owner's state, or refuses the token.
using OwnerRule = std::function<Result<std::string>(const OwnerState& owner)>;

// A stored token with its owner as one read finds them, for deciding what the token may do.
struct TokenGrant {
  model::APIToken token;
  bool owner_found = false;  // the token has an owner and that account exists
  std::string owner_role;
  bool owner_enabled = false;
};

// The token operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Tokens {
 public:
  explicit Tokens(Store& s) : s_(s) {}

  // Stores t under digest with created_at now. With an owner, the owner's row is read in the
  // same transaction ("no such account" when it is gone) and rule decides the token's role from
  // it (its refusal is returned), so a change of the owner cannot slip in between. Returns the
  // stored row. Error: "create token: <cause>".
  Result<model::APIToken> InsertAPIToken(model::APIToken t, std::string_view digest,
                                         const OwnerRule& rule);
  // Every token of every owner, newest first. Error: "list tokens: <cause>".
  Result<std::vector<model::APIToken>> ListAPITokens();
  // The token whose digest is TokenDigest(token), with its owner; nullopt when none.
  Result<std::optional<TokenGrant>> LookupToken(std::string_view token);
  // Records a use of the token now; failures are ignored.
  void MarkTokenUsed(int64_t id);
  // Marks the token revoked; an unknown or already revoked id changes nothing.
  Status RevokeAPIToken(int64_t id);
  // The owner of the token (nullopt for an ownerless one); kNotFound for an unknown id. Error:
  // "revoke token: <cause>".
  Result<std::optional<int64_t>> TokenOwnerID(int64_t id);

 private:
  Store& s_;
};

}  // namespace quillfern::store
