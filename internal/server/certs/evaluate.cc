/*
 * Dials a TLS endpoint, records what its certificates say and turns that into a tier word and a
 * sentence. Evaluate drives the work: it calls Probe for the handshake, then Assess for the leaf,
 * assessChain for the certificates above it and, on request, Assess again for the domain
 * registration the RDAP client returns. Failures travel as text in the result's fields, not as
 * errors. Worst and Summary read the filled Check afterwards, and both use chainFails so that they
 * agree on what a broken chain is. Calls share one SSL_CTX, built on first use.
 */
#include "internal/server/certs/evaluate.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "internal/platform/text/text.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/tlsconf/certkey.h"
#include "internal/server/tlsconf/handshake.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::certs {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::chrono::seconds kDefaultTimeout{15};
constexpr std::string_view kNoCertificate =
    "the server completed a handshake but presented no certificate";

// The fixed tables of the chain certificates and of domain registrations.
constexpr Tiers kChainTiers{365, 180, 90, 30};
constexpr Tiers kDomainTiers{60, 30, 14, 3};

// fmt must take exactly one double. snprintf cuts the text at 63 characters, and "%.0f" rounds, so
// 19.999 prints as 20.
std::string printf0(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Keeps fractions, and is negative when to lies before from.
double hoursBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration<double, std::ratio<3600>>(to - from).count();
}

// "2030-01-31 09:05 UTC".
std::string utcMinute(TimePoint t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so concurrent checks do not share a buffer as they would
  // with gmtime.
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// A missing or unreadable time becomes the epoch, which assessChain takes to mean "no date". The
// tm is in UTC, hence timegm: mktime would shift it by the machine's time zone.
std::chrono::sys_seconds asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

// Upper-case hex in whole bytes, so 0x0abcde gives "0ABCDE". The sign is dropped first, or a
// negative serial would start with "-". A zero or unreadable serial gives an empty string.
std::string serialHex(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) return {};
  BN_set_negative(bn, 0);
  std::string out;
  if (!BN_is_zero(bn)) {
    char* hex = BN_bn2hex(bn);
    if (hex != nullptr) out = hex;
    OPENSSL_free(hex);
  }
  BN_free(bn);
  return out;
}

// Weak searches this text for "SHA1" and the JSON carries it, so the spellings matter. A pair of
// hash and key type without a name here falls back to OpenSSL's short name.
std::string sigAlgorithm(X509* x) {
  int md = NID_undef;
  int pk = NID_undef;
  if (X509_get_signature_info(x, &md, &pk, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return OBJ_nid2sn(X509_get_signature_nid(x));
  }
  std::string hash;
  switch (md) {
    case NID_md2:
      hash = "MD2";
      break;
    case NID_md5:
      hash = "MD5";
      break;
    case NID_sha1:
      hash = "SHA1";
      break;
    case NID_sha224:
      hash = "SHA224";
      break;
    case NID_sha256:
      hash = "SHA256";
      break;
    case NID_sha384:
      hash = "SHA384";
      break;
    case NID_sha512:
      hash = "SHA512";
      break;
    default:
      break;
  }
  switch (pk) {
    case NID_rsaEncryption:
      if (!hash.empty()) return hash + "-RSA";
      break;
    case NID_rsassaPss:
      if (!hash.empty()) return hash + "-RSAPSS";
      break;
    case NID_X9_62_id_ecPublicKey:
      if (!hash.empty()) return "ECDSA-" + hash;
      break;
    case NID_dsa:
      if (!hash.empty()) return "DSA-" + hash;
      break;
    // Ed25519 has no separate digest, so hash is empty here and must not be required as it is for
    // the other key types.
    case NID_ED25519:
      return "Ed25519";
    default:
      break;
  }
  return OBJ_nid2sn(X509_get_signature_nid(x));
}

int64_t keyBits(X509* x) {
  EVP_PKEY* k = X509_get0_pubkey(x);
  // A key that cannot be decoded leaves entries in the thread's error queue; they are dropped so
  // that a later OpenSSL call is not blamed for them.
  ERR_clear_error();
  if (k == nullptr) return 0;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
      return EVP_PKEY_get_bits(k);
    case EVP_PKEY_ED25519:
      // A fixed figure, since EVP_PKEY_get_bits reports 253 for this curve.
      return 256;
    default:
      return 0;
  }
}

