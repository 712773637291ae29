/*
 * Runs the checker against a real Store and local TLS and RDAP servers, then reads back the stored
 * certificate state. Endpoints are added through the fixture's helper, and a check is started
 * either by RunDue, which respects the interval, or by CheckOne, which does not. The fixture's
 * clock decides what is due and is moved by hand. The last two tests cover the background loop
 * instead: one paces it with a second fake clock, the other with the system clock.
 */
#include "internal/server/certs/checker.h"

#include <gtest/gtest.h>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/certs/rdap_testing.h"
#include "internal/server/certs/tls_testing.h"
#include "internal/server/store/cert_state.h"
#include "internal/server/store/endpoints.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::certs {
namespace {

using namespace std::chrono_literals;
using testing::MakeCert;
using testing::TLSServer;

class CertCheckerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Certificates carry their dates in whole seconds, so dates worked out from this clock lose
    // nothing when they are written into one. From here on it moves only when a test advances it.
    clock_.Set(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  }

  // An endpoint with only the TLS check on, for url.
  model::Endpoint endpoint(store::Store& s, const std::string& name, const std::string& url,
                           const std::function<void(model::Endpoint&)>& edit = {}) {
    model::Endpoint e;
    e.url = url;
    e.check_http = false;
    e.check_tls = true;
    e.verify_tls = false;
    // Runs after the defaults are set, so a test can override them as well as add to them.
    if (edit) edit(e);
    quillfern::Result<model::Endpoint> made = store::Endpoints(s).CreateEndpoint(name, e);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return *made;
  }
  std::optional<model::CertState> state(store::Store& s, int64_t id) {
    auto st = store::CertStates(s).CertState(id);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    // A missing row and a failed read both come back empty; only the failed read is recorded as a
    // test failure.
    return st ? *st : std::nullopt;
  }
  // A checker that logs into the store's log, which it clears first.
  std::unique_ptr<CertChecker> checker(store::Store& s, std::unique_ptr<RDAPClient> rdap = {}) {
    // Making a second checker in one test therefore discards the lines of the first.
    clearLog();
    // The function captures the fixture and writes to its log, so the checker must not outlive the
    // test.
    return NewCertChecker(s, std::move(rdap), [this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(l);
    });
  }
};

TEST_F(CertCheckerTest, PassStoresEveryDueEndpointOnce) {
  store::Store& s = open();
  TLSServer srv({MakeCert({})});
  model::Endpoint good = endpoint(s, "good", srv.Address());
  model::Endpoint off =
      endpoint(s, "off", srv.Address(), [](model::Endpoint& e) { e.enabled = false; });
  auto c = checker(s);
  EXPECT_EQ(c->RunDue({}), 1);  // no row yet: due at once

  std::optional<model::CertState> st = state(s, good.host_id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->last_checked, clock_.NowMS());
  EXPECT_EQ(st->subject, "CN=localhost,O=Test");
  EXPECT_EQ(st->not_after.has_value(), true);
  EXPECT_EQ(st->tier, "ok");
  EXPECT_EQ(st->chain_tier, "ok");
  EXPECT_EQ(st->last_error, "");
  ASSERT_TRUE(st->days_left);
  // The tolerance of 0.01 days is about 14 minutes, room for the time between making the
  // certificate and judging it.
  EXPECT_NEAR(*st->days_left, 90, 0.01);
  EXPECT_FALSE(state(s, off.host_id));  // a disabled endpoint is never due...

  // ...but it is listed, with the others that run a certificate check.
  auto listed = store::Endpoints(s).ListCertEndpoints();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].hostname, "good");
  EXPECT_TRUE((*listed)[0].cert);
  // The disabled endpoint is listed with no certificate state, as it was never checked.
  EXPECT_FALSE((*listed)[1].cert);

  // Not due again until the interval has passed; at exactly the interval it is.
  EXPECT_EQ(c->RunDue({}), 0);
  // The endpoint's interval is 3600 seconds here. One millisecond short of it nothing is due, and
  // the next step lands on it exactly.
  clock_.Advance(3600s - 1ms);
  EXPECT_EQ(c->RunDue({}), 0);
  clock_.Advance(1ms);
  EXPECT_EQ(c->RunDue({}), 1);
  // Passes that succeed or find nothing to do leave no log lines.
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(CertCheckerTest, FailedHandshakeReplacesTheLeafFacts) {
  store::Store& s = open();
  model::Endpoint e;
  {
    // The server lives only in this block. Its address stays in e, so the second check dials a
    // port where nobody listens any more.
    TLSServer srv({MakeCert({})});
    e = endpoint(s, "flaky", srv.Address());
    auto [check, st] = checker(s)->CheckOne({}, e);
    ASSERT_TRUE(st) << st.error().text();
    // Makes sure there are leaf facts to lose; without them the later checks for absence would
    // prove nothing.
    ASSERT_TRUE(state(s, e.host_id)->not_after);
  }
  auto [check, st] = checker(s)->CheckOne({}, e);  // the listener is gone
  // An unreachable endpoint is an outcome to store, not an error of CheckOne.
  ASSERT_TRUE(st) << st.error().text();
  std::optional<model::CertState> got = state(s, e.host_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tier, "critical");
  EXPECT_TRUE(got->reason.starts_with("unreachable: ")) << got->reason;
  EXPECT_EQ(got->last_error, check.result->dial_error);
  EXPECT_EQ(got->subject, "");
  // These were set by the first check, so finding them unset shows that the whole state was
  // replaced.
  EXPECT_FALSE(got->not_before);
  EXPECT_FALSE(got->not_after);
  EXPECT_FALSE(got->days_left);
  EXPECT_FALSE(got->threshold);
  EXPECT_EQ(got->sans, std::vector<std::string>{});
}

