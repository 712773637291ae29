// The certificate chain and private key that a TLS server hands to a handshake, as OpenSSL
// objects, and the owning pointers over OpenSSL types that the package uses.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::tlsconf {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The text of OpenSSL's error queue for this thread, oldest first, joined by "; " (the queue is
// cleared); fallback when the queue is empty.
std::string OpenSSLError(std::string_view fallback);

// A leaf certificate, its intermediates and the leaf's private key. Immutable once built and
// shared between handshakes on any number of threads. Built by Inspect, which checks that the
// key belongs to the leaf.
class CertKeyPair {
 public:
  // chain: the leaf first, then the intermediates in the order they are served.
  CertKeyPair(std::vector<X509Ptr> chain, PKeyPtr key);
  ~CertKeyPair();
  CertKeyPair(const CertKeyPair&) = delete;
  CertKeyPair& operator=(const CertKeyPair&) = delete;

  X509* leaf() const { return chain_.front().get(); }
  EVP_PKEY* key() const { return key_.get(); }
  // The leaf and the intermediates.
  const std::vector<X509Ptr>& chain() const { return chain_; }
  // The intermediates alone, in the form OpenSSL's chain calls take.
  STACK_OF(X509) * intermediates() const { return intermediates_; }

  // Installs the certificate, key and intermediates on one connection (the objects are shared,
  // not copied). Fails with OpenSSL's reason.
  Status Use(SSL* ssl) const;
  // The same on a context, for servers and tests that configure one certificate up front.
  Status Use(SSL_CTX* ctx) const;

 private:
  std::vector<X509Ptr> chain_;
  PKeyPtr key_;
  STACK_OF(X509) * intermediates_;
};

}  // namespace quillfern::tlsconf
