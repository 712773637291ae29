// Certificates for the TLS listener and the OpenSSL context that picks one per handshake.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/platform/http/server.h"
#include "internal/platform/http/tls_context.h"

namespace quillfern::http {

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the intermediates, leaf excluded
  EVP_PKEY* key = nullptr;
  // The free functions accept null, so an Impl abandoned halfway through FromPEM still releases
  // just what it had loaded.
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

// Takes over the filled Impl; the OpenSSL objects live exactly as long as the Certificate that
// holds them.
Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chain_pem,
                                                                std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())), BIO_free);
    if (!bio) return Fail("certificate: out of memory");
    impl->chain = sk_X509_new_null();
    // Each certificate read is owned by this code: the first becomes the leaf and the following
    // ones go to the chain in text order. The loop ends when the reader returns null, as it does
    // at the end of the text.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (!impl->leaf) {
        impl->leaf = x;
      } else {
        sk_X509_push(impl->chain, x);
      }
    }
    // Reaching the end of the text leaves an error in this thread's OpenSSL queue; left there, it
    // could confuse a later SSL_get_error on the same thread.
    ERR_clear_error();
  }
  if (!impl->leaf) return Fail("certificate: no certificate found in the PEM text");
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
    if (!bio) return Fail("certificate: out of memory");
    impl->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
  }
  if (!impl->key) return Fail("certificate: no private key found in the PEM text");
  // Compares the key with the public key in the leaf, so a mixed-up pair fails at load time and
  // not in a handshake.
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return Fail("certificate: the private key does not match the certificate");
  }
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

namespace internal {
namespace {

constexpr const char* kNoCertificate = "no certificate is configured";
constexpr const char* kUnusable = "the configured certificate could not be used";

// The slot number is reserved once per process, on the first call. NewServerContext makes that
// call before any handshake can need it. No free callback is registered because the slot only ever
// points at string literals.
int failureIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Returning 0 makes OpenSSL abort the handshake; the reason is left in the connection's slot for
// CertificateFailure to read afterwards.
int certCallback(SSL* ssl, void* arg) {
  const auto* source = static_cast<const CertificateSource*>(arg);
  std::shared_ptr<const Certificate> cert;
  // An exception must not unwind through OpenSSL's C frames, so a source that throws counts as one
  // without a certificate.
  try {
    if (*source) cert = (*source)();
  } catch (...) {
    cert = nullptr;
  }
  if (!cert) {
    SSL_set_ex_data(ssl, failureIndex(), const_cast<char*>(kNoCertificate));
    return 0;
  }
  const Certificate::Impl& c = cert->impl();
  // OpenSSL takes its own references here, so cert may be released on return even if the source
  // has moved on to another one. The last argument, 1, replaces a certificate already set on ssl.
  if (SSL_use_cert_and_key(ssl, c.leaf, c.key, c.chain, 1) != 1) {
    ERR_clear_error();
    SSL_set_ex_data(ssl, failureIndex(), const_cast<char*>(kUnusable));
    return 0;
  }
  return 1;
}

}  // namespace

Result<SSL_CTX*> NewServerContext(const CertificateSource* source) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: cannot make a server context");
  (void)failureIndex();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their buffers back: thousands of agents may keep one open.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.2 suites with forward secrecy and AEAD first; TLS 1.3 keeps OpenSSL's defaults.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:"
                              "ECDHE-RSA-AES256-SHA") != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return Fail("tls: cannot set the cipher suites");
  }
  // Only the pointer is stored, so a changed certificate takes effect without a new context. The
  // cast drops const for the C signature; certCallback puts it back.
  SSL_CTX_set_cert_cb(ctx, certCallback, const_cast<CertificateSource*>(source));
  return ctx;
}

// A slot that was never written reads as null, which covers both a successful certificate step and
// one that never ran.
const char* CertificateFailure(const SSL* ssl) {
  return static_cast<const char*>(SSL_get_ex_data(ssl, failureIndex()));
}

}  // namespace internal
}  // namespace quillfern::http
