// The server's sockets: accepting, TLS handshakes, reading requests with Beast's parser under
// the read and idle time-outs, handing them to the handler pool, writing answers under the
// write time-out, keep-alive, and shutdown. The only translation unit that includes Beast.
#include "internal/platform/http/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/platform/http/fileserver.h"
#include "internal/platform/http/text.h"
#include "internal/platform/http/tls_context.h"
#include "internal/platform/text/text.h"

namespace quillfern::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Body bytes a handler may write before the server starts sending them (chunked, unless the
// handler declared a length). Smaller answers go out whole with a Content-Length.
constexpr size_t kFlushThreshold = 64 << 10;
// A connection that has sent nothing yet is closed by Shutdown once it is this old.
constexpr auto kNewConnGrace = std::chrono::seconds(1);
// After the last answer of a connection, unread input is drained this long before closing,
// so that the client reads the answer rather than a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

// The "Date" header of the current second, kept per thread.
const std::string& dateNow() {
  thread_local time_t cached = 0;
  thread_local std::string text;
  time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
  }
  return text;
}

void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// An answer the server gives itself, before any handler: with the fields every answer carries.
std::string rawError(const ServerOptions& o, int status, std::string_view text) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n",
                                 status, StatusText(status));
  for (const Header::Field& f : o.answer_header.Fields()) {
    head += f.first;
    head += ": ";
    appendFieldValue(head, f.second);
    head += "\r\n";
  }
  return fmt::format("{}Connection: close\r\n\r\n{} {}", head, status, text);
}

}  // namespace

namespace internal {
class ConnBase;
}  // namespace internal
using internal::ConnBase;

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  std::string addr_text;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> io_threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retry_timer;
  std::unique_ptr<asio::ssl::context> ssl;
  std::unique_ptr<CertificateSource> cert_source;  // stable address for the OpenSSL callback
  std::shared_ptr<Lanes> lanes;  // the given lanes, else made by Serve; let go by Shutdown
  size_t next_io = 0;
  std::chrono::milliseconds accept_backoff{0};

  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;        // guarded by mu
  bool in_serve = false;       // guarded by mu: a Serve call has not returned yet
  bool stopped = false;        // guarded by mu: threads joined
  std::optional<Error> fatal;  // guarded by mu
  bool forced = false;         // guarded by mu: connections are being cut
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns;  // guarded by mu
  std::mutex shutdown_mu;                              // one Shutdown at a time

  void log(std::string_view msg) const {
    if (opts.error_log) opts.error_log(msg);
  }

  // Adds a connection; false when shutdown is already cutting connections.
  bool add(ConnBase* c, std::weak_ptr<ConnBase> w) {
    std::lock_guard lock(mu);
    if (forced) return false;
    conns.emplace(c, std::move(w));
    return true;
  }

  void remove(ConnBase* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket, size_t io_index);
  void broadcast(bool force);
  void stopThreads();
};

namespace internal {

// A connection's life on its io thread; the handler pool touches it only between hand-offs.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(Server::Impl& srv) : srv_(srv), born_(Clock::now()) {}
  virtual ~ConnBase() { srv_.remove(this); }
  virtual void start() = 0;
  // On the connection's own executor: closes it when idle (or when force is set).
  virtual void onShutdown(bool force) = 0;
  virtual asio::any_io_executor executor() = 0;

 protected:
  Server::Impl& srv_;
  Clock::time_point born_;
};

}  // namespace internal

