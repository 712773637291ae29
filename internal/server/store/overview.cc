// The fleet overview: LoadOverview and the folds it is made of, and its JSON form.
#include "internal/server/store/overview.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "internal/server/model/entity.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/queries.h"

namespace quillfern::store {
namespace {

constexpr int64_t kHourMS = 3'600'000;
constexpr int64_t kDayMS = 24 * kHourMS;
constexpr int64_t kDefaultTopN = 10;
constexpr int64_t kDefaultAlertLimit = 15;
// A measure at or above this percentage makes its host hot.
constexpr double kHotPct = 80;

// Shared by fleetVitals and downHosts, so a host listed as down never also counts towards the
// averages.
bool isSilent(std::string_view status) {
  return status == "no_data" || status == "down" || status == "unreachable";
}

}  // namespace

// Sorts a copy in descending order of key. The sort is stable, so equal readings keep the order of
// the input, and hosts without a reading (0) sink to the end but still fill the list when it is
// short. The key must not return NaN, which would break the ordering the sort needs.
std::vector<model::Host> topBy(const std::vector<model::Host>& hosts, size_t n,
                               const std::function<double(const model::Host&)>& key) {
  std::vector<model::Host> out = hosts;
  std::stable_sort(out.begin(), out.end(),
                   [&](const model::Host& a, const model::Host& b) { return key(a) > key(b); });
  if (n < out.size()) out.resize(n);
  return out;
}

FleetVitals fleetVitals(const std::vector<model::Host>& hosts) {
  // Gathers one percentage over the fleet. Readings of 90, 0 and 70 give joined 2, hot 1 and a
  // mean of 80: the zero is left out, not averaged in.
  struct Measure {
    double sum = 0;
    int64_t joined = 0;
    int64_t hot = 0;
    void add(double pct) {
      // Written as a negation so that NaN is dropped too; pct <= 0 would let it through and spoil
      // the sum.
      if (!(pct > 0)) return;  // 0: no reading
      sum += pct;
      ++joined;
      if (pct >= kHotPct) ++hot;
    }
    double mean() const { return joined > 0 ? sum / static_cast<double>(joined) : 0; }
  };
  Measure cpu;
  Measure mem;
  Measure disk;
  FleetVitals v;
  for (const model::Host& h : hosts) {
    // Silent and unknown hosts may still carry old readings, which would distort the picture of
    // the fleet now.
    if (isSilent(h.status) || h.status == "unknown") continue;
    // Counts the host even if it has no readings, so reporting can be larger than the number
    // behind a mean.
    ++v.reporting;
    cpu.add(h.last_cpu_pct);
    mem.add(h.last_mem_pct);
    disk.add(h.last_disk_pct);
  }
  v.cpu_pct = cpu.mean();
  v.mem_pct = mem.mean();
  v.disk_pct = disk.mean();
  v.cpu_hot = cpu.hot;
  v.mem_hot = mem.hot;
  v.disk_hot = disk.hot;
  return v;
}

std::vector<DownHost> downHosts(const std::vector<model::Host>& hosts) {
  // Holds pointers into hosts, which stays unchanged while the map is in use.
  std::unordered_map<int64_t, const model::Host*> by_id;
  for (const model::Host& h : hosts) by_id.emplace(h.id, &h);
  std::vector<DownHost> out;
  for (const model::Host& h : hosts) {
    if (!isSilent(h.status)) continue;
    DownHost d;
    d.host = h;
    // A host never seen gets 0 here and sorts as the longest down; last_good_ms stays empty and
    // tells it apart from a real time.
    d.down_since_ms = h.last_seen.value_or(0);
    d.last_good_ms = h.last_seen;
    if (h.parent_host_id) {
      // Parents are looked up only in the list passed in. LoadOverview passes machines alone, so a
      // parent of another kind leaves the name empty.
      if (auto p = by_id.find(*h.parent_host_id); p != by_id.end()) {
        d.parent_name = p->second->hostname;
      }
    }
    d.is_unreachable = h.status == "unreachable";
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const DownHost& a, const DownHost& b) {
    return a.down_since_ms < b.down_since_ms;
  });
  return out;
}

// Counts hosts by the worst state of the episodes open at t_ms, both ends included. A host with
// two episodes of the same worst state counts once, but one with a critical and a warning episode
// counts under both.
Result<std::map<std::string, int64_t>> Overviews::firingHostsAt(int64_t t_ms) {
  QF_ASSIGN_OR_RETURN(sqlite::Pool::Lease conn, s_.Reader());
  std::map<std::string, int64_t> out;
  QF_TRY(conn->Query(
             "SELECT worst_state, COUNT(DISTINCT host_id) FROM alert_episode "
             "WHERE started_at <= ? AND (resolved_at IS NULL OR resolved_at >= ?) "
             "GROUP BY worst_state",
             [&](const sqlite::Stmt& s) { out[s.Text(0)] = s.Int(1); }, t_ms, t_ms),
         "firing hosts");
  return out;
}

Result<std::vector<model::AlertEpisode>> Overviews::recentlyResolved(int64_t since_ms,
                                                                     int64_t limit) {
  // The id breaks ties, so episodes resolved in the same millisecond come in a fixed order and the
  // limit cuts them consistently.
  return AlertQueries(s_).queryEpisodes(
      "WHERE e.resolved_at IS NOT NULL AND e.resolved_at >= ? "
      "ORDER BY e.resolved_at DESC, e.id DESC LIMIT ?",
      [&](sqlite::Stmt& s) { return s.Bind(since_ms, limit); });
}