TEST_F(CertCheckerTest, IgnoredExpiryStoresZeroDays) {
  store::Store& s = open();
  const auto now = clock_.Now();
  // The certificate ran out a day ago, so only the ignore_expiry setting can make the verdict ok.
  TLSServer srv({MakeCert({.not_before = now - 100 * 24h, .not_after = now - 24h})});
  model::Endpoint e =
      endpoint(s, "old", srv.Address(), [](model::Endpoint& x) { x.ignore_expiry = true; });
  ASSERT_TRUE(checker(s)->CheckOne({}, e).second);
  std::optional<model::CertState> got = state(s, e.host_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tier, "ok");
  EXPECT_EQ(got->reason, "expiry alerting is switched off");
  // The field is optional, and an unset one would not equal 0.0. So this also shows that a value
  // was stored, and that it is 0 and not -1.
  EXPECT_EQ(got->days_left, 0.0);
  EXPECT_EQ(got->threshold, 0.0);
}

TEST_F(CertCheckerTest, DomainFacts) {
  store::Store& s = open();
  testing::RDAPServer rdap;
  // The bootstrap answer sends the client to this same server for names under localhost.
  rdap.Set("/dns.json", {200, testing::RDAPServer::Bootstrap(R"(["localhost"])", rdap.URL(""))});
  // The answer has a registration date but no expiration, so the registrar is known while the
  // expiry is not.
  rdap.Set("/domain/localhost",
           {200, R"({"events":[{"eventAction":"registration","eventDate":"2010-03-01T00:00:00Z"}],
                    "entities":[{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text","Reg"]]]}]})"});
  TLSServer srv({MakeCert({})});
  // The URL names localhost so that the domain looked up is the one the RDAP server answers for.
  model::Endpoint e = endpoint(s, "named", "localhost:" + std::to_string(srv.port()),
                               [](model::Endpoint& x) { x.check_domain = true; });
  auto c = checker(s, NewRDAPClient(rdap.URL("/dns.json")));
  ASSERT_EQ(c->RunDue({}), 1);
  std::optional<model::CertState> got = state(s, e.host_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->domain, "localhost");
  EXPECT_EQ(got->domain_registrar, "Reg");
  EXPECT_TRUE(got->domain_checked_at);
  EXPECT_FALSE(got->domain_expires);
  // With no expiry date the registration is not judged, so its tier stays empty.
  EXPECT_EQ(got->domain_tier, "");
  EXPECT_EQ(got->domain_error, rdap.URL("") + " answered, but gave no expiration date");
  EXPECT_EQ(got->tier, "ok");  // the domain error alone changes no verdict

  // With an expiry 10 days ahead the registration decides the verdict.
  const std::string soon =
      model::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now() + 10 * 24h));
  rdap.Set("/domain/localhost",
           {200, R"({"events":[{"eventAction":"expiration","eventDate":")" + soon + R"("}]})"});
  // CheckOne is used because the clock has not moved, so RunDue would find nothing due.
  ASSERT_TRUE(c->CheckOne({}, e).second);
  got = state(s, e.host_id);
  EXPECT_EQ(got->domain_tier, "critical");
  EXPECT_EQ(got->domain_error, "");
  EXPECT_EQ(got->tier, "critical");
  // The certificate itself is still fine. The 10 days left on the registration fall under its
  // threshold of 14 and pull the whole verdict to critical.
  EXPECT_EQ(got->reason, "domain registration 10 days left, threshold 14 days");
}

