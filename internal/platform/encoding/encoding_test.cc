/*
 * Checks the encoders against fixed texts, the decoders against both valid and malformed input,
 * and the digest against known values. Inputs with a NUL byte are given as views of explicit
 * length, since a plain C string would end there.
 */
#include "internal/platform/encoding/encoding.h"

#include <gtest/gtest.h>

namespace quillfern::encoding {
namespace {

TEST(Base64, RoundTripsEveryKind) {
  // The inputs of one, two and three bytes cover both padding lengths and none. The last one
  // splits into the values 62, 63, 63, 62, the two places where the standard and URL alphabets
  // differ.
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
    // The expected value is wrapped in std::string, so an empty optional compares unequal and a
    // refused text fails the test, the empty input included.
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
  // The failing text is printed, as the loop gives no other hint of the case.
  for (const auto& c : cases) EXPECT_FALSE(Base64Decode(c.in, c.kind)) << c.in;
}

TEST(Hex, EncodesLowerDecodesBoth) {
  // The zero byte checks that leading zeros are kept, and 0xab and 0xff that high bytes are not
  // sign-extended.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  // An odd length is refused before any digit is read; "zz" has a valid length and fails on its
  // digits.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(SHA256Hex, KnownVectors) {
  // in is a view rather than a C string so that the case with an embedded NUL keeps its full three
  // bytes.
  struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The whole view, past a NUL byte.
      {std::string_view("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) EXPECT_EQ(SHA256Hex(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillfern::encoding
