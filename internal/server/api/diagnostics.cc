// The diagnostic bundle: its producers and the zip archive written into the answer.
#include "internal/server/api/diagnostics.h"

#include <archive.h>
#include <archive_entry.h>
#include <date/date.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/json/writer.h"
#include "internal/server/api/conventions.h"
#include "internal/server/auth/roles.h"
#include "internal/server/diag/log.h"
#include "internal/server/diag/ring.h"
#include "internal/server/diag/scrub.h"
#include "internal/server/store/alert_queries.h"
#include "internal/server/store/alerts.h"
#include "internal/server/store/catalogue.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/instance.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {
namespace {

// The eleven tables of the manifest's row counts, in the order they are counted.
constexpr std::string_view kCountedTables[] = {
    "host",    "alert_rule", "alert_instance",       "alert_episode",      "alert_event",
    "series",  "dashboard",  "notification_channel", "maintenance_window", "endpoint",
    "app_user"};

constexpr int64_t kEventsInBundle = 100;

// Processors this process may be scheduled on.
int64_t processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// The threads of this process now, from /proc; at least 1 (this one).
int64_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      return std::max<int64_t>(1, std::atoll(line.c_str() + 8));
    }
  }
  return 1;
}

// A zip archive written into an answer. libarchive gathers the output in blocks of 10 KiB (the
// write buffer) and hands each to the answer; once a write to the answer has failed, the member
// being written and every later one fail with that failure. Not thread-safe.
class ZipAnswer {
 public:
  explicit ZipAnswer(http::ResponseWriter& w) : a_(archive_write_new()), w_(w) {}
  ~ZipAnswer() { archive_write_free(a_); }
  ZipAnswer(const ZipAnswer&) = delete;
  ZipAnswer& operator=(const ZipAnswer&) = delete;

