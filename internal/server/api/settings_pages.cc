// The settings page with its section forms and compaction, and the settings JSON routes.
#include "internal/server/api/settings_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/text/text.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/frame.h"
#include "internal/server/api/funcs.h"
#include "internal/server/api/process.h"
#include "internal/server/api/proxies.h"
#include "internal/server/api/viewer.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/instance.h"
#include "internal/server/store/json.h"

namespace quillfern::store {

// Lives in the store namespace beside its type, so that argument-dependent lookup can find it. The
// quoted names are the ones templates use; renaming one here means changing the templates that
// read it.
void TemplateMembers(tmpl::Members<SettingChange>& m) {
  m.Field("Key", &SettingChange::key);
  m.Field("Label", &SettingChange::label);
  m.Field("OldValue", &SettingChange::old_value);
  m.Field("NewValue", &SettingChange::new_value);
  m.Field("ChangedBy", &SettingChange::changed_by);
  m.Field("ChangedAt", &SettingChange::changed_at);
}

void TemplateMembers(tmpl::Members<RetentionPlan>& m) {
  m.Field("Tier", &RetentionPlan::tier);
  m.Field("RetentionDays", &RetentionPlan::retention_days);
  m.Field("Files", &RetentionPlan::files);
  m.Field("Bytes", &RetentionPlan::bytes);
  m.Field("BytesPerDay", &RetentionPlan::bytes_per_day);
  m.Field("ProjectedBytes", &RetentionPlan::projected_bytes);
  m.Field("Enabled", &RetentionPlan::enabled);
  m.Field("DaysCovered", &RetentionPlan::days_covered);
}

// Tiers holds RetentionPlan values, so templates that walk the tiers depend on the RetentionPlan
// member list above as well.
void TemplateMembers(tmpl::Members<RetentionEstimate>& m) {
  m.Field("Tiers", &RetentionEstimate::tiers);
  m.Field("FleetBytes", &RetentionEstimate::fleet_bytes);
  m.Field("CurrentBytes", &RetentionEstimate::current_bytes);
  m.Field("ProjectedBytes", &RetentionEstimate::projected_bytes);
  m.Field("Confident", &RetentionEstimate::confident);
}

}  // namespace quillfern::store

