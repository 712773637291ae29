// Account administration: the users page with its forms (create, role, password reset,
// delete), the account list for administrators and "/api/v1/me", which tells any caller who
// the server takes it for.
#include "internal/server/api/users_pages.h"

#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/pages.h"
#include "internal/server/api/signin.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/users.h"

namespace quillfern::api {
namespace {

// Each form handler ends in a redirect here, so this must stay the path of the page's GET pattern
// below.
constexpr std::string_view kUsersPage = "/settings/users";

}  // namespace

// A rejected pattern or role is not reported here: Routes keeps the first failure, and whoever
// builds the routes reads it afterwards. The form posts take the larger kFormBody limit, the reads
// kNoBody.
void UserRoutes::Register(Routes& routes) {
  routes.Guarded("GET /settings/users", auth::kAdmin, kNoBody,
                 member(this, &UserRoutes::handleUserList));
  routes.Guarded("POST /settings/users", auth::kAdmin, kFormBody,
                 member(this, &UserRoutes::handleCreateUserWeb));
  routes.Guarded("POST /settings/users/{id}", auth::kAdmin, kFormBody,
                 member(this, &UserRoutes::handleUpdateUserWeb));
  routes.Guarded("POST /settings/users/{id}/password", auth::kAdmin, kFormBody,
                 member(this, &UserRoutes::handleResetPasswordWeb));
  routes.Guarded("POST /settings/users/{id}/delete", auth::kAdmin, kFormBody,
                 member(this, &UserRoutes::handleDeleteUserWeb));
  routes.Guarded("GET /api/v1/users", auth::kAdmin, kNoBody,
                 member(this, &UserRoutes::handleListUsersAPI));
  routes.Guarded("GET /api/v1/me", auth::kViewer, kNoBody, member(this, &UserRoutes::handleMe));
}

// Gives every failure the same error, so the form handlers can answer each of them with a plain
// 404.
Result<model::User> UserRoutes::userFromPath(const http::Request& r) {
  const Error missing("no such account");
  Result<int64_t> id = pathID(r, "id");
  if (!id) return Fail(missing);
  Result<std::optional<model::User>> u = store::Users(web_.store).GetUser(*id);
  // Two layers are tested in order: !u is a failed read, !*u a read that found no row. The inner
  // test is valid only once the outer one has passed.
  if (!u || !*u) return Fail(missing);
  return std::move(**u);
}

void UserRoutes::handleUserList(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::User>> users = store::Users(web_.store).ListUsers();
  if (!users) return serverError(w, r, "list users", users.error());
  UsersData d;
  d.users = std::move(*users);
  d.roles = roleOptions();
  // The form handlers hand their outcome over in the query, for example "?notice=Saved.", and the
  // page shows it on the next GET.
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  // Without a viewer, me and break_glass keep their defaults. For the console credential the name
  // is "console admin", which is no account's row.
  if (const Viewer* v = viewerOf(r)) {
    d.me = v->name();
    d.break_glass = v->break_glass;
  }
  web_.pages.renderPageFor(w, r, "Users", "users", "users_content", d);
}

void UserRoutes::handleCreateUserWeb(http::ResponseWriter& w, http::Request& r) {
  model::User u;
  u.username = std::string(r.FormValue("username"));  // CreateUser trims it
  u.display_name = std::string(text::TrimASCII(r.FormValue("display_name")));
  u.email = std::string(text::TrimASCII(r.FormValue("email")));
  u.role = std::string(r.FormValue("role"));
  // Any non-empty value counts here, so "managed=on" sets it; the update form below compares with
  // "1" instead.
  u.managed = !r.FormValue("managed").empty();
  u.enabled = true;
  u.provider = "local";
  // The password travels beside u and is not put in a field here. A refusal goes back as text in
  // "err", before any audit entry is written.
  if (Status st = auth::CreateUser(web_.store, u, r.FormValue("password")); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  // CreateUser has trimmed u.username in place by now, so " bob " is recorded as "bob as editor".
  web_.audit.audit(r, "user.created", "", u.username + " as " + u.role);
  redirectWithNotice(w, r, kUsersPage, "Created " + u.username + ".");
}

// Reads the account, overwrites the five editable fields and writes it back. Id, username and
// provider come from the stored row, so the form cannot change them. A field left out of the form
// is not kept: without "enabled=1" the account is saved as disabled.
void UserRoutes::handleUpdateUserWeb(http::ResponseWriter& w, http::Request& r) {
  Result<model::User> u = userFromPath(r);
  if (!u) return http::NotFound(w, r);
  // Copied before the form overwrites u->role, as the audit entry needs both values.
  const std::string old_role = u->role;
  u->display_name = std::string(text::TrimASCII(r.FormValue("display_name")));
  u->email = std::string(text::TrimASCII(r.FormValue("email")));
  u->role = std::string(r.FormValue("role"));
  u->enabled = r.FormValue("enabled") == "1";
  u->managed = r.FormValue("managed") == "1";
  if (Status st = auth::UpdateUser(web_.store, *u); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  // Only a role change is audited. The username goes into the old value, for example "kiosk:
  // viewer" to "operator".
  if (u->role != old_role) {
    web_.audit.audit(r, "user.role_changed", u->username + ": " + old_role, u->role);
  }
  redirectWithNotice(w, r, kUsersPage, "Saved.");
}

void UserRoutes::handleResetPasswordWeb(http::ResponseWriter& w, http::Request& r) {
  Result<model::User> u = userFromPath(r);
  if (!u) return http::NotFound(w, r);
  // The password is stored before the sessions are touched, so a refused password returns here and
  // leaves the user signed in.
  if (Status st = auth::SetPassword(web_.store, u->id, r.FormValue("password")); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  (void)store::AccountSessions(web_.store).RevokeAllSessions(u->id);
  // The entry names the account only; the password itself is not recorded.
  web_.audit.audit(r, "user.password_reset", "", u->username);
  redirectWithNotice(w, r, kUsersPage,
                     "Password changed for " + u->username + ", and their sessions were ended.");
}

void UserRoutes::handleDeleteUserWeb(http::ResponseWriter& w, http::Request& r) {
  // Reading the account first gives the 404 for an unknown id and keeps the username for the audit
  // entry and the notice after the row is gone.
  Result<model::User> u = userFromPath(r);
  if (!u) return http::NotFound(w, r);
  if (Status st = store::Users(web_.store).DeleteUser(u->id); !st) {
    return redirectWithError(w, r, kUsersPage, st.error().text());
  }
  // The name stands as the old value with an empty new one, the reverse of "user.created".
  web_.audit.audit(r, "user.deleted", u->username, "");
  redirectWithNotice(w, r, kUsersPage, "Deleted " + u->username + ".");
}

void UserRoutes::handleListUsersAPI(http::ResponseWriter& w, http::Request& r) {
  Result<std::vector<model::User>> users = store::Users(web_.store).ListUsers();
  if (!users) return serverError(w, r, "list users", users.error());
  // No account at all answers null, as an empty list always has.
  if (users->empty()) return writeJSON(w, 200, [](json::Writer& jw) { jw.Null(); });
  writeJSON(w, 200, *users);
}

void UserRoutes::handleMe(http::ResponseWriter& w, http::Request& r) {
  const Viewer* v = viewerOf(r);
  if (v == nullptr) return writeError(w, 401, kAuthRequiredMessage);  // the guard puts one on
  // True only for an account session. The console credential and a token have no user, so the
  // three account keys are left out for them rather than sent empty.
  const bool account = v->user && v->session;
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();  // keys in alphabetical order
    jw.Key("break_glass").Bool(v->break_glass);
    // These keys sort between "break_glass" and "role", so the order holds with or without them. A
    // new key must go in at its alphabetical place.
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
