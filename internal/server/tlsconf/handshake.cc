/*
 * Puts a failed handshake into words by trying the causes in order: a requested stop, OpenSSL's
 * error queue, then the saved errno.
 */
#include "internal/server/tlsconf/handshake.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <cerrno>

#include "internal/platform/errors/errors.h"

namespace quillfern::tlsconf {

std::string HandshakeError(SSL* ssl, int rc, int saved_errno, const std::stop_token& stop) {
  if (stop.stop_requested()) return "context canceled";
  // Must run before ERR_get_error, because SSL_get_error itself inspects the queue that the next
  // call pops from.
  const int kind = SSL_get_error(ssl, rc);
  if (const unsigned long e = ERR_get_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return fmt::format("tls handshake: {}", reason != nullptr ? reason : "failed");
  }
  if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return "tls handshake: i/o timeout";
    if (saved_errno == 0) return "tls handshake: EOF";
    return "tls handshake: " + SysError(saved_errno).text();
  }
  return "tls handshake: failed";
}

}  // namespace quillfern::tlsconf
