/*
 * Checks the metric catalogue from the family lookup up to the grouped picker, against a real
 * store. The store tests fill the series registry, read it back through AlertableMetrics and
 * AlertableMetricGroups, and compare order, labels and JSON exactly. Two further cases cover a
 * registry without series and a failing query, and a template test renders hand-made groups
 * without a store.
 */
#include "internal/server/alert/catalogue.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/platform/tmpl/tmpl.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::alert {
namespace {

class CatalogueTest : public store::testing::StoreTest {};

// The position is that of the metric's own row, not the first row of its label: "swap" gives 4
// although "Memory" starts at 3, and "tls" gives 10 although "Certificates" starts at 9.
TEST(FamilyTest, FamilyOfAMetric) {
  struct {
    const char* metric;
    const char* label;
    int position;
  } cases[] = {
      {"host.reachable", "Host", 0},
      {"cpu.usage_pct", "CPU", 1},
      {"swap.used_pct", "Memory", 4},
      {"tls.days_remaining", "Certificates", 10},
      {"ping.rtt_ms", "Endpoints", 12},
      {"tcp.up", "Other", 13},
      {"fs", "Filesystems", 5},  // no "." at all: the whole name is the family
      {"", "Other", 13},
  };
  for (const auto& c : cases) {
    const FamilyPosition f = familyOf(c.metric);
    EXPECT_EQ(f.label, c.label) << c.metric;
    EXPECT_EQ(f.position, c.position) << c.metric;
  }
}

TEST_F(CatalogueTest, PickerGroupsTheRegistryByFamily) {
  store::Store& s = open();
  const int64_t a = store::Hosts(s).CreateHost("a")->host.id;
  const int64_t b = store::Hosts(s).CreateHost("b")->host.id;
  store::SeriesRegistry reg(s);
  // Two hosts share names, and the registry holds host.reachable too: each is offered once.
  for (const char* m :
       {"tcp.up", "tcp.latency_ms", "swap.used_pct", "mem.used_pct", "host.reachable",
        "cpu.usage_pct", "custom.queue_depth", "http.latency_ms", "tls.days_remaining"}) {
    // The names go in unsorted, so the ascending order expected below has to come from the
    // catalogue's read.
    ASSERT_TRUE(reg.SeriesID(a, m, "", ""));
  }
  // A second host repeats cpu.usage_pct, and fs.used_pct gets one series for each of two mount
  // points; both names must still come out once.
  ASSERT_TRUE(reg.SeriesID(b, "cpu.usage_pct", "", ""));
  ASSERT_TRUE(reg.SeriesID(b, "fs.used_pct", "/", ""));
  ASSERT_TRUE(reg.SeriesID(b, "fs.used_pct", "/var", ""));

  Result<std::vector<MetricOption>> options = AlertableMetrics(s);
  ASSERT_TRUE(options) << options.error().text();
  // Ten choices: eight of the nine names registered for the first host, fs.used_pct from the
  // second, and the fixed reachability entry in front. custom.queue_depth has no phrase, so its
  // label is made from the name and its entity is the generic "entity".
  EXPECT_EQ(*options,
            (std::vector<MetricOption>{
                {"host.reachable", "Agent reachability", "", ""},
                {"cpu.usage_pct", "CPU usage", "%", "host"},
                {"custom.queue_depth", "Queue depth", "", "entity"},
                {"fs.used_pct", "Filesystem usage", "%", "filesystem"},
                {"http.latency_ms", "HTTP response time", "ms", "endpoint"},
                {"mem.used_pct", "Memory usage", "%", "host"},
                {"swap.used_pct", "Swap usage", "%", "host"},
                {"tcp.latency_ms", "TCP connect time", "ms", "endpoint"},
                {"tcp.up", "The TCP check", "", "endpoint"},
                {"tls.days_remaining", "Days until the certificate expires", "days", "endpoint"},
            }));

  // The second read of the same registry goes through the grouping; each group is flattened to one
  // line, so a single comparison covers both group order and option order.
  Result<std::vector<MetricGroup>> groups = AlertableMetricGroups(s);
  ASSERT_TRUE(groups) << groups.error().text();
  std::vector<std::string> got;
  for (const MetricGroup& g : *groups) {
    std::string line = g.label + ":";
    for (const MetricOption& o : g.options) line += " " + o.metric;
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Host: host.reachable",
                     "CPU: cpu.usage_pct",
                     "Memory: mem.used_pct swap.used_pct",
                     "Filesystems: fs.used_pct",
                     "Certificates: tls.days_remaining",
                     "Endpoints: http.latency_ms",
                     // By label: Queue depth, TCP connect time, The TCP check.
                     "Other: custom.queue_depth tcp.latency_ms tcp.up",
                 }));

  std::string out;
  json::Writer w(out);
  // The "Host" group holds a single option, which keeps the exact text short while still showing
  // the key order of both objects and that empty strings are written out.
  WriteJSON(w, groups->front());
  EXPECT_EQ(out,
            R"({"label":"Host","options":[{"metric":"host.reachable","label":"Agent reachability",)"
            R"("unit":"","entity":""}]})");
}

// The editor's picker reads the groups by their field names.
TEST(MetricGroupTest, TemplatesSeeTheFields) {
  const std::vector<MetricGroup> groups = {{"Memory",
                                            {{"mem.used_pct", "Memory usage", "%", "host"},
                                             {"swap.used_pct", "Swap usage", "%", "host"}}}};
  tmpl::Set set;
  // Inside the inner range the dot is the option, so the first .Label prints the group's label and
  // the second the metric's.
  ASSERT_TRUE(set.Parse("picker",
                        "{{range .}}{{.Label}}:{{range .Options}} {{.Metric}}={{.Label}}"
                        "({{.Unit}},{{.Entity}}){{end}}{{end}}"));
  Result<std::string> out = set.Execute("picker", tmpl::Ref(groups));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "Memory: mem.used_pct=Memory usage(%,host) swap.used_pct=Swap usage(%,host)");
}

// Reachability does not depend on a registered series, so the picker has one usable choice even
// before the first sample arrives.
TEST_F(CatalogueTest, EmptyRegistryOffersTheAgentAlone) {
  store::Store& s = open();
  Result<std::vector<MetricGroup>> groups = AlertableMetricGroups(s);
  ASSERT_TRUE(groups) << groups.error().text();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].label, "Host");
  ASSERT_EQ((*groups)[0].options.size(), 1u);
  EXPECT_EQ((*groups)[0].options[0].label, "Agent reachability");
}

TEST_F(CatalogueTest, ReadFailureIsReturned) {
  store::Store& s = open();
  // With its table renamed the registry query fails, and the error must pass through
  // AlertableMetrics and AlertableMetricGroups with its text intact.
  exec("ALTER TABLE series RENAME TO series_gone");
  Result<std::vector<MetricGroup>> groups = AlertableMetricGroups(s);
  ASSERT_FALSE(groups);
  EXPECT_NE(groups.error().text().find("no such table"), std::string::npos)
      << groups.error().text();
}

}  // namespace
}  // namespace quillfern::alert
