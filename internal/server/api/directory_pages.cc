// The directory settings page with its test, the group-to-role rules, and the JSON directory
// test. Every route needs the "admin" role.
#include "internal/server/api/directory_pages.h"

#include <boost/json/value.hpp>
#include <string_view>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/handler.h"
#include "internal/server/api/signin.h"
#include "internal/server/auth/directory_store.h"
#include "internal/server/auth/roles.h"

namespace quillfern::auth {

void TemplateMembers(tmpl::Members<DirectoryConfig>& m) {
  m.Field("Enabled", &DirectoryConfig::enabled);
  m.Field("Preset", &DirectoryConfig::preset);
  m.Field("Host", &DirectoryConfig::host);
  m.Field("Port", &DirectoryConfig::port);
  m.Field("TLSMode", &DirectoryConfig::tls_mode);
  m.Field("CACert", &DirectoryConfig::ca_cert);
  m.Field("InsecureSkipVerify", &DirectoryConfig::insecure_skip_verify);
  m.Field("BindDN", &DirectoryConfig::bind_dn);
  m.Field("BaseDN", &DirectoryConfig::base_dn);
  m.Field("UserFilter", &DirectoryConfig::user_filter);
  m.Field("GroupFilter", &DirectoryConfig::group_filter);
  m.Field("AttrUsername", &DirectoryConfig::attr_username);
  m.Field("AttrDisplay", &DirectoryConfig::attr_display);
  m.Field("AttrEmail", &DirectoryConfig::attr_email);
  m.Field("AttrGroups", &DirectoryConfig::attr_groups);
  m.Field("GroupCacheMinutes", &DirectoryConfig::group_cache_minutes);
  m.Field("DefaultRole", &DirectoryConfig::default_role);
  m.Field("RequireGroup", &DirectoryConfig::require_group);
}

void TemplateMembers(tmpl::Members<GroupRule>& m) {
  m.Field("ID", &GroupRule::id);
  m.Field("Pattern", &GroupRule::pattern);
  m.Field("Role", &GroupRule::role);
  m.Field("Ord", &GroupRule::ord);
}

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

void directoryData::TemplateMembers(tmpl::Members<directoryData>& m) {
  m.Field("Config", &directoryData::config);
  m.Field("Rules", &directoryData::rules);
  m.Field("Roles", &directoryData::roles);
  m.Field("Presets", &directoryData::presets);
  m.Field("HasBind", &directoryData::has_bind);
  m.Field("Probe", &directoryData::probe);
  m.Field("TestUser", &directoryData::test_user);
  m.Field("Error", &directoryData::error);
  m.Field("Notice", &directoryData::notice);
}

directoryData directoryView(store::Store& s, http::Request& r) {
  directoryData d;
  // Failures are not shown: what could be read stands (the preset when nothing could; a
  // password that cannot be opened is left empty, so it shows as not set).
  Result<auth::DirectoryConfig> loaded = s.LoadDirectory(&d.config);
  if (loaded) d.config = std::move(*loaded);
  if (Result<std::vector<auth::GroupRule>> rules = s.GroupRules(); rules) {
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

directoryForm directoryFromForm(http::Request& r) {
  auto text = [&r](std::string_view key) { return std::string(r.FormValue(key)); };
  auto trimmed = [&r](std::string_view key) {
    return std::string(text::TrimSpace(r.FormValue(key)));
  };
  auto on = [&r](std::string_view key) { return r.FormValue(key) == "1"; };
  directoryForm f;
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

http::Handler Handler::requireMethod(std::string_view role, Method m) {
  return require(role, [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); });
}

void Handler::registerDirectoryRoutes() {
  route("GET /settings/directory", requireMethod(auth::kAdmin, &Handler::handleDirectoryPage));
  route("POST /settings/directory", requireMethod(auth::kAdmin, &Handler::handleSaveDirectory));
  route("POST /settings/directory/test",
        requireMethod(auth::kAdmin, &Handler::handleTestDirectory));
  route("POST /settings/directory/groups",
        requireMethod(auth::kAdmin, &Handler::handleSaveGroupRules));
  route("POST /api/v1/directory/test",
        requireMethod(auth::kAdmin, &Handler::handleTestDirectoryAPI));
}

void Handler::handleDirectoryPage(http::ResponseWriter& w, http::Request& r) {
  directoryData d = directoryView(store_, r);
  renderPageFor(w, r, "Directory", "settings", "directory_content", d);
}

void Handler::handleSaveDirectory(http::ResponseWriter& w, http::Request& r) {
  directoryForm f = directoryFromForm(r);
  if (Status st = store_.SaveDirectory(f.config, f.keep_bind_password); !st) {
    return redirectWithError(w, r, kDirectoryPage, st.error().text());
  }
  audit(r, "directory.saved", "", f.config.host);
  redirectWithNotice(w, r, kDirectoryPage, kSavedNotice);
}

void Handler::handleTestDirectory(http::ResponseWriter& w, http::Request& r) {
  // The test runs on the form's values, saved or not; a blank bind password field stands for
  // the stored password, which TestDirectoryForm hands only to the stored server.
  directoryForm f = directoryFromForm(r);
  auth::DirectoryFormTest t;
  t.config = std::move(f.config);
  t.keep_bind_password = f.keep_bind_password;
  t.user.username = std::string(text::TrimSpace(r.FormValue("test_username")));
  t.user.password = std::string(r.FormValue("test_password"));
  auth::ProbeResult result = auth::TestDirectoryForm(store_, t);

  // The form below shows the stored settings again, not the values just tried.
  directoryData d = directoryView(store_, r);
  d.probe = std::move(result);
  d.test_user = std::string(r.FormValue("test_username"));
  renderPageFor(w, r, "Directory", "settings", "directory_content", d);
}

void Handler::handleSaveGroupRules(http::ResponseWriter& w, http::Request& r) {
  std::vector<auth::GroupRule> rules = groupRulesFromForm(r);
  if (Status st = store_.SaveGroupRules(rules); !st) {
    return redirectWithError(w, r, kDirectoryPage, st.error().text());
  }
  audit(r, "directory.groups_saved", "", std::to_string(rules.size()) + " rules");
  http::Redirect(w, r, "/settings/directory?notice=Group+rules+saved.", 303);
}

void Handler::handleTestDirectoryAPI(http::ResponseWriter& w, http::Request& r) {
  // Any content type; a body that is absent or not a JSON object tests an empty name and
  // password. Only the first value counts, read under the usual 4 MiB limit.
  auth::Credentials c;
  r.LimitBody(kMaxJSONBody);
  if (Result<std::string_view> body = r.Body(); body) c = testCredentials(*body);
  Result<auth::ProbeResult> result = auth::TestStoredDirectory(store_, c);
  if (!result) return writeError(w, 400, result.error().text());
  writeJSON(w, 200, *result);
}

}  // namespace quillfern::api
