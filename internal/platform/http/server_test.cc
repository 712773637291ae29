#include "internal/platform/http/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/platform/http/router.h"
#include "internal/platform/http/test_client.h"
#include "internal/platform/mutation/mutation.h"

namespace quillfern::http {
namespace {

using testing::Client;
using testing::RequestText;
using testing::WireResponse;
using namespace std::chrono_literals;

// A server on 127.0.0.1 port 0 serving on a thread of its own; shut down at the end.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = small()) {
    Result<std::unique_ptr<Server>> s =
        Server::Listen("127.0.0.1:0", std::move(h), std::move(opts));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server = std::move(*s);
    thread = std::thread([this] { served = server->Serve(); });
  }
  ~TestServer() {
    if (!shut) (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
    if (thread.joinable()) thread.join();
  }
  Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    shut = true;
    return server->Shutdown(deadline);
  }
  std::string addr() const { return server->Addr(); }

  static ServerOptions small() {
    ServerOptions o;
    o.io_threads = 2;
    o.min_workers = 2;
    o.max_workers = 16;
    return o;
  }

  std::unique_ptr<Server> server;
  std::thread thread;
  Status served;
  bool shut = false;
};

// Blocks handlers until released; counts those that have started.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered{0};
  void Wait() {
    entered++;
    opened.wait();
  }
  void WaitEntered(int n) {
    while (entered.load() < n) std::this_thread::sleep_for(1ms);
  }
};

TEST(Server, KeepAliveReusesTheConnection) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    calls++;
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write("peer " + r.remote_addr + " tls " + (r.tls ? "1" : "0") + " path " + r.path);
  });
  std::optional<Client> c = Client::Connect(ts.addr());
  ASSERT_TRUE(c);
  std::string first_peer;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->Send(RequestText("GET", "/x/" + std::to_string(i))));
    std::optional<WireResponse> r = c->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->header.Has("Connection"));
    EXPECT_TRUE(r->header.Has("Date"));
    EXPECT_EQ(r->header.Get("Content-Length"), std::to_string(r->body.size()));
    std::string peer = r->body.substr(5, r->body.find(' ', 5) - 5);
    if (i == 0) first_peer = peer;
    EXPECT_EQ(peer, first_peer);  // the same connection, so the same peer port
    EXPECT_TRUE(peer.starts_with("127.0.0.1:"));
    EXPECT_NE(r->body.find("tls 0 path /x/" + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(calls.load(), 3);
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c->Send(RequestText("GET", "/a") + RequestText("GET", "/b")));
  EXPECT_NE(c->Read()->body.find("path /a"), std::string::npos);
  EXPECT_NE(c->Read()->body.find("path /b"), std::string::npos);
  // "Connection: close" from the client ends the connection after the answer.
  ASSERT_TRUE(c->Send(RequestText("GET", "/c", "Connection: close\r\n")));
  std::optional<WireResponse> last = c->Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed(5s));
}

TEST(Server, HeadThroughGetRoute) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /page", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/html");
    (void)w.Write("<p>hello</p>");
  }));
  TestServer ts([&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); });
  std::optional<Client> c = Client::Connect(ts.addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(RequestText("HEAD", "/page")));
  std::optional<WireResponse> head = c->Read(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Length"), "12");
  // No body followed: the next answer on the connection parses cleanly.
  ASSERT_TRUE(c->Send(RequestText("GET", "/page")));
  std::optional<WireResponse> get = c->Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "<p>hello</p>");
  ASSERT_TRUE(c->Send(RequestText("POST", "/page")));
  std::optional<WireResponse> post = c->Read();
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header.Get("Allow"), "GET, HEAD");
  ASSERT_TRUE(c->Send(RequestText("GET", "/nope")));
  EXPECT_EQ(c->Read()->body, "404 page not found\n");
}

// A handler that reads its body under a limit, as the JSON reader does.
void limitedEcho(ResponseWriter& w, Request& r) {
  r.LimitBody(1024);
  Result<std::string_view> body = r.Body();
  if (!body) return PlainError(w, 413, body.error().text());
  (void)w.Write(std::string(*body));
}

