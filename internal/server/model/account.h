// The account records: an account, what the profile form changes, a browser session, a
// personal access token, and the new session and token with their plain texts. Only digests of
// session and token texts are stored; no stored record holds a plain token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// One account: a local one ("local") with an Argon2id hash, or a directory one ("ldap") without.
struct User {
  int64_t id = 0;
  std::string username;
  std::string provider;
  std::string subject;        // stable id within an external provider; never in JSON
  std::string password_hash;  // never in JSON
  std::string display_name;
  std::string email;
  std::string role;
  bool enabled = false;
  std::string theme;
  std::string timezone;
  std::string default_range;
  std::optional<int64_t> last_login_at;  // Unix ms; nullopt when never
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool managed = false;  // its password only an administrator sets

  bool Local() const { return provider == "local"; }
};

// What the profile form changes.
struct Profile {
  std::string display_name;
  std::string email;
  std::string theme;
  std::string timezone;
  std::string default_range;
};

// One browser session; its token is only in the cookie.
struct Session {
  int64_t id = 0;
  int64_t user_id = 0;  // never in JSON
  std::string user_agent;
  std::string ip;
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  int64_t expires_at = 0;
};

// A new session: the plain token for the cookie, and the row.
struct NewSession {
  std::string token;
  Session session;
};

// A session that identifies its (existing, enabled) account.
struct SessionUser {
  User user;
  Session session;
};

// One personal access token row, without its text or digest.
struct APIToken {
  int64_t id = 0;
  std::string name;
  std::string hint;  // the token's last six characters
  std::string role;
  std::optional<int64_t> user_id;  // the owner; nullopt for a token made by the console
  int64_t created_at = 0;
  std::string created_by;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> last_used_at;
  std::optional<int64_t> revoked_at;

  // Not revoked, and without an expiry or with now before it.
  bool Live(int64_t now_ms) const { return !revoked_at && (!expires_at || now_ms < *expires_at); }
};

// A new token: the plain text, shown once, and the row.
struct NewToken {
  std::string token;
  APIToken record;
};

// {"id","username","provider","display_name","email","role","enabled","theme","timezone",
//  "default_range","last_login_at" (null when never),"created_at","updated_at","managed"}
void WriteJSON(json::Writer& w, const User& u);
// {"id","user_agent","ip","created_at","last_seen_at","expires_at"}
void WriteJSON(json::Writer& w, const Session& s);

// ID, Username, Provider, DisplayName, Email, Role, Enabled, Theme, Timezone, DefaultRange,
// LastLoginAt, CreatedAt, UpdatedAt, Managed, and Local (the provider is "local"). The subject
// and the password hash are not shown.
void TemplateMembers(tmpl::Members<User>& m);
// ID, UserAgent, IP, CreatedAt, LastSeenAt, ExpiresAt.
void TemplateMembers(tmpl::Members<Session>& m);
// ID, Name, Hint, Role, UserID, CreatedAt, CreatedBy, ExpiresAt, LastUsedAt, RevokedAt, and
// Live (given a time in ms).
void TemplateMembers(tmpl::Members<APIToken>& m);

}  // namespace quillfern::model
