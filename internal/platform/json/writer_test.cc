/*
 * Checks JSON output byte for byte: single strings and numbers appended to a fresh std::string,
 * then whole documents driven through a Writer over a local string. Literal tables are backed by
 * outside judges: Boost.JSON and strtod must read the value back, and std::to_chars must give the
 * same bytes for doubles. Other tests compare two ways of writing the same members. The last tests
 * break the call order or pass bad raw JSON, and look at ok() as well as the text. Random values
 * come from fixed seeds, so a failure repeats.
 */
#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/text/text.h"

namespace quillfern::json {
namespace {

std::string str(std::string_view s, bool html_safe = true) {
  std::string out;
  AppendString(out, s, html_safe);
  return out;
}

// Each byte that cannot be part of a valid sequence costs one U+FFFD, so the surrogate ED A0 80
// gives three. A broken sequence does not swallow what follows it: E2 80 before "<" gives two
// replacements and the "<" is still escaped.
TEST(WriterTest, StringEscaping) {
  using namespace std::string_view_literals;
  struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    std::string got = str(c.in);
    // PrintToString escapes control characters, so the failure message stays readable for inputs
    // such as "\x01\x1f".
    EXPECT_EQ(got, c.want) << "input " << testing::PrintToString(std::string(c.in));
    // Whatever the input, the output is valid JSON that reads back as the repaired text.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(got, ec);
    // Must stop the test on failure: the next check reads v as a string, which holds only after a
    // successful parse.
    ASSERT_FALSE(ec) << got;
    // Ties the writer to RepairUTF8: both must put the same number of replacement characters for
    // the same broken bytes, or this fails.
    EXPECT_EQ(std::string(v.get_string()), text::RepairUTF8(c.in)) << got;
  }
}

TEST(WriterTest, StringWithoutHTMLEscaping) {
  // Only the HTML escapes are optional. The quotes are still escaped, since the JSON string would
  // end at them otherwise.
  EXPECT_EQ(str("<a href=\"x\">&</a>", false), R"("<a href=\"x\">&</a>")");
  // The separators are escaped either way: they end a line in JavaScript.
  EXPECT_EQ(str("\xe2\x80\xa8", false), R"("\u2028")");
}

// The form changes at two bounds: 1e-6 is still plain while 9.99e-7 takes an exponent, and 1e20 is
// plain while 1e21 is not. Large whole numbers show the shortest digits padded with zeros, so 2^63
// ends in 6000 rather than 5808. NaN and the infinities become null because JSON has no literal
// for them.
TEST(WriterTest, DoubleFormats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-42, "-42"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1234567.125, "1234567.125"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {-1234.5, "-1234.5"},
      {9223372036854775808.0, "9223372036854776000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendDouble(got, c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // The null cases have no number to read back. This comparison takes -0 and 0 as equal, so only
    // the text check above sees the sign of zero.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(std::strtod(got.c_str(), nullptr), c.in) << got;
    }
  }
}

// Between 1e-6 and 1e21 a double is written as a plain decimal with the fewest significant
// digits that read back as it: one digit fewer, rounded to the nearest, names another double.
TEST(WriterTest, DoubleIsTheShortestPlainDecimal) {
  std::mt19937_64 rng(7);
  // The exponent is drawn evenly, not the value, so each of the 27 decades gets about 740 of the
  // 20000 draws. Even draws over the values would put about nine in ten into the top decade.
  std::uniform_real_distribution<double> exponent(-6, 21);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::pow(10.0, exponent(rng)) * (i % 2 == 0 ? 1 : -1);
    // Rounding in pow can put a draw on or past a bound, where the exponent form is the right one.
    if (std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) continue;
    std::string got;
    AppendDouble(got, v);
    ASSERT_EQ(got.find_first_of("eE"), std::string::npos) << got;
    ASSERT_EQ(std::strtod(got.c_str(), nullptr), v) << got;
    // The significant digits written, and whether fewer would do.
    std::string digits;
    for (char c : got)
      if (c >= '0' && c <= '9') digits.push_back(c);
    // Zeros at either end only place the decimal point. "0.0015" gives the digits 00015, so first
    // is 3, last is 4 and two digits count; "1200" also counts two.
    const size_t first = digits.find_first_not_of('0');
    const size_t last = digits.find_last_not_of('0');
    const int written = first == std::string::npos ? 1 : static_cast<int>(last - first + 1);
    // A single digit cannot be shortened. It would also make the precision below -1, which printf
    // treats as if none were given and prints six decimals.
    if (written > 1) {
      char fewer[64];
      // %e puts one digit before the point, so a precision of written - 2 prints written - 1
      // digits. For 12.5, written is 3 and the text is "1.2e+01", which reads back as 12.
      std::snprintf(fewer, sizeof fewer, "%.*e", written - 2, v);
      EXPECT_NE(std::strtod(fewer, nullptr), v) << got << " could be " << fewer;
    }
  }
}

