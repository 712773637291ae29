// The settings catalogue, its validation and the settings map.
#include "internal/server/store/catalogue.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "internal/platform/text/text.h"

namespace quillfern::store {
namespace {

// Stores views, not copies, so every argument must outlive the catalogue; string literals do.
// Limits, choices and flags keep their defaults, which the caller may change on the returned value
// before adding it.
SettingDef def(std::string_view key, std::string_view section, std::string_view label,
               std::string_view kind, std::string_view default_value, std::string_view help) {
  SettingDef d;
  d.key = key;
  d.section = section;
  d.label = label;
  d.kind = kind;
  d.default_value = default_value;
  d.help = help;
  return d;
}

// The default is passed as text like a stored value, and is parsed only when Settings::Int falls
// back to it. Nothing checks it against min and max here, so keep it within them when editing an
// entry.
SettingDef intDef(std::string_view key, std::string_view section, std::string_view label,
                  std::string_view default_value, int64_t min, int64_t max, std::string_view help) {
  SettingDef d = def(key, section, label, "int", default_value, help);
  d.min = min;
  d.max = max;
  return d;
}

// Builds the list once for SettingDefs. Entries may be moved freely as far as lookups go, but
// their order is what SettingsInSection returns. A key may appear once only, or the index stops
// the program.
std::vector<SettingDef> buildCatalogue() {
  std::vector<SettingDef> v;
  v.push_back(def("instance_name", "general", "Instance name", "string", "Quillfern",
                  "Shown in the header and in notifications, so two Quillferns are tellable "
                  "apart."));
  v.push_back(def("login_notice", "general", "Notice on the sign-in page", "text", "",
                  "Free text shown under the sign-in form. For telling people how to get an "
                  "account, or which credentials to use on a shared instance. Line breaks are "
                  "kept, so a label per line reads better than everything run together. Empty "
                  "shows nothing."));
  v.push_back(def("login_username", "general", "Prefilled username", "string", "",
                  "Fills the username box on the sign-in page, so a shared or demonstration "
                  "instance does not ask people to retype the same name. It is a convenience, "
                  "not a credential: nothing is signed in until a password is given. Empty leaves "
                  "the box blank."));
  v.push_back(def("base_url", "general", "Base URL", "string", "",
                  "Used to build links in notifications. Recorded from the address you completed "
                  "setup at; change it if staff reach this server by another name, such as "
                  "through a reverse proxy. Emptied, alerts go out with nothing to click."));
  v.push_back(def("tls_enabled", "tls", "Serve over HTTPS", "bool", "0",
                  "Off until a certificate is stored. Turning it off falls back to plain HTTP on "
                  "the original port."));
  v.push_back(def("tls_hostname", "tls", "Hostname", "string", "",
                  "What people type to reach this server, such as monitoring.example.com. Used "
                  "to check the certificate covers it, and to build the links in notifications."));
  v.push_back(def("tls_listen", "tls", "HTTPS address", "string", ":443",
                  "Where to accept TLS connections. :443 is the default so the URL needs no "
                  "port; binding it needs CAP_NET_BIND_SERVICE, which the installer grants."));
  v.push_back(def("tls_certificate", "tls", "Certificate chain (PEM)", "string", "",
                  "The leaf certificate followed by any intermediates."));
  v.push_back(def("tls_private_key", "tls", "Private key (PEM)", "secret", "",
                  "Stored encrypted, never shown again and never included in an export or a "
                  "diagnostic bundle."));
  v.push_back(def("tls_redirect_http", "tls", "Redirect HTTP to HTTPS", "bool", "1",
                  "The original plain port keeps answering and sends browsers to the secure one, "
                  "so existing bookmarks and agents do not break the moment TLS is switched on."));
  v.push_back(
      def("tls_hsts", "tls", "Send HSTS", "bool", "0",
          "Tells browsers to refuse plain HTTP to this hostname for the max-age below \u2014 "
          "including after you switch this off. Leave it off until the certificate is "
          "settled."));
  // The default of 86400 seconds is the one day that the help text recommends to begin with.
  v.push_back(intDef("tls_hsts_max_age_seconds", "tls", "HSTS max-age (seconds)", "86400", 60,
                     63072000,
                     "Start short. A day is enough to prove it works; a year is the usual value "
                     "once you are sure."));
  v.push_back(def("timezone", "general", "Timezone", "string", "UTC",
                  "An IANA name such as Europe/London. Quiet hours are interpreted in this zone. "
                  "Storage and display are always UTC."));
  {
    // Entries that need more than the helpers take are built as a local first, since push_back
    // copies the definition and later changes to d would not reach the list.
    SettingDef d = def("date_format", "general", "Date format", "choice", "iso", "");
    // These spellings are also the stored form: validation matches input without regard to case
    // and returns the entry from this list, so "UK" is saved as "uk".
    d.choices = {"iso", "uk", "us"};
    d.unimplemented = true;
    v.push_back(d);
  }
  v.push_back(
      intDef("retention_raw_days", "retention", "Raw samples (days)", "7", 1, 3650,
             "Full-resolution samples. The largest tier by far \u2014 above about 500 hosts "
             "this wants to be 1 or 2 days."));
  // The minimum of 0 lets this tier be switched off; the raw tier above has a minimum of 1, so
  // validation refuses 0 there.
  v.push_back(intDef("retention_1m_days", "retention", "1-minute rollup (days)", "30", 0, 3650,
                     "0 disables the tier entirely, which is the right answer above 500 hosts: at "
                     "250,000 series a 30-day 1m rollup is 10.8 billion rows."));
  v.push_back(
      intDef("retention_5m_days", "retention", "5-minute rollup (days)", "90", 0, 3650, ""));
  v.push_back(intDef("retention_1h_days", "retention", "1-hour rollup (days)", "730", 0, 3650, ""));
  {
    SettingDef d = intDef("default_interval_seconds", "monitoring",
                          "Default collection interval (s)", "30", 5, 3600,
                          "What a new agent is told to use. Existing agents keep whatever they "
                          "were given.");
    d.unimplemented = true;
    v.push_back(d);
  }
  {
    SettingDef d = intDef("eval_tick_seconds", "monitoring", "Evaluation tick (s)", "30", 5, 3600,
                          "How often rules are evaluated. Must be at least the collection "
                          "interval, or the same sample is counted twice and a single spike looks "
                          "sustained.");
    d.restart = true;
    v.push_back(d);
  }
  // A percentage keeps the setting a whole number. At 150, an agent expected every 30 seconds is
  // stale after 45; the minimum of 110 keeps the limit beyond one full interval.
  v.push_back(intDef("staleness_factor_pct", "monitoring", "Staleness factor (%)", "150", 110, 1000,
                     "An agent is stale once it is this far past its expected interval. 150 means "
                     "one and a half times."));
  {
    SettingDef d = intDef("default_samples", "monitoring", "Default N-of-M window", "5", 1, 100,
                          "M \u2014 how many recent samples a new rule considers.");
    d.unimplemented = true;
    v.push_back(d);
  }
  {
    SettingDef d = intDef("default_violating_samples", "monitoring", "Default N-of-M violations",
                          "3", 1, 100, "N \u2014 how many of those must breach before it fires.");
    d.unimplemented = true;
    v.push_back(d);
  }
  v.push_back(def("notifications_enabled", "alerting", "Send notifications", "bool", "1",
                  "The master switch. Turning it off keeps every alert firing and visible on "
                  "these pages; it only stops them being sent anywhere."));
  v.push_back(intDef("renotify_interval_seconds", "alerting",
                     "Default re-notification interval (s)", "3600", 0, 604800,
                     "0 means notify once and stay quiet until the state changes."));
  v.push_back(intDef("grouping_window_seconds", "alerting", "Grouping window (s)", "60", 0, 3600,
                     "Non-critical alerts firing within this window are sent as one digest rather "
                     "than a burst. Criticals are never held."));
  v.push_back(def("quiet_hours_enabled", "alerting", "Quiet hours", "bool", "0",
                  "Hold non-critical notifications overnight, using the display timezone above. "
                  "Criticals and recoveries are never held."));
  v.push_back(def("quiet_hours_start", "alerting", "Quiet from", "string", "22:00",
                  "24-hour local time, e.g. 22:00."));
  v.push_back(def("quiet_hours_end", "alerting", "Quiet until", "string", "07:00", ""));
  {
    SettingDef d = def("enrollment_token", "agents", "Enrolment token", "secret", "",
                       "One shared secret that lets an installer register a host, so a fleet "
                       "does not need someone clicking Add Host per machine. Generate one with "
                       "openssl rand -hex 32 and keep it wherever you keep the rest of your "
                       "configuration management's secrets. Rotating it stops new registrations "
                       "at once and does not disturb agents already enrolled \u2014 they "
                       "authenticate with their own keys, not with this.");
    // Applies to non-empty values only, so the token can still be cleared. The suggested command
    // prints 64 hexadecimal characters, well above this minimum.
    d.min_len = 24;
    v.push_back(d);
  }
  v.push_back(def("auto_register", "agents", "Auto-register new agents", "bool", "0",
                  "An agent presenting a valid enrolment token becomes a host without anyone "
                  "clicking. Off until you set a token."));
  v.push_back(def("auto_approve", "agents", "Auto-approve registered agents", "bool", "1",
                  "Auto-registered hosts start with monitoring enabled rather than waiting for "
                  "someone to turn them on."));
  v.push_back(intDef("notification_log_retention_days", "alerting", "Keep delivery attempts (days)",
                     "30", 1, 3650,
                     "notification_log records every attempt on every channel. It is the only "
                     "table in fleet.db that grows with how noisy your alerting is."));
  v.push_back(def("rdap_bootstrap_url", "general", "RDAP bootstrap URL", "string",
                  "https://data.iana.org/rdap/dns.json",
                  "Where domain expiry monitoring looks up which registry answers for a TLD. "
                  "This is the only outbound destination Quillfern uses that is not a host or a "
                  "notification channel, and domain monitoring is off unless you enable it per "
                  "certificate."));
  v.push_back(intDef("agent_timeout_seconds", "agents", "Agent timeout (s)", "90", 10, 86400,
                     "How long a silent agent has before its host is marked as not reporting."));
  v.push_back(def("smtp_host", "alerting", "SMTP host", "string", "", ""));
  // The empty default makes this the one integer setting that can be cleared. Settings::Int then
  // finds no number in the value or the default and gives 0, which lies outside the accepted 1 to
  // 65535 and so cannot be confused with a configured port.
  v.push_back(intDef("smtp_port", "alerting", "SMTP port", "", 1, 65535, ""));
  v.push_back(def("smtp_username", "alerting", "SMTP username", "string", "", ""));
  v.push_back(def("smtp_password", "alerting", "SMTP password", "secret", "", ""));
  v.push_back(def("smtp_from", "alerting", "From address", "string", "", ""));
  v.push_back(def("smtp_to", "alerting", "Alert recipients", "string", "", ""));
  v.push_back(def("webhook_url", "alerting", "Webhook URL", "string", "", ""));
  return v;
}

using Index = std::unordered_map<std::string_view, const SettingDef*>;

// Maps each key to its definition for LookupSetting. Both the key views and the pointers refer
// into the vector held by SettingDefs, which is never changed after it is built; adding to it
// later could move the elements and leave this map dangling.
const Index& settingIndex() {
  static const Index index = [] {
    Index m;
    for (const SettingDef& d : SettingDefs()) {
      // emplace leaves an existing entry alone and reports false, which is how a repeated key is
      // noticed. Without this check the later definition would be listed on its page yet never
      // used for validation or defaults.
      if (!m.emplace(d.key, &d).second) {
        // A string_view need not end in a null character, so the length is passed as the
        // precision, which printf requires to be an int.
        std::fprintf(stderr, "duplicate setting definition: %.*s\n", static_cast<int>(d.key.size()),
                     d.key.data());
        std::abort();
      }
    }
    return m;
  }();
  return index;
}

// The index is built when the program starts, so a duplicate key stops it at once.
[[maybe_unused]] const bool kIndexBuiltAtStart = (settingIndex(), true);

// Independent of the locale, and leaves bytes outside A to Z as they are, including the parts of
// multi-byte characters.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison of an input with an ASCII choice under simple Unicode case folding:
// besides the ASCII letters, the Kelvin sign folds to "k" and the long s to "s".
bool equalFoldASCII(std::string_view in, std::string_view choice) {
  // Counts bytes of the input, while the loop steps through the choice one letter at a time. The
  // two drift apart when a letter arrives as a multi-byte character: for "u" plus the Kelvin sign
  // against "uk", i goes 0, 1, 4 and ends at the input's size.
  size_t i = 0;
  for (char want : choice) {
    if (i >= in.size()) return false;
    char lw = asciiLower(want);
    // In UTF-8 a byte below 0x80 is a whole character. The cast matters where char is signed: a
    // lead byte such as 0xE2 would be negative there and pass for ASCII.
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      if (asciiLower(in[i]) != lw) return false;
      ++i;
      continue;
    }
    std::string_view rest = in.substr(i);
    if (lw == 'k' && rest.starts_with("\u212A")) {
      // The Kelvin sign takes three bytes in UTF-8 and the long s two, so each branch skips
      // exactly the character it matched.
      i += 3;
    } else if (lw == 's' && rest.starts_with("\u017F")) {
      i += 2;
    } else {
      return false;
    }
  }
  // Input left over means it is longer than the choice, so "isox" does not match "iso".
  return i == in.size();
}

}  // namespace