TEST(Server, BodyLimitClosesTheConnection) {
  TestServer ts(limitedEcho);
  std::optional<Client> c = Client::Connect(ts.addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(RequestText("POST", "/", "", std::string(1024, 'a'))));
  std::optional<WireResponse> ok = c->Read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 1024u);
  // One byte more: 413, and the connection is not reused.
  ASSERT_TRUE(c->Send(RequestText("POST", "/", "", std::string(1025, 'b'))));
  std::optional<WireResponse> big = c->Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->header.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed(5s));
}

// Routes with and without a body limit of their own behind a server bound of 64 bytes that
// asks the router; the handler counts its calls and answers the body it got, or 413 when it
// cannot read it, as the JSON reader does.
class BodyLimits : public ::testing::Test {
 protected:
  BodyLimits() {
    Handler echo = [this](ResponseWriter& w, Request& r) {
      calls++;
      Result<std::string_view> body = r.Body();
      if (!body) return PlainError(w, 413, body.error().text());
      (void)w.Write(std::string(*body));
    };
    EXPECT_TRUE(router.Handle("POST /small", echo, {.max_body_bytes = 16, .lane = ""}));
    EXPECT_TRUE(router.Handle("POST /big", echo, {.max_body_bytes = 1 << 20, .lane = ""}));
    EXPECT_TRUE(router.Handle("POST /open", echo));
    ServerOptions o = TestServer::small();
    o.max_body_bytes = 64;
    o.classify = [this](const Request& r) { return router.Classify(r); };
    server = std::make_unique<TestServer>(
        [this](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); }, o);
  }

  std::atomic<int> calls{0};
  Router router;
  std::unique_ptr<TestServer> server;
};

// Each request sends its header and at most the body up to the limit, never the rest: the 413
// can only come after the header (or the chunk header that passes the limit), from a handler
// that could read none of the body.
TEST_F(BodyLimits, LargerBodiesAreRefusedBeforeTheyArrive) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"a length past the route's limit", RequestText("POST", "/small", "Content-Length: 17\r\n")},
      {"a length far past it", RequestText("POST", "/small", "Content-Length: 1099511627776\r\n")},
      {"a route without its own limit, past the server's bound",
       RequestText("POST", "/open", "Content-Length: 65\r\n")},
      {"a route limit above the server's bound",
       RequestText("POST", "/big", "Content-Length: 65\r\n")},
      {"100-continue asked for a length past the limit: no 100 Continue",
       RequestText("POST", "/small", "Content-Length: 17\r\nExpect: 100-continue\r\n")},
      {"chunks past the limit, the last chunk never sent",
       RequestText("POST", "/small", chunked) + "a\r\n0123456789\r\na\r\n0123456789\r\n"},
      {"one chunk announced past the limit, its data never sent",
       RequestText("POST", "/small", chunked) + "11\r\n"},
      {"chunks past the server's bound",
       RequestText("POST", "/open", chunked) + "40\r\n" + std::string(64, 'x') + "\r\n1\r\n"},
  };
  for (const auto& c : cases) {
    std::optional<Client> cl = Client::Connect(server->addr());
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Send(c.request)) << c.what;
    std::string answer = cl->ReadN(std::numeric_limits<size_t>::max());  // to the close
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << c.what;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhttp: request body too large\n")) << c.what;
    EXPECT_TRUE(cl->WaitClosed(5s)) << c.what;
  }
  EXPECT_EQ(calls.load(), static_cast<int>(std::size(cases)));
}

