/*
 * Checks the helpers that need no server or store, each test comparing a returned value with a
 * literal. The list cases fill only the query and the rows per page, which with the page or sort
 * key decide the expected links. Links are compared as whole strings, so key order, escaping and
 * left-out defaults are pinned together.
 */
#include "internal/server/api/host_pages.h"

#include <gtest/gtest.h>

namespace quillfern::api {
namespace {

TEST(HostPages, PageSize) {
  // 25 is a number but not an offered size, so it falls back to 100 just as text, zero and a
  // negative do. Blanks around a valid size are ignored.
  struct {
    const char* in;
    int64_t want;
  } cases[] = {{"10", 10}, {" 20 ", 20}, {"50", 50}, {"100", 100}, {"25", 100},
               {"", 100},  {"abc", 100}, {"0", 100}, {"-10", 100}};
  for (const auto& c : cases) EXPECT_EQ(pageSize(c.in), c.want) << c.in;
}

TEST(HostPages, LastSeen) {
  model::Host h;
  EXPECT_EQ(lastSeenStr(h, 1'000'000), "never");
  // The age is now minus last_seen: 1,000,000 - 958,000 = 42,000 ms, shown as 42s.
  h.last_seen = 1'000'000 - 42'000;
  EXPECT_EQ(lastSeenStr(h, 1'000'000), "42s ago");
}

HostListData list(std::string filter, std::string status, std::string sort, bool desc,
                  int64_t per = 100) {
  HostListData d;
  d.query.filter = std::move(filter);
  d.query.status = std::move(status);
  d.query.sort = std::move(sort);
  d.query.desc = desc;
  d.per_page = per;
  return d;
}

TEST(HostPages, PageLinksCarryTheListsState) {
  // Page 1 is left out just as 100 rows per page is. The escaped "&" in "a&b" keeps the search
  // from splitting into two parameters.
  struct {
    HostListData d;
    int64_t page;
    const char* want;
  } cases[] = {
      {list("", "", "", false), 1, "/hosts"},
      {list("", "", "", false), 2, "/hosts?page=2"},
      {list("web 01", "critical", "cpu", true, 20), 3,
       "/hosts?dir=desc&page=3&per=20&q=web+01&sort=cpu&status=critical"},
      {list("a&b", "", "status", false), 1, "/hosts?q=a%26b&sort=status"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.pageLink(c.page), c.want) << c.want;

  // Each size links to the first page as if it were the size; 100 carries no "per".
  HostListData d = list("db", "", "status", false, 20);
  std::vector<PageSizeOption> sizes = d.PageSizes();
  // Must stop the test on failure, because the lines below index up to sizes[3].
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[0].link, "/hosts?per=10&q=db&sort=status");
  EXPECT_FALSE(sizes[0].current);
  EXPECT_EQ(sizes[1].n, 20);
  EXPECT_TRUE(sizes[1].current);
  EXPECT_EQ(sizes[3].link, "/hosts?q=db&sort=status");
}

TEST(HostPages, SortLinksAndMarks) {
  struct {
    HostListData d;
    const char* key;
    const char* link;
    const char* mark;
  } cases[] = {
      // The current ascending sort turns descending; anything else sorts ascending. Search and
      // status stay; page and rows per page go.
      {list("", "", "status", false), "status", "/hosts?dir=desc&sort=status", " \u2191"},
      {list("", "", "status", true), "status", "/hosts?sort=status", " \u2193"},
      {list("web", "up", "status", false, 20), "cpu", "/hosts?q=web&sort=cpu&status=up", ""},
      {list("web", "up", "cpu", false, 20), "cpu", "/hosts?dir=desc&q=web&sort=cpu&status=up",
       " \u2191"},
  };
  // The mark shows the present direction and the link the next one: ascending cpu is marked up and
  // links to dir=desc.
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.SortLink(c.key), c.link) << c.link;
    EXPECT_EQ(c.d.SortMark(c.key), c.mark) << c.link;
  }
}

TEST(HostPages, OverviewStatusLinksAndLabels) {
  EXPECT_EQ(OverviewData::StatusLink("no_data"), "/hosts?sort=status&status=no_data");
  EXPECT_EQ(OverviewData::StatusLabel("no_data"), "no data");
  EXPECT_EQ(OverviewData::StatusLabel("up"), "up");
}

}  // namespace
}  // namespace quillfern::api
