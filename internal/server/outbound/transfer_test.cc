#include "internal/server/outbound/transfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/http/server.h"

namespace quillfern::outbound {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// An HTTP server on 127.0.0.1 and a free port that answers with the handler.
class Server {
 public:
  explicit Server(http::Handler handler) {
    http::ServerOptions o;
    o.io_threads = 1;
    o.min_workers = 1;
    o.max_workers = 4;
    // Port 0 has the system pick a free port, so parallel runs do not collide; URL takes the real
    // one from Addr.
    auto s = http::Server::Listen("127.0.0.1:0", std::move(handler), std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server_ = std::move(*s);
    thread_ = std::jthread([this] { (void)server_->Serve(); });
  }
  // Runs before the members go: the join of thread_ can finish only once Serve has returned.
  ~Server() { (void)server_->Shutdown(Steady::now() + 5s); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // path must begin with a slash, as it is appended straight to host:port.
  std::string URL(std::string_view path) const {
    return "http://" + server_->Addr() + std::string(path);
  }

 private:
  // Declared before thread_ and so destroyed after it; the thread is joined while the server it
  // runs still exists.
  std::unique_ptr<http::Server> server_;
  std::jthread thread_;
};

Options basic(std::string url) {
  Options o;
  o.url = std::move(url);
  // Transfer needs a timeout above 0. Ten seconds is far beyond the slowest handler here, which
  // sleeps for one, so it ends only a hung case.
  o.timeout = 10s;
  o.verify = Verify::kOff;
  return o;
}

TEST(Transfer, BodyCaps) {
  Server srv([](http::ResponseWriter& w, http::Request&) { (void)w.Write("0123456789"); });
  // Traced against the ten bytes served: 4 kept and 6 drained reach the end with nothing cut,
  // while 4 and 5 allow nine and the tenth byte ends the transfer. A keep of 0 counts as reached
  // with nothing stored; SIZE_MAX is not reached at all.
  struct {
    const char* name;
    size_t keep;
    size_t drain;
    bool end_when_kept;
    std::string want_body;
    bool want_kept;
    bool want_capped;
  } cases[] = {
      {"no cap", SIZE_MAX, 0, false, "0123456789", false, false},
      {"cap at the body's length is no cut", 10, 0, false, "0123456789", true, false},
      {"over the cap ends the transfer", 4, 0, false, "0123", true, true},
      {"the rest drained", 4, 6, false, "0123", true, false},
      {"one byte past the drain", 4, 5, false, "0123", true, true},
      {"ends once kept", 4, 100, true, "0123", true, true},
      {"nothing kept", 0, 100, false, "", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Easy easy = NewEasy();
    ASSERT_TRUE(easy);
    Options o = basic(srv.URL("/"));
    o.keep = tc.keep;
    o.drain = tc.drain;
    o.end_when_kept = tc.end_when_kept;
    Transfer t(easy.get(), std::move(o));
    int kept_calls = 0;
    t.OnKept([&] { ++kept_calls; });
    const CURLcode rc = t.Perform();
    // A body cut at its cap gives an error code that Clean still counts as success, so rc is
    // compared on its own below.
    EXPECT_TRUE(t.Clean(rc)) << t.Message(rc);
    EXPECT_EQ(rc == CURLE_OK, !tc.want_capped);
    EXPECT_EQ(t.body(), tc.want_body);
    EXPECT_EQ(t.kept_all(), tc.want_kept);
    EXPECT_EQ(kept_calls, tc.want_kept ? 1 : 0);
    EXPECT_EQ(t.capped(), tc.want_capped);
    EXPECT_EQ(t.ResponseCode(), 200);
  }
}

TEST(Transfer, GuardRefusesABlockedAddressBeforeConnecting) {
  Easy easy = NewEasy();
  ASSERT_TRUE(easy);
  Options o = basic("http://169.254.169.254/latest/meta-data/");
  // Bounds the wait if the guard were to let the address through.
  o.timeout = 2s;
  Transfer t(easy.get(), std::move(o));
  const CURLcode rc = t.Perform();
  EXPECT_FALSE(t.Clean(rc));
  // The address is noted even though it is refused; the response code of 0 below shows that no
  // answer came.
  EXPECT_EQ(t.dialled(), "169.254.169.254:80");
  EXPECT_TRUE(t.refusal().starts_with("refused to connect to 169.254.169.254: link-local"))
      << t.refusal();
  EXPECT_EQ(t.ResponseCode(), 0);
}

TEST(Transfer, HeaderLinesAndStatus) {
  Server srv([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/old") {
      w.header().Set("Location", "/new");
      w.WriteHeader(302);
      return;
    }
    w.WriteHeader(418);
  });
  Easy easy = NewEasy();
  Transfer t(easy.get(), basic(srv.URL("/old")));
  std::vector<std::string> status_lines;
  t.OnHeader([&](std::string_view line) {
    // Twelve characters hold "HTTP/1.1 302" exactly, which leaves the reason phrase out of the
    // comparison.
    if (line.starts_with("HTTP/")) status_lines.emplace_back(line.substr(0, 12));
  });
  const CURLcode rc = t.Perform();
  ASSERT_EQ(rc, CURLE_OK) << t.Message(rc);
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 302", "HTTP/1.1 418"}));
  EXPECT_TRUE(t.header_done());
  // After a followed redirect the code and the URL are those of the last answer, though OnHeader
  // saw both.
  EXPECT_EQ(t.ResponseCode(), 418);
  EXPECT_TRUE(std::string_view(t.EffectiveURL()).ends_with("/new"));
}

TEST(Transfer, EndedEarly) {
  Server srv([](http::ResponseWriter& w, http::Request&) {
    std::this_thread::sleep_for(1s);
    w.WriteHeader(204);
  });
  struct {
    const char* name;
    bool stop;
    std::string want;
  } cases[] = {
      {"header deadline", false, "timeout awaiting response headers"},
      {"stop request", true, "context canceled"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Easy easy = NewEasy();
    std::stop_source stop;
    Options o = basic(srv.URL("/"));
    o.stop = stop.get_token();
    if (tc.stop) {
      stop.request_stop();
    } else {
      // Well inside the handler's one second of sleep, so no header can have arrived by then.
      o.header_deadline = Steady::now() + 100ms;
    }
    Transfer t(easy.get(), std::move(o));
    const CURLcode rc = t.Perform();
    // Both cases end with the same code; only Message tells a stop from a late header.
    EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_FALSE(t.Clean(rc));
    EXPECT_EQ(t.Message(rc), tc.want);
  }
}

TEST(TimeAllowed, Table) {
  std::stop_source stopped;
  stopped.request_stop();
  // An hour away, so that the stop request or the limit decides the outcome, not the deadline.
  const Steady::time_point far = Steady::now() + 1h;
  struct {
    const char* name;
    std::stop_token stop;
    Steady::time_point deadline;
    std::optional<std::chrono::milliseconds> limit;
    std::string want_error;
  } cases[] = {
      {"stop requested", stopped.get_token(), far, std::nullopt, "context canceled"},
      {"deadline passed", {}, Steady::now() - 1ms, 20s, "context deadline exceeded"},
      {"deadline now", {}, Steady::now(), std::nullopt, "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::chrono::milliseconds> got = TimeAllowed(tc.stop, tc.deadline, tc.limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), tc.want_error);
  }
  Result<std::chrono::milliseconds> capped = TimeAllowed({}, far, 20s);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, 20s);
  // The time-point max of an unbounded caller stays within the limit without overflowing.
  capped = TimeAllowed({}, Steady::time_point::max(), 20s);
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, 20s);
}

TEST(Origin, Table) {
  // The path and query are dropped, so a token in the URL does not reach the result. A missing
  // port becomes 443 or 80 by scheme, and an IPv6 host keeps its brackets.
  struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://hooks.example.com/services/SECRET?token=x", "https://hooks.example.com:443"},
      {"http://example.com:8080/a", "http://example.com:8080"},
      {"http://[::1]/", "http://[::1]:80"},
      {"example.com/no/scheme", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url == nullptr ? "null" : tc.url);
    EXPECT_EQ(Origin(tc.url), tc.want);
  }
}

}  // namespace
}  // namespace quillfern::outbound