TEST_F(BodyLimits, BodiesWithinTheLimitArriveWhole) {
  const std::string sixteen = "0123456789abcdef";
  std::optional<Client> c = Client::Connect(server->addr());
  ASSERT_TRUE(c);
  // A length of exactly the limit.
  ASSERT_TRUE(c->Send(RequestText("POST", "/small", "", sixteen)));
  std::optional<WireResponse> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, sixteen);
  // Chunks that fill the limit exactly, the last chunk sent apart.
  ASSERT_TRUE(c->Send(RequestText("POST", "/small", "Transfer-Encoding: chunked\r\n") +
                      "a\r\n0123456789\r\n6\r\nabcdef\r\n"));
  ASSERT_TRUE(c->Send("0\r\n\r\n"));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, sixteen);
  // The server's whole bound on a route without a limit of its own.
  ASSERT_TRUE(c->Send(RequestText("POST", "/open", "", std::string(64, 'o'))));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(64, 'o'));
  // 100-continue within the limit: the interim answer, then the body.
  ASSERT_TRUE(
      c->Send(RequestText("POST", "/small", "Content-Length: 16\r\nExpect: 100-continue\r\n")));
  EXPECT_EQ(c->ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send(sixteen));
  r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, sixteen);
  EXPECT_FALSE(r->header.Has("Connection"));  // all on one kept connection
  EXPECT_EQ(calls.load(), 4);
}

// The hook gets the parsed request, once for each request, with a body or without.
TEST(Server, ClassifyHookSeesTheRequest) {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  ServerOptions o = TestServer::small();
  o.classify = [&](const Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{}|{}|{}|{}|{}|{}", r.method, r.target, r.path,
                               r.header.Get("X-Probe"), r.content_length,
                               r.remote_addr.starts_with("127.0.0.1:")));
    return RouteOptions{.max_body_bytes = 3, .lane = ""};
  };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        Result<std::string_view> body = r.Body();
        if (!body) return PlainError(w, 413, body.error().text());
        (void)w.Write(*body);
      },
      o);
  std::optional<Client> c = Client::Connect(ts.addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(RequestText("POST", "/a%20b?q=1", "X-Probe: p\r\n", "abc")));
  EXPECT_EQ(c->Read()->body, "abc");
  ASSERT_TRUE(c->Send(RequestText("GET", "/")));
  EXPECT_EQ(c->Read()->status, 200);
  ASSERT_TRUE(c->Send(RequestText("PUT", "/", "", "abcd")));
  EXPECT_EQ(c->Read()->status, 413);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST|/a%20b?q=1|/a b|p|3|true", "GET|/|/||0|true",
                                            "PUT|/|/||4|true"}));
}

