/*
 * Speaks the sending side of SMTP over a connected socket. Client turns a step into a command line
 * and judges the reply by its code; Conn beneath it moves the bytes, through TLS once a session
 * exists, and does the waiting for socket, stop token and deadline. The steps share ext_, filled
 * from the last EHLO answer, so Hello must come before StartTLS, AuthPlain and Mail. Data must
 * come before Write and EndData, because it resets the line state those two rely on.
 */
#include "internal/platform/smtp/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/text/text.h"

namespace quillfern::smtp {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// RFC 5321 allows 512 bytes a reply line; a peer that sends far more is not an SMTP server.
constexpr size_t kMaxLine = size_t{64} * 1024;
constexpr size_t kMaxReplyLines = 1000;

// Marks an EHLO that the server answered with a refusal, as against one that got no answer.
constexpr Sentinel kRefusedEHLO{"the server refused EHLO"};

bool isIPLiteral(const std::string& host) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, host.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf.data()) == 1;
}

// OpenSSL's reason for the last failure on this thread, and its error queue emptied.
std::string sslReason(std::string_view fallback) {
  // Takes one entry and drops the rest, so that a leftover cannot be reported as the reason for a
  // later failure.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : std::string(fallback);
}

}  // namespace

bool IsLocalhost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The byte stream under a conversation: a non-blocking socket, TLS over it once a handshake
// has run, and a read buffer. Every wait polls the socket beside an eventfd that the stop token
// makes readable, until the deadline.
class Client::Conn {
 public:
  Conn(int fd, const Options& opts) : fd_(fd), deadline_(opts.deadline) {
    const int flags = fcntl(fd_, F_GETFL);
    // With a blocking socket, recv or the handshake could sit in the kernel where neither the
    // deadline nor a stop would end it.
    if (flags >= 0) (void)fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    if (opts.stop.stop_possible()) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ >= 0) {
        const int w = wake_fd_;
        // A stop may be requested from another thread while poll sleeps; writing to the eventfd
        // wakes it. If the stop came earlier, the callback runs right here and the first poll
        // returns at once.
        on_stop_.emplace(opts.stop, [w] {
          const uint64_t one = 1;
          (void)!::write(w, &one, sizeof one);
        });
      }
    }
    stop_ = opts.stop;
  }
  ~Conn() {
    on_stop_.reset();  // before wake_fd_ closes, so the callback never writes to a closed fd
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    // SSL_set_fd leaves ownership of the socket with the caller, so SSL_free does not close it and
    // this must.
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool tls() const { return ssl_ != nullptr; }
  bool buffered() const { return !buf_.empty(); }

  Status Handshake(const Options& opts, SteadyTime until) {
    // The handshake may get a shorter limit than the conversation, never a longer one.
    until = std::min(until, deadline_);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Fail("tls: " + sslReason("could not make a context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (opts.insecure_skip_verify) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    } else {
      // The system's roots as OpenSSL finds them (SSL_CERT_FILE and SSL_CERT_DIR point it
      // elsewhere).
      SSL_CTX_set_default_verify_paths(ctx_);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      return Fail("tls: " + sslReason("could not start a session"));
    }
    const bool ip = isIPLiteral(opts.host);
    // SNI carries host names only, so an IP address is not sent.
    if (!ip) SSL_set_tlsext_host_name(ssl_, opts.host.c_str());
    if (!opts.insecure_skip_verify) {
      // SSL_VERIFY_PEER alone checks the chain, not whom the certificate names. This ties it to
      // opts.host, as an address or as a DNS name, and must happen before the handshake.
      const int named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), opts.host.c_str())
                           : SSL_set1_host(ssl_, opts.host.c_str());
      if (named != 1) return Fail("tls: cannot verify the name " + Quote(opts.host));
    }
    SSL_set_connect_state(ssl_);
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an old entry would make it
      // misjudge this call. The read and write loops clear it for the same reason.
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) return {};
      const int kind = SSL_get_error(ssl_, rc);
      if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        // During a handshake either side's turn may come next, so the direction to wait for is
        // OpenSSL's choice.
        QF_TRY(wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until));
        continue;
      }
      // Asked before the error queue, so that a rejected certificate is reported with its own
      // reason rather than as a general handshake failure.
      const long verdict = SSL_get_verify_result(ssl_);
      if (verdict != X509_V_OK) {
        ERR_clear_error();
        return Fail(std::string("tls: certificate verify failed: ") +
                    X509_verify_cert_error_string(verdict));
      }
      if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Fail(std::string("tls: ") +
                    (errno != 0 ? SysError(errno).text() : "the server closed the connection"));
      }
      return Fail("tls: " + sslReason("handshake failed"));
    }
  }

  Status WriteAll(std::string_view bytes) {
    // One call may take only part of the bytes; the rest goes in the next round.
    while (!bytes.empty()) {
      QF_ASSIGN_OR_RETURN(size_t n, writeSome(bytes));
      bytes.remove_prefix(n);
    }
    return {};
  }

  // One line without its CRLF (or LF).
  Result<std::string> ReadLine() {
    for (;;) {
      // The buffer is searched before the socket is read. A chunk can hold several lines, and
      // those after the first stay in buf_ for later calls.
      if (const size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Reached only when buf_ holds no LF, so the limit stops a line that never ends from filling
      // memory.
      if (buf_.size() > kMaxLine) return Fail("a reply line is longer than 64 KiB");
      std::array<char, 4096> chunk;
      QF_ASSIGN_OR_RETURN(size_t n, readSome(chunk.data(), chunk.size()));
      buf_.append(chunk.data(), n);
    }
  }

 private:
  // Returns success once the socket has something to report, or fails on a stop, the deadline or a
  // poll error. The caller then repeats its own call.
  Status wait(short events, SteadyTime until) {
    for (;;) {
      if (stop_.stop_requested()) return Fail("operation was canceled");
      // Rounding up matters: 0.4 ms left becomes 1 ms, not 0, which would count as a timeout too
      // early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("i/o timeout");
      // A distant deadline exceeds what poll can take, so one sleep is capped at INT_MAX ms, about
      // 24 days. When it ends with no event, the loop computes the time left again.
      const int ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      std::array<pollfd, 2> fds = {pollfd{fd_, events, 0}, pollfd{wake_fd_, POLLIN, 0}};
      const int n = ::poll(fds.data(), wake_fd_ >= 0 ? 2 : 1, ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError(errno).Wrap("poll"));
      }
      // Tested before the socket, so a stop wins when both are ready.
      if (wake_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) return Fail("operation was canceled");
      // Errors and hang-ups count as ready too; the recv, send or OpenSSL call that follows finds
      // out the cause.
      if (fds[0].revents != 0) return {};
    }
  }

  Result<size_t> readSome(char* p, size_t n) {
    for (;;) {
      if (stop_.stop_requested()) return Fail("operation was canceled");
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int rc = SSL_read(ssl_, p, static_cast<int>(n));
        if (rc > 0) return static_cast<size_t>(rc);
        const int kind = SSL_get_error(ssl_, rc);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
          // A TLS read can need to write first, for instance in a key update, so the wait follows
          // kind and not the name of the method.
          QF_TRY(wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_));
          continue;
        }
        if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
          return Fail("the server closed the connection");
        return Fail("tls: " + sslReason("read failed"));
      }
      const ssize_t rc = ::recv(fd_, p, n, 0);
      if (rc > 0) return static_cast<size_t>(rc);
      if (rc == 0) return Fail("the server closed the connection");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError(errno).Wrap("read"));
      QF_TRY(wait(POLLIN, deadline_));
    }
  }

  Result<size_t> writeSome(std::string_view bytes) {
    for (;;) {
      if (stop_.stop_requested()) return Fail("operation was canceled");
      // SSL_write takes an int, so a larger piece is cut here and WriteAll sends the remainder.
      const size_t n = std::min<size_t>(bytes.size(), INT_MAX);
      if (ssl_ != nullptr) {
        ERR_clear_error();
        // OpenSSL wants a write that has to be retried to come with the same buffer and length.
        // That holds because bytes does not change within this loop.
        const int rc = SSL_write(ssl_, bytes.data(), static_cast<int>(n));
        if (rc > 0) return static_cast<size_t>(rc);
        const int kind = SSL_get_error(ssl_, rc);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
          QF_TRY(wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_));
          continue;
        }
        return Fail("tls: " + sslReason("write failed"));
      }
      // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
      // ends the process.
      const ssize_t rc = ::send(fd_, bytes.data(), n, MSG_NOSIGNAL);
      if (rc >= 0) return static_cast<size_t>(rc);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError(errno).Wrap("write"));
      QF_TRY(wait(POLLOUT, deadline_));
    }
  }

  int fd_;
  // -1 means there is no eventfd; wait then polls the socket alone.
  int wake_fd_ = -1;
  SteadyTime deadline_;
  std::stop_token stop_;
  // Optional, so that it can be set after the eventfd exists and reset before that closes.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;  // read and not yet taken
};