TEST_F(CertCheckerTest, StopBetweenEndpointsLeavesTheRestDue) {
  store::Store& s = open();
  TLSServer srv({MakeCert({})});
  endpoint(s, "a", srv.Address());
  endpoint(s, "b", srv.Address());
  std::stop_source src;
  // Stop is requested before the pass begins, so the loop ends before its first endpoint.
  src.request_stop();
  auto c = checker(s);
  EXPECT_EQ(c->RunDue(src.get_token()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cert_state"), 0);
  // Both endpoints are still due, since the stopped pass stored nothing for either.
  EXPECT_EQ(c->RunDue({}), 2);
  EXPECT_EQ(logLines(), std::vector<std::string>{});
}

TEST_F(CertCheckerTest, RunBackgroundPassesAtOnceThenEverySixtySeconds) {
  store::Store& s = open();
  FakeClock loop;  // jumps to the end of every wait
  const auto start = loop.Monotonic();
  std::vector<std::chrono::steady_clock::duration> at;
  std::stop_source src;
  // The log function is the test's hook into the loop: each pass logs one failure, so each call
  // marks the start of a pass, and advancing the clock in it makes the pass seem to take 70
  // seconds.
  auto c = NewCertChecker(s, nullptr, [&](std::string_view l) {
    EXPECT_TRUE(l.starts_with("certs: could not list due certificate checks: ")) << l;
    at.push_back(loop.Monotonic() - start);
    loop.Advance(70s);  // the second pass outlasts its period
    // Without this the loop would never return, as the fake clock does not really wait.
    if (at.size() == 3) src.request_stop();
  });
  // Has to come before RunBackground, which reads the pointer when it starts.
  c->SetPeriodicClockForTest(loop);
  ASSERT_TRUE(s.Close());  // every pass fails to list, and says so
  c->RunBackground(src.get_token());
  // 0 to 70 s: the tick at 60 is held, so the next pass starts at 70 and runs to 140; the tick
  // at 120 is held and the one before it dropped.
  EXPECT_EQ(at, (std::vector<std::chrono::steady_clock::duration>{0s, 70s, 140s}));
}

TEST_F(CertCheckerTest, StopEndsTheWait) {
  store::Store& s = open();
  int lines = 0;
  auto c = NewCertChecker(s, nullptr, [&](std::string_view) { ++lines; });
  // The jthread hands its own stop token to the function, so request_stop below reaches the loop.
  std::jthread run([&](std::stop_token st) { c->RunBackground(st); });
  run.request_stop();
  // The loop runs on the system clock here. If a stop request did not wake it, this join would
  // hold the test up until the 60 second wait ran out.
  run.join();
  // The counter is a plain int, and reading it is free of a race because the thread has been
  // joined.
  EXPECT_LE(lines, 0);  // no endpoint, so not even the first pass logs
}

}  // namespace
}  // namespace quillfern::certs
