// Sessions and personal access tokens over the store.
#include "internal/server/auth/credentials.h"

#include <fmt/format.h>

#include "internal/platform/text/text.h"
#include "internal/server/auth/roles.h"
#include "internal/server/auth/token.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/tokens.h"

namespace quillfern::auth {
namespace {

// The last use of a token is written at most this often.
constexpr int64_t kUseEveryMS = 60000;

}  // namespace

Result<model::NewSession> CreateSession(store::Store& s, int64_t user_id,
                                        std::string_view user_agent, std::string_view ip,
                                        std::chrono::milliseconds lifetime) {
  QF_ASSIGN_OR_RETURN(SessionToken t, NewSessionToken());
  QF_ASSIGN_OR_RETURN(model::Session row, store::AccountSessions(s).InsertSession(
                                              t.digest, user_id, user_agent, ip, lifetime));
  return model::NewSession{std::move(t.token), std::move(row)};
}

Result<model::NewToken> CreateAPIToken(store::Store& s, std::string_view name,
                                       std::string_view role, std::string_view created_by,
                                       std::optional<int64_t> user_id,
                                       std::optional<int64_t> expires_at) {
  const std::string_view trimmed = text::TrimASCII(name);
  if (trimmed.empty()) return Fail("a token needs a name, so it can be found and revoked later");
  if (!ValidRole(role)) return Fail(fmt::format("unknown role {}", Quote(role)));
  QF_ASSIGN_OR_RETURN(APITokenText text, NewAPIToken());

  model::APIToken t;
  t.name = std::string(trimmed);
  t.hint = text.hint;
  t.role = std::string(role);
  t.user_id = user_id;
  t.created_by = std::string(created_by);
  t.expires_at = expires_at;
  // The owner as it is now: it must be able to sign in, and the token cannot outrank it.
  const std::string requested(role);
  auto cap = [&requested](const store::OwnerState& owner) -> Result<std::string> {
    if (!owner.enabled) return Fail("the account is disabled");
    if (!ValidRole(owner.role)) {
      return Fail(fmt::format("the account has the unknown role {}", Quote(owner.role)));
    }
    return std::string(LowerRole(requested, owner.role));
  };
  QF_ASSIGN_OR_RETURN(model::APIToken stored,
                      store::Tokens(s).InsertAPIToken(std::move(t), text.digest, cap));
  return model::NewToken{std::move(text.token), std::move(stored)};
}

std::optional<std::string> TokenRole(store::Store& s, std::string_view token) {
  store::Tokens tokens(s);
  Result<std::optional<store::TokenGrant>> row = tokens.LookupToken(token);
  if (!row || !*row) return std::nullopt;
  const int64_t now = s.NowMS();
  const model::APIToken& t = (*row)->token;
  if (!t.Live(now)) return std::nullopt;

  std::string role = ValidRole(t.role) ? t.role : std::string(kViewer);
  if (t.user_id) {
    // Demoting or disabling the owner acts on its tokens at once; deleting it deletes them.
    if (!(*row)->owner_found || !(*row)->owner_enabled) return std::nullopt;
    role = std::string(LowerRole(role, (*row)->owner_role));
  }
  if (!t.last_used_at || now - *t.last_used_at > kUseEveryMS) tokens.MarkTokenUsed(t.id);
  return role;
}

Status RevokeAPITokenAs(store::Store& s, int64_t id, std::optional<int64_t> caller_user_id,
                        bool is_admin) {
  store::Tokens tokens(s);
  QF_ASSIGN_OR_RETURN(std::optional<int64_t> owner, tokens.TokenOwnerID(id));
  // A caller that may not revoke the token cannot tell it from one that does not exist.
  if (!is_admin && !(caller_user_id && owner && *owner == *caller_user_id)) {
    return Fail(store::kNotFound);
  }
  return tokens.RevokeAPIToken(id);
}

}  // namespace quillfern::auth
