// Test helpers: listening sockets, free ports and HTTP(S) servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/platform/http/http.h"
#include "internal/platform/http/server.h"

namespace quillfern::probe::testing {

// A listening socket on 127.0.0.1 with a free port, closed on destruction.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// A loopback port that nobody listens on any more.
inline int closedPort() {
  Listener gone;
  return gone.port;
}

// An HTTP server on 127.0.0.1 and a free port, HTTPS when given a certificate; it answers with
// the handler and counts the connections it saw (one peer address each).
class HTTPServer {
 public:
  explicit HTTPServer(http::Handler handler,
                      const std::shared_ptr<const http::Certificate>& cert = nullptr)
      : handler_(std::move(handler)) {
    http::ServerOptions o;
    o.io_threads = 1;
    o.min_workers = 1;
    o.max_workers = 8;
    if (cert) o.certificate = [cert] { return cert; };
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
        std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server_ = std::move(*s);
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~HTTPServer() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // scheme "://" the bound address, then path.
  std::string URL(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://" + server_->Addr() + std::string(path);
  }
  size_t Connections() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      peers_.insert(r.remote_addr);
    }
    handler_(w, r);
  }

  http::Handler handler_;
  std::unique_ptr<http::Server> server_;
  std::jthread thread_;
  std::mutex mu_;
  std::set<std::string> peers_;  // guarded by mu_
};

}  // namespace quillfern::probe::testing