TEST(Server, ExpectContinue) {
  TestServer ts(limitedEcho);
  std::optional<Client> c = Client::Connect(ts.addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c->ReadN(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->Send("hello"));
  std::optional<WireResponse> r = c->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, IdleAndReadTimeoutsClose) {
  ServerOptions o = TestServer::small();
  o.idle_timeout = 100ms;
  o.read_timeout = 300ms;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  // Idle after an answer.
  std::optional<Client> idle = Client::Connect(ts.addr());
  ASSERT_TRUE(idle->Send(RequestText("GET", "/")));
  ASSERT_TRUE(idle->Read());
  EXPECT_TRUE(idle->WaitClosed(10s));
  // A request whose header never ends.
  std::optional<Client> slow = Client::Connect(ts.addr());
  ASSERT_TRUE(slow->Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(slow->WaitClosed(10s));
  // A body that never arrives.
  std::optional<Client> body = Client::Connect(ts.addr());
  ASSERT_TRUE(body->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(body->WaitClosed(10s));
}

// Idle connections hold no thread: with one io thread and two handler threads, hundreds of
// open connections leave a new request answered.
TEST(Server, ManyIdleConnectionsDoNotBlock) {
  ServerOptions o;
  o.io_threads = 1;
  o.min_workers = 2;
  o.max_workers = 2;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  std::vector<Client> idle;
  for (int i = 0; i < 200; ++i) {
    std::optional<Client> c = Client::Connect(ts.addr());
    ASSERT_TRUE(c) << i;
    if (i % 2 == 0) {  // half have had a request answered, half never sent anything
      ASSERT_TRUE(c->Send(RequestText("GET", "/")));
      ASSERT_TRUE(c->Read()) << i;
    }
    idle.push_back(std::move(*c));
  }
  std::optional<WireResponse> r = testing::Get(ts.addr(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, SlowHandlerDoesNotStallOthers) {
  ServerOptions o = TestServer::small();
  o.min_workers = 1;
  o.max_workers = 4;
  Gate gate;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") gate.Wait();
        (void)w.Write(r.path);
      },
      o);
  std::optional<Client> slow = Client::Connect(ts.addr());
  ASSERT_TRUE(slow->Send(RequestText("GET", "/slow")));
  gate.WaitEntered(1);
  // The only ready thread is held; the pool grows for the next request.
  std::optional<WireResponse> fast = testing::Get(ts.addr(), "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");
  gate.open.set_value();
  std::optional<WireResponse> s = slow->Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "/slow");
}

// Two servers share lanes, as the two listeners do. The requests of a full lane wait for its
// threads, holding none, while requests of the default lane are answered on either server;
// every one that waited is answered once the lane frees. One server's shutdown leaves the
// shared lanes serving the other.
TEST(Server, LanesQueueRequestsBeyondTheirBound) {
  Result<std::shared_ptr<Lanes>> made = Lanes::Make({
      {.name = "", .min_threads = 1, .max_threads = 2},
      {.name = "push", .min_threads = 2, .max_threads = 2},
  });
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<Lanes> lanes = *made;
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  Router router;
  ASSERT_TRUE(router.Handle("POST /push",
                            [&](ResponseWriter& w, Request&) {
                              int now = ++running;
                              for (int seen = most.load();
                                   now > seen && !most.compare_exchange_weak(seen, now);) {
                              }
                              gate.Wait();
                              --running;
                              (void)w.Write("pushed");
                            },
                            {.max_body_bytes = 0, .lane = "push"}));
  ASSERT_TRUE(
      router.Handle("GET /page", [](ResponseWriter& w, Request&) { (void)w.Write("page"); }));
  ServerOptions o = TestServer::small();
  o.lanes = lanes;
  o.classify = [&](const Request& r) { return router.Classify(r); };
  auto serve = [&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); };
  auto first = std::make_unique<TestServer>(serve, o);
  TestServer second(serve, o);

  std::vector<Client> pushes;
  for (int i = 0; i < 12; ++i) {
    std::optional<Client> c = Client::Connect(i % 2 == 0 ? first->addr() : second.addr());
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->Send(RequestText("POST", "/push", "", "x"))) << i;
    pushes.push_back(std::move(*c));
  }
  gate.WaitEntered(2);
  for (const std::string& addr : {first->addr(), second.addr()}) {
    std::optional<WireResponse> page = testing::Get(addr, "/page");
    ASSERT_TRUE(page) << addr;
    EXPECT_EQ(page->body, "page") << addr;
  }
  // A lane that grew past its bound would have within this time (its pool adds a thread after
  // a few milliseconds of a stalled queue).
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(lanes->Threads("push"), 2);
  gate.open.set_value();
  for (size_t i = 0; i < pushes.size(); ++i) {
    std::optional<WireResponse> r = pushes[i].Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, "pushed") << i;
  }
  EXPECT_EQ(most.load(), 2);

  EXPECT_TRUE(first->Shutdown(std::chrono::steady_clock::now() + 5s));
  first.reset();
  std::optional<Client> c = Client::Connect(second.addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(RequestText("POST", "/push", "", "x") + RequestText("GET", "/page")));
  EXPECT_EQ(c->Read()->body, "pushed");
  EXPECT_EQ(c->Read()->body, "page");
}

