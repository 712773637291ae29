// The host registry: machines and endpoints in one table with one hostname namespace, agent
// keys kept only as digests, enrolment, the host readers and list, and the health rules.
#include "internal/server/store/hosts.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/text/text.h"
#include "internal/server/model/entity.h"

namespace quillfern::store {
namespace {

using model::CreatedHost;
using model::Enrolment;
using model::Host;
using model::kKindMachine;

constexpr size_t kMaxHostnameBytes = 253;
// Stands in for an interval below 1 in updateIdentity, and fills the record of a host that has
// just been created.
constexpr int64_t kDefaultIntervalSeconds = 30;

// The 23 values of a Host, in the order scanHost reads them.
constexpr std::string_view kHostSelect = R"(
SELECT h.id, h.hostname, h.tags, h.monitoring_enabled, h.created_at, h.parent_host_id,
       h.ip_address, h.os_name, h.kernel, h.agent_version, h.interval_seconds,
       COALESCE(c.status, 'unknown'), c.last_seen, COALESCE(c.cpu_pct, 0), COALESCE(c.mem_pct, 0),
       COALESCE(c.swap_pct, 0), COALESCE(c.max_fs_pct, 0), COALESCE(c.max_fs_mount, ''),
       c.load_1, c.load_per_core, COALESCE(c.uptime_seconds, 0), COALESCE(c.open_crit, 0),
       COALESCE(c.open_warn, 0)
FROM host h LEFT JOIN host_current c ON c.host_id = h.id)";

// Reads by position, so a column added to kHostSelect in the middle shifts every index after it. A
// host without a host_current row still comes back, through the LEFT JOIN, with status "unknown"
// and zero readings; last_seen and the two loads stay unset, so that "no reading" differs from 0.
// No key is selected, so api_key is not filled.
Host scanHost(const sqlite::Stmt& s) {
  Host h;
  h.id = s.Int(0);
  h.hostname = s.Text(1);
  h.tags = s.Text(2);
  h.monitoring_enabled = s.Int(3) != 0;
  h.created_at = s.Int(4);
  h.parent_host_id = s.Get<std::optional<int64_t>>(5);
  h.ip_address = s.Text(6);
  h.os_name = s.Text(7);
  h.kernel = s.Text(8);
  h.agent_version = s.Text(9);
  h.interval_seconds = s.Int(10);
  h.status = s.Text(11);
  h.last_seen = s.Get<std::optional<int64_t>>(12);
  h.last_cpu_pct = s.Double(13);
  h.last_mem_pct = s.Double(14);
  h.last_swap_pct = s.Double(15);
  h.last_disk_pct = s.Double(16);
  h.last_disk_mount = s.Text(17);
  h.last_load_1 = s.Get<std::optional<double>>(18);
  h.load_per_core = s.Get<std::optional<double>>(19);
  h.uptime_seconds = s.Int(20);
  h.open_crit = s.Int(21);
  h.open_warn = s.Int(22);
  return h;
}

// The placeholder that fills the older, unique host.api_key column: never a usable key.
std::string keyPlaceholder(std::string_view digest) {
  // Taken from the digest, not the key, so the row gives away nothing of the key itself. The
  // column is unique, and 16 hex digits of the digest keep the placeholders of different keys
  // apart.
  return "moved:" + std::string(digest.substr(0, 16));
}

// Builds the answer from values already at hand instead of reading the row back; status and
// interval are starting values. The table holds only the digest, so this record is the one place
// where the caller gets the plain key.
CreatedHost newCreatedHost(int64_t id, std::string hostname, std::string key, int64_t created_at,
                           bool monitoring) {
  CreatedHost c;
  c.host.id = id;
  c.host.hostname = std::move(hostname);
  // Copied here because the last use, below, moves the key away.
  c.host.api_key = key;
  c.host.created_at = created_at;
  c.host.monitoring_enabled = monitoring;
  c.host.status = "unknown";
  c.host.interval_seconds = kDefaultIntervalSeconds;
  c.api_key = std::move(key);
  return c;
}

// The sort orders of the host list, each "a before b".
using HostLess = std::function<bool(const Host&, const Host&)>;

template <class F>
HostLess by(F key) {
  return [key](const Host& a, const Host& b) { return key(a) < key(b); };
}

HostLess hostOrder(std::string_view sort) {
  if (sort == "status") return by([](const Host& h) { return model::SeverityRank(h.status); });
  // The explicit reference return type avoids copying the string on every comparison; a plain
  // lambda would return it by value.
  if (sort == "ip") return by([](const Host& h) -> const std::string& { return h.ip_address; });
  if (sort == "os") return by([](const Host& h) -> const std::string& { return h.os_name; });
  if (sort == "cpu") return by([](const Host& h) { return h.last_cpu_pct; });
  if (sort == "memory") return by([](const Host& h) { return h.last_mem_pct; });
  if (sort == "disk") return by([](const Host& h) { return h.last_disk_pct; });
  // A host with no load reading sorts below one with a load of 0.
  if (sort == "load") return by([](const Host& h) { return h.last_load_1.value_or(-1); });
  if (sort == "uptime") return by([](const Host& h) { return h.uptime_seconds; });
  if (sort == "seen") return by([](const Host& h) { return h.last_seen.value_or(0); });
  // One critical alert outweighs up to 999 warnings: 1 critical gives 1000, 999 warnings give 999.
  if (sort == "alerts") return by([](const Host& h) { return h.open_crit * 1000 + h.open_warn; });
  // Reached for "hostname" and for any key not handled above, so an unknown sort is not an error
  // here.
  return by([](const Host& h) -> const std::string& { return h.hostname; });
}

// Keep in step with hostOrder: a key listed here without a branch there would pass ValidHostSort
// and silently sort by hostname.
constexpr std::array<std::string_view, 11> kHostSortKeys = {
    "status", "hostname", "ip", "os", "cpu", "memory", "disk", "load", "uptime", "seen", "alerts"};

}  // namespace

