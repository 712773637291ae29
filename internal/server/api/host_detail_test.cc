/*
 * Checks the host page's pure helpers without a server or a store: the refresh parsing, the preset
 * marking and the link building. Times are fixed numbers handed to ParseTimeRange, so results
 * don't depend on the clock. The link tests fill in just the id, window, tab and highlight that
 * the links read.
 */
#include "internal/server/api/host_detail.h"

#include <gtest/gtest.h>

namespace quillfern::api {
namespace {

TEST(HostDetail, ParseRefresh) {
  // Covers both sides of each limit (9 and 10, 3600 and 3601), plus text that must fail to parse
  // as a whole: a fraction, a leading space and a number beyond int64_t.
  struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"", 30},       {"abc", 30},    {"-1", 30},  {"0", 0},    {"1", 10},
      {"5", 10},      {"9", 10},      {"10", 10},  {"45", 45},  {"3600", 3600},
      {"3601", 3600}, {"7200", 3600}, {"1.5", 30}, {" 60", 30}, {"99999999999999999999", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRefresh(c.in), c.want) << c.in;
}

TEST(HostDetail, RangeOptionsMarkThePresetEndingNow) {
  const int64_t now = 1'700'000'000'000;
  std::vector<rangeOption> six = rangeOptions(ParseTimeRange("", "", now));
  ASSERT_EQ(six.size(), 6u);
  const char* labels[] = {"30m", "1h", "6h", "24h", "7d", "30d"};
  for (size_t i = 0; i < six.size(); ++i) {
    EXPECT_EQ(six[i].label, labels[i]);
    EXPECT_EQ(six[i].expr, std::string("now-") + labels[i]);
    EXPECT_EQ(six[i].active, i == 2) << labels[i];  // the default window is the 6h preset
  }
  // A preset's start that does not end now marks nothing, nor does a window of Unix ms.
  for (const TimeRange& r :
       {ParseTimeRange("now-1h", "now-30m", now), ParseTimeRange("1699990000000", "now", now)}) {
    for (const rangeOption& o : rangeOptions(r)) EXPECT_FALSE(o.active) << r.from_expr;
  }
}

TEST(HostDetail, LinksKeepTheWindowOrTheFilesystem) {
  hostDetailData d;
  d.host.id = 7;
  d.range = ParseTimeRange("1699990000000", "now", 1'700'000'000'000);
  EXPECT_EQ(d.DetailLink("", ""), "/hosts/7?from=1699990000000&to=now");
  EXPECT_EQ(d.DetailLink("volumes", "/var/lib"),
            "/hosts/7?from=1699990000000&highlight=%2Fvar%2Flib&tab=volumes&to=now");
  // A preset keeps tab and highlight, and carries no refresh.
  d.tab = "volumes";
  // The ampersand must become %26, or it would end the highlight value early.
  d.highlight = "/data & more";
  EXPECT_EQ(d.PresetLink("now-24h"),
            "/hosts/7?from=now-24h&highlight=%2Fdata+%26+more&tab=volumes&to=now");
  d.tab.clear();
  d.highlight.clear();
  EXPECT_EQ(d.PresetLink("now-30m"), "/hosts/7?from=now-30m&to=now");
}

}  // namespace
}  // namespace quillfern::api
