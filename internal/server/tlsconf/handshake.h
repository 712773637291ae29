// The text of a failed client handshake, shared by every outbound TLS check.
#pragma once

#include <openssl/ssl.h>

#include <stop_token>
#include <string>

namespace quillfern::tlsconf {

// Why SSL_connect(ssl) returned rc, with saved_errno the errno right after it: "context
// canceled" once stop is requested, the OpenSSL reason when there is one, else "tls handshake: i/o
// timeout" for a socket time-out, "tls handshake: EOF" for a closed connection, the system error,
// or "tls handshake: failed". Reads (and so clears) the thread's first OpenSSL error.
std::string HandshakeError(SSL* ssl, int rc, int saved_errno, const std::stop_token& stop);

}  // namespace quillfern::tlsconf
