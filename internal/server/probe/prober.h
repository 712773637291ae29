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

// The HTTP check's failure while this server cannot make HTTP requests to endpoints yet.
inline constexpr std::string_view kNoHTTPCheck = "this server cannot run HTTP checks yet";

struct ProberOptions {
  // The probe clock (latencies, certificate days); the system clock when null. Must outlive the
  // prober.
  const Clock* clock = nullptr;
  // Replaces the guarded dialer's name resolution (tests map names to loopback).
  std::function<quillfern::Result<std::vector<netguard::IPAddress>>(std::string_view)> resolve;
};

// Safe for concurrent probes from every worker of the endpoint checker.
class Prober {
 public:
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // One probe under stop and the config's time limit.
  Result Run(std::stop_token stop, const Config& cfg) const;

  // Drops the pooled idle connections; called once when the checker stops.
  void Close();

 private:
  friend std::unique_ptr<Prober> New(ProberOptions opts);
  explicit Prober(ProberOptions opts);

  void runTCP(const Config& cfg, std::stop_token stop,
              std::chrono::steady_clock::time_point deadline, Result& r) const;
  void runTLS(const Config& cfg, std::stop_token stop,
              std::chrono::steady_clock::time_point deadline, Result& r) const;
  double msSince(std::chrono::system_clock::time_point start) const;
  // A dialer through the address guard whose connect limit is the time left.
  netguard::Dialer guardedDialer(std::chrono::steady_clock::time_point deadline) const;

  ProberOptions opts_;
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

}  // namespace quillfern::probe
