/*
 * Builds the metric choices of the rule editor from the names in the series registry.
 * AlertableMetrics reads and labels the names, groupMetrics collects them into families, and
 * AlertableMetricGroups chains the two and passes on a read failure. Both familyOf and
 * labelPosition search one static family table, so its row order decides the order of the groups.
 * The WriteJSON and TemplateMembers overloads expose the results to JSON and to templates.
 */
#include "internal/server/alert/catalogue.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/alert/phrases.h"
#include "internal/server/store/series.h"

namespace quillfern::alert {
namespace {

constexpr std::string_view kReachability = "host.reachable";
constexpr std::string_view kOther = "Other";

// The position of the first family row carrying label; Other's position for any other label.
int labelPosition(std::string_view label) {
  const auto& families = metricFamilies();
  for (size_t i = 0; i < families.size(); ++i) {
    if (families[i].label == label) return static_cast<int>(i);
  }
  // One past the last row, 13 with this table, so "Other" sorts behind the families.
  return static_cast<int>(families.size());
}

}  // namespace

const std::vector<MetricFamily>& metricFamilies() {
  // Built once on first use and never deleted, so references to it stay valid even while other
  // statics are destroyed at exit.
  static const auto* table = new std::vector<MetricFamily>{
      {"host", "Host"},         {"cpu", "CPU"},          {"load", "Load"},
      {"mem", "Memory"},        {"swap", "Memory"},      {"fs", "Filesystems"},
      {"disk", "Disk I/O"},     {"net", "Network"},      {"proc", "Processes"},
      {"cert", "Certificates"}, {"tls", "Certificates"}, {"http", "Endpoints"},
      {"ping", "Endpoints"},
  };
  return *table;
}

FamilyPosition familyOf(std::string_view metric) {
  // Without a "." find returns npos and substr takes the whole name; an empty name gives an empty
  // prefix, which matches no row.
  const std::string_view prefix = metric.substr(0, metric.find('.'));
  const auto& families = metricFamilies();
  for (size_t i = 0; i < families.size(); ++i) {
    if (families[i].prefix == prefix) return {families[i].label, static_cast<int>(i)};
  }
  return {kOther, static_cast<int>(families.size())};
}

Result<std::vector<MetricOption>> AlertableMetrics(store::Store& s) {
  QF_ASSIGN_OR_RETURN(std::vector<std::string> names, store::SeriesRegistry(s).MetricNames());
  std::vector<MetricOption> out;
  out.reserve(names.size() + 1);
  out.push_back({std::string(kReachability), "Agent reachability", "", ""});
  for (std::string& name : names) {  // distinct already
    // Already offered as the first choice above.
    if (name == kReachability) continue;
    const MetricPhrase p = phraseFor(name);
    const bool known = metricPhrases().contains(name);
    MetricOption o;
    o.label = known ? upperFirst(p.subject) : humaniseMetric(name);
    o.unit = std::string(text::TrimSpace(p.unit));
    o.entity = p.entity;
    // Moved only now, because the phrase lookup and humaniseMetric above still read the name.
    o.metric = std::move(name);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<MetricGroup> groupMetrics(std::vector<MetricOption> options) {
  std::vector<MetricGroup> groups;
  std::map<std::string_view, size_t> index;  // family label to its group
  for (MetricOption& o : options) {
    const std::string_view label = familyOf(o.metric).label;
    // A new label gets the position of the group about to be appended; a position, unlike a
    // pointer, survives the growth of groups.
    auto [it, fresh] = index.try_emplace(label, groups.size());
    if (fresh) groups.push_back({std::string(label), {}});
    groups[it->second].options.push_back(std::move(o));
  }
  for (MetricGroup& g : groups) {
    // Equal labels keep their incoming order, which from AlertableMetrics is ascending by metric
    // name.
    std::stable_sort(
        g.options.begin(), g.options.end(),
        [](const MetricOption& a, const MetricOption& b) { return a.label < b.label; });
  }
  // "Memory" covers rows 3 and 4, so groups sort by the first row of their label; the position
  // from familyOf would depend on which metric was asked.
  std::sort(groups.begin(), groups.end(), [](const MetricGroup& a, const MetricGroup& b) {
    return std::pair(labelPosition(a.label), std::string_view(a.label)) <
           std::pair(labelPosition(b.label), std::string_view(b.label));
  });
  return groups;
}

Result<std::vector<MetricGroup>> AlertableMetricGroups(store::Store& s) {
  QF_ASSIGN_OR_RETURN(std::vector<MetricOption> options, AlertableMetrics(s));
  return groupMetrics(std::move(options));
}

void WriteJSON(json::Writer& w, const MetricOption& o) {
  w.BeginObject();
  w.Key("metric").String(o.metric);
  w.Key("label").String(o.label);
  w.Key("unit").String(o.unit);
  w.Key("entity").String(o.entity);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MetricGroup& g) {
  w.BeginObject();
  w.Key("label").String(g.label);
  w.Key("options").BeginArray();
  for (const MetricOption& o : g.options) WriteJSON(w, o);
  w.EndArray();
  w.EndObject();
}

void TemplateMembers(tmpl::Members<MetricOption>& m) {
  m.Field("Metric", &MetricOption::metric);
  m.Field("Label", &MetricOption::label);
  m.Field("Unit", &MetricOption::unit);
  m.Field("Entity", &MetricOption::entity);
}

void TemplateMembers(tmpl::Members<MetricGroup>& m) {
  m.Field("Label", &MetricGroup::label);
  m.Field("Options", &MetricGroup::options);
}

}  // namespace quillfern::alert
