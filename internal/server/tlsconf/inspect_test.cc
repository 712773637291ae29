#include "internal/server/tlsconf/inspect.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>

namespace quillfern::tlsconf {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 8 Mar 2027 12:00 UTC: every test inspects at this instant.
const TimePoint kNow = sys_days{year{2027} / 3 / 8} + 12h;

std::string bioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string certPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  std::string s = bioString(b);
  BIO_free(b);
  return s;
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bioString(b);
  BIO_free(b);
  return s;
}

// A certificate made for one test, with its key.
struct Made {
  X509Ptr cert;
  PKeyPtr key;
  std::string cert_pem;
  std::string key_pem;
};

struct Spec {
  std::string cn = "leaf.example";
  std::string sans = {};  // OpenSSL's form: "DNS:a.example,IP:10.0.0.1"; empty for none
  TimePoint not_before = kNow - 24h * 10;
  TimePoint not_after = kNow + 24h * 300;
  const Made* issuer = nullptr;  // self-signed when null
  bool ca = false;
  int rsa_bits = 0;  // 0 for an ECDSA P-256 key
  bool ed25519 = false;
  const EVP_MD* md = EVP_sha256();
};

void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

Made make(const Spec& s) {
  Made m;
  if (s.ed25519) {
    m.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  } else if (s.rsa_bits > 0) {
    m.key.reset(EVP_RSA_gen(static_cast<unsigned>(s.rsa_bits)));
  } else {
    m.key.reset(EVP_EC_gen("P-256"));
  }
  EXPECT_TRUE(m.key);
  m.cert.reset(X509_new());
  X509* x = m.cert.get();
  X509_set_version(x, X509_VERSION_3);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  ASN1_TIME_set(X509_getm_notBefore(x), system_clock::to_time_t(s.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), system_clock::to_time_t(s.not_after));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509* issuer = s.issuer ? s.issuer->cert.get() : x;
  EVP_PKEY* signer = s.issuer ? s.issuer->key.get() : m.key.get();
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, m.key.get());
  addExt(x, issuer, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExt(x, issuer, NID_key_usage,
         s.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (!s.ca) addExt(x, issuer, NID_ext_key_usage, "serverAuth");
  addExt(x, issuer, NID_subject_key_identifier, "hash");
  if (s.issuer) addExt(x, issuer, NID_authority_key_identifier, "keyid");
  if (!s.sans.empty()) addExt(x, issuer, NID_subject_alt_name, s.sans);
  bool ed_signer = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
  EXPECT_GT(X509_sign(x, signer, ed_signer ? nullptr : s.md), 0)
      << ERR_error_string(ERR_get_error(), nullptr);
  m.cert_pem = certPEM(x);
  m.key_pem = keyPEM(m.key.get());
  return m;
}

std::vector<std::string> texts(const Inspection& in) {
  std::vector<std::string> out;
  for (const auto& f : in.findings) out.push_back(f.severity + ": " + f.text);
  return out;
}

const std::string kSelfSignedNote =
    "info: this certificate is self-signed. It encrypts the connection, and browsers will warn "
    "about it until this certificate is added to their trust store.";
const std::string kNoIntermediates =
    "warning: the chain does not verify and no intermediate certificates were supplied. Most CAs "
    "issue a leaf plus one or two intermediates; if you only pasted the leaf, browsers may still "
    "work while command-line tools and agents fail. Paste the full chain your CA gave you.";
const std::string kUntrustedChain =
    "warning: the chain does not verify against this machine's trusted roots. That is expected "
    "for an internal CA that this machine does not trust, and a problem for a public one.";
const std::string kNoKey =
    "error: no private key found. A key is a block starting with -----BEGIN PRIVATE KEY----- or "
    "-----BEGIN RSA PRIVATE KEY----- or -----BEGIN EC PRIVATE KEY-----";
const std::string kNoCert =
    "error: no certificate found. A certificate is a block starting with -----BEGIN "
    "CERTIFICATE-----";
const std::string kMismatch =
    "error: the private key does not belong to this certificate. This usually means one of the "
    "two is from an earlier issue \xE2\x80\x94 check that both files came out of the same "
    "request.";
const std::string kPassphrase =
    "error: the private key could not be read. If it is encrypted with a passphrase, remove it "
    "first: openssl rsa -in key.pem -out key-decrypted.pem";

// A CA, an intermediate it signed and a leaf the intermediate signed.
struct Chain {
  Made root, intermediate, leaf;
};
Chain makeChain(std::string sans = "DNS:leaf.example") {
  Chain c;
  c.root = make({.cn = "Test Root",
                 .not_before = kNow - 24h * 400,
                 .not_after = kNow + 24h * 4000,
                 .ca = true});
  c.intermediate = make({.cn = "Test Intermediate",
                         .not_before = kNow - 24h * 300,
                         .not_after = kNow + 24h * 3000,
                         .issuer = &c.root,
                         .ca = true});
  c.leaf = make({.sans = std::move(sans), .issuer = &c.intermediate});
  return c;
}

TEST(SelfSignedTest, RoundTrip) {
  auto pem = SelfSigned(" myhost.example ", 24h * 825, kNow);
  ASSERT_TRUE(pem) << pem.error().text();
  Inspection in = Inspect(pem->certificate_pem, pem->private_key_pem, "myhost.example", kNow);
  EXPECT_TRUE(in.OK());
  EXPECT_EQ(texts(in), std::vector<std::string>{kSelfSignedNote});
  EXPECT_EQ(in.subject, "CN=myhost.example,O=Quillfern");
  EXPECT_EQ(in.issuer, in.subject);
  EXPECT_TRUE(in.self_signed);
  EXPECT_EQ(in.key_type, "ECDSA 256-bit");
  EXPECT_EQ(in.not_before, kNow - 1h);
  EXPECT_EQ(in.not_after, kNow + 24h * 825);
  EXPECT_DOUBLE_EQ(in.DaysRemaining(kNow), 825);
  EXPECT_EQ(in.intermediates, 0);
  EXPECT_EQ(in.dns_names, (std::vector<std::string>{"myhost.example", "localhost"}));
  EXPECT_EQ(in.ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(in.Normalised().certificate_pem, pem->certificate_pem);
  EXPECT_EQ(in.Normalised().private_key_pem, pem->private_key_pem);
  EXPECT_EQ(pem->private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  X509* leaf = in.Certificate()->leaf();
  EXPECT_EQ(X509_check_ca(leaf), 1);
  EXPECT_EQ(X509_get_key_usage(leaf),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_signature_nid(leaf), NID_ecdsa_with_SHA256);

  // Serial numbers are random: two certificates differ.
  auto other = SelfSigned("myhost.example", 24h, kNow);
  ASSERT_TRUE(other);
  Inspection in2 = Inspect(other->certificate_pem, other->private_key_pem, "", kNow);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf),
                             X509_get0_serialNumber(in2.Certificate()->leaf())),
            0);
}