// The list is built on the first call, so it is ready even when that call comes from another
// static's initialisation, as it does for the index. The elements keep their addresses for the
// life of the process, which the pointers handed out below depend on.
const std::vector<SettingDef>& SettingDefs() {
  static const std::vector<SettingDef> defs = buildCatalogue();
  return defs;
}

// The pointer refers into the catalogue, so callers may keep it and must not free it.
const SettingDef* LookupSetting(std::string_view key) {
  const Index& index = settingIndex();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// Scans the whole list rather than the index, because the hash map has no order to preserve. An
// unknown section gives an empty vector.
std::vector<const SettingDef*> SettingsInSection(std::string_view section) {
  std::vector<const SettingDef*> out;
  for (const SettingDef& d : SettingDefs()) {
    if (d.section == section) out.push_back(&d);
  }
  return out;
}

// A key the catalogue does not know counts as not secret, so a new secret setting must be defined
// with that kind before code relying on this answer will recognise it.
bool IsSecretSetting(std::string_view key) {
  const SettingDef* d = LookupSetting(key);
  return d != nullptr && d->kind == "secret";
}

// Trims first, then branches on the kind. Booleans, integers and choices are rewritten to one
// canonical spelling; "string", "text" and "secret" fall through to the length check at the end,
// as would a kind misspelt in the catalogue.
Result<std::string> ValidateSetting(std::string_view key, std::string_view value) {
  const SettingDef* d = LookupSetting(key);
  if (d == nullptr) return Fail("unknown setting " + Quote(key));
  std::string_view v = text::TrimASCII(value);

  if (d->kind == "bool") {
    std::string lower = text::ASCIILower(v);
    // Empty input means off here, whereas Settings::Bool treats a held empty value as unset. For
    // notifications_enabled, whose default is "1", validating "" gives "0", but a map holding ""
    // reads as true.
    if (lower.empty() || lower == "0" || lower == "no" || lower == "off" || lower == "false") {
      return std::string("0");
    }
    if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return std::string("1");
    return Fail(fmt::format("{} must be on or off", d->label));
  }

  if (d->kind == "int") {
    // A setting without a default (the SMTP port) can be cleared.
    if (v.empty() && d->default_value.empty()) return std::string();
    Result<int64_t> n = text::ParseInt64(v);
    if (!n) return Fail(fmt::format("{} must be a whole number", d->label));
    if (*n < d->min) return Fail(fmt::format("{} must be at least {}", d->label, d->min));
    // A maximum below 1 means no upper limit, while the minimum is always enforced; a definition
    // leaving both at 0 would accept 0 and anything above it.
    if (d->max >= 1 && *n > d->max) {
      return Fail(fmt::format("{} must be at most {}", d->label, d->max));
    }
    // Formats the parsed number instead of returning the input, so equal numbers are stored as the
    // same text.
    return std::to_string(*n);
  }

  if (d->kind == "choice") {
    for (std::string_view c : d->choices) {
      if (equalFoldASCII(v, c)) return std::string(c);
    }
    // Reached only when no choice matched; for date_format the list reads "iso, uk, us".
    std::string list;
    for (std::string_view c : d->choices) {
      if (!list.empty()) list += ", ";
      list += c;
    }
    return Fail(fmt::format("{} must be one of {}", d->label, list));
  }

  // size() counts bytes, so a value with multi-byte characters can pass with fewer characters than
  // the message asks for. The test that min_len is at least 1 comes before the cast, so a negative
  // value never becomes a huge unsigned one.
  if (d->min_len >= 1 && !v.empty() && v.size() < static_cast<size_t>(d->min_len)) {
    return Fail(fmt::format(
        "{} must be at least {} characters; generate one with `openssl rand -hex 32` rather than "
        "choosing it",
        d->label, d->min_len));
  }
  // Only the ends were trimmed, so line breaks inside a "text" value such as the sign-in notice
  // survive.
  return std::string(v);
}

// Goes through Set, which replaces an existing value, so stored rows have to be set after this
// call to overlay the defaults.
Settings Settings::Defaults() {
  Settings s;
  for (const SettingDef& d : SettingDefs()) s.Set(std::string(d.key), std::string(d.default_value));
  return s;
}

// Tells an absent key from one held as an empty string, a difference that Str hides. The result is
// a copy, unaffected by a later Set.
std::optional<std::string> Settings::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Settings::Str(std::string_view key) const {
  auto it = values_.find(key);
  // An empty value counts as unset, so a cleared timezone reads as "UTC". Use Get where emptiness
  // itself has a meaning, as with base_url only when a default is added to it.
  if (it != values_.end() && !it->second.empty()) return it->second;
  const SettingDef* d = LookupSetting(key);
  return d != nullptr ? std::string(d->default_value) : std::string();
}

// Tries the held value, then the default, and never reports a failure: "abc" held for
// agent_timeout_seconds reads as 90. The definition's limits are not applied here, so a number
// that did not pass through ValidateSetting comes back as it is.
int64_t Settings::Int(std::string_view key) const {
  auto it = values_.find(key);
  if (it != values_.end()) {
    if (Result<int64_t> n = text::ParseInt64(text::TrimASCII(it->second))) return *n;
  }
  const SettingDef* d = LookupSetting(key);
  // An unknown key has no default to try, and a default that is empty or not a number fails to
  // parse; both end at 0.
  if (d != nullptr) {
    if (Result<int64_t> n = text::ParseInt64(text::TrimASCII(d->default_value))) return *n;
  }
  return 0;
}

bool Settings::Bool(std::string_view key) const {
  auto it = values_.find(key);
  if (it != values_.end()) {
    std::string v = text::ASCIILower(text::TrimASCII(it->second));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    // Returning false explicitly matters: falling through would give the default, and a setting
    // that is on by default could never be turned off.
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  }
  const SettingDef* d = LookupSetting(key);
  // The default is compared without trimming or case folding, so a boolean definition must write
  // it as exactly "1" to be on; "true" there would read as off.
  return d != nullptr && d->default_value == "1";
}

}  // namespace quillfern::store
