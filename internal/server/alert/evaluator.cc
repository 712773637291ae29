#include "internal/server/alert/evaluator.h"

#include <fmt/format.h>

#include "internal/server/diag/log.h"

namespace quillfern::alert {

std::unique_ptr<Evaluator> NewEvaluator(store::Store& s, std::shared_ptr<const Clock> clock,
                                        std::shared_ptr<Notifier> notifier, int64_t tick_seconds,
                                        std::function<void(std::string_view)> logf) {
  const std::chrono::seconds tick(tick_seconds < 1 ? 30 : tick_seconds);
  if (!clock) clock = std::make_shared<RealClock>();
  if (!logf) logf = [](std::string_view line) { diag::Log(line); };
  return std::unique_ptr<Evaluator>(
      new Evaluator(s, std::move(clock), std::move(notifier), tick, std::move(logf)));
}

Evaluator::Evaluator(store::Store& s, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<Notifier> notifier, std::chrono::seconds tick,
                     std::function<void(std::string_view)> logf)
    : store_(s),
      clock_(std::move(clock)),
      notifier_(std::move(notifier)),
      tick_(tick),
      logf_(std::move(logf)) {}

int64_t Evaluator::nowMS() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
      .count();
}

void Evaluator::Run(std::stop_token stop) {
  store::RunPeriodic(
      stop, tick_, /*pass_at_start=*/false,
      [&] {
        const auto now = [&] {
          return periodic_.now ? periodic_.now() : std::chrono::steady_clock::now();
        };
        const auto started = now();
        Result<TickStats> stats = RunOnce(stop);
        if (!stats) {
          logf_("quillfern-server: alert evaluation failed: " + stats.error().text());
          return;
        }
        const auto wall = std::chrono::round<std::chrono::milliseconds>(now() - started);
        if (stats->transitions > 0 || wall > tick_ / 2) {
          logf_(fmt::format(
              "quillfern-server: evaluated {} instances in {} ({} transitions, {} notifications)",
              stats->instances, store::FormatDuration(wall), stats->transitions,
              stats->notifications));
        }
      },
      periodic_);
}

Result<TickStats> Evaluator::RunOnce(std::stop_token stop) {
  (void)stop;  // the time-series reads of a tick take it
  TickStats stats;
  const int64_t now = nowMS();

  QF_ASSIGN_OR_RETURN(std::vector<store::AlertRule> rules, store_.ListEnabledRules(), "load rules");
  if (rules.empty()) return stats;
  stats.rules = static_cast<int64_t>(rules.size());

  QF_ASSIGN_OR_RETURN(std::vector<store::Host> hosts,
                      store_.ListHostsFiltered(store::HostQuery{}, now), "load hosts");
  if (hosts.empty()) return stats;

  // The work items of the tick (one per metric, host and subkey under the most specific
  // matching rule), the sample reads, the decisions with the notification filter chain, the
  // tick's one write, the count refresh and the hand-over of notifications come with the rule
  // engine. Until it is built no rule yields a work item, and a tick without work items ends
  // here, as any such tick does.
  return stats;
}

}  // namespace quillfern::alert
