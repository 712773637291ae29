/*
 * Tests the evaluation at three levels. Tables check Endpoint, Assess and humanDuration on plain
 * values; the Probe tests mint certificates, serve them from a local TLSServer and mostly run the
 * whole of Evaluate through the evaluate helper; the Check tests fill the struct by hand to reach
 * verdicts without a network. The handshake tests use the real clock unless they pass a FakeClock,
 * so their expected texts must tolerate the moments that pass during a run.
 */
#include "internal/server/certs/evaluate.h"

#include <gtest/gtest.h>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/certs/tls_testing.h"

namespace quillfern::certs {
namespace {

using namespace std::chrono_literals;
using testing::Cert;
using testing::CertSpec;
using testing::MakeCert;
using testing::TLSServer;

// A fixed noon for the Assess table, so that its one expected date can be written out: a start one
// day later is 2030-06-02 12:00.
const auto kNow = std::chrono::sys_days(std::chrono::year_month_day(
                      std::chrono::year(2030), std::chrono::month(6), std::chrono::day(1))) +
                  12h;

TEST(Endpoint, HostAndDialAddress) {
  struct {
    const char* url;
    const char* host;
    const char* address;  // "" for the error
    const char* err;
  } cases[] = {
      {"example.test", "example.test", "example.test:443", ""},
      {"  example.test:8443 ", "example.test", "example.test:8443", ""},
      {"::1", "::1", "[::1]:443", ""},
      {"[::1]:993", "::1", "[::1]:993", ""},
      {"https://example.test/path", "example.test", "example.test:443", ""},
      {"smtps://mail.example.test", "mail.example.test", "mail.example.test:465", ""},
      {"SMTPS://mail.example.test:2465", "mail.example.test", "mail.example.test:2465", ""},
      {"imaps://mail.example.test", "mail.example.test", "mail.example.test:443", ""},
      {"https://[2001:db8::1]/", "2001:db8::1", "[2001:db8::1]:443", ""},
      {"", "", "", "a certificate monitor needs a URL or host"},
      {"https:///path", "", "", "that URL has no host"},
      {"https://exa mple/", "", "", "that URL will not parse: "},
  };
  for (const auto& c : cases) {
    auto got = Endpoint(c.url);
    // Errors are compared by prefix, because the end of the parse message comes from the URL
    // library.
    if (*c.err != '\0') {
      ASSERT_FALSE(got) << c.url;
      EXPECT_TRUE(got.error().text().starts_with(c.err)) << c.url << ": " << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().text();
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->address, c.address) << c.url;
  }
}

TEST(Assess, TiersAndReasons) {
  // With the 0.33 passed below and a 90-day lifetime the cap is 29.7 days, so the info threshold
  // alone is scaled; 14, 7 and 1 are already smaller.
  const Tiers tiers{30, 14, 7, 1};
  // The expected numbers follow from lifetime minus age. 90 - 89.5 leaves half a day, shown as "12
  // hours"; 90 - 10 leaves 80 days, and 80 / 30 rounds to "3 months". Expired and not yet valid
  // return before a threshold is set, hence 0.
  struct {
    const char* name;
    double lifetime_days;
    double age_days;  // now − start
    double fresh_hours;
    const char* tier;
    const char* reason;
    double threshold;
  } cases[] = {
      {"inside info, scaled", 90, 70, 0, "info", "20 days left, threshold 30 days", 29.7},
      {"the threshold itself counts", 90, 76, 0, "warning", "14 days left, threshold 14 days", 14},
      {"emergency", 90, 89.5, 0, "emergency", "12 hours left, threshold 1 day", 1},
      {"none applies", 90, 10, 0, "ok", "3 months left", 29.7},
      {"expired", 90, 92, 0, "expired", "expired 2 days ago", 0},
      {"not yet valid", 90, -1, 0, "expired", "not valid until 2030-06-02 12:00 UTC", 0},
      {"short-lived, fresh", 6, 3, 0, "ok", "issued 3 days ago, renewing normally", 3.96},
      {"short-lived, stale", 6, 5, 0, "critical",
       "issued 5 days ago on a 6 days certificate \u2014 renewal should have happened by now",
       3.96},
      {"short-lived, own freshness", 6, 2, 24, "critical",
       "issued 2 days ago on a 6 days certificate \u2014 renewal should have happened by now", 1},
  };
  for (const auto& c : cases) {
    // A negative age puts the start after kNow, which is how the "not yet valid" row is made.
    const auto start = kNow - std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::duration<double, std::ratio<86400>>(c.age_days));
    const auto end = start + std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::duration<double, std::ratio<86400>>(c.lifetime_days));
    Assessment a = Assess(start, end, kNow, tiers, 0.33, c.fresh_hours);
    EXPECT_EQ(a.tier, c.tier) << c.name;
    EXPECT_EQ(a.reason, c.reason) << c.name;
    // The reason rounds 29.7 to "30 days", so only this number shows that the threshold was
    // scaled.
    EXPECT_NEAR(a.threshold, c.threshold, 1e-9) << c.name;
  }
}

