#include "internal/server/certs/checker.h"

#include <gtest/gtest.h>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::certs {
namespace {

using namespace std::chrono_literals;

class CertCheckerTest : public store::testing::StoreTest {
 protected:
  void endpoint(int64_t id) {
    exec(
        fmt::format("INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
                    "({0}, 'ep-{0}', 'k{0}', 'endpoint', 1)",
                    id));
    exec(
        fmt::format("INSERT INTO endpoint (host_id, url, created_at) VALUES "
                    "({0}, 'https://ep{0}.test/', 1)",
                    id));
  }
};

// Until certificates can be evaluated, a pass checks nothing and logs nothing per endpoint.
TEST_F(CertCheckerTest, PassOverEndpointsThatCannotBeEvaluatedLogsNothing) {
  store::Store& s = open();
  endpoint(1);
  endpoint(2);
  endpoint(3);
  std::vector<std::string> lines;
  auto c = NewCertChecker(s, NewRDAPClient(""), [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(c->RunDue({}), 0);
  EXPECT_EQ(lines, std::vector<std::string>{});
  std::stop_source src;
  src.request_stop();
  EXPECT_EQ(c->RunDue(src.get_token()), 0);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

TEST_F(CertCheckerTest, RunBackgroundPassesAtOnceThenEverySixtySeconds) {
  store::Store& s = open();
  FakeClock loop;  // jumps to the end of every wait
  const auto start = loop.Monotonic();
  std::vector<std::chrono::steady_clock::duration> at;
  std::stop_source src;
  auto c = NewCertChecker(s, nullptr, [&](std::string_view l) {
    EXPECT_TRUE(l.starts_with("certs: could not list due certificate checks: ")) << l;
    at.push_back(loop.Monotonic() - start);
    loop.Advance(70s);  // the second pass outlasts its period
    if (at.size() == 3) src.request_stop();
  });
  c->SetPeriodicClockForTest(loop);
  ASSERT_TRUE(s.Close());  // every pass fails to list, and says so
  c->RunBackground(src.get_token());
  // 0 to 70 s: the tick at 60 is held, so the next pass starts at 70 and runs to 140; the tick
  // at 120 is held and the one before it dropped.
  EXPECT_EQ(at, (std::vector<std::chrono::steady_clock::duration>{0s, 70s, 140s}));
}

TEST_F(CertCheckerTest, StopEndsTheWait) {
  store::Store& s = open();
  int lines = 0;
  auto c = NewCertChecker(s, nullptr, [&](std::string_view) { ++lines; });
  std::jthread run([&](std::stop_token st) { c->RunBackground(st); });
  run.request_stop();
  run.join();
  EXPECT_LE(lines, 0);  // no endpoint, so not even the first pass logs
}

}  // namespace
}  // namespace quillfern::certs
