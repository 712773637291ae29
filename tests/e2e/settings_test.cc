// The settings pages with the real binary over loopback: a section saved through its form and
// through the JSON route, the instance identifier across a restart, compaction, and the HTTPS
// page storing a certificate that the next start serves and generating one that the running
// HTTPS listener serves from the next handshake on. No secret reaches a page, an answer or the
// log.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/json/value.hpp>
#include <string>

#include "tests/e2e/e2e_data.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

constexpr std::string_view kToken = "e2e-enrolment-token-0123456789abcdef";
constexpr std::string_view kBoundary = "e2e-boundary-7f3a";

// A multipart/form-data body of text fields, as a browser posts the upload form.
std::string multipartBody(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
           std::string(k) + "\"\r\n\r\n" + std::string(v) + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) { session_ = makeAccount(s, "ada", "admin"); });
  }

  HTTPResponse call(const std::string& base, std::string method, std::string_view path,
                    std::string body = "", std::string type = "") {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = base + std::string(path);
    req.headers = {{"Cookie", "quillfern_session=" + session_}};
    if (!type.empty()) req.headers.emplace_back("Content-Type", std::move(type));
    req.body = std::move(body);
    Result<HTTPResponse> r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse get(std::string_view path) { return call(server_.BaseURL(), "GET", path); }
  HTTPResponse form(std::string_view path, std::string body) {
    return call(server_.BaseURL(), "POST", path, std::move(body),
                "application/x-www-form-urlencoded");
  }
  // The instance identifier on the About block.
  std::string instanceOnPage() {
    HTTPResponse page = get("/settings");
    const std::string marker = "<tr><th>Instance</th><td><code>";
    size_t at = page.body.find(marker);
    if (at == std::string::npos) return "";
    return page.body.substr(at + marker.size(), 16);
  }

  ServerProcess server_;
  HTTPClient client_;
  std::string session_;
};

TEST_F(Settings, SaveThroughTheFormAndTheJSONRoute) {
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  HTTPResponse page = get("/settings");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Settings</title>"));
  const std::string instance = instanceOnPage();
  ASSERT_EQ(instance.size(), 16u) << page.body;

  HTTPResponse saved = form("/settings", formBody({{"section", "agents"},
                                                   {"bools", "auto_register auto_approve"},
                                                   {"enrollment_token", kToken},
                                                   {"agent_timeout_seconds", "120"}}));
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.Header("Location"), "/settings?saved=4#agents");
  page = get("/settings?saved=4");
  EXPECT_TRUE(contains(
      page.body,
      "Saved 4 changes: enrollment_token auto_register auto_approve agent_timeout_seconds"))
      << page.body;

  HTTPResponse all = call(server_.BaseURL(), "GET", "/api/v1/settings");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(jsonText(all, "enrollment_token"), "••••••••");
  EXPECT_EQ(jsonText(all, "agent_timeout_seconds"), "120");
  EXPECT_EQ(jsonText(all, "instance_id"), instance);

  HTTPResponse put =
      call(server_.BaseURL(), "PUT", "/api/v1/settings",
           R"({"timezone":"Europe/Oslo","retention_raw_days":"bad"})", "application/json");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(jsonText(put, "error"), "Raw samples (days) must be a whole number");
  put = call(server_.BaseURL(), "PUT", "/api/v1/settings", R"({"timezone":"Europe/Oslo"})",
             "application/json");
  ASSERT_EQ(put.status, 200) << put.body;
  boost::json::value changes = parseJSON(put.body);
  ASSERT_TRUE(changes.is_array());
  EXPECT_EQ(changes.as_array().at(0).as_object().at("changed_by"), "ada");

  HTTPResponse history = call(server_.BaseURL(), "GET", "/api/v1/settings/history?limit=2");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(parseJSON(history.body).as_array().size(), 2u);
  HTTPResponse estimate =
      call(server_.BaseURL(), "GET", "/api/v1/settings/retention-estimate?retention_1m_days=0");
  ASSERT_EQ(estimate.status, 200);
  EXPECT_EQ(parseJSON(estimate.body).at("tiers").at(1).at("enabled"), false);

  HTTPResponse compacted = form("/settings/compact", "");
  EXPECT_EQ(compacted.status, 303);
  EXPECT_TRUE(compacted.Header("Location").starts_with("/settings?compacted="));
  EXPECT_TRUE(compacted.Header("Location").ends_with("#retention"));

  // The identifier outlives a restart; the token never shows.
  ASSERT_EQ(server_.Stop(), 0);
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  EXPECT_EQ(instanceOnPage(), instance);
  EXPECT_FALSE(contains(get("/settings").body, kToken));
  EXPECT_FALSE(contains(server_.Log(), kToken));
  ASSERT_EQ(server_.Stop(), 0);
}

