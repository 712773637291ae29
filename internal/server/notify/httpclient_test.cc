/*
 * Sends requests through the HTTP client to servers on the loopback interface and checks what
 * comes back, either the status, reason and body of an answer or the text of an error. Two kinds
 * of server take part: Receiver runs a handler, with TLS when asked, and WireReceiver writes fixed
 * bytes, for answers whose exact form on the wire matters. Most tests go through the shared client
 * that httpClient returns; those that need a time limit or roots of their own make a client. Error
 * texts are checked closely because they must name scheme, host and port but leak nothing of the
 * path or query.
 */
#include "internal/server/notify/httpclient.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "internal/server/notify/receiver_testing.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;

using testing::Receiver;

// Starts a receiver for h, with a self-signed certificate when tls is set. A failed start aborts
// the whole test program: there is no receiver to return, and an ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<Receiver> receiver(http::Handler h, bool tls = false) {
  Receiver::Options o;
  if (tls) {
    auto cert = testing::SelfSigned();
    EXPECT_TRUE(cert) << (cert ? "" : cert.error().text());
    o.certificate = *cert;
  }
  auto rx = Receiver::Start(std::move(h), o);
  EXPECT_TRUE(rx) << (rx ? "" : rx.error().text());
  if (!rx) std::abort();
  return std::move(*rx);
}

// Posts through the shared client, verifying or not. The method is left at the default of
// HTTPRequest, which is why the tests expect POST in echoed bodies and in error texts. The empty
// stop token given to withTimeout can never ask for a stop, so only time can end the request.
quillfern::Result<HTTPResponse> post(bool insecure, std::string url, std::string body = "{}") {
  auto ctx = withTimeout({});
  HTTPRequest req;
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return httpClient(insecure).Do(*ctx, req);
}

