// The configuration bundle: its JSON form, its reading, the export and the merging import.
#include "internal/server/store/transfer.h"

#include <date/date.h>
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/store/catalogue.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/dashboards.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/maintenance_windows.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/settings.h"

namespace quillfern::store {
namespace {

// The JSON text of v, or nullopt when it cannot be encoded.
template <class T>
std::optional<std::string> encode(const T& v) {
  // The writer is asked for its state once, at the end, so a failure at any depth of v discards
  // the whole text.
  std::string out;
  json::Writer w(out);
  WriteJSON(w, v);
  if (!w.ok()) return std::nullopt;
  return out;
}

// Both encode without error and the encodings are byte for byte equal.
template <class T>
bool sameConfig(const T& a, const T& b) {
  // A value that cannot be encoded counts as different, so the import plans an update for it
  // instead of reporting it unchanged. Fields that the JSON form leaves out play no part in the
  // comparison.
  std::optional<std::string> ea = encode(a);
  std::optional<std::string> eb = encode(b);
  return ea && eb && *ea == *eb;
}

// Changes are kept in the order they are added. The action is one of "create", "update",
// "unchanged" and "skip", and ImportPlan::Counts groups by that text.
void add(ImportPlan& plan, std::string_view kind, std::string_view name, std::string_view action,
         std::string_view detail = {}) {
  plan.changes.push_back(ConfigChange{.kind = std::string(kind),
                                      .name = std::string(name),
                                      .action = std::string(action),
                                      .detail = std::string(detail)});
}

// An empty list leaves its key out altogether, which decodeList reads back as an empty list.
template <class T>
void writeList(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  if (!list.empty()) WriteListMember(w, key, list, false);
}

// A rule as the import compares it: no id, no times, not built in.
model::AlertRule comparable(model::AlertRule r) {
  // These fields differ between servers without the rule itself being different: a stored rule
  // with id 7 has to equal the same rule from a file with id 0.
  r.id = 0;
  r.created_at = 0;
  r.updated_at = 0;
  r.builtin = false;
  return r;
}

// An endpoint as the import compares it: no host id, creation time, probe result or
// certificate state.
model::Endpoint comparable(model::Endpoint e) {
  e.host_id = 0;
  e.created_at = 0;
  e.state = {};
  e.cert.reset();
  return e;
}

// The channel as a bundle carries it.
ConfigChannel toBundle(const model::Channel& ch, std::vector<model::Route> routes) {
  // The config is copied with its real values; ExportConfig masks them afterwards, while the
  // import needs them for its comparison. An empty config becomes nullopt and is written as null.
  ConfigChannel c{.name = ch.name,
                  .type = ch.type,
                  .enabled = ch.enabled,
                  .min_severity = ch.min_severity,
                  .config = std::nullopt,
                  .subject_template = ch.subject_template,
                  .body_template = ch.body_template,
                  .routes = std::move(routes)};
  if (!ch.config.empty()) c.config = ch.config;
  return c;
}

// The same as the import compares it: routes without ids or places.
ConfigChannel comparable(const model::Channel& ch, std::vector<model::Route> routes) {
  // The routes are still compared in list order, so swapping two of them counts as a change, but
  // merely renumbering their places does not.
  ConfigChannel c = toBundle(ch, std::move(routes));
  for (model::Route& r : c.routes) {
    r.id = 0;
    r.ord = 0;
  }
  return c;
}

Status decodeChannel(const boost::json::value& v, ConfigChannel& c) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v), "channel");
  QF_TRY(json::ReadField(*o, "name", c.name), "channel");
  QF_TRY(json::ReadField(*o, "type", c.type), "channel");
  QF_TRY(json::ReadField(*o, "enabled", c.enabled), "channel");
  QF_TRY(json::ReadField(*o, "min_severity", c.min_severity), "channel");
  QF_TRY(json::ReadField(*o, "subject_template", c.subject_template), "channel");
  QF_TRY(json::ReadField(*o, "body_template", c.body_template), "channel");
  // A missing or null config leaves c.config unset, while an empty object sets it to an empty map.
  // The import treats both as bringing no values.
  if (const boost::json::value* cfg = json::Find(*o, "config"); cfg != nullptr && !cfg->is_null()) {
    std::map<std::string, std::string> m;
    QF_TRY(json::Decode(*cfg, m), "channel config");
    c.config = model::ChannelConfig(m.begin(), m.end());
  }
  if (const boost::json::value* rs = json::Find(*o, "routes"); rs != nullptr && !rs->is_null()) {
    QF_ASSIGN_OR_RETURN(const boost::json::array* a, json::AsArray(*rs), "channel routes");
    for (const boost::json::value& e : *a) {
      model::Route r;
      QF_TRY(model::Decode(e, r), "channel route");
      c.routes.push_back(std::move(r));
    }
  }
  return {};
}

