// Template exposure of the page data of the sign-in, setup, account and profile pages.
#include "internal/server/api/pages.h"

namespace quillfern::api {

// Binds the names a content template reads to the C++ members behind them, one TemplateMembers per
// page data type. A handler fills such a struct and hands it to the page renderer, which finds
// values by these names, so a renamed entry must be renamed in the template too. Most entries
// expose a data member directly, while Method entries compute their value from the object when it
// is read. roleOptions supplies the shared role list that is copied into the page data.
void LoginData::TemplateMembers(tmpl::Members<LoginData>& m) {
  m.Field("Error", &LoginData::error);
  m.Field("Next", &LoginData::next);
  m.Field("Username", &LoginData::username);
  m.Field("Notice", &LoginData::notice);
}

void SetupData::TemplateMembers(tmpl::Members<SetupData>& m) {
  m.Field("Error", &SetupData::error);
  m.Field("Token", &SetupData::token);
}

void RoleOption::TemplateMembers(tmpl::Members<RoleOption>& m) {
  m.Field("Name", &RoleOption::name);
  m.Field("Description", &RoleOption::description);
}

const std::vector<RoleOption>& roleOptions() {
  // Built on the first call and shared by later ones; the const reference keeps a page from
  // altering the list for others.
  static const std::vector<RoleOption> options = {
      {"viewer", "Read-only."},
      {"operator",
       "Acknowledge, snooze and close alerts, and schedule maintenance \u2014 but not change the "
       "rules that decide what fires."},
      {"editor",
       "Rules, dashboards and notification channels, plus everything an Operator can do."},
      {"admin", "Everything, users and settings included."},
  };
  return options;
}

void UsersData::TemplateMembers(tmpl::Members<UsersData>& m) {
  m.Field("Users", &UsersData::users);
  m.Field("Roles", &UsersData::roles);
  m.Field("Error", &UsersData::error);
  m.Field("Notice", &UsersData::notice);
  m.Field("Me", &UsersData::me);
  m.Field("BreakGlass", &UsersData::break_glass);
}

void SessionView::TemplateMembers(tmpl::Members<SessionView>& m) {
  m.Method("ID", [](const SessionView& s) { return s.session.id; });
  // The explicit return type hands out the stored string; a deduced one would copy it.
  m.Method("UserAgent",
           [](const SessionView& s) -> const std::string& { return s.session.user_agent; });
  m.Method("IP", [](const SessionView& s) -> const std::string& { return s.session.ip; });
  m.Method("CreatedAt", [](const SessionView& s) { return s.session.created_at; });
  m.Method("LastSeenAt", [](const SessionView& s) { return s.session.last_seen_at; });
  m.Method("ExpiresAt", [](const SessionView& s) { return s.session.expires_at; });
  m.Field("Current", &SessionView::current);
  m.Field("Device", &SessionView::device);
}

void ProfileData::TemplateMembers(tmpl::Members<ProfileData>& m) {
  m.Field("User", &ProfileData::user);
  m.Field("Sessions", &ProfileData::sessions);
  m.Field("Tokens", &ProfileData::tokens);
  m.Field("Roles", &ProfileData::roles);
  m.Field("NewToken", &ProfileData::new_token);
  m.Field("CanIssue", &ProfileData::can_issue);
  m.Field("Error", &ProfileData::error);
  m.Field("Notice", &ProfileData::notice);
  // Both answers derive from user and are false while it is empty.
  m.Method("LocalAccount", &ProfileData::LocalAccount);
  m.Method("CanChangePassword", &ProfileData::CanChangePassword);
}

}  // namespace quillfern::api
