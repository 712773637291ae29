/*
 * Checks the JSON decoder from text to typed value: texts are parsed into a boost value, the value
 * is decoded into C++ types, and the wording and error class of the outcome are compared. Most
 * value tests start from mustParse, so a text that does not parse is reported there and not blamed
 * on the decoding. The table tests run many inputs through one loop. The test namespace is closed
 * and reopened around a record type that lives elsewhere, so that decoding a vector of such
 * records must find the record's own Decode. The last test feeds mutated texts through parse,
 * write and parse again.
 */
#include "internal/platform/json/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/mutation/mutation.h"

namespace quillfern::json {
namespace {

// Parses text that the test takes to be valid. A failure is recorded without ending the test, and
// the caller gets null. Since null decodes without error into integers and strings, the failure
// recorded here may be the only sign of a bad text.
boost::json::value mustParse(std::string_view text) {
  auto v = Parse(text);
  // The streamed part runs only when the check fails, so error() is never asked of a result that
  // holds a value.
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? *v : boost::json::value();
}

TEST(ParseTest, WholeAndFirstValue) {
  EXPECT_TRUE(Parse(" {\"a\": [1, 2]}\n"));
  // Parse must use up the whole text, while ParseFirst may stop after one value: "123abc" fails
  // the first and gives 123 from the second. The rows with two false flags have no complete, valid
  // first value, so stopping early cannot help them.
  struct {
    const char* in;
    bool whole_ok;
    bool first_ok;
  } cases[] = {
      {"{} trailing", false, true}, {"{}{}", false, true},      {"123abc", false, true},
      {"", false, false},           {"   ", false, false},      {"{\"a\":", false, false},
      {"[1,]", false, false},       {"{'a':1}", false, false},  {"// c\n{}", false, false},
      {"NaN", false, false},        {"\"\x01\"", false, false}, {"\"\\ud800\"", false, false},
  };
  for (const auto& c : cases) {
    auto whole = Parse(c.in);
    EXPECT_EQ(whole.has_value(), c.whole_ok) << c.in;
    if (!whole) {
      EXPECT_TRUE(whole.error().Is(kInvalid)) << c.in;
    }
    auto first = ParseFirst(c.in);
    EXPECT_EQ(first.has_value(), c.first_ok) << c.in;
  }
  auto first = ParseFirst("{\"a\":1} {\"b\":2}");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->value.as_object().contains("a"));
  // The first object takes 7 bytes and the second starts at offset 8, so the bound lets the blank
  // between them count as consumed but no byte of the second value.
  EXPECT_LE(first->consumed, 8u);
}

TEST(ParseTest, DepthLimit) {
  // Builds n arrays inside one another, the innermost empty: nested(2) is "[[]]".
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(64)));
  // 64 levels is the default limit and 65 the first depth refused; the same text parses below once
  // the call raises max_depth.
  auto deep = Parse(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().Is(kInvalid));
  EXPECT_TRUE(Parse(nested(65), {.max_depth = 100}));
  // A hostile depth fails cleanly rather than exhausting the stack.
  EXPECT_FALSE(Parse(nested(200000)));
}

