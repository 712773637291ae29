// The process log: every line goes to standard error and to the log ring, stamped with the
// local date and time ("2024/05/01 13:04:05 "). Messages carry their own source prefix
// ("quillfern-server: ", "store: "); the log has no levels.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/logging/logging.h"

namespace quillfern::diag {

// Writes LogLine(now, msg) to standard error and adds it to LogRing(). Safe from any thread;
// lines are never interleaved and reach the ring in the order they reach standard error.
void Log(std::string_view msg);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  Log(fmt::format(f, std::forward<A>(a)...));
}

// The line the log writes for msg at time t: the local time as "YYYY/MM/DD HH:MM:SS", a blank,
// msg unchanged and a newline unless msg already ends with one.
std::string LogLine(std::chrono::system_clock::time_point t, std::string_view msg);

// Tests: sends each whole line (stamp, message and newline) to sink instead of standard error;
// the ring is still fed. An empty sink restores standard error. The sink runs under the log's
// lock, so it must not log itself.
void SetLogSinkForTest(Logger sink);

}  // namespace quillfern::diag