// Reads the list under key and appends its elements to out. A missing or null key is an empty
// list, anything else that is not an array is an error, and one unreadable element fails the whole
// list. Errors are labelled with the key, so the message names the section.
template <class T, class Fn>
Status decodeList(const boost::json::object& o, std::string_view key, std::vector<T>& out,
                  Fn&& decode) {
  const boost::json::value* v = json::Find(o, key);
  if (v == nullptr || v->is_null()) return {};
  QF_ASSIGN_OR_RETURN(const boost::json::array* a, json::AsArray(*v), key);
  for (const boost::json::value& e : *a) {
    T item;
    QF_TRY(decode(e, item), key);
    out.push_back(std::move(item));
  }
  return {};
}

// Reads the known sections one by one and stops at the first error, so a partly read bundle is not
// returned. Other top-level keys are not looked at. The version is merely read here; ParseConfig
// judges it.
Result<ConfigBundle> decodeBundle(std::string_view text) {
  QF_ASSIGN_OR_RETURN(json::FirstValue first, json::ParseFirst(text));
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(first.value));
  ConfigBundle b;
  QF_TRY(json::ReadField(*o, "quillfern_config_version", b.version));
  QF_TRY(json::ReadField(*o, "exported_at", b.exported_at));
  QF_TRY(json::ReadField(*o, "note", b.note));
  QF_TRY(json::ReadField(*o, "settings", b.settings));
  // model::Decode is overloaded and cannot be passed as one function; this generic lambda lets the
  // item type of each list choose the overload.
  auto model_decode = [](const boost::json::value& v, auto& item) {
    return model::Decode(v, item);
  };
  QF_TRY(decodeList(*o, "alert_rules", b.alert_rules, model_decode));
  QF_TRY(decodeList(*o, "dashboards", b.dashboards, model_decode));
  QF_TRY(decodeList(*o, "notification_channels", b.notification_channels, decodeChannel));
  QF_TRY(decodeList(*o, "endpoints", b.endpoints, model_decode));
  QF_TRY(decodeList(*o, "maintenance_windows", b.maintenance_windows, model_decode));
  return b;
}

}  // namespace

// An action that did not occur has no entry, not a zero: two creates and one skip give create 2
// and skip 1, with no key for update.
std::map<std::string, int64_t> ImportPlan::Counts() const {
  std::map<std::string, int64_t> n;
  for (const ConfigChange& c : changes) ++n[c.action];
  return n;
}

// Besides writing the export, this form decides what counts as a changed channel, since sameConfig
// compares its output. A new field has to be written here, read in decodeChannel and copied in
// toBundle and importChannels, or the import will not notice or apply it.
void WriteJSON(json::Writer& w, const ConfigChannel& c) {
  w.BeginObject();
  w.Key("name").String(c.name);
  w.Key("type").String(c.type);
  w.Key("enabled").Bool(c.enabled);
  w.Key("min_severity").String(c.min_severity);
  w.Key("config");
  if (c.config) {
    w.BeginObject();
    for (const auto& [k, v] : *c.config) w.Key(k).String(v);
    w.EndObject();
  } else {
    w.Null();
  }
  w.NonEmptyMember("subject_template", c.subject_template);
  w.NonEmptyMember("body_template", c.body_template);
  if (!c.routes.empty()) {
    w.Key("routes").BeginArray();
    for (const model::Route& r : c.routes) model::WriteJSON(w, r);
    w.EndArray();
  }
  w.EndObject();
}