Client::Client(std::unique_ptr<Conn> conn, Options opts)
    : conn_(std::move(conn)), opts_(std::move(opts)) {}

// Defined here because unique_ptr needs the complete Conn to delete it, and the header only
// declares that class.
Client::~Client() = default;

Error Client::refusal(const Reply& r) { return Error(fmt::format("{:03d} {}", r.code, r.text)); }

Result<std::unique_ptr<Client>> Client::Open(int fd, Options opts, bool tls,
                                             std::chrono::steady_clock::time_point handshake_by) {
  // Conn owns fd from here on, so a failed handshake closes the socket on return. opts is moved
  // only in the last line, after its last use.
  auto conn = std::make_unique<Conn>(fd, opts);
  if (tls) QF_TRY(conn->Handshake(opts, handshake_by));
  return std::unique_ptr<Client>(new Client(std::move(conn), std::move(opts)));
}

bool Client::TLS() const { return conn_->tls(); }

Status Client::send(std::string_view line) {
  // Mail, Rcpt and the hello commands paste the caller's text into a line. This check keeps such
  // text from adding a command of its own.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("a command line must not hold CR or LF");
  }
  std::string out(line);
  out += "\r\n";
  return conn_->WriteAll(out);
}

Result<Client::Reply> Client::read() {
  Reply r;
  for (size_t n = 0;; ++n) {
    if (n == kMaxReplyLines) return Fail("a reply of more than 1000 lines");
    QF_ASSIGN_OR_RETURN(std::string line, conn_->ReadLine());
    const bool digits = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
                          return c >= '0' && c <= '9';
                        });
    // The first digit limits codes to 100 to 599. After the code a line must end or go on with a
    // blank or "-".
    if (!digits || line[0] < '1' || line[0] > '5' ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Fail("not an SMTP reply: " + Quote(line.substr(0, 80)));
    }
    const int code = std::stoi(line.substr(0, 3));
    // All lines of one reply must carry the same code; a change means the two sides are out of
    // step.
    if (n > 0 && code != r.code) {
      return Fail("a reply line of another code: " + Quote(line.substr(0, 80)));
    }
    r.code = code;
    if (n > 0) r.text += '\n';
    if (line.size() > 4) r.text += line.substr(4);
    // "250-SIZE" announces another line, while "250 OK" or a bare "250" ends the reply.
    if (line.size() == 3 || line[3] == ' ') return r;
  }
}

