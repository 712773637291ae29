#include "internal/server/alert/evaluator.h"

#include <fmt/format.h>

#include "internal/platform/task/periodic.h"
#include "internal/platform/text/text.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/rules.h"

namespace quillfern::alert {

std::unique_ptr<Evaluator> NewEvaluator(store::Store& s, const Clock* clock,
                                        std::shared_ptr<Notifier> notifier, int64_t tick_seconds,
                                        Logger log) {
  const std::chrono::seconds tick(tick_seconds < 1 ? 30 : tick_seconds);
  if (clock == nullptr) clock = &SystemClock();
  if (!log) log = [](std::string_view line) { diag::Log(line); };
  return std::unique_ptr<Evaluator>(
      new Evaluator(s, *clock, std::move(notifier), tick, std::move(log)));
}

Evaluator::Evaluator(store::Store& s, const Clock& clock, std::shared_ptr<Notifier> notifier,
                     std::chrono::seconds tick, Logger log)
    : store_(s),
      clock_(clock),
      periodic_(&SystemClock()),
      notifier_(std::move(notifier)),
      tick_(tick),
      log_(std::move(log)) {}

bool LogsTick(int64_t transitions, std::chrono::milliseconds wall, std::chrono::seconds tick) {
  return transitions > 0 || wall * 2 > tick;
}

void Evaluator::Run(std::stop_token stop) {
  const Clock& loop = *periodic_;
  task::RunPeriodic(
      stop, "alert evaluation", tick_, /*pass_at_start=*/false,
      [&] {
        const auto started = loop.Monotonic();
        Result<TickStats> stats = RunOnce(stop);
        if (!stats) {
          log_("quillfern-server: alert evaluation failed: " + stats.error().text());
          return;
        }
        const auto wall = std::chrono::round<std::chrono::milliseconds>(loop.Monotonic() - started);
        if (LogsTick(stats->transitions, wall, tick_)) {
          log_(fmt::format(
              "quillfern-server: evaluated {} instances in {} ({} transitions, {} notifications)",
              stats->instances, text::FormatDuration(wall), stats->transitions,
              stats->notifications));
        }
      },
      log_, loop);
}

Result<TickStats> Evaluator::RunOnce(std::stop_token stop) {
  (void)stop;  // the time-series reads of a tick take it
  TickStats stats;
  const int64_t now = clock_.NowMS();

  QF_ASSIGN_OR_RETURN(std::vector<model::AlertRule> rules, store::Rules(store_).ListEnabledRules(),
                      "load rules");
  if (rules.empty()) return stats;
  stats.rules = static_cast<int64_t>(rules.size());

  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts,
                      store::Hosts(store_).ListHostsFiltered(store::HostQuery{}, now),
                      "load hosts");
  if (hosts.empty()) return stats;

  // The work items of the tick (one per metric, host and subkey under the most specific
  // matching rule), the sample reads, the decisions with the notification filter chain, the
  // tick's one write, the count refresh and the hand-over of notifications come with the rule
  // engine. Until it is built no rule yields a work item, and a tick without work items ends
  // here, as any such tick does.
  return stats;
}

}  // namespace quillfern::alert
