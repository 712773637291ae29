// What a benchmark reads of its own process: resident memory now and at its peak, and the CPU
// time used so far.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace quillfern::bench {

struct Rss {
  int64_t now_kb = 0;
  int64_t peak_kb = 0;
};

// VmRSS and VmHWM of /proc/self/status.
inline Rss ReadRss() {
  Rss out;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out.now_kb = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) out.peak_kb = std::stoll(line.substr(6));
  }
  return out;
}

// Starts a new peak of resident memory (Linux 4.0 and later); false when it cannot.
inline bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// User plus system CPU seconds of the whole process so far.
inline double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace quillfern::bench
