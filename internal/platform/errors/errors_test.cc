#include "internal/platform/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillfern {
namespace {

constexpr Sentinel kThing{"thing missing"};
constexpr Sentinel kOther{"other"};

Result<int> failing() { return Fail(kThing); }

Result<int> wrapsTwice() {
  QF_ASSIGN_OR_RETURN(int v, failing(), "inner");
  return v + 1;
}

Status outer() {
  QF_TRY(wrapsTwice(), "outer");
  return {};
}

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

TEST(SysError, LowerCaseAndMarked) {
  Error e = SysError(ENOENT);
  EXPECT_EQ(e.text(), "no such file or directory");
  EXPECT_TRUE(e.Is(kNotExist));
  EXPECT_TRUE(SysError(EACCES).Is(kPermission));
  EXPECT_TRUE(SysError(EEXIST).Is(kExist));
}

TEST(Quote, EscapesLikeGo) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\""},          {"a\"b", "\"a\\\"b\""}, {"back\\slash", "\"back\\\\slash\""},
      {"nl\n", "\"nl\\n\""}, {"\x01", "\"\\x01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillfern
