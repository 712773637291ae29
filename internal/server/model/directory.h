// The directory sign-in records: the one directory configuration and the group-to-role rules.
// Plain values; the store keeps them (the bind password sealed) and the sign-in uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// The one directory configuration. bind_password is in the clear here; the store seals it.
struct DirectoryConfig {
  bool enabled = false;
  std::string preset;  // "ad" or "openldap"
  std::string host;
  int64_t port = 0;      // 1..65535 in an enabled configuration
  std::string tls_mode;  // "none", "starttls" or "ldaps"
  std::string ca_cert;   // PEM of the authorities to trust; empty: the system roots
  bool insecure_skip_verify = false;
  std::string bind_dn;  // empty: no service bind (anonymous search)
  std::string bind_password;
  std::string base_dn;
  std::string user_filter;   // every "%s" becomes the escaped name; empty: the preset's
  std::string group_filter;  // every "%s" becomes the escaped user DN; empty: no group search
  std::string attr_username;
  std::string attr_display;
  std::string attr_email;
  std::string attr_groups;          // empty: "memberOf"
  int64_t group_cache_minutes = 0;  // stored and shown only
  std::string default_role;         // empty: "viewer"
  bool require_group = false;

  // The attribute that lists the user's groups: attr_groups, or "memberOf" when it is empty.
  std::string_view GroupsAttribute() const;
};

// One group-to-role rule. pattern is a group name or DN with "*" allowed at either end.
struct GroupRule {
  int64_t id = 0;  // 0 for a rule not yet stored
  std::string pattern;
  std::string role;
  int64_t ord = 0;  // lower comes first
};

// Every field under its upper-camel name (Enabled, Preset, Host, Port, TLSMode, CACert,
// InsecureSkipVerify, BindDN, BaseDN, UserFilter, GroupFilter, AttrUsername, AttrDisplay,
// AttrEmail, AttrGroups, GroupCacheMinutes, DefaultRole, RequireGroup) except the bind password,
// which no page ever shows.
void TemplateMembers(tmpl::Members<DirectoryConfig>& m);
// ID, Pattern, Role, Ord.
void TemplateMembers(tmpl::Members<GroupRule>& m);

}  // namespace quillfern::model
