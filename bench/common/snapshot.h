// The agent snapshot the benchmarks push: a realistic host (16 cores, 3 mounts, 2 interfaces,
// 20 processes) whose figures drift a little from round to round.
#pragma once

#include <cstdint>

#include "pkg/metrics/snapshot.h"

namespace quillfern::bench {

// The snapshot of host h ("host-%05d") at round r, taken at ts (Unix ms). The mounts are "/",
// "/var" and "/data" (500 GiB each, about a fifth used), the interfaces "eth0" and "eth1"; the
// agent reports every 10 seconds.
metrics::Snapshot RealisticSnapshot(int h, int r, int64_t ts);

// The samples one such snapshot stores: cpu 1 + 16 cores, memory 2, swap 1, load 4, uptime 1,
// 3 disks x 8, 2 interfaces x 4.
inline constexpr int64_t kSamplesPerSnapshot = 1 + 16 + 2 + 1 + 4 + 1 + 3 * 8 + 2 * 4;

}  // namespace quillfern::bench
