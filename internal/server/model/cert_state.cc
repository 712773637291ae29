// The tier ranking, RFC 3339 times of certificates, and the JSON and template forms of the
// certificate records.
#include "internal/server/model/cert_state.h"

#include <fmt/format.h>

#include <array>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {
namespace {

using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Reads n decimal digits of s at pos into out.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before the loop so that it cannot read past the end. When a later character is not a
  // digit, out holds a partial number, so callers may use it only after a true result.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

void writeList(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

int64_t unixMS(sys_seconds t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The position in kTiers is the rank, so a new word has to go in at its place in the order, and
// every word after it moves up by one. The comparison is exact and case-sensitive: "Expired" ranks
// 0, not 5.
int TierRank(std::string_view tier) {
  static constexpr std::array<std::string_view, 6> kTiers = {"ok",       "info",      "warning",
                                                             "critical", "emergency", "expired"};
  for (size_t i = 0; i < kTiers.size(); ++i) {
    if (kTiers[i] == tier) return static_cast<int>(i);
  }
  return 0;
}

// An unknown word ties with "ok" at 0, so neither counts as worse than the other.
bool WorseTier(std::string_view tier, std::string_view than) {
  return TierRank(tier) > TierRank(than);
}

std::string FormatRFC3339(sys_seconds t) {
  // Rounds down rather than toward zero, so that times before 1970 keep a non-negative time of
  // day: -1 s falls on day -1 (1969-12-31) with 86399 s left, which is 23:59:59.
  sys_days day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss hms(t - day);
  // Four digits is a minimum width. A year above 9999 prints five, and ParseRFC3339 does not read
  // that text back.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Checks the fixed-width part up to the seconds by position, then an optional fraction, then the
// zone, and only then the ranges of the values. Each failure returns the same kind of error with
// the input quoted.
Result<sys_seconds> ParseRFC3339(std::string_view s) {
  const auto bad = [&] {
    return Fail(Error(json::kInvalid).Wrap(fmt::format("not an RFC 3339 time: \"{}\"", s)));
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test has to stand before the first direct index into s. Twenty characters is the
  // shortest accepted form, a whole-second time ending in "Z", so s[19] below exists as well.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    // Steps over the point and remembers where the fraction begins; a point with no digit after it
    // is refused. The digits are skipped, not rounded, so 12:00:00.999 stays 12:00:00.
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  std::chrono::seconds offset{0};
  // Everything left must be the zone and nothing else, so trailing text, or a fraction with no
  // zone after it, fails below.
  std::string_view zone = s.substr(pos);
  // UTC needs no work, as offset is already zero.
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    // The sign covers hours and minutes together: "-05:30" becomes minus 330 minutes.
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // The digit checks let through month 13 or 30 February; ok() stops them before the date is
  // turned into a day count. Second 60 is allowed for leap seconds and carries over in the sum, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // The offset is how far local time runs ahead of UTC, hence subtracted: 14:00:00+02:00 gives
  // 12:00:00 UTC.
  return sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) - offset;
}

void WriteJSON(json::Writer& w, const Certificate& c) {
  w.BeginObject();
  w.Key("subject").String(c.subject);
  w.Key("issuer").String(c.issuer);
  w.Key("serial").String(c.serial);
  w.Key("not_before").String(FormatRFC3339(c.not_before));
  w.Key("not_after").String(FormatRFC3339(c.not_after));
  if (!c.sans.empty()) writeList(w.Key("sans"), c.sans);
  w.Key("sig_algorithm").String(c.sig_algorithm);
  w.Key("key_bits").Int(c.key_bits);
  w.Key("is_ca").Bool(c.is_ca);
  w.Key("self_signed").Bool(c.self_signed);
  w.EndObject();
}

// Fields are written into c as they are read, so after a failure c may be partly filled and should
// not be used.
Status Decode(const boost::json::value& v, Certificate& c) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  // The times arrive as text and are parsed only once all keys have been read.
  std::string not_before, not_after;
  QF_TRY(json::ReadField(*o, "subject", c.subject));
  QF_TRY(json::ReadField(*o, "issuer", c.issuer));
  QF_TRY(json::ReadField(*o, "serial", c.serial));
  QF_TRY(json::ReadField(*o, "not_before", not_before));
  QF_TRY(json::ReadField(*o, "not_after", not_after));
  QF_TRY(json::ReadField(*o, "sans", c.sans));
  QF_TRY(json::ReadField(*o, "sig_algorithm", c.sig_algorithm));
  QF_TRY(json::ReadField(*o, "key_bits", c.key_bits));
  QF_TRY(json::ReadField(*o, "is_ca", c.is_ca));
  QF_TRY(json::ReadField(*o, "self_signed", c.self_signed));
  // An empty or absent time is not an error; c keeps the value it came with.
  if (!not_before.empty()) {
    QF_ASSIGN_OR_RETURN(c.not_before, ParseRFC3339(not_before));
  }
  if (!not_after.empty()) {
    QF_ASSIGN_OR_RETURN(c.not_after, ParseRFC3339(not_after));
  }
  return {};
}

void WriteJSON(json::Writer& w, const CertState& s) {
  w.BeginObject();
  w.Key("host_id").Int(s.host_id);
  w.Key("subject").String(s.subject);
  w.Key("issuer").String(s.issuer);
  w.Key("serial").String(s.serial);
  w.Key("not_before").Optional(s.not_before);
  w.Key("not_after").Optional(s.not_after);
  // Unlike in a Certificate, an empty list here is written as null and the key stays; chain below
  // does the same.
  if (s.sans.empty()) {
    w.Key("sans").Null();
  } else {
    writeList(w.Key("sans"), s.sans);
  }
  w.Key("sig_algorithm").String(s.sig_algorithm);
  w.Key("key_bits").Int(s.key_bits);
  w.Key("tls_version").String(s.tls_version);
  w.Key("chain_valid").Bool(s.chain_valid);
  w.NonEmptyMember("chain_error", s.chain_error);
  w.Key("hostname_matches").Bool(s.hostname_matches);
  w.NonEmptyMember("hostname_error", s.hostname_error);
  w.Key("self_signed").Bool(s.self_signed);
  w.Key("chain");
  if (s.chain.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Each element takes the Certificate form above, with RFC 3339 times, while the state's own
    // times are plain integers.
    for (const Certificate& c : s.chain) WriteJSON(w, c);
    w.EndArray();
  }
  w.NonEmptyMember("chain_tier", s.chain_tier);
  w.Key("tier").String(s.tier);
  w.Key("days_left").Optional(s.days_left);
  w.Key("threshold").Optional(s.threshold);
  w.Key("reason").String(s.reason);
  if (!s.weak.empty()) writeList(w.Key("weak"), s.weak);
  w.NonEmptyMember("domain", s.domain);
  w.NonEmptyMember("domain_registrar", s.domain_registrar);
  // Presence decides, not the value: a stored 0 is still written. An absent domain time drops its
  // key, whereas absent times such as not_before and last_checked keep theirs with null.
  if (s.domain_expires) w.Key("domain_expires").Int(*s.domain_expires);
  w.NonEmptyMember("domain_tier", s.domain_tier);
  w.NonEmptyMember("domain_error", s.domain_error);
  if (s.domain_checked_at) w.Key("domain_checked_at").Int(*s.domain_checked_at);
  w.Key("last_checked").Optional(s.last_checked);
  w.NonEmptyMember("last_error", s.last_error);
  w.EndObject();
}

void TemplateMembers(tmpl::Members<Certificate>& m) {
  m.Field("Subject", &Certificate::subject);
  m.Field("Issuer", &Certificate::issuer);
  m.Field("Serial", &Certificate::serial);
  m.Method("NotBefore", [](const Certificate& c) { return unixMS(c.not_before); });
  m.Method("NotAfter", [](const Certificate& c) { return unixMS(c.not_after); });
  m.Field("SANs", &Certificate::sans);
  m.Field("SigAlgorithm", &Certificate::sig_algorithm);
  m.Field("KeyBits", &Certificate::key_bits);
  m.Field("IsCA", &Certificate::is_ca);
  m.Field("SelfSigned", &Certificate::self_signed);
}

// The names are bound by hand, so a new CertState member needs its own line here before templates
// can use it by name.
void TemplateMembers(tmpl::Members<CertState>& m) {
  m.Field("HostID", &CertState::host_id);
  m.Field("Subject", &CertState::subject);
  m.Field("Issuer", &CertState::issuer);
  m.Field("Serial", &CertState::serial);
  m.Field("NotBefore", &CertState::not_before);
  m.Field("NotAfter", &CertState::not_after);
  m.Field("SANs", &CertState::sans);
  m.Field("SigAlgorithm", &CertState::sig_algorithm);
  m.Field("KeyBits", &CertState::key_bits);
  m.Field("TLSVersion", &CertState::tls_version);
  m.Field("ChainValid", &CertState::chain_valid);
  m.Field("ChainError", &CertState::chain_error);
  m.Field("HostnameMatches", &CertState::hostname_matches);
  m.Field("HostnameError", &CertState::hostname_error);
  m.Field("SelfSigned", &CertState::self_signed);
  m.Field("Chain", &CertState::chain);
  m.Field("ChainTier", &CertState::chain_tier);
  m.Field("Tier", &CertState::tier);
  m.Field("DaysLeft", &CertState::days_left);
  m.Field("Threshold", &CertState::threshold);
  m.Field("Reason", &CertState::reason);
  m.Field("Weak", &CertState::weak);
  m.Field("Domain", &CertState::domain);
  m.Field("DomainRegistrar", &CertState::domain_registrar);
  m.Field("DomainExpires", &CertState::domain_expires);
  m.Field("DomainTier", &CertState::domain_tier);
  m.Field("DomainError", &CertState::domain_error);
  m.Field("DomainCheckedAt", &CertState::domain_checked_at);
  m.Field("LastChecked", &CertState::last_checked);
  m.Field("LastError", &CertState::last_error);
}

}  // namespace quillfern::model
