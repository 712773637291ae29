// The prober's HTTP client (libcurl): a pooled transport whose every connection, one made for a
// redirect included, is vetted by the outbound address guard before it is opened; at most 2
// idle connections kept per origin and 512 in all, each for at most 300 s; the proxy from the
// environment (http_proxy, https_proxy, no_proxy); HTTP/2 when the server offers it; TLS 1.2 or
// later; 10 s to connect (the TLS handshake included) and 30 s for the answer's header. A
// client is a cheap copy that shares its transport, so a probe can take one with a redirect
// policy of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"

namespace quillfern::probe {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Sent instead of the client's own fields of the same names.
  std::vector<std::pair<std::string, std::string>> headers;
  // The most of the answer's body that is kept; the next drain_limit bytes are read and
  // dropped so that the connection can go back to the pool, and the rest is not fetched.
  size_t body_limit = 0;
  size_t drain_limit = 0;
};

struct HTTPResponse {
  int status = 0;
  std::string body;  // at most body_limit bytes
  // Why the body ended before its end or before body_limit; empty for a clean end.
  std::string body_error;
  // When the kept part of the body had been read (the transfer's end for a shorter body),
  // on the transport's clock.
  std::chrono::system_clock::time_point read_end;
};

struct TransportOptions {
  bool verify = true;  // check server certificates against the system's trusted roots
  // Reads the time of HTTPResponse::read_end; the system clock when null. Must outlive the
  // transport.
  const Clock* clock = nullptr;
};

class HTTPClient {
 public:
  struct Transport;
  explicit HTTPClient(TransportOptions opts);
  ~HTTPClient();
  HTTPClient(const HTTPClient&);
  HTTPClient& operator=(const HTTPClient&);

  // A copy on the same transport that returns the first answer as it is, a 3xx included.
  // Redirects are otherwise followed, at most ten ("stopped after 10 redirects").
  HTTPClient WithoutRedirects() const;

  // Sends req under stop and until deadline. Any status is an answer; a body that ends early is
  // told in body_error. Fails when no answer came: the request cannot be built (an invalid
  // method or a URL that does not parse), or sending failed (the guard's refusal, the
  // connection's error, a certificate that does not verify, the deadline, a stop request,
  // too many redirects). The error text never holds the method or the requested address.
  // Safe to call from many threads at once.
  Result<HTTPResponse> Do(const HTTPRequest& req, std::stop_token stop,
                          std::chrono::steady_clock::time_point deadline) const;

  // Closes the transport's idle pooled connections; later requests open new ones.
  void CloseIdle() const;

 private:
  std::shared_ptr<Transport> transport_;
  bool follow_redirects_ = true;
};

// Marks a failure to build the request, as against a failure to send it.
inline constexpr Sentinel kBadRequest{"the request cannot be built"};

}  // namespace quillfern::probe
