// The words of the metric catalogue: for every metric the engine knows, its display label, the
// noun phrase that sentences use, the kind of entity it is measured on and its unit; and the
// readable form of a metric name that the table does not know. Built once, only read after.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/server/store/queries.h"

namespace quillfern::alert {

// One entry of the metric phrase table.
struct MetricPhrase {
  std::string label;    // display label, "Load average (1 min)"
  std::string subject;  // noun phrase inside sentences, "the 1-minute load average"
  std::string entity;   // what one instance is measured on: "host", "filesystem", ...
  std::string unit;     // appended to values, a leading space included (" bytes/s"); may be ""
};

// The 31 metrics of the phrase table, by metric name.
const std::unordered_map<std::string_view, MetricPhrase>& metricPhrases();

// The metric-name words and their wording ("pct" "percentage", "rx" "received", ...).
const std::unordered_map<std::string_view, std::string_view>& metricWords();

// The phrase of metric; for a name that the table does not hold, a phrase whose subject is the
// name itself, whose entity is "entity" and whose label and unit are empty. Never fails.
MetricPhrase phraseFor(std::string_view metric);

// A readable label made from the name: the part after the first ".", "_" as spaces, each word
// of metricWords replaced by its wording, the first character upper-cased ("net.rx_bps" gives
// "Received throughput").
std::string humaniseMetric(std::string_view metric);

// s with its first character upper-cased when that is an ASCII lower-case letter.
std::string upperFirst(std::string s);

// The display label of a metric: the phrase table's label when it has a non-empty one,
// otherwise humaniseMetric of the name. The template function "metricLabel".
std::string MetricLabel(std::string_view metric);

// The display label of a series: a non-empty subkey itself (a mount, device or interface);
// otherwise the metric phrase's subject with its first letter upper-cased ("The 1-minute load
// average"), the metric name when the subject is empty.
std::string SeriesLabel(std::string_view metric, std::string_view subkey);

// Fills the label of every series of d with SeriesLabel.
void LabelSeries(store::SeriesChartData& d);

}  // namespace quillfern::alert
