/*
 * Drives error values through small failing functions and checks the text and sentinels that come
 * out at the far end. The helpers return errors through QF_TRY and QF_ASSIGN_OR_RETURN, with and
 * without a context, and the tests compare what the caller receives with what the innermost
 * function produced. The last two tests check SysError and Quote directly on fixed inputs.
 */
#include "internal/platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillfern {
namespace {

constexpr Sentinel kThing{"thing missing"};
constexpr Sentinel kOther{"other"};

Result<int> failing() { return Fail(kThing); }

// The macro declares v in this function's own scope, which is why the next statement can use it.
// When failing() returns its error, the function returns before v exists.
Result<int> wrapsTwice() {
  QF_ASSIGN_OR_RETURN(int v, failing(), "inner");
  return v + 1;
}

Status outer() {
  QF_TRY(wrapsTwice(), "outer");
  return {};
}

// Each level puts its context in front, so the outermost one comes first: "thing missing" becomes
// "inner: thing missing", then "outer: inner: thing missing".
TEST(Error, WrapKeepsSentinelAndBuildsText) {
  Status s = outer();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "outer: inner: thing missing");
  EXPECT_TRUE(s.error().Is(kThing));
  EXPECT_FALSE(s.error().Is(kOther));
}

TEST(Error, EmptyContextIsIdentity) {
  Error e = Error("x").Wrap("");
  EXPECT_EQ(e.text(), "x");
}

TEST(Error, OwnTextWithSentinel) {
  Error e(kThing, "thing missing: it is truncated");
  EXPECT_TRUE(e.Is(kThing));
  EXPECT_EQ(e.text(), "thing missing: it is truncated");
}

TEST(Error, SuccessPassesThrough) {
  auto ok = []() -> Result<int> { return 4; };
  auto f = [&]() -> Result<int> {
    QF_ASSIGN_OR_RETURN(int v, ok(), "never");
    return v * 2;
  };
  EXPECT_EQ(*f(), 8);
}

// Fails on a negative first argument only, so one helper serves both the success and the error
// path of the macros.
Result<int> pick(int a, int b) {
  if (a < 0) return Fail(kThing);
  return a + b;
}

// The one-argument forms pass the error on as it is, text and sentinels.
Status tryPlain(int a) {
  QF_TRY(pick(a, 1));
  return {};
}

Result<int> assignPlain(int a) {
  QF_ASSIGN_OR_RETURN(int v, pick(a, 2));
  return v * 10;
}

TEST(Error, OneArgumentFormsReturnTheErrorUnchanged) {
  EXPECT_TRUE(tryPlain(1));
  EXPECT_EQ(*assignPlain(1), 30);

  Status s = tryPlain(-1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "thing missing");
  EXPECT_TRUE(s.error().Is(kThing));

  Result<int> r = assignPlain(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "thing missing");
  EXPECT_TRUE(r.error().Is(kThing));
}

// Both macros in run name context(), yet run(-1) returns at the first one, so the counter ends at
// 1. The successful run(1) must leave it at 0.
TEST(Error, ContextIsEvaluatedOnTheErrorPathOnly) {
  int built = 0;
  auto context = [&] {
    ++built;
    return std::string("ctx");
  };
  auto run = [&](int a) -> Result<int> {
    QF_TRY(pick(a, 0), context());
    QF_ASSIGN_OR_RETURN(int v, pick(a, 1), context());
    return v;
  };
  EXPECT_EQ(*run(1), 2);
  EXPECT_EQ(built, 0);
  Result<int> r = run(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ctx: thing missing");
  EXPECT_TRUE(r.error().Is(kThing));
  EXPECT_EQ(built, 1);
}

TEST(SysError, LowerCaseAndMarked) {
  Error e = SysError(ENOENT);
  EXPECT_EQ(e.text(), "no such file or directory");
  EXPECT_TRUE(e.Is(kNotExist));
  EXPECT_TRUE(SysError(EACCES).Is(kPermission));
  EXPECT_TRUE(SysError(EEXIST).Is(kExist));
}

TEST(Quote, EscapesQuotesControlsAndBrokenUTF8) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"nl\n", "\"nl\\n\""},
      {"\x01", "\"\\x01\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\xff\""},                             // never a UTF-8 byte
      {"\x80x", "\"\\x80x\""},                           // stray continuation byte
      {"\xc3", "\"\\xc3\""},                             // cut off at the end
      {"\xe2\x82x", "\"\\xe2\\x82x\""},                  // cut off before a letter
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
  };
  // The inputs are C strings, so a case cannot contain a NUL byte: the text would end there.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillfern
