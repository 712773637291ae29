// The host record's health rules, the monitoring defaults, and its JSON and template forms.
#include "internal/server/model/host.h"

#include <algorithm>
#include <atomic>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/tmpl/convert.h"

namespace quillfern::model {
namespace {

// 0 stands for "not set", on which NoDataAfterMS falls back to 90,000 ms.
std::atomic<int64_t> agent_timeout_ms{0};
// The longest interval the judgement takes from a stored host (the agents' bound, a day): a
// row written before the bound existed never overflows the arithmetic.
constexpr int64_t kMaxIntervalSeconds = 86'400;
std::atomic<int64_t> staleness_factor_pct{0};

}  // namespace

// Expects the caller to have opened the object and leaves it open, so CreatedHost can add its key.
// Host also has an api_key; a line for it here would put the key into every host answer.
void WriteMembers(json::Writer& w, const Host& h) {
  w.Key("id").Int(h.id);
  w.Key("hostname").String(h.hostname);
  w.Key("tags").String(h.tags);
  w.Key("monitoring_enabled").Bool(h.monitoring_enabled);
  w.Key("created_at").Int(h.created_at);
  w.Key("parent_host_id").Optional(h.parent_host_id);
  w.Key("ip_address").String(h.ip_address);
  w.Key("os_name").String(h.os_name);
  w.Key("kernel").String(h.kernel);
  w.Key("agent_version").String(h.agent_version);
  w.Key("interval_seconds").Int(h.interval_seconds);
  w.Key("status").String(h.status);
  w.Key("last_seen").Optional(h.last_seen);
  w.Key("last_cpu_pct").Double(h.last_cpu_pct);
  w.Key("last_mem_pct").Double(h.last_mem_pct);
  w.Key("last_swap_pct").Double(h.last_swap_pct);
  w.Key("last_disk_pct").Double(h.last_disk_pct);
  w.Key("last_disk_mount").String(h.last_disk_mount);
  w.Key("last_load_1").Optional(h.last_load_1);
  w.Key("load_per_core").Optional(h.load_per_core);
  w.Key("uptime_seconds").Int(h.uptime_seconds);
  w.Key("open_crit").Int(h.open_crit);
  w.Key("open_warn").Int(h.open_warn);
}

// The cap comes before the multiplication, which is what keeps a huge stored interval from
// overflowing: 200,000 seconds count as 86,400 and give 86,400,000 ms.
int64_t Host::ExpectedIntervalMS() const {
  return interval_seconds > 0 ? std::min(interval_seconds, kMaxIntervalSeconds) * 1000 : 30'000;
}

int64_t Host::NoDataAfterMS() const {
  if (interval_seconds > 0) return std::min(interval_seconds, kMaxIntervalSeconds) * 3000;
  // Read once, so the value tested is the value returned even if the setting changes in between.
  int64_t timeout = AgentTimeoutMS();
  return timeout > 0 ? timeout : 90'000;
}

// With a 60 second interval and 200 percent, a host is stale after more than 120,000 ms; at
// exactly the limit it is not. A last_seen later than now_ms gives a negative silence, which is
// never stale.
bool Host::IsStale(int64_t now_ms) const {
  if (!last_seen) return true;
  int64_t pct = StalenessFactorPct();
  double factor = pct >= 110 ? static_cast<double>(pct) / 100 : 1.5;
  return static_cast<double>(now_ms - *last_seen) >
         factor * static_cast<double>(ExpectedIntervalMS());
}

// The order matters: last_seen must be known to exist before it is read, and silence outranks the
// figures, which are old by then. Limits are strict, so CPU at exactly 90 is only "warning". The
// stored h.status is not consulted.
std::string DeriveStatus(const Host& h, int64_t now_ms) {
  if (!h.last_seen) return "unknown";
  if (now_ms - *h.last_seen > h.NoDataAfterMS()) return "no_data";
  if (h.open_crit > 0 || h.last_cpu_pct > 90 || h.last_mem_pct > 90 || h.last_disk_pct > 90)
    return "critical";
  if (h.open_warn > 0 || h.last_cpu_pct > 75 || h.last_mem_pct > 80 || h.last_disk_pct > 80)
    return "warning";
  return "up";
}

// The two stores are separate, so a reader may see the new time-out with the old factor.
// NoDataAfterMS uses only the first and IsStale only the second, so neither judgement mixes them.
void SetMonitoringDefaults(int64_t agent_timeout, int64_t staleness_pct) {
  agent_timeout_ms.store(agent_timeout);
  staleness_factor_pct.store(staleness_pct);
}

int64_t AgentTimeoutMS() { return agent_timeout_ms.load(); }
int64_t StalenessFactorPct() { return staleness_factor_pct.load(); }

void WriteJSON(json::Writer& w, const Host& h) {
  w.BeginObject();
  WriteMembers(w, h);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const CreatedHost& c) {
  w.BeginObject();
  WriteMembers(w, c.host);
  w.Key("api_key").String(c.api_key);
  w.EndObject();
}

// Templates look members up by these strings, so the compiler does not notice when a renamed one
// breaks a template.
void TemplateMembers(tmpl::Members<Host>& m) {
  m.Field("ID", &Host::id);
  m.Field("Hostname", &Host::hostname);
  m.Field("Tags", &Host::tags);
  m.Field("MonitoringEnabled", &Host::monitoring_enabled);
  m.Field("CreatedAt", &Host::created_at);
  m.Field("ParentHostID", &Host::parent_host_id);
  m.Field("IPAddress", &Host::ip_address);
  m.Field("OSName", &Host::os_name);
  m.Field("Kernel", &Host::kernel);
  m.Field("AgentVersion", &Host::agent_version);
  m.Field("IntervalSeconds", &Host::interval_seconds);
  m.Field("Status", &Host::status);
  m.Field("LastSeen", &Host::last_seen);
  m.Field("LastCPUPct", &Host::last_cpu_pct);
  m.Field("LastMemPct", &Host::last_mem_pct);
  m.Field("LastSwapPct", &Host::last_swap_pct);
  m.Field("LastDiskPct", &Host::last_disk_pct);
  m.Field("LastDiskMount", &Host::last_disk_mount);
  m.Field("LastLoad1", &Host::last_load_1);
  m.Field("LoadPerCore", &Host::load_per_core);
  m.Field("UptimeSeconds", &Host::uptime_seconds);
  m.Field("OpenCrit", &Host::open_crit);
  m.Field("OpenWarn", &Host::open_warn);
  m.Method("ExpectedIntervalMS", &Host::ExpectedIntervalMS);
  m.Method("NoDataAfterMS", &Host::NoDataAfterMS);
  m.Method("IsStale", &Host::IsStale);
}

// Compares whole pieces: "prod, Web" has "web" but not "we". An empty tag matches an empty piece,
// so it is found in empty tags and in "a,,b".
bool HasTag(std::string_view tags, std::string_view tag) {
  const std::string want = text::FoldCase(text::TrimSpace(tag));
  for (;;) {
    const size_t comma = tags.find(',');
    // Without a further comma the count is npos, and substr takes all that is left as the last
    // piece.
    if (text::FoldCase(text::TrimSpace(tags.substr(0, comma))) == want) return true;
    if (comma == std::string_view::npos) return false;
    tags.remove_prefix(comma + 1);
  }
}

}  // namespace quillfern::model
