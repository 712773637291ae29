// An SMTP receiver of our own for the tests of outbound mail: it listens on a loopback address
// (plain, STARTTLS or TLS from the first byte), answers as a script says, and keeps every line
// and message it was sent, so tests can check a conversation line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/testpki/testpki.h"

struct ssl_ctx_st;

namespace quillfern::smtp::testing {

enum class Security { kPlain, kStartTLS, kImplicitTLS };

struct Script {
  Security security = Security::kPlain;
  testpki::PKI pki;  // the certificate served for TLS
  std::string greeting = "220 receiver.test ESMTP ready";
  bool refuse_ehlo = false;  // answer EHLO with 502, so the client falls back to HELO
  // The lines of the EHLO answer after its first; "STARTTLS" is announced too in kStartTLS
  // before the upgrade.
  std::vector<std::string> extensions = {"8BITMIME", "SMTPUTF8", "AUTH PLAIN"};
  // Accepted by AUTH PLAIN; anything else gets 535.
  std::string user = "mailer";
  std::string password = "s3cret";
  // A command line that begins with a key (letter case as sent) is answered with the value
  // instead of the usual reply; an empty value answers nothing and stops reading, leaving the
  // connection open until the client goes.
  std::map<std::string, std::string> replies;
  // The answer to the end of a message.
  std::string data_reply = "250 2.0.0 queued";
};

// One connection as the receiver saw it.
struct Session {
  std::vector<std::string> lines;  // every command line, CRLF removed, in order
  std::string data;                // the bytes between DATA and the final ".", as they came
  std::string message;             // the same with the data transparency undone
  bool tls = false;                // the connection was encrypted at its end
};

class Receiver {
 public:
  // Listens on host ("127.0.0.1", "::1", "127.0.0.2") and a free port; serves one connection
  // at a time until destroyed.
  static Result<std::unique_ptr<Receiver>> Start(std::string host, Script script);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int Port() const { return port_; }
  // "host:port", with the host in brackets when it holds ":".
  std::string Address() const;
  // The sessions that have ended, in order.
  std::vector<Session> Sessions();
  // Waits until n sessions have ended, for at most wait.
  bool WaitFor(size_t n, std::chrono::milliseconds wait);
  // The first session once it has ended, waiting for at most wait; an empty one when none did.
  Session First(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  Receiver(std::string host, Script script) : host_(std::move(host)), script_(std::move(script)) {}
  void serve();
  Session converse(int fd, ssl_ctx_st* tls);

  std::string host_;
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Session> sessions_;  // guarded by mu_
  bool closing_ = false;           // guarded by mu_
  int current_fd_ = -1;            // guarded by mu_; the connection being served
};

}  // namespace quillfern::smtp::testing
