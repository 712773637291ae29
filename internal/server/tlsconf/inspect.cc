/*
 * Judges a pasted certificate and key, verifies chains against a set of roots, and makes
 * self-signed pairs. Inspect splits the text into PEM blocks, insists on one key and at least one
 * certificate, builds a CertKeyPair from them, and then adds findings on dates, trust, names and
 * strength. A pair that cannot be built ends it early; later findings accumulate, and the pair is
 * kept even beside an error, so OK() looks at both. OpenSSL's error queue is shared by all calls
 * on a thread, so expected failures clear it to keep old reasons out of later messages.
 */
#include "internal/server/tlsconf/inspect.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "internal/server/netguard/netguard.h"

namespace quillfern::tlsconf {
namespace {

using std::chrono::system_clock;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr std::string_view kCertificateType = "CERTIFICATE";
// The PEM block types that hold an unencrypted private key: PKCS#8, PKCS#1 and SEC 1.
constexpr std::array<std::string_view, 3> kKeyTypes = {"PRIVATE KEY", "RSA PRIVATE KEY",
                                                       "EC PRIVATE KEY"};

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Returns a view into s, empty when s holds nothing but white space. For " ab " b is 1 and e is 2,
// which gives a length of 2.
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string beginLine(std::string_view type) { return "-----BEGIN " + std::string(type) + "-----"; }

// A DER file pasted as text: not PEM, and it starts like an ASN.1 sequence.
bool looksLikePKCS12(std::string_view text) {
  // 0x30 is the tag of an ASN.1 sequence and also the character "0", so the search for a BEGIN
  // line is what keeps PEM text with a leading "0" from matching.
  std::string_view t = trimSpace(text);
  return t.size() >= 3 && t.find("-----BEGIN") == std::string_view::npos &&
         static_cast<unsigned char>(t[0]) == 0x30;
}

struct PemBlock {
  std::string type;
  std::string der;
};

// Every well-formed PEM block of text in order; text between blocks and malformed blocks are
// skipped, PEM headers are dropped.
std::vector<PemBlock> decodePEM(std::string_view text) {
  std::vector<PemBlock> blocks;
  // The BIO reads text in place without copying it, so text must stay alive until the loop is
  // done.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  for (;;) {
    // Remembered so that a failed read can be told apart by whether it consumed anything. Without
    // that check a malformed block that leaves the position unchanged would be read again forever.
    long before = static_cast<long>(BIO_pending(bio.get()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1)
      blocks.push_back(
          {name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    // The block has been copied into strings by now. After a failed read the pointers may still be
    // null, which OPENSSL_free accepts.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok != 1) {
      // The reason is looked at before the queue is cleared, since it decides whether the loop
      // ends. Running out of BEGIN lines is the normal end and must leave no error behind.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No further BEGIN line, or nothing consumed: the end. Otherwise a malformed block.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      if (static_cast<long>(BIO_pending(bio.get())) >= before || BIO_pending(bio.get()) == 0) break;
    }
  }
  return blocks;
}

std::string encodePEM(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // OpenSSL wants a terminated string, which a string_view does not promise.
  std::string type_z(type);
  if (!bio || PEM_write_bio(bio.get(), type_z.c_str(), "",
                            reinterpret_cast<const unsigned char*>(der.data()),
                            static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string bioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// A DER certificate that must take all of der.
X509Ptr parseCertificate(std::string_view der) {
  // d2i_X509 moves p past what it parsed. If p is not at the end of der afterwards, bytes follow
  // the certificate and the result is dropped.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

std::string groupName(EVP_PKEY* k) {
  char name[64];
  size_t len = 0;
  // A key without a group name gives an empty string, which supportedCurve then refuses.
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) return {};
  return std::string(name, len);
}

bool supportedCurve(EVP_PKEY* k) {
  std::string g = groupName(k);
  return g == "prime256v1" || g == "secp384r1" || g == "secp521r1" || g == "secp224r1";
}

// A PKCS#1, PKCS#8 or SEC 1 key of a kind a TLS server can use; nullptr otherwise.
PKeyPtr parsePrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // The key's form is worked out from the bytes; the PEM block type is not consulted. Attempts at
  // the wrong form can leave errors even on success, so the queue is cleared either way.
  PKeyPtr k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!k) return nullptr;
  // An X25519 key is accepted here, but buildPair takes no certificate of that type, so such a key
  // ends there as a mismatch or an unknown algorithm and not as unreadable.
  switch (EVP_PKEY_get_base_id(k.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_X25519:
      return k;
    case EVP_PKEY_EC:
      return supportedCurve(k.get()) ? std::move(k) : nullptr;
    default:
      return nullptr;
  }
}

// Mismatch and unreadable key are kinds of their own because Inspect has fixed advice for each;
// kOther brings its own message.
enum class PairFailure { kNone, kMismatch, kUnreadableKey, kOther };

// pair is null exactly when failure is something other than kNone.
struct PairResult {
  std::shared_ptr<const CertKeyPair> pair;
  PairFailure failure = PairFailure::kNone;
  std::string message;  // for kOther
};

PairResult pairFailure(PairFailure f, std::string message = {}) {
  return {nullptr, f, std::move(message)};
}

// The served pair: the certificates in order (the first is the leaf) and the key, which must
// belong to the leaf.
PairResult buildPair(const std::vector<std::string>& cert_ders, std::string_view key_der) {
  // cert_ders must not be empty; Inspect returns before this call when it found no certificate.
  // The checks below stop at the first failure, so their order decides which problem the user is
  // told about.
  X509Ptr leaf = parseCertificate(cert_ders.front());
  if (!leaf) {
    return pairFailure(PairFailure::kOther,
                       "the certificate does not parse (" + OpenSSLError("malformed DER") + ")");
  }
  // Borrowed from the leaf, and null when the certificate's key cannot be decoded. The type is
  // then EVP_PKEY_NONE, which the algorithm check below rejects before pub is compared.
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  int pub_type = pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (pub_type == EVP_PKEY_EC && !supportedCurve(pub))
    return pairFailure(PairFailure::kOther, "unsupported elliptic curve");

  PKeyPtr key = parsePrivateKey(key_der);
  if (!key) return pairFailure(PairFailure::kUnreadableKey);

  if (pub_type != EVP_PKEY_RSA && pub_type != EVP_PKEY_EC && pub_type != EVP_PKEY_ED25519)
    return pairFailure(PairFailure::kOther, "unknown public key algorithm");
  // A key of another type, or another key of the same type.
  if (EVP_PKEY_get_base_id(key.get()) != pub_type || EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return pairFailure(PairFailure::kMismatch);
  }

  std::vector<X509Ptr> chain;
  chain.push_back(std::move(leaf));
  // Messages count certificates from 1 with the leaf as the first, so index 1 is reported as
  // "certificate 2".
  for (size_t i = 1; i < cert_ders.size(); ++i) {
    X509Ptr x = parseCertificate(cert_ders[i]);
    // Serving bytes that are not a certificate would make every client drop the handshake.
    if (!x) {
      return pairFailure(PairFailure::kOther, "certificate " + std::to_string(i + 1) +
                                                  " of the chain does not parse (" +
                                                  OpenSSLError("malformed DER") + ")");
    }
    chain.push_back(std::move(x));
  }
  return {std::make_shared<const CertKeyPair>(std::move(chain), std::move(key)),
          PairFailure::kNone,
          {}};
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RFC 2253 order and escaping, with UTF-8 left as it is.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(bio.get());
}

TimePoint asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check matters because ASN1_TIME_to_tm would turn null into the current time. A
  // missing or unreadable time becomes the epoch instead.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // The fields are in UTC, so timegm is needed; mktime would shift them by the local time zone.
  return system_clock::from_time_t(timegm(&tm));
}

std::optional<netguard::IPAddress> sanIP(const ASN1_OCTET_STRING* s) {
  // An IP name is the raw address in network byte order, so its length alone tells IPv4 from IPv6.
  // Other lengths are left out by the caller.
  if (s->length == 4) {
    in_addr a;
    std::memcpy(&a, s->data, 4);
    return netguard::IPAddress::FromV4(a);
  }
  if (s->length == 16) {
    in6_addr a;
    std::memcpy(&a, s->data, 16);
    return netguard::IPAddress::FromV6(a);
  }
  return std::nullopt;
}

struct Names {
  std::vector<std::string> dns;
  std::vector<netguard::IPAddress> ips;
};

Names subjectAltNames(X509* x) {
  Names out;
  // Null when the certificate has no such extension or it cannot be decoded; both give empty
  // lists. Otherwise the list is owned here and freed below.
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      // Built from the stored length and not up to a terminator, so a zero byte inside a name is
      // kept and cannot shorten it.
      out.dns.emplace_back(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
    } else if (g->type == GEN_IPADD) {
      if (auto ip = sanIP(g->d.iPAddress)) out.ips.push_back(*ip);
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

std::string keyType(EVP_PKEY* pub) {
  switch (EVP_PKEY_get_base_id(pub)) {
    case EVP_PKEY_EC:
      // A P-256 key reads "ECDSA 256-bit". RSA is shown without its size; Inspect adds a warning
      // when that is too small.
      return "ECDSA " + std::to_string(EVP_PKEY_get_bits(pub)) + "-bit";
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    default:
      return OBJ_nid2sn(EVP_PKEY_get_base_id(pub));
  }
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "7 Mar 2027", or with the time "7 Mar 2027 15:04", in UTC.
std::string formatDate(TimePoint t, bool with_time) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  // tm_mon counts from 0 and so indexes kMonths directly, while tm_year counts from 1900: 2027 is
  // held as 127.
  gmtime_r(&tt, &tm);
  char buf[64];
  if (with_time) {
    std::snprintf(buf, sizeof buf, "%d %s %d %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  } else {
    std::snprintf(buf, sizeof buf, "%d %s %d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
  }
  return buf;
}

bool verifiesAgainst(const Roots& roots, const CertKeyPair& pair, TimePoint now) {
  return VerifyChain(roots, pair.leaf(), pair.intermediates(), now).has_value();
}

// Matching as browsers do: an IP address against the IP names, anything else against the DNS
// names with single-label wildcards; the common name does not count.
bool validFor(X509* leaf, const Names& names, std::string_view host) {
  std::string_view candidate = host;
  // An IPv6 address may come in URL form, so "[::1]" is parsed as "::1".
  if (candidate.size() >= 3 && candidate.front() == '[' && candidate.back() == ']')
    candidate = candidate.substr(1, candidate.size() - 2);
  if (auto ip = netguard::IPAddress::Parse(candidate)) {
    return std::find(names.ips.begin(), names.ips.end(), *ip) != names.ips.end();
  }
  // Without the first flag OpenSSL falls back to the common name when there are no DNS names; the
  // second refuses patterns such as "w*.example.com". The result is 1 for a match, 0 for none and
  // negative for an error, and the last two both count as not valid.
  int r = X509_check_host(
      leaf, host.data(), host.size(),
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  ERR_clear_error();
  return r == 1;
}

std::optional<std::string_view> weakSignature(int nid) {
  switch (nid) {
    case NID_md2WithRSAEncryption:
      return "MD2-RSA";
    case NID_md5WithRSAEncryption:
      return "MD5-RSA";
    // SHA-1 with RSA exists under two object identifiers, hence two cases for one name.
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA:
      return "SHA1-RSA";
    case NID_dsaWithSHA1:
      return "DSA-SHA1";
    case NID_ecdsa_with_SHA1:
      return "ECDSA-SHA1";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string NameText(const X509_NAME* name) { return nameText(name); }

AltNames SubjectAltNames(X509* x) {
  Names names = subjectAltNames(x);
  AltNames out{std::move(names.dns), {}};
  for (const auto& ip : names.ips) out.ips.push_back(ip.String());
  return out;
}

bool ValidFor(X509* leaf, std::string_view host) {
  return validFor(leaf, subjectAltNames(leaf), host);
}

Result<std::vector<X509Ptr>> VerifyChain(const Roots& roots, X509* leaf,
                                         STACK_OF(X509) * intermediates, TimePoint t) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  // The intermediates are passed as untrusted material: they can help to build a path, but trust
  // comes only from the store in roots.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.store(), leaf, intermediates) != 1)
    return Fail(OpenSSLError("could not start verification"));
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Validity is judged at t and not at the system clock, so the caller decides the moment.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), system_clock::to_time_t(t));
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // Clearing the queue does not lose the reason, because the verification result is kept in the
  // context and read from there.
  ERR_clear_error();
  if (!ok) return Fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  std::vector<X509Ptr> chain;
  // The chain belongs to ctx, which is freed on return. Each certificate therefore gets an extra
  // reference before an X509Ptr takes ownership of it.
  STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(got); ++i) {
    X509* x = sk_X509_value(got, i);
    X509_up_ref(x);
    chain.emplace_back(x);
  }
  return chain;
}

const Roots& Roots::System() {
  // Built once, on first use, and shared from then on. Failure to load the default paths is not
  // reported; the store then simply lacks those roots.
  static const Roots roots = [] {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    if (store) X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    return Roots(store);
  }();
  return roots;
}

Result<Roots> Roots::FromPEM(std::string_view pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail(OpenSSLError("out of memory"));
  int added = 0;
  // Blocks of other types are skipped, but one certificate that does not parse fails the whole
  // call. The store takes its own reference, so x can be released at the end of each turn.
  for (const PemBlock& b : decodePEM(pem)) {
    if (b.type != kCertificateType) continue;
    X509Ptr x = parseCertificate(b.der);
    if (!x) return Fail("a root certificate does not parse: " + OpenSSLError("malformed DER"));
    if (X509_STORE_add_cert(store.get(), x.get()) != 1)
      return Fail(OpenSSLError("could not add a root certificate"));
    ++added;
  }
  // Text without a certificate is an error, so the caller does not end up with an empty set
  // against which nothing verifies.
  if (added == 0) return Fail("no root certificate found");
  return Roots(store);
}

bool Inspection::OK() const {
  // Early returns from Inspect leave pair_ null. An expired certificate does have a pair, and is
  // turned down by its error finding; warnings and notes do not count.
  if (!pair_) return false;
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return f.severity == kSeverityError; });
}

double Inspection::DaysRemaining(TimePoint t) const {
  // Fractional, and negative once the certificate has expired: 36 hours left give 1.5.
  return std::chrono::duration<double>(not_after - t).count() / 86400.0;
}

Inspection Inspect(std::string_view certificate_pem, std::string_view private_key_pem,
                   std::string_view hostname, TimePoint now, const Roots& roots) {
  Inspection in;
  auto add = [&](std::string_view severity, std::string text) {
    in.findings.push_back({std::string(severity), std::move(text)});
  };

  // Checked before the PEM decoding, which would find no blocks in such input and lead to the less
  // helpful "no certificate found".
  if (looksLikePKCS12(certificate_pem) || looksLikePKCS12(private_key_pem)) {
    add(kSeverityError,
        "this looks like a PKCS#12 or PFX file, which is a binary format this cannot read. "
        "Convert it first:\n"
        "  openssl pkcs12 -in yours.pfx -clcerts -nokeys -out cert.pem\n"
        "  openssl pkcs12 -in yours.pfx -nocerts -nodes -out key.pem");
    return in;
  }

  // Certificates and keys may come in either field, or both in one.
  std::string joined;
  joined.reserve(certificate_pem.size() + 1 + private_key_pem.size());
  // The newline keeps the END line of one field apart from the BEGIN line of the next when the
  // first does not end in a line break.
  joined.append(certificate_pem).append("\n").append(private_key_pem);
  std::vector<std::string> certs;
  std::vector<PemBlock> keys;
  for (PemBlock& b : decodePEM(joined)) {
    if (b.type == kCertificateType) {
      // Order is kept, so the first certificate in the joined text becomes the leaf.
      certs.push_back(std::move(b.der));
    } else if (std::find(kKeyTypes.begin(), kKeyTypes.end(), b.type) != kKeyTypes.end()) {
      keys.push_back(std::move(b));
    }
  }
  if (certs.empty()) {
    add(kSeverityError, "no certificate found. A certificate is a block starting with " +
                            beginLine(kCertificateType));
  }
  if (keys.empty()) {
    add(kSeverityError, "no private key found. A key is a block starting with " +
                            beginLine(kKeyTypes[0]) + " or " + beginLine(kKeyTypes[1]) + " or " +
                            beginLine(kKeyTypes[2]));
  }
  // Returns only after both checks, so that input lacking both is told about both at once.
  if (certs.empty() || keys.empty()) return in;
  if (keys.size() > 1) {
    add(kSeverityError,
        std::to_string(keys.size()) + " private keys were supplied; there can be only one");
    return in;
  }

  PairResult built = buildPair(certs, keys[0].der);
  switch (built.failure) {
    case PairFailure::kNone:
      break;
    case PairFailure::kMismatch:
      add(kSeverityError,
          "the private key does not belong to this certificate. This usually means one of the two "
          "is from an earlier issue \xE2\x80\x94 check that both files came out of the same "
          "request.");
      return in;
    case PairFailure::kUnreadableKey:
      // A key encrypted in the older PEM style still has a block type from kKeyTypes. decodePEM
      // drops the header that announces the encryption, so it shows up here as bytes that do not
      // parse.
      add(kSeverityError,
          "the private key could not be read. If it is encrypted with a passphrase, remove it "
          "first: openssl rsa -in key.pem -out key-decrypted.pem");
      return in;
    case PairFailure::kOther:
      add(kSeverityError, "this pair cannot be used: " + built.message);
      return in;
  }
  const CertKeyPair& pair = *built.pair;
  X509* leaf = pair.leaf();
  // Encoded anew from the decoded blocks, which drops surrounding text and PEM headers and sorts
  // certificates and key into their own fields. The key keeps its block type, because the type
  // names the layout of the bytes.
  for (const std::string& der : certs)
    in.normalised_.certificate_pem += encodePEM(kCertificateType, der);
  in.normalised_.private_key_pem = encodePEM(keys[0].type, keys[0].der);

  in.subject = nameText(X509_get_subject_name(leaf));
  in.issuer = nameText(X509_get_issuer_name(leaf));
  in.not_before = asnTime(X509_get0_notBefore(leaf));
  in.not_after = asnTime(X509_get0_notAfter(leaf));
  Names names = subjectAltNames(leaf);
  in.dns_names = names.dns;
  for (const auto& ip : names.ips) in.ips.push_back(ip.String());
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  in.key_type = keyType(pub);
  in.self_signed = in.subject == in.issuer;
  // The chain includes the leaf, hence the subtraction.
  in.intermediates = static_cast<int>(pair.chain().size()) - 1;

  // At most one of these findings is added. A certificate is still accepted at the exact second of
  // not_after, and the warning starts below 30 days; the number is rounded, so 29.6 days left
  // reads "30 days".
  if (now > in.not_after) {
    add(kSeverityError, "this certificate expired on " + formatDate(in.not_after, false) +
                            ". Serving an expired certificate makes every browser refuse the "
                            "connection, so it is not stored.");
  } else if (now < in.not_before) {
    add(kSeverityError, "this certificate is not valid until " + formatDate(in.not_before, true) +
                            ". Check the clock on this machine if that is unexpected.");
  } else if (double days = in.DaysRemaining(now); days < 30) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", days);
    add(kSeverityWarning, std::string("this certificate expires in ") + buf + " days, on " +
                              formatDate(in.not_after, false) + ".");
  }

  // Verification also uses now, so an expired certificate is not trusted either and can get a
  // finding here on top of the one about its date.
  in.chain_trusted = verifiesAgainst(roots, pair, now);
  // Tested first, so a self-signed certificate gets this note even when the roots contain it and
  // chain_trusted is true.
  if (in.self_signed) {
    add(kSeverityInfo,
        "this certificate is self-signed. It encrypts the connection, and browsers will warn "
        "about it until this certificate is added to their trust store.");
  } else if (in.chain_trusted) {
    add(kSeverityInfo, "the chain verifies against this machine's trusted roots.");
  } else if (in.intermediates > 0) {
    add(kSeverityWarning,
        "the chain does not verify against this machine's trusted roots. That is expected for an "
        "internal CA that this machine does not trust, and a problem for a public one.");
  } else {
    add(kSeverityWarning,
        "the chain does not verify and no intermediate certificates were supplied. Most CAs "
        "issue a leaf plus one or two intermediates; if you only pasted the leaf, browsers may "
        "still work while command-line tools and agents fail. Paste the full chain your CA gave "
        "you.");
  }

  std::string_view host = trimSpace(hostname);
  // A blank hostname skips the check. A mismatch is only a warning, so the pair can still pass
  // OK().
  if (!host.empty() && !validFor(leaf, names, host)) {
    std::string covers;
    for (const auto& n : in.dns_names) covers += (covers.empty() ? "" : ", ") + n;
    for (const auto& n : in.ips) covers += (covers.empty() ? "" : ", ") + n;
    if (covers.empty()) covers = "no names at all";
    add(kSeverityWarning, "this certificate is not valid for " + Quote(host) + ". It covers " +
                              covers +
                              ". Browsers will warn unless they reach this server by one of "
                              "those names.");
  }

  if (auto weak = weakSignature(X509_get_signature_nid(leaf))) {
    add(kSeverityWarning,
        "signed with " + std::string(*weak) + ", which browsers have rejected for years.");
  }
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
    // The size is in whole bytes: a 1024-bit key gives 128 * 8 = 1024 and is warned about, a
    // 2048-bit key gives 256 * 8 = 2048 and is not.
    int bits = EVP_PKEY_get_size(pub) * 8;
    if (bits < 2048) {
      add(kSeverityWarning, "the key is " + std::to_string(bits) +
                                "-bit, below the 2048-bit minimum clients enforce.");
    }
  }

  // Set last and regardless of the findings, so callers have to ask OK() and not just whether a
  // pair exists.
  in.pair_ = built.pair;
  return in;
}

namespace {

Error sslFailure(std::string_view what) { return Error(OpenSSLError(std::string(what))); }

Status addSANs(X509* x, std::string_view host) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (gens == nullptr) return Fail(sslFailure("out of memory"));
  auto addName = [&](int type, std::string_view bytes) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    // Both free functions accept null, so this one branch covers a failure of any of the three
    // steps.
    if (g == nullptr || s == nullptr ||
        ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      GENERAL_NAME_free(g);
      ASN1_STRING_free(s);
      return false;
    }
    // From here g owns s, and freeing g releases both. After a successful push the list owns g in
    // turn.
    GENERAL_NAME_set0_value(g, type, s);
    if (sk_GENERAL_NAME_push(gens, g) == 0) {
      GENERAL_NAME_free(g);
      return false;
    }
    return true;
  };
  auto addIP = [&](const netguard::IPAddress& ip) {
    const auto& b = ip.Bytes16();
    std::string_view bytes(reinterpret_cast<const char*>(b.data()), 16);
    // An IPv4 address sits in the last 4 of the 16 bytes. The certificate must hold just those 4,
    // which is also the length by which sanIP recognises it.
    return addName(GEN_IPADD, ip.Is4() ? bytes.substr(12) : bytes);
  };

  // DNS names first, then IP addresses.
  std::optional<netguard::IPAddress> host_ip = netguard::IPAddress::Parse(host);
  bool ok = true;
  if (!host_ip) ok = ok && addName(GEN_DNS, host);
  if (host != "localhost") ok = ok && addName(GEN_DNS, "localhost");
  if (host_ip) ok = ok && addIP(*host_ip);
  if (host != "localhost") {
    ok = ok && addIP(*netguard::IPAddress::Parse("127.0.0.1"));
    ok = ok && addIP(*netguard::IPAddress::Parse("::1"));
  }
  // The extension is an encoded copy, so the list is freed whether or not this succeeds.
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(gens);
  if (!ok) return Fail(sslFailure("could not add the certificate's names"));
  return {};
}

Status addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself. The "hash" value
  // is computed from its public key, so the key must be set before that extension is added.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  bool ok = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is released on success as well; null is accepted after a
  // failure.
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(sslFailure("could not add a certificate extension"));
  return {};
}

}  // namespace

