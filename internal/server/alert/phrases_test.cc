/*
 * Pins the phrase table's size and sample entries, the phrase given for an unknown metric, and the
 * labels built with and without a table entry.
 */
#include "internal/server/alert/phrases.h"

#include <gtest/gtest.h>

namespace quillfern::alert {
namespace {

TEST(PhrasesTest, TableHoldsThe31Metrics) {
  // The map drops duplicate keys, so a repeated metric name would lower this count just as a
  // removed one would.
  EXPECT_EQ(metricPhrases().size(), 31u);
  MetricPhrase load = phraseFor("load.1");
  EXPECT_EQ(load.label, "Load average (1 min)");
  EXPECT_EQ(load.subject, "the 1-minute load average");
  EXPECT_EQ(load.entity, "host");
  EXPECT_EQ(load.unit, "");
  MetricPhrase rx = phraseFor("net.rx_bps");
  EXPECT_EQ(rx.subject, "inbound network throughput");
  EXPECT_EQ(rx.entity, "network interface");
  EXPECT_EQ(rx.unit, " bytes/s");
  EXPECT_EQ(phraseFor("tls.days_remaining").unit, " days");
}

TEST(PhrasesTest, UnknownMetricGetsItsNameAsSubject) {
  MetricPhrase p = phraseFor("custom.queue_depth");
  EXPECT_EQ(p.label, "");
  EXPECT_EQ(p.subject, "custom.queue_depth");
  EXPECT_EQ(p.entity, "entity");
  EXPECT_EQ(p.unit, "");
}

TEST(PhrasesTest, MetricLabel) {
  // The first two rows come from the phrase table; the others miss it and show the word-by-word
  // fallback, including a doubled underscore, a name without a dot and one with nothing after it.
  struct {
    const char* metric;
    const char* want;
  } cases[] = {
      {"cpu.usage_pct", "CPU usage"},
      {"load.per_core", "Load per core"},
      {"custom.rx_bps", "Received throughput"},
      {"custom.usage_pct", "Usage percentage"},
      {"custom.hours_to_full", "Hours to full"},
      {"custom.latency_ms", "Latency (ms)"},
      {"custom.io__wait", "I/O wait"},
      {"nodots", "Nodots"},
      {"proc.cpu_seconds", "CPU (seconds)"},
      {"x.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MetricLabel(c.metric), c.want) << c.metric;
  // Called directly, this bypasses the table, where MetricLabel would find "Network received".
  EXPECT_EQ(humaniseMetric("net.rx_bps"), "Received throughput");
}

}  // namespace
}  // namespace quillfern::alert
