#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace quillfern::buildinfo {
namespace {

TEST(BuildInfo, IdentifiesThisBuild) {
  const Info& info = Get();
  EXPECT_EQ(info.version, "0.4.24");
  EXPECT_EQ(Version(), "0.4.24");
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.arch, "amd64");
  EXPECT_FALSE(info.toolchain.empty());
  // A revision, when there is one, is a full commit id; the modified flag needs one.
  if (info.revision.empty()) {
    EXPECT_FALSE(info.modified);
  } else {
    EXPECT_EQ(info.revision.size(), 40u);
    EXPECT_EQ(info.revision.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  }
}

}  // namespace
}  // namespace quillfern::buildinfo
