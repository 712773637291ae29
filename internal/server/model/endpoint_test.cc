/*
 * Checks the endpoint's derived findings and its JSON form. The three finding tests run tables of
 * cases, each building a fresh Endpoint with just the fields that matter, and two of them also
 * check an endpoint without certificate state. The JSON test instead carries one endpoint through
 * writing and two decodes, so its steps depend on their order.
 */
#include "internal/server/model/endpoint.h"

#include <gtest/gtest.h>

#include "internal/platform/json/decode.h"
#include "internal/platform/json/writer.h"

namespace quillfern::model {
namespace {

// The first three arguments are all strings, so their order matters: own tier, chain tier, domain
// tier. The error defaults to empty, which leaves WorstTier's raise to "critical" out of play.
CertState stateOf(std::string tier, std::string chain, std::string domain,
                  std::string last_error = "") {
  CertState s;
  s.tier = std::move(tier);
  s.chain_tier = std::move(chain);
  s.domain_tier = std::move(domain);
  s.last_error = std::move(last_error);
  return s;
}

// The cases with "refused" show both sides of the raise: "ok" goes up to "critical", while
// "expired" and "emergency" stay. The "info", "warning", "warning" case shows the chain replacing
// the first tier and the equal domain changing nothing.
TEST(Endpoint, WorstTier) {
  const struct {
    CertState state;
    const char* want;
  } cases[] = {
      {stateOf("warning", "info", "critical"), "critical"},
      {stateOf("ok", "", "", "refused"), "critical"},
      {stateOf("expired", "", "", "refused"), "expired"},
      {stateOf("", "ok", "bogus"), ""},  // ties keep the word held, even an empty one
      {stateOf("info", "warning", "warning"), "warning"},
      {stateOf("emergency", "", "", "refused"), "emergency"},
  };
  for (const auto& c : cases) {
    Endpoint e;
    e.cert = c.state;
    EXPECT_EQ(e.WorstTier(), c.want) << c.state.tier << "/" << c.state.chain_tier << "/"
                                     << c.state.domain_tier << "/" << c.state.last_error;
  }
  // A default endpoint has no certificate state, which must give an empty word even though no tier
  // was compared.
  EXPECT_EQ(Endpoint{}.WorstTier(), "");
}

// The last two cases set 30 days, which would otherwise be shown, to prove that a missing probe or
// a disabled check wins over a stored count.
TEST(Endpoint, TLSStatus) {
  const struct {
    bool check_tls;
    int64_t last_checked;
    double days;
    const char* tls_error;
    bool up;
    TLSFinding want;
  } cases[] = {
      {true, 5, 13.6, "", true, {"14 days", true, true}},  // the test is on the unrounded value
      {true, 5, 14, "", true, {"14 days", false, true}},
      {true, 5, -2, "", true, {"-2 days", true, true}},
      {true, 5, 0, "handshake failed", false, {"not reached", false, false}},
      {true, 5, 0, "handshake failed", true, {"handshake failed", true, true}},
      {true, 5, 0, "", true, {}},
      {true, 0, 30, "", true, {}},   // never probed
      {false, 5, 30, "", true, {}},  // no TLS check
  };
  for (const auto& c : cases) {
    Endpoint e;
    e.check_tls = c.check_tls;
    e.state.last_checked = c.last_checked;
    e.state.tls_days = c.days;
    e.state.tls_error = c.tls_error;
    e.state.up = c.up;
    TLSFinding got = e.TLSStatus();
    EXPECT_EQ(got.text, c.want.text) << c.days << " " << c.tls_error;
    EXPECT_EQ(got.bad, c.want.bad) << c.days << " " << c.tls_error;
    EXPECT_EQ(got.known, c.want.known) << c.days << " " << c.tls_error;
  }
}

// The first case has a chain error as well as permission for self-signed, so it fails if the error
// is tested first. The last has only a chain tier and expects no note, since there is no verdict
// to attach it to.
TEST(Endpoint, ChainStatus) {
  const struct {
    bool self_signed, allow, valid;
    const char* chain_error;
    const char* chain_tier;
    const char* text;
    const char* css;
    const char* note;
  } cases[] = {
      {true, true, false, "x", "", "self-signed, as configured", "", ""},
      {false, false, true, "", "warning", "trusted", "ok", "an issuer above this one is warning"},
      {false, false, true, "", "ok", "trusted", "ok", ""},
      {true, false, false, "", "", "untrusted", "crit", ""},
      {false, false, false, "unknown authority", "", "untrusted", "crit", ""},
      {false, false, false, "", "critical", "", "", ""},
  };
  for (const auto& c : cases) {
    Endpoint e;
    e.allow_self_signed = c.allow;
    CertState s;
    s.self_signed = c.self_signed;
    s.chain_valid = c.valid;
    s.chain_error = c.chain_error;
    s.chain_tier = c.chain_tier;
    e.cert = s;
    ChainFinding f = e.ChainStatus();
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.css_class, c.css) << c.text;
    EXPECT_EQ(f.note, c.note) << c.text;
  }
  EXPECT_EQ(Endpoint{}.ChainStatus().text, "");
}

// The writer appends to out, so the string is complete only once WriteJSON has returned.
std::string jsonOf(const Endpoint& e) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, e);
  return out;
}

TEST(Endpoint, JSONLeavesOutTheCACertificate) {
  Endpoint e;
  e.ca_cert = "SECRET-PEM";
  std::string out = jsonOf(e);
  // Looks for the value as well as the key, so the PEM text would be caught under another name
  // too.
  EXPECT_EQ(out.find("SECRET-PEM"), std::string::npos);
  EXPECT_EQ(out.find("ca_cert"), std::string::npos);
  EXPECT_EQ(out.find("\"certificate\""), std::string::npos);
  // Pins the null for a detached endpoint and the key order, with state directly after it.
  EXPECT_NE(out.find("\"attached_host_id\":null,\"state\":{\"up\":false"), std::string::npos)
      << out;
  // Even an all-default state makes the key appear: what counts is that the optional is set, not
  // what it holds.
  e.cert = CertState{};
  EXPECT_NE(jsonOf(e).find("\"certificate\":{\"host_id\":0"), std::string::npos);

  // Decoding keeps what the body does not name and never reads the CA certificate.
  Result<boost::json::value> v =
      json::Parse(R"({"enabled": false, "ca_cert": "X", "attached_host_id": 4})");
  // Assertions that stop the test are needed here because the next line dereferences v.
  ASSERT_TRUE(v);
  ASSERT_TRUE(Decode(*v, e));
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.ca_cert, "SECRET-PEM");
  EXPECT_EQ(e.attached_host_id, 4);
  EXPECT_EQ(e.url, "");
  v = json::Parse(R"({"attached_host_id": null})");
  // e still holds host 4 from the first decode, so the null has something to clear. The && keeps a
  // failed parse from being dereferenced.
  ASSERT_TRUE(v && Decode(*v, e));
  EXPECT_FALSE(e.attached_host_id.has_value());
}

}  // namespace
}  // namespace quillfern::model
