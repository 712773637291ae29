// Accounts in app_user: reads, creation with the password rules, changes guarded so the last
// enabled local administrator is never lost, directory refreshes and profiles.
#define USE_OS_TZDB 1  // Debian's date-tz reads the system zone database
#include <date/tz.h>
#include <fmt/format.h>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/auth/password.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/store.h"

namespace quillfern::store {
namespace {

// The sixteen columns of app_user in table order, as scanUser reads them.
constexpr std::string_view kUserColumns =
    "id, username, provider, subject, password_hash, display_name, email, role, enabled, theme, "
    "timezone, default_range, last_login_at, created_at, updated_at, managed";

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
  QF_ASSIGN_OR_RETURN(
      sqlite::Stmt s,
      c.Bound(fmt::format("SELECT {} FROM app_user WHERE {}", kUserColumns, where), args...), "");
  QF_ASSIGN_OR_RETURN(bool row, s.Step(), "");
  if (!row) return std::nullopt;
  return scanUser(s);
}

// Unicode code points as a decoder counts them: each invalid byte counts as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    size_t len = text::DecodeRune(s.substr(i), &cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

// The password rules of new and reset passwords (never trimmed), then the hash.
Result<std::string> hashNewPassword(std::string_view password) {
  if (codePoints(password) < 12) {
    return Fail(
        "a password needs at least 12 characters \u2014 length is what matters, so a memorable "
        "phrase beats a short cryptic one");
  }
  if (password.size() > 1024) return Fail("that password is longer than 1024 bytes");
  return auth::HashPassword(password, auth::DefaultParams());
}

Status checkRole(std::string_view role) {
  if (!auth::ValidRole(role)) return Fail(fmt::format("unknown role {}", Quote(role)));
  return {};
}

// Refuses, with kLastAdmin, a change that would leave no enabled local administrator. Runs in
// the change's own transaction so two changes at once cannot each count on the other account.
Status ensureNotLastAdmin(sqlite::Tx& tx, int64_t id, bool stays_admin) {
  if (stays_admin) return {};
  constexpr std::string_view kIsAdmin =
      "SELECT COUNT(*) FROM app_user WHERE id = ? AND role = 'admin' AND enabled = 1 AND "
      "provider = 'local'";
  constexpr std::string_view kOthers =
      "SELECT COUNT(*) FROM app_user WHERE id <> ? AND role = 'admin' AND enabled = 1 AND "
      "provider = 'local'";
  QF_ASSIGN_OR_RETURN(int64_t is_admin, tx.QueryValue<int64_t>(kIsAdmin, id), "");
  if (is_admin == 0) return {};
  QF_ASSIGN_OR_RETURN(int64_t others, tx.QueryValue<int64_t>(kOthers, id), "");
  if (others == 0) return Fail(kLastAdmin);
  return {};
}

bool knownTimezone(const std::string& name) {
  if (name.empty() || name == "UTC") return true;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

}  // namespace

Result<int64_t> Store::CountUsers() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "count users");
  return c->QueryValue<int64_t>("SELECT COUNT(*) FROM app_user");
}

Result<std::vector<User>> Store::ListUsers() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "list users");
  std::vector<User> users;
  QF_TRY(c->Query(fmt::format("SELECT {} FROM app_user ORDER BY username COLLATE NOCASE, id",
                              kUserColumns),
                  [&](const sqlite::Stmt& s) { users.push_back(scanUser(s)); }),
         "list users");
  return users;
}

Result<std::optional<User>> Store::GetUser(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "get user");
  return queryUser(*c, "id = ?", id);
}

Result<std::optional<User>> Store::GetUserByUsername(std::string_view name) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "get user");
  // The column's NOCASE collation makes the comparison case-blind.
  return queryUser(*c, "username = ?", TrimSpace(name));
}

Result<std::optional<User>> Store::GetUserByProviderSubject(std::string_view provider,
                                                            std::string_view subject) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, reader(), "get user");
  return queryUser(*c, "provider = ? AND subject = ?", provider, subject);
}

Status Store::CreateUser(User& u, std::string_view password) {
  u.username = std::string(TrimSpace(u.username));
  if (u.username.empty()) return Fail("a username is required");
  QF_TRY(checkRole(u.role), "");
  if (u.provider.empty()) u.provider = "local";
  std::string hash;
  if (u.Local()) {
    QF_ASSIGN_OR_RETURN(hash, hashNewPassword(password), "");
  } else if (!password.empty()) {
    return Fail("an account from an external provider cannot have a local password");
  }
  const std::string theme = TrimSpace(u.theme).empty() ? "system" : u.theme;
  const int64_t now = NowMS();

  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "create user");
  Result<int64_t> id = c->Insert(
      "INSERT INTO app_user (username, provider, subject, password_hash, display_name, email, "
      "role, enabled, theme, timezone, default_range, created_at, updated_at, managed) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      u.username, u.provider, u.subject, hash, u.display_name, u.email, u.role, u.enabled, theme,
      u.timezone, u.default_range, now, now, u.managed);
  if (!id) {
    if (id.error().text().find("UNIQUE") != std::string::npos) {
      return Fail(fmt::format("there is already an account called {}", Quote(u.username)));
    }
    return Fail(std::move(id).error().Wrap("create user"));
  }
  u.id = *id;
  u.password_hash = std::move(hash);
  u.theme = theme;
  u.created_at = now;
  u.updated_at = now;
  u.last_login_at.reset();
  return {};
}

