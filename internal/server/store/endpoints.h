// The endpoint store: outside targets probed by the server itself, read for the background
// checkers, and the recording of each probe. Also the units of the probe series.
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

  // The enabled endpoints whose next probe is due at now_ms, earliest first. Error: "endpoints
  // due: <cause>".
  Result<std::vector<model::Endpoint>> EndpointsDue(int64_t now_ms);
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
  // The endpoints of the endpoint select followed by tail, its one parameter bound to arg.
  Result<std::vector<model::Endpoint>> queryEndpoints(std::string_view tail, int64_t arg);

  Store& s_;
};

// Reads one row of the common endpoint query (the endpoint columns in table order, then the
// current-state columns through their defaults).
model::Endpoint scanEndpoint(const sqlite::Stmt& s);

// text cut to at most limit bytes without splitting a UTF-8 character.
std::string truncateText(std::string_view text, size_t limit);

// The unit each probe series is registered with ("http.latency_ms" "ms", "tls.days_remaining"
// "days", the others none); built once when the program starts.
const std::map<std::string, std::string, std::less<>>& probeMetricUnits();

}  // namespace quillfern::store
