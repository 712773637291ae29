#include <gtest/gtest.h>

#include <cstdint>

#include "internal/platform/text/text.h"

namespace quillfern::text {
namespace {

using namespace std::chrono_literals;

TEST(ParseInt64, Syntax) {
  struct {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"45", 45, nullptr},
      {"+45", 45, nullptr},
      {"045", 45, nullptr},
      {"-7", -7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"-", 0, "parsing \"-\": invalid syntax"},
      {"+-4", 0, "parsing \"+-4\": invalid syntax"},
      {"++4", 0, "parsing \"++4\": invalid syntax"},
      {"-+4", 0, "parsing \"-+4\": invalid syntax"},
      {" 4", 0, "parsing \" 4\": invalid syntax"},
      {"4.0", 0, "parsing \"4.0\": invalid syntax"},
      {"30s", 0, "parsing \"30s\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseInt64(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(ParseInt64, ErrorsCarryTheirReason) {
  EXPECT_TRUE(ParseInt64("x").error().Is(kInvalidSyntax));
  EXPECT_FALSE(ParseInt64("x").error().Is(kOutOfRange));
  EXPECT_TRUE(ParseInt64("99999999999999999999").error().Is(kOutOfRange));
  EXPECT_FALSE(ParseInt64("99999999999999999999").error().Is(kInvalidSyntax));
}

TEST(FormatDuration, ShortestText) {
  struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {-1ns, "-1ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {350ms, "350ms"},
      {1204ms, "1.204s"},
      {500ms, "500ms"},
      {5s, "5s"},
      {2min, "2m0s"},
      {90min, "1h30m0s"},
      {-90min, "-1h30m0s"},
      {2h + 45min + 10500ms, "2h45m10.5s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
// Durations of whole milliseconds, as the logs write them.
TEST(FormatDuration, LikeTheLogsWriteIt) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0s"},      {350, "350ms"},     {1204, "1.204s"},    {5000, "5s"},
               {1500, "1.5s"}, {123500, "2m3.5s"}, {3600000, "1h0m0s"}, {-20, "-20ms"}};
  for (const Case& tc : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::milliseconds(tc.ms)), tc.want) << tc.ms;
  }
}

}  // namespace quillfern::text
