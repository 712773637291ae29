// Personal access tokens in api_token. Only the token's digest and a six-character hint are
// stored; a token never acts above its owner's current role.
#include <fmt/format.h>

#include "internal/server/auth/roles.h"
#include "internal/server/auth/token.h"
#include "internal/server/store/store.h"

namespace quillfern::store {
namespace {

// The last use is written at most this often.
constexpr int64_t kUseEveryMS = 60000;

constexpr std::string_view kTokenColumns =
    "id, name, hint, role, user_id, created_at, created_by, expires_at, last_used_at, revoked_at";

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

Result<NewToken> Store::CreateAPIToken(std::string_view name, std::string_view role,
                                       std::string_view created_by, std::optional<int64_t> user_id,
                                       std::optional<int64_t> expires_at) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail("a token needs a name, so it can be found and revoked later");
  if (!auth::ValidRole(role)) return Fail(fmt::format("unknown role {}", Quote(role)));
  QF_ASSIGN_OR_RETURN(auth::APITokenText text, auth::NewAPIToken(), "");

  NewToken out;
  APIToken& t = out.record;
  t.name = std::string(trimmed);
  t.hint = text.hint;
  t.role = std::string(role);
  t.user_id = user_id;
  t.created_at = NowMS();
  t.created_by = std::string(created_by);
  t.expires_at = expires_at;

  QF_TRY(
      withWriteTx([&](sqlite::Tx& tx) -> Status {
        if (user_id) {
          // The owner as it is now: it must be able to sign in, and the token cannot
          // outrank it.
          Result<std::tuple<std::string, bool>> owner = tx.QueryRow<std::string, bool>(
              "SELECT role, enabled FROM app_user WHERE id = ?", *user_id);
          if (!owner) {
            if (owner.error().Is(sqlite::kNoRows)) return Fail("no such account");
            return Fail(std::move(owner).error());
          }
          auto& [owner_role, enabled] = *owner;
          if (!enabled) return Fail("the account is disabled");
          if (!auth::ValidRole(owner_role)) {
            return Fail(fmt::format("the account has the unknown role {}", Quote(owner_role)));
          }
          t.role = std::string(auth::LowerRole(t.role, owner_role));
        }
        QF_ASSIGN_OR_RETURN(
            t.id,
            tx.Insert("INSERT INTO api_token (name, token_hash, hint, role, user_id, created_at, "
                      "created_by, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      t.name, text.digest, t.hint, t.role, t.user_id, t.created_at, t.created_by,
                      t.expires_at),
            "");
        return {};
      }),
      "create token");
  out.token = std::move(text.token);
  return out;
}

Result<std::vector<APIToken>> Store::ListAPITokens() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "list tokens");
  std::vector<APIToken> out;
  QF_TRY(c->Query(fmt::format("SELECT {} FROM api_token ORDER BY created_at DESC, id DESC",
                              kTokenColumns),
                  [&](const sqlite::Stmt& s) { out.push_back(scanToken(s)); }),
         "list tokens");
  return out;
}

std::optional<std::string> Store::TokenRole(std::string_view token) {
  struct Row {
    APIToken t;
    bool owner_found = false;
    std::string owner_role;
    bool owner_enabled = false;
  };
  std::optional<Row> row;
  {
    Result<sqlite::Pool::Lease> c = reader();
    if (!c) return std::nullopt;
    Status st = (*c)->Query(
        "SELECT t.id, t.name, t.hint, t.role, t.user_id, t.created_at, t.created_by, "
        "t.expires_at, t.last_used_at, t.revoked_at, u.id IS NOT NULL, u.role, u.enabled "
        "FROM api_token t LEFT JOIN app_user u ON u.id = t.user_id WHERE t.token_hash = ?",
        [&](const sqlite::Stmt& s) {
          row = Row{scanToken(s), s.Get<bool>(10), s.Text(11), s.Get<bool>(12)};
        },
        auth::HashToken(token));
    if (!st) return std::nullopt;
  }
  if (!row) return std::nullopt;
  const int64_t now = NowMS();
  const APIToken& t = row->t;
  if (!t.Live(now)) return std::nullopt;

  std::string role = auth::ValidRole(t.role) ? t.role : std::string(auth::kViewer);
  if (t.user_id) {
    // Demoting or disabling the owner acts on its tokens at once; deleting it deletes them.
    if (!row->owner_found || !row->owner_enabled) return std::nullopt;
    role = std::string(auth::LowerRole(role, row->owner_role));
  }

  if (!t.last_used_at || now - *t.last_used_at > kUseEveryMS) {
    if (Result<sqlite::Pool::Lease> w = writer(); w) {
      (void)(*w)->Exec("UPDATE api_token SET last_used_at = ? WHERE id = ?", now, t.id);
    }
  }
  return role;
}

Status Store::RevokeAPIToken(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "revoke token");
  QF_TRY(c->Exec("UPDATE api_token SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", NowMS(),
                 id),
         "revoke token");
  return {};
}

Status Store::RevokeAPITokenAs(int64_t id, std::optional<int64_t> caller_user_id, bool is_admin) {
  std::optional<int64_t> owner;
  {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "revoke token");
    Result<std::optional<int64_t>> r =
        c->QueryValue<std::optional<int64_t>>("SELECT user_id FROM api_token WHERE id = ?", id);
    if (!r) {
      if (r.error().Is(sqlite::kNoRows)) return Fail(kNotFound);
      return Fail(std::move(r).error().Wrap("revoke token"));
    }
    owner = *r;
  }
  // A caller that may not revoke the token cannot tell it from one that does not exist.
  if (!is_admin && !(caller_user_id && owner && *owner == *caller_user_id)) {
    return Fail(kNotFound);
  }
  return RevokeAPIToken(id);
}

}  // namespace quillfern::store
