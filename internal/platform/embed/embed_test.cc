/*
 * Checks order, exact contents and a missing name against a generated tree of two files.
 */
#include "internal/platform/embed/embed.h"

#include <gtest/gtest.h>

#include "embedded/embed_testdata.h"

namespace quillfern::embed {
namespace {

TEST(Embed, ReadsGeneratedTree) {
  const FS& fs = embedded::embed_testdata();
  // ASSERT, because the indexing below needs the entries to exist.
  ASSERT_EQ(fs.Files().size(), 2u);
  EXPECT_EQ(fs.Files()[0].name, "a.txt");
  EXPECT_EQ(*fs.Read("a.txt"), "hello\n");
  EXPECT_EQ(*fs.Read("b.txt"), "second file");
  EXPECT_FALSE(fs.Read("c.txt"));
}

}  // namespace
}  // namespace quillfern::embed
