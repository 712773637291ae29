// The configuration transfer of the real binary: an export taken from one server carries no
// credential in the clear, previews as unchanged on the same server, and applies on a second
// one; the import page shows its plan in the same answer.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/http/http.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Each test writes a config that names a console account, starts one or two servers and drives
// them over HTTP as that account. The first test feeds the body of a single export to the JSON
// preview, to the import form and, with apply=1, to a second server. The second test applies a
// hand-written file and reads the alert rules back. The config is written, and the store seeded
// where a test needs it, before StartAndWait.
constexpr std::string_view kConsoleUser = "console";
constexpr std::string_view kConsolePass = "console-e2e-transfer-9c1d";
// Both values are distinctive, so a plain substring search of the export finds one only if the
// credential itself is there.
constexpr std::string_view kSMTPPassword = "smtp-pass-e2e-4f1a";
constexpr std::string_view kHookSecret = "HOOKSECRET-e2e-31b7";

class ConfigTransfer : public ::testing::Test {
 protected:
  static void prepare(ServerProcess& server) {
    server.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                       "\nadmin_password=" + std::string(kConsolePass) + "\n");
  }
  static HeaderList console(HeaderList more = {}) {
    // Basic credentials are user:password in Base64. The user name must hold no colon, since the
    // first one ends it.
    more.emplace_back("Authorization",
                      "Basic " + encoding::Base64Encode(std::string(kConsoleUser) + ":" +
                                                        std::string(kConsolePass)));
    return more;
  }
  HTTPResponse call(const ServerProcess& server, std::string method, std::string_view path,
                    std::string body = "", std::string type = "application/json") {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = server.BaseURL() + std::string(path);
    req.headers = console({{"Content-Type", std::move(type)}});
    req.body = std::move(body);
    Result<HTTPResponse> r = client_.Do(req);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and this function has a
    // result. The message is built only on failure, so error() is not reached on success. A failed
    // transport yields a default response, and the caller goes on to its own status check.
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }

  HTTPClient client_;
};

TEST_F(ConfigTransfer, ExportPreviewAndApplyAcrossServers) {
  ServerProcess from;
  prepare(from);
  // A failed ASSERT inside the lambda leaves only the lambda, not the test body.
  withStore(from, [](store::Store& s) {
    ASSERT_TRUE(store::StoredSettings(s).UpdateSettings(
        {{"smtp_password", std::string(kSMTPPassword)}, {"instance_name", "Lab"}}, "e2e"));
  });
  ASSERT_TRUE(from.StartAndWait()) << from.Log();
  // The secret is the path of the webhook URL, so a credential must be recognised in a channel's
  // url and not just in a field named as a password.
  HTTPResponse made =
      call(from, "POST", "/api/v1/channels",
           R"({"name":"ops","type":"webhook","config":{"url":"http://127.0.0.1:9/)" +
               std::string(kHookSecret) + R"("}})");
  ASSERT_EQ(made.status, 201) << made.body;

  HTTPResponse exported = call(from, "GET", "/settings/config.json");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_TRUE(exported.Header("Content-Disposition")
                  .starts_with("attachment; filename=\"quillfern-config-"));
  // The three secrets reach the server by different ways: a stored setting, a channel made over
  // the API and the config file.
  for (std::string_view secret : {kSMTPPassword, kHookSecret, kConsolePass}) {
    EXPECT_EQ(exported.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(exported.body.find("instance_id"), std::string::npos);

  // On the same server every object is already there.
  HTTPResponse same = call(from, "POST", "/api/v1/config", exported.body);
  ASSERT_EQ(same.status, 200) << same.body;
  boost::json::value plan = boost::json::parse(same.body);
  // Without apply=1 the route answers with the plan alone.
  EXPECT_FALSE(plan.at("applied").as_bool());
  for (const boost::json::value& c : plan.at("plan").at("changes").as_array()) {
    EXPECT_EQ(c.at("action").as_string(), "unchanged") << boost::json::serialize(c);
  }

  // The import page renders the plan at once.
  HTTPResponse page =
      call(from, "POST", "/settings/import", "config=" + http::QueryEscape(exported.body),
           "application/x-www-form-urlencoded");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("What this would do"), std::string::npos);
  // The file leaves the secrets out, so the plan has to say that the stored one stays.
  EXPECT_NE(page.body.find("secret kept as it is"), std::string::npos);

  // This store is not seeded, so the same file that changed nothing on the first server now has a
  // setting to update and a channel to create.
  ServerProcess to;
  prepare(to);
  ASSERT_TRUE(to.StartAndWait()) << to.Log();
  HTTPResponse applied = call(to, "POST", "/api/v1/config?apply=1", exported.body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The text pins the order of the keys and the compact spacing of the answer. It stops after
  // action, so later fields are free to change.
  EXPECT_NE(applied.body.find(R"({"kind":"setting","name":"instance_name","action":"update")"),
            std::string::npos)
      << applied.body;
  EXPECT_NE(applied.body.find("new channel with no credentials in the file"), std::string::npos);
  HTTPResponse again = call(to, "GET", "/api/v1/config");
  ASSERT_EQ(again.status, 200);
  // The export puts a space after the colon, unlike the compact plan above, so the two searches
  // are spelled differently.
  EXPECT_NE(again.body.find("\"instance_name\": \"Lab\""), std::string::npos) << again.body;

  // An empty object parses as JSON and is still refused.
  HTTPResponse refused = call(to, "POST", "/api/v1/config", "{}");
  EXPECT_EQ(refused.status, 400);
}

// A file cannot plant a built-in rule (one that nobody may delete) nor replace the shipped one.
TEST_F(ConfigTransfer, ImportedRulesAreNeverBuiltIn) {
  ServerProcess server;
  prepare(server);
  ASSERT_TRUE(server.StartAndWait()) << server.Log();
  HTTPResponse applied = call(server, "POST", "/api/v1/config?apply=1",
                              R"({"quillfern_config_version":1,"alert_rules":[
        {"name":"Planted","metric":"cpu.usage_pct","warn_threshold":80,"builtin":true},
        {"name":"Agent not reporting","metric":"cpu.usage_pct","warn_threshold":1}]})");
  // A rule that cannot be applied does not fail the request: the answer stays 200 and carries the
  // reason, while Planted from the same file is created.
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_NE(applied.body.find("a built-in rule of this name already exists"), std::string::npos)
      << applied.body;

  HTTPResponse rules = call(server, "GET", "/api/v1/alert-rules");
  ASSERT_EQ(rules.status, 200) << rules.body;
  int planted = 0;
  const boost::json::value list = boost::json::parse(rules.body);
  for (const boost::json::value& r : list.as_array()) {
    const std::string_view name = r.at("name").as_string();
    if (name == "Planted") {
      ++planted;
      EXPECT_FALSE(r.at("builtin").as_bool());
    }
    if (name == "Agent not reporting") {
      EXPECT_TRUE(r.at("builtin").as_bool());
      // The file gave this name the metric cpu.usage_pct, so host.reachable shows that the shipped
      // rule was not overwritten.
      EXPECT_EQ(r.at("metric").as_string(), "host.reachable");
    }
  }
  // The checks in the loop run only for rules that are found. The count proves that Planted was
  // imported, and only once.
  EXPECT_EQ(planted, 1);
}

}  // namespace
}  // namespace quillfern::e2e
