// Account administration: the users page with its forms (create, role, password reset,
// delete), the account list for administrators and "/api/v1/me", which tells any caller who
// the server takes it for.
#include <utility>

#include "internal/server/api/conventions.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/pages.h"
#include "internal/server/api/records.h"
#include "internal/server/api/signin.h"
#include "internal/server/api/text.h"

namespace quillfern::api {
namespace {

constexpr std::string_view kUsersPage = "/settings/users";

}  // namespace

Result<store::User> Handler::userFromPath(const http::Request& r) {
  const Error missing("no such account");
  Result<int64_t> id = pathID(r, "id");
  if (!id) return Fail(missing);
  Result<std::optional<store::User>> u = store_.GetUser(*id);
  if (!u || !*u) return Fail(missing);
  return std::move(**u);
}

void Handler::handleUserList(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<store::User>> users = store_.ListUsers();
  if (!users) return http::PlainError(w, 500, "db error");
  usersData d;
  d.users = std::move(*users);
  d.roles = roleOptions();
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  if (const viewer* v = viewerOf(r)) {
    d.me = v->name();
    d.break_glass = v->break_glass;
  }
  renderPageFor(w, r, "Users", "users", "users_content", d);
}

void Handler::handleCreateUserWeb(http::ResponseWriter& w, http::Request& r) {
  store::User u;
  u.username = std::string(r.FormValue("username"));  // the store trims it
  u.display_name = std::string(trimSpace(r.FormValue("display_name")));
  u.email = std::string(trimSpace(r.FormValue("email")));
  u.role = std::string(r.FormValue("role"));
  u.managed = !r.FormValue("managed").empty();
  u.enabled = true;
  u.provider = "local";
  if (Status st = store_.CreateUser(u, r.FormValue("password")); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  audit(r, "user.created", "", u.username + " as " + u.role);
  redirectWithNotice(w, r, kUsersPage, "Created " + u.username + ".");
}

void Handler::handleUpdateUserWeb(http::ResponseWriter& w, http::Request& r) {
  Result<store::User> u = userFromPath(r);
  if (!u) return http::NotFound(w, r);
  const std::string old_role = u->role;
  u->display_name = std::string(trimSpace(r.FormValue("display_name")));
  u->email = std::string(trimSpace(r.FormValue("email")));
  u->role = std::string(r.FormValue("role"));
  u->enabled = r.FormValue("enabled") == "1";
  u->managed = r.FormValue("managed") == "1";
  if (Status st = store_.UpdateUser(*u); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  if (u->role != old_role) {
    audit(r, "user.role_changed", u->username + ": " + old_role, u->role);
  }
  redirectWithNotice(w, r, kUsersPage, "Saved.");
}

void Handler::handleResetPasswordWeb(http::ResponseWriter& w, http::Request& r) {
  Result<store::User> u = userFromPath(r);
  if (!u) return http::NotFound(w, r);
  if (Status st = store_.SetPassword(u->id, r.FormValue("password")); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  (void)store_.RevokeAllSessions(u->id);
  audit(r, "user.password_reset", "", u->username);
  redirectWithNotice(w, r, kUsersPage,
                     "Password changed for " + u->username + ", and their sessions were ended.");
}

void Handler::handleDeleteUserWeb(http::ResponseWriter& w, http::Request& r) {
  Result<store::User> u = userFromPath(r);
  if (!u) return http::NotFound(w, r);
  if (Status st = store_.DeleteUser(u->id); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  audit(r, "user.deleted", u->username, "");
  redirectWithNotice(w, r, kUsersPage, "Deleted " + u->username + ".");
}

void Handler::handleListUsersAPI(http::ResponseWriter& w, http::Request&) {
  Result<std::vector<store::User>> users = store_.ListUsers();
  if (!users) return writeError(w, 500, "db error");
  // No account at all answers null, as an empty list always has.
  if (users->empty()) return writeJSON(w, 200, [](json::Writer& jw) { jw.Null(); });
  writeJSON(w, 200, *users);
}

void Handler::handleMe(http::ResponseWriter& w, http::Request& r) {
  const viewer* v = viewerOf(r);
  if (v == nullptr) return writeError(w, 401, kAuthRequiredMessage);  // the guard puts one on
  const bool account = v->user && v->session;
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();  // keys in alphabetical order
    jw.Key("break_glass").Bool(v->break_glass);
    if (account) {
      jw.Key("display_name").String(v->user->display_name);
      jw.Key("email").String(v->user->email);
      jw.Key("provider").String(v->user->provider);
    }
    jw.Key("role").String(v->role());
    jw.Key("username").String(v->name());
    jw.EndObject();
  });
}

}  // namespace quillfern::api
