// The monitoring defaults that the host registry judges hosts by: the agent time-out and the
// staleness factor, copied from the settings into process-wide values when the settings are
// applied (at start-up and after every saved change).
#pragma once

#include <cstdint>

#include "internal/server/store/settings.h"

namespace quillfern::store {

// Stores agent_timeout_seconds x 1000 as the agent time-out and staleness_factor_pct as the
// staleness factor (each through Settings::Int, so the catalogue defaults 90 and 150 stand in
// for missing or unreadable values). Each value is replaced atomically on its own.
void ApplyMonitoringDefaults(const Settings& settings);

// The agent time-out in milliseconds; 0 until ApplyMonitoringDefaults first ran.
int64_t AgentTimeoutMS();
// The staleness factor in percent; 0 until ApplyMonitoringDefaults first ran.
int64_t StalenessFactorPct();

}  // namespace quillfern::store