  Status Open() {
    if (a_ == nullptr) return Fail("out of memory");
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, &ZipAnswer::write, nullptr, nullptr) != ARCHIVE_OK) {
      return Fail(error());
    }
    return {};
  }

  // One deflated member holding data, without a modification time.
  Status Add(std::string_view name, std::string_view data) {
    if (lost_) return Fail(*lost_);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    if (!e) return Fail("out of memory");
    archive_entry_copy_pathname(e.get(), std::string(name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(error());
    if (!data.empty() && archive_write_data(a_, data.data(), data.size()) < 0) {
      return Fail(error());
    }
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return Fail(error());
    if (lost_) return Fail(*lost_);
    return {};
  }

  // Writes the central directory and the last block; a failure is not reported.
  void Close() { (void)archive_write_close(a_); }

 private:
  // Once the answer has failed, the rest is dropped: libarchive is never told, because it
  // leaks its compressor when a write fails inside a member.
  static la_ssize_t write(archive*, void* client, const void* buf, size_t n) {
    auto* self = static_cast<ZipAnswer*>(client);
    if (!self->lost_) {
      Status st = self->w_.Write(std::string_view(static_cast<const char*>(buf), n));
      if (!st) self->lost_ = st.error();
    }
    return static_cast<la_ssize_t>(n);
  }

  Error error() const {
    const char* s = archive_error_string(a_);
    return Error(s != nullptr ? s : "unknown archive error");
  }

  archive* a_;
  http::ResponseWriter& w_;
  std::optional<Error> lost_;  // the answer's first failed write
};

// One JSON member: the value indented by two spaces, "<", ">" and "&" escaped, and a newline.
template <class T>
Status writeJSONFile(ZipAnswer& zip, std::string_view name, const T& value) {
  std::string body;
  json::Writer jw(body, json::WriterOptions{.html_safe = true, .indent = 2});
  writeValue(jw, value);
  body += '\n';
  return zip.Add(name, body);
}

// One text member, as it stands.
Status writeText(ZipAnswer& zip, std::string_view name, std::string_view text) {
  return zip.Add(name, text);
}

// The member of one producer's result, or {"error": ...} when it failed. False when the member
// could not be written (logged).
template <class T>
bool writeProduced(ZipAnswer& zip, std::string_view name, const Result<T>& produced) {
  Status st;
  if (produced) {
    st = writeJSONFile(zip, name, *produced);
  } else {
    st = writeJSONFile(zip, name,
                       std::map<std::string, std::string>{{"error", produced.error().text()}});
  }
  if (!st) {
    diag::Logf("quillfern-server: diagnostics: {}: {}", name, st.error().text());
    return false;
  }
  return true;
}

// "log.txt": the log ring, oldest first, each line scrubbed, joined by line feeds. The ring is
// copied under its lock and scrubbed afterwards.
std::string scrubbedLog() {
  std::vector<std::string> lines = diag::ScrubLines(diag::LogRing().Lines());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

template <class T>
void optionalKey(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  writeValue(w, *v);
}

}  // namespace

void WriteJSON(json::Writer& w, const DiagManifest& m) {
  w.BeginObject();
  w.Key("generated_at").String(m.generated_at);
  optionalKey(w, "hosts_by_kind", m.hosts_by_kind);
  optionalKey(w, "instance_id", m.instance_id);
  w.Key("num_cpu").Int(m.num_cpu);
  w.Key("num_threads").Int(m.num_threads);
  w.Key("os_arch").String(m.os_arch);
  w.Key("runtime_version").String(m.runtime_version);
  optionalKey(w, "schema_version", m.schema_version);
  w.Key("table_rows");
  writeValue(w, m.table_rows);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DiagHost& h) {
  w.BeginObject();
  w.Key("id").Int(h.id);
  w.Key("hostname").String(h.hostname);
  w.Key("tags").String(h.tags);
  w.Key("monitoring_enabled").Bool(h.monitoring_enabled);
  w.Key("agent_version").String(h.agent_version);
  w.Key("os_name").String(h.os_name);
  w.Key("kernel").String(h.kernel);
  w.Key("interval_seconds").Int(h.interval_seconds);
  w.Key("last_seen").Optional(h.last_seen);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const DiagChannel& c) {
  w.BeginObject();
  w.Key("id").Int(c.id);
  w.Key("name").String(c.name);
  w.Key("type").String(c.type);
  w.Key("enabled").Bool(c.enabled);
  w.Key("min_severity").String(c.min_severity);
  w.Key("config_keys");
  if (c.config_keys.empty()) {
    w.Null();
  } else {
    writeValue(w, c.config_keys);
  }
  w.NonEmptyMember("config_error", c.config_error);
  if (!c.routes.empty()) {
    w.Key("routes");
    writeValue(w, c.routes);
  }
  w.NonEmptyMember("last_status", c.last_status);
  w.NonEmptyMember("last_error", c.last_error);
  w.EndObject();
}

std::string diagnosticsFileName(std::chrono::system_clock::time_point t) {
  return "quillfern-diagnostics-" +
         date::format("%Y%m%d-%H%M%S", std::chrono::floor<std::chrono::seconds>(t)) + ".zip";
}

void DiagnosticsRoutes::Register(Routes& routes) {
  static constexpr GuardedRoute<DiagnosticsRoutes> kRoutes[] = {
      {"GET /settings/diagnostics.zip", auth::kAdmin, kNoBody,
       &DiagnosticsRoutes::handleDiagnosticBundle},
  };
  RegisterGuarded(routes, this, kRoutes);
}

void DiagnosticsRoutes::handleDiagnosticBundle(http::ResponseWriter& w, http::Request&) {
  const std::chrono::system_clock::time_point now = web_.clock.Now();
  // The headers go out before the archive starts, so no later failure changes the status; a
  // broken download shows as a damaged archive.
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition",
                 "attachment; filename=\"" + diagnosticsFileName(now) + "\"");
  w.WriteHeader(200);

  ZipAnswer zip(w);
  if (Status st = zip.Open(); !st) {
    diag::Logf("quillfern-server: diagnostics: {}", st.error().text());
    return;
  }
  if (writeProduced(zip, "manifest.json", Result<DiagManifest>(diagManifest(now)))) {
    if (Status st = writeText(zip, "log.txt", scrubbedLog()); !st) {
      diag::Logf("quillfern-server: diagnostics: log.txt: {}", st.error().text());
    }
    // Each member is produced only once the one before it was written.
    (void)(writeProduced(zip, "settings.json", diagSettings()) &&
           writeProduced(zip, "hosts.json", diagHosts()) &&
           writeProduced(zip, "rules.json", diagRules()) &&
           writeProduced(zip, "channels.json", diagChannels()) &&
           writeProduced(zip, "alert-events.json", diagEvents()));
  }
  zip.Close();
}