namespace quillfern::api {
namespace {

// Target of the error redirects and of the redirect after compaction. The redirect after a
// successful save and the route table spell the path out themselves, so a change of path has to be
// made in those places too.
constexpr std::string_view kSettingsPage = "/settings";

// Holds views of string literals and owns nothing; settingsView copies the text into owning
// strings for each page.
struct SectionRow {
  // Handed to SettingsInSection to select the fields, so it must match the section name used in
  // the catalogue exactly.
  std::string_view id;
  std::string_view title;
  std::string_view blurb;
};

// The sections of the page, in order. Catalogue entries of any other section (the HTTPS
// settings of "tls") are never shown here.
constexpr SectionRow kSections[] = {
    {"general", "General", "What this instance calls itself, and how it renders time."},
    {"retention", "Data retention",
     "How long each resolution is kept. The projection below is measured from what is already on "
     "disk, not estimated from row widths."},
    {"monitoring", "Monitoring defaults",
     "What new agents and new rules start with. Existing ones keep what they have."},
    {"alerting", "Alerting", "Who gets told, how often, and when not to."},
    {"agents", "Agents", "Enrolment and what counts as a silent agent."},
};

// The retention settings that a proposal of the estimate route may name.
constexpr std::string_view kRetentionKeys[] = {"retention_raw_days", "retention_1m_days",
                                               "retention_5m_days", "retention_1h_days"};

std::vector<std::string> choicesOf(const SettingsField& f) {
  return {f.def->choices.begin(), f.def->choices.end()};
}

// The words of s between runs of ASCII white space.
std::vector<std::string_view> words(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  // For " a bc", start is 1 and end is 2, giving "a"; then start is 3 and end is 5, giving "bc";
  // the next search finds nothing and the loop stops. Empty or all-blank input never enters the
  // loop. The results are views into s, which must outlive them.
  for (size_t start = s.find_first_not_of(kSpace); start != std::string_view::npos;) {
    // The last word may run to the end of s, where find_first_of returns npos. Capping that at the
    // size keeps the length right and lets the next search start at a position that ends the loop.
    size_t end = std::min(s.find_first_of(kSpace, start), s.size());
    out.push_back(s.substr(start, end - start));
    start = s.find_first_not_of(kSpace, end);
  }
  return out;
}

}  // namespace

// Nearly everything a template reads here is computed from def, which must therefore point to a
// catalogue entry; only the value belongs to the field itself.
void SettingsField::TemplateMembers(tmpl::Members<SettingsField>& m) {
  using F = SettingsField;
  // Turns a getter that returns a view into a callable that returns an owning string. The getters
  // capture nothing, so they convert to the plain function pointer that is stored in the returned
  // lambda.
  auto text = [](std::string_view (*get)(const F&)) {
    return [get](const F& f) { return std::string(get(f)); };
  };
  m.Method("Key", text([](const F& f) { return f.def->key; }));
  m.Method("Section", text([](const F& f) { return f.def->section; }));
  m.Method("Label", text([](const F& f) { return f.def->label; }));
  m.Method("Help", text([](const F& f) { return f.def->help; }));
  m.Method("Kind", text([](const F& f) { return f.def->kind; }));
  m.Method("Default", text([](const F& f) { return f.def->default_value; }));
  m.Method("Min", [](const F& f) { return f.def->min; });
  m.Method("Max", [](const F& f) { return f.def->max; });
  m.Method("MinLen", [](const F& f) { return int64_t{f.def->min_len}; });
  m.Method("Choices", &choicesOf);
  m.Method("Restart", [](const F& f) { return f.def->restart; });
  m.Method("Unimplemented", [](const F& f) { return f.def->unimplemented; });
  m.Field("Value", &F::value);
  m.Method("IsSecret", [](const F& f) { return f.def->kind == "secret"; });
  m.Method("IsBool", [](const F& f) { return f.def->kind == "bool"; });
  m.Method("IsChoice", [](const F& f) { return f.def->kind == "choice"; });
  m.Method("IsInt", [](const F& f) { return f.def->kind == "int"; });
  m.Method("IsText", [](const F& f) { return f.def->kind == "text"; });
  // Only the exact text "1" counts as on. The form reader stores "0" for an unticked box, which
  // reads as off here, as does an empty value.
  m.Method("On", [](const F& f) { return f.value == "1"; });
}

void SettingsSection::TemplateMembers(tmpl::Members<SettingsSection>& m) {
  m.Field("ID", &SettingsSection::id);
  m.Field("Title", &SettingsSection::title);
  m.Field("Blurb", &SettingsSection::blurb);
  m.Field("Fields", &SettingsSection::fields);
}

void AboutData::TemplateMembers(tmpl::Members<AboutData>& m) {
  m.Field("Version", &AboutData::version);
  m.Field("RuntimeVersion", &AboutData::runtime_version);
  m.Field("Platform", &AboutData::platform);
  m.Field("SchemaVersion", &AboutData::schema_version);
  m.Field("Hosts", &AboutData::hosts);
  m.Field("DBBytes", &AboutData::db_bytes);
  m.Field("UptimeSeconds", &AboutData::uptime_seconds);
  m.Field("InstanceID", &AboutData::instance_id);
}

void SettingsData::TemplateMembers(tmpl::Members<SettingsData>& m) {
  m.Field("Sections", &SettingsData::sections);
  m.Field("Retention", &SettingsData::retention);
  m.Field("About", &SettingsData::about);
  m.Field("History", &SettingsData::history);
  m.Field("Saved", &SettingsData::saved);
  m.Field("Error", &SettingsData::error);
  m.Field("Compacted", &SettingsData::compacted);
  m.Method("Diagnostics", &SettingsData::Diagnostics);
}

// Drops leading units that are zero but keeps the later ones: 3725 gives "1h2m5s", 3600 gives
// "1h0m0s", 65 gives "1m5s" and 0 gives "0s".
std::string uptimeText(int64_t seconds) {
  // The uptime is a difference of system clock times, which can go negative when the clock is set
  // back.
  if (seconds < 0) seconds = 0;
  const int64_t h = seconds / 3600;
  const int64_t m = seconds % 3600 / 60;
  const int64_t s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Compares the text of each value with the text of its default and returns keys only, in page
// order. It sees just the fields that settingsView put in the sections, so settings left off the
// page are not reported.
std::vector<std::string> SettingsData::changedFromDefault() const {
  std::vector<std::string> keys;
  for (const SettingsSection& sec : sections) {
    for (const SettingsField& f : sec.fields) {
      // settingsView leaves the value of a secret empty, so comparing it with the default would
      // say nothing about what is stored.
      if (f.def->kind == "secret") continue;
      if (f.value != f.def->default_value) keys.emplace_back(f.def->key);
    }
  }
  return keys;
}

// Builds a plain text summary from data already loaded, without reading the store again. Settings
// that differ from their default are listed by key, not by value.
std::string SettingsData::Diagnostics() const {
  const AboutData& a = about;
  std::string out = fmt::format("Quillfern {}\n", a.version);
  out += fmt::format("compiler={} platform={} schema={}\n", a.runtime_version, a.platform,
                     a.schema_version);
  out += fmt::format("instance={} uptime={}\n", a.instance_id, uptimeText(a.uptime_seconds));
  out += fmt::format("hosts={}\n", a.hosts);
  out += fmt::format("database={}\n", humanBytes(a.db_bytes));
  // Empty when the estimate failed in settingsView; the report then simply has no tier lines.
  if (retention) {
    for (const store::RetentionPlan& p : retention->tiers) {
      // The fixed widths line the columns up: tier padded to 3 on the right, days to 4 and size to
      // 8 on the left. Longer text is not cut, it only shifts the rest of its line.
      out += fmt::format("tier {:<3} {:>4}d  {:>8}  {}/day\n", p.tier, p.retention_days,
                         humanBytes(p.bytes), humanBytes(p.bytes_per_day));
    }
  }
  if (std::vector<std::string> keys = changedFromDefault(); !keys.empty()) {
    out += "non-default:";
    for (const std::string& k : keys) out += " " + k;
    out += "\n";
  }
  return out;
}

// Gathers everything the page shows from independent reads of the store. A failed read leaves its
// own part empty or zero and the others go on, so the page still renders. The saved and compacted
// parts are left to handleSettingsPage.
SettingsData settingsView(store::Store& s, http::Request& r) {
  SettingsData d;
  store::StoredSettings stored(s);
  // Unreadable settings still make a page, every field at its default.
  Result<store::Settings> settings = stored.LoadSettings();
  const store::Settings values = settings ? std::move(*settings) : store::Settings::Defaults();
  d.error = std::string(r.Query().Get("err"));

  for (const SectionRow& row : kSections) {
    SettingsSection sec{std::string(row.id), std::string(row.title), std::string(row.blurb), {}};
    for (const store::SettingDef* def : store::SettingsInSection(row.id)) {
      // Skipped entries are also absent from the diagnostics text, which is built from these same
      // sections.
      if (def->unimplemented) continue;
      // Keeps a pointer to the catalogue entry, not a copy, so the entry must outlive the page
      // data.
      SettingsField f{def, ""};
      // A stored secret never reaches the page.
      if (def->kind != "secret") f.value = values.Str(def->key);
      sec.fields.push_back(std::move(f));
    }
    // A section whose entries were all skipped gets no empty heading on the page.
    if (!sec.fields.empty()) d.sections.push_back(std::move(sec));
  }

  store::Maintenance maint(s);
  // The empty proposal asks for the estimate without any proposed change; handleRetentionEstimate
  // passes the proposed days instead.
  if (Result<store::RetentionEstimate> est = maint.EstimateRetention({}); est) {
    d.retention = std::move(*est);
  }
  if (Result<std::vector<store::SettingChange>> h = stored.SettingHistory(20); h) {
    d.history = std::move(*h);
  }

  AboutData& a = d.about;
  a.version = std::string(buildinfo::Version());
  a.runtime_version = std::string(buildinfo::Get().toolchain);
  a.platform = "linux/amd64";
  // A failed read shows as 0 here and in the host count, so 0 can mean either none or unknown.
  a.schema_version = s.SchemaVersion().value_or(0);
  a.hosts = store::Hosts(s).CountHosts().value_or(0);
  if (Result<store::DiskUsage> usage = maint.DiskUsage(); usage) a.db_bytes = usage->total_bytes;
  a.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now() - startedAt())
                         .count();
  a.instance_id = store::InstanceID(s).value_or("");
  return d;
}

// Reduces a posted form to a map of known settings. If a and b are settings, the pairs a=1, a=2
// and bools="a b" give a=1 and b=0: the first a wins, and b is listed as a checkbox but was not
// posted.
std::map<std::string, std::string> settingsFromForm(http::Request& r) {
  std::map<std::string, std::string> values;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : r.Form().Pairs()) {
    // The fields "bools" and "section" steer the form and are not settings. Of a repeated key only
    // the first pair counts, even if that pair is then dropped below, because the key is marked as
    // seen before the other checks.
    if (key == "bools" || key == "section" || !seen.insert(key).second) continue;
    const store::SettingDef* def = store::LookupSetting(key);
    if (def == nullptr) continue;
    // An untouched password box posts nothing worth keeping: the stored secret stays.
    if (def->kind == "secret" && text::TrimSpace(value).empty()) continue;
    values.emplace(key, value);
  }
  // An unticked checkbox posts nothing; "bools" names every checkbox of the form.
  for (std::string_view word : words(r.Form().Get("bools"))) {
    if (store::LookupSetting(word) == nullptr) continue;
    // Leaves a key alone if the first loop already stored it, so a ticked box keeps its posted
    // value. This loop must therefore run second.
    values.try_emplace(std::string(word), "0");
  }
  return values;
}

