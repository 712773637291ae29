#include "internal/server/alert/evaluator.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::alert {
namespace {

using namespace std::chrono_literals;

// The evaluator's own clock stands still at 2023-11-14.
const FakeClock& fixedClock() {
  static const FakeClock* c = new FakeClock();
  return *c;
}

class EvaluatorTest : public store::testing::StoreTest {
 protected:
  std::unique_ptr<Evaluator> evaluator(int64_t tick) {
    return NewEvaluator(*store_, &fixedClock(), nullptr, tick, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
};

TEST_F(EvaluatorTest, TickBelowOneSecondIsThirty) {
  open();
  struct {
    int64_t in;
    std::chrono::seconds want;
  } cases[] = {{0, 30s}, {-5, 30s}, {1, 1s}, {45, 45s}};
  for (const auto& c : cases) EXPECT_EQ(evaluator(c.in)->Tick(), c.want) << c.in;
}

TEST_F(EvaluatorTest, RunOnceLoadsEnabledRulesAndHosts) {
  store::Store& s = open();
  auto e = evaluator(30);
  Result<TickStats> st = e->RunOnce({});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->rules, 11);  // the shipped rules
  EXPECT_EQ(st->instances, 0);
  EXPECT_EQ(st->duration, 0ms);

  ASSERT_TRUE(store::Hosts(s).CreateHost("web-01"));
  st = e->RunOnce({});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->rules, 11);

  exec("UPDATE alert_rule SET enabled = 0");
  st = e->RunOnce({});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rules, 0);
}

TEST_F(EvaluatorTest, RunOnceFailsWithItsContext) {
  store::Store& s = open();
  auto e = evaluator(30);
  ASSERT_TRUE(s.Close());
  Result<TickStats> st = e->RunOnce({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("load rules: ")) << st.error().text();
}

TEST_F(EvaluatorTest, RunEvaluatesOneTickAfterTheCallAndLogsFailures) {
  store::Store& s = open();
  FakeClock loop;  // jumps to the end of every wait
  const auto start = loop.Monotonic();
  std::stop_source src;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::duration> at;
  auto e = NewEvaluator(s, &fixedClock(), nullptr, 30, [&](std::string_view l) {
    lines.emplace_back(l);
    at.push_back(loop.Monotonic() - start);
    if (lines.size() == 3) src.request_stop();
  });
  e->SetPeriodicClockForTest(loop);
  ASSERT_TRUE(s.Close());  // every tick fails, and says so
  e->Run(src.get_token());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("quillfern-server: alert evaluation failed: load rules: ")) << l;
  }
  EXPECT_EQ(at, (std::vector<std::chrono::steady_clock::duration>{30s, 60s, 90s}));
}

TEST(LogsTick, TransitionsOrMoreThanHalfTheInterval) {
  struct {
    int64_t transitions;
    std::chrono::milliseconds wall;
    std::chrono::seconds tick;
    bool logs;
  } cases[] = {
      {0, 3ms, 1s, false},  // a quick 1-second tick
      {0, 500ms, 1s, false},
      {0, 501ms, 1s, true},
      {0, 15s, 30s, false},
      {0, 15001ms, 30s, true},
      {1, 0ms, 30s, true},
      // Half of 5 seconds is 2.5 seconds, not 2.
      {0, 2001ms, 5s, false},
      {0, 2500ms, 5s, false},
      {0, 2501ms, 5s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogsTick(c.transitions, c.wall, c.tick), c.logs)
        << c.transitions << " " << c.wall.count() << "ms " << c.tick.count() << "s";
  }
}

TEST_F(EvaluatorTest, StopEndsTheWaitBetweenTicks) {
  open();
  clearLog();
  auto e = evaluator(3600);
  std::jthread run([&](std::stop_token st) { e->Run(st); });
  run.request_stop();
  run.join();
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace quillfern::alert
