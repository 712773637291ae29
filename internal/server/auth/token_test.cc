/*
 * Pins down the text formats of tokens and the rules that need no Store. The drawn tokens are
 * random, so their tests check length, alphabet and the link between text, digest and hint instead
 * of fixed values. Header parsing and role choice are pure functions and run through tables of
 * cases.
 */
#include "internal/server/auth/token.h"

#include <gtest/gtest.h>

#include <string>

namespace quillfern::auth {
namespace {

// An empty string passes, so the tests check the length as well.
bool urlSafe(std::string_view s) {
  for (char c : s) {
    // isalnum is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// A fixed digest is needed here: the other tests compare HashToken with itself and would miss a
// change of algorithm.
TEST(TokenTest, HashTokenIsLowerHexSHA256) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TokenTest, SessionTokens) {
  Result<SessionToken> a = NewSessionToken();
  Result<SessionToken> b = NewSessionToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->token.size(), 43u);
  EXPECT_TRUE(urlSafe(a->token)) << a->token;
  EXPECT_EQ(a->digest, HashToken(a->token));
  EXPECT_EQ(a->digest.size(), 64u);
  EXPECT_TRUE(lowerHex(a->digest));
  EXPECT_NE(a->token, b->token);
}

TEST(TokenTest, APITokens) {
  Result<APITokenText> t = NewAPIToken();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->token.size(), 57u);
  EXPECT_TRUE(t->token.starts_with("quillfern_pat_"));
  // The prefix is 14 characters long, which leaves the 43 random ones.
  EXPECT_TRUE(urlSafe(t->token.substr(14)));
  // 57 characters less the last 6 gives 51.
  EXPECT_EQ(t->hint, t->token.substr(51));
  EXPECT_EQ(t->digest, HashToken(t->token));
  EXPECT_TRUE(IsAPIToken(t->token));
  // This text is shorter than the prefix, and the next differs from it only in case.
  EXPECT_FALSE(IsAPIToken("quillfern_pa"));
  EXPECT_FALSE(IsAPIToken("Quillfern_pat_abc"));
}

TEST(TokenTest, BearerToken) {
  struct {
    const char* header;
    const char* want;
  } cases[] = {
      {"Bearer quillfern_pat_x", "quillfern_pat_x"},
      {"bearer quillfern_pat_x", "quillfern_pat_x"},
      {"BEARER quillfern_pat_x", "quillfern_pat_x"},
      {"Bearer   spaced  ", "spaced"},
      {"Bearer ", ""},
      {"Bearer    ", ""},
      {"Bearer", ""},
      {"Bearerx", ""},
      {"Basic dXNlcjpwYXNz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerToken(c.header), c.want) << '"' << c.header << '"';
}

TEST(TokenTest, RoleForNewToken) {
  struct {
    const char* caller;
    bool via_token;
    const char* requested;
    const char* want;  // the role, or empty for an error
    // Null means success. Otherwise want is left unused.
    const Sentinel* err;
  } cases[] = {
      {"editor", false, "admin", "editor", nullptr},
      {"editor", false, "operator", "operator", nullptr},
      {"admin", false, "admin", "admin", nullptr},
      {"admin", false, "Admin", "viewer", nullptr},
      {"admin", false, "", "viewer", nullptr},
      {"operator", false, "viewer", "", &kNeedsEditor},
      {"", false, "viewer", "", &kNeedsEditor},
      {"admin", true, "viewer", "", &kTokenCannotMint},
      {"viewer", true, "viewer", "", &kNeedsEditor},
  };
  for (const auto& c : cases) {
    Result<std::string> r = RoleForNewToken(c.caller, c.via_token, c.requested);
    if (c.err) {
      // ASSERT stops the test here, since reading the error of a success, or the value of a
      // failure below, would be invalid.
      ASSERT_FALSE(r) << c.caller << " " << c.requested;
      EXPECT_TRUE(r.error().Is(*c.err)) << r.error().text();
    } else {
      ASSERT_TRUE(r) << c.caller << " " << c.requested << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.caller << " " << c.requested;
    }
  }
}

}  // namespace
}  // namespace quillfern::auth