Status Store::SetOwnPassword(int64_t id, std::string_view password) {
  Result<std::optional<User>> u = GetUser(id);
  if (!u || !*u) return Fail("no such account");
  if ((*u)->managed) {
    return Fail(fmt::format(
        "{} is a managed account: its password is set by an administrator, not from here",
        (*u)->username));
  }
  return SetPassword(id, password);
}

Status Store::SetPassword(int64_t id, std::string_view password) {
  Result<std::optional<User>> u = GetUser(id);
  if (!u || !*u) return Fail("no such account");
  if (!(*u)->Local()) {
    return Fail(fmt::format("{} signs in through {}, so there is no password to change",
                            (*u)->username, (*u)->provider));
  }
  QF_ASSIGN_OR_RETURN(std::string hash, hashNewPassword(password), "");
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "set password");
  // The provider test keeps a hash off an account that stopped being local meanwhile.
  QF_TRY(c->Exec("UPDATE app_user SET password_hash = ?, updated_at = ? "
                 "WHERE id = ? AND provider = 'local'",
                 hash, NowMS(), id),
         "set password");
  return {};
}

Status Store::UpgradePasswordHash(int64_t id, std::string_view password) {
  QF_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(password, auth::DefaultParams()),
                      "upgrade password hash");
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "upgrade password hash");
  QF_TRY(c->Exec("UPDATE app_user SET password_hash = ? WHERE id = ? AND provider = 'local'", hash,
                 id),
         "upgrade password hash");
  return {};
}

Result<std::optional<User>> Store::FindLocalUser(std::string_view name) {
  QF_ASSIGN_OR_RETURN(std::optional<User> u, GetUserByUsername(name), "");
  if (!u || !u->Local()) return std::nullopt;
  return u;
}

Status Store::UpdateUser(const User& u) {
  QF_TRY(checkRole(u.role), "");
  return withWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(ensureNotLastAdmin(tx, u.id, u.role == auth::kAdmin && u.enabled), "");
    QF_TRY(tx.Exec("UPDATE app_user SET display_name = ?, email = ?, role = ?, enabled = ?, "
                   "managed = ?, updated_at = ? WHERE id = ?",
                   u.display_name, u.email, u.role, u.enabled, u.managed, NowMS(), u.id),
           "update user");
    if (!u.enabled) {
      QF_TRY(tx.Exec("DELETE FROM session WHERE user_id = ?", u.id), "update user");
    }
    return {};
  });
}

Status Store::DeleteUser(int64_t id) {
  return withWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(ensureNotLastAdmin(tx, id, false), "");
    QF_TRY(tx.Exec("DELETE FROM app_user WHERE id = ?", id), "delete user");
    return {};
  });
}

Status Store::RecordLogin(int64_t id) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "record login");
  QF_TRY(c->Exec("UPDATE app_user SET last_login_at = ? WHERE id = ?", NowMS(), id),
         "record login");
  return {};
}

Status Store::RefreshDirectoryUser(const User& u) {
  if (u.Local()) return Fail("this is a local account");
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "refresh user");
  // Never touches a local account, whatever the record says.
  QF_TRY(c->Exec("UPDATE app_user SET display_name = ?, email = ?, role = ?, username = ?, "
                 "updated_at = ? WHERE id = ? AND provider <> 'local'",
                 u.display_name, u.email, u.role, u.username, NowMS(), u.id),
         "refresh user");
  return {};
}

Status Store::UpdateProfile(int64_t id, const Profile& p) {
  if (p.theme != "" && p.theme != "system" && p.theme != "light" && p.theme != "dark") {
    return Fail(fmt::format("theme must be system, light or dark, got {}", Quote(p.theme)));
  }
  if (!knownTimezone(p.timezone)) {
    return Fail(fmt::format("{} is not a timezone this server knows", Quote(p.timezone)));
  }
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease c, writer(), "update profile");
  QF_TRY(c->Exec("UPDATE app_user SET display_name = ?, email = ?, theme = ?, timezone = ?, "
                 "default_range = ?, updated_at = ? WHERE id = ?",
                 p.display_name, p.email, p.theme.empty() ? "system" : p.theme, p.timezone,
                 p.default_range, NowMS(), id),
         "update profile");
  return {};
}

void WriteJSON(json::Writer& w, const User& u) {
  w.BeginObject();
  w.Key("id").Int(u.id);
  w.Key("username").String(u.username);
  w.Key("provider").String(u.provider);
  w.Key("display_name").String(u.display_name);
  w.Key("email").String(u.email);
  w.Key("role").String(u.role);
  w.Key("enabled").Bool(u.enabled);
  w.Key("theme").String(u.theme);
  w.Key("timezone").String(u.timezone);
  w.Key("default_range").String(u.default_range);
  w.Key("last_login_at");
  if (u.last_login_at) {
    w.Int(*u.last_login_at);
  } else {
    w.Null();
  }
  w.Key("created_at").Int(u.created_at);
  w.Key("updated_at").Int(u.updated_at);
  w.Key("managed").Bool(u.managed);
  w.EndObject();
}

}  // namespace quillfern::store