void SettingsRoutes::Register(Routes& routes) {
  using auth::kAdmin;
  using S = SettingsRoutes;
  // Each row gives the route, the role it needs, the limit for its body and the handler. The
  // handlers are members run on this object, so it must outlive the routes. All rows ask for the
  // admin role, including those that only read.
  static constexpr GuardedRoute<S> kRoutes[] = {
      {"GET /settings", kAdmin, kNoBody, &S::handleSettingsPage},
      {"POST /settings", kAdmin, kFormBody, &S::handleUpdateSettingsWeb},
      {"POST /settings/compact", kAdmin, kFormBody, &S::handleCompact},
      {"GET /api/v1/settings", kAdmin, kNoBody, &S::handleGetSettings},
      {"PUT /api/v1/settings", kAdmin, kMaxJSONBody, &S::handleUpdateSettings},
      {"GET /api/v1/settings/history", kAdmin, kNoBody, &S::handleSettingHistory},
      {"GET /api/v1/settings/retention-estimate", kAdmin, kNoBody, &S::handleRetentionEstimate},
  };
  RegisterGuarded(routes, this, kRoutes);
}

// Names who is recorded with a change: the actor of the request or, when that is empty, the client
// address.
std::string SettingsRoutes::changedBy(const http::Request& r) const {
  std::string by = actor(r);
  return by.empty() ? web_.clients.clientIP(r) : by;
}

