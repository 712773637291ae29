#include "internal/server/probe/prober.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "internal/platform/clock/fake_clock.h"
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
  TLSServer(std::chrono::system_clock::time_point from, std::chrono::seconds validity) {
    quillfern::Result<tlsconf::PEMPair> pem = tlsconf::SelfSigned("127.0.0.1", validity, from);
    EXPECT_TRUE(pem) << (pem ? "" : pem.error().text());
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb =
        BIO_new_mem_buf(pem->certificate_pem.data(), static_cast<int>(pem->certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb =
        BIO_new_mem_buf(pem->private_key_pem.data(), static_cast<int>(pem->private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    thread_ = std::jthread([this] {
      int c = ::accept(l_.fd, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      (void)SSL_accept(ssl);
      SSL_free(ssl);
      ::close(c);
    });
  }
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

TEST(Prober, StatusRule) {
  EXPECT_TRUE(statusOK(301, 0));
  EXPECT_TRUE(statusOK(200, 0));
  EXPECT_FALSE(statusOK(400, 0));
  EXPECT_FALSE(statusOK(200, 204));
  EXPECT_TRUE(statusOK(204, 204));
}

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

  cfg.url = "db.example";
  r = p->Run({}, cfg);
  EXPECT_FALSE(r.up);
  EXPECT_EQ(r.error, "no port to connect to: give the URL a port, or set one on the endpoint");
}

TEST(Prober, TLSCheckReadsExpiryAndIssuer) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto now = std::chrono::system_clock::now();
  FakeClock clock(now);
  ProberOptions opts;
  opts.clock = &clock;
  auto p = New(std::move(opts));
  {
    TLSServer srv(now, std::chrono::hours(24 * 30));
    Config cfg;
    cfg.check_tls = true;
    cfg.url = fmt::format("https://127.0.0.1:{}/", srv.port());
    Result r = p->Run({}, cfg);
    EXPECT_TRUE(r.tls_checked);
    EXPECT_EQ(r.tls_error, "");
    EXPECT_NEAR(r.tls_days, 30, 0.01);
    EXPECT_EQ(r.tls_issuer, "127.0.0.1");
    EXPECT_TRUE(r.up);
  }
  {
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

TEST(Prober, HTTPCheckIsNotAvailableYet) {
  auto p = New();
  Config cfg;
  cfg.check_http = true;
  cfg.url = "https://example.test/";
  Result r = p->Run({}, cfg);
  EXPECT_FALSE(r.up);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, kNoHTTPCheck);
}

TEST(Prober, StopEndsADial) {
  auto p = New();
  std::stop_source src;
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
