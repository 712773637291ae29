// The certificate records: the facts of one presented certificate, the newest stored
// certificate evaluation of an endpoint (one cert_state row), and the one ranking of the
// certificate tier words that every reader of them uses.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// The rank of a tier word: "ok" 0, "info" 1, "warning" 2, "critical" 3, "emergency" 4,
// "expired" 5; any other word, the empty one included, 0.
int TierRank(std::string_view tier);
// Whether tier ranks strictly higher than than; a tie keeps the tier already held.
bool WorseTier(std::string_view tier, std::string_view than);

// The facts of one presented certificate. Its JSON form writes the two times as RFC 3339 text
// in UTC; that form is also what the cert_state chain column keeps.
struct Certificate {
  std::string subject;  // RFC 4514 text
  std::string issuer;
  std::string serial;  // upper-case hexadecimal, empty for serial 0
  std::chrono::sys_seconds not_before{};
  std::chrono::sys_seconds not_after{};
  std::vector<std::string> sans;  // DNS names in certificate order, then IP addresses
  std::string sig_algorithm;
  int64_t key_bits = 0;
  bool is_ca = false;
  bool self_signed = false;

  bool operator==(const Certificate&) const = default;
};

// The newest certificate evaluation of one endpoint, as one cert_state row. Optional times and
// figures are absent when the evaluation did not produce them.
struct CertState {
  int64_t host_id = 0;
  std::string subject;
  std::string issuer;
  std::string serial;
  std::optional<int64_t> not_before;  // Unix ms
  std::optional<int64_t> not_after;   // Unix ms
  std::vector<std::string> sans;
  std::string sig_algorithm;
  int64_t key_bits = 0;
  std::string tls_version;
  bool chain_valid = false;
  std::string chain_error;
  bool hostname_matches = false;
  std::string hostname_error;
  bool self_signed = false;
  std::vector<Certificate> chain;  // the certificates above the leaf
  std::string chain_tier;
  std::string tier;  // the overall verdict
  std::optional<double> days_left;
  std::optional<double> threshold;
  std::string reason;
  std::vector<std::string> weak;
  std::string domain;
  std::string domain_registrar;
  std::optional<int64_t> domain_expires;  // Unix ms
  std::string domain_tier;
  std::string domain_error;
  std::optional<int64_t> domain_checked_at;  // Unix ms
  std::optional<int64_t> last_checked;       // Unix ms
  std::string last_error;                    // why no certificate was obtained

  bool operator==(const CertState&) const = default;
};

// An instant as RFC 3339 text in UTC with whole seconds ("2026-03-01T12:00:00Z").
std::string FormatRFC3339(std::chrono::sys_seconds t);
// RFC 3339 text with an optional fraction (dropped) and a "Z" or numeric offset; kInvalid of
// the json package for anything else.
Result<std::chrono::sys_seconds> ParseRFC3339(std::string_view text);

// {"subject", "issuer", "serial", "not_before", "not_after", "sans" (left out when empty),
// "sig_algorithm", "key_bits", "is_ca", "self_signed"}.
void WriteJSON(json::Writer& w, const Certificate& c);
// The same keys; a time that is not RFC 3339 text fails.
Status Decode(const boost::json::value& v, Certificate& c);
// The keys of a certificate state from "host_id" to "last_error", the empty texts and absent
// domain facts left out where the stored form leaves them out.
void WriteJSON(json::Writer& w, const CertState& s);

// Subject, Issuer, Serial, NotBefore, NotAfter (RFC 3339 text), SANs, SigAlgorithm, KeyBits,
// IsCA, SelfSigned.
void TemplateMembers(tmpl::Members<Certificate>& m);
// Every field by its name (HostID, Subject, ..., LastError).
void TemplateMembers(tmpl::Members<CertState>& m);

}  // namespace quillfern::model
