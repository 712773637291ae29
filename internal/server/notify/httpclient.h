// The two shared HTTP clients the webhook-based channel types reach the outside world with: one
// verifies server certificates against the system's roots as OpenSSL finds them (SSL_CERT_FILE
// and SSL_CERT_DIR point it elsewhere), the other does not verify them. Every connection, one
// made for a redirect included, is vetted by the outbound address guard before it is opened.
// Also how those types quote an answer they refuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/notify/registry.h"

namespace quillfern::notify {

struct HTTPRequest {
  std::string method = "POST";
  std::string url;
  // Sent as given, after the client's own; a name that is not a token, or a value holding a
  // control character other than the tab, fails the request before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The most of the answer's body that is read (the rest is not fetched); 0: all of it.
  size_t body_limit = 0;
};

struct HTTPResponse {
  int status = 0;
  std::string reason;   // as the server sent it; the standard phrase when it sent none
  http::Header header;  // the fields of the last answer of a redirect chain
  std::string body;
};

// Both clients: 20 s per request in all (also when the context allows longer), 10 s to connect
// (the TLS handshake included), the proxy from the environment (http_proxy, https_proxy,
// no_proxy), at most ten redirects, at most 20 idle connections kept, each for 90 s. Safe for
// every worker and request thread at once.
class HTTPClient {
 public:
  struct Impl;
  // A client of its own that gives up on a request after request_limit; its roots are found
  // now. The shared clients below are the ones to send with; this is for tests of the transport.
  static std::unique_ptr<HTTPClient> Make(bool insecure,
                                          std::chrono::milliseconds request_limit = kSendTimeout);
  explicit HTTPClient(std::unique_ptr<Impl> impl);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends req and reads the whole answer; any status is an answer. Fails when no answer came
  // (the guard refused an address, a time-out, no server, a redirect limit, ctx cancelled) with
  // "%s %s: %s": the method, the address cut to its scheme, host and port, and why; a refusal
  // of the address guard keeps netguard::kBlocked.
  quillfern::Result<HTTPResponse> Do(const SendContext& ctx, const HTTPRequest& req) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The verifying client for insecure false, the non-verifying one for true. Both are built the
// first time either is asked for, once, and live until the process ends.
const HTTPClient& httpClient(bool insecure);

// The answer's status line as errors quote it: "404 Not Found".
std::string statusLine(const HTTPResponse& res);
// How the HTTP channel types quote an answer's body: "no message" for an empty text, else its
// first line, cut to 200 bytes and "…" when longer.
std::string firstLine(std::string_view text);

}  // namespace quillfern::notify