TEST_F(Settings, HTTPSPageStoresAndSwapsTheServedCertificate) {
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  const int https_port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(https_port);

  // HTTPS cannot be switched on before there is a certificate.
  HTTPResponse r = form("/settings/tls/options", formBody({{"tls_enabled", "1"}}));
  EXPECT_EQ(r.Header("Location"), "/settings/tls?err=there+is+no+certificate+to+serve+with+yet");

  // Upload the chain and key pasted together into the certificate box.
  const tlsconf::PEMPair first = selfSigned();
  r = call(server_.BaseURL(), "POST", "/settings/tls/certificate",
           multipartBody({{"hostname", "127.0.0.1"},
                          {"certificate", first.certificate_pem + first.private_key_pem},
                          {"private_key", ""},
                          {"apply", "1"}}),
           "multipart/form-data; boundary=" + std::string(kBoundary));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), "/settings/tls?ok=Certificate+stored.");

  r = form("/settings/tls/options", formBody({{"hostname", "127.0.0.1"},
                                              {"tls_listen", listen},
                                              {"tls_enabled", "1"},
                                              {"tls_redirect_http", "1"}}));
  EXPECT_EQ(r.Header("Location"),
            "/settings/tls?ok=Saved.+Restart+the+server+for+a+listen-address+change+to+take+"
            "effect.");
  // No HTTPS listener runs yet, so plain HTTP is not sent to one, and the page says so.
  EXPECT_FALSE(TLSHandshake(https_port, TLS1_2_VERSION, 0).ok);
  EXPECT_EQ(get("/hosts").status, 200);
  HTTPResponse page = get("/settings/tls");
  EXPECT_TRUE(contains(page.body, "HTTPS is switched on but this process is not serving it."));

  // The next start serves the stored certificate and redirects plain HTTP, but not this page.
  ASSERT_EQ(server_.Stop(), 0);
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  ASSERT_TRUE(server_.WaitForLog("listening for HTTPS on " + listen)) << server_.Log();
  Handshake h = TLSHandshake(https_port, TLS1_2_VERSION, 0);
  ASSERT_TRUE(h.ok) << h.error;
  EXPECT_EQ(h.leaf_der, leafDER(first));
  EXPECT_EQ(get("/hosts").status, 307);
  EXPECT_EQ(get("/settings/tls").status, 200);

  // Over HTTPS, a generated certificate replaces it without a restart.
  const std::string https = "https://127.0.0.1:" + std::to_string(https_port);
  client_.TrustPEM(first.certificate_pem);
  r = call(https, "POST", "/settings/tls/generate", formBody({{"hostname", "127.0.0.1"}}),
           "application/x-www-form-urlencoded");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"),
            "/settings/tls?ok=Generated+a+self-signed+certificate+for+127.0.0.1.");
  Handshake swapped = TLSHandshake(https_port, TLS1_2_VERSION, 0);
  ASSERT_TRUE(swapped.ok) << swapped.error;
  EXPECT_NE(swapped.leaf_der, leafDER(first));
  EXPECT_EQ(swapped.common_name, "127.0.0.1");

  // The own certificate watched by an endpoint; the HTTPS page's forms answer on plain HTTP.
  r = form("/settings/tls/watch", "");
  EXPECT_EQ(r.Header("Location"),
            "/settings/tls?ok=Quillfern+is+now+watching+its+own+certificate.");
  HTTPResponse endpoints = call(server_.BaseURL(), "GET", "/api/v1/endpoints");
  EXPECT_TRUE(contains(endpoints.body, "\"https://127.0.0.1:" + std::to_string(https_port) + "/\""))
      << endpoints.body;

  // The stored key stays sealed and out of every page and log line.
  ASSERT_EQ(server_.Stop(), 0);
  withStore(server_, [&](store::Store& s) {
    Result<std::map<std::string, std::string>> rows = store::StoredSettings(s).GetSettings();
    ASSERT_TRUE(rows);
    EXPECT_FALSE(contains(rows->at("tls_private_key"), "PRIVATE KEY"));
  });
  EXPECT_FALSE(contains(server_.Log(), "PRIVATE KEY"));
}

}  // namespace
}  // namespace quillfern::e2e
