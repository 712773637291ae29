/*
 * Runs a real TLS server on a free loopback port and connects to it with the test client, checking
 * the certificate the peer presents, the accepted protocol versions and the failures. TLSServer
 * ties it together: the server asks for its certificate through a callback that reads an atomic
 * pointer, and its error log lands in a vector guarded by a mutex. A test must set that pointer
 * before connecting, unless it wants the handshake to fail. The last test needs no server and
 * checks PEM loading alone.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/http/test_client.h"

namespace quillfern::http {
namespace {

using testing::Client;
using testing::RequestText;
using namespace std::chrono_literals;

// A failed load is recorded as a test failure and gives null, which the server then treats as
// having no certificate.
std::shared_ptr<const Certificate> load(const std::string& cn) {
  testing::KeyPair kp = testing::SelfSigned(cn);
  Result<std::shared_ptr<const Certificate>> c = Certificate::FromPEM(kp.cert_pem, kp.key_pem);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

// An HTTPS server whose certificate the test swaps through an atomic pointer.
class TLSServer {
 public:
  TLSServer() {
    ServerOptions o;
    o.io_threads = 2;
    o.min_workers = 2;
    o.max_workers = 8;
    // Read again on every call, so assigning current affects the next handshake without restarting
    // the server.
    o.certificate = [this] { return current.load(); };
    o.error_log = [this](std::string_view m) {
      // The server may log from its own threads while the test reads the list.
      std::lock_guard lock(mu);
      logged.emplace_back(m);
    };
    Result<std::unique_ptr<Server>> s = Server::Listen(
        "127.0.0.1:0",
        [](ResponseWriter& w, Request& r) {
          (void)w.Write(std::string(r.tls ? "tls " : "plain ") + r.path);
        },
        std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server = std::move(*s);
    // Serve occupies this thread until the shutdown, leaving the test body free to act as the
    // client.
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~TLSServer() {
    (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
    // Must follow Shutdown: the join waits for Serve to return.
    thread.join();
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server keeps
  // logging.
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }

  std::atomic<std::shared_ptr<const Certificate>> current;
  std::unique_ptr<Server> server;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> logged;
};

TEST(TLS, ServesAndSwapsTheCertificate) {
  TLSServer ts;
  ts.current = load("first.test");
  std::optional<Client> c = Client::ConnectTLS(ts.server->Addr(), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PeerCommonName(), "first.test");
  ASSERT_TRUE(c->Send(RequestText("GET", "/a")));
  std::optional<testing::WireResponse> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tls /a");
  // Keep-alive over TLS.
  ASSERT_TRUE(c->Send(RequestText("GET", "/b")));
  EXPECT_EQ(c->Read()->body, "tls /b");

  // The first connection is still open; only a new handshake asks for the certificate again, hence
  // the second client.
  ts.current = load("second.test");
  std::optional<Client> d = Client::ConnectTLS(ts.server->Addr(), {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->PeerCommonName(), "second.test");
  ASSERT_TRUE(d->Send(RequestText("GET", "/c")));
  EXPECT_EQ(d->Read()->body, "tls /c");
}

TEST(TLS, Versions) {
  TLSServer ts;
  ts.current = load("v.test");
  // Where min equals max the client offers a single version, so each case tests that version
  // alone.
  struct {
    int min, max;
    bool ok;
  } cases[] = {
      {TLS1_2_VERSION, TLS1_2_VERSION, true},
      {TLS1_3_VERSION, TLS1_3_VERSION, true},
      {TLS1_1_VERSION, TLS1_1_VERSION, false},
      {TLS1_VERSION, TLS1_VERSION, false},
  };
  for (const auto& c : cases) {
    std::string err;
    std::optional<Client> cl = Client::ConnectTLS(ts.server->Addr(), {c.min, c.max}, &err);
    EXPECT_EQ(cl.has_value(), c.ok) << c.max << " " << err;
    if (!c.ok) {
      EXPECT_NE(err.find("protocol version"), std::string::npos) << err;  // the server's alert
    }
  }
}

TEST(TLS, NoCertificateFailsTheHandshake) {
  TLSServer ts;
  std::string err;
  EXPECT_FALSE(Client::ConnectTLS(ts.server->Addr(), {}, &err).has_value());
  // The client can see the failure before the server has logged it, so this polls for up to 500
  // times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && ts.Logged().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> logged = ts.Logged();
  // One failed handshake must give exactly one log line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("no certificate is configured"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("127.0.0.1:"), std::string::npos) << logged[0];
  // A certificate set later is served on the next handshake.
  ts.current = load("late.test");
  std::optional<Client> c = Client::ConnectTLS(ts.server->Addr(), {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PeerCommonName(), "late.test");
}

TEST(TLS, PlainRequestOnTheTLSPortIsRefused) {
  TLSServer ts;
  ts.current = load("p.test");
  std::optional<Client> c = Client::Connect(ts.server->Addr());
  // These bytes are not a TLS handshake, so the client must get no HTTP response and see the
  // connection closed.
  ASSERT_TRUE(c->Send(RequestText("GET", "/")));
  EXPECT_FALSE(c->Read().has_value());
  EXPECT_TRUE(c->WaitClosed(5s));
}

TEST(TLS, CertificateFromPEM) {
  testing::KeyPair a = testing::SelfSigned("a.test");
  testing::KeyPair b = testing::SelfSigned("b.test");
  EXPECT_TRUE(Certificate::FromPEM(a.cert_pem, a.key_pem));
  // The second certificate did not sign the first: FromPEM checks the key against the leaf but
  // does not verify the chain.
  EXPECT_TRUE(
      Certificate::FromPEM(a.cert_pem + b.cert_pem, a.key_pem));  // leaf first, then a chain
  Result<std::shared_ptr<const Certificate>> mismatch = Certificate::FromPEM(a.cert_pem, b.key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().text().find("does not match"), std::string::npos);
  EXPECT_FALSE(Certificate::FromPEM("", a.key_pem));
  EXPECT_FALSE(Certificate::FromPEM(a.cert_pem, "not a key"));
}

}  // namespace
}  // namespace quillfern::http
