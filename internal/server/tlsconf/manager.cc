/*
 * Each handshake is given the pair held at that moment: the context built by TLSConfig stores no
 * certificate, only a callback and a pointer back to the Manager, so one context goes on serving
 * across swaps.
 */
#include "internal/server/tlsconf/manager.h"

#include <openssl/err.h>

namespace quillfern::tlsconf {

void Manager::Set(std::shared_ptr<const CertKeyPair> pair) {
  current_.store(std::move(pair), std::memory_order_release);
}

bool Manager::Loaded() const { return Current() != nullptr; }

std::shared_ptr<const CertKeyPair> Manager::Current() const {
  return current_.load(std::memory_order_acquire);
}

Status Manager::ServeCertificate(SSL* ssl) const {
  // This shared pointer keeps the pair alive until Use returns, even if Set replaces it on another
  // thread meanwhile.
  std::shared_ptr<const CertKeyPair> pair = Current();
  if (!pair) return Fail(kNoCertificate);
  return pair->Use(ssl);
}

int Manager::CertCallback(SSL* ssl, void* arg) {
  const auto* m = static_cast<const Manager*>(arg);
  Status st = m->ServeCertificate(ssl);
  if (!st) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_SET, "%s", st.error().text().c_str());
    return 0;
  }
  return 1;
}

Result<SslCtxPtr> Manager::TLSConfig() const {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return Fail(OpenSSLError("could not create the TLS server context"));
  SSL_CTX_set_cert_cb(ctx.get(), &Manager::CertCallback, const_cast<Manager*>(this));
  return ctx;
}

}  // namespace quillfern::tlsconf
