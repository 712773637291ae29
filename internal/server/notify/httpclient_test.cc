#include "internal/server/notify/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/server/tlsconf/inspect.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;

// A receiver of our own on 127.0.0.1 (plain, or HTTPS with a self-signed certificate) that
// remembers the peer address of every request, so a test can count connections.
class Receiver {
 public:
  explicit Receiver(http::Handler h, bool tls = false) {
    http::ServerOptions o;
    o.io_threads = 1;
    o.min_workers = 1;
    o.max_workers = 4;
    if (tls) {
      quillfern::Result<tlsconf::PEMPair> pem =
          tlsconf::SelfSigned("127.0.0.1", 24h, std::chrono::system_clock::now());
      EXPECT_TRUE(pem);
      auto cert = http::Certificate::FromPEM(pem->certificate_pem, pem->private_key_pem);
      EXPECT_TRUE(cert) << (cert ? "" : cert.error().text());
      o.certificate = [c = *cert] { return c; };
    }
    auto s = http::Server::Listen(
        "127.0.0.1:0",
        [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard lock(mu_);
            peers_.insert(r.remote_addr);
          }
          h(w, r);
        },
        std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Receiver() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    thread_.join();
  }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://" + server_->Addr() + std::string(path);
  }
  size_t connections() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> peers_;  // guarded by mu_
};

quillfern::Result<HTTPResponse> post(bool insecure, std::string url, std::string body = "{}") {
  auto ctx = withTimeout({});
  HTTPRequest req;
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return httpClient(insecure).Do(*ctx, req);
}

TEST(HTTPClient, AnswersAndReusesConnections) {
  Receiver rx([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(r.path == "/gone" ? 410 : 202);
    (void)w.Write("got " + std::string(r.method));
  });
  for (int i = 0; i < 5; ++i) {
    quillfern::Result<HTTPResponse> res = post(false, rx.url("http", "/hook"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(res->reason, "Accepted");
    EXPECT_EQ(res->body, "got POST");
  }
  quillfern::Result<HTTPResponse> gone = post(false, rx.url("http", "/gone"));
  ASSERT_TRUE(gone);  // any status is an answer
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(rx.connections(), 1u);
}

TEST(HTTPClient, SelfSignedRefusedByTheVerifyingClientOnly) {
  Receiver rx([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, true);
  quillfern::Result<HTTPResponse> refused = post(false, rx.url("https", "/hook/SECRET?token=abc"));
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().text();
  EXPECT_TRUE(text.starts_with("POST " + rx.url("https", "") + ": ")) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;

  quillfern::Result<HTTPResponse> reached = post(true, rx.url("https", "/hook"));
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(reached->status, 204);
}

TEST(HTTPClient, RedirectsPassTheGuard) {
  Receiver rx([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/moved") return http::Redirect(w, r, "/here", 307);
    if (r.path == "/metadata") {
      return http::Redirect(w, r, "http://169.254.169.254/latest/SECRET?token=abc", 302);
    }
    (void)w.Write("arrived at " + r.path);
  });
  quillfern::Result<HTTPResponse> followed = post(false, rx.url("http", "/moved"));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived at /here");

  quillfern::Result<HTTPResponse> refused = post(false, rx.url("http", "/metadata"));
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().text();
  EXPECT_TRUE(
      text.starts_with("POST http://169.254.169.254:80: refused to connect to "
                       "169.254.169.254: link-local addresses are not monitored"))
      << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(HTTPClient, NoServerErrorShowsOnlySchemeHostAndPort) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    Receiver rx([](http::ResponseWriter&, http::Request&) {});
    url = rx.url("http", "/services/T000/B000/XXXXSECRET?key=abc");
  }
  quillfern::Result<HTTPResponse> res = post(false, url);
  ASSERT_FALSE(res);
  const std::string& text = res.error().text();
  EXPECT_TRUE(text.starts_with("POST http://127.0.0.1:")) << text;
  EXPECT_EQ(text.find("/services"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("key="), std::string::npos) << text;
}

TEST(HTTPClient, CancelledContextSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto ctx = withTimeout(stop.get_token());
  HTTPRequest req;
  req.url = "http://127.0.0.1:9/hook";
  quillfern::Result<HTTPResponse> res = httpClient(false).Do(*ctx, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "POST http://127.0.0.1:9: context canceled");
}

}  // namespace
}  // namespace quillfern::notify