// ---- Pure rules ----

Result<std::string> CleanHostname(std::string_view name) {
  // Trimming comes first, so the length and first-character rules apply to the name that is
  // stored.
  std::string_view s = text::TrimSpace(name);
  if (s.empty()) return Fail(Error(kBadHostname, "bad hostname: a hostname is required"));
  if (s.size() > kMaxHostnameBytes) {
    return Fail(Error(kBadHostname,
                      fmt::format("bad hostname: {} bytes is longer than the {}-byte maximum for "
                                  "a hostname",
                                  s.size(), kMaxHostnameBytes)));
  }
  // Bytes below 0x80 are always whole characters in UTF-8, undecodable ones included.
  for (char c : s) {
    // Without the cast, a signed char would make the bytes of non-ASCII letters negative (0xC3 is
    // -61), and they would be refused as below 32.
    if (static_cast<unsigned char>(c) < 32 || c == 127)
      return Fail(Error(kBadHostname, "bad hostname: it contains a control character"));
  }
  if (s[0] == '+' || s[0] == '=' || s[0] == '@') {
    return Fail(
        Error(kBadHostname, fmt::format("bad hostname: a hostname cannot begin with '{}'", s[0])));
  }
  return std::string(s);
}

bool ValidHostSort(std::string_view key) {
  return std::find(kHostSortKeys.begin(), kHostSortKeys.end(), key) != kHostSortKeys.end();
}

// The digest has no salt, so the same key gives the same text each time and GetHostByAPIKey can
// find its row by equality. Another hash here would stop all stored keys from matching.
std::string HashAPIKey(std::string_view key) { return encoding::SHA256Hex(key); }