// The version, time and note are written even when empty, whereas the settings and the lists are
// left out when they hold nothing.
void WriteJSON(json::Writer& w, const ConfigBundle& b) {
  w.BeginObject();
  w.Key("quillfern_config_version").Int(b.version);
  w.Key("exported_at").String(b.exported_at);
  w.Key("note").String(b.note);
  if (!b.settings.empty()) {
    w.Key("settings").BeginObject();
    for (const auto& [k, v] : b.settings) w.Key(k).String(v);
    w.EndObject();
  }
  writeList(w, "alert_rules", b.alert_rules);
  writeList(w, "dashboards", b.dashboards);
  writeList(w, "notification_channels", b.notification_channels);
  writeList(w, "endpoints", b.endpoints);
  writeList(w, "maintenance_windows", b.maintenance_windows);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ConfigChange& c) {
  w.BeginObject();
  w.Key("kind").String(c.kind);
  w.Key("name").String(c.name);
  w.Key("action").String(c.action);
  w.NonEmptyMember("detail", c.detail);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ImportPlan& p) {
  w.BeginObject();
  w.Key("changes");
  // An empty plan is written as null, not as an empty array, while an empty error list drops its
  // key entirely. Readers have to accept both forms.
  if (p.changes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ConfigChange& c : p.changes) WriteJSON(w, c);
    w.EndArray();
  }
  if (!p.errors.empty()) {
    w.Key("errors").BeginArray();
    for (const std::string& e : p.errors) w.String(e);
    w.EndArray();
  }
  w.EndObject();
}

// Turns the text into a bundle the import can work on, or into a message meant for the person who
// chose the file. Decoding comes first and the version checks second.
Result<ConfigBundle> ParseConfig(std::string_view text) {
  Result<ConfigBundle> b = decodeBundle(text);
  if (!b) {
    return Fail(fmt::format("this is not a Quillfern configuration file: {}", b.error().text()));
  }
  // Zero stands for a file that names no version.
  if (b->version == 0) {
    return Fail("no quillfern_config_version in this file; it is not an export from this product");
  }
  if (b->version > kConfigVersion) {
    return Fail(fmt::format(
        "this file is version {} and this build understands up to {}; upgrade the server before "
        "importing it",
        b->version, kConfigVersion));
  }
  // An older file is raised to the current version, so later code meets a single version number.
  b->version = kConfigVersion;
  return b;
}

