// Directory configuration presets and checks, group rule matching and the test record's JSON.
#include "internal/server/auth/directory_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <locale.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/auth/roles.h"

namespace quillfern::auth {
namespace {

// The C.UTF-8 locale carries the full Unicode case tables; made once, never freed.
locale_t unicodeLocale() {
  // A static local is initialised once even when several threads arrive together. If the system
  // lacks this locale the result is null, and LowerText falls back to ASCII.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Decodes one character at a time, lowers it and encodes it again. The mapping is character for
// character, but the result may differ in byte length from the input, so offsets into one do not
// carry over to the other.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {  // no Unicode tables: ASCII only
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // uselocale changes the locale of the calling thread only, and the conversion calls below depend
  // on it. The caller's locale is put back after the loop, so a return added in between would have
  // to restore it too.
  const locale_t caller = uselocale(loc);
  std::mbstate_t in{};
  std::mbstate_t mb{};
  while (!s.empty()) {
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, s.data(), s.size(), &in);
    // -1 is an invalid sequence, -2 one cut off by the end of the text. Either way one byte is
    // copied and decoding resumes at the next; the state is reset because it may hold half a
    // character.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {  // not UTF-8: keep the byte
      out += s.front();
      s.remove_prefix(1);
      in = {};
      continue;
    }
    // mbrtowc reports a NUL as length 0; without this the loop would never move past it.
    if (n == 0) n = 1;  // NUL
    char buf[MB_LEN_MAX];
    size_t m = std::wcrtomb(buf, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))), &mb);
    // A lower-case form that cannot be encoded leaves the character's original bytes in place.
    if (m == static_cast<size_t>(-1)) {
      out.append(s.substr(0, n));
      mb = {};
    } else {
      out.append(buf, m);
    }
    s.remove_prefix(n);
  }
  uselocale(caller);
  return out;
}

DirectoryConfig Preset(std::string_view name) {
  DirectoryConfig c;
  // 389 is the standard LDAP port, where a STARTTLS session begins. The port is a separate field
  // and does not follow tls_mode, so switching to "ldaps" means setting the port as well.
  c.port = 389;
  c.tls_mode = "starttls";
  c.attr_email = "mail";
  c.attr_groups = "memberOf";
  if (name == "openldap") {
    c.preset = "openldap";
    c.user_filter = "(&(objectClass=inetOrgPerson)(uid=%s))";
    // The two "%s" differ: the user filter takes the login name, the group filter the user's DN,
    // since a groupOfNames lists its members by DN.
    c.group_filter = "(&(objectClass=groupOfNames)(member=%s))";
    c.attr_username = "uid";
    c.attr_display = "cn";
  } else {
    c.preset = "ad";
    c.user_filter = "(&(objectClass=user)(sAMAccountName=%s))";
    // 1.2.840.113556.1.4.1941 is that directory's rule for transitive group membership.
    c.group_filter = "(member:1.2.840.113556.1.4.1941:=%s)";
    c.attr_username = "sAMAccountName";
    c.attr_display = "displayName";
  }
  return c;
}

const std::vector<PresetOption>& PresetOptions() {
  static const std::vector<PresetOption> kOptions = {{"ad", "Active Directory"},
                                                     {"openldap", "OpenLDAP / generic"}};
  return kOptions;
}

Result<std::string> CACertificatesPEM(std::string_view pem) {
  constexpr std::string_view kUnreadable = "that CA certificate is not readable PEM";
  // This BIO reads the caller's bytes in place without copying them, so pem has to stay alive
  // until the reading is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return Fail(std::string(kUnreadable));
  int n = 0;
  // The reader passes over text and blocks that are not certificates. The loop ends at the end of
  // the text or at the first certificate it cannot parse; those already read are kept.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    int wrote = PEM_write_bio_X509(out.get(), cert);
    // Each certificate belongs to the loop and is freed before the write is checked, so the early
    // return does not leak it.
    X509_free(cert);
    if (wrote != 1) return Fail(std::string(kUnreadable));
    ++n;
  }
  // OpenSSL's error queue belongs to the thread, so an entry left behind could be taken for the
  // failure of a later, unrelated call.
  ERR_clear_error();  // the end of the text shows as an error
  if (n == 0) return Fail(std::string(kUnreadable));
  char* data = nullptr;
  // data points into the memory of out, which is freed on return; hence the copy into a string.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Status ValidateDirectory(const DirectoryConfig& c) {
  // Lets an unfinished configuration be kept as long as it is switched off.
  if (!c.enabled) return {};
  if (text::TrimASCII(c.host).empty()) return Fail("a directory needs a host");
  if (c.port < 1 || c.port > 65535) {
    return Fail(fmt::format("port must be between 1 and 65535, got {}", c.port));
  }
  if (c.tls_mode != "none" && c.tls_mode != "starttls" && c.tls_mode != "ldaps") {
    return Fail("TLS must be none, starttls or ldaps");
  }
  if (text::TrimASCII(c.base_dn).empty())
    return Fail("a directory needs a base DN to search under");
  // An empty filter passes because userFilter puts the preset's in its place.
  if (!c.user_filter.empty() && c.user_filter.find("%s") == std::string::npos) {
    return Fail("the user filter needs %s where the username goes");
  }
  // The password is not trimmed, so one made of blanks counts as given, whereas a DN made of
  // blanks counts as missing.
  if (!c.bind_password.empty() && text::TrimASCII(c.bind_dn).empty()) {
    return Fail("a bind password was given with no bind DN");
  }
  if (!c.default_role.empty() && !ValidRole(c.default_role)) {
    return Fail(fmt::format("unknown default role {}", Quote(c.default_role)));
  }
  if (!text::TrimASCII(c.ca_cert).empty()) QF_TRY(CACertificatesPEM(c.ca_cert));
  return {};
}

