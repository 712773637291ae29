/*
 * Pins down ParseInt64, FormatFloat and FormatDuration through tables of inputs and the exact
 * results they must give, so a change of one digit or one word in an error fails here. Parse
 * failures are checked in two ways: by their full message, and by which sentinel the error answers
 * to in Is(). The tables lean on the edges where the code takes another branch.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "internal/platform/text/text.h"

namespace quillfern::text {
namespace {

using namespace std::chrono_literals;

TEST(ParseInt64, Syntax) {
  struct {
    const char* in;
    int64_t want;
    // Null marks an input that must parse; otherwise this is the whole expected message and want
    // is not looked at.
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
      // ASSERT leaves the test at once, since reading *r from a failed result is undefined; the
      // rows after it then go unchecked.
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
  // Twenty digits against the 19 of INT64_MAX: from_chars consumes them all and reports overflow,
  // so this is a range error and not a syntax error.
  EXPECT_TRUE(ParseInt64("99999999999999999999").error().Is(kOutOfRange));
  EXPECT_FALSE(ParseInt64("99999999999999999999").error().Is(kInvalidSyntax));
}

TEST(FormatFloat, GoStyleShortestG) {
  // Rows come in pairs around the change of notation: 0.0001 has exponent -4 and stays positional
  // while 0.00001 has -5 and does not; 999999 has exponent 5 and stays positional while 1e6 has 6.
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {80, "80"},
      {2.5, "2.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {3221225472, "3.221225472e+09"},
      {-4294967296, "-4.294967296e+09"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(FormatDuration, ShortestText) {
  // The INT64_MIN row covers a magnitude, 9223372036854775808 ns, that int64_t cannot hold, so
  // FormatDuration has to negate in uint64_t. From one second up the seconds are written even when
  // zero, hence "2m0s".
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
    // The milliseconds convert implicitly to nanoseconds: 123500 becomes 123.5 s, which is 2
    // minutes and 3.5 s.
    EXPECT_EQ(FormatDuration(std::chrono::milliseconds(tc.ms)), tc.want) << tc.ms;
  }
}

}  // namespace quillfern::text
