/*
 * Builds each snapshot purely from the host number, round and time, with no random source or kept
 * state, so equal arguments give equal figures and runs compare.
 */
#include "bench/common/snapshot.h"

#include <fmt/format.h>

namespace quillfern::bench {

metrics::Snapshot RealisticSnapshot(int h, int r, int64_t ts) {
  metrics::Snapshot s;
  s.hostname = fmt::format("host-{:05}", h);
  // Splits milliseconds into whole seconds and nanoseconds: a ts of 1234 gives 1 s and 234,000,000
  // ns.
  s.timestamp = metrics::Time{ts / 1000, static_cast<int32_t>(ts % 1000) * 1'000'000};
  // The address spreads h over three octets, so host 70000 gets 10.1.17.112.
  s.meta = {"Debian GNU/Linux 12", "6.1.0-18-amd64",
            fmt::format("10.{}.{}.{}", h / 65536, h / 256 % 256, h % 256), "1.4.0", 10};
  // Stays within 0 to 49 and shifts by 3 a round, wrapping at 50; host 1 at round 2 gives 13.
  const double wave = static_cast<double>((h * 7 + r * 3) % 50);
  s.cpu.usage_pct = 10 + wave;
  // The counts of cores, disks and interfaces must match kSamplesPerSnapshot.
  for (int c = 0; c < 16; ++c) s.cpu.cores_pct.push_back(5 + wave + c);
  s.memory = {32ull << 30, 12ull << 30, 4ull << 30, 1ull << 30,
              10ull << 30, 18ull << 30, 4ull << 30, 256ull << 20};
  s.load = metrics::Load{1.5 + wave / 10, 1.2, 0.9};
  s.uptime_sec = 864000 + r * 10.0;
  const char* mounts[] = {"/", "/var", "/data"};
  const char* devices[] = {"nvme0n1p1", "nvme0n1p2", "sdb1"};
  for (int d = 0; d < 3; ++d) {
    metrics::Disk disk;
    disk.mount = mounts[d];
    disk.device = devices[d];
    disk.fstype = "ext4";
    disk.total_bytes = 500ull << 30;
    // Grows by 1 MiB a round; the cast makes the product 64-bit.
    disk.used_bytes = (100ull << 30) + static_cast<uint64_t>(r) * (1 << 20) + d;
    disk.free_bytes = disk.total_bytes - disk.used_bytes;
    disk.usage_pct = 20 + d * 10 + wave / 100;
    disk.inodes_total = 32'000'000;
    disk.inodes_free = 30'000'000;
    disk.inodes_free_pct = 93.75;
    disk.read_bytes_per_sec = 1e6 + wave;
    disk.write_bytes_per_sec = 2e6 + wave;
    disk.read_iops = 50 + wave;
    disk.write_iops = 80 + wave;
    s.disks.push_back(disk);
  }
  s.network = {{"eth0", 1.2e6 + wave, 3.4e5, 900, 700}, {"eth1", 2e4, 1e4 + wave, 30, 20}};
  for (int p = 0; p < 20; ++p) {
    s.processes.push_back({1000 + p, fmt::format("worker-{}", p), p % 3 == 0 ? "R" : "S",
                           wave / (p + 1), static_cast<uint64_t>(50 + p) << 20});
  }
  return s;
}

}  // namespace quillfern::bench
