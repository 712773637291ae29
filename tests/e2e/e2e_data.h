// Arranging a data directory before the real binary starts on it (accounts, sessions, tokens,
// settings, the HTTPS certificate), and reading what it stored: fleet.db and the raw partition
// files, opened on a side connection while the server runs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <time.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/auth/accounts.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/model/account.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "internal/server/tlsconf/inspect.h"
#include "tests/e2e/fixture.h"

namespace quillfern::e2e {

// Opens the Store on the server's data directory (with the secret box of its key file, so
// secret settings can be stored), runs fn and closes it again. The server must not be running.
inline void withStore(const ServerProcess& server, const std::function<void(store::Store&)>& fn) {
  store::OpenOptions o;
  o.dir = server.DataDir();
  o.log = [](std::string_view) {};
  Result<std::unique_ptr<store::Store>> s = store::Store::Open(o);
  ASSERT_TRUE(s) << s.error().text();
  Result<secret::Box> box = secret::LoadOrCreate(server.DataDir() + "/secret.key");
  ASSERT_TRUE(box) << box.error().text();
  (*s)->SetSecretBox(&*box);
  fn(**s);
  ASSERT_TRUE((*s)->Close());
}

// Stores a certificate and key for 127.0.0.1 in the data directory's settings, the key sealed
// with the secret key file the server will load, and HTTPS on at https_port, as the HTTPS
// settings page does.
inline void storeCertificate(const ServerProcess& server, const tlsconf::PEMPair& pem,
                             int https_port, bool hsts = false) {
  withStore(server, [&](store::Store& s) {
    store::StoredSettings settings(s);
    ASSERT_TRUE(settings.SaveTLSMaterial(pem.certificate_pem, pem.private_key_pem));
    ASSERT_TRUE(settings.SaveSetting("tls_enabled", "1"));
    ASSERT_TRUE(settings.SaveSetting("tls_listen", "127.0.0.1:" + std::to_string(https_port)));
    ASSERT_TRUE(settings.SaveSetting("tls_hsts", hsts ? "1" : "0"));
  });
}

inline tlsconf::PEMPair selfSigned(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    std::chrono::hours validity = std::chrono::hours(48)) {
  Result<tlsconf::PEMPair> pem = tlsconf::SelfSigned("127.0.0.1", validity, now);
  EXPECT_TRUE(pem);
  return *pem;
}

// The DER bytes of the leaf certificate of pem, as a handshake presents it.
inline std::string leafDER(const tlsconf::PEMPair& pem) {
  tlsconf::Inspection in = tlsconf::Inspect(pem.certificate_pem, pem.private_key_pem, "",
                                            std::chrono::system_clock::now());
  unsigned char* der = nullptr;
  int n = i2d_X509(in.Certificate()->leaf(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A directory account (no password to hash) with a session of a day; returns the session
// token for the cookie.
inline std::string makeAccount(store::Store& s, std::string name, std::string role,
                               int64_t* id = nullptr) {
  model::User u;
  u.username = std::move(name);
  u.provider = "ldap";
  u.role = std::move(role);
  u.enabled = true;
  Status made = auth::CreateUser(s, u, "");
  EXPECT_TRUE(made) << made.error().text();
  if (id != nullptr) *id = u.id;
  Result<model::NewSession> session =
      auth::CreateSession(s, u.id, "e2e", "127.0.0.1", std::chrono::hours(24));
  EXPECT_TRUE(session);
  return session ? session->token : "";
}

// A read-write side connection on a database file of the running server.
inline sqlite::Conn sideConn(const std::string& path) {
  Result<sqlite::Conn> c = sqlite::Conn::Open(path);
  EXPECT_TRUE(c) << path << ": " << (c ? "" : c.error().text());
  if (!c) std::abort();
  return std::move(*c);
}

inline boost::json::value parseJSON(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  EXPECT_FALSE(ec) << body;
  return v;
}

// The text at key of a JSON object answer ("" when absent or not text).
inline std::string jsonText(const HTTPResponse& r, std::string_view key) {
  boost::json::value v = parseJSON(r.body);
  const boost::json::value* f = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return f != nullptr && f->is_string() ? std::string(f->as_string()) : "";
}

// A browser form post to the server's path with the session cookie; a failed transfer fails
// the test and answers the empty response.
inline HTTPResponse sessionForm(HTTPClient& client, const ServerProcess& server,
                                std::string_view path, std::string body,
                                const std::string& session) {
  Result<HTTPResponse> r = client.Post(server.BaseURL() + std::string(path), std::move(body),
                                       {{"Content-Type", "application/x-www-form-urlencoded"},
                                        {"Cookie", "quillfern_session=" + session}});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : HTTPResponse{};
}

inline const HeaderList kJSON = {{"Content-Type", "application/json"}};

// A request to the server's path with the session cookie and the given headers; a failed
// transfer fails the test and answers the empty response.
inline HTTPResponse sessionCall(HTTPClient& client, const ServerProcess& server, std::string method,
                                std::string_view path, std::string body, const std::string& session,
                                HeaderList headers = kJSON) {
  HTTPRequest req;
  req.method = std::move(method);
  req.url = server.BaseURL() + std::string(path);
  req.headers = std::move(headers);
  req.headers.emplace_back("Cookie", "quillfern_session=" + session);
  req.body = std::move(body);
  Result<HTTPResponse> r = client.Do(req);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : HTTPResponse{};
}

// kJSON with more headers.
inline HeaderList jsonWith(HeaderList more) {
  HeaderList h = kJSON;
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

// A call of the server's JSON API with the console credential over Basic; a body goes as JSON.
inline HTTPResponse consoleCall(HTTPClient& client, const ServerProcess& server,
                                std::string_view user, std::string_view pass, std::string method,
                                std::string_view path, std::string body = "") {
  HTTPRequest req;
  req.method = std::move(method);
  req.url = server.BaseURL() + std::string(path);
  req.headers = {{"Authorization",
                  "Basic " + encoding::Base64Encode(std::string(user) + ":" + std::string(pass))}};
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  Result<HTTPResponse> r = client.Do(req);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : HTTPResponse{};
}

// ---- agent snapshots ----

inline int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The UTC time of ms in strftime's format.
inline std::string utc(int64_t ms, const char* format) {
  time_t sec = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&sec, &t);
  char buf[64];
  strftime(buf, sizeof buf, format, &t);
  return buf;
}

// RFC 3339 in UTC with milliseconds.
inline std::string rfc3339(int64_t ms) {
  return utc(ms, "%Y-%m-%dT%H:%M:%S.") + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// The UTC day of ms, as the raw partition files are named.
inline std::string partitionDay(int64_t ms) { return utc(ms, "%Y-%m-%d"); }

// A realistic snapshot taken at ms; cpu is its CPU figure and interval_sec the push interval
// the agent announces.
inline std::string snapshotAt(int64_t ms, double cpu = 37.5, int interval_sec = 10) {
  return R"({"hostname":"whatever","timestamp":")" + rfc3339(ms) +
         R"(","meta":{"os":"Debian GNU/Linux 12","kernel":"6.1.0","ip_address":"10.0.0.5",)"
         R"("agent_version":"1.4.0","interval_sec":)" +
         std::to_string(interval_sec) +
         "},"
         R"("cpu":{"usage_pct":)" +
         std::to_string(cpu) +
         R"(,"cores_pct":[30,45]},)"
         R"("memory":{"total_bytes":8589934592,"used_bytes":4294967296,"free_bytes":1073741824,)"
         R"("buffers_bytes":0,"cached_bytes":0,"available_bytes":4294967296,)"
         R"("swap_total_bytes":0,"swap_used_bytes":0},)"
         R"("disks":[{"mount":"/","device":"sda1","fstype":"ext4","total_bytes":100000000000,)"
         R"("used_bytes":40000000000,"free_bytes":60000000000,"usage_pct":40}],)"
         R"("network":[{"interface":"eth0","rx_bytes_per_sec":1000,"tx_bytes_per_sec":500}],)"
         R"("load":{"one":0.5,"five":0.4,"fifteen":0.3},"uptime_sec":86400,)"
         R"("processes":[{"pid":1,"name":"init","state":"S","cpu_pct":0.1,"mem_bytes":1048576}]})";
}

}  // namespace quillfern::e2e
