/*
 * Exercises the certificate pages at two levels: the sorting into bands as a plain computation on
 * hand-made endpoints, and the routes through the handler that the page fixture builds. The
 * fixture holds a session token for each of three roles, and its helpers write endpoints and
 * certificate states straight into the store, so a page can be tested without a handshake. A test
 * then sends a request and looks at the status, the Location header, fragments of the body, or the
 * state read back from the store. The tests of "Check now" go further and evaluate real local
 * sockets, one closed and others serving TLS.
 */
#include "internal/server/api/cert_pages.h"

#include <gtest/gtest.h>

#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/api/api_testing.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/certs/tls_testing.h"
#include "internal/server/store/cert_state.h"
#include "internal/server/store/endpoints.h"

namespace quillfern::api {
namespace {

using testing::contains;

// Builds an endpoint in memory, named by its hostname. Without a tier it has no certificate state
// at all, which is the never-checked case, and a last error passed along is dropped. An empty tier
// is a different case: the state exists but holds no verdict.
model::Endpoint withState(std::string name, std::optional<std::string> tier,
                          std::string last_error = "") {
  model::Endpoint e;
  e.hostname = std::move(name);
  if (tier) {
    e.cert = model::CertState{};
    e.cert->tier = *tier;
    e.cert->last_error = std::move(last_error);
  }
  return e;
}

// The seven endpoints cover each way into a band. The tier alone places a, b, d and f. Endpoint e
// has tier "ok", yet its last error moves it up to "Needs attention". Endpoint c has no state and
// g has an empty tier, and both land in "Not evaluated". Within a band the list order stays, hence
// "de", "bf" and "cg".
TEST(CertListData, BandsAndExpiring) {
  CertListData d;
  d.endpoints = {withState("a", "ok"),
                 withState("b", "warning"),
                 withState("c", std::nullopt),
                 withState("d", "expired"),
                 withState("e", "ok", "tls handshake: EOF"),
                 withState("f", "info"),
                 withState("g", "")};
  std::vector<CertGroup> groups = d.Groups();
  std::vector<std::string> got;
  for (const CertGroup& g : groups) {
    std::string names;
    for (const model::Endpoint& e : g.endpoints) names += e.hostname;
    // One string per band, so that a mismatch prints title, members and both styles together.
    got.push_back(g.title + ":" + names + ":" + g.klass + ":" + g.dot);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "Needs attention:de:crit:status-critical", "Expiring soon:bf:warn:status-warning",
                "Healthy:a:ok:status-ok", "Not evaluated:cg:unknown:status-offline"}));
  // Seven endpoints less a (healthy), c (no state) and g (empty tier) leaves 4.
  EXPECT_EQ(d.Expiring(), 4);  // d, e (its last error), b, f

  // Bands that stay empty are left out.
  CertListData healthy;
  healthy.endpoints = {withState("a", "ok")};
  ASSERT_EQ(healthy.Groups().size(), 1u);
  EXPECT_EQ(healthy.Groups()[0].title, "Healthy");
  EXPECT_EQ(healthy.Expiring(), 0);
}

// Adds the roles and the store helpers that the route tests share.
class CertPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    // One account per role that the routes tell apart: the viewer reads, the operator may run a
    // check, and the editor may open the form for a new endpoint.
    viewer_ = account("vera", "viewer").token;
    operator_ = account("otto", "operator").token;
    editor_ = account("edna", "editor").token;
  }
  // Stores an endpoint that runs just one check, TLS or plain TCP; with tls false it is the kind
  // that the certificate routes must leave out. Returns the host id, which is the id in the page
  // addresses. A refused create is recorded as a test failure and gives 0, and the test goes on.
  int64_t endpoint(const std::string& name, const std::string& url, bool tls = true) {
    model::Endpoint e;
    e.url = url;
    e.check_http = false;
    e.check_tcp = !tls;
    e.check_tls = tls;
    e.verify_tls = false;
    auto made = store::Endpoints(*store_).CreateEndpoint(name, e);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return made ? made->host_id : 0;
  }
  // Writes a state directly, so that a test picks tier, dates and errors itself instead of getting
  // them from an evaluation.
  void save(const model::CertState& s) {
    Status st = store::CertStates(*store_).SaveCertState(s);
    EXPECT_TRUE(st) << st.error().text();
  }
  // An empty result means that no state is stored. A failed read gives the same value, but also
  // fails the test, so the two cannot be confused.
  std::optional<model::CertState> state(int64_t id) {
    auto st = store::CertStates(*store_).CertState(id);
    EXPECT_TRUE(st);
    return st ? *st : std::nullopt;
  }

  std::string viewer_;
  std::string operator_;
  std::string editor_;
};

