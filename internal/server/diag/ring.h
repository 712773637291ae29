// The in-memory ring of the last 2000 log lines, downloaded with the diagnostic bundle.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::diag {

inline constexpr size_t kRingLines = 2000;

// A fixed ring of the most recent non-empty lines. Safe from any thread: each line is stored,
// and the ring copied, under one mutex, so a reader sees whole lines.
class Ring {
 public:
  Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Adds the lines of p: trailing newlines are dropped, the rest split at each newline, and
  // empty pieces skipped. Returns p.size(); a log output that never fails.
  size_t Write(std::string_view p);

  // A copy of the buffered lines, oldest first.
  std::vector<std::string> Lines() const;

  // The buffered lines from the first one whose leading "YYYY/MM/DD HH:MM:SS" stamp (local
  // time) is not before t, or that has no such stamp; every line after it is kept as well.
  std::vector<std::string> Since(std::chrono::system_clock::time_point t) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_; kRingLines slots, allocated once
  size_t next_ = 0;                 // guarded by mu_; the slot of the next line
  bool full_ = false;               // guarded by mu_; every slot holds a line
};

// The process-wide ring that the process log (log.h) feeds. Never destroyed.
Ring& LogRing();

}  // namespace quillfern::diag
