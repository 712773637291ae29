// The host registry: machines and endpoints in one table with one hostname namespace, agent keys
// kept only as digests, enrolment, the host readers and list, and the monitoring switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/host.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// Every refusal of CleanHostname wraps this.
inline constexpr Sentinel kBadHostname{"bad hostname"};

// The filter of ListHostsFiltered.
struct HostQuery {
  std::string filter;              // substring of hostname, address or tags, without regard to case
  std::string sort;                // a host sort key; any other text sorts by hostname
  bool desc = false;               // reverses the whole sorted list
  std::string status;              // keep only hosts whose judged status is exactly this
  std::vector<std::string> kinds;  // keep only these kinds; empty keeps every kind
};

// The host registry's operations. A view over the Store: cheap to make, as thread-safe as the
// Store, which must outlive it.
class Hosts {
 public:
  explicit Hosts(Store& s) : s_(s) {}

  // A new host of kind "machine"; see createHost.
  Result<model::CreatedHost> CreateHost(std::string_view hostname);
  // A new host of the given kind with a fresh agent key and monitoring on. Errors: those of
  // CleanHostname and generateAPIKey, "create host: <cause>" (a name that any host already has).
  Result<model::CreatedHost> createHost(std::string_view hostname, std::string_view kind);
  // Enrolment of an agent: a new machine (with monitoring as given), or a new key for a machine
  // of that exact name (existing; the old key stops working at the commit, nothing else of the
  // host changes). Errors: "\"<name>\" is already an endpoint, not a machine; rename one of the
  // two", "look up host: <cause>", "re-key host: <cause>", "register host: <cause>"; a failure
  // changes nothing.
  Result<model::Enrolment> RegisterHost(std::string_view hostname, bool monitored);

  // One host with its current state, status as stored; kNotFound for an unknown id.
  Result<model::Host> GetHost(int64_t id);
  // The host whose key digest is HashAPIKey(key); kNotFound for an empty key (no query) and for
  // a key that no host has.
  Result<model::Host> GetHostByAPIKey(std::string_view key);
  // Every host of every kind, by hostname, status as stored.
  Result<std::vector<model::Host>> ListHosts();
  // Hosts filtered by q, their status judged again at now_ms (DeriveStatus), then sorted.
  Result<std::vector<model::Host>> ListHostsFiltered(const HostQuery& q, int64_t now_ms);
  // Machines whose monitoring is on.
  Result<int64_t> CountHosts();
  // The tags of the host of exactly that name; nullopt when there is no such host or its tags
  // are NULL.
  Result<std::optional<std::string>> HostTags(std::string_view hostname);

  // Stores tags as given; an unknown id is no error.
  Status UpdateHostTags(int64_t id, std::string_view tags);
  // Switching on fails with sqlite::kNoRows for an unknown id; switching off never does.
  Status SetMonitoringEnabled(int64_t id, bool on);
  // Deletes the host and every row that hangs on it, and forgets its cached series ids. Its
  // samples stay until retention removes them; their series ids are never issued again.
  Status DeleteHost(int64_t id);

  // Whether the host's last check-in is within the agent time-out of now; false on failure.
  bool HostIsReporting(int64_t id);
  // Hosts whose last check-in is within the agent time-out of now.
  Result<int64_t> CountReportingHosts();

 private:
  // The hosts of the host select followed by tail (conditions, order), bound by bind.
  Result<std::vector<model::Host>> queryHosts(std::string_view tail,
                                              const std::function<Status(sqlite::Stmt&)>& bind);

  Store& s_;
};

// The validation of every hostname the registry stores: trims white space, then refuses an
// empty name, one longer than 253 bytes, one with a control character and one that begins with
// "+", "=" or "@". Each refusal wraps kBadHostname ("bad hostname: a hostname is required").
Result<std::string> CleanHostname(std::string_view name);

// Whether key is one of the eleven host sort keys.
bool ValidHostSort(std::string_view key);

// Writes the reported identity inside the ingest's transaction: nothing when every value is
// empty and the interval 0; otherwise all five columns (an interval below 1 as 30), and only
// when one of them differs from what is stored. The database error is returned unchanged.
Status updateIdentity(sqlite::Tx& tx, int64_t host_id, std::string_view os, std::string_view kernel,
                      std::string_view ip, std::string_view agent_version,
                      int64_t interval_seconds);

// A new agent key: "qfn_" and 32 lower-case hexadecimal characters from 16 random bytes.
// Error: "generate api key: <cause>".
Result<std::string> generateAPIKey();

// The SHA-256 of an agent key as 64 lower-case hexadecimal characters: what the host row keeps.
std::string HashAPIKey(std::string_view key);

}  // namespace quillfern::store