Result<PEMPair> SelfSigned(std::string_view hostname, std::chrono::seconds validity,
                           TimePoint now) {
  std::string_view host = trimSpace(hostname);
  if (host.empty()) return Fail("a hostname is required to generate a certificate");
  // DNS names are IA5 strings: ASCII only.
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return Fail(Quote(host) + " cannot be encoded as an IA5String");

  // Drops errors left by earlier calls on this thread, which sslFailure would otherwise add to its
  // message.
  ERR_clear_error();
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(sslFailure("could not generate a key"));

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1)
    return Fail(sslFailure("out of memory"));

  // A serial number drawn uniformly from [0, 2^128).
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(sslFailure("could not draw a serial"));
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool serial_ok =
      bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return Fail(sslFailure("could not set the serial number"));

  // Starting an hour in the past lets clients whose clocks run slightly behind accept the
  // certificate at once.
  std::time_t from = system_clock::to_time_t(now - std::chrono::hours(1));
  std::time_t until = system_clock::to_time_t(now + validity);
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), from) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), until) == nullptr)
    return Fail(sslFailure("could not set the validity period"));

  X509_NAME* name = X509_get_subject_name(x.get());
  auto addEntry = [name](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // Encoded organisation first, so the RFC 2253 text reads "CN=host,O=Quillfern".
  if (!addEntry(NID_organizationName, "Quillfern") || !addEntry(NID_commonName, host) ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1)
    return Fail(sslFailure("could not set the certificate's subject"));

  // As its own CA the certificate can be added to a trust store as a root, and serverAuth
  // satisfies the server purpose that VerifyChain demands.
  QF_TRY(addExtension(x.get(), NID_basic_constraints, "critical,CA:TRUE"));
  QF_TRY(addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign"));
  QF_TRY(addExtension(x.get(), NID_ext_key_usage, "serverAuth"));
  QF_TRY(addExtension(x.get(), NID_subject_key_identifier, "hash"));
  QF_TRY(addSANs(x.get(), host));

  // The signature covers the names, dates, key and extensions, so it has to come after all of
  // them. X509_sign returns the signature's size, so failure is zero or less and not "other than
  // 1".
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
    return Fail(sslFailure("could not sign the certificate"));

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted as a "PRIVATE KEY" block, one of the types
  // Inspect reads.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return Fail(sslFailure("could not encode the certificate and key"));
  return PEMPair{bioText(cert_bio.get()), bioText(key_bio.get())};
}

}  // namespace quillfern::tlsconf
