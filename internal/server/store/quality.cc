// The alert quality report: its one statement, the verdicts, the order and the totals.
#include "internal/server/store/quality.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <utility>

namespace quillfern::store {
namespace {

constexpr double kWeeksInWindow = static_cast<double>(kQualityWindowDays) / 7;

// Verdict thresholds.
constexpr double kMaxFiresPerHostPerWeek = 3;
// With at least three closes, a single false positive among three already reaches the limit: 1 *
// 100 / 3 = 33.3, which is at or above 33.
constexpr int64_t kMinCloses = 3;
constexpr double kFalsePositivePct = 33;
constexpr int64_t kMinFires = 3;
constexpr double kShortFiringMS = 60'000;

// ?1 now, ?2 the window's start. The medians number a rule's episodes by length from 1 to n
// and average positions (n + 1) / 2 and (n + 2) / 2: the middle one, or the middle two.
constexpr std::string_view kQualitySQL = R"sql(
WITH ep AS (
  SELECT rule_id, host_id, started_at, notify_count, acked_at, close_reason_code,
         COALESCE(resolved_at, ?1) - started_at AS duration,
         CASE WHEN acked_at IS NOT NULL THEN acked_at - started_at END AS ack_delay
  FROM alert_episode WHERE started_at >= ?2
),
per_rule AS (
  SELECT rule_id, COUNT(*) AS fires, COUNT(DISTINCT host_id) AS hosts,
         SUM(COALESCE(notify_count, 0)) AS notifications, MAX(started_at) AS last_fired,
         COUNT(acked_at) AS acked,
         SUM(CASE WHEN close_reason_code IS NOT NULL AND close_reason_code != ''
                  THEN 1 ELSE 0 END) AS closed,
         SUM(CASE WHEN close_reason_code = 'false_positive' THEN 1 ELSE 0 END) AS false_positives
  FROM ep GROUP BY rule_id
),
durations AS (
  SELECT rule_id, duration,
         ROW_NUMBER() OVER (PARTITION BY rule_id ORDER BY duration) AS pos,
         COUNT(*) OVER (PARTITION BY rule_id) AS n
  FROM ep
),
median_duration AS (
  SELECT rule_id, AVG(duration) AS median FROM durations
  WHERE pos IN ((n + 1) / 2, (n + 2) / 2) GROUP BY rule_id
),
ack_delays AS (
  SELECT rule_id, ack_delay,
         ROW_NUMBER() OVER (PARTITION BY rule_id ORDER BY ack_delay) AS pos,
         COUNT(*) OVER (PARTITION BY rule_id) AS n
  FROM ep WHERE ack_delay IS NOT NULL
),
median_ack AS (
  SELECT rule_id, AVG(ack_delay) AS median FROM ack_delays
  WHERE pos IN ((n + 1) / 2, (n + 2) / 2) GROUP BY rule_id
),
flaps AS (
  SELECT i.rule_id, COUNT(*) AS n
  FROM alert_event ev JOIN alert_instance i ON i.id = ev.instance_id
  WHERE ev.kind = 'flap_start' AND ev.ts >= ?2
  GROUP BY i.rule_id
)
SELECT r.id, r.name, r.metric, r.enabled, p.fires, p.hosts, p.notifications, p.last_fired,
       p.acked, p.closed, p.false_positives, COALESCE(f.n, 0),
       COALESCE(d.median, 0), COALESCE(a.median, 0)
FROM per_rule p
JOIN alert_rule r ON r.id = p.rule_id
LEFT JOIN flaps f ON f.rule_id = p.rule_id
LEFT JOIN median_duration d ON d.rule_id = p.rule_id
LEFT JOIN median_ack a ON a.rule_id = p.rule_id
ORDER BY r.id
)sql";

// Columns are read by position, so a change to the final SELECT list must be matched here. A
// median of 0 can mean that there was nothing to measure, as for a rule without acknowledged
// episodes.
RuleQuality scanQuality(const sqlite::Stmt& s) {
  RuleQuality q;
  q.rule_id = s.Int(0);
  q.rule_name = s.Text(1);
  q.metric = s.Text(2);
  q.enabled = s.Int(3) != 0;
  q.fires = s.Int(4);
  q.hosts = s.Int(5);
  q.notifications = s.Int(6);
  q.last_fired = s.Int(7);
  q.acked = s.Int(8);
  q.closed = s.Int(9);
  q.false_positives = s.Int(10);
  q.flap_starts = s.Int(11);
  q.median_duration_ms = s.Double(12);
  q.median_ack_ms = s.Double(13);
  return q;
}

}  // namespace

