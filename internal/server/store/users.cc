// The accounts in app_user.
#include "internal/server/store/users.h"

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace quillfern::store {
namespace {

using model::User;

// The stored text of the administrator role, as the last-administrator guard counts it.
constexpr std::string_view kAdminRole = "admin";

// The sixteen columns of app_user in table order, as scanUser reads them.
constexpr std::string_view kUserColumns =
    "id, username, provider, subject, password_hash, display_name, email, role, enabled, theme, "
    "timezone, default_range, last_login_at, created_at, updated_at, managed";

// Columns are read by position, so the indexes 0 to 15 must follow kUserColumns exactly. A column
// added in the middle of that list shifts every index after it. last_login_at is read as an
// optional and may be NULL.
User scanUser(const sqlite::Stmt& s) {
  User u;
  u.id = s.Int(0);
  u.username = s.Text(1);
  u.provider = s.Text(2);
  u.subject = s.Text(3);
  u.password_hash = s.Text(4);
  u.display_name = s.Text(5);
  u.email = s.Text(6);
  u.role = s.Text(7);
  u.enabled = s.Get<bool>(8);
  u.theme = s.Text(9);
  u.timezone = s.Text(10);
  u.default_range = s.Text(11);
  u.last_login_at = s.Get<std::optional<int64_t>>(12);
  u.created_at = s.Int(13);
  u.updated_at = s.Int(14);
  u.managed = s.Get<bool>(15);
  return u;
}

// The first user row of sql, or nullopt.
template <class... A>
Result<std::optional<User>> queryUser(sqlite::Conn& c, std::string_view where, const A&... args) {
  // The where text becomes part of the statement itself, so it must be fixed text from the code.
  // Values from outside go through the placeholders and args, as in "id = ?" with the id bound.
  QF_ASSIGN_OR_RETURN(
      sqlite::Stmt s,
      c.Bound(fmt::format("SELECT {} FROM app_user WHERE {}", kUserColumns, where), args...));
  QF_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return std::nullopt;
  return scanUser(s);
}

// Refuses, with kLastAdmin, a change that would leave no enabled local administrator. Runs in
// the change's own transaction so two changes at once cannot each count on the other account.
Status ensureNotLastAdmin(sqlite::Tx& tx, int64_t id, bool stays_admin) {
  // stays_admin describes the account after the change. If it remains an enabled administrator,
  // the number of administrators cannot fall and no query is needed.
  if (stays_admin) return {};
  constexpr std::string_view kIsAdmin =
      "SELECT COUNT(*) FROM app_user WHERE id = ? AND role = 'admin' AND enabled = 1 AND "
      "provider = 'local'";
  constexpr std::string_view kOthers =
      "SELECT COUNT(*) FROM app_user WHERE id <> ? AND role = 'admin' AND enabled = 1 AND "
      "provider = 'local'";
  QF_ASSIGN_OR_RETURN(int64_t is_admin, tx.QueryValue<int64_t>(kIsAdmin, id));
  // An account that is not an enabled local administrator now, or an id that does not exist, takes
  // nothing away from the count, so the change may go ahead.
  if (is_admin == 0) return {};
  QF_ASSIGN_OR_RETURN(int64_t others, tx.QueryValue<int64_t>(kOthers, id));
  // With two enabled local administrators, removing the first finds one other and passes; removing
  // the second then finds none and is refused. Administrators from a directory do not count as
  // others.
  if (others == 0) return Fail(kLastAdmin);
  return {};
}

}  // namespace

Result<int64_t> Users::CountUsers() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "count users");
  return c->QueryValue<int64_t>("SELECT COUNT(*) FROM app_user");
}

Result<std::vector<User>> Users::ListUsers() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "list users");
  std::vector<User> users;
  // NOCASE lists "bob" before "Carol", where plain byte order would put the capital first. The id
  // settles ties, so the order is the same on each call.
  QF_TRY(c->Query(fmt::format("SELECT {} FROM app_user ORDER BY username COLLATE NOCASE, id",
                              kUserColumns),
                  [&](const sqlite::Stmt& s) { users.push_back(scanUser(s)); }),
         "list users");
  return users;
}

Result<std::optional<User>> Users::GetUser(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "get user");
  return queryUser(*c, "id = ?", id);
}

Result<std::optional<User>> Users::GetUserByUsername(std::string_view name) {
  // The name is trimmed before the lookup, so " alice " finds the account "alice".
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "get user");
  // The column's NOCASE collation makes the comparison case-blind.
  return queryUser(*c, "username = ?", text::TrimASCII(name));
}

Result<std::optional<User>> Users::GetUserByProviderSubject(std::string_view provider,
                                                            std::string_view subject) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Reader(), "get user");
  // Both parts must match, since the same subject may occur under different providers.
  return queryUser(*c, "provider = ? AND subject = ?", provider, subject);
}

