// Sessions and personal access tokens over the store: the session and token texts are drawn
// here and only their digests stored; a token never acts above its owner's current role.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store.h"

namespace quillfern::auth {

// A new session of lifetime for the account. Errors: "generate session token: <cause>",
// "create session: <cause>".
Result<model::NewSession> CreateSession(store::Store& s, int64_t user_id,
                                        std::string_view user_agent, std::string_view ip,
                                        std::chrono::milliseconds lifetime);

// A new token. With an owner, the owner must be an enabled account and the role is capped at
// its current one. Errors: "a token needs a name, so it can be found and revoked later",
// "unknown role \"<r>\"", "generate token: <cause>", "create token: <cause>".
Result<model::NewToken> CreateAPIToken(store::Store& s, std::string_view name,
                                       std::string_view role, std::string_view created_by,
                                       std::optional<int64_t> user_id,
                                       std::optional<int64_t> expires_at);

// The effective role of a live token (never above its owner's current role; a stored role that
// is not one of the four acts as "viewer"), or nullopt when the token is not accepted; records
// its use at most once a minute. Never fails.
std::optional<std::string> TokenRole(store::Store& s, std::string_view token);

// An administrator revokes any token, an account its own; store::kNotFound otherwise (a caller
// that may not revoke a token cannot tell it from one that does not exist).
Status RevokeAPITokenAs(store::Store& s, int64_t id, std::optional<int64_t> caller_user_id,
                        bool is_admin);

}  // namespace quillfern::auth