// Builds the bundle from the stored configuration, with secrets and channel config values replaced
// by the marker kKeepExisting. The import reads that marker as an order to keep what the target
// already holds. A failed list read ends the export with its error.
Result<ConfigBundle> Transfer::ExportConfig() {
  ConfigBundle b;
  b.version = kConfigVersion;
  // Rounding down to whole seconds keeps fractions out of the text, since %S prints the clock's
  // full precision: 12:00:05.900 becomes 12:00:05Z.
  b.exported_at = date::format("%Y-%m-%dT%H:%M:%SZ",
                               std::chrono::floor<std::chrono::seconds>(s_.clock().Now()));
  b.note = std::string(kConfigNote);

  QF_ASSIGN_OR_RETURN(Settings settings, StoredSettings(s_).LoadSettings());
  for (const SettingDef& def : SettingDefs()) {
    std::string value = settings.Str(def.key);
    // A secret that is set is exported as the marker, so the file shows that it exists but not its
    // value. One that is not set is left out.
    if (def.kind == "secret") {
      if (value.empty()) continue;
      value = std::string(kKeepExisting);
    }
    // A setting at its default is left out, and the import touches just the settings a file names.
    // Importing such a file therefore does not reset that setting on the target.
    if (value.empty() || value == def.default_value) continue;
    b.settings.emplace(def.key, std::move(value));
  }

  QF_ASSIGN_OR_RETURN(std::vector<model::AlertRule> rules, Rules(s_).ListRules());
  for (model::AlertRule& r : rules) {
    if (!r.builtin) b.alert_rules.push_back(std::move(r));
  }

  Dashboards dashboards(s_);
  QF_ASSIGN_OR_RETURN(std::vector<model::DashboardSummary> list, dashboards.ListDashboards());
  for (const model::DashboardSummary& sum : list) {
    // The list holds summaries, so each dashboard is fetched in full by its uid. One that cannot
    // be read, or is gone since the list was made, is left out and the export goes on.
    Result<std::optional<model::Dashboard>> d = dashboards.GetDashboard(sum.uid);
    if (d && *d) b.dashboards.push_back(std::move(**d));
  }

  Channels channels(s_);
  QF_ASSIGN_OR_RETURN(std::vector<model::Channel> chs, channels.ListChannels());
  for (const model::Channel& ch : chs) {
    QF_ASSIGN_OR_RETURN(std::vector<model::Route> routes, channels.Routes(ch.id));
    ConfigChannel c = toBundle(ch, std::move(routes));
    // Every value is masked, not just the credentials, but the keys stay: the import uses them to
    // find the stored values.
    if (c.config) {
      for (auto& [k, v] : *c.config) v = std::string(kKeepExisting);
    }
    b.notification_channels.push_back(std::move(c));
  }

  QF_ASSIGN_OR_RETURN(std::vector<model::Endpoint> eps, Endpoints(s_).ListEndpoints());
  for (model::Endpoint& e : eps) {
    // Probe state and certificate details are findings of this server, not configuration. The CA
    // is dropped as well; importEndpoints keeps the one the target has stored.
    e.state = {};
    e.cert.reset();
    e.ca_cert.clear();
    b.endpoints.push_back(std::move(e));
  }

  QF_ASSIGN_OR_RETURN(std::vector<model::MaintenanceWindow> windows,
                      MaintenanceWindows(s_).ListMaintenanceWindows());
  const int64_t now = s_.NowMS();
  for (model::MaintenanceWindow& mw : windows) {
    // A recurring window is kept whatever its end time. A one-off window is kept while its end
    // lies in the future; one that ends exactly now is left out.
    if (!mw.rrule.empty() || mw.ends_at > now) b.maintenance_windows.push_back(std::move(mw));
  }
  return b;
}

// Runs the sections in a fixed order, all adding to one plan. An item that cannot be saved goes
// into plan.errors and the import continues, whereas an error returned by a section ends it
// without a plan. No transaction is opened around the sections, so items saved before that point
// stay saved. A dry run takes the same decisions but skips the writes.
Result<ImportPlan> Transfer::ImportConfig(const ConfigBundle& b, int64_t tick_seconds, bool dry_run,
                                          const ChannelSaver& save_channel) {
  ImportPlan plan;
  QF_TRY(importSettings(b, dry_run, plan));
  QF_TRY(importRules(b, tick_seconds, dry_run, plan));
  QF_TRY(importDashboards(b, dry_run, plan));
  QF_TRY(importChannels(b, dry_run, save_channel, plan));
  QF_TRY(importEndpoints(b, dry_run, plan));
  QF_TRY(importWindows(b, dry_run, plan));
  return plan;
}