bool isCA(X509* x) {
  // The result is null when the extension is absent or will not decode, which counts as not a CA.
  // Otherwise it is a fresh object to be freed here; the free function accepts null.
  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  bool ca = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

Certificate describe(X509* x) {
  Certificate c;
  c.subject = tlsconf::NameText(X509_get_subject_name(x));
  c.issuer = tlsconf::NameText(X509_get_issuer_name(x));
  c.serial = serialHex(x);
  c.not_before = asnTime(X509_get0_notBefore(x));
  c.not_after = asnTime(X509_get0_notAfter(x));
  tlsconf::AltNames names = tlsconf::SubjectAltNames(x);
  // DNS names come first and addresses after them; hostnameFailure lists them in this order.
  c.sans = std::move(names.dns);
  c.sans.insert(c.sans.end(), names.ips.begin(), names.ips.end());
  c.sig_algorithm = sigAlgorithm(x);
  c.key_bits = keyBits(x);
  c.is_ca = isCA(x);
  // Compares the texts of the two names. verifyChain and chainFails both depend on this flag.
  c.self_signed = c.subject == c.issuer;
  return c;
}

std::string tlsVersionName(int v) {
  switch (v) {
    case TLS1_VERSION:
      return "TLS 1.0";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      // An unnamed version shows its wire number, for example 0x0300. Weak compares the exact
      // words above, so a change to them must be made there too.
      return fmt::format("0x{:04x}", v);
  }
}

// The handshake's client settings: no verification here (this package verifies afterwards),
// TLS 1.0 upwards, and every cipher and key the library still knows, so weak servers are
// reached and reported rather than refused.
SSL_CTX* clientContext() {
  // A function-local static is built once even when threads race here, and is kept for the life of
  // the process. If creation fails the null is kept as well, and Probe reports it.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
      SSL_CTX_set_security_level(c, 0);
      SSL_CTX_set_cipher_list(c, "ALL:@SECLEVEL=0");
    }
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

std::chrono::milliseconds remaining(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  // At least 1 ms, because a passed deadline would give zero or less, and a socket time-out of
  // zero conventionally means no limit.
  return std::max(left, std::chrono::milliseconds(1));
}

std::string hostnameFailure(const Certificate& leaf, std::string_view name) {
  if (leaf.sans.empty())
    return fmt::format("certificate is not valid for any names, but wanted to match {}", name);
  std::string names;
  for (const std::string& n : leaf.sans) names += (names.empty() ? "" : ", ") + n;
  return fmt::format("certificate is valid for {}, not {}", names, name);
}

// ok with an empty chain is possible: a self-signed leaf that was let through has no verified
// path, and Probe then lists the certificates as presented.
struct Verified {
  bool ok = false;
  std::string error;
  std::vector<tlsconf::X509Ptr> chain;  // the verified chain with its leaf; empty when none
};

// Trust of the presented certificates, judged at the leaf's start of validity plus a second:
// expiry is the tiers' business, never the chain's.
Verified verifyChain(const Target& t, STACK_OF(X509) * presented, X509* leaf,
                     const Certificate& facts) {
  Verified v;
  // Holds the target's own roots for the whole call, as roots below may refer to it. They replace
  // the system's roots and are not added to them.
  std::optional<tlsconf::Roots> own;
  if (!text::TrimSpace(t.ca_cert).empty()) {
    quillfern::Result<tlsconf::Roots> r = tlsconf::Roots::FromPEM(t.ca_cert);
    if (!r) {
      // Returns before the self-signed allowance is looked at, so an unreadable CA fails the chain
      // even when allow_self_signed is set.
      v.error = "that CA certificate is not readable PEM";
      return v;
    }
    own = std::move(*r);
  }
  const tlsconf::Roots& roots = own ? *own : tlsconf::Roots::System();
  const auto freeStack = [](STACK_OF(X509) * st) { sk_X509_free(st); };
  // The stack borrows its certificates from the connection, so it is freed with sk_X509_free,
  // which leaves the elements alone; sk_X509_pop_free would release certificates still in use.
  // Filling starts at 1 because a client's peer chain has the leaf at index 0.
  std::unique_ptr<STACK_OF(X509), decltype(freeStack)> rest(sk_X509_new_null(), freeStack);
  for (int i = 1; presented != nullptr && i < sk_X509_num(presented); ++i)
    sk_X509_push(rest.get(), sk_X509_value(presented, i));
  quillfern::Result<std::vector<tlsconf::X509Ptr>> chain =
      tlsconf::VerifyChain(roots, leaf, rest.get(), facts.not_before + std::chrono::seconds(1));
  if (chain) {
    v.ok = true;
    v.chain = std::move(*chain);
  } else if (t.allow_self_signed && facts.self_signed) {
    v.ok = true;
  } else {
    v.error = chain.error().text();
  }
  return v;
}

Assessment assessChain(const Result& r, TimePoint now, std::optional<Certificate>* worst) {
  // Starts at ok without a reason. With no certificate above the leaf it is returned like that and
  // *worst stays unset.
  Assessment held{.tier = std::string(kTierOK)};
  for (const Certificate& c : r.chain) {
    // An unreadable end date is the epoch; judged as a date, it would report a certificate that
    // expired in 1970.
    if (c.not_after == std::chrono::sys_seconds{}) continue;
    // The zero fraction keeps the table's days unscaled, and the zero freshness selects the
    // default age limit for short-lived certificates.
    Assessment a = Assess(c.not_before, c.not_after, now, kChainTiers, 0, 0);
    if (model::WorseTier(a.tier, held.tier)) {
      held = std::move(a);
      *worst = c;
    }
  }
  return held;
}

// The same time of day one calendar year earlier (29 February falls back to 1 March).
TimePoint aYearBefore(TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  // Year arithmetic leaves the day alone, so 2028-02-29 becomes the invalid 2027-02-29, which
  // sys_days counts on from the first of the month to 2027-03-01.
  ymd -= std::chrono::years(1);
  return std::chrono::sys_days(ymd) + (t - day);
}

// chain_valid is also false when verification was not requested, so an error text is needed as
// well. A self-signed leaf is exempt, whether or not it was allowed.
bool chainFails(const Result& r) {
  return !r.chain_valid && !r.chain_error.empty() && !r.self_signed;
}

}  // namespace

