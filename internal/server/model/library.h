// The sections of the dashboard editor's panel library, in the order its drawer shows them.
#pragma once

#include <array>
#include <string_view>

namespace quillfern::model {

inline constexpr std::array<std::string_view, 5> kCategoryOrder = {
    "Telemetry & metrics", "System & filesystem", "Alerting", "Availability & probes",
    "Annotations"};

}  // namespace quillfern::model
