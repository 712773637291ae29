/*
 * Checks header encoding and dates. Short inputs are compared with exact output, while a long
 * subject is split into its words, decoded by a small decoder in the test and compared with the
 * original, so the test does not depend on where the breaks fall.
 */
#include "internal/platform/smtp/mime.h"

#include <gtest/gtest.h>

#include "internal/platform/text/text.h"

namespace quillfern::smtp {
namespace {

// The first three rows must come back unchanged. In the others one byte outside the plain set
// makes the whole text encoded, and then "=", "?" and "_" need escapes as well.
TEST(QEncodeHeader, OnlyWhatNeedsIt) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"[CRITICAL] web-01 /var: 94%", "[CRITICAL] web-01 /var: 94%"},
      {"tab\tstays", "tab\tstays"},
      {"[TEST] web-01 /var \u2014 Filesystem usage",
       "=?utf-8?q?[TEST]_web-01_/var_=E2=80=94_Filesystem_usage?="},
      {"caf\u00e9 = 1? a_b", "=?utf-8?q?caf=C3=A9_=3D_1=3F_a=5Fb?="},
      // A line break cannot start a header of its own.
      {"x\r\nBcc: all@example.org", "=?utf-8?q?x=0D=0ABcc:_all@example.org?="},
      {"bad \xff byte", "=?utf-8?q?bad_=FF_byte?="},
  };
  for (const auto& c : cases) EXPECT_EQ(QEncodeHeader(c.in), c.want) << Quote(c.in);
}

TEST(QEncodeHeader, WordsOfAtMost75CharactersThatKeepCharactersWhole) {
  // 40 em dashes: 9 bytes encoded each, so a word holds 7 of them (63 characters of content).
  std::string dashes;
  for (int i = 0; i < 40; ++i) dashes += "\u2014";
  const std::string subject = "[WARNING] " + dashes + " and some plain words after them";
  const std::string out = QEncodeHeader(subject);
  ASSERT_EQ(out.find('\n'), std::string::npos);
  std::string decoded;
  size_t words = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t end = out.find(' ', pos);
    if (end == std::string::npos) end = out.size();
    const std::string word = out.substr(pos, end - pos);
    ++words;
    EXPECT_LE(word.size(), kMaxEncodedWord) << word;
    ASSERT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    std::string bytes;
    // 10 is the length of "=?utf-8?q?", and 12 adds the closing "?=".
    const std::string content = word.substr(10, word.size() - 12);
    for (size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '=') {
        // The two hex digits after "=" make one byte; i skips them here and the loop's own step
        // passes the "=".
        bytes += static_cast<char>(std::stoi(content.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        bytes += content[i] == '_' ? ' ' : content[i];
      }
    }
    EXPECT_TRUE(text::ValidUTF8(bytes)) << word;  // no character split between words
    decoded += bytes;
    pos = end + 1;
  }
  // The opening text takes 10 characters and leaves room for 5 dashes, the other 35 fill five
  // words, and the plain tail needs one more: 7 words.
  EXPECT_GT(words, 5u);
  EXPECT_EQ(decoded, subject);
}

TEST(Date, RFC5322InUTC) {
  using namespace std::chrono;
  EXPECT_EQ(Date(system_clock::time_point(seconds(1'787'000'000))),
            "Mon, 17 Aug 2026 20:53:20 +0000");
  // The 999 milliseconds must be dropped, not rounded up to second 21.
  EXPECT_EQ(Date(system_clock::time_point(milliseconds(1'700'000'000'999))),
            "Tue, 14 Nov 2023 22:13:20 +0000");
  EXPECT_EQ(Date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 +0000");
}

}  // namespace
}  // namespace quillfern::smtp