TEST(SelfSignedTest, Names) {
  struct {
    const char* host;
    std::vector<std::string> dns, ips;
  } cases[] = {
      {"localhost", {"localhost"}, {}},
      {"10.1.2.3", {"localhost"}, {"10.1.2.3", "127.0.0.1", "::1"}},
      {"127.0.0.1", {"localhost"}, {"127.0.0.1", "127.0.0.1", "::1"}},
      {"2001:db8::7", {"localhost"}, {"2001:db8::7", "127.0.0.1", "::1"}},
      {"box.lan", {"box.lan", "localhost"}, {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    auto pem = SelfSigned(c.host, 24h * 825, kNow);
    ASSERT_TRUE(pem) << c.host;
    Inspection in = Inspect(pem->certificate_pem, pem->private_key_pem, c.host, kNow);
    EXPECT_TRUE(in.OK()) << c.host;
    EXPECT_EQ(in.dns_names, c.dns) << c.host;
    EXPECT_EQ(in.ips, c.ips) << c.host;
    EXPECT_EQ(texts(in), std::vector<std::string>{kSelfSignedNote}) << c.host;
  }
  for (const char* empty : {"", "  \t"}) {
    auto pem = SelfSigned(empty, 24h, kNow);
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().text(), "a hostname is required to generate a certificate");
  }
  EXPECT_FALSE(SelfSigned("h\xc3\xb6st", 24h, kNow));
}

TEST(InspectTest, InputShapes) {
  Made leaf = make({.sans = "DNS:leaf.example"});
  Made other = make({.sans = "DNS:leaf.example"});
  Made rsa = make({.rsa_bits = 2048});

  // An encrypted PKCS#8 key and a passphrase-protected legacy key.
  std::string encrypted_pkcs8, legacy_encrypted;
  {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(b, leaf.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("secret"));
    encrypted_pkcs8 = bioString(b);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, rsa.key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                         const_cast<char*>("secret"));
    legacy_encrypted = bioString(b);
    BIO_free(b);
  }
  ASSERT_NE(encrypted_pkcs8.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  ASSERT_NE(legacy_encrypted.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);

  const std::string pkcs12_error =
      "error: this looks like a PKCS#12 or PFX file, which is a binary format this cannot read. "
      "Convert it first:\n  openssl pkcs12 -in yours.pfx -clcerts -nokeys -out cert.pem\n  "
      "openssl pkcs12 -in yours.pfx -nocerts -nodes -out key.pem";
  // A certificate block whose bytes are not a certificate.
  const std::string junk_cert =
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

  struct {
    const char* name;
    std::string cert, key;
    std::vector<std::string> want;  // findings, or the first finding when want_prefix
    bool ok;
  } cases[] = {
      {"der pasted as text", std::string("0\x82\x03\x10\x30\x82", 6), "", {pkcs12_error}, false},
      {"der in the key field", leaf.cert_pem, "  0\x82\x02", {pkcs12_error}, false},
      {"two bytes are not pkcs12", "0\x82", "", {kNoCert, kNoKey}, false},
      {"both in one field", leaf.cert_pem + leaf.key_pem, "", {kSelfSignedNote}, true},
      {"key first, in the certificate field", leaf.key_pem, leaf.cert_pem, {kSelfSignedNote}, true},
      {"text around blocks",
       "issued by our CA:\n" + leaf.cert_pem + "thanks\n",
       "-----BEGIN DH PARAMETERS-----\nAAAA\n-----END DH PARAMETERS-----\n" + leaf.key_pem,
       {kSelfSignedNote},
       true},
      {"only a certificate", leaf.cert_pem, "", {kNoKey}, false},
      {"only a key", "", leaf.key_pem, {kNoCert}, false},
      {"encrypted pkcs8 is no key", leaf.cert_pem, encrypted_pkcs8, {kNoKey}, false},
      {"legacy encrypted key", rsa.cert_pem, legacy_encrypted, {kPassphrase}, false},
      {"two keys",
       leaf.cert_pem,
       leaf.key_pem + other.key_pem,
       {"error: 2 private keys were supplied; there can be only one"},
       false},
      {"key of another certificate", leaf.cert_pem, other.key_pem, {kMismatch}, false},
      {"key of another type", leaf.cert_pem, rsa.key_pem, {kMismatch}, false},
      {"leaf that does not parse",
       junk_cert,
       leaf.key_pem,
       {"error: this pair cannot be used: the certificate does not parse ("},
       false},
      {"intermediate that does not parse",
       leaf.cert_pem + junk_cert,
       leaf.key_pem,
       {"error: this pair cannot be used: certificate 2 of the chain does not parse ("},
       false},
  };
  for (const auto& c : cases) {
    Inspection in = Inspect(c.cert, c.key, "", kNow);
    std::vector<std::string> got = texts(in);
    EXPECT_EQ(in.OK(), c.ok) << c.name;
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << c.name << ": " << got[i];
    }
    EXPECT_EQ(in.Certificate() != nullptr, c.ok) << c.name;
  }
}

