// The directory settings page with its test, the group-to-role rules, and the JSON directory
// test, every route for the "admin" role; the page data, the settings form and the group rules
// as posted, and how the directory test's records show in the page template.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/pages.h"
#include "internal/server/api/web.h"
#include "internal/server/auth/directory_config.h"
#include "internal/server/store/store.h"

namespace quillfern::auth {

// Name, Label.
void TemplateMembers(tmpl::Members<PresetOption>& m);
// Name, OK, Detail, Error.
void TemplateMembers(tmpl::Members<ProbeStep>& m);
// OK, Steps, DN, DisplayName, Email, Groups, Role, MatchedRule (the mapping's error is not
// shown).
void TemplateMembers(tmpl::Members<ProbeResult>& m);

}  // namespace quillfern::auth

namespace quillfern::api {

// "directory_content": Config, Rules, Roles, Presets, HasBind, Probe, TestUser, Error, Notice.
struct DirectoryData {
  auth::DirectoryConfig config;  // its bind password is never shown
  std::vector<auth::GroupRule> rules;
  std::vector<RoleOption> roles;
  std::vector<auth::PresetOption> presets;
  bool has_bind = false;                   // a bind password is stored
  std::optional<auth::ProbeResult> probe;  // the result of a test, absent otherwise
  std::string test_user;
  std::string error;
  std::string notice;
  static void TemplateMembers(tmpl::Members<DirectoryData>& m);
};

// The page data from the stored settings: what could be read (the "ad" preset when nothing
// could; a bind password that cannot be opened counts as not set), the query's "err" and
// "notice"; while no host is stored, the filters, attributes, port and TLS mode shown are the
// stored preset's, so a fresh form starts from them.
DirectoryData directoryView(store::Store& s, http::Request& r);

// The settings form as posted, and whether the bind password field was blank after trimming
// (the stored password is then kept). Checkboxes are on only for exactly "1"; the port is 389
// and the group cache 15 minutes when they do not parse.
struct DirectoryForm {
  auth::DirectoryConfig config;
  bool keep_bind_password = false;
};
DirectoryForm directoryFromForm(http::Request& r);

// The rules of the group form: each "rule_pattern" that is not blank after trimming, kept as
// sent, with the "rule_role" at the same position ("viewer" when there are fewer roles than
// patterns), numbered from 0 in the order taken.
std::vector<auth::GroupRule> groupRulesFromForm(http::Request& r);

class DirectoryRoutes : public RouteModule {
 public:
  explicit DirectoryRoutes(Web& web) : web_(web) {}

  // "GET /settings/directory", "POST /settings/directory", "POST /settings/directory/test",
  // "POST /settings/directory/groups", "POST /api/v1/directory/test".
  void Register(Routes& routes) override;

  void handleDirectoryPage(http::ResponseWriter& w, http::Request& r);
  void handleSaveDirectory(http::ResponseWriter& w, http::Request& r);
  void handleTestDirectory(http::ResponseWriter& w, http::Request& r);
  void handleSaveGroupRules(http::ResponseWriter& w, http::Request& r);
  void handleTestDirectoryAPI(http::ResponseWriter& w, http::Request& r);

 private:
  Web& web_;
};

}  // namespace quillfern::api