Result<Overview> Overviews::LoadOverview(int64_t now_ms, const OverviewOptions& opts) {
  // Taken from the store's clock, not from now_ms, because the difference at the end has to
  // measure elapsed time even when the caller asks for another moment.
  const int64_t started = s_.NowMS();
  HostQuery q;
  q.kinds = {std::string(model::kKindMachine)};
  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts, Hosts(s_).ListHostsFiltered(q, now_ms),
                      "overview hosts");
  Overview o;
  o.total_hosts = static_cast<int64_t>(hosts.size());
  o.generated_at = now_ms;

  // One pass over the machines, in host-name order, for the counts and the fleet strip.
  std::map<std::string, int64_t, std::less<>> counts;
  for (const model::Host& h : hosts) {
    ++counts[h.status];
    o.fleet.push_back({h.id, h.hostname, h.status});
  }
  // Worst first as SeverityRank orders them; stability keeps the host-name order within a status.
  std::stable_sort(o.fleet.begin(), o.fleet.end(),
                   [](const FleetSegment& a, const FleetSegment& b) {
                     return model::SeverityRank(a.status) < model::SeverityRank(b.status);
                   });

  QF_ASSIGN_OR_RETURN(auto hour_ago, firingHostsAt(now_ms - kHourMS), "overview");
  // Gives a card for each listed status, with 0 where no host has it. A status outside this list
  // gets no card, though its hosts are in total_hosts.
  for (std::string_view status : kOverviewStatusOrder) {
    StatusCount c;
    c.status = std::string(status);
    if (auto it = counts.find(status); it != counts.end()) c.count = it->second;
    auto then = hour_ago.find(c.status);
    // Critical and warning have a delta even if nothing fired an hour ago: 3 critical hosts now
    // against no row then gives +3, against 1 gives +2. For other statuses a missing row means
    // there is nothing to compare with.
    if (then != hour_ago.end() || status == "critical" || status == "warning") {
      c.has_delta = true;
      c.delta = c.count - (then != hour_ago.end() ? then->second : 0);
    }
    o.status.push_back(std::move(c));
  }

  o.vitals = fleetVitals(hosts);
  o.down = downHosts(hosts);
  // Values below 1 select the default, so the casts to size_t below never see a negative number.
  const int64_t n = opts.top_n >= 1 ? opts.top_n : kDefaultTopN;
  o.top_cpu =
      topBy(hosts, static_cast<size_t>(n), [](const model::Host& h) { return h.last_cpu_pct; });
  o.top_memory =
      topBy(hosts, static_cast<size_t>(n), [](const model::Host& h) { return h.last_mem_pct; });
  QF_ASSIGN_OR_RETURN(o.top_volumes, HostQueries(s_).TopVolumes(n), "overview volumes");

  // One limit serves both the open alerts and the resolved ones, each list being cut on its own.
  const int64_t limit = opts.alert_limit >= 1 ? opts.alert_limit : kDefaultAlertLimit;
  QF_ASSIGN_OR_RETURN(o.open_alerts, AlertQueries(s_).ListOpenInstances(limit), "overview alerts");
  // Without a positive span, the resolved list looks back 24 hours from now_ms.
  const int64_t window = opts.resolved_for_ms >= 1 ? opts.resolved_for_ms : kDayMS;
  QF_ASSIGN_OR_RETURN(o.resolved, recentlyResolved(now_ms - window, limit), "overview resolved");
  o.query_ms = s_.NowMS() - started;
  return o;
}

// The delta is written in either case; has_delta tells readers whether a 0 means "no change" or
// "not compared".
void WriteJSON(json::Writer& w, const StatusCount& c) {
  w.BeginObject();
  w.Key("status").String(c.status);
  w.Key("count").Int(c.count);
  w.Key("delta").Int(c.delta);
  w.Key("has_delta").Bool(c.has_delta);
  w.EndObject();
}

// The host's own members are written straight into this object, not nested, so the extra keys must
// not clash with those of WriteMembers. An empty parent name leaves its key out.
void WriteJSON(json::Writer& w, const DownHost& d) {
  w.BeginObject();
  model::WriteMembers(w, d.host);
  w.Key("down_since_ms").Int(d.down_since_ms);
  w.Key("last_good_ms").Optional(d.last_good_ms);
  w.NonEmptyMember("parent_name", d.parent_name);
  w.Key("is_unreachable").Bool(d.is_unreachable);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FleetSegment& f) {
  w.BeginObject();
  w.Key("host_id").Int(f.host_id);
  w.Key("hostname").String(f.hostname);
  w.Key("status").String(f.status);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FleetVitals& v) {
  w.BeginObject();
  w.Key("cpu_pct").Double(v.cpu_pct);
  w.Key("mem_pct").Double(v.mem_pct);
  w.Key("disk_pct").Double(v.disk_pct);
  w.Key("reporting").Int(v.reporting);
  w.Key("cpu_hot").Int(v.cpu_hot);
  w.Key("mem_hot").Int(v.mem_hot);
  w.Key("disk_hot").Int(v.disk_hot);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Overview& o) {
  w.BeginObject();
  w.Key("total_hosts").Int(o.total_hosts);
  WriteListMember(w, "status", o.status, false);
  WriteListMember(w, "down", o.down, true);
  WriteListMember(w, "top_cpu", o.top_cpu, false);
  WriteListMember(w, "top_memory", o.top_memory, false);
  WriteListMember(w, "top_volumes", o.top_volumes, true);
  WriteListMember(w, "open_alerts", o.open_alerts, false);
  // The key differs from the field name, resolved; clients see only the key.
  WriteListMember(w, "recently_resolved", o.resolved, true);
  WriteListMember(w, "fleet", o.fleet, true);
  w.Key("vitals");
  WriteJSON(w, o.vitals);
  w.Key("generated_at").Int(o.generated_at);
  w.Key("query_ms").Int(o.query_ms);
  w.EndObject();
}

}  // namespace quillfern::store