TEST(Assess, HumanDuration) {
  // Covers each unit: hours below a day, 1.5 cut to "1 day", 59 still in days, 90 / 30 as months,
  // and a negative count shown by its size.
  struct {
    double days;
    const char* want;
  } cases[] = {
      {0.5, "12 hours"}, {1.5, "1 day"}, {59, "59 days"}, {90, "3 months"}, {-2, "2 days"}};
  for (const auto& c : cases) EXPECT_EQ(humanDuration(c.days), c.want) << c.days;
}

// A CA of the test's own, a leaf it signed for 127.0.0.1 and localhost, and the target that
// trusts that CA.
struct PKI {
  // The dates matter. Chains are verified at the leaf's start plus a second, so the root must be
  // older than the leaves and intermediates that the tests backdate, by up to 300 days. Its 3650
  // days ahead are beyond the 365-day info threshold for chain certificates, so the root itself
  // does not affect the verdict.
  Cert root = MakeCert({.cn = "Test Root",
                        .ca = true,
                        .not_before = std::chrono::system_clock::now() - 400 * 24h,
                        .not_after = std::chrono::system_clock::now() + 3650 * 24h});
  // Leaves server_name empty, so the name to match is the host part of the server's address.
  Target target(const TLSServer& srv) const {
    return Target{.url = srv.Address(), .verify_chain = true, .ca_cert = root.PEM()};
  }
};

Check evaluate(const Target& t, bool ignore_expiry = false, const Clock* clock = nullptr) {
  return Evaluate(
      {}, t, Tiers{30, 14, 7, 1},
      EvaluateOptions{.fraction = 0.33, .ignore_expiry = ignore_expiry, .clock = clock});
}

TEST(Probe, TrustedChain) {
  PKI pki;
  // The serial's leading zero digit checks that the hex text keeps whole bytes.
  Cert leaf = MakeCert({.issuer = &pki.root, .serial = 0x0abcde});
  TLSServer srv({leaf});
  Check c = evaluate(pki.target(srv));
  const Result& r = *c.result;
  EXPECT_TRUE(r.reachable) << r.dial_error;
  EXPECT_EQ(r.endpoint, srv.Address());
  EXPECT_TRUE(r.chain_valid) << r.chain_error;
  EXPECT_TRUE(r.hostname_matches) << r.hostname_error;
  EXPECT_FALSE(r.self_signed);
  ASSERT_TRUE(r.leaf);
  EXPECT_EQ(r.leaf->subject, "CN=localhost,O=Test");
  EXPECT_EQ(r.leaf->issuer, "CN=Test Root,O=Test");
  EXPECT_EQ(r.leaf->serial, "0ABCDE");
  // The DNS name precedes the address, the order in which describe joins them.
  EXPECT_EQ(r.leaf->sans, (std::vector<std::string>{"localhost", "127.0.0.1"}));
  EXPECT_EQ(r.leaf->sig_algorithm, "ECDSA-SHA256");
  EXPECT_EQ(r.leaf->key_bits, 256);
  EXPECT_FALSE(r.leaf->is_ca);
  // The verified chain ends with the root, which the server did not send.
  ASSERT_EQ(r.chain.size(), 1u);
  EXPECT_EQ(r.chain[0].subject, "CN=Test Root,O=Test");
  EXPECT_TRUE(r.chain[0].is_ca);
  EXPECT_FALSE(r.tls_version.empty());
  EXPECT_FALSE(r.cipher_suite.empty());
  EXPECT_EQ(c.Worst(), "ok");
  // An ok reason ends in "left"; the other day tiers add ", threshold ..." after it.
  EXPECT_TRUE(c.Summary().ends_with(" left")) << c.Summary();
  EXPECT_EQ(r.Weak(), std::vector<std::string>{});
}

