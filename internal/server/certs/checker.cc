#include "internal/server/certs/checker.h"

#include <fmt/format.h>

namespace quillfern::certs {

std::unique_ptr<CertChecker> NewCertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
                                            std::function<void(std::string_view)> logf,
                                            store::Clock now) {
  if (!logf) logf = [](std::string_view) {};
  return std::unique_ptr<CertChecker>(
      new CertChecker(s, std::move(rdap), std::move(logf), std::move(now)));
}

CertChecker::CertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
                         std::function<void(std::string_view)> logf, store::Clock now)
    : store_(s), rdap_(std::move(rdap)), logf_(std::move(logf)), now_(std::move(now)) {}

int64_t CertChecker::nowMS() const {
  if (!now_) return store_.NowMS();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

void CertChecker::RunBackground(std::stop_token stop) {
  store::RunPeriodic(
      stop, kCertCheckPeriod, /*pass_at_start=*/true, [&] { RunDue(stop); }, periodic_);
}

int CertChecker::RunDue(std::stop_token stop) {
  Result<std::vector<store::Endpoint>> due = store_.CertChecksDue(nowMS());
  if (!due) {
    logf_("certs: could not list due certificate checks: " + due.error().text());
    return 0;
  }
  int checked = 0;
  for (const store::Endpoint& e : *due) {
    if (stop.stop_requested()) break;
    if (Status st = checkOne(stop, e); !st) {
      logf_(fmt::format("certs: {}: {}", e.url, st.error().text()));
      continue;
    }
    ++checked;
  }
  return checked;
}

Status CertChecker::checkOne(std::stop_token stop, const store::Endpoint& e) {
  (void)stop;
  (void)e;
  // The evaluation (handshake, chain and hostname verdicts, weak-cryptography findings, expiry
  // tiers, the domain lookup through rdap_) and the stored certificate state come with the
  // certificate subsystem. Until then the endpoint stays due and the pass says why.
  return Fail(kNoEvaluation);
}

}  // namespace quillfern::certs