// hosts counts the distinct hosts that had an episode, not those the rule covers. COUNT(DISTINCT)
// skips NULL, so it can be 0 while fires is not; such a rule is treated as having one host. For
// example, 12 fires on 2 hosts give 6 per host, then divided by the weeks in the window.
double RuleQuality::FiresPerHostPerWeek() const {
  const int64_t per = hosts > 0 ? hosts : 1;
  return static_cast<double>(fires) / static_cast<double>(per) / kWeeksInWindow;
}

// The base is the closes that carry a reason, not all fires: 2 false positives among 4 such closes
// give 50, however often the rule fired.
double RuleQuality::FalsePositivePct() const {
  if (closed == 0) return 0;
  return static_cast<double>(false_positives) * 100 / static_cast<double>(closed);
}

double RuleQuality::AckPct() const {
  if (fires == 0) return 0;
  return static_cast<double>(acked) * 100 / static_cast<double>(fires);
}

// The share of all fires that comes from rules needing tuning: 60 of 100 fires give 60. An empty
// report gives 0.
double QualitySummary::NoisePct() const {
  if (fires == 0) return 0;
  return static_cast<double>(fires_from_top) * 100 / static_cast<double>(fires);
}

Result<std::vector<RuleQuality>> Quality::AlertQuality(int64_t now_ms) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader(), "alert quality");
  // Only episodes that started inside the window count; one that began earlier is left out even if
  // still open. An episode still open is measured up to now_ms, so its length grows between two
  // calls.
  QF_ASSIGN_OR_RETURN(sqlite::Stmt s, conn->Bound(kQualitySQL, now_ms, now_ms - kQualityWindowMS),
                      "alert quality");
  std::vector<RuleQuality> rules;
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    rules.push_back(scanQuality(s));
  }
  bool ack_in_use = false;
  // This needs a full pass before the first verdict: one acknowledged episode under any rule
  // changes how the others are judged. Sorting comes last because it compares the verdicts.
  for (const RuleQuality& q : rules) ack_in_use = ack_in_use || q.acked > 0;
  for (RuleQuality& q : rules) judge(q, ack_in_use);
  sortQuality(rules);
  return rules;
}

// The checks are independent, so a rule can collect several verdicts in this fixed order. They are
// appended without clearing the list, so judging the same rule twice would repeat them and distort
// the sort.
void judge(RuleQuality& q, bool ack_in_use) {
  // Strictly above the limit: a rule at exactly 3 a week gets no verdict.
  if (const double per_week = q.FiresPerHostPerWeek(); per_week > kMaxFiresPerHostPerWeek) {
    q.verdicts.push_back(fmt::format(
        "fires {:.1f} times a week on every host it watches — raise the threshold, widen the "
        "window, or require more violating samples",
        per_week));
  }
  if (q.closed >= kMinCloses && q.FalsePositivePct() >= kFalsePositivePct) {
    q.verdicts.push_back(
        fmt::format("{:.0f}% of the times somebody closed this, they said the rule was wrong",
                    q.FalsePositivePct()));
  }
  if (q.flap_starts > 0) {
    q.verdicts.push_back(fmt::format(
        "crossed the threshold back and forth {} times — it needs hysteresis, a recovery "
        "threshold below the firing one",
        q.flap_starts));
  }
  // Silence counts against a rule only where somebody acknowledges alerts at all; otherwise every
  // rule that sends notifications and fires often enough would be called ignored.
  if (ack_in_use && q.notifications > 0 && q.acked == 0 && q.fires >= kMinFires) {
    q.verdicts.push_back(fmt::format(
        "sent {} notifications and nobody has ever acknowledged one; this rule is being ignored",
        q.notifications));
  }
  // A median of 0 is excluded, since it also stands for no value. A median of 45,000 ms reads as
  // "45 seconds"; exactly 60,000 is no longer short.
  if (q.fires >= kMinFires && q.median_duration_ms > 0 && q.median_duration_ms < kShortFiringMS) {
    q.verdicts.push_back(fmt::format(
        "the typical firing period lasts {:.0f} seconds — over before anyone could act on it",
        q.median_duration_ms / 1000));
  }
}

