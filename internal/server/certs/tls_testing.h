// Test helpers: certificates made to measure (validity, key, digest, names, issuer) and a TLS
// listener on 127.0.0.1 that presents a given chain to every handshake until it goes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillfern::certs::testing {

using TimePoint = std::chrono::system_clock::time_point;

// A certificate with its private key. Copies of a Cert share the same OpenSSL objects, which are
// freed when the last copy goes.
struct Cert {
  std::shared_ptr<X509> x;
  std::shared_ptr<EVP_PKEY> key;

  std::string PEM() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), x.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The memory BIO still owns the bytes, so they are copied into the string before bio is
    // destroyed.
    return std::string(data, static_cast<size_t>(n));
  }
};

// The defaults describe a self-signed leaf for localhost, valid since an hour ago and for 90 days
// more. The clock is read for each CertSpec made, not once per program.
struct CertSpec {
  std::string cn = "localhost";
  // Borrowed while MakeCert runs. It must hold its key as well, because that key signs.
  const Cert* issuer = nullptr;  // null: self-signed
  bool ca = false;
  TimePoint not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  TimePoint not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 90);
  int rsa_bits = 0;                                 // 0: an ECDSA P-256 key
  const EVP_MD* md = nullptr;                       // null: SHA-256
  // Used only when ca is false.
  std::string sans = "DNS:localhost,IP:127.0.0.1";  // empty: none
  long serial = 0x1234;
};

// Builds one extension from OpenSSL's text syntax, such as "critical,CA:TRUE", and appends it to
// cert. ASSERT_NE returns from this function only: a bad value fails the test, but MakeCert
// carries on without the extension.
inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in the certificate and signs it last, since the signature covers the fields set before it.
// With an issuer, the issuer name and signing key come from there; otherwise the certificate signs
// itself.
inline Cert MakeCert(const CertSpec& s) {
  Cert c;
  EVP_PKEY* k =
      s.rsa_bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(s.rsa_bits)) : EVP_EC_gen("P-256");
  c.key.reset(k, EVP_PKEY_free);
  c.x.reset(X509_new(), X509_free);
  X509* x = c.x.get();
  // X.509 counts versions from zero: 2 means v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(s.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(s.not_after));
  // The certificate takes its own reference to the key; c.key keeps the other.
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509* signer = s.issuer != nullptr ? s.issuer->x.get() : x;
  EVP_PKEY* signer_key = s.issuer != nullptr ? s.issuer->key.get() : k;
  // Must follow the subject entries: when self-signed, signer is x itself, and an earlier copy
  // would leave the issuer name empty.
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  if (s.ca) {
    addExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, signer, NID_ext_key_usage, "serverAuth");
    if (!s.sans.empty()) addExt(x, signer, NID_subject_alt_name, s.sans);
  }
  // X509_sign returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(x, signer_key, s.md != nullptr ? s.md : EVP_sha256()), 0);
  return c;
}

// A listening socket on 127.0.0.1 with a free port, closed on destruction.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    // A peer that hangs up must not end the test binary, as it does not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // A copy would close the same descriptor twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Protocol bounds as OpenSSL constants such as TLS1_2_VERSION; 0 leaves that bound as the context
// has it.
struct TLSOptions {
  int max_version = 0;  // 0: the library's highest
  int min_version = 0;
};

// A listening socket on 127.0.0.1 that presents chain (its first certificate is the leaf, key
// its key) to every handshake; an empty chain serves an anonymous handshake without any
// certificate. Each connection is handled in turn and then closed.
class TLSServer {
 public:
  TLSServer(std::vector<Cert> chain, TLSOptions o = {}) : chain_(std::move(chain)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Level 0 lifts OpenSSL's minimum strengths, so that short RSA keys and old digests can be
    // presented too.
    SSL_CTX_set_security_level(ctx_, 0);
    if (o.min_version != 0) SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    if (o.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (chain_.empty()) {
      // TLS 1.3 has no anonymous cipher suites. This overrides any max_version set above.
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx_, "aNULL:@SECLEVEL=0");
      SSL_CTX_set_dh_auto(ctx_, 1);
    } else {
      SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
      EXPECT_EQ(SSL_CTX_use_certificate(ctx_, chain_[0].x.get()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, chain_[0].key.get()), 1);
      for (size_t i = 1; i < chain_.size(); ++i) {
        // SSL_CTX_add_extra_chain_cert takes over a reference without adding one. Without this
        // one, the context and the shared_ptr would both free the same certificate.
        X509_up_ref(chain_[i].x.get());
        SSL_CTX_add_extra_chain_cert(ctx_, chain_[i].x.get());
      }
    }
    // Started last, because serve() uses ctx_ as soon as it runs.
    thread_ = std::thread([this] { serve(); });
  }
  // The context is freed only after the thread has ended. An open connection holds up the join
  // until its client closes, so clients must go first.
  ~TLSServer() {
    done_ = true;
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return l_.port; }
  std::string Address() const { return l_.Address(); }

 private:
  // Handles one connection at a time; further clients wait in the listen backlog.
  void serve() {
    while (!done_) {
      pollfd p{l_.fd, POLLIN, 0};
      // The 50 ms limit bounds how long an idle server takes to notice done_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(l_.fd, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[1];
        (void)SSL_read(ssl, buf, 1);  // until the client closes
      }
      // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::vector<Cert> chain_;
  Listener l_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace quillfern::certs::testing