Status Transfer::importSettings(const ConfigBundle& b, bool dry_run, ImportPlan& plan) {
  StoredSettings stored(s_);
  for (const auto& [key, value] : b.settings) {  // std::map: byte order
    const SettingDef* def = LookupSetting(key);
    if (def == nullptr) {
      add(plan, "setting", key, "skip", "this build has no such setting");
      continue;
    }
    const bool secret = def->kind == "secret";
    // Has to come before the comparison and the save, or the marker text itself would be stored as
    // the secret.
    if (secret && value == kKeepExisting) {
      add(plan, "setting", key, "unchanged", "secret kept as it is");
      continue;
    }
    // Loaded again for each key, so the comparison sees what earlier turns of the loop have saved.
    Result<Settings> current = stored.LoadSettings();
    if (!current) {
      plan.errors.push_back(fmt::format("setting {}: {}", key, current.error().text()));
      continue;
    }
    if (current->Str(key) == value) {
      add(plan, "setting", key, "unchanged");
      continue;
    }
    // The plan is shown to the user, so a secret's new value is masked in it. The entry is added
    // before the save; if that fails, the update stays listed and an error stands beside it.
    add(plan, "setting", key, "update", secret ? kMaskedSecret : std::string_view(value));
    if (dry_run) continue;
    // SaveSetting seals a secret with the secret box before it is stored.
    if (Status st = stored.SaveSetting(key, value); !st) {
      plan.errors.push_back(fmt::format("setting {}: {}", key, st.error().text()));
    }
  }
  return {};
}

Status Transfer::importRules(const ConfigBundle& b, int64_t tick_seconds, bool dry_run,
                             ImportPlan& plan) {
  if (b.alert_rules.empty()) return {};
  Rules rules(s_);
  QF_ASSIGN_OR_RETURN(std::vector<model::AlertRule> existing, rules.ListRules());
  std::map<std::string, const model::AlertRule*> by_name;
  // The pointers lead into existing, which must not change while the map is in use. Names match
  // regardless of case, and emplace keeps the first of two that fold alike: with "CPU" and "cpu"
  // stored, the one listed first is matched.
  for (const model::AlertRule& r : existing) by_name.emplace(text::FoldCase(r.name), &r);

  for (const model::AlertRule& r : b.alert_rules) {
    auto it = by_name.find(text::FoldCase(r.name));
    // A rule in a file cannot overwrite a built-in one, even when the two are identical.
    if (it != by_name.end() && it->second->builtin) {
      add(plan, "alert rule", r.name, "skip", "a built-in rule of this name already exists");
      continue;
    }
    if (it != by_name.end()) {
      if (sameConfig(comparable(*it->second), comparable(r))) {
        add(plan, "alert rule", r.name, "unchanged");
        continue;
      }
      add(plan, "alert rule", r.name, "update");
      if (dry_run) continue;
      model::AlertRule upd = r;
      // The rule is addressed by its id in this store; the id in the file belongs to the server
      // that exported it.
      upd.id = it->second->id;
      if (Status st = rules.UpdateRule(std::move(upd), tick_seconds); !st) {
        plan.errors.push_back(fmt::format("alert rule {}: {}", Quote(r.name), st.error().text()));
      }
      continue;
    }
    add(plan, "alert rule", r.name, "create");
    if (dry_run) continue;
    model::AlertRule created = r;
    created.id = 0;
    created.builtin = false;  // only the server's own rules are built in; a file cannot add one
    if (Result<model::AlertRule> st = rules.CreateRule(std::move(created), tick_seconds); !st) {
      plan.errors.push_back(fmt::format("alert rule {}: {}", Quote(r.name), st.error().text()));
    }
  }
  return {};
}

// Dashboards are matched by uid, not by title, so a new title under a known uid is an update. A
// failed lookup affects just that dashboard.
Status Transfer::importDashboards(const ConfigBundle& b, bool dry_run, ImportPlan& plan) {
  Dashboards dashboards(s_);
  for (const model::Dashboard& d : b.dashboards) {
    Result<std::optional<model::Dashboard>> have = dashboards.GetDashboard(d.uid);
    if (!have) {
      plan.errors.push_back(fmt::format("dashboard {}: {}", Quote(d.title), have.error().text()));
      continue;
    }
    // The JSON form leaves out the row id, the shipped flag and the times.
    if (*have && sameConfig(**have, d)) {
      add(plan, "dashboard", d.title, "unchanged");
      continue;
    }
    add(plan, "dashboard", d.title, *have ? "update" : "create");
    if (dry_run) continue;
    model::Dashboard in = d;
    in.id = 0;
    in.created_at = 0;
    in.updated_at = 0;
    if (Result<model::Dashboard> st = dashboards.ImportDashboard(std::move(in), true); !st) {
      plan.errors.push_back(fmt::format("dashboard {}: {}", Quote(d.title), st.error().text()));
    }
  }
  return {};
}