// Rates within 1e-9 count as equal, so floating-point noise does not decide the order and the raw
// fires do: 6 fires on 2 hosts go before 3 fires on 1. Such a tolerance is not transitive, which
// std::sort would require of its comparison; sortQuality compares only neighbours and does not
// depend on it.
bool qualityWorse(const RuleQuality& a, const RuleQuality& b) {
  if (a.NeedsTuning() != b.NeedsTuning()) return a.NeedsTuning();
  if (a.verdicts.size() != b.verdicts.size()) return a.verdicts.size() > b.verdicts.size();
  const double pa = a.FiresPerHostPerWeek();
  const double pb = b.FiresPerHostPerWeek();
  if (std::abs(pa - pb) > 1e-9) return pa > pb;
  return a.fires > b.fires;
}

void sortQuality(std::vector<RuleQuality>& rules) {
  // Insertion sort: a rule moves before its neighbour only while it is worse, so rules that
  // compare equal keep their order.
  for (size_t i = 1; i < rules.size(); ++i) {
    for (size_t j = i; j > 0 && qualityWorse(rules[j], rules[j - 1]); --j) {
      std::swap(rules[j], rules[j - 1]);
    }
  }
}

// Relies on judge having run on the rules, as in the result of AlertQuality. window_days is not
// set here and keeps its initial value.
QualitySummary SummariseQuality(const std::vector<RuleQuality>& rules) {
  QualitySummary s;
  s.rules = static_cast<int64_t>(rules.size());
  for (const RuleQuality& q : rules) {
    s.fires += q.fires;
    if (q.NeedsTuning()) {
      ++s.need_tuning;
      s.fires_from_top += q.fires;
    }
  }
  return s;
}

void WriteJSON(json::Writer& w, const RuleQuality& q) {
  w.BeginObject();
  w.Key("rule_id").Int(q.rule_id);
  w.Key("rule_name").String(q.rule_name);
  w.Key("metric").String(q.metric);
  w.Key("enabled").Bool(q.enabled);
  w.Key("fires").Int(q.fires);
  w.Key("hosts").Int(q.hosts);
  w.Key("notifications").Int(q.notifications);
  w.Key("last_fired").Int(q.last_fired);
  w.Key("acked").Int(q.acked);
  w.Key("closed").Int(q.closed);
  w.Key("false_positives").Int(q.false_positives);
  w.Key("flap_starts").Int(q.flap_starts);
  w.Key("median_duration_ms").Double(q.median_duration_ms);
  w.Key("median_ack_ms").Double(q.median_ack_ms);
  // The key is left out altogether for a rule without verdicts, so a reader must not expect an
  // empty array.
  if (!q.verdicts.empty()) {
    w.Key("verdicts").BeginArray();
    for (const std::string& v : q.verdicts) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

// The noise percentage is not written; a reader can work it out from fires_from_top and fires,
// minding fires of 0.
void WriteJSON(json::Writer& w, const QualitySummary& s) {
  w.BeginObject();
  w.Key("rules").Int(s.rules);
  w.Key("need_tuning").Int(s.need_tuning);
  w.Key("fires").Int(s.fires);
  w.Key("fires_from_top").Int(s.fires_from_top);
  w.Key("window_days").Int(s.window_days);
  w.EndObject();
}

}  // namespace quillfern::store
