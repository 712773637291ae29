// Template exposure of the store's account, session, token and host records.
#include "internal/server/api/records.h"

namespace quillfern::store {

// The strings are the names pages write, and the compiler does not check them; it checks only the
// member pointers. After renaming a field, keep its string or change the pages that use it as
// well.
void TemplateMembers(tmpl::Members<User>& m) {
  m.Field("ID", &User::id);
  m.Field("Username", &User::username);
  m.Field("Provider", &User::provider);
  m.Field("DisplayName", &User::display_name);
  m.Field("Email", &User::email);
  m.Field("Role", &User::role);
  m.Field("Enabled", &User::enabled);
  m.Field("Theme", &User::theme);
  m.Field("Timezone", &User::timezone);
  m.Field("DefaultRange", &User::default_range);
  m.Field("LastLoginAt", &User::last_login_at);
  m.Field("CreatedAt", &User::created_at);
  m.Field("UpdatedAt", &User::updated_at);
  m.Field("Managed", &User::managed);
  // Registered with Method because it is a member function of the record, not a stored value.
  m.Method("Local", &User::Local);
}

// Page names are spelled out by hand, not derived: id shows as ID and ip as IP, while user_agent
// becomes UserAgent. A new field reaches the pages only once it has a line here.
void TemplateMembers(tmpl::Members<Session>& m) {
  m.Field("ID", &Session::id);
  m.Field("UserAgent", &Session::user_agent);
  m.Field("IP", &Session::ip);
  m.Field("CreatedAt", &Session::created_at);
  m.Field("LastSeenAt", &Session::last_seen_at);
  m.Field("ExpiresAt", &Session::expires_at);
}

void TemplateMembers(tmpl::Members<APIToken>& m) {
  m.Field("ID", &APIToken::id);
  m.Field("Name", &APIToken::name);
  m.Field("Hint", &APIToken::hint);
  m.Field("Role", &APIToken::role);
  m.Field("UserID", &APIToken::user_id);
  m.Field("CreatedAt", &APIToken::created_at);
  m.Field("CreatedBy", &APIToken::created_by);
  m.Field("ExpiresAt", &APIToken::expires_at);
  m.Field("LastUsedAt", &APIToken::last_used_at);
  m.Field("RevokedAt", &APIToken::revoked_at);
  // Live needs a time, so a page has to pass one; RevokedAt above can be read bare.
  m.Method("Live", &APIToken::Live);
}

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
  // The abbreviation stays in capitals inside the longer name: last_cpu_pct is LastCPUPct, not
  // LastCpuPct.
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
  // These three call the host's member functions, so pages get the results without repeating the
  // rules in a template.
  m.Method("ExpectedIntervalMS", &Host::ExpectedIntervalMS);
  m.Method("NoDataAfterMS", &Host::NoDataAfterMS);
  m.Method("IsStale", &Host::IsStale);
}

}  // namespace quillfern::store
