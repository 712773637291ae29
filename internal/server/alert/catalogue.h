// The metric catalogue of the rule editor: the families that group metrics in its picker, and
// the alertable metrics, read from the series registry and labelled with the phrase table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/store/store.h"

namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::alert {

// One row of the family table: the metric-name prefix and the picker's group label.
struct MetricFamily {
  std::string_view prefix;
  std::string_view label;
};

// The 13 families in picker order; "swap" shares "Memory", "tls" "Certificates" and "ping"
// "Endpoints" with the row before them.
const std::vector<MetricFamily>& metricFamilies();

// The family of a metric: its label and the position of its row; the family is the part of
// the name before the first "." (the whole name without one). A family outside the table is
// "Other" at position 13.
struct FamilyPosition {
  std::string_view label;
  int position = 0;
};
FamilyPosition familyOf(std::string_view metric);

// One choice of the metric picker; JSON {"metric","label","unit","entity"}.
struct MetricOption {
  std::string metric;
  std::string label;
  std::string unit;    // the phrase's unit without its spaces ("bytes/s"); may be empty
  std::string entity;  // "host", "filesystem", ...; "entity" for a metric without a phrase
  bool operator==(const MetricOption&) const = default;
};

// One family of choices; JSON {"label","options"}.
struct MetricGroup {
  std::string label;
  std::vector<MetricOption> options;
  bool operator==(const MetricGroup&) const = default;
};

// The metric choices of the rule editor: first "host.reachable" as "Agent reachability" (empty
// unit and entity), then every other distinct metric of the series registry in ascending
// order, labelled with its phrase's subject (first letter upper-cased), or humaniseMetric for a
// metric without a phrase. One query; its failure is returned. Safe from any thread.
Result<std::vector<MetricOption>> AlertableMetrics(store::Store& s);

// AlertableMetrics grouped by family label: each group's choices by label (bytes), the groups
// by the position of their label's first family row, "Other" last. AlertableMetrics' failure
// is returned.
Result<std::vector<MetricGroup>> AlertableMetricGroups(store::Store& s);

// The groups of the choices, as AlertableMetricGroups makes them from AlertableMetrics.
std::vector<MetricGroup> groupMetrics(std::vector<MetricOption> options);

void WriteJSON(json::Writer& w, const MetricOption& o);
void WriteJSON(json::Writer& w, const MetricGroup& g);

// Templates see MetricOption as .Metric, .Label, .Unit, .Entity and MetricGroup as .Label,
// .Options.
void TemplateMembers(tmpl::Members<MetricOption>& m);
void TemplateMembers(tmpl::Members<MetricGroup>& m);

}  // namespace quillfern::alert