Target TargetOf(const model::Endpoint& e) {
  return Target{.url = e.url,
                .verify_chain = e.verify_tls,
                .allow_self_signed = e.allow_self_signed,
                .ignore_expiry = e.ignore_expiry,
                .ca_cert = e.ca_cert,
                .server_name = e.server_name,
                .timeout = std::chrono::milliseconds(0)};
}

// Filled by position: the values must follow the field order of Tiers, and a swap of two doubles
// would compile unnoticed.
Tiers TiersOf(const model::Endpoint& e) {
  return Tiers{e.info_days, e.warn_days, e.crit_days, e.emerg_days};
}

quillfern::Result<HostAddress> Endpoint(std::string_view url) {
  std::string_view s = text::TrimSpace(url);
  if (s.empty()) return Fail("a certificate monitor needs a URL or host");
  const auto address = [](std::string_view host, std::string_view port) {
    return HostAddress{std::string(host), netguard::JoinHostPort(host, port)};
  };
  if (s.find("://") == std::string_view::npos) {
    // Text that does not split is taken whole as a host on port 443. This is how a bare "::1"
    // works; JoinHostPort then brackets it to "[::1]:443".
    if (quillfern::Result<netguard::HostPort> hp = netguard::SplitHostPort(s))
      return HostAddress{hp->host, netguard::JoinHostPort(hp->host, hp->port)};
    return address(s, "443");
  }
  auto u = boost::urls::parse_uri(s);
  if (!u) return Fail("that URL will not parse: " + u.error().message());
  // host_address gives an IPv6 host without its brackets, as JoinHostPort and the name check need
  // it.
  std::string host(u->host_address());
  if (host.empty()) return Fail("that URL has no host");
  std::string port;
  if (u->has_port() && !u->port().empty()) {
    port = std::string(u->port());
  } else {
    port = text::ASCIILower(u->scheme()) == "smtps" ? "465" : "443";
  }
  return address(host, port);
}

