// Inspection of a pasted certificate chain and private key before it is stored or served, and
// generation of a self-signed certificate. Findings are worded for the person who pasted the
// material; only material without an "error" finding is stored or served.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/tlsconf/certkey.h"

namespace quillfern::tlsconf {

inline constexpr std::string_view kSeverityError = "error";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityInfo = "info";

struct Finding {
  std::string severity;  // "error", "warning" or "info"
  std::string text;
};

using TimePoint = std::chrono::system_clock::time_point;

// The certificates that chain verification trusts.
class Roots {
 public:
  // This machine's trusted roots (OpenSSL's default locations), loaded once on first use.
  static const Roots& System();
  // The CERTIFICATE blocks of pem; fails when there is none or one does not parse.
  static Result<Roots> FromPEM(std::string_view pem);

  X509_STORE* store() const { return store_.get(); }

 private:
  explicit Roots(std::shared_ptr<X509_STORE> store) : store_(std::move(store)) {}
  std::shared_ptr<X509_STORE> store_;
};

// A certificate chain and a private key as PEM text.
struct PEMPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

// What Inspect found out about the material. Fields are empty when inspection ended early.
struct Inspection {
  std::string subject;  // RFC 2253 text, "CN=example.com,O=Example"
  std::string issuer;
  TimePoint not_before{};
  TimePoint not_after{};
  std::vector<std::string> dns_names;  // subject alternative names, in certificate order
  std::vector<std::string> ips;
  std::string key_type;  // "ECDSA 256-bit", "RSA", "Ed25519"
  bool self_signed = false;
  bool chain_trusted = false;
  int intermediates = 0;
  std::vector<Finding> findings;  // in the order found

  // The pair was built and no finding is an error.
  bool OK() const;
  // The pair ready to serve (also when a validity error was found), or nullptr.
  std::shared_ptr<const CertKeyPair> Certificate() const { return pair_; }
  // The normalised certificate chain PEM and private key PEM: every block written again with its
  // type and bytes only, the certificates in input order. Empty when the pair was not built.
  const PEMPair& Normalised() const { return normalised_; }
  // Fractional days from t until not_after (negative once expired).
  double DaysRemaining(TimePoint t) const;

 private:
  friend Inspection Inspect(std::string_view, std::string_view, std::string_view, TimePoint,
                            const Roots&);
  std::shared_ptr<const CertKeyPair> pair_;
  PEMPair normalised_;
};

// Inspects a certificate chain and a private key (PEM; both may be pasted into either text) for
// serving under hostname (may be empty) at time now, verifying the chain against roots. Never
// fails: every problem is a finding. Safe to call concurrently.
Inspection Inspect(std::string_view certificate_pem, std::string_view private_key_pem,
                   std::string_view hostname, TimePoint now, const Roots& roots = Roots::System());

// A distinguished name as RFC 2253 (RFC 4514) text, with UTF-8 characters left as they are.
std::string NameText(const X509_NAME* name);

// The subject alternative names of a certificate: its DNS names and its IP addresses as text,
// each in certificate order.
struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
AltNames SubjectAltNames(X509* x);

// Whether leaf is valid for host as browsers judge it: an IP address (bracketed or not) against
// the IP names, anything else against the DNS names with single-label wildcards; the common
// name does not count.
bool ValidFor(X509* leaf, std::string_view host);

// The chain that verifies leaf for server authentication at t against roots, with
// intermediates (may be null) offered to build it: the leaf first, the trusted root last. Fails
// with the verifier's reason ("unable to get local issuer certificate").
Result<std::vector<X509Ptr>> VerifyChain(const Roots& roots, X509* leaf,
                                         STACK_OF(X509) * intermediates, TimePoint t);

// A self-signed certificate and ECDSA P-256 key (PKCS#8 "PRIVATE KEY") for hostname, valid from an
// hour before now until now plus validity. Names: hostname (as an IP address when it is one), and,
// unless it is exactly "localhost", also localhost, 127.0.0.1 and ::1. Fails with "a hostname is
// required to generate a certificate" for an empty name, else with OpenSSL's reason.
Result<PEMPair> SelfSigned(std::string_view hostname, std::chrono::seconds validity, TimePoint now);

}  // namespace quillfern::tlsconf
