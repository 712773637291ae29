/*
 * Runs the endpoint checker against a test store, with real sockets on loopback addresses, and
 * judges it by the rows and log lines it leaves. Endpoints are inserted with SQL, a pass is run on
 * the test's own thread through RunDue, and the tables are then queried. Stopped passes, failed
 * writes and the periodic schedule each have their own test; the schedule runs on a fake clock and
 * so takes no real waiting.
 */
#include "internal/server/probe/checker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/probe/loopback_testing.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::probe {
namespace {

using namespace std::chrono_literals;

TEST(EndpointChecker, WorkerCount) {
  // With 100 due, 16 processors would give 128 and are capped at 64, while 2 give 16. A configured
  // 80 passes the cap but falls to 5 when only 5 are due, and none due still gives 1.
  struct {
    size_t due;
    int configured;
    unsigned processors;
    int want;
  } cases[] = {
      {3, 0, 4, 3},     {100, 0, 16, 64}, {100, 0, 2, 16}, {1, 0, 1, 1},
      {100, 80, 2, 80}, {5, 80, 2, 5},    {0, 0, 4, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workerCount(c.due, c.configured, c.processors), c.want)
        << c.due << " due, " << c.configured << " configured, " << c.processors << " cpus";
  }
}

class EndpointCheckerTest : public store::testing::StoreTest {
 protected:
  // An endpoint whose only check is TCP, or HTTP when http is set.
  void endpoint(int64_t id, std::string url, bool http = false) {
    exec(
        fmt::format("INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
                    "({0}, 'ep-{0}', 'k{0}', 'endpoint', 1)",
                    id));
    // The interval of 30 seconds is what the expected next_due values rest on: checked at
    // 1,000,000 ms, due again at 1,030,000. No endpoint_current row is written, and an endpoint
    // without one is due at once.
    exec(
        fmt::format("INSERT INTO endpoint (host_id, url, check_http, check_tcp, check_tls, "
                    "interval_seconds, timeout_seconds, created_at) VALUES "
                    "({}, '{}', {}, {}, 0, 30, 5, 1)",
                    id, url, http ? 1 : 0, http ? 0 : 1));
  }
};

TEST_F(EndpointCheckerTest, PassProbesAndRecordsEveryDueEndpoint) {
  store::Store& s = open();
  auto open_port = std::make_unique<testing::Listener>();
  const int up_port = open_port->port;

  for (int64_t id = 1; id <= 5; ++id) endpoint(id, fmt::format("127.0.0.1:{}", up_port));
  endpoint(6, fmt::format("127.0.0.1:{}", testing::closedPort()));
  clock_.SetMS(1'000'000);
  auto c = NewEndpointChecker(s, nullptr);
  // An empty stop token can never report a stop, so the pass runs to its end.
  c->RunDue({});
  open_port.reset();

  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current WHERE up = 1 AND tcp_up = 1 AND "
                  "last_checked = 1000000 AND next_due = 1030000"),
            5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current WHERE host_id = 6 AND up = 0 AND "
                  "error LIKE '%connection refused%'"),
            1);
  // tcp.up for all six, tcp.latency_ms only for those that connected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE metric = 'tcp.up' AND unit = ''"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE metric = 'tcp.latency_ms' AND unit = 'ms'"),
            5);
  // Nothing is due again before its interval has passed.
  quillfern::Result<std::vector<model::Endpoint>> due = store::Endpoints(s).EndpointsDue(1'029'999);
  // The time asked for is one millisecond before next_due. The endpoint that refused the
  // connection is absent too: a failed probe also waits out its interval.
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
}

// Eight HTTP endpoints probed at once on the one prober share its pool.
TEST_F(EndpointCheckerTest, HTTPResultsBecomeSeriesAndTheCurrentRow) {
  store::Store& s = open();
  testing::HTTPServer srv([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  for (int64_t id = 1; id <= 8; ++id) endpoint(id, srv.URL("http", "/health"), /*http=*/true);
  clock_.SetMS(2'000'000);
  NewEndpointChecker(s, nullptr)->RunDue({});
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current WHERE up = 1 AND status = 200 AND "
                  "error = '' AND next_due = 2030000"),
            8);
  // Three metrics for each of the eight endpoints make 24 series.
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE metric IN "
                  "('http.up', 'http.status', 'http.latency_ms')"),
            24);
  EXPECT_EQ(count("SELECT COUNT(*) FROM series WHERE metric = 'http.latency_ms' AND unit = 'ms'"),
            8);
  // An upper bound, not an exact count: a probe that starts after another has ended may reuse its
  // connection.
  EXPECT_LE(srv.Connections(), 8u);
}