// Call it after a successful update, as both update handlers do. It reloads the full settings
// instead of applying the list of changes, so maintenance gets one complete set. If the reload
// fails, nothing is applied and the caller is not told, since the update itself has already been
// stored.
void SettingsRoutes::afterSettingsChange(const std::vector<store::SettingChange>& changes) {
  if (changes.empty()) return;
  if (Result<store::Settings> s = store::StoredSettings(web_.store).LoadSettings(); s) {
    store::Maintenance(web_.store).ApplySettings(*s);
  }
}

void SettingsRoutes::handleSettingsPage(http::ResponseWriter& w, http::Request& r) {
  SettingsData d = settingsView(web_.store, r);
  // The count comes from the redirect that follows a save. It only says how many history entries
  // to load; the entries themselves are read from the store.
  const std::string_view saved = text::TrimSpace(r.Query().Get("saved"));
  // Missing, non-numeric, zero and negative counts all leave the saved list empty.
  if (Result<int64_t> n = text::ParseInt64(saved); n && *n > 0) {
    // The cap bounds how much history a hand-written URL can ask for: 5000 becomes 1000. It is
    // applied in 64 bits, before the cast, so a huge number cannot wrap around.
    const int limit = static_cast<int>(std::min<int64_t>(*n, 1000));
    if (Result<std::vector<store::SettingChange>> h =
            store::StoredSettings(web_.store).SettingHistory(limit);
        h) {
      d.saved = std::move(*h);
    }
  }
  d.compacted = std::string(r.Query().Get("compacted"));
  web_.pages.renderPageFor(w, r, "Settings", "settings", "settings_content", d);
}

