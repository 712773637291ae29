// Template exposure of the page data of the sign-in, setup, account and profile pages.
#include "internal/server/api/pages.h"

namespace quillfern::api {

void loginData::TemplateMembers(tmpl::Members<loginData>& m) {
  m.Field("Error", &loginData::error);
  m.Field("Next", &loginData::next);
  m.Field("Username", &loginData::username);
  m.Field("Notice", &loginData::notice);
}

void setupData::TemplateMembers(tmpl::Members<setupData>& m) {
  m.Field("Error", &setupData::error);
  m.Field("Token", &setupData::token);
}

void roleOption::TemplateMembers(tmpl::Members<roleOption>& m) {
  m.Field("Name", &roleOption::name);
  m.Field("Description", &roleOption::description);
}

const std::vector<roleOption>& roleOptions() {
  static const std::vector<roleOption> options = {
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

void usersData::TemplateMembers(tmpl::Members<usersData>& m) {
  m.Field("Users", &usersData::users);
  m.Field("Roles", &usersData::roles);
  m.Field("Error", &usersData::error);
  m.Field("Notice", &usersData::notice);
  m.Field("Me", &usersData::me);
  m.Field("BreakGlass", &usersData::break_glass);
}

void sessionView::TemplateMembers(tmpl::Members<sessionView>& m) {
  m.Method("ID", [](const sessionView& s) { return s.session.id; });
  m.Method("UserAgent",
           [](const sessionView& s) -> const std::string& { return s.session.user_agent; });
  m.Method("IP", [](const sessionView& s) -> const std::string& { return s.session.ip; });
  m.Method("CreatedAt", [](const sessionView& s) { return s.session.created_at; });
  m.Method("LastSeenAt", [](const sessionView& s) { return s.session.last_seen_at; });
  m.Method("ExpiresAt", [](const sessionView& s) { return s.session.expires_at; });
  m.Field("Current", &sessionView::current);
  m.Field("Device", &sessionView::device);
}

void profileData::TemplateMembers(tmpl::Members<profileData>& m) {
  m.Field("User", &profileData::user);
  m.Field("Sessions", &profileData::sessions);
  m.Field("Tokens", &profileData::tokens);
  m.Field("Roles", &profileData::roles);
  m.Field("NewToken", &profileData::new_token);
  m.Field("CanIssue", &profileData::can_issue);
  m.Field("Error", &profileData::error);
  m.Field("Notice", &profileData::notice);
  m.Method("LocalAccount", &profileData::LocalAccount);
  m.Method("CanChangePassword", &profileData::CanChangePassword);
}

}  // namespace quillfern::api