// Fills the result step by step and returns at the first failure, leaving later fields at their
// defaults. Failures up to the handshake leave reachable false; a missing certificate leaves it
// true with dial_error set.
Result Probe(const Context& ctx, const Target& t) {
  Result r;
  r.checked_at = system_clock::now();
  quillfern::Result<HostAddress> hp = Endpoint(t.url);
  if (!hp) {
    r.dial_error = hp.error().text();
    return r;
  }
  r.endpoint = hp->address;
  const std::chrono::milliseconds limit = t.timeout > std::chrono::milliseconds(0)
                                              ? t.timeout
                                              : std::chrono::milliseconds(kDefaultTimeout);
  // Dialling and handshake draw on one deadline, the earlier of the caller's and this call's own.
  // With a limit of 15 s and 5 s spent on dialling, the socket time-out below is set to 10 s.
  const Steady::time_point deadline = std::min(ctx.deadline, Steady::now() + limit);
  netguard::DialerOptions o;
  o.connect_timeout = std::min(limit, remaining(deadline));
  quillfern::Result<netguard::Socket> sock =
      netguard::Dialer(std::move(o)).Dial("tcp", hp->address, ctx.stop);
  if (!sock) {
    r.dial_error = sock.error().text();
    return r;
  }
  // A dial that finishes at the deadline is reported as such here; remaining would otherwise grant
  // the handshake 1 ms and yield a less telling error.
  if (Steady::now() >= deadline) {
    r.dial_error = "context deadline exceeded";
    return r;
  }
  const int fd = sock->fd();
  netguard::SetIOTimeout(fd, remaining(deadline));
  // A stop request shuts the socket down, which wakes a blocked SSL_connect. Declared after sock,
  // so it is destroyed first: its destructor waits for a running callback, and the descriptor
  // cannot be closed and reused by another thread meanwhile. SSL_set_fd does not take ownership,
  // so sock alone closes it.
  std::stop_callback on_stop(ctx.stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

  SSL_CTX* tls = clientContext();
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(tls != nullptr ? SSL_new(tls) : nullptr, SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    r.dial_error = "tls: could not start the handshake";
    ERR_clear_error();
    return r;
  }
  // The same name serves for SNI and for the host name check, so an override changes both.
  const std::string name = t.server_name.empty() ? hp->host : t.server_name;
  // Server name indication carries DNS names only.
  if (!netguard::IPAddress::Parse(name)) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  // OpenSSL classifies a failed call by the thread's error queue and errno; leftovers from earlier
  // work would be reported as this handshake's failure.
  ERR_clear_error();
  errno = 0;
  if (const int rc = SSL_connect(ssl.get()); rc != 1) {
    r.dial_error = tlsconf::HandshakeError(ssl.get(), rc, errno, ctx.stop);
    ERR_clear_error();
    return r;
  }
  r.reachable = true;
  r.tls_version = tlsVersionName(SSL_version(ssl.get()));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl.get()); c != nullptr) {
    // The standard name, such as TLS_AES_128_GCM_SHA256, is preferred; a cipher without one shows
    // OpenSSL's own name.
    const char* std_name = SSL_CIPHER_standard_name(c);
    r.cipher_suite = std_name != nullptr ? std_name : SSL_CIPHER_get_name(c);
  }
  // The leaf is a counted reference that X509Ptr releases. The chain on the next line is borrowed
  // from ssl and must be used before ssl is destroyed.
  tlsconf::X509Ptr leaf(SSL_get1_peer_certificate(ssl.get()));
  STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl.get());
  if (!leaf) {
    r.dial_error = kNoCertificate;
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    return r;
  }
  r.leaf = describe(leaf.get());
  r.self_signed = r.leaf->self_signed;
  // The name is checked even when verify_chain is off, so a mismatch is still found for targets
  // whose chain is not verified.
  if (tlsconf::ValidFor(leaf.get(), name)) {
    r.hostname_matches = true;
  } else {
    r.hostname_error = hostnameFailure(*r.leaf, name);
  }
  Verified v;
  if (t.verify_chain) {
    v = verifyChain(t, presented, leaf.get(), *r.leaf);
    r.chain_valid = v.ok;
    r.chain_error = v.error;
  }
  // A verified path is preferred, as it can include a root the server did not send. Without one
  // the presented certificates are listed, so their expiry is still judged. Both loops skip the
  // leaf at index 0.
  if (!v.chain.empty()) {
    for (size_t i = 1; i < v.chain.size(); ++i) r.chain.push_back(describe(v.chain[i].get()));
  } else {
    for (int i = 1; presented != nullptr && i < sk_X509_num(presented); ++i)
      r.chain.push_back(describe(sk_X509_value(presented, i)));
  }
  // Sends the closing alert once without waiting for the peer's. Its outcome changes nothing in
  // the result, so any error is cleared.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return r;
}