// A stop in the middle of a pass: the probes under way end, no further one starts, nothing is
// recorded, and every endpoint stays due.
TEST_F(EndpointCheckerTest, StopInTheMiddleOfAPass) {
  store::Store& s = open();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  testing::HTTPServer srv([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases mu, so the second request can be counted while the first is held here. The
    // time limit keeps a failing test from hanging.
    cv.wait_for(lock, 10s, [&] { return release; });
    w.WriteHeader(200);
  });
  for (int64_t id = 1; id <= 10; ++id) endpoint(id, srv.URL("http", "/"), /*http=*/true);
  std::vector<std::string> lines;
  // The checker logs from the thread that called RunDue, which is this one, so lines needs no
  // lock.
  auto c = NewEndpointChecker(s, [&](std::string_view l) { lines.emplace_back(l); });
  // Two workers held by the handler mean exactly two probes are under way when the stop comes.
  c->workers = 2;
  std::stop_source src;
  std::jthread stopper([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return arrived == 2; });
    src.request_stop();
  });
  c->RunDue(src.get_token());
  {
    std::lock_guard lock(mu);
    // Set only after RunDue has returned, so the handlers were still being held when the pass
    // ended.
    release = true;
    EXPECT_EQ(arrived, 2);
  }
  cv.notify_all();
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current"), 0);
  EXPECT_EQ(lines.size(), 2u);  // the two outcomes that could not be recorded
  quillfern::Result<std::vector<model::Endpoint>> due = store::Endpoints(s).EndpointsDue(s.NowMS());
  ASSERT_TRUE(due);
  EXPECT_EQ(due->size(), 10u);
}

TEST_F(EndpointCheckerTest, StoppedPassProbesNothing) {
  store::Store& s = open();
  for (int64_t id = 1; id <= 3; ++id) endpoint(id, "127.0.0.1:1");
  auto c = NewEndpointChecker(s, nullptr);
  std::stop_source src;
  // Requested before the pass begins: the due list is still read, but each worker leaves at its
  // first check without claiming an endpoint.
  src.request_stop();
  c->RunDue(src.get_token());
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current"), 0);
}

TEST_F(EndpointCheckerTest, RecordingFailureIsLoggedAndThePassGoesOn) {
  store::Store& s = open();
  endpoint(1, fmt::format("127.0.0.1:{}", testing::closedPort()));
  endpoint(2, "127.0.0.2:1");
  // Makes the write fail for host 2 alone; its probe still runs and yields a result to record.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON endpoint_current WHEN NEW.host_id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END");
  std::vector<std::string> lines;
  auto c = NewEndpointChecker(s, [&](std::string_view l) { lines.emplace_back(l); });
  c->RunDue({});
  // One line, not two: the refused connection of endpoint 1 is an ordinary result to be stored,
  // not an error to be logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("quillfern-server: endpoint 127.0.0.2:1: record probe: "))
      << lines[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM endpoint_current WHERE host_id = 1"), 1);
  // The failed one stays due.
  quillfern::Result<std::vector<model::Endpoint>> due = store::Endpoints(s).EndpointsDue(s.NowMS());
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].host_id, 2);
}

TEST_F(EndpointCheckerTest, RunBackgroundPassesAtOnceThenEveryTenSeconds) {
  store::Store& s = open();
  FakeClock loop;  // jumps to the end of every wait
  const auto start = loop.Monotonic();
  std::vector<std::chrono::steady_clock::duration> at;
  std::stop_source src;
  // Each pass fails to list the due endpoints and logs one line, so this callback marks when a
  // pass ran.
  auto c = NewEndpointChecker(s, [&](std::string_view l) {
    EXPECT_TRUE(l.starts_with("quillfern-server: endpoints: could not list due probes: ")) << l;
    at.push_back(loop.Monotonic() - start);
    // The passes due at 10 and 20 s are missed. One follows at once at 25 s, and the next comes at
    // 30 s, on the original ten-second grid, not at 35.
    if (at.size() == 1) loop.Advance(25s);  // the first pass runs to 25 s
    if (at.size() == 3) src.request_stop();
  });
  c->SetPeriodicClockForTest(loop);
  // Closed on purpose, so that every pass fails at its first read and probes nothing.
  ASSERT_TRUE(s.Close());
  c->RunBackground(src.get_token());
  EXPECT_EQ(at, (std::vector<std::chrono::steady_clock::duration>{0s, 25s, 30s}));
}

}  // namespace
}  // namespace quillfern::probe
