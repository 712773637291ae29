// The endpoint records: an outside target probed by the server itself (a host of kind
// "endpoint" with one endpoint row of probe and certificate settings and one endpoint_current
// row with its newest probe result), the outcome of one probe, and what the pages show of them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/errors/errors.h"
#include "internal/server/model/cert_state.h"

namespace quillfern::json {
class Writer;
}
namespace quillfern::tmpl {
template <class T>
class Members;
}

namespace quillfern::model {

// The certificate cell of the endpoint pages. Known is false when nothing was read.
struct TLSFinding {
  std::string text;
  bool bad = false;
  bool known = false;
};

// The chain row of the endpoint detail page; css_class is "ok", "crit" or empty.
struct ChainFinding {
  std::string text;
  std::string css_class;
  std::string note;
};

// One look-back window of the uptime tiles: pct is 0 to 100 and known once samples > 0.
struct UptimeWindow {
  std::string label;
  int64_t since = 0;  // Unix ms
  double pct = 0;
  int64_t samples = 0;
  bool known = false;
};

// The tiles of the endpoint list: each endpoint counts once among up, down, disabled and pending.
struct EndpointSummary {
  int64_t total = 0;
  int64_t up = 0;
  int64_t down = 0;
  int64_t disabled = 0;
  int64_t pending = 0;
};

// The newest probe result of an endpoint; an endpoint never probed reads as the defaults.
struct EndpointState {
  bool up = false;
  int64_t status = 0;
  double latency_ms = 0;
  std::string error;
  bool keyword_ok = true;
  bool tcp_up = false;
  double tls_days = 0;
  std::string tls_issuer;
  std::string tls_error;
  int64_t last_checked = 0;  // Unix ms; 0: never probed
  int64_t next_due = 0;      // Unix ms
};

// One endpoint with its settings and its newest probe result.
struct Endpoint {
  int64_t host_id = 0;
  std::string hostname;
  std::string url;  // the whole target for HTTP; host:port for a TCP-only check
  std::string method;
  int64_t expect_status = 0;  // 0: any 2xx or 3xx
  std::string keyword;
  bool keyword_absent = false;
  bool check_http = true;
  bool check_tcp = false;
  bool check_tls = true;
  int64_t tcp_port = 0;
  int64_t interval_seconds = 60;
  int64_t timeout_seconds = 10;
  bool follow_redirects = true;
  bool verify_tls = true;
  bool enabled = true;
  int64_t created_at = 0;
  int64_t cert_interval_seconds = 3600;
  bool allow_self_signed = false;
  bool ignore_expiry = false;
  double info_days = 30;
  double warn_days = 14;
  double crit_days = 7;
  double emerg_days = 1;
  double warn_fraction = 0.33;
  double fresh_hours = 0;
  std::string ca_cert;  // never part of the JSON form
  std::string server_name;
  bool check_domain = false;
  std::optional<int64_t> attached_host_id;
  EndpointState state;
  std::optional<CertState> cert;  // loaded only for one endpoint with the TLS check on

  // The worst of the certificate state's tier, chain tier and domain tier (the earlier one on a
  // tie), raised to "critical" when the state has a last error; empty without state.
  std::string WorstTier() const;
  // The certificate cell, once the TLS check is on and the endpoint has been probed: "%.0f days"
  // (bad below 14), "not reached" while down with a TLS error, the TLS error (bad), or empty.
  TLSFinding TLSStatus() const;
  // The chain row from the certificate state: "self-signed, as configured", "trusted" (ok) or
  // "untrusted" (crit), with a note naming a chain tier other than "ok"; empty without state.
  ChainFinding ChainStatus() const;
};

// One probe's outcome (the prober's Result); failures are described here, never returned as
// errors.
struct ProbeResult {
  bool up = false;
  int64_t status = 0;
  double latency_ms = 0;
  std::string error;  // why the HTTP or TCP check failed; the first failure stays
  bool keyword_checked = false;
  bool keyword_ok = false;
  bool tcp_checked = false;
  bool tcp_up = false;
  double tcp_latency = 0;  // ms
  bool tls_checked = false;
  double tls_days = 0;  // until the presented certificate expires; negative when expired
  std::string tls_issuer;
  std::string tls_error;
};

// The keys "up" to "next_due".
void WriteJSON(json::Writer& w, const EndpointState& s);
// The keys "host_id" to "attached_host_id", "state", and "certificate" when there is state; the
// CA certificate is never written.
void WriteJSON(json::Writer& w, const Endpoint& e);
// Decodes the keys present onto e, leaving the others as they are; "host_id", "state",
// "certificate" and "ca_cert" are never read. attached_host_id null detaches.
Status Decode(const boost::json::value& v, Endpoint& e);
void WriteJSON(json::Writer& w, const UptimeWindow& u);
void WriteJSON(json::Writer& w, const EndpointSummary& s);

// Each field by its name (HostID, Hostname, URL, ..., CACert, AttachedHostID, State, Cert) and
// the methods WorstTier, TLSStatus and ChainStatus.
void TemplateMembers(tmpl::Members<Endpoint>& m);
// Up, Status, LatencyMS, Error, KeywordOK, TCPUp, TLSDays, TLSIssuer, TLSError, LastChecked,
// NextDue.
void TemplateMembers(tmpl::Members<EndpointState>& m);
void TemplateMembers(tmpl::Members<TLSFinding>& m);       // Text, Bad, Known
void TemplateMembers(tmpl::Members<ChainFinding>& m);     // Text, Class, Note
void TemplateMembers(tmpl::Members<UptimeWindow>& m);     // Label, Since, Pct, Samples, Known
void TemplateMembers(tmpl::Members<EndpointSummary>& m);  // Total, Up, Down, Disabled, Pending

}  // namespace quillfern::model
