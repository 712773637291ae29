/*
 * Finds the endpoints whose certificate check is due, evaluates each in turn and saves the
 * outcome. RunBackground repeats RunDue on a timer, RunDue calls CheckOne for each due endpoint,
 * and CheckOne evaluates, flattens the evaluation with StateOf and stores it. Since a stored state
 * is what makes an endpoint no longer due, an outcome that was not saved is tried again on the
 * next pass.
 */
#include "internal/server/certs/checker.h"

#include <fmt/format.h>

#include "internal/platform/task/periodic.h"
#include "internal/server/store/cert_state.h"
#include "internal/server/store/endpoints.h"

namespace quillfern::certs {
namespace {

int64_t unixMS(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past on both sides of 1970: -1.5 ms becomes -2, where a plain cast
  // would give -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<CertChecker> NewCertChecker(store::Store& s, std::unique_ptr<RDAPClient> rdap,
                                            Logger log, const Clock* clock) {
  // Calling an empty std::function throws, so a function that does nothing takes its place and
  // log_ can be called without a test.
  if (!log) log = [](std::string_view) {};
  if (clock == nullptr) clock = &s.clock();
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<CertChecker>(new CertChecker(s, std::move(rdap), std::move(log), *clock));
}

// There are two clocks: clock_ decides what is due and how expiry is judged, while periodic_ only
// paces the background passes.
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
  // Written in full because Result alone means the certificate result in this namespace.
  quillfern::Result<std::vector<model::Endpoint>> due =
      store::Endpoints(store_).CertChecksDue(clock_.NowMS());
  if (!due) {
    log_("certs: could not list due certificate checks: " + due.error().text());
    return 0;
  }
  int checked = 0;
  for (const model::Endpoint& e : *due) {
    if (stop.stop_requested()) break;
    auto [check, st] = CheckOne(Context{.stop = stop}, e);
    if (!st) {
      if (stop.stop_requested()) break;  // cut short by shutdown: nothing to report
      log_(fmt::format("certs: {}: {}", e.url, st.error().text()));
      // One endpoint's failure does not end the pass, and it is left out of the count.
      continue;
    }
    ++checked;
  }
  return checked;
}

std::pair<Check, Status> CertChecker::CheckOne(const Context& ctx, const model::Endpoint& e) {
  Check c = Evaluate(ctx, TargetOf(e), TiersOf(e),
                     EvaluateOptions{.fraction = e.warn_fraction,
                                     .fresh_hours = e.fresh_hours,
                                     .ignore_expiry = e.ignore_expiry,
                                     .check_domain = e.check_domain,
                                     .rdap = rdap_.get(),
                                     .clock = &clock_});
  // An evaluation cut short by shutdown or a client that went away says nothing about the
  // endpoint: it is not stored, so the endpoint stays due and the stored state stands.
  if (ctx.stop.stop_requested()) return {std::move(c), Fail("context canceled")};
  Status st = store::CertStates(store_).SaveCertState(StateOf(e, c, store_.NowMS()));
  // The evaluation is returned even when saving failed, so a caller can still show it.
  return {std::move(c), std::move(st)};
}

model::CertState StateOf(const model::Endpoint& e, const Check& c, int64_t last_checked) {
  // Starts empty and not from the stored state, so facts that this evaluation did not find are
  // cleared, not carried over.
  model::CertState s;
  s.host_id = e.host_id;
  s.last_checked = last_checked;
  if (c.result) {
    const Result& r = *c.result;
    s.tls_version = r.tls_version;
    s.chain_valid = r.chain_valid;
    s.chain_error = r.chain_error;
    s.hostname_matches = r.hostname_matches;
    s.hostname_error = r.hostname_error;
    s.self_signed = r.self_signed;
    s.chain = r.chain;
    s.weak = r.Weak();
    s.last_error = r.dial_error;
    // A failed handshake leaves no leaf. Its dates then stay unset and are not stored as 0, which
    // would read as 1970.
    if (r.leaf) {
      s.subject = r.leaf->subject;
      s.issuer = r.leaf->issuer;
      s.serial = r.leaf->serial;
      s.not_before = unixMS(r.leaf->not_before);
      s.not_after = unixMS(r.leaf->not_after);
      s.sans = r.leaf->sans;
      s.sig_algorithm = r.leaf->sig_algorithm;
      s.key_bits = r.leaf->key_bits;
    }
  }
  s.tier = c.Worst();
  s.reason = c.Summary();
  s.chain_tier = c.chain.tier;
  // An empty tier means the leaf was not judged, and the days stay unset. With expiry ignored
  // there is a tier, so 0 days are stored.
  if (!c.leaf.tier.empty()) {
    s.days_left = c.leaf.days_left;
    s.threshold = c.leaf.threshold;
  }
  if (c.domain) {
    s.domain = c.domain->domain;
    s.domain_registrar = c.domain->registrar;
    s.domain_checked_at = unixMS(c.domain->checked_at);
    if (c.domain->expires) s.domain_expires = unixMS(*c.domain->expires);
    s.domain_tier = c.domain_at.tier;
  }
  // Not an alternative to the block above: a registry that answers without an expiry date leaves
  // both domain facts and an error.
  if (c.domain_err) s.domain_error = c.domain_err->text();
  return s;
}

}  // namespace quillfern::certs
