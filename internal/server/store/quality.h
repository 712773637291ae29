// The alert quality report: for every rule that fired in the last 30 days, how often, on how
// many hosts, how often people acknowledged, closed or disowned its alerts, how often it flapped
// and how long its firing periods lasted; the verdicts that say what to change, the rules that
// need tuning first, and the report's totals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/writer.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The report's window: the 30 days before now.
inline constexpr int64_t kQualityWindowDays = 30;
inline constexpr int64_t kQualityWindowMS = kQualityWindowDays * 24 * 3'600'000;

// One rule's figures over the window.
struct RuleQuality {
  int64_t rule_id = 0;
  std::string rule_name;
  std::string metric;
  bool enabled = false;
  int64_t fires = 0;          // episodes that started in the window
  int64_t hosts = 0;          // distinct hosts among them
  int64_t notifications = 0;  // their notification counts added up
  int64_t last_fired = 0;     // the newest start, Unix ms
  int64_t acked = 0;          // with an acknowledgement time
  int64_t closed = 0;         // closed by hand with a reason code
  int64_t false_positives = 0;
  int64_t flap_starts = 0;  // "flap_start" events in the window on the rule's instances
  double median_duration_ms = 0;
  double median_ack_ms = 0;           // over the acknowledged episodes; 0 when none
  std::vector<std::string> verdicts;  // what to change; empty when nothing

  // Fires per host (Hosts taken as 1 when 0) per week of the window.
  double FiresPerHostPerWeek() const;
  // False positives as a percentage of the closes by hand; 0 without one.
  double FalsePositivePct() const;
  // Acknowledged episodes as a percentage of the fires; 0 without one.
  double AckPct() const;
  bool NeedsTuning() const { return !verdicts.empty(); }
};

// The report's totals.
struct QualitySummary {
  int64_t rules = 0;           // rules listed
  int64_t need_tuning = 0;     // of those, the ones with verdicts
  int64_t fires = 0;           // their fires added up
  int64_t fires_from_top = 0;  // the fires of the rules that need tuning
  int64_t window_days = kQualityWindowDays;

  // fires_from_top as a percentage of fires; 0 when nothing fired.
  double NoisePct() const;
};

// The report's reads. A view over the Store: cheap to make, as thread-safe as the Store, which
// must outlive it.
class Quality {
 public:
  explicit Quality(Store& s) : s_(s) {}

  // Every rule with an episode started in the 30 days before now_ms, judged and worst first,
  // from one read-only statement on a reader connection. Errors: "alert quality: " and the
  // cause when the statement cannot be run; a row that cannot be read, unchanged.
  Result<std::vector<RuleQuality>> AlertQuality(int64_t now_ms);

 private:
  Store& s_;
};

// Appends the rule's verdicts; ack_in_use: some rule of the report has an acknowledged episode.
void judge(RuleQuality& q, bool ack_in_use);
// True when a should be listed before b: needing tuning, then more verdicts, then more fires
// per host and week (a difference above 1e-9), then more fires.
bool qualityWorse(const RuleQuality& a, const RuleQuality& b);
// Orders the list by qualityWorse, keeping the order of rules that neither is worse than.
void sortQuality(std::vector<RuleQuality>& rules);
// The totals of an ordered report.
QualitySummary SummariseQuality(const std::vector<RuleQuality>& rules);

// {"rule_id","rule_name","metric","enabled","fires","hosts","notifications","last_fired",
// "acked","closed","false_positives","flap_starts","median_duration_ms","median_ack_ms",
// "verdicts" (left out when empty)}
void WriteJSON(json::Writer& w, const RuleQuality& q);
// {"rules","need_tuning","fires","fires_from_top","window_days"}
void WriteJSON(json::Writer& w, const QualitySummary& s);

}  // namespace quillfern::store
