/*
 * Drives a prober through Run with hand-filled Config values and compares the Result it returns,
 * next to direct tests of the helpers tcpAddress and statusOK. The peers run in this process on
 * loopback ports: TLSServer for a bare handshake, RawServer for a reply sent byte for byte, and
 * the shared HTTP test server with routes or a handler written for the one test. Server threads
 * share state with the test body through a mutex and condition variable, which are declared before
 * the server so that they outlive its handlers. Where a handler waits, the wait is capped at ten
 * seconds, so a lost request shows up as a failed expectation.
 */
#include "internal/server/probe/prober.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/http/http.h"
#include "internal/platform/testpki/testpki.h"
#include "internal/server/probe/loopback_testing.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::probe {
namespace {

using namespace std::chrono_literals;

using testing::Listener;

// Serves one TLS handshake with a self-signed certificate valid from an hour before `from`
// for `validity`, then closes.
class TLSServer {
 public:
  // The port is listening before this body runs because l_ is a member, so a client may connect as
  // soon as the constructor returns, even if the thread has not reached accept yet.
  TLSServer(std::chrono::system_clock::time_point from, std::chrono::seconds validity) {
    quillfern::Result<tlsconf::PEMPair> pem = tlsconf::SelfSigned("127.0.0.1", validity, from);
    EXPECT_TRUE(pem) << (pem ? "" : pem.error().text());
    ctx_ = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads straight from the PEM string without copying it, so pem has to stay alive
    // until both BIOs are freed below.
    BIO* cb =
        BIO_new_mem_buf(pem->certificate_pem.data(), static_cast<int>(pem->certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb =
        BIO_new_mem_buf(pem->private_key_pem.data(), static_cast<int>(pem->private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    // The context holds its own references to the certificate and key, so the local ones can be
    // dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    // Started last, once ctx_ holds its certificate and key, because the thread uses both. It
    // captures this, so the object must stay where it was built.
    thread_ = std::jthread([this] {
      int c = ::accept(l_.fd, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      // SSL_set_fd does not hand over the socket, which is why it is closed separately after
      // SSL_free.
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      ::close(c);
    });
  }
  // The join comes first because the thread builds its SSL from ctx_. The thread ends after one
  // accepted connection, so a test that creates a server has to connect to it.
  ~TLSServer() {
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return l_.port; }

 private:
  Listener l_;
  SSL_CTX* ctx_ = nullptr;
  std::jthread thread_;
};

// The port comes from the URL, from the endpoint's own setting or from the scheme's default, 443
// or 80. No case gives a port in both places, so precedence between the two is not pinned here. An
// IPv6 host keeps its brackets, as in "[::1]:80".
TEST(Prober, TCPAddress) {
  struct {
    const char* url;
    int64_t port;
    const char* want;  // "" for the error
  } cases[] = {
      {"https://example.test/health", 0, "example.test:443"},
      {"http://example.test/", 0, "example.test:80"},
      {"https://example.test:8443/", 0, "example.test:8443"},
      {"https://example.test/", 9000, "example.test:9000"},
      {"http://[::1]/", 0, "[::1]:80"},
      {"db.example:5432", 0, "db.example:5432"},
      {"db.example", 5432, "db.example:5432"},
      {"db.example", 0, ""},
  };
  for (const auto& c : cases) {
    quillfern::Result<std::string> got = tcpAddress(c.url, c.port);
    // ASSERT rather than EXPECT guards the branch, since reading the error of a success or the
    // value of a failure would be invalid.
    if (*c.want == '\0') {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(),
                "no port to connect to: give the URL a port, or set one on the endpoint");
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// An expected status of 0 means no particular one, and 301 passes where 400 does not. A nonzero
// value must match exactly, so 200 fails against 204 although it is a success code.
TEST(Prober, StatusRule) {
  EXPECT_TRUE(statusOK(301, 0));
  EXPECT_TRUE(statusOK(200, 0));
  EXPECT_FALSE(statusOK(400, 0));
  EXPECT_FALSE(statusOK(200, 204));
  EXPECT_TRUE(statusOK(204, 204));
}

// One prober and one Config are reused for four targets in turn: an open port, a closed one, an
// address without a port and a link-local address. Only cfg.url changes between runs, so each
// result must come from that run alone.
TEST(Prober, TCPCheck) {
  auto p = New();
  Listener open;
  Config cfg;
  cfg.check_tcp = true;
  cfg.url = fmt::format("127.0.0.1:{}", open.port);
  Result r = p->Run({}, cfg);
  EXPECT_TRUE(r.tcp_checked);
  EXPECT_TRUE(r.tcp_up);
  EXPECT_TRUE(r.up);
  EXPECT_EQ(r.error, "");

  cfg.url = fmt::format("127.0.0.1:{}", testing::closedPort());
  r = p->Run({}, cfg);
  EXPECT_TRUE(r.tcp_checked);
  EXPECT_FALSE(r.up);
  EXPECT_NE(r.error.find("connection refused"), std::string::npos) << r.error;

  // No connection can be tried without a port, yet the check still counts as made: tcp_checked is
  // true and the error is the one tcpAddress gives.
  cfg.url = "db.example";
  r = p->Run({}, cfg);
  EXPECT_FALSE(r.up);
  EXPECT_TRUE(r.tcp_checked);
  EXPECT_EQ(r.error, "no port to connect to: give the URL a port, or set one on the endpoint");

  // The address is refused before any connection is made, so this needs no network. The reason
  // after the colon is compared in HTTPFailuresKeepOnlyTheUnderlyingError.
  cfg.url = "169.254.169.254:80";
  r = p->Run({}, cfg);
  EXPECT_FALSE(r.up);
  EXPECT_NE(r.error.find("refused to connect to 169.254.169.254: "), std::string::npos) << r.error;
}

TEST(Prober, TLSCheckReadsExpiryAndIssuer) {
  // The server thread may write to a connection the prober has already closed. That raises
  // SIGPIPE, which by default ends the whole test process; ignored, it becomes an ordinary write
  // error. The setting is process-wide and stays in force after this test.
  std::signal(SIGPIPE, SIG_IGN);
  const auto now = std::chrono::system_clock::now();
  // The prober's clock and the certificates are both set from the same instant, so the day counts
  // do not drift with the time the handshake takes.
  FakeClock clock(now);
  ProberOptions opts;
  opts.clock = &clock;
  auto p = New(std::move(opts));
  {
    // Thirty days of validity counted from now must read as 30. The tolerance of 0.01 days, about
    // 14 minutes, absorbs the whole-second precision of certificate times.
    TLSServer srv(now, std::chrono::hours(24 * 30));
    Config cfg;
    cfg.check_tls = true;
    cfg.url = fmt::format("https://127.0.0.1:{}/", srv.port());
    Result r = p->Run({}, cfg);
    EXPECT_TRUE(r.tls_checked);
    EXPECT_EQ(r.tls_error, "");
    EXPECT_NEAR(r.tls_days, 30, 0.01);
    EXPECT_EQ(r.tls_issuer, "127.0.0.1");
    // The certificate is self-signed and the check still passes, so this verdict rests on expiry
    // and not on trust.
    EXPECT_TRUE(r.up);
  }
  {
    // Validity began 72 hours ago and lasted 24, so it ended 48 hours ago and tls_days comes out
    // as -2. The days and the issuer side of the result are still filled in for an expired
    // certificate.
    TLSServer srv(now - std::chrono::hours(72), std::chrono::hours(24));
    Config cfg;
    cfg.check_tls = true;
    cfg.url = fmt::format("https://127.0.0.1:{}/", srv.port());
    Result r = p->Run({}, cfg);
    EXPECT_TRUE(r.tls_checked);
    EXPECT_NEAR(r.tls_days, -2, 0.01);
    EXPECT_TRUE(r.tls_error.starts_with("expired ")) << r.tls_error;
    EXPECT_FALSE(r.up);
  }
}

// With a URL that is not https the TLS check is skipped rather than failed: nothing is marked as
// checked and no TLS error is set. Up stays false all the same, because no other check was asked
// for that could make it true.
TEST(Prober, TLSOnlyNeedsAnHTTPSURL) {
  auto p = New();
  Config cfg;
  cfg.check_tls = true;
  cfg.url = "db.example:443";
  Result r = p->Run({}, cfg);
  EXPECT_FALSE(r.tls_checked);
  EXPECT_EQ(r.tls_error, "");
  EXPECT_FALSE(r.up);
}

// Answers by path: "/ok" 200 "hello world", "/fail" 500, "/moved" 301 to "/ok", "/r/N" a chain
// of N redirects ending at "/ok", "/big" 256 KiB of filler and then "needle", "/metadata" a
// redirect to the cloud metadata address.
void routes(http::ResponseWriter& w, http::Request& r) {
  // The path carries no query string, so "/metadata?token=..." in a later test still reaches the
  // "/metadata" branch.
  const std::string& p = r.path;
  if (p == "/ok") {
    (void)w.Write("hello world");
  } else if (p == "/fail") {
    w.WriteHeader(500);
    (void)w.Write("oops");
  } else if (p == "/moved") {
    http::Redirect(w, r, "/ok", 301);
  } else if (p.starts_with("/r/")) {
    // Each step counts down by one: "/r/3" goes to "/r/2", "/r/1" and then "/ok", which is three
    // redirects. "/r/10" therefore needs exactly ten and "/r/11" one more than the prober follows.
    const int n = std::stoi(p.substr(3));
    http::Redirect(w, r, n <= 1 ? "/ok" : fmt::format("/r/{}", n - 1), 302);
  } else if (p == "/big") {
    (void)w.Write(std::string(kBodyLimit, 'a') + "needle");
  } else if (p == "/metadata") {
    http::Redirect(w, r, "http://169.254.169.254/latest/meta-data/", 302);
  } else {
    http::NotFound(w, r);
  }
}

// Each row is one Config and the full verdict it must give. An empty method and an expected status
// of 0 leave the choice to the prober. A wanted status of 0 means no final answer was accepted, as
// when the redirect limit is hit or the request could not be built.
TEST(Prober, HTTPCheckVerdicts) {
  testing::HTTPServer srv(routes);
  auto p = New();
  struct {
    const char* name;
    const char* path;
    const char* method;
    // When status and keyword both fail, the status message is the one reported, but the keyword
    // outcome is still recorded; the "status wins over keyword" row pins both.
    int64_t expect;
    const char* keyword;
    // Turns the keyword rule round: keyword_ok then means the word was not found, so "hello" in
    // the body of "/ok" fails and "bye" passes.
    bool absent;
    bool follow;
    bool want_up;
    int64_t want_status;
    const char* want_error;
    int want_keyword;  // -1: not tested; else whether it passed
  } cases[] = {
      {"plain 200", "/ok", "", 0, "", false, true, true, 200, "", -1},
      {"HEAD", "/ok", "HEAD", 0, "", false, true, true, 200, "", -1},
      {"redirect not followed", "/moved", "", 0, "", false, false, true, 301, "", -1},
      {"redirect followed", "/moved", "", 0, "", false, true, true, 200, "", -1},
      {"ten redirects", "/r/10", "", 0, "", false, true, true, 200, "", -1},
      {"eleven redirects", "/r/11", "", 0, "", false, true, false, 0, "stopped after 10 redirects",
       -1},
      {"wrong status", "/ok", "", 204, "", false, true, false, 200, "expected 204, got 200", -1},
      {"status wins over keyword", "/fail", "", 0, "missing", false, true, false, 500,
       "expected a 2xx or 3xx, got 500", 0},
      {"keyword found", "/ok", "", 0, "hello", false, true, true, 200, "", 1},
      {"keyword missing", "/ok", "", 0, "bye \"you\"", false, true, false, 200,
       R"(the response does not contain "bye \"you\"")", 0},
      {"keyword present but must be absent", "/ok", "", 0, "hello", true, true, false, 200,
       R"(the response contains "hello")", 0},
      {"keyword absent as it must be", "/ok", "", 0, "bye", true, true, true, 200, "", 1},
      {"keyword past the first 256 KiB", "/big", "", 0, "needle", false, true, false, 200,
       R"(the response does not contain "needle")", 0},
      {"bad method", "/ok", "BAD METHOD", 0, "", false, true, false, 0,
       R"(that URL cannot be requested: invalid method "BAD METHOD")", -1},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.check_http = true;
    cfg.url = srv.URL("http", c.path);
    cfg.method = c.method;
    cfg.expect_status = c.expect;
    cfg.keyword = c.keyword;
    cfg.keyword_absent = c.absent;
    cfg.follow_redirects = c.follow;
    Result r = p->Run({}, cfg);
    EXPECT_EQ(r.up, c.want_up) << c.name;
    EXPECT_EQ(r.status, c.want_status) << c.name;
    EXPECT_EQ(r.error, c.want_error) << c.name;
    EXPECT_EQ(r.keyword_checked, c.want_keyword >= 0) << c.name;
    if (c.want_keyword >= 0) {
      EXPECT_EQ(r.keyword_ok, c.want_keyword == 1) << c.name;
    }
    // Checks that were not asked for must not be marked as made, whatever the HTTP outcome.
    EXPECT_FALSE(r.tcp_checked || r.tls_checked) << c.name;
  }
}

TEST(Prober, HTTPCheckSendsItsOwnHeaders) {
  std::mutex mu;
  http::Header seen;
  testing::HTTPServer srv([&](http::ResponseWriter& w, http::Request& r) {
    // The handler runs on a server thread, so the copy of the headers is taken under the same lock
    // the test body uses to read it.
    std::lock_guard lock(mu);
    seen = r.header;
    w.WriteHeader(204);
  });
  Config cfg;
  cfg.check_http = true;
  cfg.url = srv.URL("http", "/health");
  Result r = New()->Run({}, cfg);
  EXPECT_TRUE(r.up) << r.error;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.Get("User-Agent"), "Quillfern");
  EXPECT_EQ(seen.Get("Accept"), "*/*");
}

// A request that fails keeps the words of what failed, never the method or the address asked
// for with its query string; every connection, one for a redirect too, passes the guard.
TEST(Prober, HTTPFailuresKeepOnlyTheUnderlyingError) {
  // Covers four ways to fail: a refused connection, a forbidden address asked for directly, the
  // same address reached through a redirect, and a scheme that is not supported.
  testing::HTTPServer srv(routes);
  const int closed = testing::closedPort();
  struct {
    std::string url;
    std::string want_prefix;
  } cases[] = {
      {fmt::format("http://127.0.0.1:{}/status?token=s3cret", closed),
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed)},
      {"http://169.254.169.254/latest/meta-data/?token=s3cret",
       "refused to connect to 169.254.169.254: link-local addresses are not monitored"},
      {srv.URL("http", "/metadata?token=s3cret"),
       "refused to connect to 169.254.169.254: link-local addresses are not monitored"},
      {"ftp://127.0.0.1/file?token=s3cret", R"(unsupported protocol scheme "ftp")"},
  };
  auto p = New();
  for (const auto& c : cases) {
    Config cfg;
    cfg.check_http = true;
    cfg.follow_redirects = true;
    cfg.url = c.url;
    Result r = p->Run({}, cfg);
    EXPECT_FALSE(r.up) << c.url;
    // In the redirect case the local server did answer with a 302, but the status stays 0 because
    // the request as a whole never got its final answer.
    EXPECT_EQ(r.status, 0) << c.url;
    EXPECT_TRUE(r.error.starts_with(c.want_prefix)) << c.url << ": " << r.error;
    // The words stand for what must not appear in an error: the query's token, the method, the
    // path asked for and the path a redirect pointed to.
    for (const char* leak : {"s3cret", "GET", "/status", "meta-data"}) {
      EXPECT_EQ(r.error.find(leak), std::string::npos) << c.url << ": " << r.error;
    }
  }
}

TEST(Prober, HTTPCheckVerifiesCertificatesOnlyWhenAsked) {
  quillfern::Result<std::unique_ptr<testpki::TrustedCA>> ca = testpki::TrustedCA::Make();
  ASSERT_TRUE(ca) << ca.error().text();
  quillfern::Result<testpki::PKI> self = testpki::MakeSelfSigned();
  ASSERT_TRUE(self) << self.error().text();
  auto trusted = http::Certificate::FromPEM((*ca)->pki().leaf_pem, (*ca)->pki().leaf_key_pem);
  auto untrusted = http::Certificate::FromPEM(self->leaf_pem, self->leaf_key_pem);
  ASSERT_TRUE(trusted && untrusted);
  testing::HTTPServer good(routes, *trusted);
  testing::HTTPServer bad(routes, *untrusted);
  auto p = New();  // after the CA: the verifying client finds its roots when it is made
  // The untrusted certificate appears twice, with and without verification, so the two runs differ
  // in nothing but verify_tls. The fourth combination, a trusted certificate without verification,
  // is not run.
  struct {
    const testing::HTTPServer* srv;
    bool verify;
    bool want_up;
  } cases[] = {{&good, true, true}, {&bad, false, true}, {&bad, true, false}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.check_http = true;
    cfg.verify_tls = c.verify;
    cfg.url = c.srv->URL("https", "/ok");
    Result r = p->Run({}, cfg);
    EXPECT_EQ(r.up, c.want_up) << c.verify << ": " << r.error;
    if (!c.want_up) {
      EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
    }
  }
}

// Answers every connection with reply, exactly as given, and then closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::jthread([this] {
      const int fd = ::accept4(l_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string in;
      std::array<char, 4096> buf{};
      // The whole buffer is searched each time because the blank line that ends the headers may be
      // split across two reads. Reading the request before answering matters: closing a socket
      // with unread input can reset the connection and lose the reply.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        in.append(buf.data(), static_cast<size_t>(n));
      }
      (void)!::write(fd, reply_.data(), reply_.size());
      ::close(fd);
    });
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", l_.port); }

 private:
  // Member order matters: thread_ is declared last, so it is destroyed and joined first, while the
  // listener and the reply it uses still exist.
  Listener l_;
  std::string reply_;
  std::jthread thread_;
};

TEST(Prober, BodyThatEndsEarlySkipsTheKeywordAndTheStatusDecides) {
  // The header promises 100 bytes and only 5 follow before the close, so the body is cut short.
  RawServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
  Config cfg;
  cfg.check_http = true;
  cfg.url = srv.url();
  cfg.keyword = "hello";
  Result r = New()->Run({}, cfg);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.error.starts_with("the response ended early: ")) << r.error;
  // The word is in the part that did arrive, but a cut body is not searched at all. The 200 then
  // decides alone: the result is up and carries the error text beside it.
  EXPECT_FALSE(r.keyword_checked);
  EXPECT_TRUE(r.up);
}

TEST(Prober, ConnectionsGoBackToThePoolUntilClose) {
  // 300 KiB: more than is kept, less than is kept and drained.
  testing::HTTPServer srv(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(300 << 10, 'x')); });
  auto p = New();
  Config cfg;
  cfg.check_http = true;
  cfg.url = srv.URL("http", "/");
  // The runs follow one another, so each can take the connection the previous one gave back, and
  // three requests use one connection.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->Run({}, cfg).up);
  EXPECT_EQ(srv.Connections(), 1u);
  // Close drops the idle connection but leaves the prober usable: the next run dials again, which
  // brings the count to 2.
  p->Close();
  EXPECT_TRUE(p->Run({}, cfg).up);
  EXPECT_EQ(srv.Connections(), 2u);
}

