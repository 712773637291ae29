#include "internal/platform/encoding/encoding.h"

#include <gtest/gtest.h>

namespace quillfern::encoding {
namespace {

TEST(Base64, RoundTripsEveryKind) {
  struct {
    const char* in;
    const char* std_;
    const char* raw;
    const char* url;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, Base64::kStd), c.std_);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawStd), c.raw);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawURL), c.url);
    EXPECT_EQ(Base64Decode(c.std_, Base64::kStd), std::string(c.in));
    EXPECT_EQ(Base64Decode(c.raw, Base64::kRawStd), std::string(c.in));
    EXPECT_EQ(Base64Decode(c.url, Base64::kRawURL), std::string(c.in));
  }
}

TEST(Base64, RejectsMalformed) {
  struct {
    const char* in;
    Base64 kind;
  } cases[] = {
      {"Zg=", Base64::kStd},      // wrong length
      {"Zg", Base64::kStd},       // padding missing
      {"Zh==", Base64::kStd},     // non-zero trailing bits
      {"Zm9v\n", Base64::kStd},   // white space
      {"Z===", Base64::kStd},     // too much padding
      {"Zg==", Base64::kRawStd},  // padding where none belongs
      {"-_", Base64::kStd},       // URL alphabet in standard text
      {"+/", Base64::kRawURL},    // standard alphabet in URL text
      {"Z", Base64::kRawURL},     // impossible length
  };
  for (const auto& c : cases) EXPECT_FALSE(Base64Decode(c.in, c.kind)) << c.in;
}

TEST(Hex, EncodesLowerDecodesBoth) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace quillfern::encoding
