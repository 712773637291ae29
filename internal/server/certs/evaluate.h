// Certificate evaluation: one TLS handshake with an endpoint that accepts whatever it presents,
// then this server's own chain and hostname verification, the facts of every certificate
// presented, weak-cryptography findings, and the expiry tiers of the leaf, of the chain above it
// and (when asked) of the domain's registration, folded into one verdict and one line of reason.
// Keeps no state and writes nothing; safe to call on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/writer.h"
#include "internal/server/certs/rdap.h"
#include "internal/server/model/cert_state.h"
#include "internal/server/model/endpoint.h"

namespace quillfern::certs {

using TimePoint = std::chrono::system_clock::time_point;

// The tier words from best to worst.
inline constexpr std::string_view kTierOK = "ok";
inline constexpr std::string_view kTierInfo = "info";
inline constexpr std::string_view kTierWarning = "warning";
inline constexpr std::string_view kTierCritical = "critical";
inline constexpr std::string_view kTierEmergency = "emergency";
inline constexpr std::string_view kTierExpired = "expired";

// What to connect to and how to judge it.
struct Target {
  std::string url{};  // a URL, or a host with an optional port
  bool verify_chain = false;
  bool allow_self_signed = false;  // a self-signed leaf counts as trusted when verification fails
  bool ignore_expiry = false;
  std::string ca_cert{};                 // PEM of the roots to trust; blank: the system's
  std::string server_name{};             // sent in SNI and verified; empty: the URL's host
  std::chrono::milliseconds timeout{0};  // dial and handshake; 0 or less: 15 s
};

// The leaf's four day thresholds.
struct Tiers {
  double info = 0;
  double warning = 0;
  double critical = 0;
  double emergency = 0;
};

// The evaluation settings of an endpoint row (its time-out is left to the evaluation).
Target TargetOf(const model::Endpoint& e);
Tiers TiersOf(const model::Endpoint& e);

// The facts of one presented certificate (times in whole seconds, as certificates state them).
using Certificate = model::Certificate;

// One handshake and its verification; problems are described in its fields.
struct Result {
  std::string endpoint{};  // the dial address "host:port"
  bool reachable = false;
  std::string dial_error{};
  std::optional<Certificate> leaf{};
  std::vector<Certificate> chain{};  // above the leaf, from the leaf upwards
  std::string tls_version{};
  std::string cipher_suite{};
  bool chain_valid = false;
  std::string chain_error{};
  bool hostname_matches = false;
  std::string hostname_error{};
  bool self_signed = false;
  TimePoint checked_at{};

  // The weak-cryptography findings, in a fixed order; none without a leaf.
  std::vector<std::string> Weak() const;
};

// The expiry judgement of one certificate or registration. A judgement never made has an
// empty tier.
struct Assessment {
  std::string tier{};
  double days_left = 0;
  double lifetime_days = 0;
  double threshold = 0;
  bool short_lived = false;
  double age_hours = 0;
  std::string reason{};
};

// What Evaluate returns.
struct Check {
  std::optional<Result> result{};
  Assessment leaf;
  Assessment chain;  // the worst among the chain certificates
  std::optional<Certificate> chain_cert{};
  std::optional<Registration> domain{};
  std::optional<Error> domain_err{};
  Assessment domain_at;

  // The verdict word.
  std::string Worst() const;
  // One line of reason.
  std::string Summary() const;
};

// The host of a URL or of a host with an optional port, and the dial address "host:port" (443,
// or 465 for smtps, when none is given). Errors: "a certificate monitor needs a URL or host",
// "that URL will not parse: <why>", "that URL has no host".
struct HostAddress {
  std::string host{};
  std::string address{};
};
quillfern::Result<HostAddress> Endpoint(std::string_view url);

// One handshake under ctx and the target's time limit, with verification. Never fails.
Result Probe(const Context& ctx, const Target& t);

// The judgement of the validity [start, end] at now against four day thresholds, scaled by the
// lifetime fraction; short-lived certificates (under 14 days) are judged by their age against
// the freshness hours instead.
Assessment Assess(TimePoint start, TimePoint end, TimePoint now, const Tiers& tiers,
                  double fraction, double fresh_hours);

// days, or fraction × lifetime when that is smaller (and both are above 0).
double Scale(double days, double fraction, double lifetime);

// "12 hours", "1 day", "59 days", "3 months" for a number of days (its absolute value).
std::string humanDuration(double days);

struct EvaluateOptions {
  double fraction = 0;
  double fresh_hours = 0;
  bool ignore_expiry = false;
  bool check_domain = false;
  RDAPClient* rdap = nullptr;    // none: no domain lookup
  const Clock* clock = nullptr;  // none: the system clock
};

// The full evaluation of the target's certificate. Never fails.
Check Evaluate(const Context& ctx, const Target& t, const Tiers& tiers,
               const EvaluateOptions& opts);

// The JSON form of a handshake result (times as RFC 3339 text).
void WriteJSON(json::Writer& w, const Result& r);

}  // namespace quillfern::certs