std::vector<std::string> Result::Weak() const {
  std::vector<std::string> out;
  if (!leaf) return out;
  if (leaf->key_bits >= 1 && leaf->key_bits <= 2047 &&
      leaf->sig_algorithm.find("RSA") != std::string::npos)
    out.push_back(fmt::format("{}-bit RSA key, below the 2048-bit minimum", leaf->key_bits));
  // A substring test, because sigAlgorithm puts the hash first for RSA ("SHA1-RSA") and last for
  // ECDSA ("ECDSA-SHA1").
  if (leaf->sig_algorithm.find("SHA1") != std::string::npos)
    out.emplace_back("signed with SHA-1, which browsers stopped trusting in 2017");
  if (tls_version == "TLS 1.0" || tls_version == "TLS 1.1")
    out.push_back(tls_version + " is deprecated and disabled in current browsers");
  return out;
}

// With a fraction of 0.33 and a lifetime of 90 days the cap is 29.7 days: a threshold of 30 drops
// to 29.7 and one of 14 stays.
double Scale(double days, double fraction, double lifetime) {
  if (fraction <= 0 || lifetime <= 0) return days;
  return std::min(days, fraction * lifetime);
}

// The unit is chosen before rounding, so 59.9 gives "60 days" and 60 gives "2 months". From one
// day to just under two it says "1 day" without rounding.
std::string humanDuration(double days) {
  const double a = std::fabs(days);
  if (a < 1) return printf0("%.0f hours", a * 24);
  if (a < 2) return "1 day";
  if (a < 60) return printf0("%.0f days", a);
  return printf0("%.0f months", a / 30);
}

// The tests run in a fixed order: expired, not yet valid, short-lived, then the day thresholds.
// Each returns at once, so the later ones may rely on start <= now <= end. The three time figures
// are filled in every case.
Assessment Assess(TimePoint start, TimePoint end, TimePoint now, const Tiers& tiers,
                  double fraction, double fresh_hours) {
  Assessment a;
  a.days_left = hoursBetween(now, end) / 24;
  a.lifetime_days = hoursBetween(start, end) / 24;
  a.age_hours = hoursBetween(start, now);
  if (now > end) {
    a.tier = kTierExpired;
    a.reason = fmt::format("expired {} ago", humanDuration(-a.days_left));
    return a;
  }
  if (now < start) {
    a.tier = kTierExpired;
    a.reason = "not valid until " + utcMinute(start);
    return a;
  }
  if (a.lifetime_days > 0 && a.lifetime_days < 14) {
    a.short_lived = true;
    // The default limit is 66% of the lifetime: 6 days are 144 h, giving 95.04 h or 3.96 days, so
    // an age of 3 days is ok and 5 days is critical. This branch uses neither tiers nor fraction.
    const double limit = fresh_hours > 0 ? fresh_hours : a.lifetime_days * 24 * 0.33 * 2;
    a.threshold = limit / 24;
    if (a.age_hours > limit) {
      a.tier = kTierCritical;
      a.reason = fmt::format(
          "issued {} ago on a {} certificate \u2014 renewal should have happened by now",
          humanDuration(a.age_hours / 24), humanDuration(a.lifetime_days));
    } else {
      a.tier = kTierOK;
      a.reason = fmt::format("issued {} ago, renewing normally", humanDuration(a.age_hours / 24));
    }
    return a;
  }
  // Most severe first, because the first threshold reached wins. With 30/14/7/1 and 14 days left,
  // 1 and 7 do not apply and 14 does, giving warning; starting from info would stop at 30.
  const std::pair<std::string_view, double> order[] = {{kTierEmergency, tiers.emergency},
                                                       {kTierCritical, tiers.critical},
                                                       {kTierWarning, tiers.warning},
                                                       {kTierInfo, tiers.info}};
  for (const auto& [tier, days] : order) {
    const double threshold = Scale(days, fraction, a.lifetime_days);
    if (threshold >= a.days_left) {
      a.tier = tier;
      a.threshold = threshold;
      a.reason = fmt::format("{} left, threshold {}", humanDuration(a.days_left),
                             humanDuration(threshold));
      return a;
    }
  }
  a.tier = kTierOK;
  // An ok result reports the info threshold, after scaling, though it has not been reached.
  a.threshold = Scale(tiers.info, fraction, a.lifetime_days);
  a.reason = fmt::format("{} left", humanDuration(a.days_left));
  return a;
}