// Below 2^53 the plain decimal form is std::to_chars' shortest fixed form, byte for byte: over
// random bit patterns, short decimals, means of samples and whole numbers of either sign.
TEST(WriterTest, DoubleMatchesShortestFixedForm) {
  std::mt19937_64 rng(11);
  // Positive doubles sort in the same order as their bit patterns, so whole numbers drawn between
  // these two patterns reach every double from 1e-6 up to 2^53. The distribution includes its
  // upper end, hence hi_bits - 1 to leave out 2^53 itself.
  const uint64_t lo_bits = std::bit_cast<uint64_t>(1e-6);
  const uint64_t hi_bits = std::bit_cast<uint64_t>(0x1p53);
  std::uniform_int_distribution<uint64_t> bits(lo_bits, hi_bits - 1);
  std::uniform_int_distribution<int64_t> whole(0, (int64_t{1} << 53) - 1);
  std::uniform_real_distribution<double> sample(0, 100);
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) {
    values.push_back(std::bit_cast<double>(bits(rng)));
    // Gives 0 to 99.999 with at most three decimals, where the shortest form is short.
    values.push_back(static_cast<double>(whole(rng) % 100000) / 1000);
    double sum = 0;
    // Means of one to nine samples, which mostly need many digits, unlike the short decimals
    // above.
    const int n = 1 + i % 9;
    for (int k = 0; k < n; ++k) sum += sample(rng);
    values.push_back(sum / n);
    values.push_back(static_cast<double>(whole(rng)));
  }
  for (double v : {1e-6, 0x1p53 - 1, 0.1, 0.5, 1.0, 10.0, 1e15, 123456789.0, 4.35}) {
    values.push_back(v);
  }
  for (double v : values) {
    // Both signs are tried, and a zero among the values brings in -0 as well.
    for (double x : {v, -v}) {
      char want[64];
      // to_chars writes no terminator, so the wanted text is delimited by the end pointer it
      // returns.
      char* end = std::to_chars(want, want + sizeof want, x, std::chars_format::fixed).ptr;
      std::string got;
      AppendDouble(got, x);
      // The message gives the bits, which name the double exactly where default stream output
      // would round it to six digits.
      ASSERT_EQ(got, std::string_view(want, static_cast<size_t>(end - want)))
          << std::bit_cast<uint64_t>(x);
    }
  }
}

// Six significant digits are kept, so 99.99999 rounds up to 100 and 1234567 needs an exponent.
// Exponents have at least two digits here, "1e-05", unlike the "1e-7" of AppendDouble. Nothing is
// read back, because the rounding loses digits.
TEST(WriterTest, Double6Formats) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {12.5, "12.5"},
      {99.99999, "100"},
      {123456.7, "123457"},
      {1234567, "1.23457e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {2.0000004, "2"},
      {1, "1"},
      {0, "0"},
      {-3.14159265, "-3.14159"},
      {1e100, "1e+100"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendDouble6(got, c.in);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(WriterTest, CompactDocument) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("id").Int(-7);
  w.Key("big").Uint(18446744073709551615u);
  w.Key("tags").BeginArray().String("a<b").Bool(true).Null().Double(0.5).EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.Key("none").BeginArray().EndArray();
  w.Key("q\"<").Int(1);
  w.EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"id":-7,"big":18446744073709551615,"tags":["a\u003cb",true,null,0.5],)"
                 R"("empty":{},"none":[],"q\"\u003c":1})");
  // Without HTML escaping only the quote of that key is escaped.
  std::string plain;
  // The temporary Writer lives to the end of this statement, so the whole chain runs on one writer
  // and the text is complete before plain is compared.
  Writer(plain, {.html_safe = false}).BeginObject().Key("<").Int(1).Key("q\"<").Int(2).EndObject();
  EXPECT_EQ(plain, R"({"<":1,"q\"<":2})");
}

// IntMember and DoubleMember write what Key and then Int or Double write, in every mode the
// writer has and where the one-step form does not apply (a key to escape, a misplaced member).
TEST(WriterTest, MembersMatchKeyAndValue) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values sit on both sides of the points where AppendDouble changes form, and include the
  // non-finite ones that become null.
  const double doubles[] = {0.0,    -0.0, 1e-6, -1e-7,  12.5,         -0.1, 1.0 / 3, 0x1p53 - 1,
                            0x1p53, 1e20, 1e21, 5e-324, std::nan(""), inf,  -inf};
  const int64_t ints[] = {0, -7, 1766880000000, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()};
  const std::string_view keys[] = {"ts", "", "q\"<", "caf\xc3\xa9"};
  const std::string_view texts[] = {"", "/var/lib", "eth0", "a<b&c", "q\"\\", "\x01", "\xff"};
  const WriterOptions modes[] = {{}, {.html_safe = false}, {.html_safe = true, .indent = 2}};
  for (const WriterOptions& mode : modes) {
    for (std::string_view key : keys) {
      std::string want;
      std::string got;
      Writer a(want, mode);
      Writer b(got, mode);
      a.BeginObject();
      b.BeginObject();
      // The same key is used for all 27 members of the object. The first member has no comma
      // before it and the others do, and ok() below needs the writer to accept repeated keys.
      for (double v : doubles) {
        a.Key(key).Double(v);
        b.DoubleMember(key, v);
      }
      for (int64_t v : ints) {
        a.Key(key).Int(v);
        b.IntMember(key, v);
      }
      for (std::string_view v : texts) {
        a.Key(key).String(v);
        b.StringMember(key, v);
      }
      a.EndObject();
      b.EndObject();
      EXPECT_EQ(got, want) << "key " << key << ", indent " << mode.indent;
      EXPECT_TRUE(b.ok());
    }
  }
  // Out of place: in an array, after a key, at the top level. The writer fails as Key does.
  const auto misplaced = [](auto&& member) {
    std::string want;
    std::string got;
    Writer a(want);
    Writer b(got);
    member(a.BeginArray(), false);
    member(b.BeginArray(), true);
    a.EndArray();
    b.EndArray();
    EXPECT_EQ(got, want);
    EXPECT_FALSE(b.ok());
  };
  misplaced([](Writer& w, bool one) { one ? w.DoubleMember("x", 1.5) : w.Key("x").Double(1.5); });
  misplaced([](Writer& w, bool one) {
    // Leaves the key "k" waiting for its value, so the member that follows is a key after a key.
    w.BeginObject().Key("k");
    one ? w.IntMember("x", 2) : w.Key("x").Int(2);
    w.EndObject();
  });
  std::string top;
  EXPECT_FALSE(Writer(top).IntMember("x", 1).ok());
}

