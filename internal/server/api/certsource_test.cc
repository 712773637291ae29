// The HTTPS listener over the certificate holder: a real TLS server on 127.0.0.1 port 0.
#include "internal/server/api/certsource.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::api {
namespace {

using namespace std::chrono_literals;

// Makes a self-signed pair valid for 24 hours and passes it through Inspect, whose result holds
// the parsed pair that the manager takes.
std::shared_ptr<const tlsconf::CertKeyPair> pairFor(std::string_view host) {
  auto now = std::chrono::system_clock::now();
  Result<tlsconf::PEMPair> pem = tlsconf::SelfSigned(host, std::chrono::hours(24), now);
  EXPECT_TRUE(pem);
  tlsconf::Inspection in = tlsconf::Inspect(pem->certificate_pem, pem->private_key_pem, "", now);
  EXPECT_TRUE(in.OK());
  return in.Certificate();
}

struct Handshake {
  bool ok = false;
  std::string common_name;  // of the presented certificate
  std::string error;
};

// One handshake (no verification) with the protocol versions bounded as given.
Handshake handshake(const std::string& addr, int min_version, int max_version) {
  Handshake out;
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    out.error = "connect failed";
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // so that a TLS 1.1 offer is really made
  SSL_CTX_set_min_proto_version(ctx, min_version);
  // A maximum of 0 sets no upper bound, so the highest version that the library supports is
  // offered.
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    // The get1 call hands over a reference of its own, which X509_free gives back.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      out.common_name = cn;
      X509_free(peer);
    }
    SSL_shutdown(ssl);
  } else {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    out.error = buf;
  }
  // OpenSSL queues errors per thread; leftovers would show up as the reason of a later handshake.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not pass on ownership of the socket, so SSL_free leaves it open.
  close(fd);
  return out;
}

// Runs one server through the life of a certificate: first pair, swap, none, and a pair again,
// without restarting the listener.
TEST(CertificateSource, SwapAtRunTime) {
  // Declared before the server, and so destroyed after it, because the certificate source keeps a
  // reference to it.
  tlsconf::Manager manager;
  manager.Set(pairFor("first.example"));
  http::ServerOptions opts;
  opts.io_threads = 1;
  opts.min_workers = 1;
  opts.max_workers = 2;
  opts.certificate = certificateSource(manager);
  Result<std::unique_ptr<http::Server>> server = http::Server::Listen(
      "127.0.0.1:0", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); },
      std::move(opts));
  ASSERT_TRUE(server) << server.error().text();
  // Serve blocks, so it gets a thread; Shutdown at the end makes it return and lets join finish.
  std::thread serving([&] { (void)(*server)->Serve(); });
  // Port 0 lets the system choose, so the real port is known once the server listens.
  const std::string addr = (*server)->Addr();

  Handshake a = handshake(addr, TLS1_2_VERSION, 0);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.common_name, "first.example");
  EXPECT_TRUE(handshake(addr, TLS1_3_VERSION, 0).ok);
  // TLS 1.1 is refused.
  Handshake old = handshake(addr, TLS1_1_VERSION, TLS1_1_VERSION);
  EXPECT_FALSE(old.ok);

  // The next handshake after a swap presents the new certificate.
  manager.Set(pairFor("second.example"));
  Handshake b = handshake(addr, TLS1_2_VERSION, 0);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(b.common_name, "second.example");

  // An emptied holder fails handshakes; the listener keeps running.
  manager.Set(nullptr);
  // With no pair held the source returns null, and the client sees a failed handshake.
  EXPECT_FALSE(handshake(addr, TLS1_2_VERSION, 0).ok);
  manager.Set(pairFor("third.example"));
  EXPECT_EQ(handshake(addr, TLS1_2_VERSION, 0).common_name, "third.example");

  ASSERT_TRUE((*server)->Shutdown(std::chrono::steady_clock::now() + 5s));
  serving.join();
}

}  // namespace
}  // namespace quillfern::api