TEST_F(CertPagesTest, EmptyList) {
  Answer a = get("/certificates", viewer_);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(contains(a.body, "TLS expiry, chain of trust, and domain registration"));
  EXPECT_TRUE(contains(a.body,
                       "No endpoint runs a certificate check yet. Add one and it is "
                       "evaluated immediately."));
  EXPECT_FALSE(contains(a.body, "need attention"));
  EXPECT_FALSE(contains(a.body, "<table"));

  Answer api = serve("GET", "/api/v1/certificates", {testing::cookie(viewer_)});
  EXPECT_EQ(api.status, 200);
  // An empty list is an array, not null, and ends with a newline.
  EXPECT_EQ(api.body, "[]\n");
}

// Covers three situations side by side: an endpoint never checked, one whose last check failed,
// and one without the TLS check.
TEST_F(CertPagesTest, ListAndDrawer) {
  int64_t waiting = endpoint("waiting.example", "waiting.example:443");
  int64_t failed = endpoint("failed.example", "failed.example:443");
  endpoint("plain.example", "plain.example:25", /*tls=*/false);
  model::CertState s;
  s.host_id = failed;
  s.tier = "critical";
  s.reason = "unreachable: dial tcp: refused";
  s.last_error = "dial tcp: refused";
  // Times are in milliseconds, so this is one minute before the fixture's time.
  s.last_checked = kNow - 60'000;
  save(s);

  // Both banners come from the query string, where a plus sign stands for a space.
  Answer a = get("/certificates?err=bad+thing&notice=all+good", viewer_);
  EXPECT_EQ(a.status, 200);
  // The endpoint still waiting has no tier and does not count, which leaves the failed one.
  EXPECT_TRUE(contains(a.body, "<strong>1 need attention.</strong>"));
  EXPECT_TRUE(contains(a.body, "bad thing"));
  EXPECT_TRUE(contains(a.body, "all good"));
  EXPECT_TRUE(contains(a.body, "Needs attention"));
  EXPECT_TRUE(contains(a.body, "Not evaluated"));
  EXPECT_FALSE(contains(a.body, "Healthy"));
  EXPECT_TRUE(contains(a.body, "<span class=\"text-crit\">dial tcp: refused</span>"));
  EXPECT_TRUE(contains(a.body, "waiting for the first evaluation"));
  EXPECT_TRUE(contains(a.body, "/certificates/" + std::to_string(waiting)));
  EXPECT_FALSE(contains(a.body, "plain.example"));  // no TLS check: not here
  EXPECT_FALSE(contains(a.body, "cert-drawer"));

  // The drawer of the failed endpoint: the countdown without a figure, the error, no trust,
  // certificate or domain sections.
  Answer d = get("/certificates/" + std::to_string(failed), viewer_);
  EXPECT_EQ(d.status, 200);
  EXPECT_TRUE(contains(d.body, "cert-drawer"));
  EXPECT_TRUE(contains(d.body, "not evaluated"));
  EXPECT_TRUE(contains(d.body, "Last error"));
  EXPECT_TRUE(contains(d.body, "<pre>dial tcp: refused</pre>"));
  EXPECT_FALSE(contains(d.body, "Trust"));
  EXPECT_FALSE(contains(d.body, "Domain registration"));
  EXPECT_TRUE(contains(d.body, "cert-checked\">Checked "));
  EXPECT_TRUE(contains(d.body, "action=\"/certificates/" + std::to_string(failed) + "/check\""));
  EXPECT_FALSE(contains(d.body, "bad thing"));  // no banners behind the drawer

  Answer w = get("/certificates/" + std::to_string(waiting), viewer_);
  EXPECT_TRUE(contains(w.body, "This endpoint has not been evaluated yet."));
}