Result<std::string> generateAPIKey() {
  unsigned char raw[16];
  // RAND_bytes reports success only with 1; on anything else the buffer must not become a key. The
  // 16 bytes give 32 hex digits, 36 characters with the prefix.
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Fail(Error("generate api key: the random source failed"));
  return "qfn_" + encoding::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// ---- Creation and enrolment ----

Result<CreatedHost> Hosts::CreateHost(std::string_view hostname) {
  return createHost(hostname, kKindMachine);
}

// The name and key are prepared before the transaction, so a refused name never takes the writer.
// The record is built only once WithWriteTx has succeeded, so no key is handed out for a row that
// was not stored. The INSERT leaves out monitoring_enabled, so the true passed at the end has to
// agree with the column's default.
Result<CreatedHost> Hosts::createHost(std::string_view hostname, std::string_view kind) {
  QF_ASSIGN_OR_RETURN(std::string name, CleanHostname(hostname));
  QF_ASSIGN_OR_RETURN(std::string key, generateAPIKey());
  const std::string digest = HashAPIKey(key);
  const int64_t now = s_.NowMS();
  int64_t id = 0;
  QF_TRY(s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_ASSIGN_OR_RETURN(
        id,
        tx.Insert("INSERT INTO host (hostname, api_key, api_key_hash, kind, created_at) "
                  "VALUES (?, ?, ?, ?, ?)",
                  name, keyPlaceholder(digest), digest, kind, now),
        "create host");
    return {};
  }));
  return newCreatedHost(id, std::move(name), std::move(key), now, true);
}

// Enrols by hostname, and can be repeated: an unknown name is inserted, a known machine gets a new
// key, and a name held by another kind is refused. The lookup and the write share one transaction,
// so the decision holds for the row that is written. The flag beside the host in the result tells
// whether it existed already.
Result<Enrolment> Hosts::RegisterHost(std::string_view hostname, bool monitored) {
  QF_ASSIGN_OR_RETURN(std::string name, CleanHostname(hostname));
  QF_ASSIGN_OR_RETURN(std::string key, generateAPIKey());
  const std::string digest = HashAPIKey(key);
  const int64_t now = s_.NowMS();
  Enrolment out;
  QF_TRY(s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    auto row = tx.QueryRow<int64_t, std::string, int64_t, bool>(
        "SELECT id, kind, created_at, monitoring_enabled FROM host WHERE hostname = ?", name);
    if (row) {
      auto [id, kind, created_at, monitoring] = *row;
      if (kind != kKindMachine) {
        return Fail(Error(fmt::format(
            "{} is already an endpoint, not a machine; rename one of the two", Quote(name))));
      }
      // Once this commits, the earlier key matches no row. The id, creation time and monitoring
      // setting stay as stored; the monitored argument counts only for a new host.
      QF_TRY(tx.Exec("UPDATE host SET api_key = ?, api_key_hash = ? WHERE id = ?",
                     keyPlaceholder(digest), digest, id),
             "re-key host");
      out = {newCreatedHost(id, name, key, created_at, monitoring), true};
      return {};
    }
    // Only "no rows" means a new host; any other failure must not lead to an insert.
    if (!row.error().Is(sqlite::kNoRows)) return Fail(std::move(row).error().Wrap("look up host"));
    QF_ASSIGN_OR_RETURN(
        int64_t id,
        tx.Insert("INSERT INTO host (hostname, api_key, api_key_hash, kind, "
                  "monitoring_enabled, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                  name, keyPlaceholder(digest), digest, kKindMachine, monitored, now),
        "register host");
    out = {newCreatedHost(id, name, key, now, monitored), false};
    return {};
  }));
  return out;
}

// ---- Readers ----

Result<std::vector<Host>> Hosts::queryHosts(std::string_view tail,
                                            const std::function<Status(sqlite::Stmt&)>& bind) {
  // The tail becomes part of the SQL text, so values belong in its placeholders and are supplied
  // by bind. The lease is declared before the statement and so outlives it. A failing step returns
  // the error and drops the rows read so far.
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  QF_ASSIGN_OR_RETURN(sqlite::Stmt s,
                      conn->Bound(std::string(kHostSelect) + "\n" + std::string(tail)));
  QF_TRY(bind(s));
  std::vector<Host> out;
  for (;;) {
    QF_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) break;
    out.push_back(scanHost(s));
  }
  return out;
}

