// The dashboard query engine: answers every target of a dashboard in one call. The series
// targets share one range read of the time-series store (one bucket size, so the charts of a
// dashboard line up on time); the row targets build short ranked tables from the current-state
// tables, the open alerts, the availability targets and the certificate states.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/dashboard.h"
#include "internal/server/model/host.h"
#include "internal/server/sla/sla.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/store.h"

namespace quillfern::json {
class Writer;
}

namespace quillfern::query {

// One line of a tabular panel. JSON: "label", then "sublabel", "value", "value_text",
// "status" and "link", each left out when empty or absent.
struct QueryRow {
  std::string label{};
  std::string sublabel{};
  std::optional<double> value{};  // absent is not 0
  std::string value_text{};       // already formatted; shown instead of value
  std::string status{};           // a status word or an alert state
  std::string link{};             // a local path

  bool operator==(const QueryRow&) const = default;
};

// The answer for one target. JSON: "ref", "kind", then "series", "rows" and "error", each left
// out when empty; with an error neither series nor rows are given.
struct QueryResult {
  std::string ref{};
  std::string kind{};
  std::vector<store::SeriesPoints> series{};  // series kinds
  std::vector<QueryRow> rows{};               // row kinds
  std::string error{};
};

// The answer of one call. JSON keys in this order: "from", "to", "bucket_ms", "resolution",
// "results", "query_ms".
struct QueryResponse {
  int64_t from = 0;
  int64_t to = 0;
  int64_t bucket_ms = 0;               // 0 when no target needed a series
  std::string resolution{};            // the tier read; empty when no read was made
  std::vector<QueryResult> results{};  // one per target, in their order
  int64_t query_ms = 0;                // whole call, truncated, on the store's clock
};

void WriteJSON(json::Writer& w, const QueryRow& r);
void WriteJSON(json::Writer& w, const QueryResult& r);
void WriteJSON(json::Writer& w, const QueryResponse& r);

// Answers the targets over [from_ms, to_ms] with about points buckets (300 when below 1). When
// vars is not empty each target is first passed through store::Substitute. A target that fails
// carries its error in its own result; the only failure of the call is the range read:
// "range: <cause>" (kCanceled of the time-series store when stop is requested meanwhile). Safe
// from any thread; every fleet read goes through the store's readers.
Result<QueryResponse> RunQueries(store::Store& st, std::stop_token stop,
                                 const std::vector<model::QuerySpec>& specs,
                                 const std::map<std::string, std::string>& vars, int64_t from_ms,
                                 int64_t to_ms, int64_t points);

// The ranking value of a host for the metrics "top_hosts" ranks by: "cpu.usage_pct",
// "mem.used_pct", "swap.used_pct" and "load.per_core" (0 without a load); nullptr for any
// other metric.
using RankingValue = double (*)(const model::Host&);
RankingValue currentColumnFor(std::string_view metric);

// "critical" from 90 per cent, "warning" from 80, else "up".
std::string volumeStatus(double pct);
// Bytes a day with the sign always written: "%+.1f GB/day" from 2^30, "%+.0f MB/day" from
// 2^20, else "%+.0f KB/day" (binary multiples).
std::string growthText(double bytes_per_day);
// "%.0fh" below 48 hours, else "%.0fd" of the days.
std::string roundDays(double hours);
// "critical" when the target is missed or the budget is all used, "warning" from half used,
// else "up".
std::string budgetStatus(const sla::Result& r);
// A percentage with four decimals less trailing zeros from 99.99, three from 99, else two,
// then "%".
std::string trimPct(double pct);
// "up" for "ok"; "warning" for "info" and "warning"; "critical" for "critical", "emergency" and
// "expired"; "unknown" for any other word.
std::string certTierStatus(std::string_view tier);

}  // namespace quillfern::query
