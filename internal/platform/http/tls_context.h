// The server-side OpenSSL context of the TLS listener (not part of the package's API).
#pragma once

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/server.h"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace quillfern::http::internal {

// A context that takes TLS 1.2 or later and, on every handshake, asks *source for the
// certificate (from SSL_CTX_set_cert_cb). *source must outlive the context. The caller owns
// the result (SSL_CTX_free).
Result<SSL_CTX*> NewServerContext(const CertificateSource* source);
// Why the certificate step failed the handshake of ssl ("no certificate is configured"), or
// nullptr when it did not.
const char* CertificateFailure(const SSL* ssl);

}  // namespace quillfern::http::internal
