#include "internal/server/diag/ring.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/server/diag/log.h"

namespace quillfern::diag {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(Ring, KeepsTheLast2000Lines) {
  Ring r;
  for (int i = 0; i <= 2000; ++i) {
    std::string w = "line " + std::to_string(i) + "\n";
    EXPECT_EQ(r.Write(w), w.size());
  }
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "line 2000");
}

TEST(Ring, SplitsAndDropsEmptyLines) {
  struct {
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"a\n\n\n"}, {"a"}},
      {{"a\n\nb\n"}, {"a", "b"}},
      {{"\n", "", "c"}, {"c"}},
      {{"x\r\n"}, {"x\r"}},
  };
  for (const auto& c : cases) {
    Ring r;
    for (const std::string& w : c.writes) EXPECT_EQ(r.Write(w), w.size());
    EXPECT_EQ(r.Lines(), c.want) << testing::PrintToString(c.writes);
  }
}

TEST(Ring, ConcurrentWritersStoreWholeLines) {
  Ring r;
  std::vector<std::jthread> writers;
  writers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&r, w] {
      for (int i = 0; i < 600; ++i) r.Write("writer " + std::to_string(w) + " line\n");
    });
  }
  writers.clear();
  std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (const std::string& l : lines)
    EXPECT_TRUE(l.starts_with("writer ") && l.ends_with(" line")) << l;
}

TEST(Ring, Since) {
  // Stamps have whole seconds.
  const Clock::time_point t0 = std::chrono::floor<std::chrono::seconds>(Clock::now() - 1h);
  auto stamped = [](Clock::time_point t, std::string_view msg) {
    std::string line = LogLine(t, msg);
    line.pop_back();
    return line;
  };
  const std::string a = stamped(t0, "a"), b = stamped(t0 + 10s, "b"), c = stamped(t0 + 20s, "c");
  struct {
    std::vector<std::string> lines;
    Clock::time_point since;
    std::vector<std::string> want;
  } cases[] = {
      {{a, b, c}, t0 + 10s, {b, c}},
      {{a, b, c}, t0 - 1s, {a, b, c}},
      {{a, b, c}, t0 + 30s, {}},
      // A line without a stamp stops the dropping; what follows is kept whatever its stamp.
      {{a, "continued", b, c}, t0 + 30s, {"continued", b, c}},
      {{a, "short", c}, t0 + 15s, {"short", c}},
      {{"2024/02/30 10:00:00 impossible day", c},
       t0 + 30s,
       {"2024/02/30 10:00:00 impossible day", c}},
      {{"2024-01-01 10:00:00 other layout", c}, t0 + 30s, {"2024-01-01 10:00:00 other layout", c}},
  };
  for (const auto& tc : cases) {
    Ring r;
    for (const std::string& l : tc.lines) r.Write(l + "\n");
    EXPECT_EQ(r.Since(tc.since), tc.want) << testing::PrintToString(tc.lines);
  }
}

}  // namespace
}  // namespace quillfern::diag