// Shutdown answers the requests still waiting in a lane before it returns.
TEST(Server, ShutdownRunsTheRequestsWaitingInALane) {
  ServerOptions o = TestServer::small();
  Result<std::shared_ptr<Lanes>> lanes =
      Lanes::Make({{.name = "", .min_threads = 1, .max_threads = 1}});
  ASSERT_TRUE(lanes);
  o.lanes = *lanes;
  Gate gate;
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        gate.Wait();
        (void)w.Write("done");
      },
      o);
  std::vector<Client> waiting;
  for (int i = 0; i < 3; ++i) {
    std::optional<Client> c = Client::Connect(ts.addr());
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->Send(RequestText("GET", "/")));
    waiting.push_back(std::move(*c));
  }
  gate.WaitEntered(1);
  // The other two must have been read and queued: a request still in its socket when the
  // shutdown begins is on an idle connection, which is closed.
  for (int i = 0; i < 2000 && (*lanes)->Waiting("") < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ((*lanes)->Waiting(""), 2);
  std::future<Status> shut = std::async(
      std::launch::async, [&] { return ts.Shutdown(std::chrono::steady_clock::now() + 30s); });
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);
  gate.open.set_value();
  Status st = shut.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  EXPECT_EQ(gate.entered.load(), 3);
  for (Client& c : waiting) {
    std::optional<WireResponse> r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->header.Get("Connection"), "close");
  }
}

TEST(Server, StreamsLargeAndFlushedAnswers) {
  std::promise<void> client_saw_first;
  std::shared_future<void> saw = client_saw_first.get_future().share();
  const std::string big(300000, 'q');
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    if (r.path == "/stream") {
      (void)w.Write("first;");
      ASSERT_TRUE(w.Flush());
      saw.wait();  // the client has the first part while the handler still runs
      (void)w.Write("second");
    } else if (r.path == "/big") {
      (void)w.Write(big);
    } else if (r.path == "/mixed") {
      // Buffered bytes go out before a large piece that is written without a copy.
      (void)w.Write("small;");
      (void)w.Write(big);
      (void)w.Write(";tail");
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "300000");
      for (int i = 0; i < 3; ++i) (void)w.Write(big.substr(0, 100000));
      Status over = w.Write("x");
      EXPECT_FALSE(over);
      EXPECT_TRUE(over.error().Is(kContentLength));
    } else if (r.path == "/nobody") {
      w.WriteHeader(204);
      Status st = w.Write("x");
      EXPECT_TRUE(!st && st.error().Is(kBodyNotAllowed));
    }
  });
  std::optional<Client> c = Client::Connect(ts.addr());
  ASSERT_TRUE(c->Send(RequestText("GET", "/stream")));
  std::string head_and_first = c->ReadN(1);
  while (head_and_first.find("first;") == std::string::npos) {
    std::string more = c->ReadN(1);
    ASSERT_FALSE(more.empty());
    head_and_first += more;
  }
  EXPECT_NE(head_and_first.find("Transfer-Encoding: chunked"), std::string::npos);
  client_saw_first.set_value();
  std::string rest;
  while (rest.find("0\r\n\r\n") == std::string::npos) {
    std::string more = c->ReadN(1);
    ASSERT_FALSE(more.empty());
    rest += more;
  }
  EXPECT_NE(rest.find("second"), std::string::npos);

  ASSERT_TRUE(c->Send(RequestText("GET", "/big")));
  std::optional<WireResponse> b = c->Read();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->chunked);
  EXPECT_EQ(b->body, big);

  ASSERT_TRUE(c->Send(RequestText("GET", "/mixed")));
  std::optional<WireResponse> m = c->Read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->chunked);
  EXPECT_EQ(m->body, "small;" + big + ";tail");

  ASSERT_TRUE(c->Send(RequestText("GET", "/declared")));
  std::optional<WireResponse> d = c->Read();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->chunked);
  EXPECT_EQ(d->body.size(), 300000u);

  ASSERT_TRUE(c->Send(RequestText("GET", "/nobody")));
  std::optional<WireResponse> n = c->Read();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 204);
  EXPECT_FALSE(n->header.Has("Content-Length"));
  // The connection is still in step after all four.
  ASSERT_TRUE(c->Send(RequestText("GET", "/nobody")));
  EXPECT_EQ(c->Read()->status, 204);
}

