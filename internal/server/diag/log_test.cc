/*
 * Checks the stamp in two time zones, then follows messages through the sink into the ring. Both
 * tests change process-wide state, the TZ variable and the log sink, and put it back at the end.
 */
#include "internal/server/diag/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/server/diag/ring.h"

namespace quillfern::diag {
namespace {

using namespace std::chrono_literals;

TEST(Log, LinePrefixIsLocalDateAndTime) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
  tzset();
  // 2024-05-01 13:04:05 UTC
  const std::chrono::system_clock::time_point t{std::chrono::seconds(1714568645)};
  EXPECT_EQ(LogLine(t, "quillfern-server: listening on :8080"),
            "2024/05/01 13:04:05 quillfern-server: listening on :8080\n");
  EXPECT_EQ(LogLine(t, ""), "2024/05/01 13:04:05 \n");
  EXPECT_EQ(LogLine(t, "ends\n"), "2024/05/01 13:04:05 ends\n");
  setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30
  tzset();
  EXPECT_EQ(LogLine(t, "x"), "2024/05/01 18:34:05 x\n");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Log, WritesTheMessageUnchangedAndFeedsTheRing) {
  std::vector<std::string> got;
  SetLogSinkForTest([&](std::string_view line) { got.emplace_back(line); });
  Log("store: first\n\nsecond");
  Logf("quillfern-server: config error: {}", "open config /x: no such file or directory");
  SetLogSinkForTest(nullptr);

  ASSERT_EQ(got.size(), 2u);
  // The empty line reaches the sink (standard error) but not the ring.
  ASSERT_GT(got[0].size(), 20u);
  // The stamp's 19 characters vary with the clock; the comparison starts at the blank after them.
  EXPECT_EQ(got[0].substr(19), " store: first\n\nsecond\n");
  EXPECT_EQ(got[1].substr(19),
            " quillfern-server: config error: open config /x: no such file or directory\n");
  std::vector<std::string> ring = LogRing().Lines();
  ASSERT_GE(ring.size(), 3u);
  // The ring belongs to the whole process and may hold older lines, so only the last three are
  // compared.
  std::vector<std::string> last(ring.end() - 3, ring.end());
  EXPECT_EQ(last[0], got[0].substr(0, got[0].find('\n')));
  EXPECT_EQ(last[1], "second");
  EXPECT_EQ(last[2], got[1].substr(0, got[1].size() - 1));
  // The stamp reads back as a time close to now.
  EXPECT_EQ(LogRing().Since(std::chrono::system_clock::now() - 1min).size() >= 3, true);
}

}  // namespace
}  // namespace quillfern::diag
