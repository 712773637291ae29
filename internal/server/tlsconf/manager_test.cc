#include "internal/server/tlsconf/manager.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "internal/server/netguard/netguard.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::tlsconf {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const CertKeyPair> pairFor(const std::string& host) {
  auto now = std::chrono::system_clock::now();
  auto pem = SelfSigned(host, 24h, now);
  EXPECT_TRUE(pem);
  Inspection in = Inspect(pem->certificate_pem, pem->private_key_pem, host, now);
  EXPECT_TRUE(in.OK());
  return in.Certificate();
}

struct Handshake {
  bool client_ok = false;
  bool server_ok = false;
  std::string server_error;
  std::string peer_cn;
  int version = 0;
};

void setTimeouts(int fd) {
  timeval tv{10, 0};  // a guard against a hung test, not a measured limit
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS handshake over loopback between a server using server_ctx and a client that accepts
// any certificate and speaks at most max_version.
Handshake handshake(SSL_CTX* server_ctx, int max_version = 0) {
  // A peer that drops a failed handshake must not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Handshake h;
  netguard::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener.fd(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len);

  std::thread server([&] {
    netguard::Socket conn(::accept(listener.fd(), nullptr, nullptr));
    setTimeouts(conn.fd());
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, conn.fd());
    h.server_ok = SSL_accept(ssl) == 1;
    if (h.server_ok) {
      SSL_shutdown(ssl);
    } else {
      h.server_error = OpenSSLError("");
    }
    SSL_free(ssl);
  });

  netguard::Dialer dialer;
  auto conn = dialer.Dial("tcp", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  EXPECT_TRUE(conn) << conn.error().text();
  setTimeouts(conn->fd());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  if (max_version) {
    SSL_CTX_set_min_proto_version(cctx, max_version);
    SSL_CTX_set_max_proto_version(cctx, max_version);
    SSL_CTX_set_cipher_list(cctx, "DEFAULT:@SECLEVEL=0");
  }
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, conn->fd());
  h.client_ok = SSL_connect(ssl) == 1;
  if (h.client_ok) {
    h.version = SSL_version(ssl);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      h.peer_cn = cn;
      X509_free(peer);
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  conn->Close();
  server.join();
  return h;
}

TEST(ManagerTest, ServesTheHeldCertificateOnEveryHandshake) {
  Manager m;
  EXPECT_FALSE(m.Loaded());
  auto ctx = m.TLSConfig();
  ASSERT_TRUE(ctx) << ctx.error().text();

  // Nothing held: the handshake fails with the holder's reason and the server goes on.
  Handshake none = handshake(ctx->get());
  EXPECT_FALSE(none.client_ok);
  EXPECT_FALSE(none.server_ok);
  EXPECT_NE(none.server_error.find("no certificate is configured"), std::string::npos)
      << none.server_error;

  m.Set(pairFor("first.example"));
  EXPECT_TRUE(m.Loaded());
  Handshake first = handshake(ctx->get());
  ASSERT_TRUE(first.client_ok && first.server_ok) << first.server_error;
  EXPECT_EQ(first.peer_cn, "first.example");
  EXPECT_GE(first.version, TLS1_2_VERSION);

  // A swap applies from the next handshake on, with the same context.
  m.Set(pairFor("second.example"));
  Handshake second = handshake(ctx->get());
  ASSERT_TRUE(second.client_ok) << second.server_error;
  EXPECT_EQ(second.peer_cn, "second.example");

  // TLS 1.2 is the floor: a client that speaks only TLS 1.1 is refused.
  EXPECT_TRUE(handshake(ctx->get(), TLS1_2_VERSION).client_ok);
  EXPECT_FALSE(handshake(ctx->get(), TLS1_1_VERSION).client_ok);

  m.Set(nullptr);
  EXPECT_FALSE(m.Loaded());
  EXPECT_FALSE(handshake(ctx->get()).client_ok);
}

TEST(ManagerTest, ServesTheChain) {
  // A pair with an intermediate: the client receives both certificates.
  auto now = std::chrono::system_clock::now();
  auto root = SelfSigned("root.example", 48h, now);
  auto leaf = SelfSigned("leaf.example", 24h, now);
  ASSERT_TRUE(root && leaf);
  Inspection in =
      Inspect(leaf->certificate_pem + root->certificate_pem, leaf->private_key_pem, "", now);
  ASSERT_TRUE(in.OK());
  EXPECT_EQ(in.intermediates, 1);
  Manager m;
  m.Set(in.Certificate());
  auto ctx = m.TLSConfig();
  ASSERT_TRUE(ctx);
  SSL* ssl = SSL_new(ctx->get());
  ASSERT_TRUE(m.ServeCertificate(ssl));
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_get0_chain_certs(ssl, &chain), 1);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
  SSL_free(ssl);

  Manager empty;
  SSL* ssl2 = SSL_new(ctx->get());
  Status st = empty.ServeCertificate(ssl2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNoCertificate));
  SSL_free(ssl2);
}

}  // namespace
}  // namespace quillfern::tlsconf