Status Client::expect(int want) {
  QF_ASSIGN_OR_RETURN(Reply r, read());
  // 25 is not a code a reply can have, as read accepts none below 100. It stands for 250 or 251,
  // the latter for a recipient whose mail the server will forward.
  const bool ok = want == 25 ? (r.code == 250 || r.code == 251) : r.code == want;
  if (ok) return {};
  return Fail(refusal(r));
}

Status Client::command(std::string_view line, int want) {
  QF_TRY(send(line));
  return expect(want);
}

Status Client::Greeting() { return expect(220); }

Status Client::ehlo(std::string_view name) {
  QF_TRY(send("EHLO " + std::string(name)));
  QF_ASSIGN_OR_RETURN(Reply r, read());
  // ext_ still holds the earlier answer on this path; Hello and StartTLS clear it themselves.
  if (r.code != 250) return Fail(refusal(r).Mark(kRefusedEHLO));
  ext_.clear();
  std::string_view rest = r.text;
  // The first line greets; each further line is a keyword and its parameters.
  const size_t first = rest.find('\n');
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const size_t sp = line.find(' ');
    // "size 1000" is stored as SIZE with "1000", and "STARTTLS" with "". If a keyword comes twice,
    // the later line wins.
    ext_[text::ASCIIUpper(line.substr(0, sp))] =
        sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  return {};
}

