// The one shape of a log sink that engines and background tasks are handed.
#pragma once

#include <functional>
#include <string_view>

namespace quillfern {

// Receives one log line with its source prefix ("store: ...") but without a time stamp, which
// the receiver adds; a trailing newline is not needed. Must be safe to call from any thread.
// An empty Logger means the lines are dropped: callers test it before calling.
using Logger = std::function<void(std::string_view line)>;

}  // namespace quillfern
