// A blocking HTTP/1.1 client over plain sockets or OpenSSL, for the server's tests: it sends
// raw bytes and reads answers, so tests see exactly what went over the wire.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quillfern::http::testing {

struct WireResponse {
  int status = 0;
  Header header;
  std::string body;
  bool chunked = false;
};

struct TLSClientOptions {
  int min_version = 0;  // TLS1_VERSION ... ; 0: OpenSSL's default
  int max_version = 0;
};

class Client {
 public:
  // Connects to "127.0.0.1:port"; nullopt on failure. Reads give up after 10 seconds.
  static std::optional<Client> Connect(const std::string& addr);
  // Connects and completes a TLS handshake (no verification); on failure *error gets the
  // OpenSSL reason.
  static std::optional<Client> ConnectTLS(const std::string& addr, const TLSClientOptions& opts,
                                          std::string* error = nullptr);
  Client(Client&& o) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  bool Send(std::string_view bytes);
  // Reads one answer (Content-Length, chunked, or to the end of the connection).
  std::optional<WireResponse> Read(bool head_request = false);
  // Reads raw bytes until at least n have arrived (or the connection ends).
  std::string ReadN(size_t n);
  // Waits until the peer closes the connection; true when it did within wait.
  bool WaitClosed(std::chrono::milliseconds wait);
  // Leaves mid-request: a TLS close_notify first when notify is set (TLS only), then the
  // FIN, or a reset instead when reset is set. Nothing is read or sent afterwards.
  void Leave(bool notify, bool reset);
  // The subject common name of the certificate the server presented.
  std::string PeerCommonName() const;
  int fd() const { return fd_; }

 private:
  Client(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  // Reads more bytes into buf_; 0 at the end of the connection, -1 on error or time-out.
  long fill();
  std::optional<std::string> readLine();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// A request as the server would hand it over, for handler tests.
Request NewRequest(std::string_view method, std::string_view target);

// A GET (or the given request text) on a fresh connection.
std::optional<WireResponse> Get(const std::string& addr, std::string_view path);
// "GET path HTTP/1.1" with a Host header and extra header lines (each ending in "\r\n").
std::string RequestText(std::string_view method, std::string_view path, std::string_view extra = "",
                        std::string_view body = "");

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};
// A self-signed ECDSA P-256 certificate for cn, valid for a day.
KeyPair SelfSigned(const std::string& cn);

}  // namespace quillfern::http::testing
