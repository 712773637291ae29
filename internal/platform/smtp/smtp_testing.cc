/*
 * Runs a scripted SMTP server on a thread of its own. Start binds a free port and launches serve,
 * which accepts one connection at a time and hands it to converse; converse talks through a
 * Stream, which hides whether the bytes go plain or over TLS. A finished Session is appended under
 * mu_ and waiters are woken, so a conversation becomes visible only after it has ended. The
 * destructor sets closing_, shuts the sockets down to unblock the thread, and joins it before the
 * members go away.
 */
#include "internal/platform/smtp/smtp_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/text/text.h"

namespace quillfern::smtp::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A blocking connection, plain or TLS, read line by line with the terminator kept.
class Stream {
 public:
  Stream(int fd, SSL_CTX* ctx) : fd_(fd), ctx_(ctx) {}
  ~Stream() {
    // Only the TLS state is freed: SSL_set_fd does not pass ownership of the descriptor, and serve
    // closes it after converse has returned.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool tls() const { return ssl_ != nullptr; }

  bool Accept() {
    if (ctx_ == nullptr) return false;
    ssl_ = SSL_new(ctx_);
    // Bytes that came in plain text behind STARTTLS are dropped, so they can't be read later as
    // commands sent under TLS.
    buf_.clear();
    return ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_accept(ssl_) == 1;
  }

  bool Write(std::string_view s) {
    while (!s.empty()) {
      // A send may take only part of the text, hence the loop. MSG_NOSIGNAL covers the plain path
      // only; SSL_write has no such flag and relies on Start ignoring SIGPIPE.
      const long n = ssl_ != nullptr ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                                     : ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Line(std::string_view s) { return Write(std::string(s) + "\r\n"); }

  // One line with its "\n" (and "\r" before it, when sent); false at the end or on an error.
  bool Read(std::string* line) {
    for (;;) {
      // One receive may hold several lines or part of one. What follows the first LF stays in buf_
      // for the next call; a last piece without an LF is never returned.
      if (const size_t lf = buf_.find('\n'); lf != std::string::npos) {
        *line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return true;
      }
      char chunk[4096];
      const long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                     : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Removes the whole run of trailing CR and LF, so "QUIT\r\r\n" is recorded as "QUIT".
std::string trimEOL(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Returns null when the certificate or key can't be loaded; Accept then fails and the session ends
// without a command. Only the leaf is loaded, so the client gets no intermediate certificates.
std::unique_ptr<SSL_CTX, CtxDeleter> serverContext(const testpki::PKI& pki) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return ctx;
  // The BIO reads the PEM text in place without copying it, so pki must stay unchanged until
  // parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(pki.leaf_pem.data(), static_cast<int>(pki.leaf_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(pki.leaf_key_pem.data(), static_cast<int>(pki.leaf_key_pem.size())),
      BIO_free);
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The certificate goes in first, so that setting the key also checks that the two belong
  // together. The context takes its own references, and cert and key can be freed on return.
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    ctx.reset();
  }
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Receiver>> Receiver::Start(std::string host, Script script) {
  // A client that hangs up must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Receiver> r(new Receiver(std::move(host), std::move(script)));
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (r->host_.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
    a6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, r->host_.c_str(), &a6->sin6_addr) != 1) return Fail("bad host");
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    a4->sin_family = AF_INET;
    if (inet_pton(AF_INET, r->host_.c_str(), &a4->sin_addr) != 1) return Fail("bad host");
    len = sizeof *a4;
  }
  // The port in sa is still zero, so bind picks a free one and getsockname reads it back into sa.
  r->listen_fd_ = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return Fail(SysError(errno).Wrap("socket"));
  if (::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(r->listen_fd_, 16) != 0 ||
      getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(SysError(errno).Wrap("listen on " + r->host_));
  }
  r->port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  // The thread keeps a plain pointer: moving the unique_ptr to the caller does not move the
  // object, and the destructor joins the thread before the object is gone.
  r->thread_ = std::thread([raw = r.get()] { raw->serve(); });
  return r;
}

Receiver::~Receiver() {
  {
    // closing_ is set before the sockets are shut down, so the thread finds it true when it wakes
    // and does not go back to accept.
    std::lock_guard lock(mu_);
    closing_ = true;
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);  // ends a conversation under way
  }
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  // The listening descriptor is closed only after the join; closed earlier, its number could be
  // reused while serve still calls accept on it.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string Receiver::Address() const {
  const std::string port = std::to_string(port_);
  return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port : host_ + ":" + port;
}

std::vector<Session> Receiver::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool Receiver::WaitFor(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return sessions_.size() >= n; });
}

