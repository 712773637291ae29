// The endpoint records: an outside target probed by the server itself (a host of kind
// "endpoint" with one endpoint row of probe and certificate settings and one endpoint_current
// row with its newest probe result), and the outcome of one probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::model {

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

}  // namespace quillfern::model