// Fills in nearly every part of a state, so that each section of the drawer has something to show.
TEST_F(CertPagesTest, DrawerOfAnEvaluatedCertificate) {
  int64_t id = endpoint("good.example", "good.example:443");
  model::CertState s;
  s.host_id = id;
  s.tier = "ok";
  s.reason = "2 months left";
  s.subject = "CN=good.example";
  s.issuer = "CN=Test CA";
  // Valid since 10 days and for 60 more. The LL suffix matters: 60 times 86,400,000 is
  // 5,184,000,000, which is too large for a 32-bit int.
  s.not_before = kNow - 10LL * 86'400'000;
  s.not_after = kNow + 60LL * 86'400'000;
  // Set by hand to agree with not_after; the evaluation that would work it out does not run here.
  s.days_left = 60;
  s.threshold = 19.8;
  s.sans = {"good.example", "www.good.example"};
  s.chain_valid = true;
  s.hostname_matches = true;
  s.weak = {"TLS 1.0 is deprecated and disabled in current browsers"};
  model::Certificate ca;
  ca.subject = "CN=Test CA";
  ca.issuer = "CN=Test Root";
  ca.key_bits = 256;
  ca.is_ca = true;
  // The presented chain holds just the issuing CA. Its issuer and key size give the expected text
  // "issued by CN=Test Root · 256 bits".
  s.chain = {ca};
  s.domain = "good.example";
  // A registry lookup that failed must still show its section, with the error in place of the
  // registration data.
  s.domain_error = "the registry answered 503 Service Unavailable";
  s.last_checked = kNow;
  save(s);
  Answer d = get("/certificates/" + std::to_string(id), viewer_);
  EXPECT_EQ(d.status, 200);
  for (const char* want :
       {"60 days", "until expiry", "Chain of trust — trusted", "Hostname matches",
        "!</span> TLS 1.0 is deprecated", "Names on this certificate", "www.good.example",
        "Chain as presented", "issued by CN=Test Root · 256 bits", "Domain registration",
        "the registry answered 503 Service Unavailable", "nobody has an alert for"}) {
    EXPECT_TRUE(contains(d.body, want)) << want;
  }
}

// Three ids must be treated alike: a number that no endpoint has, a word, and an endpoint without
// the TLS check. The drawer answers them with a redirect to the list, while both check routes
// answer 404.
TEST_F(CertPagesTest, NotFoundAndRoles) {
  int64_t plain = endpoint("plain.example", "plain.example:25", /*tls=*/false);
  const std::string off = std::to_string(plain);
  for (const std::string& target :
       std::vector<std::string>{"/certificates/999", "/certificates/abc", "/certificates/" + off}) {
    Answer a = get(target, viewer_);
    EXPECT_EQ(a.status, 303) << target;
    EXPECT_EQ(a.header.Get("Location"), "/certificates") << target;
  }
  // Sent as an operator, so that the role is sufficient and the 404 comes from looking up the
  // endpoint.
  Answer page = post("/certificates/" + off + "/check", {}, operator_);
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, "404 page not found\n");
  Answer api =
      serve("POST", "/api/v1/certificates/" + off + "/check", {testing::cookie(operator_)});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.err(), "no endpoint with a certificate check by that id");

  // There is no form of its own for a new certificate check; the endpoint form opens with TLS
  // chosen through the query.
  Answer fresh = get("/certificates/new", editor_);
  EXPECT_EQ(fresh.status, 303);
  EXPECT_EQ(fresh.header.Get("Location"), "/endpoints/new?check=tls");
  EXPECT_EQ(get("/certificates/new", viewer_).status, 403);
  // The same id gave the operator 404. The viewer gets 403, which shows that the role is tested
  // before the endpoint is looked up.
  EXPECT_EQ(post("/certificates/" + off + "/check", {}, viewer_).status, 403);
}

