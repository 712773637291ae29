// The certificate checker: a background task that evaluates, one after another, the enabled
// endpoints with the TLS check on whose certificate interval has passed, a pass at once and then
// every 60 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/server/certs/rdap.h"
#include "internal/server/store/periodic.h"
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

  // Tests: the time and the waits of RunBackground.
  void SetPeriodicClockForTest(store::PeriodicClock c) { periodic_ = std::move(c); }

 private:
  friend std::unique_ptr<CertChecker> NewCertChecker(store::Store&, std::unique_ptr<RDAPClient>,
                                                     std::function<void(std::string_view)>,
                                                     store::Clock);
  CertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
              std::function<void(std::string_view)> logf, store::Clock now);

  // Evaluates one endpoint's certificate and stores the outcome as its certificate state.
  Status checkOne(std::stop_token stop, const store::Endpoint& e);
  int64_t nowMS() const;

  store::Store& store_;
  std::unique_ptr<RDAPClient> rdap_;  // may be null: no domain lookups
  std::function<void(std::string_view)> logf_;
  store::Clock now_;
  store::PeriodicClock periodic_;
};

// The checker over the Store with an RDAP client (or none), a log function (none: messages are
// dropped) and a clock (none: the Store's).
std::unique_ptr<CertChecker> NewCertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
                                            std::function<void(std::string_view)> logf,
                                            store::Clock now = {});

}  // namespace quillfern::certs
