// The prober: one probe of one endpoint, its HTTP, TCP and TLS checks (each optional) run one
// after another under one time limit, and a Result that says whether it is up and why not.
// Touches no database. Every connection passes the outbound address guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/netguard/netguard.h"
#include "internal/server/probe/httpclient.h"

using SSL_CTX = struct ssl_ctx_st;

namespace quillfern::probe {

// What to probe; built from an endpoint.
struct Config {
  std::string url;
  std::string method;         // "" means GET
  int64_t expect_status = 0;  // 0 or less: any status from 200 to 399
  std::string keyword;
  bool keyword_absent = false;
  bool check_http = false;
  bool check_tcp = false;
  bool check_tls = false;
  int64_t tcp_port = 0;                  // when the URL gives none
  std::chrono::milliseconds timeout{0};  // the whole probe; 0 or less means 10 s
  bool follow_redirects = false;
  bool verify_tls = false;
};

// One probe's outcome; failures are described here, never returned as errors (the record lives
// with the other endpoint records).
using Result = model::ProbeResult;

// The HTTP check reads at most this much of a body, and drains as much again so that the
// connection can return to the pool.
inline constexpr size_t kBodyLimit = 256 << 10;

struct ProberOptions {
  // The probe clock (latencies, certificate days); the system clock when null. Must outlive the
  // prober.
  const Clock* clock = nullptr;
  // Replaces the name resolution of the TCP and TLS checks' guarded dialer (tests map names to
  // loopback); the guard still judges what comes out.
  std::function<quillfern::Result<std::vector<netguard::IPAddress>>(std::string_view)> resolve;
};

// Safe for concurrent probes from every worker of the endpoint checker.
class Prober {
 public:
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // One probe under stop and the config's time limit: the HTTP, TCP and TLS checks that are on,
  // one after another, sharing the one deadline. Up follows the HTTP check when it is on, else
  // the TCP check, else the TLS check. Never fails as a call: failures are in the Result.
  Result Run(std::stop_token stop, const Config& cfg) const;

  // Drops the pooled idle connections of both HTTP clients; called once when the checker stops.
  void Close();

 private:
  friend std::unique_ptr<Prober> New(ProberOptions opts);
  explicit Prober(ProberOptions opts);

  void runHTTP(const Config& cfg, std::stop_token stop,
               std::chrono::steady_clock::time_point deadline, Result& r) const;
  void runTCP(const Config& cfg, std::stop_token stop,
              std::chrono::steady_clock::time_point deadline, Result& r) const;
  void runTLS(const Config& cfg, std::stop_token stop,
              std::chrono::steady_clock::time_point deadline, Result& r) const;
  // Milliseconds since start (to end) in whole microseconds, on the prober's clock.
  double msSince(std::chrono::system_clock::time_point start) const;
  static double msSince(std::chrono::system_clock::time_point start,
                        std::chrono::system_clock::time_point end);
  // A connection through the address guard, ended by stop and by the deadline.
  quillfern::Result<netguard::Socket> dial(const std::string& address, std::stop_token stop,
                                           std::chrono::steady_clock::time_point deadline) const;

  ProberOptions opts_;
  HTTPClient client_;       // verifies server certificates against the system's roots
  HTTPClient insecure_;     // accepts any server certificate
  SSL_CTX* tls_ = nullptr;  // the TLS check's client settings: no verification, TLS 1.2+
};

// A prober on the clock (the store's at start-up).
std::unique_ptr<Prober> New(ProberOptions opts = {});

// The TCP check's address: the URL's host and port, or the host with tcp_port, or 80/443 by
// scheme; a scheme-less host:port as it stands; else the URL with tcp_port. Error: "no port to
// connect to: give the URL a port, or set one on the endpoint".
quillfern::Result<std::string> tcpAddress(std::string_view url, int64_t tcp_port);

// What the prober is to check for an endpoint: the probe settings, the time-out in seconds. The
// custom CA certificate is not part of it: the prober verifies against the system's roots or not
// at all.
Config ProbeConfig(const model::Endpoint& e);

// Whether status passes: equal to expect when expect is above 0, else from 200 to 399.
bool statusOK(int64_t status, int64_t expect);

// What a failed status rule says: "expected 204, got 200", "expected a 2xx or 3xx, got 500".
std::string expectation(int64_t expect, int64_t got);

}  // namespace quillfern::probe
