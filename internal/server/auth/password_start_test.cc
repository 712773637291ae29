// The start-up step that makes the sign-in timing hash, in a process whose defaults cannot hash
// (its own test binary: the hash is made once per process).
#include <gtest/gtest.h>

#include "internal/server/auth/password.h"

namespace quillfern::auth {
namespace {

constexpr Params kUnusable{0, 2, 1, 16, 32};  // no memory: out of bounds
const bool kUnusableDefaults = (SetDefaultParamsForTest(kUnusable), true);

TEST(PasswordStart, AHashThatCannotBeMadeStopsTheStart) {
  ASSERT_TRUE(kUnusableDefaults);
  Status st = PrepareDummyHash();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("sign-in timing hash: argon2 parameters out of bounds"))
      << st.error().text();
  EXPECT_FALSE(DummyHash());
}

}  // namespace
}  // namespace quillfern::auth
