/*
 * Holds a certificate chain with its key and installs them on OpenSSL connections or contexts, and
 * drains OpenSSL's error queue into one text for the failure messages.
 */
#include "internal/server/tlsconf/certkey.h"

#include <openssl/err.h>

namespace quillfern::tlsconf {

std::string OpenSSLError(std::string_view fallback) {
  std::string out;
  char buf[256];
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    // The extra data is text only when the flag says so; otherwise it must not be read as a
    // string.
    if (data != nullptr && (flags & ERR_TXT_STRING) && *data != '\0')
      out.append(" (").append(data).append(")");
  }
  return out.empty() ? std::string(fallback) : out;
}

CertKeyPair::CertKeyPair(std::vector<X509Ptr> chain, PKeyPtr key)
    : chain_(std::move(chain)), key_(std::move(key)), intermediates_(sk_X509_new_null()) {
  // The stack holds its own reference to each intermediate, apart from the one in chain_; the
  // destructor releases it.
  for (size_t i = 1; i < chain_.size(); ++i) {
    X509_up_ref(chain_[i].get());
    if (intermediates_ == nullptr || sk_X509_push(intermediates_, chain_[i].get()) == 0)
      X509_free(chain_[i].get());
  }
}

CertKeyPair::~CertKeyPair() { sk_X509_pop_free(intermediates_, X509_free); }

Status CertKeyPair::Use(SSL* ssl) const {
  // The certificate goes first: OpenSSL checks the key against it and attaches the chain to it.
  if (SSL_use_certificate(ssl, leaf()) != 1 || SSL_use_PrivateKey(ssl, key()) != 1 ||
      SSL_set1_chain(ssl, intermediates_) != 1) {
    return Fail(OpenSSLError("could not install the certificate"));
  }
  return {};
}

Status CertKeyPair::Use(SSL_CTX* ctx) const {
  if (SSL_CTX_use_certificate(ctx, leaf()) != 1 || SSL_CTX_use_PrivateKey(ctx, key()) != 1 ||
      SSL_CTX_set1_chain(ctx, intermediates_) != 1) {
    return Fail(OpenSSLError("could not install the certificate"));
  }
  return {};
}

}  // namespace quillfern::tlsconf