TEST(HTTPClient, AnswersAndReusesConnections) {
  auto rx = receiver([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(r.path == "/gone" ? 410 : 202);
    (void)w.Write("got " + std::string(r.method));
  });
  // All requests run one after another, each finished before the next begins, so a single
  // connection can carry them all.
  for (int i = 0; i < 5; ++i) {
    quillfern::Result<HTTPResponse> res = post(false, rx->URL("http", "/hook"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(res->reason, "Accepted");
    EXPECT_EQ(res->body, "got POST");
  }
  quillfern::Result<HTTPResponse> gone = post(false, rx->URL("http", "/gone"));
  ASSERT_TRUE(gone);  // any status is an answer
  EXPECT_EQ(gone->status, 410);
  // Five posts to /hook and one to /gone are six requests. A count of 1 shows that they shared one
  // connection, although post() asks httpClient for the client anew each time, and that a 410 did
  // not end the reuse.
  EXPECT_EQ(rx->Connections(), 1u);
}

// Both clients call the same receiver, so the certificate is the only thing that can make their
// results differ.
TEST(HTTPClient, SelfSignedRefusedByTheVerifyingClientOnly) {
  auto rx = receiver([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, true);
  quillfern::Result<HTTPResponse> refused = post(false, rx->URL("https", "/hook/SECRET?token=abc"));
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().text();
  // URL with an empty path gives just scheme, host and port. The ": " after it proves that the
  // address in the error stops there, before the path and the query.
  EXPECT_TRUE(text.starts_with("POST " + rx->URL("https", "") + ": ")) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;

  quillfern::Result<HTTPResponse> reached = post(true, rx->URL("https", "/hook"));
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_EQ(reached->status, 204);
}

TEST(HTTPClient, RedirectsPassTheGuard) {
  auto rx = receiver([](http::ResponseWriter& w, http::Request& r) {
    // A 307 tells the client to repeat the request at the new place with the same method and body.
    if (r.path == "/moved") return http::Redirect(w, r, "/here", 307);
    if (r.path == "/metadata") {
      return http::Redirect(w, r, "http://169.254.169.254/latest/SECRET?token=abc", 302);
    }
    (void)w.Write("arrived at " + r.path);
  });
  quillfern::Result<HTTPResponse> followed = post(false, rx->URL("http", "/moved"));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived at /here");

  // The first hop goes to loopback and is answered, so the refusal can only come from the second.
  // This shows that a redirect target is checked as well, not just the URL the caller gave. The
  // expected text names port 80, which the Location leaves out, because that is the default for
  // http.
  quillfern::Result<HTTPResponse> refused = post(false, rx->URL("http", "/metadata"));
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
    // The receiver ends with this block, before the post below, and leaves its port closed. The
    // url is declared outside so that it survives.
    auto rx = receiver([](http::ResponseWriter&, http::Request&) {});
    url = rx->URL("http", "/services/T000/B000/XXXXSECRET?key=abc");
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
  // The stop is requested before the context is made, so Do gets one that is already cancelled.
  // The exact error text then tells a cancelled request from a failed connection.
  stop.request_stop();
  auto ctx = withTimeout(stop.get_token());
  HTTPRequest req;
  req.url = "http://127.0.0.1:9/hook";
  quillfern::Result<HTTPResponse> res = httpClient(false).Do(*ctx, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "POST http://127.0.0.1:9: context canceled");
}

// A receiver that speaks raw bytes: it reads each request's head and writes reply exactly as
// given; with an empty reply it never answers. One connection at a time.
class WireReceiver {
 public:
  explicit WireReceiver(std::string reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero from the initialiser, which lets the kernel pick a free one; getsockname
    // reads the choice back after the bind.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens and every member exists, including conns_,
    // which is declared after the thread. A client may connect as soon as the constructor returns,
    // since the kernel queues connections until accept4 takes them.
    thread_ = std::thread([this] { serve(); });
  }
  ~WireReceiver() {
    ::shutdown(listen_, SHUT_RDWR);  // ends the accept
    // The join must come before the closes. conns_ has no lock, and serve() may append to it until
    // its accept fails; closing listen_ earlier could also let its number be reused under a
    // running accept4.
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

 private:
  // Answers at most one request per connection: after the reply it goes back to accept4 and does
  // not read that connection again, though it stays open.
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.push_back(fd);
      std::string in;
      std::array<char, 4096> buf{};
      // The head ends at the first empty line, which may arrive split over several reads, so the
      // search runs over all bytes collected so far. End of stream or a read error also ends the
      // loop.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        in.append(buf.data(), static_cast<size_t>(n));
      }
      // With an empty reply the connection stays open and silent, so the client has to end the
      // wait itself.
      if (!reply_.empty()) {
        EXPECT_EQ(::write(fd, reply_.data(), reply_.size()), static_cast<ssize_t>(reply_.size()));
      }
    }
  }

  std::string reply_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<int> conns_;  // kept open until the end, so the client sees no reset
};

// The second case has a space after the code but no phrase, and counts as having no reason too.
// "Gone Fishing" shows that a phrase the server does send wins over the standard one for 404.
TEST(HTTPClient, StatusLineWithoutAReasonGetsTheStandardOne) {
  struct {
    const char* status_line;
    int want_status;
    const char* want_reason;
  } cases[] = {
      {"HTTP/1.1 429", 429, "Too Many Requests"},
      {"HTTP/1.1 503 ", 503, "Service Unavailable"},
      {"HTTP/1.1 404 Gone Fishing", 404, "Gone Fishing"},
      {"HTTP/1.1 299", 299, ""},  // no standard phrase either
  };
  for (const auto& c : cases) {
    // A new receiver for each case, because one WireReceiver gives the same reply to every
    // request.
    WireReceiver rx(std::string(c.status_line) + "\r\nContent-Length: 4\r\n\r\nbusy");
    quillfern::Result<HTTPResponse> res = post(false, rx.url("/hook"));
    ASSERT_TRUE(res) << c.status_line << ": " << res.error().text();
    EXPECT_EQ(res->status, c.want_status) << c.status_line;
    EXPECT_EQ(res->reason, c.want_reason) << c.status_line;
    EXPECT_EQ(res->body, "busy");
  }
  // With an empty reason, statusLine must also drop the separating space: "299", not "299 ".
  HTTPResponse answer;
  answer.status = 429;
  answer.reason = "Too Many Requests";
  EXPECT_EQ(statusLine(answer), "429 Too Many Requests");
  answer.status = 299;
  answer.reason = "";
  EXPECT_EQ(statusLine(answer), "299");
}

// The receiver accepts and reads the request, so the time that runs out here is spent waiting for
// an answer, not connecting.
TEST(HTTPClient, GivesUpAfterItsRequestLimitWhateverTheContextAllows) {
  WireReceiver rx("");  // takes the request and never answers
  // The shared clients' limit is kSendTimeout; a client of its own with a shorter one shows
  // that the limit, not the context's longer deadline, ends the request.
  std::unique_ptr<HTTPClient> client = HTTPClient::Make(false, 200ms);
  auto ctx = withTimeout({}, std::chrono::steady_clock::now() + 30s);
  HTTPRequest req;
  req.url = rx.url("/hook/SECRET");
  quillfern::Result<HTTPResponse> res = client->Do(*ctx, req);
  ASSERT_FALSE(res);
  const std::string& text = res.error().text();
  EXPECT_TRUE(text.starts_with("POST " + rx.url("") + ": ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(HTTPClient, HeadIsAnsweredWithoutWaitingForABody) {
  // The head promises four bytes that never follow. A client that waited for them would run into
  // its 5 s limit and fail, so a success shows that the length is not acted on for HEAD.
  WireReceiver rx("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
  std::unique_ptr<HTTPClient> client = HTTPClient::Make(false, 5s);
  auto ctx = withTimeout({});
  HTTPRequest req;
  req.method = "HEAD";
  req.url = rx.url("/hook");
  req.body = "{}";
  quillfern::Result<HTTPResponse> res = client->Do(*ctx, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

// The handler sends 100,000 bytes and the caller gets the first 2048. Passing the limit cuts the
// body short but is not an error.
TEST(HTTPClient, BodyReadUpToItsLimit) {
  auto rx = receiver([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(std::string(100'000, 'x'));
  });
  auto ctx = withTimeout({});
  HTTPRequest req;
  req.url = rx->URL("http", "/big");
  req.body_limit = 2048;
  quillfern::Result<HTTPResponse> res = httpClient(false).Do(*ctx, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 2048u);
}

// A line break inside a value would end the header line, so "a\r\nX-Injected: 1" would add a
// header of its own. A space or colon inside a name would make the line read differently from what
// the caller meant.
TEST(HTTPClient, RefusesHeadersThatWouldSplitTheRequest) {
  auto rx = receiver([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"X-Token", "a\r\nX-Injected: 1", "invalid header field value for \"X-Token\""},
      {"X-Token", "a\nb", "invalid header field value for \"X-Token\""},
      {"X Token", "a", "invalid header field name \"X Token\""},
      {"X-Token:", "a", "invalid header field name \"X-Token:\""},
  };
  for (const auto& c : cases) {
    auto ctx = withTimeout({});
    HTTPRequest req;
    req.url = rx->URL("http", "/hook");
    req.headers = {{c.name, c.value}};
    quillfern::Result<HTTPResponse> res = httpClient(false).Do(*ctx, req);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().text(), "POST " + rx->URL("http", "") + ": " + c.want);
  }
  EXPECT_EQ(rx->Count(), 0u);  // nothing went out
}

// The environment variable name, its value before the test, and its value restored after.
class ScopedEnv {
 public:
  // Copies the old value first, because the pointer from getenv may not survive the change made
  // next. A value of nullopt removes the variable, which is not the same as setting it to an empty
  // string. Only the pointer to name is kept, so name must outlive this object.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HTTPClient, VerifyingClientTrustsTheRootsTheEnvironmentNames) {
  quillfern::Result<testing::TestPKI> pki = testing::MakeTestPKI();
  ASSERT_TRUE(pki) << pki.error().text();
  Receiver::Options o;
  o.certificate = pki->leaf;
  auto rx = Receiver::Start([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }, o);
  ASSERT_TRUE(rx) << rx.error().text();

  // The CA as a file, and in a directory under its subject hash as OpenSSL looks it up there.
  char tmpl[] = "/tmp/qf-roots-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  const std::string file = (root / "ca.pem").string();
  const std::filesystem::path dir = root / "certs";
  std::filesystem::create_directory(dir);
  {
    BIO* b = BIO_new_mem_buf(pki->ca_pem.data(), static_cast<int>(pki->ca_pem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    ASSERT_NE(ca, nullptr);
    // OpenSSL finds a certificate in a directory by file name: the subject hash as eight hex
    // digits, then a running number that starts at 0. A hash of 0x1a2b gives "00001a2b.0".
    const std::string hashed = fmt::format("{:08x}.0", X509_subject_name_hash(ca));
    X509_free(ca);
    BIO_free(b);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before a client reads them.
    std::ofstream(file) << pki->ca_pem;
    std::ofstream(dir / hashed) << pki->ca_pem;
  }
  // Naming a path that does not exist differs from unsetting the variable: an unset one makes
  // OpenSSL fall back to its built-in location.
  const std::string missing = (root / "missing").string();
  struct {
    std::optional<std::string> cert_file;  // nullopt: unset
    std::optional<std::string> cert_dir;
    bool reached;
  } cases[] = {
      {file, missing, true},
      {missing, dir.string(), true},
      {missing, missing, false},
      {std::nullopt, std::nullopt, false},  // the system's own roots do not know our CA
  };
  for (const auto& c : cases) {
    // Both variables are set before the client is made and stay set until Do has returned, so the
    // roots may be read at either point. They are restored at the end of each round.
    ScopedEnv env_file(X509_get_default_cert_file_env(), c.cert_file);
    ScopedEnv env_dir(X509_get_default_cert_dir_env(), c.cert_dir);
    std::unique_ptr<HTTPClient> client = HTTPClient::Make(false);
    auto ctx = withTimeout({});
    HTTPRequest req;
    req.url = (*rx)->URL("https", "/hook");
    quillfern::Result<HTTPResponse> res = client->Do(*ctx, req);
    // Not an ASSERT, which would leave the function, skip the other cases and leave the temporary
    // directory behind.
    EXPECT_EQ(res.has_value(), c.reached)
        << c.cert_file.value_or("(unset)") << " " << c.cert_dir.value_or("(unset)") << ": "
        << (res ? "" : res.error().text());
    if (res) {
      EXPECT_EQ(res->status, 204);
    }
  }
  std::filesystem::remove_all(root);
}

// Exactly 200 bytes pass unchanged. A first line of 300 is cut to 200 and the ellipsis is added on
// top, so the result is longer than 200 bytes.
TEST(HTTPClient, FirstLine) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "no message"},
      {"no_service", "no_service"},
      {"first\nsecond", "first"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(300, 'b') + "\nmore", std::string(200, 'b') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillfern::notify
