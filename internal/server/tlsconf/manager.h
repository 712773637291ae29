// The certificate holder of the HTTPS listener: the served certificate is an immutable pair
// behind an atomic pointer, read on every handshake and replaced at run time without locks, so
// a new certificate applies from the next connection on.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>

#include "internal/platform/errors/errors.h"
#include "internal/server/tlsconf/certkey.h"

namespace quillfern::tlsconf {

// The text a handshake fails with while no certificate is held.
inline constexpr Sentinel kNoCertificate{"no certificate is configured"};

// Holds the certificate being served; empty at first. Safe on any number of threads: each
// handshake sees either the old or the new pair, whole.
class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the served pair; nullptr clears it, and new handshakes then fail.
  void Set(std::shared_ptr<const CertKeyPair> pair);
  // Whether a certificate is held.
  bool Loaded() const;
  // The pair held at this moment, or nullptr.
  std::shared_ptr<const CertKeyPair> Current() const;

  // The per-handshake accessor: installs the pair held at this moment on ssl, or fails with
  // kNoCertificate. For a TLS server's certificate callback.
  Status ServeCertificate(SSL* ssl) const;
  // An SSL_CTX_set_cert_cb callback over ServeCertificate; arg is the Manager. On failure the
  // reason is put on OpenSSL's error queue and the handshake fails.
  static int CertCallback(SSL* ssl, void* arg);

  // A TLS server context, minimum version TLS 1.2, whose certificate callback asks this holder
  // on every handshake. The Manager must outlive the context.
  Result<SslCtxPtr> TLSConfig() const;

 private:
  std::atomic<std::shared_ptr<const CertKeyPair>> current_;
};

}  // namespace quillfern::tlsconf
