// The directory probe and the directory provider.
#include "internal/server/auth/directory.h"

#include <fmt/format.h>

#include <set>

#include "internal/platform/text/text.h"

namespace quillfern::auth {
namespace {

using text::TrimASCII;

// Copies the text up to each hit, then the replacement, and goes on behind the hit in the source
// text, so inserted text is never searched again: a name that itself holds "%s" stays as it is.
// With "(uid=%s)" and "bob" the hit is at 5, "(uid=" and "bob" go out, and pos 7 leaves ")". what
// must not be empty, as an empty one would match at the same pos forever.
std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos));
    out.append(with);
    pos = hit + what.size();
  }
}

// The error of a step, or nullopt when it passed.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

std::string directoryAddress(const DirectoryConfig& c) {
  const std::string host(TrimASCII(c.host));
  // An IPv6 address has colons of its own, so without brackets its end and the port could not be
  // told apart: "::1" with port 389 becomes "[::1]:389".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, c.port);
  return fmt::format("{}:{}", host, c.port);
}

Result<LDAPTLS> directoryTLS(const DirectoryConfig& c) {
  LDAPTLS t;
  // The bare host, with neither brackets nor port, because that is the form a certificate's names
  // are compared with.
  t.server_name = std::string(TrimASCII(c.host));
  t.insecure_skip_verify = c.insecure_skip_verify;
  if (!TrimASCII(c.ca_cert).empty()) {
    QF_ASSIGN_OR_RETURN(t.ca_pem, CACertificatesPEM(c.ca_cert));
  }
  return t;
}

Result<std::unique_ptr<LDAPConn>> dial(const Deadline& deadline, const DirectoryConfig& c,
                                       const ProbeOptions& opts) {
  if (TrimASCII(c.host).empty()) return Fail("no host is configured");
  QF_ASSIGN_OR_RETURN(LDAPTLS tls, directoryTLS(c));
  LDAPDialOptions d;
  d.connect_timeout = opts.connect_timeout;
  d.request_timeout = opts.request_timeout;
  d.deadline = deadline;
  // "starttls" dials plain "ldap" too: such a connection starts in clear text and is upgraded
  // below.
  const std::string scheme = c.tls_mode == "ldaps" ? "ldaps" : "ldap";
  QF_ASSIGN_OR_RETURN(std::unique_ptr<LDAPConn> conn,
                      LDAPConn::Dial(fmt::format("{}://{}", scheme, directoryAddress(c)), tls, d));
  // The upgrade has to happen before the connection is handed out, since Probe sends bind
  // passwords on it straight away. A failed upgrade is an error; it does not fall back to the
  // unencrypted connection.
  if (c.tls_mode == "starttls") {
    // The connection closes with conn on the way out.
    QF_TRY(conn->StartTLS(tls), "STARTTLS failed");
  }
  conn->SetRequestTimeout(opts.request_timeout);
  return conn;
}

std::string userFilter(std::string_view name, const DirectoryConfig& c) {
  const std::string filter = c.user_filter.empty() ? Preset(c.preset).user_filter : c.user_filter;
  // Only the name is escaped, before it goes in, so the filter's own parentheses and operators
  // keep their meaning.
  return replaceAll(filter, "%s", EscapeFilter(name));
}

std::string describeSearch(std::string_view name, const DirectoryConfig& c) {
  return fmt::format("{} under {}", userFilter(name, c), c.base_dn);
}

Result<LDAPEntry> searchUser(LDAPConn& conn, std::string_view name, const DirectoryConfig& c) {
  LDAPSearch req;
  req.base_dn = c.base_dn;
  req.filter = userFilter(name, c);
  // Two entries are enough to tell a unique match from an ambiguous one, so no more are asked for.
  req.size_limit = 2;
  req.time_limit_seconds = 15;
  // The group attribute asked for is the one read, "memberOf" when none is configured; names
  // left empty are not asked for.
  for (std::string_view a :
       {std::string_view("dn"), std::string_view(c.attr_username), std::string_view(c.attr_display),
        std::string_view(c.attr_email), c.GroupsAttribute()}) {
    if (!a.empty()) req.attributes.emplace_back(a);
  }
  QF_ASSIGN_OR_RETURN(std::vector<LDAPEntry> entries, conn.Search(req));
  if (entries.empty()) {
    return Fail(fmt::format("no entry matched {} under {}", req.filter, c.base_dn));
  }
  if (entries.size() > 1) {
    return Fail(fmt::format("{} entries matched {}; the filter is not specific enough",
                            entries.size(), req.filter));
  }
  return std::move(entries.front());
}