Status ValidateGroupRule(const GroupRule& r) {
  if (text::TrimASCII(r.pattern).empty()) return Fail("a group rule needs a pattern");
  if (!ValidRole(r.role)) return Fail(fmt::format("unknown role {}", Quote(r.role)));
  return {};
}

bool MatchGroup(std::string_view pattern, std::string_view group) {
  // Only the pattern is trimmed. A star is a wildcard at either end alone; inside it is an
  // ordinary character, so "a*b" matches just the group "a*b".
  const std::string p = LowerText(text::TrimASCII(pattern));
  const std::string g = LowerText(group);
  if (p.empty()) return false;
  if (p == "*") return true;
  const bool lead = p.front() == '*';
  const bool trail = p.back() == '*';
  if (lead && trail && p.size() >= 2) {
    size_t b = p.find_first_not_of('*');
    if (b == std::string::npos) return true;  // "**", "***": every group
    // Whole runs of stars are cut from both ends: in "**ops**" the core starts at 2 and ends at 4,
    // giving "ops".
    std::string_view core = std::string_view(p).substr(b, p.find_last_not_of('*') - b + 1);
    return g.find(core) != std::string::npos;
  }
  if (lead) return g.ends_with(std::string_view(p).substr(1));
  if (trail) return g.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return g == p;
}

Result<RoleChoice> MappingPolicy::Resolve(std::string_view username,
                                          const std::vector<std::string>& groups) const {
  // Sorts a copy, since the method is const and may not reorder the policy's own rules.
  std::vector<GroupRule> ordered = rules;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const GroupRule& a, const GroupRule& b) { return a.ord < b.ord; });
  // Rules are the outer loop, so the order of the rules decides and not that of the groups. With
  // no groups the inner loop never runs, and even the pattern "*" does not match.
  for (const GroupRule& r : ordered) {
    for (const std::string& g : groups) {
      if (MatchGroup(r.pattern, g)) return RoleChoice{r.role, r};
    }
  }
  if (!require_group) {
    return RoleChoice{default_role.empty() ? std::string(kViewer) : default_role, std::nullopt};
  }
  if (groups.empty()) {
    return Fail(Error(kNoGroupMatch,
                      fmt::format("{} is in no groups that this directory returned, and every "
                                  "user must match a group rule",
                                  username)));
  }
  return Fail(Error(kNoGroupMatch, fmt::format("{} is in {} group(s), none matching a rule: {}",
                                               username, groups.size(), fmt::join(groups, ", "))));
}

// Returning the outcome lets Probe record a step and leave on failure in one condition. The
// overall ok is not touched here; Probe sets it at the end.
bool ProbeResult::step(std::string_view name, const std::optional<Error>& err,
                       std::string_view detail) {
  ProbeStep s;
  s.name = std::string(name);
  s.ok = !err.has_value();
  s.detail = std::string(detail);
  if (err) s.error = err->text();
  steps.push_back(std::move(s));
  return !err.has_value();
}

// The pointer leads into steps, so a later call of step may invalidate it.
const ProbeStep* ProbeResult::FirstFailure() const {
  for (const ProbeStep& s : steps) {
    if (!s.ok) return &s;
  }
  return nullptr;
}

void WriteJSON(json::Writer& w, const ProbeResult& r) {
  // Leaves a key out altogether when its value is empty, so readers must treat these keys as
  // optional; "ok" and "steps" are written in every case.
  auto text = [&w](std::string_view key, std::string_view value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  w.BeginObject();
  w.Key("ok").Bool(r.ok);
  w.Key("steps").BeginArray();
  for (const ProbeStep& s : r.steps) {
    w.BeginObject();
    w.Key("name").String(s.name);
    w.Key("ok").Bool(s.ok);
    text("detail", s.detail);
    text("error", s.error);
    w.EndObject();
  }
  w.EndArray();
  text("dn", r.dn);
  text("display_name", r.display_name);
  text("email", r.email);
  if (!r.groups.empty()) {
    w.Key("groups").BeginArray();
    for (const std::string& g : r.groups) w.String(g);
    w.EndArray();
  }
  text("role", r.role);
  text("matched_rule", r.matched_rule);
  w.EndObject();
}

}  // namespace quillfern::auth