void SettingsRoutes::handleUpdateSettingsWeb(http::ResponseWriter& w, http::Request& r) {
  if (!r.ParseForm()) return redirectWithError(w, r, kSettingsPage, "could not read the form");
  std::map<std::string, std::string> values = settingsFromForm(r);
  Result<std::vector<store::SettingChange>> changes =
      store::StoredSettings(web_.store).UpdateSettings(values, changedBy(r));
  if (!changes) return redirectWithError(w, r, kSettingsPage, changes.error().text());
  afterSettingsChange(*changes);
  // Carries the number of changes for handleSettingsPage to read back. A save that changed nothing
  // gives 0, for which the page loads no saved list.
  std::string target = fmt::format("/settings?saved={}", changes->size());
  if (std::string_view section = r.Form().Get("section"); !section.empty()) {
    target += "#" + std::string(section);
  }
  // Status 303 makes the browser fetch the page with GET, so reloading it does not post the form
  // again.
  http::Redirect(w, r, target, 303);
}

// Compacts within the request, so the response waits until the work is done.
void SettingsRoutes::handleCompact(http::ResponseWriter& w, http::Request& r) {
  Result<int64_t> freed = store::Maintenance(web_.store).Compact();
  if (!freed) return redirectWithError(w, r, kSettingsPage, freed.error().text());
  // The freed bytes travel as readable text, which the page shows as it stands. The fragment is
  // added after the query because it has to come last in a URL.
  http::Redirect(w, r, addQuery(kSettingsPage, "compacted", humanBytes(*freed)) + "#retention",
                 303);
}

void SettingsRoutes::handleGetSettings(http::ResponseWriter& w, http::Request& r) {
  Result<store::Settings> s = store::StoredSettings(web_.store).LoadSettings();
  if (!s) return serverError(w, r, "get settings", s.error());
  // Works on a copy, so masking does not touch the loaded settings.
  std::map<std::string, std::string> out(s->values().begin(), s->values().end());
  for (auto& [key, value] : out) {
    // An empty secret stays empty, which lets a client tell an unset secret from a stored one
    // without seeing its value.
    if (!value.empty() && store::IsSecretSetting(key)) value = store::kMaskedSecret;
  }
  writeJSON(w, 200, out);
}

// Unlike the form route, this passes the decoded map on as it is: unknown keys and blank secrets
// are not filtered out here but reach UpdateSettings.
void SettingsRoutes::handleUpdateSettings(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, std::string> values;
  if (Status st = readJSON(r, values); !st) return jsonError(w, st.error());
  Result<std::vector<store::SettingChange>> changes =
      store::StoredSettings(web_.store).UpdateSettings(values, changedBy(r));
  if (!changes) return writeError(w, 400, changes.error().text());
  afterSettingsChange(*changes);
  // With no changes the body is written from an empty optional instead of the list, so clients
  // have to accept that form as well. The history route does the same.
  if (changes->empty()) return writeJSON(w, 200, std::optional<int>());
  writeJSON(w, 200, *changes);
}

void SettingsRoutes::handleSettingHistory(http::ResponseWriter& w, http::Request& r) {
  // The number stays in 64 bits until it has been clamped to the range of int, so -5 becomes 0 and
  // an oversized limit becomes the largest int instead of wrapping.
  const int64_t limit = atoiDefault(r.Query().Get("limit"), 50);
  // 0 or less counts as 50 in the store.
  const int n = static_cast<int>(std::clamp<int64_t>(limit, 0, std::numeric_limits<int>::max()));
  Result<std::vector<store::SettingChange>> h = store::StoredSettings(web_.store).SettingHistory(n);
  if (!h) return serverError(w, r, "setting history", h.error());
  if (h->empty()) return writeJSON(w, 200, std::optional<int>());
  writeJSON(w, 200, *h);
}

// Answers what the given retention days would lead to, without storing them. A key that is absent
// or does not parse is left out of the proposal: retention_raw_days=7 with retention_1h_days=x
// proposes only the 7 days. Other query parameters are ignored.
void SettingsRoutes::handleRetentionEstimate(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, int64_t> proposed;
  for (std::string_view key : kRetentionKeys) {
    if (!r.Query().Has(key)) continue;
    if (Result<int64_t> days = text::ParseInt64(r.Query().Get(key)); days) {
      proposed.emplace(std::string(key), *days);
    }
  }
  Result<store::RetentionEstimate> est = store::Maintenance(web_.store).EstimateRetention(proposed);
  if (!est) return serverError(w, r, "retention estimate", est.error());
  writeJSON(w, 200, *est);
}

}  // namespace quillfern::api
