// The certificate checker: a background task that evaluates, one after another, the enabled
// endpoints with the TLS check on whose certificate interval has passed, a pass at once and then
// every 60 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/certs/rdap.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/store/store.h"

namespace quillfern::certs {

inline constexpr std::chrono::seconds kCertCheckPeriod{60};

// A certificate check this server cannot make yet: the endpoint stays due.
inline constexpr Sentinel kNoEvaluation{
    "this server cannot evaluate certificates yet, so nothing was stored"};

// Evaluates the certificates that are due and stores their state. Runs on one background task;
// the Store must outlive it.
class CertChecker {
 public:
  CertChecker(const CertChecker&) = delete;
  CertChecker& operator=(const CertChecker&) = delete;

  // A pass at once, then one every 60 seconds until stop is requested: a pass that outlasts
  // the period is followed at once by the next and the periods missed meanwhile are dropped.
  // Stops between endpoints.
  void RunBackground(std::stop_token stop);

  // One pass over the endpoints due now; returns how many were checked and stored without an
  // error. A due list that cannot be read is logged ("certs: could not list due certificate
  // checks: %v"), an endpoint that fails "certs: %s: %v" with its URL.
  int RunDue(std::stop_token stop);

  RDAPClient* RDAP() const { return rdap_.get(); }

  // Tests: the clock of RunBackground's passes and waits (the system clock until set); it must
  // outlive the checker.
  void SetPeriodicClockForTest(const Clock& c) { periodic_ = &c; }

 private:
  friend std::unique_ptr<CertChecker> NewCertChecker(store::Store&, std::unique_ptr<RDAPClient>,
                                                     Logger, const Clock*);
  CertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap, Logger log, const Clock& clock);

  // Evaluates one endpoint's certificate and stores the outcome as its certificate state.
  Status checkOne(std::stop_token stop, const model::Endpoint& e);

  store::Store& store_;
  std::unique_ptr<RDAPClient> rdap_;  // may be null: no domain lookups
  Logger log_;
  const Clock& clock_;
  const Clock* periodic_;
};

// The checker over the Store with an RDAP client (or none), a log function (none: messages are
// dropped) and a clock (null: the Store's; it must outlive the checker).
std::unique_ptr<CertChecker> NewCertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
                                            Logger log, const Clock* clock = nullptr);

}  // namespace quillfern::certs