Session Receiver::First(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !sessions_.empty(); });
  return sessions_.empty() ? Session{} : sessions_.front();
}

void Receiver::serve() {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
  if (script_.security != Security::kPlain) ctx = serverContext(script_.pki);
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        // A client accepted just as the receiver closes is dropped without a conversation.
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      current_fd_ = fd;
    }
    // A client that never goes cannot hold the test for ever.
    timeval tv{30, 0};
    // The limit holds for each receive: after 30 seconds without a byte Read returns false and the
    // session is recorded as it stands.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Session s = converse(fd, ctx.get());
    {
      // Closing and clearing current_fd_ under one lock keeps the destructor from shutting down a
      // descriptor number that has been reused.
      std::lock_guard lock(mu_);
      ::close(fd);
      current_fd_ = -1;
      sessions_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
}

Session Receiver::converse(int fd, SSL_CTX* tls) {
  Session s;
  Stream io(fd, tls);
  const auto done = [&] {
    s.tls = io.tls();
    return s;
  };
  if (script_.security == Security::kImplicitTLS && !io.Accept()) return done();
  if (!io.Line(script_.greeting)) return done();
  std::string raw;
  while (io.Read(&raw)) {
    const std::string line = trimEOL(raw);
    s.lines.push_back(line);
    bool answered = false;
    // The map is searched in key order and the first match wins, so "RCPT" hides "RCPT TO:<b@",
    // and an empty key matches every line ahead of all others.
    for (const auto& [prefix, reply] : script_.replies) {
      if (!line.starts_with(prefix)) continue;
      if (reply.empty()) {
        // Later input is read and thrown away, not recorded, until the client goes or the receive
        // limit passes.
        while (io.Read(&raw)) {
        }
        return done();
      }
      // A scripted reply replaces the action as well as the text: for STARTTLS no handshake
      // follows, for DATA no message is read, for QUIT the loop goes on.
      io.Line(reply);
      answered = true;
      break;
    }
    if (answered) continue;
    const std::string verb = text::ASCIIUpper(line.substr(0, line.find(' ')));
    if (verb == "EHLO") {
      if (script_.refuse_ehlo) {
        io.Line("502 5.5.1 EHLO is not spoken here");
        continue;
      }
      std::vector<std::string> ext = script_.extensions;
      if (script_.security == Security::kStartTLS && !io.tls()) ext.emplace_back("STARTTLS");
      std::string answer = "250";
      answer += ext.empty() ? " " : "-";
      answer += "receiver.test greets you\r\n";
      for (size_t i = 0; i < ext.size(); ++i) {
        // A hyphen after the code means more lines follow, a space marks the last. With the
        // default list: "250-8BITMIME", "250-SMTPUTF8", "250 AUTH PLAIN".
        answer += (i + 1 == ext.size() ? "250 " : "250-") + ext[i] + "\r\n";
      }
      io.Write(answer);
    } else if (verb == "HELO") {
      io.Line("250 receiver.test");
    } else if (verb == "STARTTLS" && script_.security == Security::kStartTLS && !io.tls()) {
      io.Line("220 2.0.0 ready to start TLS");
      if (!io.Accept()) return done();
    } else if (verb == "AUTH") {
      std::string plain;
      plain.push_back('\0');
      plain += script_.user;
      plain.push_back('\0');
      plain += script_.password;
      // The whole line is compared, letter case included, so "auth plain" with the right
      // credentials still gets 535.
      const bool ok = line == "AUTH PLAIN " + encoding::Base64Encode(plain);
      io.Line(ok ? "235 2.7.0 authenticated" : "535 5.7.8 credentials invalid");
    } else if (verb == "MAIL") {
      io.Line("250 2.1.0 sender ok");
    } else if (verb == "RCPT") {
      io.Line("250 2.1.5 recipient ok");
    } else if (verb == "DATA") {
      io.Line("354 end the message with a line holding only a dot");
      // Only a dot with CRLF ends the message; ".\n" is kept as content. When the client leaves
      // midway, what came so far stays in the session.
      while (io.Read(&raw) && raw != ".\r\n") {
        s.data += raw;
        s.message += raw.starts_with(".") ? raw.substr(1) : raw;
      }
      io.Line(script_.data_reply);
    } else if (verb == "QUIT") {
      io.Line("221 2.0.0 bye");
      return done();
    } else if (verb == "RSET" || verb == "NOOP") {
      io.Line("250 2.0.0 ok");
    } else {
      io.Line("500 5.5.2 command not recognised");
    }
  }
  return done();
}

}  // namespace quillfern::smtp::testing