TEST(InspectTest, NormalisedFormDropsHeadersAndText) {
  Made leaf = make({});
  // The same certificate with a PEM header and surrounding text.
  std::string cert = leaf.cert_pem;
  cert.insert(cert.find('\n') + 1, "Comment: from the CA portal\n\n");
  Inspection in = Inspect("Subject: leaf\n" + cert, "\n\n" + leaf.key_pem + "\n", "", kNow);
  ASSERT_TRUE(in.OK()) << testing::PrintToString(texts(in));
  EXPECT_EQ(in.Normalised().certificate_pem, leaf.cert_pem);
  EXPECT_EQ(in.Normalised().private_key_pem, leaf.key_pem);

  // A PKCS#1 key keeps its block type.
  Made rsa = make({.rsa_bits = 2048});
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, rsa.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string pkcs1 = bioString(b);
  BIO_free(b);
  ASSERT_EQ(pkcs1.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  Inspection rin = Inspect(rsa.cert_pem, pkcs1, "", kNow);
  EXPECT_TRUE(rin.OK());
  EXPECT_EQ(rin.Normalised().private_key_pem, pkcs1);
  EXPECT_EQ(rin.key_type, "RSA");
}

TEST(InspectTest, Validity) {
  struct {
    const char* name;
    TimePoint not_before, not_after;
    std::string want;  // the validity finding, or empty
  } cases[] = {
      {"expired yesterday", kNow - 24h * 90, kNow - 24h,
       "error: this certificate expired on 7 Mar 2027. Serving an expired certificate makes every "
       "browser refuse the connection, so it is not stored."},
      {"not yet valid", sys_days{year{2027} / 3 / 10} + 9h + 5min, kNow + 24h * 90,
       "error: this certificate is not valid until 10 Mar 2027 09:05. Check the clock on this "
       "machine if that is unexpected."},
      {"29.6 days left", kNow - 24h, kNow + 24h * 29 + 14h + 24min,
       "warning: this certificate expires in 30 days, on 7 Apr 2027."},
      {"2.4 days left", kNow - 24h, kNow + 24h * 2 + 9h + 36min,
       "warning: this certificate expires in 2 days, on 10 Mar 2027."},
      {"30 days left", kNow - 24h, kNow + 24h * 30 + 1min, ""},
  };
  for (const auto& c : cases) {
    Made m =
        make({.sans = "DNS:leaf.example", .not_before = c.not_before, .not_after = c.not_after});
    Inspection in = Inspect(m.cert_pem, m.key_pem, "", kNow);
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back(c.want);
    want.push_back(kSelfSignedNote);
    EXPECT_EQ(texts(in), want) << c.name;
    EXPECT_EQ(in.OK(), c.want.rfind("error", 0) != 0) << c.name;
    // An expired pair is still built, so a caller can show what it is.
    EXPECT_NE(in.Certificate(), nullptr) << c.name;
  }
  Made expired = make({.not_before = kNow - 24h * 90, .not_after = kNow - 24h});
  EXPECT_LT(Inspect(expired.cert_pem, expired.key_pem, "", kNow).DaysRemaining(kNow), 0);
}

TEST(InspectTest, ChainTrust) {
  Chain c = makeChain();
  auto roots = Roots::FromPEM(c.root.cert_pem);
  ASSERT_TRUE(roots) << roots.error().text();
  const std::string chain = c.leaf.cert_pem + c.intermediate.cert_pem;

  Inspection trusted = Inspect(chain, c.leaf.key_pem, "leaf.example", kNow, *roots);
  EXPECT_TRUE(trusted.OK());
  EXPECT_TRUE(trusted.chain_trusted);
  EXPECT_FALSE(trusted.self_signed);
  EXPECT_EQ(trusted.intermediates, 1);
  EXPECT_EQ(trusted.issuer, "CN=Test Intermediate,O=Test Org");
  EXPECT_EQ(texts(trusted), std::vector<std::string>{
                                "info: the chain verifies against this machine's trusted roots."});
  ASSERT_NE(trusted.Certificate(), nullptr);
  EXPECT_EQ(trusted.Certificate()->chain().size(), 2u);
  EXPECT_EQ(trusted.Normalised().certificate_pem, chain);

  // Verification happens at the given time: after the leaf expired it no longer verifies.
  Inspection later = Inspect(chain, c.leaf.key_pem, "", kNow + 24h * 400, *roots);
  EXPECT_FALSE(later.chain_trusted);

  // The same chain against this machine's roots, and the leaf alone.
  EXPECT_EQ(texts(Inspect(chain, c.leaf.key_pem, "", kNow)),
            std::vector<std::string>{kUntrustedChain});
  EXPECT_EQ(texts(Inspect(c.leaf.cert_pem, c.leaf.key_pem, "", kNow, *roots)),
            std::vector<std::string>{kNoIntermediates});

  // The chain in the wrong order: the first certificate is taken as the leaf.
  Inspection reversed =
      Inspect(c.intermediate.cert_pem + c.leaf.cert_pem, c.leaf.key_pem, "", kNow, *roots);
  EXPECT_EQ(texts(reversed), std::vector<std::string>{kMismatch});
}

TEST(InspectTest, Hostname) {
  Made m = make({.sans = "DNS:a.example,DNS:*.b.example,IP:10.0.0.1,IP:2001:db8::1"});
  Made bare = make({.cn = "bare.example"});
  const std::string covers =
      ". It covers a.example, *.b.example, 10.0.0.1, 2001:db8::1. Browsers will warn unless they "
      "reach this server by one of those names.";
  struct {
    const Made* cert;
    const char* host;
    std::string want;  // the hostname warning, or empty
  } cases[] = {
      {&m, "a.example", ""},
      {&m, " A.Example ", ""},
      {&m, "x.b.example", ""},
      {&m, "10.0.0.1", ""},
      {&m, "[2001:db8::1]", ""},
      {&m, "2001:DB8:0::1", ""},
      {&m, "", ""},
      {&m, "c.example", "warning: this certificate is not valid for \"c.example\"" + covers},
      {&m, "y.x.b.example",
       "warning: this certificate is not valid for \"y.x.b.example\"" + covers},
      {&m, "b.example", "warning: this certificate is not valid for \"b.example\"" + covers},
      {&m, "10.0.0.2", "warning: this certificate is not valid for \"10.0.0.2\"" + covers},
      {&bare, "bare.example",
       "warning: this certificate is not valid for \"bare.example\". It covers no names at all. "
       "Browsers will warn unless they reach this server by one of those names."},
  };
  for (const auto& c : cases) {
    Inspection in = Inspect(c.cert->cert_pem, c.cert->key_pem, c.host, kNow);
    std::vector<std::string> want = {kSelfSignedNote};
    if (!c.want.empty()) want.push_back(c.want);
    EXPECT_EQ(texts(in), want) << c.host;
    EXPECT_TRUE(in.OK()) << c.host;
  }
  Inspection in = Inspect(m.cert_pem, m.key_pem, "", kNow);
  EXPECT_EQ(in.dns_names, (std::vector<std::string>{"a.example", "*.b.example"}));
  EXPECT_EQ(in.ips, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
}

TEST(InspectTest, Weaknesses) {
  const std::string sha1 = "warning: signed with SHA1-RSA, which browsers have rejected for years.";
  const std::string small =
      "warning: the key is 1024-bit, below the 2048-bit minimum clients enforce.";
  struct {
    const char* name;
    Spec spec;
    std::vector<std::string> want;
  } cases[] = {
      {"rsa 1024", {.rsa_bits = 1024}, {kSelfSignedNote, small}},
      {"sha1 with rsa", {.rsa_bits = 2048, .md = EVP_sha1()}, {kSelfSignedNote, sha1}},
      {"both", {.rsa_bits = 1024, .md = EVP_sha1()}, {kSelfSignedNote, sha1, small}},
      {"rsa 2048 sha256", {.rsa_bits = 2048}, {kSelfSignedNote}},
  };
  for (const auto& c : cases) {
    Made m = make(c.spec);
    Inspection in = Inspect(m.cert_pem, m.key_pem, "", kNow);
    EXPECT_EQ(texts(in), c.want) << c.name;
    EXPECT_TRUE(in.OK()) << c.name;
    EXPECT_EQ(in.key_type, "RSA") << c.name;
  }
  Made ed = make({.ed25519 = true});
  Inspection in = Inspect(ed.cert_pem, ed.key_pem, "", kNow);
  EXPECT_TRUE(in.OK()) << testing::PrintToString(texts(in));
  EXPECT_EQ(in.key_type, "Ed25519");
}

TEST(RootsTest, FromPEM) {
  EXPECT_FALSE(Roots::FromPEM(""));
  EXPECT_FALSE(
      Roots::FromPEM("-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"));
  EXPECT_NE(Roots::System().store(), nullptr);
}

}  // namespace
}  // namespace quillfern::tlsconf
