// The endpoint store: outside targets probed by the server itself, their validation, reading
// and writing, the lists of the background checkers, the recording of each probe and the uptime
// windows of the detail page. Also the units of the probe series.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/store/store.h"

namespace quillfern::store {

// The endpoint operations. A view over the Store: cheap to make, as thread-safe as the Store,
// which must outlive it.
class Endpoints {
 public:
  explicit Endpoints(Store& s) : s_(s) {}

  // Every endpoint with its current state and without certificate state: not up first, then
  // enabled before disabled, then by name without regard to case. Error: "list endpoints:
  // <cause>".
  Result<std::vector<model::Endpoint>> ListEndpoints();
  // One endpoint with its current state and, when its TLS check is on, its certificate state
  // (none when never evaluated); kNotFound when there is no such endpoint.
  Result<model::Endpoint> GetEndpoint(int64_t host_id);
  // Validates e (filling its defaults in place), makes the host of kind "endpoint" under name,
  // then the endpoint row and a current-state row that is due at once; returns it as
  // GetEndpoint reads it. Errors: the validation message bare, those of createHost, "create
  // endpoint: <cause>"; a failure after the host was made deletes the host again.
  Result<model::Endpoint> CreateEndpoint(std::string_view name, model::Endpoint& e);
  // Validates e, renames the host when name is not blank, rewrites every setting column of the
  // endpoint e.host_id (the CA certificate included) and makes it due at once. An id without an
  // endpoint (a machine's among them) changes nothing and is no error. Errors: the validation
  // message, those of CleanHostname, "rename endpoint: <cause>", "update endpoint: <cause>"; the
  // rename stays when a later statement fails.
  Status UpdateEndpoint(model::Endpoint& e, std::string_view name);
  // Deletes the host of that id and with it every row of the endpoint (DeleteHost).
  Status DeleteEndpoint(int64_t host_id);
  // The uptime windows "24 hours", "7 days" and "30 days" up to now, from the endpoint's
  // "http.up" series, else its "tcp.up"; all unknown when it has neither.
  Result<std::vector<model::UptimeWindow>> EndpointUptime(std::stop_token stop, int64_t host_id);

  // The enabled endpoints whose next probe is due at now_ms, earliest first. Error: "endpoints
  // due: <cause>".
  Result<std::vector<model::Endpoint>> EndpointsDue(int64_t now_ms);
  // Every endpoint with the TLS check on, enabled or not, by host name without regard to case,
  // each with its certificate state (none when never evaluated). Errors: "list certificate
  // endpoints: <cause>", or that of reading a state.
  Result<std::vector<model::Endpoint>> ListCertEndpoints();
  // The enabled endpoints with the TLS check on whose certificate was never checked or was
  // last checked at least their certificate interval before now_ms, in no defined order.
  // Error: "due certificate checks: <cause>".
  Result<std::vector<model::Endpoint>> CertChecksDue(int64_t now_ms);
  // Records one probe finished at `at`: its samples (http.* while the HTTP check is on, tcp.*
  // and tls.days_remaining when those checks ran) under the endpoint's host, then its
  // endpoint_current row with next_due at + the interval. A failure leaves the row as it was,
  // so the endpoint stays due. Errors: those of SeriesID, "write endpoint samples: <cause>",
  // "record probe: <cause>".
  Status RecordProbe(std::stop_token stop, const model::Endpoint& e, const model::ProbeResult& r,
                     int64_t at);

 private:
  // The endpoints of the endpoint select followed by tail, its parameters bound to args.
  template <class... A>
  Result<std::vector<model::Endpoint>> queryEndpoints(std::string_view tail, const A&... args);

  Store& s_;
};

// Checks e and normalises it in place (the URL trimmed, an empty method "GET", with the TLS
// check on the certificate defaults filled); returns the first failure as a message for people.
Status ValidateEndpoint(model::Endpoint& e);

// The list page's counts: each endpoint once, as disabled, pending (never probed), up or down.
model::EndpointSummary SummariseEndpoints(const std::vector<model::Endpoint>& endpoints);

// Reads one row of the common endpoint query (the endpoint columns in table order, then the
// current-state columns through their defaults).
model::Endpoint scanEndpoint(const sqlite::Stmt& s);

// text cut to at most limit bytes without splitting a UTF-8 character.
std::string truncateText(std::string_view text, size_t limit);

// The unit each probe series is registered with ("http.latency_ms" "ms", "tls.days_remaining"
// "days", the others none); built once when the program starts.
const std::map<std::string, std::string, std::less<>>& probeMetricUnits();

}  // namespace quillfern::store
