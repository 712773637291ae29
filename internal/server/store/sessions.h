// Browser sessions of accounts in the session table. The cookie holds the token; the table holds
// only its SHA-256 digest. The tokens themselves are drawn by the sign-in package.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/account.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The session operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class AccountSessions {
 public:
  explicit AccountSessions(Store& s) : s_(s) {}

  // Stores a new session of lifetime for the account under the token's digest (the user agent
  // cut to 400 bytes) and returns its row. Error: "create session: <cause>".
  Result<model::Session> InsertSession(std::string_view token_digest, int64_t user_id,
                                       std::string_view user_agent, std::string_view ip,
                                       std::chrono::milliseconds lifetime);
  // The live session of token and its enabled account; nullopt for nobody. An expired row is
  // deleted on the way.
  Result<std::optional<model::SessionUser>> UserForSession(std::string_view token);
  // Moves last_seen_at to now when the given one is at least a minute old; failures ignored.
  void TouchSession(const model::Session& s);
  // The account's unexpired sessions, most recently seen first. Error: "sessions: <cause>".
  Result<std::vector<model::Session>> Sessions(int64_t user_id);
  // Deletes the session only when it belongs to user_id.
  Status RevokeSession(int64_t session_id, int64_t user_id);
  Status RevokeSessionByToken(std::string_view token);
  Status RevokeAllSessions(int64_t user_id);
  // Deletes every session whose expires_at is before now; returns how many went.
  Result<int64_t> PruneSessions();

 private:
  Store& s_;
};

// The digest under which a session or token text is stored: its SHA-256 as 64 lower-case
// hexadecimal digits.
std::string TokenDigest(std::string_view token);

}  // namespace quillfern::store