Status Users::InsertUser(User& u) {
  // A single clock reading serves both timestamps, so a new account has created_at equal to
  // updated_at, in the row and in u alike.
  const int64_t now = s_.NowMS();
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "create user");
  Result<int64_t> id = c->Insert(
      "INSERT INTO app_user (username, provider, subject, password_hash, display_name, email, "
      "role, enabled, theme, timezone, default_range, created_at, updated_at, managed) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      u.username, u.provider, u.subject, u.password_hash, u.display_name, u.email, u.role,
      u.enabled, u.theme, u.timezone, u.default_range, now, now, u.managed);
  if (!id) {
    // SQLite reports a duplicate through the words "UNIQUE constraint failed" in its message, and
    // that text is what tells a taken name from other failures, which are passed on wrapped.
    if (id.error().text().find("UNIQUE") != std::string::npos) {
      return Fail(fmt::format("there is already an account called {}", Quote(u.username)));
    }
    return Fail(std::move(id).error().Wrap("create user"));
  }
  // u is changed only after the insert has succeeded, so after a failure the caller still holds
  // the record as it was.
  u.id = *id;
  u.created_at = now;
  u.updated_at = now;
  // The INSERT does not write last_login_at, so a value the caller had in u is cleared.
  u.last_login_at.reset();
  return {};
}

Status Users::SetPasswordHash(int64_t id, std::string_view hash) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "set password");
  // The provider test keeps a hash off an account that stopped being local meanwhile.
  QF_TRY(c->Exec("UPDATE app_user SET password_hash = ?, updated_at = ? "
                 "WHERE id = ? AND provider = 'local'",
                 hash, s_.NowMS(), id),
         "set password");
  // An unknown id or an account that is not local changes no row and still returns success; the
  // caller cannot tell from the status whether a hash was stored.
  return {};
}

Status Users::ReplacePasswordHash(int64_t id, std::string_view hash) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "upgrade password hash");
  // Unlike SetPasswordHash this leaves updated_at alone, so replacing the hash does not show as a
  // change to the account.
  QF_TRY(c->Exec("UPDATE app_user SET password_hash = ? WHERE id = ? AND provider = 'local'", hash,
                 id),
         "upgrade password hash");
  return {};
}

Result<std::optional<User>> Users::FindLocalUser(std::string_view name) {
  QF_ASSIGN_OR_RETURN(std::optional<User> u, GetUserByUsername(name));
  // An account of that name from a directory is reported as absent, just like a name that does not
  // exist.
  if (!u || !u->Local()) return std::nullopt;
  return u;
}

Status Users::UpdateUser(const User& u) {
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    // The guard must run before the UPDATE. It reads the account's present state, and after a
    // demotion it would no longer see an administrator and would let the change pass.
    QF_TRY(ensureNotLastAdmin(tx, u.id, u.role == kAdminRole && u.enabled));
    QF_TRY(tx.Exec("UPDATE app_user SET display_name = ?, email = ?, role = ?, enabled = ?, "
                   "managed = ?, updated_at = ? WHERE id = ?",
                   u.display_name, u.email, u.role, u.enabled, u.managed, s_.NowMS(), u.id),
           "update user");
    // Disabling deletes the sessions in the same transaction, so an account is not left disabled
    // with its sessions still stored.
    if (!u.enabled) {
      QF_TRY(tx.Exec("DELETE FROM session WHERE user_id = ?", u.id), "update user");
    }
    return {};
  });
}

Status Users::DeleteUser(int64_t id) {
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    // A deleted account cannot stay an administrator, hence false: the guard has to look at the
    // stored rows.
    QF_TRY(ensureNotLastAdmin(tx, id, false));
    QF_TRY(tx.Exec("DELETE FROM app_user WHERE id = ?", id), "delete user");
    return {};
  });
}

Status Users::RecordLogin(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "record login");
  // updated_at stays as it is, because a login is not a change to the account.
  QF_TRY(c->Exec("UPDATE app_user SET last_login_at = ? WHERE id = ?", s_.NowMS(), id),
         "record login");
  return {};
}

Status Users::RefreshDirectoryUser(const User& u) {
  // This tests the record the caller passed in, while the WHERE clause below tests the stored
  // provider. The role may change here without the last-administrator guard, since that guard
  // counts local accounts only.
  if (u.Local()) return Fail("this is a local account");
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "refresh user");
  // Never touches a local account, whatever the record says.
  QF_TRY(c->Exec("UPDATE app_user SET display_name = ?, email = ?, role = ?, username = ?, "
                 "updated_at = ? WHERE id = ? AND provider <> 'local'",
                 u.display_name, u.email, u.role, u.username, s_.NowMS(), u.id),
         "refresh user");
  return {};
}

Status Users::UpdateProfile(int64_t id, const model::Profile& p) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, s_.Writer(), "update profile");
  // An empty theme is stored as "system"; the other fields are written as given, even when empty.
  // Role and enabled are not part of a profile, so no administrator can be lost here.
  QF_TRY(c->Exec("UPDATE app_user SET display_name = ?, email = ?, theme = ?, timezone = ?, "
                 "default_range = ?, updated_at = ? WHERE id = ?",
                 p.display_name, p.email, p.theme.empty() ? "system" : p.theme, p.timezone,
                 p.default_range, s_.NowMS(), id),
         "update profile");
  return {};
}

}  // namespace quillfern::store
