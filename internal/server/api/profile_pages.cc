// The profile page: the caller's own details, password and sessions, and the personal access
// tokens. Every route needs only the "viewer" role and works on the caller's own account.
#include "internal/server/api/profile_pages.h"

#include <limits>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/guard.h"
#include "internal/server/api/pages.h"
#include "internal/server/api/signin.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/auth/roles.h"
#include "internal/server/auth/token.h"
#include "internal/server/store/sessions.h"
#include "internal/server/store/tokens.h"

namespace quillfern::api {
namespace {

constexpr std::string_view kProfilePage = "/profile";
constexpr int64_t kDayMS = 86'400'000;

struct BrowserMark {
  std::string_view mark;
  std::string_view name;
};
constexpr BrowserMark kBrowsers[] = {
    {"Firefox/", "Firefox"}, {"Edg/", "Edge"},  {"Chrome/", "Chrome"},
    {"Safari/", "Safari"},   {"curl/", "curl"},
};
struct SystemMark {
  std::string_view mark;
  std::string_view text;
};
// iPhones and iPads name themselves "like Mac OS X", so they are told apart before macOS.
constexpr SystemMark kSystems[] = {
    {"Windows", " on Windows"}, {"iPhone", " on iOS"},      {"iPad", " on iOS"},
    {"Mac OS", " on macOS"},    {"Android", " on Android"}, {"Linux", " on Linux"},
};

// The account of the request's caller, or nullptr for a caller that is not one (the console
// credential, a personal access token).
const model::User* accountOf(const http::Request& r) {
  const Viewer* v = viewerOf(r);
  return v != nullptr && v->user ? &*v->user : nullptr;
}

// The page data as the profile page shows it for the caller on r (its account's sessions, when
// it is one; every token); reads that fail show as empty lists.
ProfileData profileView(store::Store& s, http::Request& r) {
  ProfileData d;
  const Viewer* v = viewerOf(r);
  if (v != nullptr && v->user) {
    d.user = *v->user;
    if (Result<std::vector<model::Session>> sessions =
            store::AccountSessions(s).Sessions(v->user->id);
        sessions) {
      for (model::Session& row : *sessions) {
        SessionView sv;
        sv.current = v->session && v->session->id == row.id;
        sv.device = describeDevice(row.user_agent);
        sv.session = std::move(row);
        d.sessions.push_back(std::move(sv));
      }
    }
  }
  if (Result<std::vector<model::APIToken>> tokens = store::Tokens(s).ListAPITokens(); tokens) {
    d.tokens = std::move(*tokens);
  }
  d.roles = roleOptions();
  d.can_issue = v != nullptr && auth::Allows(v->role(), auth::kEditor);
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  return d;
}

// A 403 with message, as JSON for a JSON caller and as plain text otherwise.
void refuse(http::ResponseWriter& w, const http::Request& r, std::string_view message) {
  if (wantsJSON(r)) return writeError(w, 403, message);
  http::PlainError(w, 403, message);
}

}  // namespace

std::string describeDevice(std::string_view ua) {
  if (ua.empty()) return "unknown";
  std::string out = "a browser";
  for (const BrowserMark& b : kBrowsers) {
    if (ua.find(b.mark) != std::string_view::npos) {
      out = b.name;
      break;
    }
  }
  for (const SystemMark& s : kSystems) {
    if (ua.find(s.mark) != std::string_view::npos) {
      out += s.text;
      break;
    }
  }
  return out;
}

std::optional<int64_t> tokenExpiry(std::string_view expires_days, int64_t now_ms) {
  const int64_t days = atoiDefault(expires_days, 0);
  if (days <= 0) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (now_ms > 0 && days > (kMax - now_ms) / kDayMS) return kMax;
  return now_ms + days * kDayMS;
}

void ProfileRoutes::Register(Routes& routes) {
  routes.Guarded("GET /profile", auth::kViewer, kNoBody,
                 member(this, &ProfileRoutes::handleProfile));
  routes.Guarded("POST /profile", auth::kViewer, kFormBody,
                 member(this, &ProfileRoutes::handleSaveProfile));
  routes.Guarded("POST /profile/password", auth::kViewer, kFormBody,
                 member(this, &ProfileRoutes::handleChangeOwnPassword));
  routes.Guarded("POST /profile/sessions/{id}/revoke", auth::kViewer, kFormBody,
                 member(this, &ProfileRoutes::handleRevokeSession));
  routes.Guarded("POST /profile/tokens", auth::kViewer, kFormBody,
                 member(this, &ProfileRoutes::handleCreateToken));
  routes.Guarded("POST /profile/tokens/{id}/revoke", auth::kViewer, kFormBody,
                 member(this, &ProfileRoutes::handleRevokeToken));
}

void ProfileRoutes::noProfile(http::ResponseWriter& w, http::Request& r) {
  if (wantsJSON(r)) return http::PlainError(w, 403, kNoProfileJSON);
  redirectWithError(w, r, "/settings/users", kNoProfilePage);
}

void ProfileRoutes::handleProfile(http::ResponseWriter& w, http::Request& r) {
  if (accountOf(r) == nullptr) return noProfile(w, r);
  ProfileData d = profileView(web_.store, r);
  web_.pages.renderPageFor(w, r, "Profile", "settings", "profile_content", d);
}

void ProfileRoutes::handleSaveProfile(http::ResponseWriter& w, http::Request& r) {
  const model::User* u = accountOf(r);
  if (u == nullptr) return noProfile(w, r);
  model::Profile p;
  p.display_name = std::string(text::TrimSpace(r.FormValue("display_name")));
  p.email = std::string(text::TrimSpace(r.FormValue("email")));
  p.theme = std::string(r.FormValue("theme"));
  p.timezone = std::string(text::TrimSpace(r.FormValue("timezone")));
  p.default_range = std::string(text::TrimSpace(r.FormValue("default_range")));
  if (Status st = auth::UpdateProfile(web_.store, u->id, p); !st) {
    return redirectWithError(w, r, kProfilePage, st.error().text());
  }
  http::Redirect(w, r, "/profile?notice=Saved.", 303);
}

void ProfileRoutes::handleChangeOwnPassword(http::ResponseWriter& w, http::Request& r) {
  const model::User* found = accountOf(r);
  if (found == nullptr) return noProfile(w, r);
  const model::User u = *found;
  if (!u.Local()) {
    return redirectWithError(w, r, kProfilePage,
                             u.username + " signs in through " + u.provider +
                                 ", so there is no password here to change");
  }
  // An ordinary sign-in attempt: a wrong password counts against the name's lockout, and a
  // name in a back-off is refused without a look at the password.
  auth::Credentials check{u.username, std::string(r.FormValue("current_password"))};
  if (Result<auth::Identity> id = web_.guard.local().Authenticate(check); !id) {
    return redirectWithError(w, r, kProfilePage, "that is not your current password");
  }
  if (Status st = auth::SetOwnPassword(web_.store, u.id, r.FormValue("new_password")); !st) {
    return redirectWithError(w, r, kProfilePage, st.error().text());
  }
  (void)store::AccountSessions(web_.store).RevokeAllSessions(u.id);
  web_.audit.audit(r, "auth.password_changed", "", u.username);
  signin_.startSession(
      w, r, u,
      "/profile?notice=" +
          http::QueryEscape("Password changed. Every other session was signed out."));
}

void ProfileRoutes::handleRevokeSession(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  const model::User* u = accountOf(r);
  if (u == nullptr) return noProfile(w, r);
  if (!id) return redirectWithError(w, r, kProfilePage, "no such session");
  if (Status st = store::AccountSessions(web_.store).RevokeSession(*id, u->id); !st) {
    return redirectWithError(w, r, kProfilePage, st.error().text());
  }
  const Viewer* v = viewerOf(r);
  if (v->session && v->session->id == *id) {
    ClearSessionCookie(w, r);
    return http::Redirect(w, r, "/login", 303);
  }
  http::Redirect(w, r, "/profile?notice=Session+ended.", 303);
}

void ProfileRoutes::handleCreateToken(http::ResponseWriter& w, http::Request& r) {
  const Viewer& v = *viewerOf(r);
  Result<std::string> role = roleForNewToken(v, r.FormValue("role"));
  if (!role) {
    if (role.error().Is(auth::kNeedsEditor)) return web_.guard.forbidden(w, r, auth::kEditor);
    return refuse(w, r, role.error().text());  // a token cannot mint tokens
  }
  const std::string creator = v.name();  // "console admin", "api token" or the username
  std::optional<int64_t> owner;
  if (v.user) owner = v.user->id;
  Result<model::NewToken> made =
      auth::CreateAPIToken(web_.store, r.FormValue("name"), *role, creator, owner,
                           tokenExpiry(r.FormValue("expires_days"), web_.clock.NowMS()));
  if (!made) return redirectWithError(w, r, kProfilePage, made.error().text());
  web_.audit.audit(r, "token.created", "", made->record.name + " as " + made->record.role);

  // The plain token is shown once, on the answer to this post: it never travels in an address,
  // and the answer is kept in no cache.
  ProfileData d = profileView(web_.store, r);
  d.new_token = std::move(made->token);
  w.header().Set("Cache-Control", "no-store");
  web_.pages.renderPageFor(w, r, "Profile", "settings", "profile_content", d);
}

void ProfileRoutes::handleRevokeToken(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> id = pathID(r, "id");
  if (!id) return http::NotFound(w, r);
  const Viewer& v = *viewerOf(r);
  std::optional<int64_t> caller;
  if (v.user) caller = v.user->id;
  Status st = auth::RevokeAPITokenAs(web_.store, *id, caller, auth::Allows(v.role(), auth::kAdmin));
  if (!st) {
    if (st.error().Is(store::kNotFound)) return http::NotFound(w, r);
    return redirectWithError(w, r, kProfilePage, st.error().text());
  }
  web_.audit.audit(r, "token.revoked", std::to_string(*id), "");
  http::Redirect(w, r, "/profile?notice=Token+revoked.", 303);
}

}  // namespace quillfern::api