namespace {

bool isParseError(const beast::error_code& ec) {
  static const beast::error_code kSample = bhttp::error::bad_method;
  return ec.category() == kSample.category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

// The writer a handler gets: buffers small answers whole, streams larger ones.
template <class C>
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(C& c, const Request& r)
      : c_(c), head_(r.method == "HEAD"), http11_(r.proto_major > 1 || r.proto_minor >= 1) {}

  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    body_allowed_ = !(status < 200 || status == 204 || status == 304);
    std::string_view cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec == std::errc() && p == cl.data() + cl.size() && n >= 0) {
        declared_ = n;
      } else {
        header_.Del("Content-Length");
      }
    }
  }

  Status Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(kConnectionClosed);
    if (data.empty()) return {};
    if (!body_allowed_) return Fail(kBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
      return Fail(kContentLength);
    written_ += static_cast<int64_t>(data.size());
    if (head_) return {};
    // A large piece goes out as it is, after what is buffered, without being copied first.
    if (data.size() >= kFlushThreshold) return send(data);
    buf_.append(data);
    if (buf_.size() >= kFlushThreshold) return send();
    return {};
  }

  Status Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (failed_) return Fail(kConnectionClosed);
    return send();
  }

  // The last bytes of the answer; *close is set when the connection cannot be reused.
  std::string Finish(bool keep_alive, bool* close) {
    if (status_ == 0) WriteHeader(200);
    std::string out;
    if (failed_) {
      *close = true;
      return out;
    }
    if (!committed_) {
      if (declared_ < 0 && body_allowed_ && (!head_ || written_ > 0)) {
        declared_ = written_;
        header_.Set("Content-Length", std::to_string(written_));
      }
      close_ = close_ || !keep_alive;
      out = head();
      out += buf_;
      if (declared_ >= 0 && written_ < declared_ && !head_) close_ = true;
    } else {
      if (chunked_) {
        if (!buf_.empty()) appendChunk(out);
        out += "0\r\n\r\n";
      } else {
        out += buf_;
      }
      if (declared_ >= 0 && written_ < declared_ && !head_) close_ = true;
      close_ = close_ || !keep_alive;
    }
    buf_.clear();
    *close = close_;
    return out;
  }

  // An exception escaped the handler: answer 500, with the fields every answer carries, if
  // nothing went out yet.
  void Abort(const Header& always) {
    if (committed_) {
      failed_ = true;
      return;
    }
    header_.clear();
    status_ = 0;
    buf_.clear();
    written_ = 0;
    declared_ = -1;
    for (const Header::Field& f : always.Fields()) header_.Add(f.first, f.second);
    header_.Set("Connection", "close");
    PlainError(*this, 500, "Internal Server Error");
  }

 private:
  void appendChunk(std::string& out) {
    out += fmt::format("{:x}\r\n", buf_.size());
    out += buf_;
    out += "\r\n";
  }

  // The status line and header fields, with the framing fixed here.
  std::string head() {
    if (header_.Has("Connection")) {
      for (std::string_view v : header_.Values("Connection"))
        if (text::EqualFold(v, "close")) close_ = true;
    }
    header_.Del("Transfer-Encoding");
    if (!body_allowed_) {
      if (status_ < 200 || status_ == 204) header_.Del("Content-Length");
    } else if (!header_.Has("Content-Type") && !buf_.empty() && !header_.Has("Content-Encoding")) {
      header_.Set("Content-Type", DetectContentType(buf_));
    }
    std::string_view reason = StatusText(status_);
    std::string out = fmt::format("HTTP/1.{} {} ", http11_ ? 1 : 0, status_);
    if (reason.empty()) {
      out += fmt::format("status code {}", status_);
    } else {
      out += reason;
    }
    out += "\r\n";
    bool has_date = false;
    for (const auto& [k, v] : header_.Fields()) {
      if (!internal::IsToken(k) || text::EqualFold(k, "Connection")) continue;
      if (text::EqualFold(k, "Date")) has_date = true;
      out += k;
      out += ": ";
      appendFieldValue(out, v);
      out += "\r\n";
    }
    if (!has_date) {
      out += "Date: ";
      out += dateNow();
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (close_) {
      out += "Connection: close\r\n";
    } else if (!http11_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  // Sends the head (once), what is buffered, then piece (a chunk of its own when chunked).
  Status send(std::string_view piece = {}) {
    std::string out;
    if (!committed_) {
      if (declared_ < 0 && body_allowed_ && !head_) {
        if (http11_) {
          chunked_ = true;
        } else {
          close_ = true;  // HTTP/1.0: the end of the body is the end of the connection
        }
      }
      out = head();
      committed_ = true;
    }
    if (!buf_.empty()) {
      if (chunked_) {
        appendChunk(out);
      } else {
        out += buf_;
      }
      buf_.clear();
    }
    std::string_view after;
    if (!piece.empty() && chunked_) {
      out += fmt::format("{:x}\r\n", piece.size());
      after = "\r\n";
    }
    if (out.empty() && piece.empty()) return {};
    if (!c_.WriteBlocking({out, piece, after})) {
      failed_ = true;
      return Fail(kConnectionClosed);
    }
    return {};
  }

  C& c_;
  Header header_;
  std::string buf_;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool head_;
  bool http11_;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
};

template <class Stream>
constexpr bool kIsTLS = !std::is_same_v<Stream, beast::tcp_stream>;

// TLS record content types.
constexpr unsigned char kTLSAlert = 0x15;
constexpr unsigned char kTLSApplicationData = 0x17;

template <class Stream>
class Conn : public ConnBase {
 public:
  template <class... Args>
  Conn(Server::Impl& srv, std::string peer, Args&&... args)
      : ConnBase(srv), stream_(std::forward<Args>(args)...), peer_(std::move(peer)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void start() override {
    if (closed_) return;
    read_deadline_ = born_ + srv_.opts.read_timeout;
    if constexpr (kIsTLS<Stream>) {
      lowest().expires_at(read_deadline_);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = self()](beast::error_code ec) { self->onHandshake(ec); });
    } else {
      readRequest(true);
    }
  }

  void onShutdown(bool force) override {
    if (closed_) return;
    if (force || phase_ == Phase::kIdle ||
        (phase_ == Phase::kNew && Clock::now() - born_ >= kNewConnGrace)) {
      closeNow();
    }
  }

  // From a handler thread: writes the pieces, one after the other, and waits. False once the
  // connection is gone.
  bool WriteBlocking(const std::array<std::string_view, 3>& pieces) {
    std::array<asio::const_buffer, 3> bufs;
    for (size_t i = 0; i < pieces.size(); ++i) bufs[i] = asio::buffer(pieces[i]);
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    asio::post(stream_.get_executor(), [this, &bufs, &done] {
      if (closed_) {
        done.set_value(false);
        return;
      }
      lowest().expires_at(write_deadline_);
      asio::async_write(stream_, bufs, [this, &done](beast::error_code ec, size_t) {
        if (ec) closeNow();
        done.set_value(!ec);
      });
    });
    return result.get();
  }

 private:
  enum class Phase { kNew, kIdle, kReading, kHandling, kWriting, kClosing };

  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void onHandshake(beast::error_code ec) {
    if (ec) {
      const char* why = nullptr;
      if constexpr (kIsTLS<Stream>) why = internal::CertificateFailure(stream_.native_handle());
      if (ec != asio::error::operation_aborted && ec != beast::error::timeout &&
          ec != asio::error::eof) {
        srv_.log(fmt::format("http: TLS handshake error from {}: {}", peer_,
                             why ? std::string(why) : ec.message()));
      }
      return closeNow();
    }
    readRequest(true);
  }

  // Waits for the first byte of a request (idle time-out between requests), then reads it.
  void readRequest(bool first) {
    if (closed_) return;
    if (!first && srv_.shutting_down.load()) return lingerClose();
    if (buffer_.size() > 0) return beginRequest(first);
    phase_ = first ? Phase::kNew : Phase::kIdle;
    lowest().expires_at(first ? read_deadline_ : Clock::now() + srv_.opts.idle_timeout);
    if (buffer_.capacity() > (256 << 10)) buffer_ = beast::flat_buffer();  // idle: give memory back
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = self(), first](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->closeNow();
                              self->beginRequest(first);
                            });
  }

  void beginRequest(bool first) {
    if (closed_) return;
    phase_ = Phase::kReading;
    if (!first) read_deadline_ = Clock::now() + srv_.opts.read_timeout;
    lowest().expires_at(read_deadline_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
    parser_->body_limit(boost::none);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit)
        return respondRaw(rawError(srv_.opts, 431, "Request Header Fields Too Large"));
      if (isParseError(ec)) return respondRaw(rawError(srv_.opts, 400, "Bad Request"));
      return closeNow();
    }
    auto& msg = parser_->get();
    req_ = Request();
    req_.method = std::string(msg.method_string());
    req_.proto_major = static_cast<int>(msg.version() / 10);
    req_.proto_minor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg) req_.header.Add(f.name_string(), f.value());
    if (!req_.SetTarget(msg.target())) return respondRaw(rawError(srv_.opts, 400, "Bad Request"));
    std::string_view host = req_.header.Get("Host");
    if (req_.host.empty()) req_.host = std::string(host);
    if (msg.version() >= 11 && !req_.header.Has("Host")) {
      return respondRaw(rawError(srv_.opts, 400, "Bad Request: missing required Host header"));
    }
    // A body whose coding does not end in chunked has no length that this server and a proxy
    // in front of it would agree on; read as empty, its bytes would pass for a request of their
    // own. Refused, and the connection closed (RFC 9112, 6.3).
    if (req_.header.Has("Transfer-Encoding") && !parser_->chunked()) {
      return respondRaw(rawError(srv_.opts, 400, "Bad Request: unsupported Transfer-Encoding"));
    }
    req_.remote_addr = peer_;
    req_.tls = kIsTLS<Stream>;
    if (parser_->content_length()) {
      req_.content_length = static_cast<int64_t>(*parser_->content_length());
    } else {
      req_.content_length = parser_->chunked() ? -1 : 0;
    }
    keep_alive_ = parser_->keep_alive();
    body_.clear();
    used_ = 0;
    truncated_ = false;

    std::string_view expect = req_.header.Get("Expect");
    if (!expect.empty() && !text::EqualFold(expect, "100-continue"))
      return respondRaw(rawError(srv_.opts, 417, "Expectation Failed"));
    RouteOptions route;
    if (srv_.opts.classify) route = srv_.opts.classify(req_);
    lane_ = std::move(route.lane);
    if (parser_->is_done()) return dispatch();

    body_limit_ = srv_.opts.max_body_bytes;
    if (route.max_body_bytes > 0) body_limit_ = std::min(body_limit_, route.max_body_bytes);
    if (parser_->content_length() && *parser_->content_length() > body_limit_) return refuseBody();
    // The parser fails with body_limit on the chunk header that would pass the limit.
    parser_->body_limit(body_limit_);
    if (!expect.empty()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = self()](beast::error_code ec, size_t) {
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  // Reads the body into body_, which never grows past body_limit_: the declared length at
  // once, chunks in doubling steps.
  void readBody() {
    if (closed_) return;
    if (parser_->is_done()) return dispatch();
    if (used_ == body_.size()) {
      size_t want;
      if (parser_->content_length()) {
        want = static_cast<size_t>(*parser_->content_length());
      } else {
        want = std::min(body_limit_, std::max<size_t>(body_.size() * 2, 64 << 10));
      }
      // Full at the limit: the parser takes no more body, only the last chunk can follow.
      body_.resize(want);
    }
    auto& b = parser_->get().body();
    b.data = body_.data() + used_;
    b.size = body_.size() - used_;
    bhttp::async_read(stream_, buffer_, *parser_, [self = self()](beast::error_code ec, size_t) {
      self->used_ = self->body_.size() - self->parser_->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) return self->refuseBody();
      if (ec) {
        if (isParseError(ec))
          return self->respondRaw(rawError(self->srv_.opts, 400, "Bad Request"));
        return self->closeNow();
      }
      self->readBody();
    });
  }

  // The body is over its limit: the handler gets what was kept (nothing for a declared length,
  // at most the limit of chunks) as a cut-off body, so reading any further fails with
  // kBodyTooLarge and the handler answers as it answers any body too large (413 from the JSON
  // reader, say), after whatever it checks first. The connection closes after the answer,
  // since the rest of the body is unread.
  void refuseBody() {
    truncated_ = true;
    keep_alive_ = false;
    dispatch();
  }

  void dispatch() {
    body_.resize(used_);
    req_.SetBody(std::move(body_), truncated_);
    body_ = std::string();
    parser_.reset();
    phase_ = Phase::kHandling;
    write_deadline_ = Clock::now() + srv_.opts.write_timeout;
    stop_ = std::stop_source();
    req_.SetStopToken(stop_.get_token());
    watchPeer();
    // The connection waits in its lane's queue, holding no thread, while the lane is busy.
    srv_.lanes->Submit(lane_, [self = self()]() mutable {
      Conn* c = self.get();
      c->runHandler(std::move(self));
    });
  }

  // On a handler thread.
  void runHandler(std::shared_ptr<Conn> self) {
    ConnWriter<Conn> w(*this, req_);
    try {
      srv_.handler(w, req_);
    } catch (const std::exception& e) {
      srv_.log(fmt::format("http: panic serving {}: {}", peer_, e.what()));
      w.Abort(srv_.opts.answer_header);
    } catch (...) {
      srv_.log(fmt::format("http: panic serving {}: unknown exception", peer_));
      w.Abort(srv_.opts.answer_header);
    }
    bool keep = keep_alive_ && !req_.close_connection() && !srv_.shutting_down.load();
    bool close = false;
    std::string out = w.Finish(keep, &close);
    asio::post(stream_.get_executor(),
               [self = std::move(self), out = std::move(out), close]() mutable {
                 self->writeFinal(std::move(out), close);
               });
  }

  void writeFinal(std::string out, bool close) {
    req_ = Request();
    if (closed_) return;
    stopWatching();
    phase_ = Phase::kWriting;
    if (out.empty()) return afterWrite(close);
    out_ = std::move(out);
    lowest().expires_at(write_deadline_);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = self(), close](beast::error_code ec, size_t) {
                        self->out_.clear();
                        if (ec) return self->closeNow();
                        self->afterWrite(close);
                      });
  }

  void afterWrite(bool close) {
    if (close || srv_.shutting_down.load()) return lingerClose();
    readRequest(false);
  }

  // While the handler runs, a readable socket tells whether the caller went away. Nothing else
  // reads the socket then, so a peek leaves what arrived for the next request. A close that
  // reached the TLS engine's own buffer already goes unseen; the handler then runs to its end.
  void watchPeer() {
    watching_ = false;
    // Bytes of the next request are already read (pipelining) or the body was left unread:
    // the socket says nothing about the caller. A wait still pending from the last request
    // (its cancel not yet delivered) would be the only one; the request goes unwatched.
    if (buffer_.size() > 0 || truncated_ || wait_pending_) return;
    watching_ = true;
    ++watch_gen_;
    onPeerReadable();
  }

  // Arms the wait first, then looks: the reactor reports only new arrivals, and a close that
  // came with the request's last bytes, or while no wait was armed, raised none.
  void onPeerReadable() {
    if (!wait_pending_) {
      wait_pending_ = true;
      lowest().socket().async_wait(tcp::socket::wait_read,
                                   [self = self(), gen = watch_gen_](beast::error_code ec) {
                                     self->wait_pending_ = false;
                                     if (gen != self->watch_gen_ || !self->watching_) return;
                                     if (ec) return self->peerGone();
                                     self->onPeerReadable();
                                   });
    }
    const int fd = lowest().socket().native_handle();
    std::array<unsigned char, 32> head{};
    ssize_t n = ::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return peerGone();  // the end of the stream, or a reset
    if constexpr (kIsTLS<Stream>) {
      if (head[0] == kTLSAlert) return peerGone();  // close_notify, say
      if (maybeSealedAlert(head.data(), static_cast<size_t>(n))) {
        // A TLS 1.3 alert travels sealed as application data; what follows tells whether the
        // caller is closing. The armed wait sees the next arrival.
        if (peerShutDown(fd)) peerGone();
        return;
      }
    }
    watching_ = false;  // a pipelined request: it is read once this answer is out
  }

  // TLS 1.3, and the bytes so far are one record just long enough for a sealed alert (two
  // bytes, the inner type and a 16-byte tag): no request is that short.
  bool maybeSealedAlert(const unsigned char* b, size_t n) {
    constexpr size_t kSealedAlert = 2 + 1 + 16;
    if (SSL_version(stream_.native_handle()) != TLS1_3_VERSION) return false;
    return n == 5 + kSealedAlert && b[0] == kTLSApplicationData && b[3] == 0 &&
           b[4] == kSealedAlert;
  }

  // The peer sent its FIN (or the connection failed), whatever bytes are still unread.
  static bool peerShutDown(int fd) {
    pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void peerGone() {
    watching_ = false;
    stop_.request_stop();
  }

  // On the connection's executor once the handler is done: the wait ends before the answer
  // goes out. No other operation is pending on the socket now, so cancel takes the wait only.
  void stopWatching() {
    watching_ = false;
    if (!wait_pending_) return;
    beast::error_code ec;
    lowest().socket().cancel(ec);
  }

  void respondRaw(std::string text) {
    keep_alive_ = false;
    phase_ = Phase::kWriting;
    out_ = std::move(text);
    lowest().expires_after(srv_.opts.write_timeout);
    asio::async_write(stream_, asio::buffer(out_), [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->lingerClose();
    });
  }

  // Half-closes, then drains what the client still sends for a moment before closing.
  void lingerClose() {
    if (closed_) return;
    phase_ = Phase::kClosing;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    lowest().expires_after(kLinger);
    drain();
  }

  void drain() {
    lowest().async_read_some(asio::buffer(drain_buf_),
                             [self = self()](beast::error_code ec, size_t) {
                               if (ec) return self->closeNow();
                               self->drain();
                             });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    // Whatever the handler still computes has nowhere to go.
    if (phase_ == Phase::kHandling) stop_.request_stop();
    watching_ = false;
    phase_ = Phase::kClosing;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Request req_;
  std::string body_;
  size_t used_ = 0;
  size_t body_limit_ = 0;   // of the request being read
  std::string lane_;        // the lane that runs its handler
  bool truncated_ = false;  // its body passed body_limit_
  bool keep_alive_ = true;
  bool closed_ = false;
  Phase phase_ = Phase::kNew;
  std::stop_source stop_{std::nostopstate};  // of the request being handled
  bool watching_ = false;                    // the socket is watched for the caller leaving
  bool wait_pending_ = false;                // a readability wait is outstanding
  uint64_t watch_gen_ = 0;  // tells a late completion from one of the current request
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::string out_;
  char drain_buf_[4096];
};

using PlainConn = Conn<beast::tcp_stream>;
using TLSConn = Conn<beast::ssl_stream<beast::tcp_stream>>;

Result<tcp::endpoint> resolveListen(std::string_view addr) {
  QF_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (ec != std::errc() || p != hp.port.data() + hp.port.size() || port > 65535)
    return Fail(fmt::format("address {}: invalid port", addr));
  if (hp.host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  beast::error_code aec;
  asio::ip::address a = asio::ip::make_address(hp.host, aec);
  if (!aec) return tcp::endpoint(a, static_cast<unsigned short>(port));
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::passive, aec);
  if (aec) return Fail(fmt::format("lookup {}: {}", hp.host, aec.message()));
  std::optional<tcp::endpoint> chosen;
  for (const auto& r : results) {
    if (!chosen || (r.endpoint().address().is_v4() && !chosen->address().is_v4()))
      chosen = r.endpoint();
  }
  if (!chosen) return Fail(fmt::format("lookup {}: no address", hp.host));
  return *chosen;
}

Error listenError(std::string_view addr, std::string_view op, const beast::error_code& ec) {
  Error e(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
  if (ec == asio::error::access_denied) return std::move(e).Mark(kPermission);
  return e;
}

}  // namespace

void Server::Impl::accept() {
  size_t index = next_io++ % ios.size();
  acceptor->async_accept(
      asio::any_io_executor(ios[index]->get_executor()),
      [this, index](beast::error_code ec, tcp::socket s) { onAccept(ec, std::move(s), index); });
}

void Server::Impl::onAccept(beast::error_code ec, tcp::socket socket, size_t index) {
  if (ec == asio::error::operation_aborted || shutting_down.load()) return;
  if (ec) {
    bool transient = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                     ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                     ec.value() == ENFILE || ec == asio::error::interrupted ||
                     ec == asio::error::connection_reset;
    if (!transient) {
      std::lock_guard lock(mu);
      fatal = Error(fmt::format("accept tcp {}: {}", addr_text, ec.message()));
      cv.notify_all();
      return;
    }
    accept_backoff = accept_backoff.count() == 0
                         ? std::chrono::milliseconds(5)
                         : std::min(accept_backoff * 2, std::chrono::milliseconds(1000));
    log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(),
                    accept_backoff.count()));
    retry_timer->expires_after(accept_backoff);
    retry_timer->async_wait([this](beast::error_code wec) {
      if (!wec && !shutting_down.load()) accept();
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  beast::error_code oec;
  socket.set_option(tcp::no_delay(true), oec);
  socket.set_option(asio::socket_base::keep_alive(true), oec);
  tcp::endpoint peer = socket.remote_endpoint(oec);
  std::string peer_text = oec ? std::string("unknown") : endpointText(peer);
  std::shared_ptr<ConnBase> conn;
  if (ssl) {
    conn = std::make_shared<TLSConn>(*this, std::move(peer_text), std::move(socket), *ssl);
  } else {
    conn = std::make_shared<PlainConn>(*this, std::move(peer_text), std::move(socket));
  }
  if (add(conn.get(), conn)) {
    asio::post(ios[index]->get_executor(), [conn] { conn->start(); });
  }
  accept();
}

void Server::Impl::broadcast(bool force) {
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lock(mu);
    if (force) forced = true;
    for (auto& [ptr, weak] : conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) {
    asio::post(c->executor(), [c, force] { c->onShutdown(force); });
  }
}

void Server::Impl::stopThreads() {
  for (auto& g : guards) g.reset();
  for (auto& io : ios) io->stop();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  io_threads.clear();
  lanes.reset();  // the last holder of the lanes runs what they still hold and joins them
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler,
                                               ServerOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  opts.max_header_bytes = std::min(opts.max_header_bytes, kMaxHeaderBytes);
  if (opts.io_threads <= 0) opts.io_threads = static_cast<int>(std::min(cpus, 8u));
  // Few ready threads keep the hand-off cheap under load; the pool grows when handlers stall.
  if (opts.min_workers <= 0) opts.min_workers = static_cast<int>(std::max(4u, cpus / 2));
  if (opts.max_workers <= 0) opts.max_workers = static_cast<int>(2 * cpus);
  if (opts.max_workers < opts.min_workers) opts.max_workers = opts.min_workers;
  impl->lanes = std::move(opts.lanes);  // held once, so that Shutdown can let go of them
  impl->opts = std::move(opts);
  for (int i = 0; i < impl->opts.io_threads; ++i) {
    impl->ios.push_back(std::make_unique<asio::io_context>(1));
  }

  if (impl->opts.certificate) {
    impl->cert_source = std::make_unique<CertificateSource>(impl->opts.certificate);
    QF_ASSIGN_OR_RETURN(SSL_CTX * raw, internal::NewServerContext(impl->cert_source.get()),
                        fmt::format("listen tcp {}", addr));
    impl->ssl = std::make_unique<asio::ssl::context>(raw);
  }

  QF_ASSIGN_OR_RETURN(tcp::endpoint ep, resolveListen(addr), fmt::format("listen tcp {}", addr));
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->ios[0]);
  impl->retry_timer = std::make_unique<asio::steady_timer>(*impl->ios[0]);
  beast::error_code ec;
  impl->acceptor->open(ep.protocol(), ec);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this machine
    ec.clear();
    impl->acceptor->open(ep.protocol(), ec);
  }
  if (ec) return Fail(listenError(addr, "socket", ec));
  if (ep.address().is_v6()) impl->acceptor->set_option(asio::ip::v6_only(false), ec);
  impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor->bind(ep, ec);
  if (ec) return Fail(listenError(addr, "bind", ec));
  impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(listenError(addr, "listen", ec));
  impl->addr_text = endpointText(impl->acceptor->local_endpoint(ec));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// NOLINTNEXTLINE(bugprone-exception-escape): only a failed Asio call throws; terminate is right
Server::~Server() { (void)Shutdown(Clock::now()); }

std::string Server::Addr() const { return impl_->addr_text; }

Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    if (s.shutting_down.load() || s.stopped) return Fail(kServerClosed);
    if (s.serving) return Fail("http: Serve called twice");
    if (!s.lanes) {
      Result<std::shared_ptr<Lanes>> own = Lanes::Make(
          {{.name = "", .min_threads = s.opts.min_workers, .max_threads = s.opts.max_workers}});
      if (!own) return Fail(std::move(own).error());
      s.lanes = std::move(*own);
    }
    s.serving = true;
    s.in_serve = true;
    for (auto& io : s.ios) s.guards.push_back(asio::make_work_guard(*io));
    for (auto& io : s.ios) {
      s.io_threads.emplace_back([ctx = io.get()] {
        // Handlers never run here; a failure inside Asio must not end the process unnoticed.
        while (true) {
          try {
            ctx->run();
            return;
          } catch (...) {
          }
        }
      });
    }
    asio::post(*s.ios[0], [&s] { s.accept(); });
    s.cv.wait(lock, [&] { return s.shutting_down.load() || s.fatal.has_value(); });
    s.in_serve = false;
    s.cv.notify_all();
    if (s.fatal && !s.shutting_down.load()) return Fail(*s.fatal);
  }
  return Fail(kServerClosed);
}

