// The directory records' template forms.
#include "internal/server/model/directory.h"

#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {

std::string_view DirectoryConfig::GroupsAttribute() const {
  // The view points either at a string literal or into attr_groups itself, so in the second case
  // it stays valid only while this record lives and attr_groups is left unchanged.
  return attr_groups.empty() ? std::string_view("memberOf") : std::string_view(attr_groups);
}

// AttrGroups gives templates the stored text, not the result of GroupsAttribute(): with an empty
// setting a page sees "", while code calling the method gets "memberOf".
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

// Templates find a member by the quoted name, so renaming the C++ field leaves pages working,
// while changing the string breaks those that use it.
void TemplateMembers(tmpl::Members<GroupRule>& m) {
  m.Field("ID", &GroupRule::id);
  m.Field("Pattern", &GroupRule::pattern);
  m.Field("Role", &GroupRule::role);
  m.Field("Ord", &GroupRule::ord);
}

}  // namespace quillfern::model