Check Evaluate(const Context& ctx, const Target& t, const Tiers& tiers,
               const EvaluateOptions& opts) {
  const Clock& clock = opts.clock != nullptr ? *opts.clock : SystemClock();
  // Read once before the handshake, so that leaf, chain and domain are judged at the same instant
  // however long the network takes.
  const TimePoint now = clock.Now();
  Check c;
  c.result = Probe(ctx, t);
  const Result& r = *c.result;
  // Leaves the tiers empty and skips the domain lookup; Worst and Summary decide from the result
  // alone in this case.
  if (!r.leaf) return c;
  // Covers the leaf and the chain. A requested domain lookup below is still made and judged.
  if (opts.ignore_expiry) {
    c.leaf = Assessment{.tier = std::string(kTierOK), .reason = "expiry alerting is switched off"};
    c.chain = Assessment{.tier = std::string(kTierOK)};
  } else {
    c.leaf =
        Assess(r.leaf->not_before, r.leaf->not_after, now, tiers, opts.fraction, opts.fresh_hours);
    c.chain = assessChain(r, now, &c.chain_cert);
  }
  if (opts.check_domain && opts.rdap != nullptr) {
    if (quillfern::Result<HostAddress> hp = Endpoint(t.url)) {
      // Looks up the host in the URL, not server_name. A failed lookup is kept in domain_err, and
      // domain_at then keeps its empty tier.
      auto [reg, err] = opts.rdap->Lookup(ctx, hp->host);
      c.domain = std::move(reg);
      c.domain_err = std::move(err);
      if (c.domain && c.domain->expires) {
        // An unknown registration date is taken as a year ago, so the span is not treated as
        // short-lived. With 10 days left the 14-day threshold then gives critical; starting from
        // now would make it a fresh 10-day span and give ok.
        const TimePoint from = c.domain->registered.value_or(aYearBefore(now));
        c.domain_at = Assess(from, *c.domain->expires, now, kDomainTiers, 0, 0);
      }
    }
  }
  return c;
}

std::string Check::Worst() const {
  if (!result || !result->reachable || !result->leaf) return std::string(kTierCritical);
  // From here the word is only ever raised. A failed chain or a wrong name lifts it to critical,
  // while emergency and expired are kept because they rank higher.
  std::string w = leaf.tier;
  if (model::WorseTier(chain.tier, w)) w = chain.tier;
  if (model::WorseTier(domain_at.tier, w)) w = domain_at.tier;
  const int critical = model::TierRank(kTierCritical);
  if (chainFails(*result) && model::TierRank(w) < critical) w = kTierCritical;
  if (!result->hostname_matches && model::TierRank(w) < critical) w = kTierCritical;
  return w;
}

// The first matching line wins, in order of cause and not of severity: an expired leaf with the
// wrong name is reported for its name, while Worst still says expired.
std::string Check::Summary() const {
  if (!result) return "not checked";
  if (!result->reachable) return "unreachable: " + result->dial_error;
  if (!result->leaf) return "no certificate was presented";
  if (!result->hostname_matches && !result->hostname_error.empty())
    return "hostname does not match: " + result->hostname_error;
  if (chainFails(*result)) return "chain does not verify: " + result->chain_error;
  // Compared with the leaf's tier, so an issuer no worse off than the leaf leaves the line to a
  // later case.
  if (model::WorseTier(chain.tier, leaf.tier) && chain_cert)
    return "the issuing certificate " + chain_cert->subject + " " + chain.reason;
  if (model::WorseTier(domain_at.tier, leaf.tier)) return "domain registration " + domain_at.reason;
  return leaf.reason;
}

// Empty texts, an absent leaf and an empty chain are left out, while the flags are written even
// when false. A reader must therefore treat a missing key as "nothing to report".
void WriteJSON(json::Writer& w, const Result& r) {
  const auto optText = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("endpoint").String(r.endpoint);
  w.Key("reachable").Bool(r.reachable);
  optText("dial_error", r.dial_error);
  if (r.leaf) {
    w.Key("leaf");
    model::WriteJSON(w, *r.leaf);
  }
  if (!r.chain.empty()) {
    w.Key("chain").BeginArray();
    for (const Certificate& c : r.chain) model::WriteJSON(w, c);
    w.EndArray();
  }
  optText("tls_version", r.tls_version);
  optText("cipher_suite", r.cipher_suite);
  w.Key("chain_valid").Bool(r.chain_valid);
  optText("chain_error", r.chain_error);
  w.Key("hostname_matches").Bool(r.hostname_matches);
  optText("hostname_error", r.hostname_error);
  w.Key("self_signed").Bool(r.self_signed);
  w.Key("checked_at")
      .String(model::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(r.checked_at)));
  w.EndObject();
}

}  // namespace quillfern::certs
