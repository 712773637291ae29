// How the store's records show in page templates: each field under its upper-camel name
// ({{.Username}}, {{.LastLoginAt}}), optional values as nil when absent. The declarations live
// in the records' own namespace so that the template engine finds them by argument lookup;
// include this header wherever such a record is handed to a template.
#pragma once

#include "internal/platform/tmpl/convert.h"
#include "internal/server/store/accounts.h"
#include "internal/server/store/hosts.h"

namespace quillfern::store {

// ID, Username, Provider, DisplayName, Email, Role, Enabled, Theme, Timezone, DefaultRange,
// LastLoginAt, CreatedAt, UpdatedAt, Managed, and Local (the provider is "local"). The subject
// and the password hash are not shown.
void TemplateMembers(tmpl::Members<User>& m);
// ID, UserAgent, IP, CreatedAt, LastSeenAt, ExpiresAt.
void TemplateMembers(tmpl::Members<Session>& m);
// ID, Name, Hint, Role, UserID, CreatedAt, CreatedBy, ExpiresAt, LastUsedAt, RevokedAt, and
// Live (given a time in ms).
void TemplateMembers(tmpl::Members<APIToken>& m);
// ID, Hostname, Tags, MonitoringEnabled, CreatedAt, ParentHostID, IPAddress, OSName, Kernel,
// AgentVersion, IntervalSeconds, Status, LastSeen, LastCPUPct, LastMemPct, LastSwapPct,
// LastDiskPct, LastDiskMount, LastLoad1, LoadPerCore, UptimeSeconds, OpenCrit, OpenWarn, and
// ExpectedIntervalMS, NoDataAfterMS and IsStale (given a time in ms).
void TemplateMembers(tmpl::Members<Host>& m);

}  // namespace quillfern::store
