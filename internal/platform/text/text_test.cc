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

TEST(FoldCase, SimpleUnicodeFolding) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"Web-01 @[`{", "web-01 @[`{"},
      {"\xC3\x9Clm", "\xC3\xBClm"},                              // Ülm
      {"\xC3\xBClm", "\xC3\xBClm"},                              // ülm stays
      {"\xCE\xA3\xCF\x83\xCF\x82", "\xCF\x83\xCF\x83\xCF\x83"},  // Σσς all fold to σ
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s to ß, not "ss"
      {"\xC3\x9F", "\xC3\x9F"},                                  // ß stays
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign: shorter
      {"\xC8\xBA", "\xE2\xB1\xA5"},                              // U+023A to U+2C65: longer
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret U+10400 to U+10428
      {"\xC2\xB5", "\xCE\xBC"},                          // micro sign: first entry above ASCII
      {"\xF0\x9E\xA4\xA1", "\xF0\x9E\xA5\x83"},          // Adlam U+1E921: the last entry
      {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},                  // Cherokee folds to its capitals
      {"\xC4\xB0", "\xC4\xB0"},                          // dotted capital I: Turkic and full only
      {"\xFF", "\xFF"},                                  // invalid bytes are kept
      {"A\xC3", "a\xC3"},                                // truncated sequence
      {"\xC0\x81Z", "\xC0\x81z"},                        // overlong form
      {"\xED\xA0\x80\xC3\x89", "\xED\xA0\x80\xC3\xA9"},  // surrogate, then É
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
  }
}

TEST(EqualFold, FoldsASCIILettersOnly) {
  struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Bearer", "bEARER", true},
      {"host", "hosts", false},
      {"a-Z_9", "A-z_9", true},
      {"@[", "`{", false},              // 0x20 apart, but not letters
      {"\xC3\xA9", "\xC3\x89", false},  // é and É: only ASCII folds
      {"K", "\xE2\x84\xAA", false},     // nor the Kelvin sign
      {"\xFF", "\xDF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
  EXPECT_TRUE(StartsWithFold("Bearer abc", "bearer "));
  EXPECT_TRUE(StartsWithFold("x", ""));
  EXPECT_FALSE(StartsWithFold("Bear", "bearer"));
  EXPECT_FALSE(StartsWithFold("`earer", "@EARER"));
}

TEST(ASCIILower, LettersOnly) {
  EXPECT_EQ(ASCIILower("MiXeD 09 @[`{"), "mixed 09 @[`{");
  EXPECT_EQ(ASCIIUpper("MiXeD 09 @[`{"), "MIXED 09 @[`{");
  EXPECT_EQ(ASCIILower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(ASCIILower(""), "");
}

TEST(TrimASCII, SixSpacesBothEnds) {
  EXPECT_EQ(TrimASCII(" \t\n\v\f\rx y\r\n"), "x y");
  EXPECT_EQ(TrimASCII(" \n "), "");
  EXPECT_EQ(TrimASCII(""), "");
  const std::string_view kept("\x1cx\x00", 3);  // control characters that are not space
  EXPECT_EQ(TrimASCII(kept), kept);
  // Unicode white space is not ASCII white space (TrimSpace removes it).
  EXPECT_EQ(TrimASCII("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
}

}  // namespace
}  // namespace quillfern::text
