// The host record: a machine or an outside endpoint joined with its current state, a newly made
// host with its plain agent key, the outcome of an agent enrolment, and the health rules that
// judge a host at a given moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// The two kinds of host, in one table with one hostname namespace.
inline constexpr std::string_view kKindMachine = "machine";    // a machine whose agent pushes
inline constexpr std::string_view kKindEndpoint = "endpoint";  // an outside target we probe

// One host with its current state, as every reader receives it. Without a host_current row the
// figures are 0 or empty, status "unknown" and last_seen absent.
struct Host {
  int64_t id = 0;
  std::string hostname;
  std::string api_key;  // the plain key; set only by creation and enrolment, never in JSON
  std::string tags;     // free text; readers treat it as a comma-separated list
  bool monitoring_enabled = true;
  int64_t created_at = 0;  // Unix ms
  std::optional<int64_t> parent_host_id;
  std::string ip_address;
  std::string os_name;
  std::string kernel;
  std::string agent_version;
  int64_t interval_seconds = 0;
  std::string status;                // "unknown", "no_data", "critical", "warning" or "up"
  std::optional<int64_t> last_seen;  // Unix ms of the newest accepted snapshot
  double last_cpu_pct = 0;
  double last_mem_pct = 0;
  double last_swap_pct = 0;
  double last_disk_pct = 0;  // the fullest filesystem
  std::string last_disk_mount;
  std::optional<double> last_load_1;
  std::optional<double> load_per_core;
  int64_t uptime_seconds = 0;
  int64_t open_crit = 0;  // open alerts in a critical or unreachable state
  int64_t open_warn = 0;  // open alerts in a warning or no-data state

  // interval_seconds x 1000 when above 0, else 30,000.
  int64_t ExpectedIntervalMS() const;
  // Three reporting intervals when the interval is above 0, else the agent time-out (90,000
  // ms while none is set).
  int64_t NoDataAfterMS() const;
  // True when never seen, or silent for longer than the staleness factor (1.5 while the
  // setting is below 110 percent) times the expected interval.
  bool IsStale(int64_t now_ms) const;
};

// A host just made or enrolled, with its plain agent key: the only moment the key exists.
struct CreatedHost {
  Host host;
  std::string api_key;

  int64_t ExpectedIntervalMS() const { return host.ExpectedIntervalMS(); }
  int64_t NoDataAfterMS() const { return host.NoDataAfterMS(); }
  bool IsStale(int64_t now_ms) const { return host.IsStale(now_ms); }
};

// The outcome of an agent enrolment: existing is true when the name was already a machine and
// only its key changed.
struct Enrolment {
  CreatedHost host;
  bool existing = false;
};

// The status of h at now_ms, the first rule that holds: never seen "unknown"; silent for longer
// than NoDataAfterMS "no_data"; an open critical alert or CPU, memory or fullest filesystem
// above 90 percent "critical"; an open warning, CPU above 75, memory or filesystem above 80
// "warning"; else "up".
std::string DeriveStatus(const Host& h, int64_t now_ms);

// Whether one of the comma-separated pieces of tags, trimmed, equals tag trimmed, under Unicode
// case folding.
bool HasTag(std::string_view tags, std::string_view tag);

// The monitoring defaults that hosts are judged by, process-wide: the agent time-out in ms and
// the staleness factor in percent, both 0 until first set (at start-up and after every saved
// change of the settings). Each value is replaced atomically on its own.
void SetMonitoringDefaults(int64_t agent_timeout_ms, int64_t staleness_factor_pct);
int64_t AgentTimeoutMS();
int64_t StalenessFactorPct();

// The 23 keys of a host from "id" to "open_warn"; the agent key is never written.
void WriteJSON(json::Writer& w, const Host& h);
// Those keys without the braces, for answers that add keys of their own.
void WriteMembers(json::Writer& w, const Host& h);
// The host's keys followed by "api_key".
void WriteJSON(json::Writer& w, const CreatedHost& c);

// ID, Hostname, Tags, MonitoringEnabled, CreatedAt, ParentHostID, IPAddress, OSName, Kernel,
// AgentVersion, IntervalSeconds, Status, LastSeen, LastCPUPct, LastMemPct, LastSwapPct,
// LastDiskPct, LastDiskMount, LastLoad1, LoadPerCore, UptimeSeconds, OpenCrit, OpenWarn, and
// ExpectedIntervalMS, NoDataAfterMS and IsStale (given a time in ms).
void TemplateMembers(tmpl::Members<Host>& m);

}  // namespace quillfern::model
