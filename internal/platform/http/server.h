// The HTTP/1.1 server: one listener (plain or TLS) with keep-alive, read, write and idle
// time-outs, a request-body bound, handlers on bounded pools of threads (lanes, which several
// servers may share) and graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/lanes.h"
#include "internal/platform/logging/logging.h"

namespace quillfern::http {

// Serve returns it once Shutdown has begun.
inline constexpr Sentinel kServerClosed{"http: Server closed"};
// Shutdown's deadline passed before every request had finished.
inline constexpr Sentinel kShutdownDeadline{"shutdown deadline passed"};

// A certificate chain with its private key, loaded once and served on handshakes.
// Immutable; safe to share between threads.
class Certificate {
 public:
  // Parses the PEM chain (leaf first) and the PEM private key (PKCS#8, RSA or EC). Fails when
  // either does not parse or the key does not belong to the leaf.
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chain_pem,
                                                            std::string_view key_pem);
  ~Certificate();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Asked on every TLS handshake for the certificate to present; nullptr fails the handshake
// with "no certificate is configured". Called from the server's threads at any time.
using CertificateSource = std::function<std::shared_ptr<const Certificate>()>;

// The longest request head a server reads (ServerOptions::max_header_bytes).
inline constexpr size_t kMaxHeaderBytes = 64 << 10;

struct ServerOptions {
  // From the start of a request (its first byte, or the accept) to its last body byte.
  std::chrono::milliseconds read_timeout{15000};
  // From the end of reading a request to the end of writing its answer.
  std::chrono::milliseconds write_timeout{30000};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{60000};
  // Request line and header fields together; a longer head is answered 431. At most
  // kMaxHeaderBytes (a larger value is lowered to it): the parser keeps no field of 64 KiB or
  // more, so a higher bound would let such a field cut the connection without an answer.
  size_t max_header_bytes = kMaxHeaderBytes;
  // The most of a body the server keeps. A larger body is not read: at once after the header
  // for a Content-Length above it (no 100 Continue goes out, nothing of the body is kept), as
  // soon as the chunks would pass it otherwise (what came before is kept). The handler then
  // runs with that cut-off body, so reading past it fails with kBodyTooLarge and the handler's
  // own answer goes out (413 for a body it needs); the connection closes after the answer.
  // Route limits (Request::LimitBody) must not exceed it.
  size_t max_body_bytes = 16 << 20;
  // Asked once for each request, after its header and before any body byte is kept: the
  // options of the route that will serve it, say Router::Classify. Their body limit bounds this
  // request's body (the smaller of it and max_body_bytes applies; 0: max_body_bytes alone);
  // their lane picks the pool that runs the handler. The request has its method, target,
  // paths, header, remote_addr, tls and content_length set. Runs on the server's socket
  // threads: it must not block. None: max_body_bytes and the default lane for every request.
  std::function<RouteOptions(const Request&)> classify;
  // Threads that drive the sockets; 0: the number of processors, at most 8.
  int io_threads = 0;
  // The handler threads. Set: these lanes, shared with whoever else holds them (the other
  // listener, say). None: a default lane of the server's own, from min_workers up to
  // max_workers threads, started by Serve; every request runs there.
  std::shared_ptr<Lanes> lanes;
  // Without lanes: handler threads kept ready; 0: half the number of processors, at least 4.
  int min_workers = 0;
  // Without lanes: the pool grows past min_workers while requests wait behind busy handlers,
  // up to this bound; 0: twice the number of processors (at least min_workers).
  int max_workers = 0;
  // Fields added to the answers that the server gives itself, before or instead of a handler
  // (400 for a request it cannot read, 431, 417, 500 when the handler threw), so that they
  // carry what the handler puts on every answer (security headers, say).
  Header answer_header;
  // Set: the listener speaks TLS (1.2 or later) and asks it for the certificate on each handshake.
  CertificateSource certificate;
  // Receives failures that no request answers: TLS handshake errors, accept errors, handler
  // exceptions. None: they are dropped.
  Logger error_log;
};

// One listener and the connections it accepted. Listen binds; Serve runs until Shutdown.
class Server {
 public:
  // Binds addr ("host:port", ":port" for every address, port 0 for a free one). Fails when
  // the address does not parse or cannot be bound (kPermission for a denied privileged port).
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler,
                                                ServerOptions options = {});
  // Shuts down at once (connections cut) if Shutdown has not run, and waits for handlers.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a failed Asio call throws; terminate is right
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:43210" or "[::]:8080".
  std::string Addr() const;
  // Accepts and serves until Shutdown begins, then returns kServerClosed; returns the error
  // when accepting fails for good (connections already open are served on until Shutdown).
  // Call it once, from any thread.
  Status Serve();
  // Stops accepting, closes idle connections, lets requests under way finish until deadline,
  // then cuts the connections that remain. In every case returns only once no handler of this
  // server is running or waiting in a lane any more, and lets go of the lanes. Fails with
  // kShutdownDeadline when the deadline cut requests short. Must not be called from a handler.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;  // the sockets and threads, in server.cc

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfern::http
