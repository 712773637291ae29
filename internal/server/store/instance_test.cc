/*
 * Checks on a test database that the identifier is generated by the first call and returned
 * unchanged by later ones, also after the store has been opened again. A second case plants an
 * empty row and expects a full identifier in its place.
 */
#include "internal/server/store/instance.h"

#include <gtest/gtest.h>

#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using testing::StoreTest;

class InstanceIDTest : public StoreTest {};

TEST_F(InstanceIDTest, MadeOnceAndKeptAcrossRestarts) {
  Result<std::string> first = InstanceID(open());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;

  Result<std::string> again = InstanceID(*store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  open();  // a restart reads the stored row
  Result<std::string> reopened = InstanceID(*store_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, *first);
}

TEST_F(InstanceIDTest, EmptyRowIsReplaced) {
  Store& s = open();
  ASSERT_TRUE(StoredSettings(s).SaveSetting(kInstanceIDKey, ""));
  Result<std::string> id = InstanceID(s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  // Reading the row separately proves that the returned identifier was saved, not merely made.
  auto rows = StoredSettings(s).GetSettings();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at("instance_id"), *id);
}

}  // namespace
}  // namespace quillfern::store