TEST(Prober, KeepsTwoIdleConnectionsPerHost) {
  // Every request waits until the four of its round have come, so a round needs four
  // connections at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  testing::HTTPServer srv([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    // Works out the end of the round before counting this request: arrivals 0 to 3 give 4,
    // arrivals 4 to 7 give 8. Each request then waits for its own round and cannot be released by
    // an earlier one.
    const int round_end = (arrived / 4 + 1) * 4;
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return arrived >= round_end; });
    (void)w.Write("ok");
  });
  auto p = New();
  Config cfg;
  cfg.check_http = true;
  cfg.url = srv.URL("http", "/");
  for (int round = 0; round < 2; ++round) {
    // The vector goes out of scope at the end of each round, which joins its four threads. The
    // second round therefore starts only when the first has finished and its spare connections are
    // settled.
    std::vector<std::jthread> probes;
    probes.reserve(4);
    for (int i = 0; i < 4; ++i) probes.emplace_back([&] { EXPECT_TRUE(p->Run({}, cfg).up); });
  }
  // Two of the first round's four stayed for the second round, which opened two more.
  EXPECT_EQ(srv.Connections(), 6u);
}

TEST(Prober, HTTPCheckTakesTheProxyFromTheEnvironment) {
  std::mutex mu;
  std::string target;
  testing::HTTPServer proxy([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    target = r.target;
    (void)w.Write("via proxy");
  });
  // Set before the prober is made and removed right after the run, so that the tests that follow
  // in this process are not sent through a proxy that no longer exists.
  ASSERT_EQ(::setenv("http_proxy", proxy.URL("http", "").c_str(), 1), 0);
  Config cfg;
  cfg.check_http = true;
  cfg.url = "http://service.example.test/health?full=1";
  cfg.keyword = "via proxy";
  Result r = New()->Run({}, cfg);
  ::unsetenv("http_proxy");
  EXPECT_TRUE(r.up) << r.error;
  std::lock_guard lock(mu);
  // A plain HTTP request through a proxy names the full URL in its request line, not just the
  // path. The host name is never resolved here, since the proxy itself answers.
  EXPECT_EQ(target, "http://service.example.test/health?full=1");
}

