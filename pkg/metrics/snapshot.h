// The agent's metric payload: one Snapshot of a host's vitals per push, its strict JSON
// decoding (a value that does not fit its field makes the whole body undecodable) and its JSON
// form.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::metrics {

// An instant as RFC 3339 text gives it: whole seconds since the Unix epoch and the nanoseconds
// within that second.
struct Time {
  int64_t unix_sec = 0;
  int32_t nsec = 0;  // 0 to 999,999,999
  // Unix milliseconds, the sub-millisecond part cut off.
  int64_t UnixMilli() const { return unix_sec * 1000 + nsec / 1'000'000; }
  bool operator==(const Time&) const = default;
};

// The most the decoder takes of an agent's interval (a day) and uptime (a century); beyond
// them, and below 0, the body is undecodable, so that no later arithmetic meets a value an
// agent made up.
inline constexpr int64_t kMaxIntervalSec = 86'400;
inline constexpr double kMaxUptimeSec = 100 * 365.25 * 86'400;

// Reported identity. Each key is left out of the JSON when empty or 0.
struct Meta {
  std::string os;
  std::string kernel;
  std::string ip_address;
  std::string agent_version;
  int64_t interval_sec = 0;  // the agent's push interval in seconds, 0 to kMaxIntervalSec
  bool operator==(const Meta&) const = default;
};

struct CPU {
  double usage_pct = 0;           // whole-machine use in percent
  std::vector<double> cores_pct;  // one percentage per core, in core order
  bool operator==(const CPU&) const = default;
};

struct Memory {
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t buffers_bytes = 0;
  uint64_t cached_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t swap_total_bytes = 0;
  uint64_t swap_used_bytes = 0;
  bool operator==(const Memory&) const = default;
};

// One mounted filesystem. The three inode keys are left out of the JSON when 0, so a reported
// 0 and an absent value are one and the same.
struct Disk {
  std::string mount;
  std::string device;
  std::string fstype;
  uint64_t total_bytes = 0;
  uint64_t used_bytes = 0;
  uint64_t free_bytes = 0;
  double usage_pct = 0;
  uint64_t inodes_total = 0;
  uint64_t inodes_free = 0;
  double inodes_free_pct = 0;
  double read_bytes_per_sec = 0;
  double write_bytes_per_sec = 0;
  double read_iops = 0;
  double write_iops = 0;
  bool operator==(const Disk&) const = default;
};

struct Network {
  std::string interface;
  double rx_bytes_per_sec = 0;
  double tx_bytes_per_sec = 0;
  double rx_packets_per_sec = 0;
  double tx_packets_per_sec = 0;
  bool operator==(const Network&) const = default;
};

struct Load {
  double one = 0;
  double five = 0;
  double fifteen = 0;
  bool operator==(const Load&) const = default;
};

struct Process {
  int64_t pid = 0;
  std::string name;
  std::string state;
  double cpu_pct = 0;
  uint64_t mem_bytes = 0;
  bool operator==(const Process&) const = default;
};

// One push. Keys that it does not know are ignored; keys match field names exactly, else
// without regard to letter case.
struct Snapshot {
  std::string hostname;  // the agent's own name for the host; not used by the ingest
  // When the agent took the snapshot; nullopt when absent, null or the zero time
  // (0001-01-01T00:00:00Z), which stands for the receiver's current time.
  std::optional<Time> timestamp;
  Meta meta;
  CPU cpu;
  Memory memory;
  std::vector<Disk> disks;
  std::vector<Network> network;
  std::optional<Load> load;        // left out of the JSON when absent
  double uptime_sec = 0;           // 0 to kMaxUptimeSec
  std::vector<Process> processes;  // the busiest processes as the agent chose them
  bool operator==(const Snapshot&) const = default;
};

// RFC 3339 text ("2024-05-01T12:00:00.5+02:00"): "T" between date and time, seconds 00 to 59,
// an optional fraction (digits past the ninth are cut off), and "Z" or a +hh:mm / -hh:mm
// offset. Errors: `parsing time "..." as RFC 3339`.
Result<Time> ParseRFC3339(std::string_view text);
// The shortest RFC 3339 text of t in UTC: fraction without trailing zeros, "Z" as the zone.
std::string FormatRFC3339(Time t);

// Decoding from a parsed JSON value: null leaves the record unchanged; any value that does not
// fit its field fails with json::kInvalid and names the field ("field \"memory\": field
// \"total_bytes\": want a non-negative integer, got -1").
Status Decode(const boost::json::value& v, Meta& out);
Status Decode(const boost::json::value& v, CPU& out);
Status Decode(const boost::json::value& v, Memory& out);
Status Decode(const boost::json::value& v, Disk& out);
Status Decode(const boost::json::value& v, Network& out);
Status Decode(const boost::json::value& v, Load& out);
Status Decode(const boost::json::value& v, Process& out);
Status Decode(const boost::json::value& v, Snapshot& out);

// Parses the first JSON value of body and decodes it; every failure is marked json::kInvalid.
Result<Snapshot> ParseSnapshot(std::string_view body);

// Appends the snapshot's JSON form (the keys of the records above, in their order).
void AppendJSON(std::string& out, const Snapshot& s);

}  // namespace quillfern::metrics
