/*
 * Checks the wording of counts and the links of the alerts page by calling plural and
 * alertListData directly, comparing whole strings so that key order and escaping count too.
 */
#include "internal/server/api/alert_pages.h"

#include <gtest/gtest.h>

namespace quillfern::api {
namespace {

TEST(AlertPages, Plural) {
  EXPECT_EQ(plural(0, "alert"), "0 alerts");
  EXPECT_EQ(plural(1, "alert"), "1 alert");
  EXPECT_EQ(plural(3, "alert"), "3 alerts");
}

TEST(AlertPages, LinksKeepTheListButNotTheRule) {
  alertListData d;
  d.query.view = "instances";
  d.query.filter = "unhandled";
  EXPECT_EQ(d.Self(), "/alerts?filter=unhandled&view=instances");
  // Set before all the cases below, none of which expects a "rule" key.
  d.query.rule_id = 5;
  d.query.host_id = 3;
  d.query.search = "disk & /var";
  struct {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"", "", "/alerts?filter=unhandled&host=3&q=disk+%26+%2Fvar&view=instances"},
      {"filter", "acked", "/alerts?filter=acked&host=3&q=disk+%26+%2Fvar&view=instances"},
      {"view", "rules", "/alerts?filter=unhandled&host=3&q=disk+%26+%2Fvar&view=rules"},
      {"q", "", "/alerts?filter=unhandled&host=3&view=instances"},
      {"host", "", "/alerts?filter=unhandled&q=disk+%26+%2Fvar&view=instances"},
  };
  // The key is streamed so that a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(d.Link(c.key, c.value), c.want) << c.key;
}

}  // namespace
}  // namespace quillfern::api