// The checks share one deadline: a slow answer uses it up and the TCP check after it fails at
// once.
TEST(Prober, DeadlineEndsTheRunningCheckAndTheLaterOnes) {
  // The handler holds its answer until release is set, so the HTTP check can end only through the
  // 300 ms timeout.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  testing::HTTPServer srv([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    w.WriteHeader(200);
  });
  Config cfg;
  cfg.check_http = true;
  cfg.check_tcp = true;
  cfg.url = srv.URL("http", "/slow");
  cfg.timeout = 300ms;
  Result r = New()->Run({}, cfg);
  {
    // Frees the handler now that the verdict is in; otherwise it would sit out the rest of its ten
    // seconds.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(r.up);
  EXPECT_EQ(r.status, 0);
  // The error kept is that of the HTTP check, the first to fail, not the one of the TCP check.
  EXPECT_EQ(r.error, "context deadline exceeded");
  EXPECT_TRUE(r.tcp_checked);
  // The port is open, as the server has just taken a request on it, so only the spent deadline can
  // explain this.
  EXPECT_FALSE(r.tcp_up);
}

TEST(Prober, StopEndsAnHTTPCheckUnderWay) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool release = false;
  testing::HTTPServer srv([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    w.WriteHeader(200);
  });
  std::stop_source src;
  // Stops the run only after the handler has reported the request, so the stop hits a check that
  // is in flight and not one that has yet to begin. Waiting on cv releases mu, which lets the
  // handler take it.
  std::jthread stopper([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return arrived; });
    src.request_stop();
  });
  Config cfg;
  cfg.check_http = true;
  cfg.url = srv.URL("http", "/slow");
  Result r = New()->Run(src.get_token(), cfg);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(r.up);
  // A stop reads differently from a timeout, whose text is "context deadline exceeded".
  EXPECT_EQ(r.error, "context canceled");
}