Result<std::vector<std::string>> searchGroups(LDAPConn& conn, const LDAPEntry& user,
                                              const DirectoryConfig& c) {
  std::vector<std::string> groups;
  std::set<std::string> seen;
  auto gather = [&](std::string_view value) {
    std::string_view v = TrimASCII(value);
    if (v.empty()) return;
    // The lower-cased form is only the key for spotting duplicates; the list keeps the trimmed
    // original. "CN=Ops" from the entry followed by "cn=ops" from the search leaves just "CN=Ops".
    if (!seen.insert(LowerText(v)).second) return;
    groups.emplace_back(v);
  };
  for (const std::string& v : user.Values(c.GroupsAttribute())) gather(v);

  if (!TrimASCII(c.group_filter).empty()) {
    LDAPSearch req;
    req.base_dn = c.base_dn;
    // Here "%s" stands for the user's DN, not the login name as in the user filter, because the
    // presets' group filters compare it with member, which holds DNs.
    req.filter = replaceAll(c.group_filter, "%s", EscapeFilter(user.dn));
    req.attributes = {"dn", "cn"};
    req.size_limit = 200;
    req.time_limit_seconds = 15;
    Result<std::vector<LDAPEntry>> found = conn.Search(req);
    // A failed search is an error only when the entry listed no groups; an empty list would
    // otherwise look like a user who belongs to none.
    if (!found) {
      if (!groups.empty()) return groups;
      return Fail(std::move(found).error());
    }
    // Groups found this way count by their full DN, so the rule "*ops*" matches "cn=ops,dc=org"
    // while plain "ops" does not.
    for (const LDAPEntry& e : *found) gather(e.dn);
  }
  return groups;
}