// The status is the stored one; ListHostsFiltered is where it is derived afresh from the time.
Result<Host> Hosts::GetHost(int64_t id) {
  QF_ASSIGN_OR_RETURN(std::vector<Host> hosts,
                      queryHosts("WHERE h.id = ?", [&](sqlite::Stmt& s) { return s.Bind(id); }));
  if (hosts.empty()) return Fail(kNotFound);
  return std::move(hosts.front());
}

Result<Host> Hosts::GetHostByAPIKey(std::string_view key) {
  if (key.empty()) return Fail(kNotFound);
  const std::string digest = HashAPIKey(key);
  QF_ASSIGN_OR_RETURN(std::vector<Host> hosts,
                      queryHosts("WHERE h.api_key_hash = ? LIMIT 1",
                                 [&](sqlite::Stmt& s) { return s.Bind(digest); }));
  if (hosts.empty()) return Fail(kNotFound);
  return std::move(hosts.front());
}

Result<std::vector<Host>> Hosts::ListHosts() {
  return queryHosts("ORDER BY h.hostname", [](sqlite::Stmt&) -> Status { return {}; });
}

Result<std::vector<Host>> Hosts::ListHostsFiltered(const HostQuery& q, int64_t now_ms) {
  std::vector<std::string> conds;
  std::vector<std::string> args;
  if (std::string_view f = text::TrimSpace(q.filter); !f.empty()) {
    // Both sides are lowercased, so "Web" becomes "%web%" and finds "EU-web-1".
    const std::string like = "%" + text::ASCIILower(f) + "%";
    conds.emplace_back(
        "(lower(h.hostname) LIKE ? OR lower(h.ip_address) LIKE ? OR lower(h.tags) LIKE ?)");
    // One value for each of the three placeholders. The conditions and their values must be
    // appended in the same order, since binding goes by position.
    args.insert(args.end(), {like, like, like});
  }
  if (!q.kinds.empty()) {
    conds.push_back("h.kind IN (" + sqlite::Placeholders(q.kinds.size()) + ")");
    args.insert(args.end(), q.kinds.begin(), q.kinds.end());
  }
  std::string where;
  // Two conditions give "WHERE a AND b"; none leaves the text empty and all hosts are listed.
  for (size_t i = 0; i < conds.size(); ++i) where += (i == 0 ? "WHERE " : " AND ") + conds[i];
  QF_ASSIGN_OR_RETURN(std::vector<Host> hosts,
                      queryHosts(where + " ORDER BY h.hostname", [&](sqlite::Stmt& s) -> Status {
                        // SQLite numbers its parameters from 1, hence i + 1.
                        for (size_t i = 0; i < args.size(); ++i)
                          QF_TRY(s.BindText(static_cast<int>(i + 1), args[i]));
                        return {};
                      }));

  // Has to come before the filter and the sort, which both read the status. As it depends on
  // now_ms, it cannot be one of the SQL conditions above.
  for (Host& h : hosts) h.status = DeriveStatus(h, now_ms);
  if (std::string_view want = text::TrimSpace(q.status); !want.empty()) {
    std::erase_if(hosts, [&](const Host& h) { return h.status != want; });
  }
  // A stable sort keeps hosts with equal keys in the hostname order of the query. Reversing turns
  // the ties too: a and b at 5 and c at 9 come out as c, b, a.
  std::stable_sort(hosts.begin(), hosts.end(), hostOrder(q.sort));
  if (q.desc) std::reverse(hosts.begin(), hosts.end());
  return hosts;
}

Result<int64_t> Hosts::CountHosts() {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  return conn->QueryValue<int64_t>(
      "SELECT COUNT(*) FROM host WHERE monitoring_enabled = 1 AND kind = ?", kKindMachine);
}

