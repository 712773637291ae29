/*
 * Checks that equal seeds give equal inputs, that ForEach runs examples before mutations, and how
 * Escape writes special bytes.
 */
#include "internal/platform/mutation/mutation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfern::mutation {
namespace {

TEST(Mutator, SameSeedSameInputs) {
  Mutator a({"{\"a\": [1, 2]}", "x=1&y=2"}, {"{{"});
  Mutator b({"{\"a\": [1, 2]}", "x=1&y=2"}, {"{{"});
  for (int i = 0; i < 200; ++i) ASSERT_EQ(a.Next(), b.Next()) << "input " << i;
}

TEST(ForEach, RunsTheExamplesFirstThenTheMutations) {
  std::vector<std::string> seen;
  ForEach(
      {"abc"}, {}, [&](const std::string& in) { seen.push_back(in); }, 5);
  // Count(5), not 5, because QF_MUTATIONS may override the fallback; the extra one is the example.
  ASSERT_EQ(seen.size(), Count(5) + 1);
  EXPECT_EQ(seen[0], "abc");
}

TEST(Escape, WritesControlAndHighBytesAsHex) {
  EXPECT_EQ(Escape(std::string("a\0\xff\"\\", 5)), "a\\x00\\xff\\\"\\\\");
}

}  // namespace
}  // namespace quillfern::mutation
