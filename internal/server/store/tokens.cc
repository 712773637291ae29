// Personal access tokens in api_token.
#include "internal/server/store/tokens.h"

#include <fmt/format.h>

#include "internal/server/store/sessions.h"

namespace quillfern::store {
namespace {

using model::APIToken;

// The order is a contract with scanToken, which reads by position. LookupToken spells out the same
// ten columns with a table prefix, so a column added here has to be added there and its owner
// columns, read at 10 to 12, moved along. The digest is not among them.
constexpr std::string_view kTokenColumns =
    "id, name, hint, role, user_id, created_at, created_by, expires_at, last_used_at, revoked_at";

// The four columns read as optional may be NULL: a NULL user_id is an ownerless token, a NULL
// revoked_at one that has not been revoked.
APIToken scanToken(const sqlite::Stmt& s) {
  APIToken t;
  t.id = s.Int(0);
  t.name = s.Text(1);
  t.hint = s.Text(2);
  t.role = s.Text(3);
  t.user_id = s.Get<std::optional<int64_t>>(4);
  t.created_at = s.Int(5);
  t.created_by = s.Text(6);
  t.expires_at = s.Get<std::optional<int64_t>>(7);
  t.last_used_at = s.Get<std::optional<int64_t>>(8);
  t.revoked_at = s.Get<std::optional<int64_t>>(9);
  return t;
}

}  // namespace

Result<APIToken> Tokens::InsertAPIToken(APIToken t, std::string_view digest,
                                        const OwnerRule& rule) {
  // Replaces whatever time the caller put in t.
  t.created_at = s_.NowMS();
  QF_TRY(s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    // Without an owner the rule is not consulted and the token keeps the role it came with.
    if (t.user_id) {
      Result<std::tuple<std::string, bool>> owner = tx.QueryRow<std::string, bool>(
          "SELECT role, enabled FROM app_user WHERE id = ?", *t.user_id);
      if (!owner) {
        if (owner.error().Is(sqlite::kNoRows)) return Fail("no such account");
        return Fail(std::move(owner).error());
      }
      auto& [owner_role, enabled] = *owner;
      // The rule's answer replaces the requested role. A refusal returns before the INSERT, so no
      // row is written.
      QF_ASSIGN_OR_RETURN(t.role, rule(OwnerState{std::move(owner_role), enabled}));
    }
    QF_ASSIGN_OR_RETURN(
        t.id, tx.Insert("INSERT INTO api_token (name, token_hash, hint, role, user_id, created_at, "
                        "created_by, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        t.name, digest, t.hint, t.role, t.user_id, t.created_at, t.created_by,
                        t.expires_at));
    return {};
  }),
         "create token");
  return t;
}

Result<std::vector<APIToken>> Tokens::ListAPITokens() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "list tokens");
  std::vector<APIToken> out;
  // The id settles the order of tokens created in the same millisecond.
  QF_TRY(c->Query(fmt::format("SELECT {} FROM api_token ORDER BY created_at DESC, id DESC",
                              kTokenColumns),
                  [&](const sqlite::Stmt& s) { out.push_back(scanToken(s)); }),
         "list tokens");
  return out;
}

Result<std::optional<TokenGrant>> Tokens::LookupToken(std::string_view token) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader());
  std::optional<TokenGrant> row;
  // The left join keeps ownerless tokens in the result. Revoked and expired rows come back too, so
  // the caller has to judge them.
  QF_TRY(c->Query(
      "SELECT t.id, t.name, t.hint, t.role, t.user_id, t.created_at, t.created_by, "
      "t.expires_at, t.last_used_at, t.revoked_at, u.id IS NOT NULL, u.role, u.enabled "
      "FROM api_token t LEFT JOIN app_user u ON u.id = t.user_id WHERE t.token_hash = ?",
      [&](const sqlite::Stmt& s) {
        row = TokenGrant{scanToken(s), s.Get<bool>(10), s.Text(11), s.Get<bool>(12)};
      },
      TokenDigest(token)));
  return row;
}

void Tokens::MarkTokenUsed(int64_t id) {
  // Having no writer is passed over just like a failed UPDATE, so recording the use cannot fail
  // the request that used the token.
  if (Result<sqlite::Pool::Lease> w = s_.Writer(); w) {
    (void)(*w)->Exec("UPDATE api_token SET last_used_at = ? WHERE id = ?", s_.NowMS(), id);
  }
}

Status Tokens::RevokeAPIToken(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "revoke token");
  // The NULL test keeps the time of the first revocation. Matching no row is still success.
  QF_TRY(c->Exec("UPDATE api_token SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                 s_.NowMS(), id),
         "revoke token");
  return {};
}

Result<std::optional<int64_t>> Tokens::TokenOwnerID(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "revoke token");
  Result<std::optional<int64_t>> r =
      c->QueryValue<std::optional<int64_t>>("SELECT user_id FROM api_token WHERE id = ?", id);
  // An error of kNoRows means there is no such token, whereas a row with a NULL user_id is a
  // success holding nullopt.
  if (!r) {
    if (r.error().Is(sqlite::kNoRows)) return Fail(kNotFound);
    return Fail(std::move(r).error().Wrap("revoke token"));
  }
  return *r;
}

}  // namespace quillfern::store
