#include "internal/server/diag/scrub.h"

#include <gtest/gtest.h>

namespace quillfern::diag {
namespace {

TEST(Scrub, RedactsSecrets) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      // User information and the path both go; scheme and host stay.
      {"post https://alice:s3cret@hooks.example.com/T00/B00/xyz failed",
       "post https://[redacted]@hooks.example.com/[redacted] failed"},
      {"ldap://cn=admin:pw@dir.local:389", "ldap://[redacted]@dir.local:389"},
      // Credential pairs keep the key as written; the value ends at & white space or quotes.
      {"TOKEN=abc123&x=1", "TOKEN=[redacted]&x=1"},
      {"Api-Key=zz9 next", "Api-Key=[redacted] next"},
      {"password=hunter2\"rest", "password=[redacted]\"rest"},
      {"apikey=a'b", "apikey=[redacted]'b"},
      {"sig=q`x", "sig=[redacted]`x"},
      {"x.secret=1", "x.secret=[redacted]"},
      // A key inside a longer word is not at a word boundary.
      {"monkey=banana mytoken=abc", "monkey=banana mytoken=abc"},
      {"password=\"quoted\"", "password=\"quoted\""},
      // URL paths, with closing punctuation kept after the replacement.
      {"see https://example.com/a/b.", "see https://example.com/[redacted]."},
      {"(see http://x.io/p?q=1).", "(see http://x.io/[redacted])."},
      {"https://example.com/", "https://example.com/"},
      {"at https://example.com/).", "at https://example.com/)."},
      {"http://example.com:8080 and HTTPS://Example.COM",
       "http://example.com:8080 and HTTPS://Example.COM"},
      {"GET https://h.example/cb?token=abc&ok=1 200", "GET https://h.example/[redacted] 200"},
      // Authorisation tokens of eight characters or more.
      {"Authorization: Bearer abcdefgh1234", "Authorization: Bearer [redacted]"},
      {"authorization: basic   dXNlcjpwYXNz==", "authorization: basic [redacted]"},
      {"Basic abcdefg", "Basic abcdefg"},
      {"nobearer abcdefghij", "nobearer abcdefghij"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scrub(c.in), c.want) << c.in;
}

TEST(Scrub, LinesInOrder) {
  std::vector<std::string> in = {"token=1", "plain", "Bearer 123456789"};
  std::vector<std::string> want = {"token=[redacted]", "plain", "Bearer [redacted]"};
  EXPECT_EQ(ScrubLines(in), want);
}

}  // namespace
}  // namespace quillfern::diag