TEST(ParseTest, InvalidUTF8IsRepaired) {
  // Three kinds of bad bytes: 0xff, which no UTF-8 text contains, in a key; 0xc3, a lead byte with
  // nothing to lead, at the end of a string; and a surrogate encoded in three bytes.
  auto v = Parse("{\"na\xffme\":\"ab\xc3\",\"list\":[\"\xed\xa0\x80\"]}");
  ASSERT_TRUE(v) << v.error().text();
  const auto& o = v->as_object();
  ASSERT_TRUE(o.contains("na\xef\xbf\xbdme"));
  EXPECT_EQ(o.at("na\xef\xbf\xbdme").as_string(), "ab\xef\xbf\xbd");
  // Replacement goes byte by byte, so the three-byte surrogate becomes three U+FFFD, not one.
  EXPECT_EQ(o.at("list").as_array()[0].as_string(), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(FindTest, ExactThenCaseInsensitive) {
  auto v = mustParse(R"({"Name":"fold1","name":"exact","HOST":"h1","host_":"x","Host":"h2"})");
  const auto& o = v.as_object();
  EXPECT_EQ(Find(o, "name")->as_string(), "exact");
  // "name" also matches without regard to case and comes later, so this holds only if an exact
  // match is preferred over the last loose one.
  EXPECT_EQ(Find(o, "Name")->as_string(), "fold1");
  // No exact "host": the last member that matches without regard to case.
  EXPECT_EQ(Find(o, "host")->as_string(), "h2");
  EXPECT_EQ(Find(o, "missing"), nullptr);
  // A key must match over its full length: "hos" is a mere prefix of "host_", just as "host" above
  // must not pick "host_".
  EXPECT_EQ(Find(o, "hos"), nullptr);
}

// Wraps decoding into T behind one function type, so that a single table can mix target types. The
// decoded value is dropped; only the status comes back.
template <class T>
std::function<Status(const boost::json::value&)> as() {
  return [](const boost::json::value& v) -> Status {
    T out{};
    return Decode(v, out);
  };
}

TEST(DecodeTest, TypeErrors) {
  // The integer rows sit on the edges: 9223372036854775807 fits int64_t and one more does not, and
  // likewise 18446744073709551615 for uint64_t. "1.0" is refused for its spelling although its
  // value is whole. "1e400" must get through the parse, since mustParse expects success, and is
  // refused only on decoding.
  struct {
    const char* json;
    std::function<Status(const boost::json::value&)> decode;
    const char* want_error;  // empty: decodes
  } cases[] = {
      {"\"5\"", as<int64_t>(), "want an integer, got a string"},
      {"true", as<int>(), "want an integer, got a boolean"},
      {"-1", as<uint64_t>(), "want a non-negative integer, got -1"},
      {"-1.5", as<uint32_t>(), "want an integer, got the fraction -1.5"},
      {"1.5", as<int64_t>(), "want an integer, got the fraction 1.5"},
      {"1.0", as<int64_t>(), "want an integer without a fraction or exponent, got 1"},
      {"1e3", as<int>(), "want an integer without a fraction or exponent, got 1000"},
      {"300", as<uint8_t>(), "number 300 is out of range (0 to 255)"},
      {"-129", as<int8_t>(), "number -129 is out of range (-128 to 127)"},
      {"4294967296", as<uint32_t>(), "number 4294967296 is out of range (0 to 4294967295)"},
      {"9223372036854775808", as<int64_t>(), "out of range (-9223372036854775808 to"},
      {"18446744073709551616", as<uint64_t>(), "out of range (0 to 18446744073709551615)"},
      {"-9223372036854775809", as<int64_t>(), "out of range"},
      {"1e400", as<int64_t>(), "number beyond a double is out of range"},
      {"9223372036854775807", as<int64_t>(), ""},
      {"-9223372036854775808", as<int64_t>(), ""},
      {"18446744073709551615", as<uint64_t>(), ""},
      {"-0", as<uint64_t>(), ""},
      {"1e400", as<double>(), "number is out of range for a double"},
      {"-1e400", as<double>(), "number is out of range for a double"},
      {"\"1.5\"", as<double>(), "want a number, got a string"},
      {"5", as<double>(), ""},
      {"18446744073709551615", as<double>(), ""},
      {"1", as<std::string>(), "want a string, got a number"},
      {"[\"a\"]", as<std::string>(), "want a string, got an array"},
      {"\"true\"", as<bool>(), "want a boolean, got a string"},
      {"0", as<bool>(), "want a boolean, got a number"},
      {"{}", as<std::vector<int>>(), "want an array, got an object"},
      {"[1,\"2\"]", as<std::vector<int>>(), "index 1: want an integer, got a string"},
      {"[[1],[2.5]]", as<std::vector<std::vector<int>>>(), "index 1: index 0: want an integer"},
      {"[1]", as<std::map<std::string, int>>(), "want an object, got an array"},
      {"{\"a\":\"x\"}", as<std::map<std::string, int>>(), "field \"a\": want an integer"},
      {"[null, 3]", as<std::vector<std::optional<int>>>(), ""},
      {"null", as<int64_t>(), ""},
      {"null", as<std::string>(), ""},
  };
  for (const auto& c : cases) {
    boost::json::value v = mustParse(c.json);
    Status st = c.decode(v);
    // Success needs its own branch, because searching for an empty text would match any error.
    if (std::string_view(c.want_error).empty()) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().text();
      continue;
    }
    // Stops the whole test at a wrong success, since there is no error to read below; later rows
    // are then not run.
    ASSERT_FALSE(st) << c.json;
    EXPECT_TRUE(st.error().Is(kInvalid)) << c.json;
    // A substring is enough, so a row may quote only the telling part, such as "out of range".
    EXPECT_NE(st.error().text().find(c.want_error), std::string::npos)
        << c.json << ": " << st.error().text();
  }
}

TEST(DecodeTest, NullLeavesValuesOrEmptiesContainers) {
  // A default-constructed boost value is null.
  boost::json::value null;
  int n = 5;
  std::string s = "keep";
  std::optional<int> opt = 3;
  std::vector<int> vec = {1, 2};
  ASSERT_TRUE(Decode(null, n));
  ASSERT_TRUE(Decode(null, s));
  ASSERT_TRUE(Decode(null, opt));
  ASSERT_TRUE(Decode(null, vec));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(opt.has_value());
  EXPECT_TRUE(vec.empty());

  // A failed element leaves the vector as it was.
  std::vector<int> kept = {9};
  // The 1 decodes before "x" fails, so a decoder that filled the vector directly would leave {1}
  // behind.
  EXPECT_FALSE(Decode(mustParse("[1, \"x\"]"), kept));
  EXPECT_EQ(kept, std::vector<int>{9});

  // This is 2^64 - 1: too large for int64_t, and a double would round it to 2^64, so it must
  // travel as an unsigned integer.
  auto got = Get<uint64_t>(mustParse("18446744073709551615"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 18446744073709551615u);
}

}  // namespace
}  // namespace quillfern::json

