#include "internal/platform/text/text.h"

#include <gtest/gtest.h>

namespace quillfern::text {
namespace {

TEST(DecodeRune, StrictForms) {
  struct {
    std::string_view in;
    size_t len;
    char32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x80\xA8", 3, 0x2028},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x80", 0, 0},          // truncated
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeRune(c.in, &cp), c.len);
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(TrimSpace, UnicodeSpaceBothEnds) {
  EXPECT_EQ(TrimSpace("  a b \t"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B"
                      "x"),
            "\xE2\x80\x8B"
            "x");                          // zero-width space is not space
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");  // an invalid byte is kept
  EXPECT_EQ(TrimSpace(" \n "), "");
}

TEST(AppendRune, EncodesAndReplaces) {
  std::string s;
  AppendRune(s, 'A');
  AppendRune(s, 0xE9);
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "A\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillfern::text
