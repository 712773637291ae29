// The two agent routes: enrolment with the shared enrolment token, and the metric push with an
// agent's own key. Neither needs an account, and both answer while first-run setup is pending.
#include "internal/server/api/agents.h"

#include <stop_token>
#include <utility>

#include "internal/platform/json/decode.h"
#include "internal/server/api/audit.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/guard.h"
#include "internal/server/diag/log.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/ingest.h"
#include "internal/server/store/settings.h"
#include "pkg/metrics/snapshot.h"

namespace quillfern::api {
namespace {

constexpr std::string_view kEnrolmentTokenHeader = "X-Enrolment-Token";
constexpr std::string_view kAPIKeyHeader = "X-API-Key";
constexpr std::string_view kAutoRegisterOff =
    "auto-registration is off on this server. Enrol this host from the dashboard, or turn it on "
    "under Settings, Agents.";

// The enrolment body: {"hostname"}; other keys are ignored, a missing name is the empty name.
struct EnrolmentRequest {
  std::string hostname;
};

Status Decode(const boost::json::value& v, EnrolmentRequest& out) {
  QF_ASSIGN_OR_RETURN(const boost::json::object* o, json::AsObject(v));
  return json::ReadField(*o, "hostname", out.hostname);
}

void writeEnrolment(json::Writer& w, const model::Enrolment& e) {
  w.BeginObject();
  w.Key("host_id").Int(e.host.host.id);
  w.Key("hostname").String(e.host.host.hostname);
  w.Key("api_key").String(e.host.api_key);
  w.Key("monitoring_enabled").Bool(e.host.host.monitoring_enabled);
  w.Key("existing").Bool(e.existing);
  w.EndObject();
}

}  // namespace

void AgentRoutes::Register(Routes& routes) {
  // Agents need no account, session or token, and are served while setup is pending, on the
  // agents' own lane.
  routes.Open("POST /api/v1/metrics", kMaxJSONBody, kIngestLane,
              withAgentAuth([this](http::ResponseWriter& w, http::Request& r,
                                   const model::Host& h) { handleIngest(w, r, h); }));
  routes.Open("POST /api/v1/agents/register", kMaxJSONBody, kIngestLane,
              withEnrolmentToken(member(this, &AgentRoutes::handleAgentRegister)));
}

http::Handler AgentRoutes::withEnrolmentToken(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auth::LocalProvider& local = web_.guard.local();
    const std::string ip = web_.clients.clientIP(r);
    if (local.BlockedIP(ip))
      return writeError(w, 429, "too many failed attempts from this address");
    Result<store::Settings> settings = store::StoredSettings(web_.store).LoadSettings();
    if (!settings) return serverError(w, r, "enrolment settings", settings.error());
    const std::string token = settings->Str("enrollment_token");
    if (token.empty() || !settings->Bool("auto_register"))
      return writeError(w, 403, kAutoRegisterOff);
    const std::string_view given = r.header.Get(kEnrolmentTokenHeader);
    // A missing header is a misconfigured agent, not a guess: it is not counted.
    if (given.empty()) return writeError(w, 401, "missing X-Enrolment-Token header");
    if (!digestsEqual(given, token)) {
      local.FailIP(ip);
      return writeError(w, 401, "invalid enrolment token");
    }
    local.SucceedIP(ip);
    next(w, r);
  };
}

http::Handler AgentRoutes::withAgentAuth(
    std::function<void(http::ResponseWriter&, http::Request&, const model::Host&)> next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string_view key = r.header.Get(kAPIKeyHeader);
    if (key.empty()) return writeError(w, 401, "missing X-API-Key header");
    // No cache of keys: a re-keyed or deleted host is refused at once.
    Result<model::Host> host = store::Hosts(web_.store).GetHostByAPIKey(key);
    if (!host) return writeError(w, 401, "invalid API key");
    next(w, r, *host);
  };
}

void AgentRoutes::handleAgentRegister(http::ResponseWriter& w, http::Request& r) {
  EnrolmentRequest body;
  if (Status st = readJSON(r, body); !st) return jsonError(w, st.error());
  Result<store::Settings> settings = store::StoredSettings(web_.store).LoadSettings();
  if (!settings) return serverError(w, r, "enrolment settings", settings.error());
  Result<model::Enrolment> e =
      store::Hosts(web_.store).RegisterHost(body.hostname, settings->Bool("auto_approve"));
  if (!e) return writeError(w, 400, e.error().text());

  // The name is the agent's own text: nothing shaped like a credential is kept from it.
  const std::string name = redactSecrets(e->host.host.hostname);
  const std::string ip = web_.clients.clientIP(r);
  if (e->existing) {
    diag::Logf("quillfern-server: {} re-enrolled from {}; its previous API key no longer works",
               Quote(name), ip);
    web_.audit.auditf("agent.reenrolled", "", name, ip);
  } else {
    web_.audit.auditf("agent.enrolled", "", name, ip);
  }
  writeJSON(w, e->existing ? 200 : 201, [&](json::Writer& jw) { writeEnrolment(jw, *e); });
}

void AgentRoutes::handleIngest(http::ResponseWriter& w, http::Request& r, const model::Host& host) {
  metrics::Snapshot snap;
  if (Status st = readJSON(r, snap); !st) return jsonError(w, st.error());
  // A snapshot that arrived whole is stored even when the agent leaves before its answer, so the
  // ingest does not take the request's stop token; its wait for the batch is bounded by the
  // time-series writer. The key check has just read the host's last_seen, so the ingest does
  // not read it again; its transaction tests it once more.
  Status st =
      store::Ingest(web_.store).InsertSnapshot(std::stop_token{}, host.id, snap, host.last_seen);
  if (!st) {
    if (st.error().Is(store::kNotNewer)) return w.WriteHeader(204);
    if (st.error().Is(store::kTooFarAhead)) return writeError(w, 400, st.error().text());
    diag::Logf("quillfern-server: ingest for host {}: {}", host.id,
               redactSecrets(st.error().text()));
    return writeError(w, 500, "store error");
  }
  w.WriteHeader(204);
}

}  // namespace quillfern::api