// Empty objects and arrays stay closed on one line even when indenting, and a space follows each
// colon.
TEST(WriterTest, IndentedDocument) {
  std::string out;
  Writer w(out, {.html_safe = true, .indent = 2});
  w.BeginObject();
  w.Key("version").Int(2);
  w.Key("panels").BeginArray();
  w.BeginObject().Key("x").Int(0).Key("opts").BeginObject().EndObject().EndObject();
  w.EndArray();
  w.Key("vars").BeginArray().EndArray();
  w.EndObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"version\": 2,\n"
            "  \"panels\": [\n"
            "    {\n"
            "      \"x\": 0,\n"
            "      \"opts\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"vars\": []\n"
            "}");
}

TEST(WriterTest, RawIsRewrittenUnderTheWriterRules) {
  // Uneven blanks show that the layout comes from the writer. The literal 2.50 would turn into 2.5
  // if numbers passed through a double.
  const char* raw = " { \"a\" : [1, 2.50, -0 ] , \"h\" : \"<b>\\\"&\", \"e\": { } } ";
  {
    std::string out;
    Writer w(out);
    w.BeginArray().Raw(raw).Raw("true").EndArray();
    EXPECT_TRUE(w.ok());
    // Number literals keep their text; white space goes; strings get the HTML escapes.
    EXPECT_EQ(out, R"([{"a":[1,2.50,-0],"h":"\u003cb\u003e\"\u0026","e":{}},true])");
  }
  {
    std::string out;
    // The raw value sits one level deep, so its members start at four spaces: its lines continue
    // the writer's indentation instead of starting from zero.
    Writer w(out, {.html_safe = false, .indent = 2});
    w.BeginObject().Key("options").Raw(raw).EndObject();
    EXPECT_EQ(out,
              "{\n"
              "  \"options\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      2.50,\n"
              "      -0\n"
              "    ],\n"
              "    \"h\": \"<b>\\\"&\",\n"
              "    \"e\": {}\n"
              "  }\n"
              "}");
  }
  {
    // Invalid UTF-8 inside a raw string is replaced like String does.
    std::string out;
    Writer w(out);
    w.Raw("[\"x\xff\"]");
    EXPECT_EQ(out, R"(["x\ufffd"])");
  }
}

TEST(WriterTest, InvalidRawWritesNullAndFails) {
  // Some of these begin well, such as "[1,]" and "{} {}". The output must still be exactly
  // "[null]", so nothing of the part that did read may remain.
  for (const char* bad : {"", "{", "[1,]", "{} {}", "nul", "'x'", "\"\x01\""}) {
    std::string out;
    Writer w(out);
    w.BeginArray().Raw(bad).EndArray();
    EXPECT_FALSE(w.ok()) << bad;
    EXPECT_EQ(out, "[null]") << bad;
    EXPECT_FALSE(w.status());
  }
}

TEST(WriterTest, MisuseFailsButStaysParseable) {
  {
    std::string out;
    Writer w(out);
    // The failure sticks: EndObject is in order here, yet ok() stays false after it. Only
    // parseability is asked of the text, not its exact form.
    w.BeginObject().Int(1).EndObject();  // value without a key
    EXPECT_FALSE(w.ok());
    boost::system::error_code ec;
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
  {
    std::string out;
    Writer w(out);
    w.BeginArray().EndObject();
    EXPECT_FALSE(w.ok());
  }
  {
    std::string out;
    Writer w(out);
    // Closing the object fills the waiting key with null, which keeps the document valid.
    w.BeginObject().Key("a").EndObject();  // key without a value
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(out, R"({"a":null})");
  }
  {
    std::string out;
    Writer w(out);
    // A document holds one top-level value, so the second one fails.
    w.Int(1).Int(2);
    EXPECT_FALSE(w.ok());
  }
}

}  // namespace
}  // namespace quillfern::json
