/*
 * Log stamps a message with the local time, then passes the line to standard error, or to a test's
 * sink, and on to the ring. One lock in a process-wide state covers both steps and also guards
 * replacing the sink.
 */
#include "internal/server/diag/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/server/diag/ring.h"

namespace quillfern::diag {
namespace {

struct LogState {
  std::mutex mu;
  Logger sink;  // guarded by mu; empty: standard error
};

LogState& state() {
  // Leaked on purpose, like the ring: logging stays valid during static destruction.
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

std::string LogLine(std::chrono::system_clock::time_point t, std::string_view msg) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills our own tm, so threads that format at the same time share no buffer. Years count from
  // 1900 and months from 0, hence the corrections below.
  localtime_r(&secs, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view msg) {
  std::string line = LogLine(std::chrono::system_clock::now(), msg);
  LogState& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink) {
    s.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  LogRing().Write(line);
}

void SetLogSinkForTest(Logger sink) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace quillfern::diag
