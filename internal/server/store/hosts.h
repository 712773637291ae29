// The host registry's records: a host joined with its current state, a newly made host with
// its plain agent key, the host list's filter, and the health rules that judge a host at a
// given moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"

namespace quillfern::store {

// Every refusal of CleanHostname wraps this.
inline constexpr Sentinel kBadHostname{"bad hostname"};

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

// The filter of ListHostsFiltered.
struct HostQuery {
  std::string filter;              // substring of hostname, address or tags, without regard to case
  std::string sort;                // a host sort key; any other text sorts by hostname
  bool desc = false;               // reverses the whole sorted list
  std::string status;              // keep only hosts whose judged status is exactly this
  std::vector<std::string> kinds;  // keep only these kinds; empty keeps every kind
};

// The validation of every hostname the registry stores: trims white space, then refuses an
// empty name, one longer than 253 bytes, one with a control character and one that begins with
// "+", "=" or "@". Each refusal wraps kBadHostname ("bad hostname: a hostname is required").
Result<std::string> CleanHostname(std::string_view name);

// The status of h at now_ms, the first rule that holds: never seen "unknown"; silent for longer
// than NoDataAfterMS "no_data"; an open critical alert or CPU, memory or fullest filesystem
// above 90 percent "critical"; an open warning, CPU above 75, memory or filesystem above 80
// "warning"; else "up".
std::string DeriveStatus(const Host& h, int64_t now_ms);

// Whether key is one of the eleven host sort keys.
bool ValidHostSort(std::string_view key);

// Writes the reported identity inside the ingest's transaction: nothing when every value is
// empty and the interval 0; otherwise all five columns (an interval below 1 as 30), and only
// when one of them differs from what is stored. The database error is returned unchanged.
Status updateIdentity(sqlite::Tx& tx, int64_t host_id, std::string_view os, std::string_view kernel,
                      std::string_view ip, std::string_view agent_version,
                      int64_t interval_seconds);

// A new agent key: "qfn_" and 32 lower-case hexadecimal characters from 16 random bytes.
// Error: "generate api key: %w".
Result<std::string> generateAPIKey();

}  // namespace quillfern::store