// Matches channels by name regardless of case, works out the config each should end up with, and
// saves in three steps: the channel through save_channel, then its templates, then its routes. A
// dry run stops before the first of these.
Status Transfer::importChannels(const ConfigBundle& b, bool dry_run,
                                const ChannelSaver& save_channel, ImportPlan& plan) {
  if (b.notification_channels.empty()) return {};
  Channels channels(s_);
  QF_ASSIGN_OR_RETURN(std::vector<model::Channel> existing, channels.ListChannels());
  std::map<std::string, const model::Channel*> by_name;
  for (const model::Channel& ch : existing) by_name.emplace(text::FoldCase(ch.name), &ch);

  for (const ConfigChannel& c : b.notification_channels) {
    auto it = by_name.find(text::FoldCase(c.name));
    model::ChannelConfig incoming;
    if (it == by_name.end()) {
      bool placeholder = false;
      if (c.config) {
        // One marker is enough to skip a new channel, because there is no stored value to put in
        // its place. A channel whose file entry has no config at all is still created, with an
        // empty one.
        for (const auto& [k, v] : *c.config) placeholder = placeholder || v == kKeepExisting;
        incoming = *c.config;
      }
      if (placeholder) {
        add(plan, "channel", c.name, "skip",
            "new channel with no credentials in the file; create it here first, then re-import "
            "to pick up its routing");
        continue;
      }
      add(plan, "channel", c.name, "create");
    } else {
      const model::Channel& have = *it->second;
      QF_ASSIGN_OR_RETURN(std::vector<model::Route> routes, channels.Routes(have.id));
      if (c.config) {
        for (const auto& [k, v] : *c.config) {
          // Markers are replaced by the stored value of the same key; a marker with no stored
          // counterpart is dropped, and so is a stored key the file does not mention. Stored a=1,
          // b=2 with a file of a=marker, c=3 gives a=1, c=3.
          if (v != kKeepExisting) {
            incoming.emplace(k, v);
          } else if (auto old = have.config.find(k); old != have.config.end()) {
            incoming.emplace(k, old->second);
          }
        }
      }
      // Starts from the stored channel, so fields a bundle does not carry cannot show up as
      // differences. The config compared is the merged one with the markers resolved; otherwise
      // re-importing an export would report each channel that has a config as changed.
      model::Channel merged = have;
      merged.name = c.name;
      merged.type = c.type;
      merged.enabled = c.enabled;
      merged.min_severity = c.min_severity;
      merged.config = incoming;
      merged.subject_template = c.subject_template;
      merged.body_template = c.body_template;
      if (sameConfig(comparable(have, std::move(routes)), comparable(merged, c.routes))) {
        add(plan, "channel", c.name, "unchanged");
        continue;
      }
      add(plan, "channel", c.name, "update");
    }
    if (dry_run) continue;

    model::Channel ch;
    // Zero asks for a new channel. The templates and routes below are stored under ch.id, so
    // save_channel has to put the new id there.
    ch.id = it == by_name.end() ? 0 : it->second->id;
    ch.name = c.name;
    ch.type = c.type;
    ch.enabled = c.enabled;
    ch.min_severity = c.min_severity;
    ch.config = std::move(incoming);
    ch.subject_template = c.subject_template;
    ch.body_template = c.body_template;
    Status st = save_channel(ch);
    // Templates are written only once the channel itself is saved. A failure of either step is
    // reported as one channel error and skips the routes.
    if (st) st = channels.WriteTemplates(ch.id, c.subject_template, c.body_template);
    if (!st) {
      plan.errors.push_back(fmt::format("channel {}: {}", Quote(c.name), st.error().text()));
      continue;
    }
    // A failure here is reported separately, because the channel and its templates are already
    // stored by then.
    if (Status rs = channels.SaveRoutes(ch.id, c.routes); !rs) {
      plan.errors.push_back(fmt::format("channel {} routes: {}", Quote(c.name), rs.error().text()));
    }
  }
  return {};
}

