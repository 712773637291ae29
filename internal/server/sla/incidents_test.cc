/*
 * Tests the two steps of downtime attribution: deriving a basis from the targets, then sharing out
 * a period's downtime among episodes under that basis. Times are small plain numbers in a period
 * of 0 to 1000, so that each expected share can be worked out by hand.
 */
#include "internal/server/sla/incidents.h"

#include <gtest/gtest.h>

namespace quillfern::sla {
namespace {

model::AlertEpisode ep(int64_t host, std::string label, std::string metric, int64_t start,
                       std::optional<int64_t> end, std::string worst = "critical") {
  model::AlertEpisode e;
  e.host_id = host;
  e.entity_label = std::move(label);
  e.metric = std::move(metric);
  e.started_at = start;
  e.resolved_at = end;
  e.worst_state = std::move(worst);
  return e;
}

model::SLA target(std::string counts, bool enabled = true, bool exclude = true) {
  model::SLA s;
  s.counts = std::move(counts);
  s.enabled = enabled;
  s.exclude_maintenance = exclude;
  return s;
}

TEST(DowntimeBasisTest, FromTheEnabledTargets) {
  // The only target is disabled, so the built-in availability metrics decide. That fallback looks
  // at the metric alone, which is why a mere warning counts.
  const DowntimeBasis none = downtimeBasis({target("critical", false)});
  EXPECT_TRUE(none.exclude_maintenance);
  EXPECT_TRUE(none.Counts("tcp.up", "warning"));
  EXPECT_FALSE(none.Counts("cpu.usage_pct", "critical"));

  const DowntimeBasis b = downtimeBasis({target("unavailable"), target("critical", true, false)});
  EXPECT_FALSE(b.exclude_maintenance);  // one enabled target counts maintenance
  EXPECT_TRUE(b.Counts("host.reachable", "warning"));
  // One target that accepts the episode is enough; the http.up warning below is refused by both.
  EXPECT_TRUE(b.Counts("cpu.usage_pct", "no_data"));
  EXPECT_FALSE(b.Counts("http.up", "warning"));
}

TEST(AttributeDowntimeTest, Shares) {
  const Interval period{0, 1000};
  const std::vector<model::AlertEpisode> eps = {
      ep(1, "web1", "host.reachable", 100, 300),
      ep(1, "web1", "host.reachable", 200, 400),           // overlaps the first: 100 new
      ep(2, "db1", "host.reachable", 200, 400),            // another entity: in full
      ep(1, "web1", "cpu.usage_pct", 100, 200),            // a threshold: not counted
      ep(1, "web1", "host.reachable", 600, 650),           // inside maintenance
      ep(1, "web1", "host.reachable", 900, std::nullopt),  // open: to the period's end
      ep(1, "web1", "host.reachable", -500, -100),         // outside the period: no share
  };
  const std::vector<DowntimeShare> got =
      attributeDowntime(eps, period, {{500, 700}}, downtimeBasis({target("unavailable")}));
  ASSERT_EQ(got.size(), eps.size());
  struct {
    int64_t new_ms;
    bool in_maintenance, counted;
  } want[] = {{200, false, true}, {100, false, true}, {200, false, true}, {0, false, false},
              {0, true, true},    {100, false, true}, {0, false, false}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].new_ms, want[i].new_ms) << i;
    EXPECT_EQ(got[i].in_maintenance, want[i].in_maintenance) << i;
    EXPECT_EQ(got[i].counted, want[i].counted) << i;
  }

  // A basis that counts maintenance: the same episode is downtime and not in maintenance.
  const std::vector<DowntimeShare> counting = attributeDowntime(
      {eps[4]}, period, {{500, 700}}, downtimeBasis({target("unavailable", true, false)}));
  // With nothing excluded, 600 to 650 counts in full.
  EXPECT_EQ(counting[0].new_ms, 50);
  EXPECT_FALSE(counting[0].in_maintenance);
}

}  // namespace
}  // namespace quillfern::sla