TEST(Server, MalformedRequestsAndFailingHandlers) {
  std::vector<std::string> logged;
  std::mutex mu;
  ServerOptions o = TestServer::small();
  o.error_log = [&](std::string_view m) {
    std::lock_guard lock(mu);
    logged.emplace_back(m);
  };
  o.answer_header.Set("X-Every-Answer", "yes");
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        w.header().Set("X-Every-Answer", "yes");
        if (r.path == "/throw") throw std::runtime_error("boom");
        (void)w.Write("ok");
      },
      o);
  struct {
    const char* request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nExpect: something\r\n\r\n", 417},
      {"GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", 500},
      {"GET / HTTP/1.0\r\n\r\n", 200},  // HTTP/1.0 needs no Host
      // A coding other than chunked last leaves the body's end unknown: what follows must not
      // be served as a request of its own.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n"
       "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    std::optional<Client> cl = Client::Connect(ts.addr());
    ASSERT_TRUE(cl->Send(c.request));
    std::optional<WireResponse> r = cl->Read();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->header.Get("X-Every-Answer"), "yes") << c.request;
    EXPECT_TRUE(cl->WaitClosed(5s)) << c.request;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);

  // Oversized headers.
  ServerOptions tight = TestServer::small();
  tight.max_header_bytes = 512;
  TestServer ts2([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, tight);
  std::optional<Client> cl = Client::Connect(ts2.addr());
  ASSERT_TRUE(cl->Send(RequestText("GET", "/", "X-Big: " + std::string(1000, 'h') + "\r\n")));
  EXPECT_EQ(cl->Read()->status, 431);

  // A field of 100 kB under the default bound (which no larger setting can raise past the
  // parser's own limit of a field) is answered 431, not cut off.
  ServerOptions wide = TestServer::small();
  wide.max_header_bytes = 1 << 20;
  TestServer ts3([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, wide);
  for (size_t n : {size_t{60} << 10, size_t{100} << 10}) {
    std::optional<Client> big = Client::Connect(ts3.addr());
    ASSERT_TRUE(big->Send(RequestText("GET", "/", "X-Big: " + std::string(n, 'h') + "\r\n")));
    std::optional<WireResponse> r = big->Read();
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->status, n < kMaxHeaderBytes ? 200 : 431) << n;
  }
}

// Malformed requests over the wire, read by a handler that decodes every part of them: each
// is answered (never 500) or the connection closes, and the server keeps serving.
TEST(Server, MalformedRequestsOverTheWire) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    (void)r.Query();
    (void)r.Cookies();
    (void)r.BasicAuth();
    (void)r.ParseAnyForm(1 << 20);
    (void)r.FormValue("a");
    (void)w.Write("ok");
  });
  mutation::ForEach(
      {RequestText("GET", "/hosts/web%201?tab=cpu&x=%2F",
                   "Cookie: quillfern_session=abc; theme=\"dark\"\r\n"
                   "Authorization: Basic dXNlcjpwYXNz\r\n"),
       RequestText("POST", "/login?next=%2F",
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 13\r\n",
                   "a=1&b=%20x+y&"),
       "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: multipart/form-data; boundary=b0\r\n\r\n"
       "2d\r\n--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"
       "9\r\nx\r\n--b0--\r\n0\r\n\r\n"},
      {"\r\n", "\r\n\r\n", ": ", "%", "Content-Length: 5\r\n", "Transfer-Encoding: chunked\r\n",
       "Host: t\r\n", " HTTP/1.1", "?", "#"},
      [&](const std::string& in) {
        std::optional<Client> cl = Client::Connect(ts.addr());
        ASSERT_TRUE(cl);
        if (!cl->Send(in)) return;  // the server may close before it has read everything
        ::shutdown(cl->fd(), SHUT_WR);
        while (std::optional<WireResponse> r = cl->Read()) {
          EXPECT_GE(r->status, 200) << mutation::Escape(in);
          EXPECT_NE(r->status, 500) << mutation::Escape(in);
        }
      },
      300);
  std::optional<WireResponse> r = testing::Get(ts.addr(), "/after");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(Server, ShutdownWaitsForTheRunningHandler) {
  Gate gate;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") gate.Wait();
    (void)w.Write("done");
  });
  std::optional<Client> idle = Client::Connect(ts.addr());
  ASSERT_TRUE(idle->Send(RequestText("GET", "/")));
  ASSERT_TRUE(idle->Read());
  std::optional<Client> busy = Client::Connect(ts.addr());
  ASSERT_TRUE(busy->Send(RequestText("GET", "/slow")));
  gate.WaitEntered(1);

  std::future<Status> shut = std::async(
      std::launch::async, [&] { return ts.Shutdown(std::chrono::steady_clock::now() + 30s); });
  EXPECT_TRUE(idle->WaitClosed(5s));  // idle connections go at once
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);
  gate.open.set_value();
  Status st = shut.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().text());
  std::optional<WireResponse> r = busy->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed(5s));
  EXPECT_FALSE(Client::Connect(ts.addr()).has_value());  // no longer accepting
  ts.thread.join();
  ts.thread = std::thread();
  EXPECT_TRUE(!ts.served && ts.served.error().Is(kServerClosed));
}

