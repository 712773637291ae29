// JSON and template forms of the account records.
#include "internal/server/model/account.h"

#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {

void WriteJSON(json::Writer& w, const User& u) {
  w.BeginObject();
  w.Key("id").Int(u.id);
  w.Key("username").String(u.username);
  w.Key("provider").String(u.provider);
  w.Key("display_name").String(u.display_name);
  w.Key("email").String(u.email);
  w.Key("role").String(u.role);
  w.Key("enabled").Bool(u.enabled);
  w.Key("theme").String(u.theme);
  w.Key("timezone").String(u.timezone);
  w.Key("default_range").String(u.default_range);
  w.Key("last_login_at").Optional(u.last_login_at);
  w.Key("created_at").Int(u.created_at);
  w.Key("updated_at").Int(u.updated_at);
  w.Key("managed").Bool(u.managed);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("id").Int(s.id);
  w.Key("user_agent").String(s.user_agent);
  w.Key("ip").String(s.ip);
  w.Key("created_at").Int(s.created_at);
  w.Key("last_seen_at").Int(s.last_seen_at);
  w.Key("expires_at").Int(s.expires_at);
  w.EndObject();
}

void TemplateMembers(tmpl::Members<User>& m) {
  m.Field("ID", &User::id);
  m.Field("Username", &User::username);
  m.Field("Provider", &User::provider);
  m.Field("DisplayName", &User::display_name);
  m.Field("Email", &User::email);
  m.Field("Role", &User::role);
  m.Field("Enabled", &User::enabled);
  m.Field("Theme", &User::theme);
  m.Field("Timezone", &User::timezone);
  m.Field("DefaultRange", &User::default_range);
  m.Field("LastLoginAt", &User::last_login_at);
  m.Field("CreatedAt", &User::created_at);
  m.Field("UpdatedAt", &User::updated_at);
  m.Field("Managed", &User::managed);
  m.Method("Local", &User::Local);
}

void TemplateMembers(tmpl::Members<Session>& m) {
  m.Field("ID", &Session::id);
  m.Field("UserAgent", &Session::user_agent);
  m.Field("IP", &Session::ip);
  m.Field("CreatedAt", &Session::created_at);
  m.Field("LastSeenAt", &Session::last_seen_at);
  m.Field("ExpiresAt", &Session::expires_at);
}

void TemplateMembers(tmpl::Members<APIToken>& m) {
  m.Field("ID", &APIToken::id);
  m.Field("Name", &APIToken::name);
  m.Field("Hint", &APIToken::hint);
  m.Field("Role", &APIToken::role);
  m.Field("UserID", &APIToken::user_id);
  m.Field("CreatedAt", &APIToken::created_at);
  m.Field("CreatedBy", &APIToken::created_by);
  m.Field("ExpiresAt", &APIToken::expires_at);
  m.Field("LastUsedAt", &APIToken::last_used_at);
  m.Field("RevokedAt", &APIToken::revoked_at);
  m.Method("Live", &APIToken::Live);
}

}  // namespace quillfern::model
