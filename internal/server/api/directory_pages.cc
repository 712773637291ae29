// The directory settings page with its test, the group-to-role rules, and the JSON directory
// test. Every route needs the "admin" role.
#include "internal/server/api/directory_pages.h"

#include <boost/json/value.hpp>
#include <string_view>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/signin.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/roles.h"
#include "internal/server/store/directory.h"

namespace quillfern::auth {

void TemplateMembers(tmpl::Members<PresetOption>& m) {
  m.Field("Name", &PresetOption::name);
  m.Field("Label", &PresetOption::label);
}

void TemplateMembers(tmpl::Members<ProbeStep>& m) {
  m.Field("Name", &ProbeStep::name);
  m.Field("OK", &ProbeStep::ok);
  m.Field("Detail", &ProbeStep::detail);
  m.Field("Error", &ProbeStep::error);
}

void TemplateMembers(tmpl::Members<ProbeResult>& m) {
  m.Field("OK", &ProbeResult::ok);
  m.Field("Steps", &ProbeResult::steps);
  m.Field("DN", &ProbeResult::dn);
  m.Field("DisplayName", &ProbeResult::display_name);
  m.Field("Email", &ProbeResult::email);
  m.Field("Groups", &ProbeResult::groups);
  m.Field("Role", &ProbeResult::role);
  m.Field("MatchedRule", &ProbeResult::matched_rule);
}

}  // namespace quillfern::auth