Status Server::Shutdown(Clock::time_point deadline) {
  Impl& s = *impl_;
  std::lock_guard one(s.shutdown_mu);
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return {};
    s.shutting_down.store(true);
    s.cv.notify_all();
    if (!s.serving) {
      s.stopped = true;
      beast::error_code ec;
      s.acceptor->close(ec);
      return {};
    }
  }
  asio::post(*s.ios[0], [&s] {
    beast::error_code ec;
    s.acceptor->close(ec);
    s.retry_timer->cancel();
  });

  // Idle connections close at once; connections that sent nothing get a moment; the rest
  // finish their request and close after answering it.
  size_t open = 0;
  while (true) {
    s.broadcast(false);
    std::unique_lock lock(s.mu);
    auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
    s.cv.wait_until(lock, until, [&] { return s.conns.empty(); });
    open = s.conns.size();
    if (open == 0 || Clock::now() >= deadline) break;
  }
  if (open > 0) {
    s.broadcast(true);
    std::unique_lock lock(s.mu);
    // Cut connections end at once; those whose handler still runs end when it returns.
    s.cv.wait(lock, [&] { return s.conns.empty(); });
  }
  s.stopThreads();
  {
    // Serve may still be on its way out; the server must outlive that.
    std::unique_lock lock(s.mu);
    s.stopped = true;
    s.cv.wait(lock, [&] { return !s.in_serve; });
  }
  if (open > 0) {
    return Fail(Error(kShutdownDeadline,
                      fmt::format("shutdown deadline passed with {} connection{} still open", open,
                                  open == 1 ? "" : "s")));
  }
  return {};
}

}  // namespace quillfern::http