TEST(Probe, ExpiredLeafUnderTrustedChainKeepsItsChain) {
  PKI pki;
  const auto now = std::chrono::system_clock::now();
  // Ended three days ago after a 37-day life, so the day tiers apply and not the rule for
  // short-lived certificates.
  Cert leaf =
      MakeCert({.issuer = &pki.root, .not_before = now - 40 * 24h, .not_after = now - 3 * 24h});
  TLSServer srv({leaf});
  Check c = evaluate(pki.target(srv));
  // Verification is set at the leaf's own start, so its expiry must not show up as a chain
  // failure. If it did, Summary would give the chain and not the expiry.
  EXPECT_TRUE(c.result->chain_valid) << c.result->chain_error;
  EXPECT_EQ(c.Worst(), "expired");
  // The real clock has moved on slightly since the certificate was made, which rounding to whole
  // days hides.
  EXPECT_EQ(c.Summary(), "expired 3 days ago");

  // With expiry alerting off the same certificate is judged on everything else.
  Check off = evaluate(pki.target(srv), /*ignore_expiry=*/true);
  EXPECT_EQ(off.leaf.tier, "ok");
  EXPECT_EQ(off.chain.tier, "ok");
  EXPECT_EQ(off.Worst(), "ok");
  EXPECT_EQ(off.Summary(), "expiry alerting is switched off");
}

TEST(Probe, NotYetValidLeaf) {
  PKI pki;
  const auto now = std::chrono::system_clock::now();
  // Starts tomorrow. The chain is verified a second after that start, so it holds, and the verdict
  // comes from the leaf's dates.
  Cert leaf = MakeCert({.issuer = &pki.root, .not_before = now + 24h, .not_after = now + 90 * 24h});
  TLSServer srv({leaf});
  Check c = evaluate(pki.target(srv));
  EXPECT_EQ(c.Worst(), "expired");
  EXPECT_TRUE(c.Summary().starts_with("not valid until ")) << c.Summary();
}

TEST(Probe, IssuerCloserToExpiryThanTheLeaf) {
  PKI pki;
  // Certificates carry whole seconds, so the instant is cut to match them.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The clock must stand still here: exactly 60 days left reads "2 months", while a moment less
  // would read "60 days" and break the expected summary.
  FakeClock clock(now);
  // 60 days left is within the 90-day critical threshold for chain certificates and outside the
  // 30-day emergency one. The 90 is printed as "3 months".
  Cert mid = MakeCert({.cn = "Test Intermediate",
                       .issuer = &pki.root,
                       .ca = true,
                       .not_before = now - 300 * 24h,
                       .not_after = now + 60 * 24h});
  // 80 days left is above the leaf's info threshold, so the leaf is ok and the raised verdict can
  // come only from the intermediate.
  Cert leaf = MakeCert({.issuer = &mid, .not_before = now - 10 * 24h, .not_after = now + 80 * 24h});
  TLSServer srv({leaf, mid});
  Check c = evaluate(pki.target(srv), false, &clock);
  EXPECT_TRUE(c.result->chain_valid) << c.result->chain_error;
  // The intermediate that was sent and the root that verification added.
  ASSERT_EQ(c.result->chain.size(), 2u);
  EXPECT_EQ(c.leaf.tier, "ok");
  EXPECT_EQ(c.chain.tier, "critical");
  ASSERT_TRUE(c.chain_cert);
  EXPECT_EQ(c.chain_cert->subject, "CN=Test Intermediate,O=Test");
  EXPECT_EQ(c.Worst(), "critical");
  EXPECT_EQ(
      c.Summary(),
      "the issuing certificate CN=Test Intermediate,O=Test 2 months left, threshold 3 months");
}

