// The endpoint checker: the background task that keeps every enabled endpoint probed on its own
// interval. Every 10 seconds it takes the endpoints that are due, probes them with a pool of
// workers made for that pass, and records each result as it comes back, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/probe/prober.h"
#include "internal/server/store/store.h"

namespace quillfern::probe {

inline constexpr std::chrono::seconds kProbePeriod{10};

class EndpointChecker {
 public:
  EndpointChecker(const EndpointChecker&) = delete;
  EndpointChecker& operator=(const EndpointChecker&) = delete;

  // A pass at once, then one every 10 seconds until stop is requested (a pass that outlasts the
  // period is followed at once by the next, missed periods dropped); closes the prober on the
  // way out.
  void RunBackground(std::stop_token stop);

  // One pass: the endpoints due now ("quillfern-server: endpoints: could not list due probes:
  // %v" when they cannot be read), probed by workersFor(n) workers that take them in due order
  // and stop handing out at a stop request, each result recorded by this thread in the order
  // the probes finish ("quillfern-server: endpoint %s: %v" with the URL when recording fails).
  // Returns when every result of the pass has been handed to the recorder.
  void RunDue(std::stop_token stop);

  // The worker count of a pass with n endpoints due.
  int workersFor(size_t n) const;

  Prober& prober() { return *prober_; }

  // Tests: the clock of RunBackground's passes and waits (the system clock until set); it must
  // outlive the checker.
  void SetPeriodicClockForTest(const Clock& c) { periodic_ = &c; }

  // Workers per pass; 0 or less means eight per processor, at most 64.
  int workers = 0;

 private:
  friend std::unique_ptr<EndpointChecker> NewEndpointChecker(store::Store&, Logger);
  EndpointChecker(store::Store& s, Logger log);

  store::Store& store_;
  std::unique_ptr<Prober> prober_;
  Logger log_;
  const Clock* periodic_;
};

// The checker over the Store with a new prober on the Store's clock; a missing log function
// logs nothing. The Store must outlive it.
std::unique_ptr<EndpointChecker> NewEndpointChecker(store::Store& s, Logger log);

// min(n, configured above 0 ? configured : min(8 x processors, 64)), at least 1.
int workerCount(size_t n, int configured, unsigned processors);

}  // namespace quillfern::probe
