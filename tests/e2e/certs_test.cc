// The certificate checker and the certificate pages of the real binary: an endpoint served by a
// TLS listener of our own on 127.0.0.1 (a leaf signed by a CA of the test's own, given to the
// endpoint as its custom CA) with the domain check on against an RDAP bootstrap file and
// registry of our own; the background pass at start-up stores its evaluation, the pages and
// the JSON list show it, and check now evaluates again, also once the listener is gone.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/certs/rdap_testing.h"
#include "internal/server/certs/tls_testing.h"
#include "internal/server/model/cert_state.h"
#include "internal/server/store/endpoints.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

constexpr std::string_view kConsoleUser = "console";
constexpr std::string_view kConsolePass = "console-e2e-certs-5b2e";

using certs::testing::Cert;
using certs::testing::MakeCert;

class Certificates : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto now = std::chrono::system_clock::now();
    root_ = MakeCert({.cn = "E2E Root",
                      .ca = true,
                      .not_before = now - 400 * 24h,
                      .not_after = now + 3650 * 24h});
    tls_ = std::make_unique<certs::testing::TLSServer>(std::vector<Cert>{
        MakeCert({.issuer = &root_, .not_before = now - 24h, .not_after = now + 90 * 24h})});
    const std::string expires =
        model::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now + 200 * 24h));
    rdap_.Set("/dns.json",
              {200, certs::testing::RDAPServer::Bootstrap(R"(["localhost"])", rdap_.URL("/r/"))});
    rdap_.Set(
        "/r/domain/localhost",
        {200,
         R"({"events":[{"eventAction":"expiration","eventDate":")" + expires +
             R"("}],"entities":[{"roles":["registrar"],"vcardArray":["vcard",[["fn",{},"text","E2E Registrar"]]]}]})"});

    server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                        "\nadmin_password=" + std::string(kConsolePass) + "\n");
    withStore(server_, [&](store::Store& s) {
      ASSERT_TRUE(
          store::StoredSettings(s).SaveSetting("rdap_bootstrap_url", rdap_.URL("/dns.json")));
      model::Endpoint e;
      e.url = "localhost:" + std::to_string(tls_->port());
      e.check_http = false;
      e.check_tls = true;
      e.verify_tls = true;
      e.ca_cert = root_.PEM();
      e.check_domain = true;
      auto made = store::Endpoints(s).CreateEndpoint("tls.e2e", e);
      ASSERT_TRUE(made) << made.error().text();
      id_ = std::to_string(made->host_id);
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HeaderList console() {
    return {{"Authorization", "Basic " + encoding::Base64Encode(std::string(kConsoleUser) + ":" +
                                                                std::string(kConsolePass))}};
  }
  HTTPResponse send(std::string method, std::string_view path) {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = server_.BaseURL() + std::string(path);
    req.headers = console();
    Result<HTTPResponse> r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // The endpoint of the JSON list, once its state is stored (waits for the background pass).
  boost::json::object listed() {
    for (int i = 0; i < 200; ++i) {
      HTTPResponse r = send("GET", "/api/v1/certificates");
      EXPECT_EQ(r.status, 200) << r.body;
      boost::json::value v = boost::json::parse(r.body);
      if (v.is_array() && v.as_array().size() == 1 &&
          v.as_array()[0].as_object().contains("certificate"))
        return v.as_array()[0].as_object();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no certificate state came\n" << server_.Log();
    return {};
  }

  Cert root_;
  std::unique_ptr<certs::testing::TLSServer> tls_;
  certs::testing::RDAPServer rdap_;
  ServerProcess server_;
  HTTPClient client_;
  std::string id_;
};

TEST_F(Certificates, BackgroundPassPagesAndCheckNow) {
  boost::json::object e = listed();
  ASSERT_FALSE(e.empty());
  const boost::json::object& c = e.at("certificate").as_object();
  EXPECT_EQ(c.at("tier").as_string(), "ok") << c.at("reason").as_string();
  EXPECT_EQ(c.at("chain_valid").as_bool(), true);
  EXPECT_EQ(c.at("hostname_matches").as_bool(), true);
  EXPECT_EQ(c.at("subject").as_string(), "CN=localhost,O=Test");
  EXPECT_EQ(c.at("domain").as_string(), "localhost");
  EXPECT_EQ(c.at("domain_registrar").as_string(), "E2E Registrar");
  EXPECT_EQ(c.at("domain_tier").as_string(), "ok");
  EXPECT_FALSE(e.contains("ca_cert"));

  HTTPResponse page = send("GET", "/certificates");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Healthy"), std::string::npos);
  EXPECT_NE(page.body.find("tls.e2e"), std::string::npos);
  HTTPResponse drawer = send("GET", "/certificates/" + id_);
  EXPECT_EQ(drawer.status, 200);
  EXPECT_NE(drawer.body.find("Chain of trust — trusted"), std::string::npos);
  EXPECT_NE(drawer.body.find("E2E Registrar"), std::string::npos);

  HTTPResponse now = send("POST", "/api/v1/certificates/" + id_ + "/check");
  ASSERT_EQ(now.status, 200) << now.body;
  boost::json::object v = boost::json::parse(now.body).as_object();
  EXPECT_EQ(v.at("tier").as_string(), "ok");
  EXPECT_EQ(v.at("result").at("reachable").as_bool(), true);
  EXPECT_EQ(v.at("result").at("leaf").at("issuer").as_string(), "CN=E2E Root,O=Test");
  EXPECT_EQ(rdap_.Hits("/dns.json"), 2);  // the background client's load, then check now's own

  // Once the listener is gone the evaluation says so, and the page form lands on the endpoint.
  tls_.reset();
  HTTPResponse down = send("POST", "/api/v1/certificates/" + id_ + "/check");
  ASSERT_EQ(down.status, 200) << down.body;
  boost::json::object d = boost::json::parse(down.body).as_object();
  EXPECT_EQ(d.at("tier").as_string(), "critical");
  EXPECT_TRUE(std::string(d.at("summary").as_string()).starts_with("unreachable: ")) << down.body;
  HTTPResponse form = send("POST", "/certificates/" + id_ + "/check");
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.Header("Location"), "/endpoints/" + id_ + "?ok=Checked");
  HTTPResponse after = send("GET", "/certificates");
  EXPECT_NE(after.body.find("Needs attention"), std::string::npos);
}

// The create answers only after the evaluation is stored; the background pass runs once a
// minute, so the state read right after the create is the form's own.
TEST_F(Certificates, AnEndpointMadeWithTheTLSCheckIsEvaluatedAtOnce) {
  ASSERT_FALSE(listed().empty());  // the start-up pass is over
  HTTPRequest req;
  req.method = "POST";
  req.url = server_.BaseURL() + "/api/v1/endpoints";
  req.headers = console();
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = R"({"url": "localhost:)" + std::to_string(tls_->port()) +
             R"(", "check_http": false, "check_tls": true, "verify_tls": false})";
  Result<HTTPResponse> made = client_.Do(req);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(made->status, 201) << made->body;
  const int64_t id = boost::json::parse(made->body).at("host_id").as_int64();
  HTTPResponse got = send("GET", "/api/v1/endpoints/" + std::to_string(id));
  ASSERT_EQ(got.status, 200) << got.body;
  const boost::json::object e = boost::json::parse(got.body).as_object();
  ASSERT_TRUE(e.contains("certificate")) << got.body;
  EXPECT_EQ(e.at("certificate").at("subject").as_string(), "CN=localhost,O=Test");
}

}  // namespace
}  // namespace quillfern::e2e
