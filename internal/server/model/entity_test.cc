/*
 * Checks entity identifiers and the status ranking against tables of literal inputs and expected
 * results. Formatting and parsing are each compared with written-out texts instead of with one
 * another, so a mistake made alike in both would still show. Error texts are compared whole, so
 * rewording one means changing its case here.
 */
#include "internal/server/model/entity.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillfern::model {
namespace {

TEST(EntityID, Formats) {
  struct {
    std::string_view kind;
    int64_t host;
    const char* subkey;
    const char* want;
  } cases[] = {
      {kKindHost, 7, "", "h:7"},
      {kKindVolume, 7, "/mnt/a:b%c", "v:7:/mnt/a%3Ab%25c"},
      {kKindInterface, 12, "eth0", "i:12:eth0"},
      {kKindCertificate, -3, "", "c:-3"},
      {"service", 7, "", "?:7"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntityID(c.kind, c.host, c.subkey), c.want);
}

// Parsing accepts more than EntityID writes: a plus sign, lower-case hexadecimal digits, an empty
// subkey after a trailing colon, and a raw colon in the subkey, since "i:7:eth0:1" splits at its
// first two colons only.
TEST(ParseEntityID, Parses) {
  struct {
    const char* id;
    const char* kind;
    int64_t host;
    const char* subkey;
  } cases[] = {
      {"h:7", "host", 7, ""},
      {"h:+7", "host", 7, ""},
      {"v:7:/mnt/a%3Ab%25c", "volume", 7, "/mnt/a:b%c"},
      {"v:7:", "volume", 7, ""},
      {"i:7:eth0:1", "interface", 7, "eth0:1"},
      {"c:9223372036854775807", "certificate", INT64_MAX, ""},
      {"v:1:%2fvar%2Flog", "volume", 1, "/var/log"},
  };
  for (const auto& c : cases) {
    Result<Entity> e = ParseEntityID(c.id);
    // ASSERT ends the test here, because the lines below read through e, which holds no entity
    // after an error.
    ASSERT_TRUE(e) << c.id << ": " << e.error().text();
    EXPECT_EQ(e->kind, c.kind) << c.id;
    EXPECT_EQ(e->host_id, c.host) << c.id;
    EXPECT_EQ(e->subkey, c.subkey) << c.id;
  }
}

// Escape positions count from the start of the subkey: in "v:7:ab%4" the "%" is at 2, its place in
// "ab%4".
TEST(ParseEntityID, RefusesBrokenIdentifiers) {
  struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"", R"(entity id "": expected at least kind:host)"},
      {"h", R"(entity id "h": expected at least kind:host)"},
      {"?:7", R"(entity id "?:7": unknown kind "?")"},
      {"H:7", R"(entity id "H:7": unknown kind "H")"},
      {"h:", R"(entity id "h:": parsing "": invalid syntax)"},
      {"h:x", R"(entity id "h:x": parsing "x": invalid syntax)"},
      {"h:99999999999999999999",
       R"(entity id "h:99999999999999999999": parsing "99999999999999999999": value out of range)"},
      {"v:7:ab%4", R"(entity id "v:7:ab%4": truncated escape at 2)"},
      {"v:7:%zz1", R"(entity id "v:7:%zz1": bad escape "%zz")"},
  };
  for (const auto& c : cases) {
    Result<Entity> e = ParseEntityID(c.id);
    ASSERT_FALSE(e) << c.id;
    EXPECT_EQ(e.error().text(), c.want);
  }
}

TEST(Subkey, EscapeRoundTripsAndDecodesAnyEscape) {
  // "%25" has to become "%2525" and come back as "%25", which fails if a decoded "%" is decoded
  // again.
  for (const char* s : {"", "/", "a:b", "%", "%25", "::%%", "C:\\x"}) {
    std::string esc = escapeSubkey(s);
    // A colon left in the escaped text would read as one more separator inside an identifier.
    EXPECT_EQ(esc.find(':'), std::string::npos) << s;
    EXPECT_EQ(*unescapeSubkey(esc), s) << s;
  }
  EXPECT_EQ(*unescapeSubkey("%41%3a"), "A:");
  EXPECT_EQ(*unescapeSubkey("raw:colon"), "raw:colon");
  EXPECT_EQ(unescapeSubkey("ab%4").error().text(), "truncated escape at 2");
  EXPECT_EQ(unescapeSubkey("%").error().text(), "truncated escape at 0");
  EXPECT_EQ(unescapeSubkey("%zz1").error().text(), R"(bad escape "%zz")");
  // "+1" would pass a number parser that takes signs; both bytes must be hexadecimal digits.
  EXPECT_EQ(unescapeSubkey("%+1").error().text(), R"(bad escape "%+1")");
}

TEST(SeverityRank, OrdersWorstFirst) {
  struct {
    const char* state;
    int want;
  } cases[] = {
      {"down", 0},    {"unreachable", 1}, {"critical", 2}, {"warning", 3},
      {"no_data", 4}, {"maintenance", 5}, {"pending", 6},  {"up", 7},
      {"ok", 7},      {"unknown", 8},     {"OK", 9},       {"", 9},
      {"firing", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(SeverityRank(c.state), c.want) << c.state;

  std::vector<std::string> states = {"warning", "down", "ok", "critical"};
  // The ranks here are 3, 0, 7 and 2, so ascending order puts "down" first and "ok" last.
  std::stable_sort(states.begin(), states.end(), [](const std::string& a, const std::string& b) {
    return SeverityRank(a) < SeverityRank(b);
  });
  EXPECT_EQ(states, (std::vector<std::string>{"down", "critical", "warning", "ok"}));
}

}  // namespace
}  // namespace quillfern::model