bool Hosts::HostIsReporting(int64_t id) {
  // A failed lease, a failed query and a host without a current row all count as not reporting.
  Result<sqlite::Pool::Lease> conn = s_.Reader();
  if (!conn) return false;
  Result<int64_t> last =
      (*conn)->QueryValue<int64_t>("SELECT last_seen FROM host_current WHERE host_id = ?", id);
  if (!last) return false;
  int64_t timeout = model::AgentTimeoutMS();
  // A timeout that is not positive falls back to 90 seconds. The bound is strict: at time 1000000
  // with that fallback, a host last seen at 910000 is out and one at 910001 is in.
  return *last > s_.NowMS() - (timeout > 0 ? timeout : 90'000);
}

Result<int64_t> Hosts::CountReportingHosts() {
  int64_t timeout = model::AgentTimeoutMS();
  // The same window as in HostIsReporting; change both together, or the count and the single
  // answer disagree.
  const int64_t since = s_.NowMS() - (timeout > 0 ? timeout : 90'000);
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  return conn->QueryValue<int64_t>("SELECT COUNT(*) FROM host_current WHERE last_seen > ?", since);
}

Result<std::optional<std::string>> Hosts::HostTags(std::string_view hostname) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  Result<std::optional<std::string>> tags = conn->QueryValue<std::optional<std::string>>(
      "SELECT tags FROM host WHERE hostname = ?", hostname);
  // An unknown hostname gives an empty optional, as NULL tags do; other errors are passed on.
  if (!tags && tags.error().Is(sqlite::kNoRows)) return std::nullopt;
  return tags;
}

// ---- Changes ----

Status Hosts::UpdateHostTags(int64_t id, std::string_view tags) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
  QF_TRY(conn->Exec("UPDATE host SET tags = ? WHERE id = ?", tags, id));
  return {};
}

// Switching off is a single UPDATE that succeeds even when the id matches no row. Switching on
// first reads the row, only to make an unknown id fail; the value read is not used.
Status Hosts::SetMonitoringEnabled(int64_t id, bool on) {
  if (!on) {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
    QF_TRY(conn->Exec("UPDATE host SET monitoring_enabled = 0 WHERE id = ?", id));
    return {};
  }
  return s_.WithWriteTx([&](sqlite::Tx& tx) -> Status {
    QF_TRY(tx.QueryValue<int64_t>("SELECT monitoring_enabled FROM host WHERE id = ?", id));
    QF_TRY(tx.Exec("UPDATE host SET monitoring_enabled = 1 WHERE id = ?", id));
    return {};
  });
}

Status Hosts::DeleteHost(int64_t id) {
  // The cache's write lock is held across the delete so that no push can pick up a cached id
  // of this host between the commit and the forgetting (host ids may be issued again).
  SeriesCache& cache = s_.seriesCache();
  // The order is cache lock, then writer connection. Code that held the writer while waiting for
  // this lock could deadlock with it. If the delete fails, the function returns before the
  // forgetting, and the cached ids stay, as the host does.
  std::unique_lock lock(cache.mu);
  {
    QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Writer());
    QF_TRY(conn->Exec("DELETE FROM host WHERE id = ?", id));
  }
  cache.ForgetHostLocked(id);
  return {};
}

Status updateIdentity(sqlite::Tx& tx, int64_t host_id, std::string_view os, std::string_view kernel,
                      std::string_view ip, std::string_view agent_version,
                      int64_t interval_seconds) {
  // All fields blank means that no identity was given, and the stored one is kept. If any is set,
  // all five are written, blank ones included.
  if (os.empty() && kernel.empty() && ip.empty() && agent_version.empty() && interval_seconds == 0)
    return {};
  // Must follow the check above, which needs to see the original 0.
  if (interval_seconds < 1) interval_seconds = kDefaultIntervalSeconds;
  // The WHERE clause skips the write when nothing has changed. IS NOT also compares NULL, where <>
  // would yield NULL and a column still unset would never count as different. The numbered
  // parameters let each value be bound once and used twice.
  QF_TRY(
      tx.Exec("UPDATE host SET os_name = ?1, kernel = ?2, ip_address = ?3, "
              "agent_version = ?4, interval_seconds = ?5 WHERE id = ?6 AND "
              "(os_name IS NOT ?1 OR kernel IS NOT ?2 OR ip_address IS NOT ?3 OR "
              "agent_version IS NOT ?4 OR interval_seconds IS NOT ?5)",
              os, kernel, ip, agent_version, interval_seconds, host_id));
  return {};
}

}  // namespace quillfern::store
