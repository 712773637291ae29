// A receiver of our own on 127.0.0.1 for the tests and benchmarks of outbound deliveries: plain
// HTTP, or HTTPS with a certificate the test makes; it keeps what it was sent and counts the
// connections it saw. Also the certificates those tests need: a self-signed one, and a test CA
// with a leaf for 127.0.0.1 that it signed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/server.h"

namespace quillfern::notify::testing {

// One request as the receiver took it.
struct Received {
  std::string method;
  std::string target;
  http::Header header;
  std::string body;
  std::string peer;  // "127.0.0.1:43210"
};

class Receiver {
 public:
  // Writes the answer to one request (its body can be read again); runs on the receiver's
  // threads.
  using Answer = http::Handler;
  struct Options {
    std::shared_ptr<const http::Certificate> certificate;  // set: HTTPS
    int workers = 4;
    bool keep = true;  // keep every request; false: only count them and their peers
  };

  // Listens on 127.0.0.1 and a free port and serves until destroyed.
  static quillfern::Result<std::unique_ptr<Receiver>> Start(Answer answer, const Options& opts);
  static quillfern::Result<std::unique_ptr<Receiver>> Start(Answer answer) {
    return Start(std::move(answer), Options{});
  }
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // scheme "://" the bound address, then path.
  std::string URL(std::string_view scheme, std::string_view path) const;
  // The distinct peer addresses seen: one per connection.
  size_t Connections();
  size_t Count();
  std::vector<Received> Requests();
  // Waits until n requests have come, for at most wait; false when they did not.
  bool WaitFor(size_t n, std::chrono::milliseconds wait);

 private:
  Receiver(Answer answer, bool keep) : answer_(std::move(answer)), keep_(keep) {}
  void serve(http::ResponseWriter& w, http::Request& r);

  Answer answer_;
  bool keep_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> requests_;  // guarded by mu_
  size_t count_ = 0;                // guarded by mu_
  std::set<std::string> peers_;     // guarded by mu_
};

// An answer of status with body.
Receiver::Answer Answering(int status, std::string body = "");

// A self-signed certificate for 127.0.0.1, ready to serve.
quillfern::Result<std::shared_ptr<const http::Certificate>> SelfSigned();

// A certificate authority of our own and a leaf for 127.0.0.1 (and localhost) that it signed.
struct TestPKI {
  std::string ca_pem;  // the CA certificate: what a client is given to trust
  std::shared_ptr<const http::Certificate> leaf;
};
quillfern::Result<TestPKI> MakeTestPKI();

}  // namespace quillfern::notify::testing
