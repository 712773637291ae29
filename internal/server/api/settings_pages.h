// The settings page ("/settings" with one form per section, the retention table, compaction, the
// About block and the change history) and the settings JSON routes under "/api/v1/settings",
// every one for the "admin" role. The HTTPS settings have a page of their own (tls_pages.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/tmpl/convert.h"
#include "internal/server/api/web.h"
#include "internal/server/store/catalogue.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/settings.h"

namespace quillfern::store {

// Key, Label, OldValue (nil when there was none), NewValue, ChangedBy, ChangedAt.
void TemplateMembers(tmpl::Members<SettingChange>& m);
// Tier, RetentionDays, Files, Bytes, BytesPerDay, ProjectedBytes, Enabled, DaysCovered.
void TemplateMembers(tmpl::Members<RetentionPlan>& m);
// Tiers, FleetBytes, CurrentBytes, ProjectedBytes, Confident.
void TemplateMembers(tmpl::Members<RetentionEstimate>& m);

}  // namespace quillfern::store

namespace quillfern::api {

// One input of a section form: the definition's members (Key, Section, Label, Help, Kind,
// Default, Min, Max, MinLen, Choices, Restart, Unimplemented), the Value shown, and the tests
// IsSecret, IsBool, IsChoice, IsInt, IsText and On (the value is exactly "1").
struct SettingsField {
  const store::SettingDef* def = nullptr;  // of the catalogue; lives for the process
  std::string value;                       // always empty for a secret
  static void TemplateMembers(tmpl::Members<SettingsField>& m);
};

// One block of the page: ID (also the form's "section" and the anchor), Title, Blurb, Fields.
struct SettingsSection {
  std::string id;
  std::string title;
  std::string blurb;
  std::vector<SettingsField> fields;
  static void TemplateMembers(tmpl::Members<SettingsSection>& m);
};

// The About block: Version, RuntimeVersion, Platform, SchemaVersion, Hosts, DBBytes,
// UptimeSeconds, InstanceID.
struct AboutData {
  std::string version;
  std::string runtime_version;  // the compiler that built the server
  std::string platform;         // "linux/amd64"
  int64_t schema_version = 0;
  int64_t hosts = 0;
  int64_t db_bytes = 0;
  int64_t uptime_seconds = 0;
  std::string instance_id;
  static void TemplateMembers(tmpl::Members<AboutData>& m);
};

// "settings_content": Sections, Retention (nil when it could not be estimated), About, History
// (the newest 20 changes), Saved (the changes of the save just made), Error, Compacted, and the
// support text Diagnostics.
struct SettingsData {
  std::vector<SettingsSection> sections;
  std::optional<store::RetentionEstimate> retention;
  AboutData about;
  std::vector<store::SettingChange> history;
  std::vector<store::SettingChange> saved;
  std::string error;
  std::string compacted;

  // The text the copy buttons put on the clipboard: versions, sizes and counts, and the keys
  // (never the values) of the settings that differ from their defaults.
  std::string Diagnostics() const;
  // The keys of the fields whose shown value differs from the default, in page order; secret
  // fields never.
  std::vector<std::string> changedFromDefault() const;
  static void TemplateMembers(tmpl::Members<SettingsData>& m);
};

// A whole number of seconds as hours, minutes and seconds ("49h12m5s", "5m0s", "42s", "0s").
std::string uptimeText(int64_t seconds);

// The page model: the five sections with the stored values (defaults where nothing could be
// read or nothing is stored; secrets always empty), the retention estimate, the About facts,
// the newest 20 changes and the query's "err". Never fails: what cannot be read is left out,
// 0 or empty.
SettingsData settingsView(store::Store& s, http::Request& r);

// The pairs a section form posts for UpdateSettings: every catalogue key but "bools" and
// "section" with its first value as sent, except secrets left blank (after trimming spaces);
// then every word of "bools" that is a catalogue key and was not posted, as "0".
std::map<std::string, std::string> settingsFromForm(http::Request& r);

class SettingsRoutes : public RouteModule {
 public:
  explicit SettingsRoutes(Web& web) : web_(web) {}

  // GET and POST "/settings", POST "/settings/compact"; GET and PUT "/api/v1/settings", GET
  // "/api/v1/settings/history" and "/api/v1/settings/retention-estimate".
  void Register(Routes& routes) override;

  void handleSettingsPage(http::ResponseWriter& w, http::Request& r);
  void handleUpdateSettingsWeb(http::ResponseWriter& w, http::Request& r);
  void handleCompact(http::ResponseWriter& w, http::Request& r);
  void handleGetSettings(http::ResponseWriter& w, http::Request& r);
  void handleUpdateSettings(http::ResponseWriter& w, http::Request& r);
  void handleSettingHistory(http::ResponseWriter& w, http::Request& r);
  void handleRetentionEstimate(http::ResponseWriter& w, http::Request& r);

 private:
  // The caller as the audit rows name it: actor, or the client address when that is empty.
  std::string changedBy(const http::Request& r) const;
  // After a save with changes: the stored settings read again and applied to the running
  // retention, agent time-out and staleness factor.
  void afterSettingsChange(const std::vector<store::SettingChange>& changes);

  Web& web_;
};

}  // namespace quillfern::api