TEST(Prober, HTTPVerdictIgnoresTCPAndTLS) {
  const auto now = std::chrono::system_clock::now();
  quillfern::Result<tlsconf::PEMPair> pem =
      tlsconf::SelfSigned("127.0.0.1", std::chrono::hours(24), now - std::chrono::hours(72));
  // The certificate was valid for 24 hours starting 72 hours ago, so it expired two days before
  // the test runs.
  ASSERT_TRUE(pem);
  auto expired = http::Certificate::FromPEM(pem->certificate_pem, pem->private_key_pem);
  ASSERT_TRUE(expired);
  testing::HTTPServer tls(routes, *expired);
  testing::HTTPServer plain(routes);
  auto p = New();
  {
    // A good answer over an expired certificate: up, with the TLS failure beside it.
    Config cfg;
    cfg.check_http = true;
    cfg.check_tls = true;
    cfg.url = tls.URL("https", "/ok");
    Result r = p->Run({}, cfg);
    // verify_tls is left unset, so the expired, self-signed certificate does not fail the request
    // itself; only the separate TLS check reports it.
    EXPECT_TRUE(r.up) << r.error;
    EXPECT_TRUE(r.tls_error.starts_with("expired ")) << r.tls_error;
    EXPECT_FALSE(r.tls_issuer.empty());
  }
  {
    // A failing answer with the port open: down, the HTTP error kept.
    Config cfg;
    cfg.check_http = true;
    cfg.check_tcp = true;
    cfg.url = plain.URL("http", "/fail");
    Result r = p->Run({}, cfg);
    EXPECT_FALSE(r.up);
    EXPECT_TRUE(r.tcp_up);
    EXPECT_EQ(r.error, "expected a 2xx or 3xx, got 500");
  }
}

TEST(Prober, StopEndsADial) {
  auto p = New();
  std::stop_source src;
  // Stopped before Run is called. The port is open and would accept, so a failed check can come
  // only from the stop.
  src.request_stop();
  Listener open;
  Config cfg;
  cfg.check_tcp = true;
  cfg.url = fmt::format("127.0.0.1:{}", open.port);
  Result r = p->Run(src.get_token(), cfg);
  EXPECT_FALSE(r.tcp_up);
  EXPECT_FALSE(r.up);
}

}  // namespace
}  // namespace quillfern::probe
