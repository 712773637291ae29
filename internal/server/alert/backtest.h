// The records of the rule backtest (Evaluator::Backtest): how often a rule being written would
// have fired over stored history, replayed bucket by bucket through the live decision state
// machine on one synthetic instance per entity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::json {
class Writer;
}

namespace quillfern::alert {

// What to replay. Times are Unix ms.
struct BacktestOptions {
  int64_t from = 0;          // 0: to minus 7 days
  int64_t to = 0;            // 0: now
  int64_t max_entities = 0;  // 0 or less: 25
  int64_t max_ticks = 0;     // 0 or less: about 2000 buckets per entity
};

// The replay of one entity. JSON keys are the field names; absent numbers are null.
struct BacktestEntity {
  std::string label;  // the work item's label
  int64_t host_id = 0;
  std::string subkey;  // empty for a host-level entity
  int64_t episodes = 0;
  int64_t firing_ticks = 0;
  std::string worst_state = "ok";
  std::optional<double> worst_value;     // the extreme mean among firing buckets
  std::optional<double> effective_warn;  // the thresholds used, after size scaling
  std::optional<double> effective_crit;
  int64_t size_bytes = 0;  // the volume's size; 0 when unknown
  bool operator==(const BacktestEntity&) const = default;
};

// The answer of a backtest. JSON keys are the field names; per_entity and timeline are null
// when empty.
struct BacktestResult {
  int64_t from = 0;  // the span as used
  int64_t to = 0;
  int64_t bucket_ms = 0;         // the replay's bucket width
  int64_t matched_entities = 0;  // entities the rule covers
  int64_t sampled_entities = 0;  // entities replayed: the lowest host ids first
  int64_t episodes = 0;          // sums over the replayed entities
  int64_t firing_ticks = 0;
  int64_t total_ticks = 0;                 // buckets in the span times the replayed entities
  std::vector<BacktestEntity> per_entity;  // most episodes first, then most firing ticks
  std::vector<int64_t> timeline;  // per bucket of the span plus one: entities firing after it
  std::string note;               // one sentence for people

  // firing_ticks x 100 / total_ticks; 0 without ticks.
  double FiringPercent() const;
};

void WriteJSON(json::Writer& w, const BacktestEntity& e);
void WriteJSON(json::Writer& w, const BacktestResult& r);

// A bucket width or tick in short form, truncated: "45s" below a minute, "10m" below an hour,
// "1h" from an hour up.
std::string shortWidth(int64_t ms);

}  // namespace quillfern::alert