// A record decoder of another package, found through argument-dependent lookup.
namespace rec {
struct Disk {
  std::string mount;
  uint64_t total_bytes = 0;
  double usage_pct = 0;
  std::vector<std::string> tags;
};
quillfern::Status Decode(const boost::json::value& v, Disk& d) {
  namespace json = quillfern::json;
  // A value of another kind ends here, giving the "want an object" error that the vector's decoder
  // prefixes with the index.
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  QF_TRY(json::ReadField(*o, "mount", d.mount));
  // ReadField matches names without regard to case, accepts an absent member, and puts the field
  // name in front of an error.
  QF_TRY(json::ReadField(*o, "total_bytes", d.total_bytes));
  QF_TRY(json::ReadField(*o, "usage_pct", d.usage_pct));
  QF_TRY(json::ReadField(*o, "tags", d.tags));
  return {};
}
}  // namespace rec

namespace quillfern::json {
namespace {

TEST(DecodeTest, RecordsThroughReadField) {
  std::vector<rec::Disk> disks;
  // The first record has no tags and the second no total_bytes, yet both decode; "extra" is
  // ignored, and the integer 12 fills a double.
  Status st = Decode(mustParse(R"([{"MOUNT":"/","Total_Bytes":1000,"usage_pct":12,"extra":1},
                                    {"mount":"/var","tags":["a","b"]}])"),
                     disks);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].mount, "/");
  EXPECT_EQ(disks[0].total_bytes, 1000u);
  EXPECT_EQ(disks[0].usage_pct, 12);
  EXPECT_EQ(disks[1].tags, (std::vector<std::string>{"a", "b"}));

  st = Decode(mustParse(R"([{"mount":"/"},{"total_bytes":-5}])"), disks);
  ASSERT_FALSE(st);
  // The path reads from the outside in: array index, then field, then the cause.
  EXPECT_EQ(st.error().text(),
            "index 1: field \"total_bytes\": want a non-negative integer, got -5");
  EXPECT_TRUE(st.error().Is(kInvalid));

  st = Decode(mustParse(R"(["/"])"), disks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "index 0: want an object, got a string");
}

