// The page data of the sign-in, setup, account and profile pages, as their content templates
// in "templates/quillfern.html" read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/tmpl/convert.h"
#include "internal/server/model/account.h"

namespace quillfern::api {

// "login_content": Error, Next, Username, Notice.
struct LoginData {
  std::string error;
  std::string next;      // the local "next" address, carried in a hidden field
  std::string username;  // pre-filled name (the setting login_username)
  std::string notice;    // hint under the button (the setting login_notice)
  static void TemplateMembers(tmpl::Members<LoginData>& m);
};

// "setup_content": Error, Token.
struct SetupData {
  std::string error;
  std::string token;  // pre-filled setup token from the address
  static void TemplateMembers(tmpl::Members<SetupData>& m);
};

// One role choice of the account and profile pages: Name, Description.
struct RoleOption {
  std::string name;
  std::string description;
  static void TemplateMembers(tmpl::Members<RoleOption>& m);
};

// The four roles in rank order with their descriptions.
const std::vector<RoleOption>& roleOptions();

// "users_content": Users, Roles, Error, Notice, Me, BreakGlass.
struct UsersData {
  std::vector<model::User> users;
  std::vector<RoleOption> roles;
  std::string error;
  std::string notice;
  std::string me;            // the caller's name as viewer::name gives it
  bool break_glass = false;  // the caller is the console credential
  static void TemplateMembers(tmpl::Members<UsersData>& m);
};

// One session on the profile page: the session's fields (ID, UserAgent, IP, CreatedAt,
// LastSeenAt, ExpiresAt), Current (the session of this request) and Device.
struct SessionView {
  model::Session session;
  bool current = false;
  std::string device;
  static void TemplateMembers(tmpl::Members<SessionView>& m);
};

// "profile_content": User, Sessions, Tokens, Roles, NewToken, CanIssue, Error, Notice, and the
// questions LocalAccount (an account of provider "local") and CanChangePassword (a local
// account that is not managed).
struct ProfileData {
  std::optional<model::User> user;
  std::vector<SessionView> sessions;
  std::vector<model::APIToken> tokens;
  std::vector<RoleOption> roles;
  std::string new_token;  // the plain token, shown once right after it was made
  bool can_issue = false;
  std::string error;
  std::string notice;

  bool LocalAccount() const { return user && user->Local(); }
  bool CanChangePassword() const { return LocalAccount() && !user->managed; }
  static void TemplateMembers(tmpl::Members<ProfileData>& m);
};

}  // namespace quillfern::api
