/*
 * Checks the role ranking through tables of role pairs and single names, with unknown, empty and
 * wrongly capitalized names among them.
 */
#include "internal/server/auth/roles.h"

#include <gtest/gtest.h>

namespace quillfern::auth {
namespace {

TEST(RolesTest, Allows) {
  struct {
    const char* have;
    const char* need;
    bool want;
  } cases[] = {
      {"", "viewer", false},        {"admin", "", false},          {"bogus", "viewer", false},
      {"editor", "operator", true}, {"operator", "editor", false}, {"viewer", "viewer", true},
      {"admin", "admin", true},     {"Admin", "viewer", false},
  };
  // Equal ranks pass, and "Admin" fails even against viewer because it ranks 0.
  for (const auto& c : cases) {
    EXPECT_EQ(Allows(c.have, c.need), c.want) << c.have << " / " << c.need;
  }
}

TEST(RolesTest, NamesCompareExactly) {
  EXPECT_TRUE(ValidRole("admin"));
  EXPECT_FALSE(ValidRole("Admin"));
  EXPECT_FALSE(ValidRole(""));
  ASSERT_EQ(Roles().size(), 4u);
  for (size_t i = 0; i < Roles().size(); ++i) EXPECT_EQ(RoleRank(Roles()[i]), int(i) + 1);
}

TEST(RolesTest, LowerRole) {
  EXPECT_EQ(LowerRole("admin", "operator"), "operator");
  EXPECT_EQ(LowerRole("viewer", "admin"), "viewer");
  // The empty role ranks 0, below viewer, so it wins as the lower one.
  EXPECT_EQ(LowerRole("editor", ""), "");
}

}  // namespace
}  // namespace quillfern::auth
