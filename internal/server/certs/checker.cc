#include "internal/server/certs/checker.h"

#include <fmt/format.h>

#include "internal/platform/task/periodic.h"
#include "internal/server/store/endpoints.h"

namespace quillfern::certs {

std::unique_ptr<CertChecker> NewCertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
                                            Logger log, const Clock* clock) {
  if (!log) log = [](std::string_view) {};
  if (clock == nullptr) clock = &s.clock();
  return std::unique_ptr<CertChecker>(new CertChecker(s, std::move(rdap), std::move(log), *clock));
}

CertChecker::CertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap, Logger log,
                         const Clock& clock)
    : store_(s),
      rdap_(std::move(rdap)),
      log_(std::move(log)),
      clock_(clock),
      periodic_(&SystemClock()) {}

void CertChecker::RunBackground(std::stop_token stop) {
  task::RunPeriodic(
      stop, "certificate check", kCertCheckPeriod, /*pass_at_start=*/true, [&] { RunDue(stop); },
      log_, *periodic_);
}

int CertChecker::RunDue(std::stop_token stop) {
  Result<std::vector<model::Endpoint>> due = store::Endpoints(store_).CertChecksDue(clock_.NowMS());
  if (!due) {
    log_("certs: could not list due certificate checks: " + due.error().text());
    return 0;
  }
  int checked = 0;
  for (const model::Endpoint& e : *due) {
    if (stop.stop_requested()) break;
    if (Status st = checkOne(stop, e); !st) {
      // A check this server cannot make yet is no failure of the endpoint: said nowhere, or
      // every TLS endpoint would log a line every minute.
      if (!st.error().Is(kNoEvaluation))
        log_(fmt::format("certs: {}: {}", e.url, st.error().text()));
      continue;
    }
    ++checked;
  }
  return checked;
}

Status CertChecker::checkOne(std::stop_token stop, const model::Endpoint& e) {
  (void)stop;
  (void)e;
  // The evaluation (handshake, chain and hostname verdicts, weak-cryptography findings, expiry
  // tiers, the domain lookup through rdap_) and the stored certificate state come with the
  // certificate subsystem. Until then the endpoint stays due and the pass says why.
  return Fail(kNoEvaluation);
}

}  // namespace quillfern::certs