// Past the deadline the connection is cut, yet Shutdown still waits for the handler.
TEST(Server, ShutdownDeadlineCutsButStillWaits) {
  Gate gate;
  std::atomic<bool> handler_done{false};
  TestServer ts([&](ResponseWriter& w, Request&) {
    gate.Wait();
    Status st = w.Write("late");
    (void)w.Flush();
    handler_done = true;
    (void)st;
  });
  std::optional<Client> busy = Client::Connect(ts.addr());
  ASSERT_TRUE(busy->Send(RequestText("GET", "/")));
  gate.WaitEntered(1);
  std::future<Status> shut = std::async(
      std::launch::async, [&] { return ts.Shutdown(std::chrono::steady_clock::now() + 50ms); });
  EXPECT_TRUE(busy->WaitClosed(10s));  // cut at the deadline
  EXPECT_EQ(shut.wait_for(100ms), std::future_status::timeout);
  gate.open.set_value();
  Status st = shut.get();
  EXPECT_TRUE(handler_done.load());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kShutdownDeadline));
  EXPECT_NE(st.error().text().find("1 connection still open"), std::string::npos);
}

// Options for a server that speaks TLS (with a fresh certificate) when tls is set.
ServerOptions maybeTLS(bool tls) {
  ServerOptions o = TestServer::small();
  if (!tls) return o;
  testing::KeyPair kp = testing::SelfSigned("stop.test");
  Result<std::shared_ptr<const Certificate>> c = Certificate::FromPEM(kp.cert_pem, kp.key_pem);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  std::shared_ptr<const Certificate> cert = c ? *c : nullptr;
  o.certificate = [cert] { return cert; };
  return o;
}

// Plain TCP for version 0, else TLS of exactly that version.
std::optional<Client> dial(const std::string& addr, int tls_version) {
  if (tls_version == 0) return Client::Connect(addr);
  return Client::ConnectTLS(addr, {.min_version = tls_version, .max_version = tls_version});
}

// Whether the token stopped within limit.
bool waitForStop(const std::stop_token& stop, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, limit, [] { return false; });
  return stop.stop_requested();
}

TEST(Server, CallerLeavingStopsTheHandler) {
  struct {
    const char* name;
    int tls_version;
    bool notify;  // a TLS close_notify before the FIN
    bool reset;   // a reset instead of the FIN
  } cases[] = {
      {"plain FIN", 0, false, false},
      {"plain reset", 0, false, true},
      {"TLS 1.2 FIN", TLS1_2_VERSION, false, false},
      {"TLS 1.2 close_notify", TLS1_2_VERSION, true, false},
      {"TLS 1.3 FIN", TLS1_3_VERSION, false, false},
      {"TLS 1.3 close_notify", TLS1_3_VERSION, true, false},
      {"TLS 1.3 reset", TLS1_3_VERSION, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::promise<bool> saw_stop;
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
          entered.set_value();
          saw_stop.set_value(waitForStop(r.StopToken(), 60s));
          (void)w.Write("late");
        },
        maybeTLS(c.tls_version != 0));
    std::optional<Client> cl = dial(ts.addr(), c.tls_version);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Send(RequestText("GET", "/slow")));
    entered.get_future().wait();
    cl->Leave(c.notify, c.reset);
    std::future<bool> stopped = saw_stop.get_future();
    ASSERT_EQ(stopped.wait_for(90s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
  }
}