TEST(Probe, SelfSignedLeaf) {
  // No issuer is given, so the certificate signs itself. The target names no CA, which leaves the
  // system's roots to reject it.
  Cert self = MakeCert({});
  TLSServer srv({self});
  Target t{.url = srv.Address(), .verify_chain = true};

  Check refused = evaluate(t);
  EXPECT_FALSE(refused.result->chain_valid);
  EXPECT_FALSE(refused.result->chain_error.empty());
  EXPECT_TRUE(refused.result->self_signed);
  // A self-signed leaf is not raised to critical for its chain.
  EXPECT_EQ(refused.Worst(), "ok");
  // Summary must agree with Worst: the chain error stays in the result, yet neither of them
  // reports it for a self-signed leaf.
  EXPECT_EQ(refused.Summary().find("chain"), std::string::npos) << refused.Summary();

  t.allow_self_signed = true;
  Check allowed = evaluate(t);
  // The allowance turns the failed verification into a valid chain and drops its error text.
  EXPECT_TRUE(allowed.result->chain_valid);
  EXPECT_EQ(allowed.result->chain_error, "");
  EXPECT_EQ(allowed.Worst(), "ok");
}

TEST(Probe, PrivateCAWithoutVerification) {
  PKI pki;
  // Ends 3000 days ahead, beyond the chain's 365-day info threshold, so its own expiry does not
  // raise the verdict.
  Cert mid = MakeCert({.cn = "Test Intermediate",
                       .issuer = &pki.root,
                       .ca = true,
                       .not_after = std::chrono::system_clock::now() + 3000 * 24h});
  Cert leaf = MakeCert({.issuer = &mid});
  TLSServer srv({leaf, mid});
  Target t{.url = srv.Address(), .verify_chain = false};
  Check c = evaluate(t);
  // Not verified is told apart from failed by the empty error text, which is why the verdict below
  // stays ok.
  EXPECT_FALSE(c.result->chain_valid);
  EXPECT_EQ(c.result->chain_error, "");
  ASSERT_EQ(c.result->chain.size(), 1u);  // as presented, without the root
  EXPECT_EQ(c.result->chain[0].subject, "CN=Test Intermediate,O=Test");
  EXPECT_EQ(c.Worst(), "ok");

  // Verified against the system's roots instead, the private CA fails the chain.
  t.verify_chain = true;
  Check v = evaluate(t);
  EXPECT_FALSE(v.result->chain_valid);
  // The leaf has an issuer other than itself, so the exemption for self-signed certificates does
  // not apply.
  EXPECT_EQ(v.Worst(), "critical");
  EXPECT_TRUE(v.Summary().starts_with("chain does not verify: ")) << v.Summary();
}

TEST(Probe, Failures) {
  PKI pki;
  Cert leaf = MakeCert({.issuer = &pki.root});
  TLSServer srv({leaf});
  TLSServer anonymous({});
  // The inner scope starts a server and destroys it again, leaving a port number on which it no
  // longer listens, for the refused case.
  int closed = 0;
  {
    TLSServer gone({leaf});
    closed = gone.port();
  }
  // Each row fails at a different step: address, dial, certificate, chain, name. For the last two
  // the dial error must stay empty, as the handshake itself succeeded.
  struct {
    const char* name;
    Target target;
    const char* dial_error;  // prefix
    const char* chain_error;
    const char* summary;  // prefix
  } cases[] = {
      {"refused", Target{.url = "127.0.0.1:" + std::to_string(closed)}, "dial tcp 127.0.0.1:", "",
       "unreachable: dial tcp"},
      {"no certificate", Target{.url = anonymous.Address()},
       "the server completed a handshake but presented no certificate", "",
       "no certificate was presented"},
      {"unreadable CA", Target{.url = srv.Address(), .verify_chain = true, .ca_cert = "junk"}, "",
       "that CA certificate is not readable PEM", "chain does not verify: that CA certificate"},
      {"wrong name",
       Target{.url = srv.Address(),
              .verify_chain = true,
              .ca_cert = pki.root.PEM(),
              .server_name = "other.test"},
       "", "",
       "hostname does not match: certificate is valid for localhost, 127.0.0.1, not "
       "other.test"},
      {"empty URL", Target{}, "a certificate monitor needs a URL or host", "",
       "unreachable: a certificate monitor needs a URL or host"},
  };
  for (const auto& c : cases) {
    Check got = evaluate(c.target);
    const Result& r = *got.result;
    EXPECT_TRUE(r.dial_error.starts_with(c.dial_error)) << c.name << ": " << r.dial_error;
    // Every text starts with an empty prefix, so a row that expects no dial error needs this exact
    // comparison.
    if (*c.dial_error == '\0') {
      EXPECT_EQ(r.dial_error, "") << c.name;
    }
    EXPECT_EQ(r.chain_error, c.chain_error) << c.name;
    // The routes differ but meet here: no connection or no leaf gives critical directly, while a
    // failed chain or name raises the leaf's tier to it.
    EXPECT_EQ(got.Worst(), "critical") << c.name;
    EXPECT_TRUE(got.Summary().starts_with(c.summary)) << c.name << ": " << got.Summary();
  }
}

