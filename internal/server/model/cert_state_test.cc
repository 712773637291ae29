/*
 * Covers the tier ranking, the RFC 3339 conversions in both directions and the JSON of the
 * certificate records. The time cases share one instant, 1714564800, written in several accepted
 * spellings, next to texts that must be refused. A certificate is written, parsed and decoded back
 * to an equal value, while a certificate state is only written and compared with literal text.
 */
#include "internal/server/model/cert_state.h"

#include <gtest/gtest.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::model {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

TEST(CertState, TierRank) {
  const struct {
    const char* tier;
    int want;
  } cases[] = {{"ok", 0},      {"info", 1}, {"warning", 2}, {"critical", 3}, {"emergency", 4},
               {"expired", 5}, {"", 0},     {"Expired", 0}, {"bogus", 0}};
  for (const auto& c : cases) EXPECT_EQ(TierRank(c.tier), c.want) << c.tier;
  EXPECT_TRUE(WorseTier("info", "ok"));
  // An empty tier and "ok" both rank 0, and a tie is not worse.
  EXPECT_FALSE(WorseTier("ok", ""));
}

TEST(CertState, RFC3339) {
  EXPECT_EQ(FormatRFC3339(sys_seconds(seconds(1714564800))), "2024-05-01T12:00:00Z");
  // One second before the epoch shows that the day is rounded down, not toward zero.
  EXPECT_EQ(FormatRFC3339(sys_seconds(seconds(-1))), "1969-12-31T23:59:59Z");
  const struct {
    const char* in;
    int64_t want;
  } good[] = {
      {"2024-05-01T12:00:00Z", 1714564800},
      {"2024-05-01T12:00:00.999Z", 1714564800},
      {"2024-05-01T14:00:00+02:00", 1714564800},
      {"2024-05-01t12:00:00z", 1714564800},
  };
  for (const auto& c : good) {
    Result<sys_seconds> t = ParseRFC3339(c.in);
    // Stops the test here on failure, because the next line reads the result's value.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->time_since_epoch().count(), c.want) << c.in;
  }
  // Month 13 and 30 February have the right shape and fail only the calendar check; the text
  // without a zone is one character too short.
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T12:00:00", "2024-05-01T12:00:00.Z", "yesterday"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(CertState, CertificateJSONRoundTrip) {
  Certificate c;
  c.subject = "CN=Test CA";
  c.not_before = sys_seconds(seconds(1'700'000'000));
  c.not_after = sys_seconds(seconds(1'900'000'000));
  c.is_ca = true;
  std::string out;
  json::Writer w(out);
  WriteJSON(w, c);
  EXPECT_NE(out.find("\"not_before\":\"2023-11-14T22:13:20Z\""), std::string::npos) << out;
  // Empty names leave the key out, and decoding without it must still give an empty list for the
  // final comparison to hold.
  EXPECT_EQ(out.find("\"sans\""), std::string::npos) << out;
  Result<boost::json::value> v = json::Parse(out);
  ASSERT_TRUE(v);
  Certificate back;
  ASSERT_TRUE(Decode(*v, back));
  EXPECT_EQ(back, c);
}

TEST(CertState, JSONLeavesOutEmptyDomainFacts) {
  CertState s;
  s.host_id = 3;
  s.tier = "ok";
  std::string out;
  json::Writer w(out);
  WriteJSON(w, s);
  // Names and chain stay as null, while empty errors, weak findings and domain facts vanish
  // altogether.
  EXPECT_EQ(out,
            "{\"host_id\":3,\"subject\":\"\",\"issuer\":\"\",\"serial\":\"\",\"not_before\":null,"
            "\"not_after\":null,\"sans\":null,\"sig_algorithm\":\"\",\"key_bits\":0,"
            "\"tls_version\":\"\",\"chain_valid\":false,\"hostname_matches\":false,"
            "\"self_signed\":false,\"chain\":null,\"tier\":\"ok\",\"days_left\":null,"
            "\"threshold\":null,\"reason\":\"\",\"last_checked\":null}");
}

}  // namespace
}  // namespace quillfern::model
