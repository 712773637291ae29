// The process-wide monitoring defaults.
#include "internal/server/store/monitoring.h"

#include <atomic>

namespace quillfern::store {
namespace {
// Atomics, so that applying settings on one thread does not race with readers on another. A
// time-out setting of 90 seconds is held here as 90,000.
std::atomic<int64_t> agent_timeout_ms{0};
std::atomic<int64_t> staleness_factor_pct{0};
}  // namespace

void ApplyMonitoringDefaults(const Settings& settings) {
  agent_timeout_ms.store(settings.Int("agent_timeout_seconds") * 1000);
  staleness_factor_pct.store(settings.Int("staleness_factor_pct"));
}

int64_t AgentTimeoutMS() { return agent_timeout_ms.load(); }
int64_t StalenessFactorPct() { return staleness_factor_pct.load(); }

}  // namespace quillfern::store