Status Client::Hello(std::string_view name) {
  // Kept for StartTLS, which has to repeat EHLO under the same name.
  hello_name_ = std::string(name);
  Status st = ehlo(name);
  if (st) return st;
  // HELO is tried only after a refusal. After a timeout, a stop or a broken connection a second
  // command would make no sense.
  if (!st.error().Is(kRefusedEHLO)) return Fail(std::move(st).error().Wrap("EHLO"));
  // HELO announces no extensions, so after it AuthPlain refuses and Mail adds no parameters.
  ext_.clear();
  QF_TRY(command("HELO " + std::string(name), 250), "HELO");
  return {};
}

bool Client::Extension(std::string_view ext) const { return ext_.contains(text::ASCIIUpper(ext)); }

Status Client::StartTLS() {
  QF_TRY(command("STARTTLS", 220));
  // Bytes that came with the go-ahead were sent before encryption: taking them for replies
  // would let anyone on the path answer for the server.
  if (conn_->buffered()) return Fail("the server sent more after its STARTTLS reply");
  QF_TRY(conn_->Handshake(opts_, opts_.deadline));
  // What the server announced before TLS no longer counts, and it may offer other extensions now,
  // AUTH for example. If this EHLO fails, ext_ is emptied so that the old list is not used.
  Status st = ehlo(hello_name_);
  if (!st) ext_.clear();
  return st;
}

Status Client::AuthPlain(std::string_view user, std::string_view password) {
  // Both checks come before any sending, since base64 does not hide the password.
  if (!conn_->tls() && !IsLocalhost(opts_.host)) return Fail("unencrypted connection");
  if (!Extension("AUTH")) return Fail("the server does not offer AUTH");
  std::string creds;
  // The message is NUL, user, NUL, password, where the empty part before the first NUL is the
  // authorisation identity. User "u" with password "p" gives "AHUAcA==". push_back is needed
  // because a C string would end at the NUL.
  creds.push_back('\0');
  creds.append(user);
  creds.push_back('\0');
  creds.append(password);
  QF_TRY(send("AUTH PLAIN " + encoding::Base64Encode(creds)));
  QF_ASSIGN_OR_RETURN(Reply r, read());
  if (r.code == 235) return {};
  if (r.code == 334) {
    // PLAIN has said all it has to say; a challenge is answered by cancelling the exchange.
    QF_TRY(send("*"));
    (void)read();
    return Fail("unexpected server challenge");
  }
  return Fail(refusal(r));
}

Status Client::Mail(std::string_view from) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  // A server that did not announce a parameter may refuse the command for it, so each depends on
  // its own keyword.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8")) line += " SMTPUTF8";
  return command(line, 250);
}

Status Client::Rcpt(std::string_view to) {
  return command("RCPT TO:<" + std::string(to) + ">", 25);
}

Status Client::Data() {
  QF_TRY(command("DATA", 354));
  // The body starts at the beginning of a line, so a "." as its very first byte is doubled.
  // Resetting both fields also removes what an earlier message left behind.
  at_line_start_ = true;
  after_cr_ = false;
  return {};
}

// "a\r\n.b" goes out as "a\r\n..b": the CR writes the whole line break, the LF is skipped, and the
// dot is doubled. The state lives in the client, so the result is the same when the text is cut
// between CR and LF over two calls.
Status Client::Write(std::string_view bytes) {
  std::string out;
  // Only a first guess with some room for added bytes; the string grows when there are more.
  out.reserve(bytes.size() + bytes.size() / 16 + 2);
  for (const char c : bytes) {
    // A CR goes out as CRLF at once: a bare CR never reaches the wire, where a server that
    // takes it for a line end could read "\r.\r\n" in a body as the end of the data.
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (at_line_start_ && c == '.') out.push_back('.');
    at_line_start_ = c == '\n' || c == '\r';
    if (at_line_start_) {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return conn_->WriteAll(out);
}

Status Client::EndData() {
  // Sent past Write, which would double the dot. After "abc" the line break is added first; after
  // "abc\r\n" or an empty body ".\r\n" is enough, and another break would add an empty line to the
  // message.
  QF_TRY(conn_->WriteAll(at_line_start_ ? ".\r\n" : "\r\n.\r\n"));
  return expect(250);
}

// Does not close the socket; that happens when the client is destroyed.
Status Client::Quit() { return command("QUIT", 221); }

}  // namespace quillfern::smtp