DiagManifest DiagnosticsRoutes::diagManifest(std::chrono::system_clock::time_point now) {
  const buildinfo::Info& build = buildinfo::Get();
  DiagManifest m;
  m.generated_at =
      date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(now));
  m.runtime_version = std::string(build.toolchain);
  m.os_arch = std::string(build.os) + "/" + std::string(build.arch);
  m.num_cpu = processorCount();
  m.num_threads = threadCount();
  if (Result<int64_t> v = web_.store.SchemaVersion(); v) m.schema_version = *v;
  if (Result<std::string> id = store::InstanceID(web_.store); id) m.instance_id = std::move(*id);
  m.table_rows = diagRowCounts();
  if (auto kinds = store::AlertQueries(web_.store).CountHostsByKind(); kinds) {
    m.hosts_by_kind = std::move(*kinds);
  }
  return m;
}

std::map<std::string, int64_t> DiagnosticsRoutes::diagRowCounts() {
  store::Alerts alerts(web_.store);
  std::map<std::string, int64_t> counts;
  for (std::string_view table : kCountedTables) {
    Result<int64_t> n = alerts.CountRows(table);
    counts.emplace(table, n ? *n : -1);
  }
  return counts;
}

Result<std::map<std::string, std::string>> DiagnosticsRoutes::diagSettings() {
  QF_ASSIGN_OR_RETURN(store::Settings settings, store::StoredSettings(web_.store).LoadSettings());
  std::map<std::string, std::string> out;
  for (const store::SettingDef& d : store::SettingDefs()) {
    std::string v = settings.Str(d.key);
    if (d.kind == "secret") {
      if (!v.empty()) v = kRedacted;
    } else {
      // Plain settings can carry credentials too (a chat webhook's address is its key).
      v = diag::Scrub(v);
    }
    out.emplace(d.key, std::move(v));
  }
  // Rows the catalogue does not know may hold anything (the instance identifier among them).
  for (const auto& [key, value] : settings.values()) {
    if (store::LookupSetting(key) == nullptr) out.emplace(key, kRedacted);
  }
  return out;
}

Result<std::vector<DiagHost>> DiagnosticsRoutes::diagHosts() {
  QF_ASSIGN_OR_RETURN(std::vector<model::Host> hosts, store::Hosts(web_.store).ListHosts());
  std::vector<DiagHost> out;
  out.reserve(hosts.size());
  for (model::Host& h : hosts) {
    out.push_back({.id = h.id,
                   .hostname = std::move(h.hostname),
                   .tags = std::move(h.tags),
                   .monitoring_enabled = h.monitoring_enabled,
                   .agent_version = std::move(h.agent_version),
                   .os_name = std::move(h.os_name),
                   .kernel = std::move(h.kernel),
                   .interval_seconds = h.interval_seconds,
                   .last_seen = h.last_seen});
  }
  std::ranges::stable_sort(out, {}, &DiagHost::hostname);
  return out;
}

Result<std::vector<model::AlertRule>> DiagnosticsRoutes::diagRules() {
  return store::Rules(web_.store).ListRules();
}

Result<std::vector<DiagChannel>> DiagnosticsRoutes::diagChannels() {
  store::Channels channels(web_.store);
  QF_ASSIGN_OR_RETURN(std::vector<model::Channel> list, channels.ListChannels());
  std::vector<DiagChannel> out;
  out.reserve(list.size());
  for (model::Channel& ch : list) {
    DiagChannel c{.id = ch.id,
                  .name = std::move(ch.name),
                  .type = std::move(ch.type),
                  .enabled = ch.enabled,
                  .min_severity = std::move(ch.min_severity),
                  .config_keys = {},
                  .config_error = diag::Scrub(ch.config_error),
                  .routes = {},
                  .last_status = std::move(ch.last_status),
                  .last_error = diag::Scrub(ch.last_error)};
    for (const auto& entry : ch.config) c.config_keys.push_back(entry.first);  // map: sorted
    QF_ASSIGN_OR_RETURN(std::vector<model::Route> routes, channels.Routes(ch.id));
    for (const model::Route& r : routes) c.routes.push_back(r.Describe());
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<std::vector<model::AlertEventRow>>> DiagnosticsRoutes::diagEvents() {
  QF_ASSIGN_OR_RETURN(std::vector<model::AlertEventRow> events,
                      store::AlertQueries(web_.store).RecentEvents(kEventsInBundle));
  if (events.empty()) return std::nullopt;
  return events;
}

}  // namespace quillfern::api