// The next request arriving while the first is handled is no sign of leaving.
TEST(Server, PipelinedRequestDoesNotStopTheFirst) {
  for (int version : {0, TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    std::promise<void> entered;
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
          if (r.path == "/second") {
            (void)w.Write("second");
            return;
          }
          entered.set_value();
          // A server that took the second request for a departure stops the token meanwhile.
          (void)w.Write(waitForStop(r.StopToken(), 300ms) ? "first stopped" : "first");
        },
        maybeTLS(version != 0));
    std::optional<Client> cl = dial(ts.addr(), version);
    ASSERT_TRUE(cl);
    ASSERT_TRUE(cl->Send(RequestText("GET", "/first")));
    entered.get_future().wait();
    ASSERT_TRUE(cl->Send(RequestText("GET", "/second")));
    std::optional<WireResponse> first = cl->Read();
    std::optional<WireResponse> second = cl->Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "first");
    EXPECT_EQ(second->body, "second");
  }
}

// A token stays unstopped through the answer, keep-alive and the caller leaving afterwards.
TEST(Server, AnsweredRequestsAreNeverStopped) {
  std::mutex mu;
  std::vector<std::stop_token> tokens;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    EXPECT_TRUE(r.StopToken().stop_possible());  // a token of the connection's, not a blank one
    {
      std::lock_guard lock(mu);
      tokens.push_back(r.StopToken());
    }
    (void)w.Write("ok");
  });
  std::optional<Client> kept = Client::Connect(ts.addr());
  ASSERT_TRUE(kept);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept->Send(RequestText("GET", "/")));
    ASSERT_TRUE(kept->Read());
  }
  kept->Leave(false, false);
  EXPECT_TRUE(kept->WaitClosed(10s));
  std::optional<Client> closing = Client::Connect(ts.addr());
  ASSERT_TRUE(closing);
  ASSERT_TRUE(closing->Send(RequestText("GET", "/", "Connection: close\r\n")));
  ASSERT_TRUE(closing->Read());
  EXPECT_TRUE(closing->WaitClosed(10s));
  EXPECT_TRUE(ts.Shutdown(std::chrono::steady_clock::now() + 10s));
  std::lock_guard lock(mu);
  ASSERT_EQ(tokens.size(), 3u);
  for (const std::stop_token& t : tokens) EXPECT_FALSE(t.stop_requested());
}

TEST(Server, ShutdownPastItsDeadlineStopsTheHandler) {
  std::promise<void> entered;
  std::atomic<bool> saw_stop{false};
  TestServer ts([&](ResponseWriter&, Request& r) {
    entered.set_value();
    saw_stop = waitForStop(r.StopToken(), 60s);
  });
  std::optional<Client> cl = Client::Connect(ts.addr());
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Send(RequestText("GET", "/")));
  entered.get_future().wait();
  Status st = ts.Shutdown(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kShutdownDeadline));
  EXPECT_TRUE(saw_stop.load());
}

TEST(Server, ListenErrors) {
  EXPECT_FALSE(Server::Listen("127.0.0.1", [](ResponseWriter&, Request&) {}).has_value());
  EXPECT_FALSE(Server::Listen("127.0.0.1:99999", [](ResponseWriter&, Request&) {}).has_value());
  Result<std::unique_ptr<Server>> a =
      Server::Listen("127.0.0.1:0", [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(a);
  Result<std::unique_ptr<Server>> b =
      Server::Listen((*a)->Addr(), [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(b.has_value());
  // A server that never served shuts down at once; Serve afterwards reports it closed.
  EXPECT_TRUE((*a)->Shutdown(std::chrono::steady_clock::now()));
  Status st = (*a)->Serve();
  EXPECT_TRUE(!st && st.error().Is(kServerClosed));
}

}  // namespace
}  // namespace quillfern::http