// Endpoints are matched by hostname regardless of case. The CA is not taken from the file: an
// update keeps the stored one, and a new endpoint starts without.
Status Transfer::importEndpoints(const ConfigBundle& b, bool dry_run, ImportPlan& plan) {
  if (b.endpoints.empty()) return {};
  Endpoints endpoints(s_);
  QF_ASSIGN_OR_RETURN(std::vector<model::Endpoint> existing, endpoints.ListEndpoints());
  std::map<std::string, const model::Endpoint*> by_name;
  for (const model::Endpoint& e : existing) by_name.emplace(text::FoldCase(e.hostname), &e);

  for (const model::Endpoint& e : b.endpoints) {
    auto it = by_name.find(text::FoldCase(e.hostname));
    if (it != by_name.end()) {
      const model::Endpoint& have = *it->second;
      // Both sides are reduced to their settings first, so a probe result or another host id does
      // not look like a change.
      model::Endpoint a = comparable(have);
      model::Endpoint in = comparable(e);
      if (sameConfig(a, in)) {
        add(plan, "endpoint", e.hostname, "unchanged");
        continue;
      }
      add(plan, "endpoint", e.hostname, "update");
      if (dry_run) continue;
      model::Endpoint upd = e;
      upd.host_id = have.host_id;
      upd.ca_cert = have.ca_cert;  // every setting column is rewritten; keep the stored CA
      if (Status st = endpoints.UpdateEndpoint(upd, ""); !st) {
        plan.errors.push_back(fmt::format("endpoint {}: {}", Quote(e.hostname), st.error().text()));
      }
      continue;
    }
    add(plan, "endpoint", e.hostname, "create");
    if (dry_run) continue;
    model::Endpoint created = e;
    created.host_id = 0;
    created.ca_cert.clear();
    if (Result<model::Endpoint> st = endpoints.CreateEndpoint(e.hostname, created); !st) {
      plan.errors.push_back(fmt::format("endpoint {}: {}", Quote(e.hostname), st.error().text()));
    }
  }
  return {};
}

// A window is matched by name alone and an existing one is left as it is, even when its times
// differ from the file. Changing it through an import would need a new name.
Status Transfer::importWindows(const ConfigBundle& b, bool dry_run, ImportPlan& plan) {
  if (b.maintenance_windows.empty()) return {};
  MaintenanceWindows windows(s_);
  QF_ASSIGN_OR_RETURN(std::vector<model::MaintenanceWindow> existing,
                      windows.ListMaintenanceWindows());
  std::set<std::string, std::less<>> names;
  for (const model::MaintenanceWindow& mw : existing) names.insert(text::FoldCase(mw.name));

  for (const model::MaintenanceWindow& mw : b.maintenance_windows) {
    if (names.contains(text::FoldCase(mw.name))) {
      add(plan, "maintenance window", mw.name, "unchanged", "a window of this name already exists");
      continue;
    }
    add(plan, "maintenance window", mw.name, "create");
    if (dry_run) continue;
    model::MaintenanceWindow created = mw;
    // The file's id belongs to the exporting server and must not be carried into this store.
    created.id = 0;
    if (Result<model::MaintenanceWindow> st = windows.CreateMaintenanceWindow(std::move(created));
        !st) {
      plan.errors.push_back(
          fmt::format("maintenance window {}: {}", Quote(mw.name), st.error().text()));
    }
  }
  return {};
}

}  // namespace quillfern::store