ProbeResult Probe(const Deadline& deadline, const MappingPolicy& policy, const DirectoryConfig& c,
                  const Credentials& creds, const ProbeOptions& opts) {
  // r.ok stays false until the last line before the final return, so every early return reports a
  // failure, with whatever was learned up to then still filled in.
  ProbeResult r;
  Result<std::unique_ptr<LDAPConn>> conn = dial(deadline, c, opts);
  if (!r.step("Connect", errorOf(conn), fmt::format("{}:{} over {}", c.host, c.port, c.tls_mode))) {
    return r;
  }
  LDAPConn& ldap = **conn;

  const bool service = !c.bind_dn.empty();
  // Used for the first bind and for the rebind before the group search, so both treat a withheld
  // password alike.
  auto serviceBind = [&]() -> Status {
    if (c.bind_password.empty() && !opts.bind_password_withheld.empty()) {
      return Fail(opts.bind_password_withheld);
    }
    return ldap.Bind(c.bind_dn, c.bind_password);
  };
  if (service) {
    if (!r.step("Bind as the service account", errorOf(serviceBind()), c.bind_dn)) return r;
  } else {
    // No bind request is sent: an LDAP connection that has not been bound is anonymous already.
    // The step is recorded so that the list shows how the search was made.
    r.step("Bind as the service account", std::nullopt, "anonymous");
  }

  Result<LDAPEntry> user = searchUser(ldap, creds.username, c);
  if (!user) {
    r.step("Find the user", user.error(), describeSearch(creds.username, c));
    return r;
  }
  r.step("Find the user", std::nullopt, "resolved to " + user->dn);
  r.dn = user->dn;
  r.display_name = user->First(c.attr_display);
  r.email = user->First(c.attr_email);

  // Without a password the probe can end with r.ok set although nobody's password was checked.
  // That suits a settings test; a caller that signs people in has to refuse an empty password
  // first, as Authenticate does.
  const bool user_bind = !creds.password.empty();
  if (user_bind) {
    // Binds with the DN the search found, not with the typed name; this bind is what proves the
    // password.
    if (!r.step("Sign in as that user", errorOf(ldap.Bind(user->dn, creds.password)), user->dn)) {
      return r;
    }
  } else {
    r.step("Sign in as that user", std::nullopt, "skipped \u2014 no password given");
  }

  // Group searches run as the service account again, not as the user just bound.
  if (user_bind && service) {
    if (Status st = serviceBind(); !st) {
      r.step("Rebind to read groups", st.error(), c.bind_dn);
      return r;
    }
  }

  Result<std::vector<std::string>> groups = searchGroups(ldap, *user, c);
  if (!groups) {
    r.step("Read groups", groups.error(), "");
    return r;
  }
  r.groups = *groups;
  r.step("Read groups", std::nullopt, fmt::format("{} found", r.groups.size()));
  ldap.Close();  // the mapping needs the directory no more

  Result<RoleChoice> choice = policy.Resolve(creds.username, r.groups);
  if (!choice) {
    r.step("Map to a role", choice.error(), "");
    // Kept apart from the step's text so that Authenticate can return the refusal itself, still
    // marked kNoGroupMatch.
    r.role_error = choice.error();
    return r;
  }
  const std::string how = choice->rule
                              ? fmt::format("matched {}", Quote(choice->rule->pattern))
                              : std::string("no rule matched \u2014 using the default role");
  r.step("Map to a role", std::nullopt, fmt::format("{} \u2014 {}", choice->role, how));
  r.role = choice->role;
  r.matched_rule = how;
  r.ok = true;
  return r;
}

// " Bob " and "bob" both give "ldap:bob", so spelling a name differently does not start a fresh
// count of failures.
std::string LockKey(std::string_view name) { return "ldap:" + LowerText(TrimASCII(name)); }

DirectoryProvider::DirectoryProvider(DirectorySettingsFunc settings,
                                     std::unique_ptr<Lockout> lockout, DirectoryOptions opts)
    : settings_(std::move(settings)), lockout_(std::move(lockout)), opts_(std::move(opts)) {
  if (!lockout_) lockout_ = std::make_unique<Lockout>();
}

Result<Identity> DirectoryProvider::Authenticate(const Credentials& c, std::stop_token stop) {
  QF_ASSIGN_OR_RETURN(DirectorySnapshot s, settings_());
  if (!s.config.enabled) return Fail(kNoDirectory);
  const std::string name(TrimASCII(c.username));
  const std::string key = LockKey(name);
  if (lockout_->Blocked(key)) return Fail(kTooManyAttempts);
  // This check must stay ahead of Probe, which skips the user bind when the password is empty and
  // would then pass for a known name with no proof at all.
  if (c.password.empty()) {
    lockout_->Fail(key);
    return Fail(kInvalidCredentials);
  }

  // The budget starts counting here, after the settings were read. The probe gets the trimmed
  // name, the same text the lockout key was made from.
  ProbeResult r = Probe(Deadline::After(opts_.budget, std::move(stop)), s.policy, s.config,
                        Credentials{name, c.password}, opts_.probe);
  if (r.ok) {
    lockout_->Succeed(key);
    return Identity{
        .subject = r.dn,
        .display_name = r.display_name,
        .email = r.email,
        .groups = r.groups,
        .provider = "ldap",
        .role = r.role,
    };
  }
  // Any failed step counts against the name, including a directory that did not answer and a
  // mapping refusal after a correct password.
  lockout_->Fail(key);
  // Only the mapping's refusal is told apart. An unknown name, a wrong password and a failed
  // connection all give the same answer; the details stay in the steps of r.
  if (r.role_error) return Fail(*r.role_error);
  return Fail(kInvalidCredentials);
}

}  // namespace quillfern::auth
