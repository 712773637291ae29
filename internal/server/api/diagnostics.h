// The diagnostic bundle: "GET /settings/diagnostics.zip" streams one zip archive of the
// server's identity and shape, its recent log, settings, hosts, alert rules, notification
// channels and newest alert events, with every secret redacted. It is built from the live state
// on each request; nothing of it is kept on the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/http.h"
#include "internal/server/api/web.h"
#include "internal/server/model/alert.h"
#include "internal/server/model/rule.h"

namespace quillfern::json {
class Writer;
}

namespace quillfern::api {

// What the bundle writes in place of a secret value.
inline constexpr std::string_view kRedacted = "[redacted]";

// "manifest.json": the server's identity and shape. The optional parts are left out when they
// cannot be read.
struct DiagManifest {
  std::string generated_at;     // RFC 3339 in UTC, whole seconds
  std::string runtime_version;  // the toolchain the server was built with, "gcc-12.2.0"
  std::string os_arch;          // "linux/amd64"
  int64_t num_cpu = 0;          // processors this process may run on
  int64_t num_threads = 0;      // threads of the process at that moment, at least 1
  std::optional<int64_t> schema_version;
  std::optional<std::string> instance_id;
  std::map<std::string, int64_t> table_rows;  // -1 for a table whose count failed
  std::optional<std::map<std::string, int64_t>> hosts_by_kind;
};
// Its keys in alphabetical order.
void WriteJSON(json::Writer& w, const DiagManifest& m);

// One host of "hosts.json": its identity only, no address, key or metric value.
struct DiagHost {
  int64_t id = 0;
  std::string hostname;
  std::string tags;
  bool monitoring_enabled = false;
  std::string agent_version;
  std::string os_name;
  std::string kernel;
  int64_t interval_seconds = 0;
  std::optional<int64_t> last_seen;  // null when the host never reported
};
void WriteJSON(json::Writer& w, const DiagHost& h);

// One channel of "channels.json": the names of its settings, never their values.
struct DiagChannel {
  int64_t id = 0;
  std::string name;
  std::string type;
  bool enabled = false;
  std::string min_severity;
  std::vector<std::string> config_keys;  // sorted; null in JSON when empty
  std::string config_error;              // scrubbed; left out when empty
  std::vector<std::string> routes;       // each route in words; left out when empty
  std::string last_status;               // left out when empty
  std::string last_error;                // scrubbed; left out when empty
};
void WriteJSON(json::Writer& w, const DiagChannel& c);

// The bundle's file name at t: "quillfern-diagnostics-20260203-090507.zip" (UTC).
std::string diagnosticsFileName(std::chrono::system_clock::time_point t);

// The route of the bundle (admin only) and the producers of its members. Safe from any number
// of request threads: downloads share nothing but the store and the log ring.
class DiagnosticsRoutes : public RouteModule {
 public:
  explicit DiagnosticsRoutes(Web& web) : web_(web) {}
  void Register(Routes& routes) override;

  // Answers 200 with the archive streamed as it is written. A producer that fails puts
  // {"error": <its text>} in its member; a member that cannot be written is logged
  // ("quillfern-server: diagnostics: <member>: <cause>") and ends the bundle, except the log,
  // after which the bundle goes on.
  void handleDiagnosticBundle(http::ResponseWriter& w, http::Request& r);

  // Never fails as a whole: a read that fails leaves its key out.
  DiagManifest diagManifest(std::chrono::system_clock::time_point now);
  // The row count of each of the eleven countable tables, -1 where the count fails.
  std::map<std::string, int64_t> diagRowCounts();
  // Every definition's value (the stored one when set, else the default) passed through the
  // scrubber, a set secret as kRedacted; every stored row without a definition as kRedacted.
  Result<std::map<std::string, std::string>> diagSettings();
  // Every host of every kind, by hostname in byte order.
  Result<std::vector<DiagHost>> diagHosts();
  // Every alert rule, by metric, then id.
  Result<std::vector<model::AlertRule>> diagRules();
  // Every channel in list order; a failure to read any channel's routes fails the whole list.
  Result<std::vector<DiagChannel>> diagChannels();
  // The 100 newest alert events, newest first; nullopt (null) when there are none.
  Result<std::optional<std::vector<model::AlertEventRow>>> diagEvents();

 private:
  Web& web_;
};

}  // namespace quillfern::api