namespace quillfern::api {
namespace {

constexpr std::string_view kDirectoryPage = "/settings/directory";
constexpr std::string_view kSavedNotice = "Saved. Test it before anyone relies on it.";

// The name and password of the JSON test's body, keys matched exactly, else in any letter case.
// A body that is not one JSON object, or holds either of them as anything but text (or null),
// gives both empty.
auth::Credentials testCredentials(std::string_view body) {
  Result<json::FirstValue> v = json::ParseFirst(body);
  if (!v || !v->value.is_object()) return {};
  auth::Credentials c;
  for (auto [key, out] : {std::pair{"username", &c.username}, {"password", &c.password}}) {
    const boost::json::value* f = json::Find(v->value.as_object(), key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return {};
    *out = std::string(f->as_string());
  }
  return c;
}

}  // namespace

void DirectoryData::TemplateMembers(tmpl::Members<DirectoryData>& m) {
  m.Field("Config", &DirectoryData::config);
  m.Field("Rules", &DirectoryData::rules);
  m.Field("Roles", &DirectoryData::roles);
  m.Field("Presets", &DirectoryData::presets);
  m.Field("HasBind", &DirectoryData::has_bind);
  m.Field("Probe", &DirectoryData::probe);
  m.Field("TestUser", &DirectoryData::test_user);
  m.Field("Error", &DirectoryData::error);
  m.Field("Notice", &DirectoryData::notice);
}

DirectoryData directoryView(store::Store& s, http::Request& r) {
  DirectoryData d;
  // Failures are not shown: what could be read stands (the preset when nothing could; a
  // password that cannot be opened is left empty, so it shows as not set).
  Result<auth::DirectoryConfig> loaded = auth::LoadDirectory(s, &d.config);
  if (loaded) d.config = std::move(*loaded);
  if (Result<std::vector<auth::GroupRule>> rules = store::Directory(s).GroupRules(); rules) {
    d.rules = std::move(*rules);
  }
  d.roles = roleOptions();
  d.presets = auth::PresetOptions();
  d.has_bind = !d.config.bind_password.empty();
  d.config.bind_password.clear();  // never handed to a template
  d.error = std::string(r.Query().Get("err"));
  d.notice = std::string(r.Query().Get("notice"));
  if (d.config.host.empty()) {
    const auth::DirectoryConfig p = auth::Preset(d.config.preset);
    d.config.user_filter = p.user_filter;
    d.config.group_filter = p.group_filter;
    d.config.attr_username = p.attr_username;
    d.config.attr_display = p.attr_display;
    d.config.attr_email = p.attr_email;
    d.config.attr_groups = p.attr_groups;
    d.config.port = p.port;
    d.config.tls_mode = p.tls_mode;
  }
  return d;
}

DirectoryForm directoryFromForm(http::Request& r) {
  auto text = [&r](std::string_view key) { return std::string(r.FormValue(key)); };
  auto trimmed = [&r](std::string_view key) {
    return std::string(text::TrimSpace(r.FormValue(key)));
  };
  auto on = [&r](std::string_view key) { return r.FormValue(key) == "1"; };
  DirectoryForm f;
  auth::DirectoryConfig& c = f.config;
  c.enabled = on("enabled");
  c.preset = text("preset");
  c.host = trimmed("host");
  c.port = atoiDefault(r.FormValue("port"), 389);
  c.tls_mode = text("tls_mode");
  c.ca_cert = trimmed("ca_cert");
  c.insecure_skip_verify = on("insecure_skip_verify");
  c.bind_dn = trimmed("bind_dn");
  c.bind_password = text("bind_password");
  c.base_dn = trimmed("base_dn");
  c.user_filter = trimmed("user_filter");
  c.group_filter = trimmed("group_filter");
  c.attr_username = trimmed("attr_username");
  c.attr_display = trimmed("attr_display");
  c.attr_email = trimmed("attr_email");
  c.attr_groups = trimmed("attr_groups");
  c.group_cache_minutes = atoiDefault(r.FormValue("group_cache_minutes"), 15);
  c.default_role = text("default_role");
  c.require_group = on("require_group");
  f.keep_bind_password = text::TrimSpace(c.bind_password).empty();
  return f;
}

std::vector<auth::GroupRule> groupRulesFromForm(http::Request& r) {
  (void)r.ParseForm();  // values that do not decode are skipped
  const std::vector<std::string_view> patterns = r.Form().GetAll("rule_pattern");
  const std::vector<std::string_view> roles = r.Form().GetAll("rule_role");
  std::vector<auth::GroupRule> rules;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (text::TrimSpace(patterns[i]).empty()) continue;
    auth::GroupRule g;
    g.pattern = std::string(patterns[i]);
    g.role = i < roles.size() ? std::string(roles[i]) : std::string(auth::kViewer);
    g.ord = static_cast<int64_t>(rules.size());
    rules.push_back(std::move(g));
  }
  return rules;
}

void DirectoryRoutes::Register(Routes& routes) {
  routes.Guarded("GET /settings/directory", auth::kAdmin, kNoBody,
                 member(this, &DirectoryRoutes::handleDirectoryPage));
  routes.Guarded("POST /settings/directory", auth::kAdmin, kFormBody,
                 member(this, &DirectoryRoutes::handleSaveDirectory));
  routes.Guarded("POST /settings/directory/test", auth::kAdmin, kFormBody,
                 member(this, &DirectoryRoutes::handleTestDirectory));
  routes.Guarded("POST /settings/directory/groups", auth::kAdmin, kFormBody,
                 member(this, &DirectoryRoutes::handleSaveGroupRules));
  routes.Guarded("POST /api/v1/directory/test", auth::kAdmin, kMaxJSONBody,
                 member(this, &DirectoryRoutes::handleTestDirectoryAPI));
}

void DirectoryRoutes::handleDirectoryPage(http::ResponseWriter& w, http::Request& r) {
  DirectoryData d = directoryView(web_.store, r);
  web_.pages.renderPageFor(w, r, "Directory", "settings", "directory_content", d);
}

void DirectoryRoutes::handleSaveDirectory(http::ResponseWriter& w, http::Request& r) {
  DirectoryForm f = directoryFromForm(r);
  if (Status st = auth::SaveDirectory(web_.store, f.config, f.keep_bind_password); !st) {
    return redirectWithError(w, r, kDirectoryPage, st.error().text());
  }
  web_.audit.audit(r, "directory.saved", "", f.config.host);
  redirectWithNotice(w, r, kDirectoryPage, kSavedNotice);
}

void DirectoryRoutes::handleTestDirectory(http::ResponseWriter& w, http::Request& r) {
  // The test runs on the form's values, saved or not; a blank bind password field stands for
  // the stored password, which TestDirectoryForm hands only to the stored server.
  DirectoryForm f = directoryFromForm(r);
  auth::DirectoryFormTest t;
  t.config = std::move(f.config);
  t.keep_bind_password = f.keep_bind_password;
  t.user.username = std::string(text::TrimSpace(r.FormValue("test_username")));
  t.user.password = std::string(r.FormValue("test_password"));
  auth::ProbeResult result = auth::TestDirectoryForm(web_.store, t, r.StopToken());

  // The form below shows the stored settings again, not the values just tried.
  DirectoryData d = directoryView(web_.store, r);
  d.probe = std::move(result);
  d.test_user = std::string(r.FormValue("test_username"));
  web_.pages.renderPageFor(w, r, "Directory", "settings", "directory_content", d);
}

void DirectoryRoutes::handleSaveGroupRules(http::ResponseWriter& w, http::Request& r) {
  std::vector<auth::GroupRule> rules = groupRulesFromForm(r);
  if (Status st = auth::SaveGroupRules(web_.store, rules); !st) {
    return redirectWithError(w, r, kDirectoryPage, st.error().text());
  }
  web_.audit.audit(r, "directory.groups_saved", "", std::to_string(rules.size()) + " rules");
  http::Redirect(w, r, "/settings/directory?notice=Group+rules+saved.", 303);
}

void DirectoryRoutes::handleTestDirectoryAPI(http::ResponseWriter& w, http::Request& r) {
  // Any content type; a body that is absent or not a JSON object tests an empty name and
  // password. Only the first value counts, read under the usual 4 MiB limit.
  auth::Credentials c;
  r.LimitBody(kMaxJSONBody);
  if (Result<std::string_view> body = r.Body(); body) c = testCredentials(*body);
  Result<auth::ProbeResult> result = auth::TestStoredDirectory(web_.store, c, r.StopToken());
  if (!result) return writeError(w, 400, result.error().text());
  writeJSON(w, 200, *result);
}

}  // namespace quillfern::api