TEST_F(CertPagesTest, CheckNowThatCannotBeStored) {
  // A working TLS server, so that the evaluation succeeds and the write is the one step that
  // fails.
  certs::testing::TLSServer srv({certs::testing::MakeCert({})});
  int64_t id = endpoint("stuck.example", srv.Address());
  // A second connection to the same database file, used to install a trigger that refuses new rows
  // in cert_state while reads still work.
  sqlite::Conn side = *sqlite::Conn::Open(root_ + "/data/fleet.db");
  ASSERT_TRUE(
      side.ExecScript("CREATE TRIGGER refuse BEFORE INSERT ON cert_state BEGIN "
                      "SELECT RAISE(FAIL, 'no room'); END"));
  Answer api = serve("POST", "/api/v1/certificates/" + std::to_string(id) + "/check",
                     {testing::cookie(operator_)});
  EXPECT_EQ(api.status, 500);
  EXPECT_NE(api.err().find("no room"), std::string::npos) << api.body;
  // The page form says nothing of it and goes to the endpoint page all the same.
  Answer page = post("/certificates/" + std::to_string(id) + "/check", {}, operator_);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header.Get("Location"), "/endpoints/" + std::to_string(id) + "?ok=Checked");
  EXPECT_FALSE(state(id));
}

TEST_F(CertPagesTest, CheckNow) {
  // A listener that is gone: the handshake fails, and that is the stored evaluation.
  int closed = 0;
  {
    // Takes a free port and gives it up at the end of the block, so that the connection below
    // finds nobody listening.
    certs::testing::Listener gone;
    closed = gone.port;
  }
  int64_t id = endpoint("down.example", "127.0.0.1:" + std::to_string(closed));
  Answer api = serve("POST", "/api/v1/certificates/" + std::to_string(id) + "/check",
                     {testing::cookie(operator_)});
  // An unreachable host is a result and not a failed request, hence 200 with the tier "critical".
  EXPECT_EQ(api.status, 200) << api.body;
  EXPECT_EQ(api.str("tier"), "critical");
  EXPECT_TRUE(api.str("summary").starts_with("unreachable: ")) << api.body;
  boost::json::value v = api.json();
  EXPECT_EQ(v.at("result").at("reachable").as_bool(), false);
  ASSERT_TRUE(state(id));
  EXPECT_EQ(state(id)->tier, "critical");
  // The time of the check is the fixture's, not the machine's, which makes an exact comparison
  // possible.
  EXPECT_EQ(state(id)->last_checked, kNow);

  // The page form evaluates a working listener and goes to the endpoint page.
  certs::testing::TLSServer srv({certs::testing::MakeCert({})});
  int64_t up = endpoint("up.example", srv.Address());
  Answer page = post("/certificates/" + std::to_string(up) + "/check", {}, operator_);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header.Get("Location"), "/endpoints/" + std::to_string(up) + "?ok=Checked");
  ASSERT_TRUE(state(up));
  EXPECT_EQ(state(up)->subject, "CN=localhost,O=Test");

  // The JSON list carries each endpoint's state under "certificate", none when never checked.
  int64_t never = endpoint("never.example", "never.example:443");
  Answer list = serve("GET", "/api/v1/certificates", {testing::cookie(viewer_)});
  ASSERT_EQ(list.status, 200);
  boost::json::array arr = list.json().as_array();
  // The endpoints down, up and never.
  ASSERT_EQ(arr.size(), 3u);
  for (const boost::json::value& e : arr) {
    // The key is left out for the endpoint never checked, rather than written as null.
    const bool has = e.as_object().contains("certificate");
    EXPECT_EQ(has, e.at("host_id").as_int64() != never) << e.at("hostname").as_string();
    EXPECT_FALSE(e.as_object().contains("ca_cert"));
  }
}

}  // namespace
}  // namespace quillfern::api
