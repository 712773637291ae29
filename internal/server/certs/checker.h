// The certificate checker: a background task that evaluates, one after another, the enabled
// endpoints with the TLS check on whose certificate interval has passed, a pass at once and then
// every 60 seconds, and stores each outcome as the endpoint's certificate state. The check-now
// requests make a checker of their own and call CheckOne.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>

#include "internal/platform/clock/clock.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/certs/evaluate.h"
#include "internal/server/certs/rdap.h"
#include "internal/server/model/cert_state.h"
#include "internal/server/model/endpoint.h"
#include "internal/server/store/store.h"

namespace quillfern::certs {

inline constexpr std::chrono::seconds kCertCheckPeriod{60};

// Evaluates certificates and stores their state. One checker runs on one task at a time (its
// RDAP client is not shared); the Store must outlive it.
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
  // checks: %v"), an evaluation that could not be stored "certs: %s: %v" with its URL. A stop
  // request ends the pass before the next endpoint.
  int RunDue(std::stop_token stop);

  // Evaluates one endpoint's certificate under ctx and stores the outcome as its certificate
  // state; returns the evaluation and the storing error, if any.
  std::pair<Check, Status> CheckOne(const Context& ctx, const model::Endpoint& e);

  RDAPClient* RDAP() const { return rdap_.get(); }

  // Tests: the clock of RunBackground's passes and waits (the system clock until set); it must
  // outlive the checker.
  void SetPeriodicClockForTest(const Clock& c) { periodic_ = &c; }

 private:
  friend std::unique_ptr<CertChecker> NewCertChecker(store::Store&, std::unique_ptr<RDAPClient>,
                                                     Logger, const Clock*);
  CertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap, Logger log, const Clock& clock);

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

// The certificate state that an evaluation of e leaves, stamped with last_checked (Unix ms).
model::CertState StateOf(const model::Endpoint& e, const Check& c, int64_t last_checked);

}  // namespace quillfern::certs
