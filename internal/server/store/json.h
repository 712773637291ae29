// The JSON forms of the store's settings and storage records, written with the server's one
// JSON writer (keys in the documented order).
#pragma once

#include "internal/platform/json/writer.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/settings.h"

namespace quillfern::store {

// {"key","label","old_value" (null when absent),"new_value","changed_by","changed_at"}
void WriteJSON(json::Writer& w, const SettingChange& c);
// {"fleet_bytes","tiers":[TierStat...],"total_bytes"}
void WriteJSON(json::Writer& w, const DiskUsage& u);
// {"tier","retention_days","files","bytes","bytes_per_day","projected_bytes","enabled",
//  "days_covered"}
void WriteJSON(json::Writer& w, const RetentionPlan& p);
// {"tiers":[RetentionPlan...],"fleet_bytes","current_bytes","projected_bytes","confident"}
void WriteJSON(json::Writer& w, const RetentionEstimate& e);

}  // namespace quillfern::store