TEST(DecodeTest, StrictModeRejectsUnknownFields) {
  auto v = mustParse(R"({"title":"t","Version":2,"panels":[]})");
  EXPECT_TRUE(RejectUnknown(v.as_object(), {"title", "version", "panels", "variables"}));
  // Known names match without regard to case, so "version" covered "Version" above; the error
  // quotes the spelling of the input.
  Status st = RejectUnknown(v.as_object(), {"title", "panels"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unknown field \"Version\"");
  // One error answers to both marks, so callers that test only for kInvalid still catch it.
  EXPECT_TRUE(st.error().Is(kUnknownField));
  EXPECT_TRUE(st.error().Is(kInvalid));
  std::vector<std::string_view> known = {"title", "version"};
  EXPECT_FALSE(RejectUnknown(v.as_object(), known));
}

TEST(WriteValueTest, SortsKeysAndUsesWriterRules) {
  auto v = mustParse(
      R"({"b":1,"a":{"d":1.0,"c":[1e21,0.5]},"B":"<x>","":null,"u":18446744073709551615})");
  std::string out;
  Writer w(out);
  WriteValue(w, v);
  ASSERT_TRUE(w.ok());
  // Keys sort by byte value at every level: "" first, then "B" before "a", and "c" before "d"
  // inside. The last number keeps all its digits; as a double it would be written as
  // 18446744073709552000.
  EXPECT_EQ(out, R"({"":null,"B":"\u003cx\u003e","a":{"c":[1e+21,0.5],"d":1},"b":1,)"
                 R"("u":18446744073709551615})");
}

// Malformed input of every kind is an error marked kInvalid or a value; a value writes back as
// JSON that parses again, and nesting beyond the limit never parses.
TEST(ParseTest, MalformedInputIsAnErrorOrAValue) {
  const std::vector<std::string> examples = {
      R"({"b":1,"a":{"d":1.0,"c":[1e21,0.5]},"B":"<x>","":null,"u":18446744073709551615})",
      R"([{"MOUNT":"/","Total_Bytes":1000,"usage_pct":12,"extra":1},{"mount":"/x"}])",
      R"({"s":"\u00e9\ud83d\ude00\n\t\"","n":-0.0,"e":-1.5e-300,"t":true,"f":false})",
  };
  mutation::ForEach(examples, {"[", "]", "{", "}", ",", ":", "\"", "\\u", "true", "null"},
                    [](const std::string& in) {
                      // Each text is run twice, once with the result of Parse and once with that
                      // of ParseFirst put in its place, so both share the checks below.
                      for (const bool first : {false, true}) {
                        Result<boost::json::value> v = Parse(in);
                        if (first) {
                          Result<FirstValue> f = ParseFirst(in);
                          if (f) {
                            EXPECT_LE(f->consumed, in.size());
                            v = std::move(f->value);
                          } else {
                            // Moves the error into v, so that the kInvalid check covers this route
                            // too.
                            v = std::unexpected(std::move(f).error());
                          }
                        }
                        if (!v) {
                          EXPECT_TRUE(v.error().Is(kInvalid)) << v.error().text();
                          continue;
                        }
                        std::string out;
                        Writer w(out);
                        WriteValue(w, *v, KeyOrder::kAsRead);
                        // A fatal check returns only from this lambda call, not from the test.
                        ASSERT_TRUE(w.ok()) << mutation::Escape(in);
                        ASSERT_TRUE(Parse(out)) << mutation::Escape(in) << " wrote " << out;
                        // The decodes that follow may succeed or fail, as the mutated value can
                        // have any shape; they only have to return.
                        std::map<std::string, std::optional<std::vector<double>>> m;
                        (void)Decode(*v, m);
                        (void)Get<std::vector<int64_t>>(*v);
                        (void)Get<uint16_t>(*v);
                      }
                    });
  for (const size_t depth : {65, 100000}) {
    EXPECT_FALSE(Parse(std::string(depth, '['))) << depth;
    // With the brackets balanced, depth is the only reason to refuse the text; the unclosed form
    // above is also incomplete.
    EXPECT_FALSE(Parse(std::string(depth, '[') + std::string(depth, ']'))) << depth;
  }
}

}  // namespace
}  // namespace quillfern::json
