// The real quillfern-server over loopback: start-up and its log, the answers of the request
// chain, static files, HTTPS from the stored settings, and shutdown on SIGTERM.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/tlsconf/inspect.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/fixture.h"

namespace quillfern::e2e {
namespace {

const char* const kSecurityHeaders[][2] = {
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
     "'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri "
     "'none'; form-action 'self'; frame-ancestors 'none'"},
};

void expectSecurityHeaders(const HTTPResponse& r, std::string_view what) {
  for (const auto& [name, value] : kSecurityHeaders) {
    EXPECT_EQ(r.Header(name), value) << what << ": " << name;
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first 10 hex digits of the SHA-256 of the file, as pages version static files.
std::string contentHash(std::string_view data) {
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(digest), 32)).substr(0, 10);
}

// A normal shutdown: the two lines in order and status 0.
void expectCleanStop(ServerProcess& server) {
  std::optional<int> status = server.Stop();
  ASSERT_EQ(status, 0) << server.Log();
  std::vector<std::string> m = server.Messages();
  auto at = [&](std::string_view text) { return std::find(m.begin(), m.end(), text) - m.begin(); };
  const auto down = at("quillfern-server: shutting down");
  const auto stopped = at("quillfern-server: stopped");
  ASSERT_LT(down, static_cast<long>(m.size())) << server.Log();
  ASSERT_LT(stopped, static_cast<long>(m.size())) << server.Log();
  EXPECT_LT(down, stopped);
}

TEST(Server, PlainHTTP) {
  ServerProcess server;
  server.WriteConfig();
  ASSERT_TRUE(server.StartAndWait());
  EXPECT_EQ(server.WaitForLog("quillfern-server: listening on"),
            "quillfern-server: listening on 127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_FALSE(server.WaitForLog("listening for HTTPS", 0ms));
  HTTPClient client;
  const std::string base = server.BaseURL();

  // Static files: the content-hash version and the cache headers.
  const std::string icon = slurp(QF_STATIC_DIR "/favicon.svg");
  const std::string hash = contentHash(icon);
  Result<HTTPResponse> versioned = client.Get(base + "/static/favicon.svg?v=" + hash);
  ASSERT_TRUE(versioned) << versioned.error().text();
  EXPECT_EQ(versioned->status, 200);
  EXPECT_EQ(versioned->body, icon);
  EXPECT_EQ(versioned->Header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(versioned->Header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(versioned->Header("ETag"), "\"" + hash + "\"");
  expectSecurityHeaders(*versioned, "static file");
  Result<HTTPResponse> bare = client.Get(base + "/static/favicon.svg");
  EXPECT_EQ(bare->Header("Cache-Control"), "public, max-age=60");
  Result<HTTPResponse> revalidated =
      client.Get(base + "/static/favicon.svg?v=" + hash, {{"If-None-Match", "\"" + hash + "\""}});
  EXPECT_EQ(revalidated->status, 304);
  EXPECT_EQ(revalidated->body, "");
  Result<HTTPResponse> part = client.Get(base + "/static/favicon.svg", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "svg");

  // 404 and 405 texts, with the security headers as on every answer.
  Result<HTTPResponse> missing = client.Get(base + "/no/such/page");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  expectSecurityHeaders(*missing, "404");
  Result<HTTPResponse> wrong = client.Post(base + "/static/favicon.svg", "");
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->Header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong->body, "Method Not Allowed\n");
  expectSecurityHeaders(*wrong, "405");

  // A cross-site POST is refused with the guard's JSON error (74 bytes, no newline); a script
  // sending neither header passes the guard.
  const std::string refusal =
      "{\"error\":\"this request came from another site, so it was not carried out\"}";
  for (const HeaderList& h :
       {HeaderList{{"Origin", "http://evil.example"}},
        HeaderList{{"Sec-Fetch-Site", "cross-site"}, {"Accept-Encoding", "gzip"}}}) {
    Result<HTTPResponse> refused = client.Post(base + "/api/v1/metrics", "{}", h);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, refusal);
    EXPECT_EQ(refused->Header("Content-Type"), "application/json");
    EXPECT_FALSE(refused->HasHeader("Content-Encoding"));
    expectSecurityHeaders(*refused, "cross-site refusal");
  }
  // (No route has this address: a 404 means the request went past the guard to the router.)
  EXPECT_EQ(client.Post(base + "/api/v1/e2e-unrouted", "{}", {{"Origin", base}})->status, 404);
  EXPECT_EQ(client.Post(base + "/api/v1/e2e-unrouted", "{}")->status, 404);

  // gzip when asked (and only then).
  Result<HTTPResponse> zipped = client.Get(base + "/no/such/page", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped->Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(Gunzip(zipped->body).value_or("?"), "404 page not found\n");
  EXPECT_FALSE(missing->HasHeader("Content-Encoding"));

  // Answers that the HTTP layer gives before any route carry the security headers too.
  Result<HTTPResponse> unreadable = client.Get(base + "/%zz");
  ASSERT_TRUE(unreadable) << unreadable.error().text();
  EXPECT_EQ(unreadable->status, 400);
  expectSecurityHeaders(*unreadable, "unreadable target");
  Result<HTTPResponse> big = client.Get(base + "/", {{"X-Big", std::string(100'000, 'h')}});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->status, 431);
  expectSecurityHeaders(*big, "head past the bound");

  expectCleanStop(server);
}

TEST(Server, HTTPSFromTheStoredSettings) {
  ServerProcess server;
  server.WriteConfig();
  // A first start creates the data directory and the secret key file.
  ASSERT_TRUE(server.StartAndWait());
  expectCleanStop(server);

  const int https_port = FreePort();
  const tlsconf::PEMPair first = selfSigned();
  storeCertificate(server, first, https_port, true);
  ASSERT_TRUE(server.StartAndWait());
  const std::string https_line =
      "quillfern-server: listening for HTTPS on 127.0.0.1:" + std::to_string(https_port);
  EXPECT_TRUE(server.WaitForLog(https_line)) << server.Log();

  // The handshake presents the stored certificate; TLS 1.1 is refused.
  Handshake h12 = TLSHandshake(https_port, TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_TRUE(h12.ok) << h12.error;
  EXPECT_EQ(h12.version, "TLSv1.2");
  EXPECT_EQ(h12.leaf_der, leafDER(first));
  EXPECT_EQ(h12.common_name, "127.0.0.1");
  EXPECT_TRUE(TLSHandshake(https_port, TLS1_3_VERSION, 0).ok);
  Handshake h11 = TLSHandshake(https_port, TLS1_1_VERSION, TLS1_1_VERSION);
  EXPECT_FALSE(h11.ok);

  // A verified request over HTTPS carries HSTS and the security headers.
  HTTPClient client;
  client.TrustPEM(first.certificate_pem);
  const std::string https_base = "https://127.0.0.1:" + std::to_string(https_port);
  Result<HTTPResponse> icon = client.Get(https_base + "/static/favicon.svg");
  ASSERT_TRUE(icon) << icon.error().text();
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->Header("Strict-Transport-Security"), "max-age=86400");
  expectSecurityHeaders(*icon, "HTTPS");

  // Plain HTTP is sent to HTTPS, except the JSON API and the HTTPS settings pages.
  Result<HTTPResponse> redirected = client.Get(server.BaseURL() + "/hosts?sort=cpu");
  EXPECT_EQ(redirected->status, 307);
  EXPECT_EQ(redirected->Header("Location"), https_base + "/hosts?sort=cpu");
  EXPECT_FALSE(redirected->HasHeader("X-Frame-Options"));
  EXPECT_FALSE(redirected->HasHeader("Strict-Transport-Security"));
  EXPECT_EQ(client.Get(server.BaseURL() + "/api/v1/e2e-unrouted")->status, 404);
  EXPECT_EQ(client.Get(server.BaseURL() + "/settings/tls-e2e-unrouted")->status, 404);
  expectCleanStop(server);

  // Another certificate stored: the next start serves it.
  const tlsconf::PEMPair second = selfSigned();
  storeCertificate(server, second, https_port);
  ASSERT_TRUE(server.StartAndWait());
  ASSERT_TRUE(server.WaitForLog(https_line));
  Handshake again = TLSHandshake(https_port, TLS1_2_VERSION, 0);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.leaf_der, leafDER(second));
  EXPECT_NE(again.leaf_der, leafDER(first));
  expectCleanStop(server);

  // -no-tls: plain HTTP only, said so in the log, the stored settings untouched.
  ASSERT_TRUE(server.StartAndWait({"-config", server.ConfigPath(), "-no-tls"}));
  EXPECT_EQ(server.WaitForLog("-no-tls given"),
            "quillfern-server: -no-tls given, serving plain HTTP on 127.0.0.1:" +
                std::to_string(server.Port()) + "; the HTTPS settings are untouched");
  EXPECT_FALSE(server.WaitForLog("listening for HTTPS", 0ms));
  EXPECT_EQ(client.Get(server.BaseURL() + "/e2e/unrouted")->status, 404);  // not redirected
  EXPECT_FALSE(TLSHandshake(https_port, TLS1_2_VERSION, 0).ok);
  expectCleanStop(server);
  ASSERT_TRUE(server.StartAndWait());
  EXPECT_TRUE(server.WaitForLog(https_line));
  expectCleanStop(server);
}

TEST(Server, AnExpiredStoredCertificateIsNotServed) {
  ServerProcess server;
  server.WriteConfig();
  ASSERT_TRUE(server.StartAndWait());
  expectCleanStop(server);
  const int https_port = FreePort();
  storeCertificate(
      server,
      selfSigned(std::chrono::system_clock::now() - std::chrono::hours(72), std::chrono::hours(24)),
      https_port);
  ASSERT_TRUE(server.StartAndWait());
  EXPECT_EQ(server.WaitForLog("cannot be served with"),
            "quillfern-server: the stored certificate cannot be served with, so HTTPS is off and "
            "this is plain HTTP on 127.0.0.1:" +
                std::to_string(server.Port()) + ". Fix it at /settings/tls.");
  std::optional<std::string> finding =
      server.WaitForLog("quillfern-server:   this certificate expired on ");
  EXPECT_TRUE(finding) << server.Log();
  EXPECT_FALSE(server.WaitForLog("listening for HTTPS", 0ms));
  HTTPClient client;
  EXPECT_EQ(client.Get(server.BaseURL() + "/e2e/unrouted")->status, 404);  // no redirect
  expectCleanStop(server);
}

TEST(Server, AStoredKeyThatCannotBeOpenedIsNotServed) {
  ServerProcess server;
  server.WriteConfig();
  ASSERT_TRUE(server.StartAndWait());
  expectCleanStop(server);
  storeCertificate(server, selfSigned(), FreePort());
  // The database restored without its key file: a new key cannot open the stored private key.
  WriteFile(server.DataDir() + "/secret.key", std::string(64, 'a') + "\n", 0600);
  ASSERT_TRUE(server.StartAndWait());
  EXPECT_TRUE(server.WaitForLog(
      "quillfern-server: HTTPS is switched on but there is no usable certificate and key, so "
      "this is plain HTTP. If the database was restored without its secret key file, the stored "
      "key cannot be read and a new certificate has to be uploaded at /settings/tls.",
      0ms))
      << server.Log();
  EXPECT_FALSE(server.WaitForLog("listening for HTTPS", 0ms));
  expectCleanStop(server);
}

TEST(Server, AFailingHTTPSListenerLeavesPlainHTTP) {
  ServerProcess holder, server;
  holder.WriteConfig();
  ASSERT_TRUE(holder.StartAndWait());  // holds the port the HTTPS listener is told to use
  server.WriteConfig();
  ASSERT_TRUE(server.StartAndWait());
  expectCleanStop(server);
  storeCertificate(server, selfSigned(), holder.Port());
  ASSERT_TRUE(server.StartAndWait());
  std::optional<std::string> failed =
      server.WaitForLog("quillfern-server: HTTPS listener stopped: ", 0ms);
  ASSERT_TRUE(failed) << server.Log();
  EXPECT_NE(failed->find("127.0.0.1:" + std::to_string(holder.Port())), std::string::npos)
      << *failed;
  EXPECT_FALSE(server.WaitForLog("CAP_NET_BIND_SERVICE", 0ms));  // not a permission denial
  // Plain HTTP goes on; the redirect policy stands, and the HTTPS settings pages stay reachable.
  HTTPClient client;
  EXPECT_EQ(client.Get(server.BaseURL() + "/settings/tls-e2e-unrouted")->status, 404);
  EXPECT_EQ(client.Get(server.BaseURL() + "/e2e/unrouted")->status, 307);
  expectCleanStop(server);
  expectCleanStop(holder);
}

TEST(Server, FlagsAndWarnings) {
  ServerProcess server;
  server.WriteConfig("admin_password= Changeme \n", 0644);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-config", server.ConfigPath()},
        {"--config=" + server.ConfigPath(), "-no-tls"},
        {"-no-tls", "-config", server.ConfigPath(), "rest", "-x"}}) {
    ASSERT_TRUE(server.StartAndWait(args)) << args[0];
    std::vector<std::string> m = server.Messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "quillfern-server: " + server.ConfigPath() +
                        " is mode 0644 \u2014 readable by any user on this machine, and it holds "
                        "admin_password in plaintext. chmod 640 " +
                        server.ConfigPath());
    EXPECT_TRUE(m[1].starts_with("quillfern-server: admin_password is a well-known default"))
        << m[1];
    expectCleanStop(server);
  }
}

TEST(Server, StartUpFailures) {
  // Each case arranges the data directory, then the start ends with status 1 and a last message
  // that begins with want.
  struct {
    const char* name;
    std::string extra;
    std::function<void(const ServerProcess&)> arrange;
    std::string want;
  } cases[] = {
      {"proxies", "trusted_proxies=10.0.0.0/8, proxy.local\n", nullptr,
       "quillfern-server: trusted_proxies: \"proxy.local\" is neither an address nor a CIDR "
       "block"},
      {"key file", "",
       [](const ServerProcess& s) {
         std::filesystem::create_directories(s.DataDir() + "/secret.key");
       },
       "quillfern-server: secret key: "},
      {"store", "",
       [](const ServerProcess& s) {
         std::filesystem::create_directories(s.DataDir() + "/fleet.db");
       },
       "quillfern-server: store init: create schema_migration: "},
  };
  for (const auto& c : cases) {
    ServerProcess server;
    server.WriteConfig(c.extra);
    if (c.arrange) c.arrange(server);
    ASSERT_TRUE(server.Start()) << c.name;
    EXPECT_EQ(server.Wait(), 1) << c.name;
    std::vector<std::string> m = server.Messages();
    ASSERT_FALSE(m.empty()) << c.name;
    EXPECT_TRUE(m.back().starts_with(c.want)) << c.name << "\n" << server.Log();
  }
  // The plain port taken by another process: the failure follows the "listening" line.
  ServerProcess first, second;
  first.WriteConfig();
  ASSERT_TRUE(first.StartAndWait());
  WriteFile(second.ConfigPath(), "listen=127.0.0.1:" + std::to_string(first.Port()) +
                                     "\ndata_dir=" + second.DataDir() + "\n");
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Wait(), 1);
  std::vector<std::string> m = second.Messages();
  ASSERT_GE(m.size(), 2u) << second.Log();
  const std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  EXPECT_EQ(m[m.size() - 2], "quillfern-server: listening on " + addr) << second.Log();
  EXPECT_TRUE(m.back().starts_with("quillfern-server: listen tcp " + addr + ": bind: "))
      << second.Log();
  expectCleanStop(first);
}

// HTTPS settings that cannot be read: the reads are retried for five seconds, then the start
// ends with the four-line message; with -no-tls the server comes up on plain HTTP.
TEST(Server, UnreadableHTTPSSettings) {
  ServerProcess server;
  server.WriteConfig();
  withStore(server, [](store::Store&) {});  // the schema, then the settings table goes
  {
    sqlite::Conn db = sideConn(server.DataDir() + "/fleet.db");
    ASSERT_TRUE(
        db.ExecScript("ALTER TABLE setting RENAME TO setting_gone; "
                      "CREATE VIEW setting AS SELECT key, value FROM nowhere;"));
  }
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
  std::vector<std::string> m = server.Messages();
  ASSERT_GE(m.size(), 4u) << server.Log();
  EXPECT_TRUE(
      m[m.size() - 4].starts_with("quillfern-server: could not read the HTTPS settings after 5s: "))
      << server.Log();
  EXPECT_EQ(m[m.size() - 3],
            "        Refusing to start rather than silently serving plain HTTP: this says "
            "nothing about whether");
  EXPECT_EQ(m[m.size() - 2],
            "        HTTPS is switched on, and guessing wrong means an unencrypted dashboard.");
  EXPECT_EQ(m[m.size() - 1], "        To come up on plain HTTP deliberately, start with -no-tls.");

  ASSERT_TRUE(server.StartAndWait({"-config", server.ConfigPath(), "-no-tls"})) << server.Log();
  Result<HTTPResponse> r = HTTPClient().Get(server.BaseURL() + "/login");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(r->status, 500);
  expectCleanStop(server);
}

TEST(Server, TrustedProxiesThatMatchNothing) {
  ServerProcess server;
  server.WriteConfig("trusted_proxies= , ,\n");
  ASSERT_TRUE(server.StartAndWait());
  EXPECT_TRUE(
      server.WaitForLog("quillfern-server: trusted_proxies is set but matched no networks; "
                        "X-Forwarded-For will be ignored",
                        0ms));
  expectCleanStop(server);
}

TEST(Server, SecondSignalDuringShutdown) {
  ServerProcess server;
  server.WriteConfig();
  ASSERT_TRUE(server.StartAndWait());
  ASSERT_TRUE(server.Signal(SIGINT));
  (void)server.Signal(SIGINT);  // not acted on: shutdown runs once, to its end
  EXPECT_EQ(server.Wait(), 0) << server.Log();
  EXPECT_TRUE(server.WaitForLog("quillfern-server: stopped"));
}

}  // namespace
}  // namespace quillfern::e2e