TEST(Probe, WeakCryptography) {
  // Weak in all three ways that Weak reports: key size, signature hash and, through the server's
  // version limit, protocol. The handshake succeeds because clientContext admits TLS 1.0 and
  // lowers the security level to 0.
  Cert weak = MakeCert({.rsa_bits = 1024, .md = EVP_sha1()});
  TLSServer srv({weak}, {.max_version = TLS1_VERSION});
  Check c = evaluate(Target{.url = srv.Address()});
  // An assertion, because the lines below read the leaf, which is absent when the handshake fails.
  ASSERT_TRUE(c.result->reachable) << c.result->dial_error;
  EXPECT_EQ(c.result->tls_version, "TLS 1.0");
  EXPECT_EQ(c.result->leaf->sig_algorithm, "SHA1-RSA");
  EXPECT_EQ(c.result->leaf->key_bits, 1024);
  // Compares the whole list, so the order of key, signature and protocol is checked too.
  EXPECT_EQ(c.result->Weak(),
            (std::vector<std::string>{"1024-bit RSA key, below the 2048-bit minimum",
                                      "signed with SHA-1, which browsers stopped trusting in 2017",
                                      "TLS 1.0 is deprecated and disabled in current browsers"}));
}

TEST(Probe, StopEndsTheHandshake) {
  // A listener that accepts and never answers: only the stop request ends the wait.
  testing::Listener silent;
  std::stop_source src;
  // Declared after src, so the thread is joined before src is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  Result r = Probe(Context{.stop = src.get_token()}, Target{.url = silent.Address()});
  // The bound is below the default limit of 15 s, so a handshake that merely timed out would fail
  // the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(r.reachable);
  EXPECT_EQ(r.dial_error, "context canceled");
}

TEST(Check, WorstAndSummaryWithoutAResult) {
  // A default Check has no result; both methods must test for that before they read it.
  Check none;
  EXPECT_EQ(none.Worst(), "critical");
  EXPECT_EQ(none.Summary(), "not checked");
}

TEST(Check, DomainTierRaisesTheVerdict) {
  Check c;
  // Every field that could decide the verdict earlier is set to its good value. Without the leaf
  // or the name match, Worst would be critical for another reason and Summary would not reach the
  // domain line.
  c.result = Result{
      .reachable = true, .leaf = Certificate{}, .chain_valid = true, .hostname_matches = true};
  c.leaf = Assessment{.tier = "info", .reason = "20 days left, threshold 30 days"};
  c.chain = Assessment{.tier = "ok"};
  // Worse than both leaf and chain, so it supplies the verdict as well as the text.
  c.domain_at = Assessment{.tier = "critical", .reason = "10 days left, threshold 14 days"};
  EXPECT_EQ(c.Worst(), "critical");
  EXPECT_EQ(c.Summary(), "domain registration 10 days left, threshold 14 days");
}

}  // namespace
}  // namespace quillfern::certs
