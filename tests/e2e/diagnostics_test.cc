// The diagnostic bundle of the real binary: downloaded with the console credential and read
// back with libarchive; the setup token the server logged, a sealed enrolment token and a
// webhook channel's address and secret header reach none of its members.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/api/zip_testing.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Plants each secret by the route it takes in real use: the console password in the config file,
// the enrolment token in the stored settings, the webhook's address and header through the JSON
// API, and the setup token by the server itself at its start. The test then downloads the archive,
// searches the members for those values and checks that the useful facts around them survived. The
// config and the stored token have to be in place before the server starts.
constexpr std::string_view kConsoleUser = "console";
constexpr std::string_view kConsolePass = "console-e2e-diagnostics-5b2e";
constexpr std::string_view kEnrolment = "enrol-e2e-diag-0f3c9a7b6d5e4c3b2a19";
constexpr std::string_view kHookPath = "/services/T0/B0/HOOKPATHSECRET";
constexpr std::string_view kHeaderSecret = "hdr-secret-e2e-77aa";

using Member = api::testing::ZipMember;
using api::testing::unzip;

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                        "\nadmin_password=" + std::string(kConsolePass) + "\n");
    withStore(server_, [](store::Store& s) {
      ASSERT_TRUE(store::StoredSettings(s).UpdateSettings(
          {{"enrollment_token", std::string(kEnrolment)}}, "e2e"));
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  // Adds the credential to its own copy of the headers, so a caller names only what is special to
  // its request.
  HeaderList console(HeaderList more = {}) {
    more.emplace_back("Authorization",
                      "Basic " + encoding::Base64Encode(std::string(kConsoleUser) + ":" +
                                                        std::string(kConsolePass)));
    return more;
  }

  ServerProcess server_;
  HTTPClient client_;
};

TEST_F(Diagnostics, BundleCarriesNoSecret) {
  // No account yet: the server logs the one-time setup address with its token.
  std::optional<std::string> setup = server_.WaitForLog("/setup?token=");
  ASSERT_TRUE(setup) << server_.Log();
  // Skips the six characters of "token=" and takes all that follows. Text logged after the token
  // would join the value, and the search below could then miss the bare token.
  const std::string setup_token = setup->substr(setup->find("token=") + 6);
  // An empty token would be found at position 0 of every member, and a very short one could match
  // by chance.
  ASSERT_GE(setup_token.size(), 16u);

  const std::string hook = "http://127.0.0.1:9" + std::string(kHookPath);
  HTTPRequest made;
  made.method = "POST";
  made.url = server_.BaseURL() + "/api/v1/channels";
  made.headers = console({{"Content-Type", "application/json"}});
  made.body = R"({"name":"ops","type":"webhook","config":{"url":")" + hook +
              R"(","secret_header":")" + std::string(kHeaderSecret) + R"("}})";
  Result<HTTPResponse> channel = client_.Do(made);
  ASSERT_TRUE(channel);
  ASSERT_EQ(channel->status, 201) << channel->body;

  // The client has to hand back the 303 itself, not follow it.
  Result<HTTPResponse> anonymous = client_.Get(server_.BaseURL() + "/settings/diagnostics.zip");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 303);

  Result<HTTPResponse> got =
      client_.Get(server_.BaseURL() + "/settings/diagnostics.zip", console());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->Header("Content-Type"), "application/zip");
  EXPECT_TRUE(got->Header("Content-Disposition")
                  .starts_with("attachment; filename=\"quillfern-diagnostics-"));

  std::vector<Member> all = unzip(got->body);
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const Member& m : all) names.push_back(m.name);
  // Order counts as well as content: the checks below pick members by index, such as 1 for the log
  // and 5 for the channels.
  EXPECT_EQ(names,
            (std::vector<std::string>{"manifest.json", "log.txt", "settings.json", "hosts.json",
                                      "rules.json", "channels.json", "alert-events.json"}));
  // Searches the unpacked bytes, as compression would hide a match, and finds a value only in the
  // exact form listed.
  for (const Member& m : all) {
    for (std::string_view secret :
         {std::string_view(setup_token), kEnrolment, kHookPath, kHeaderSecret, kConsolePass}) {
      EXPECT_EQ(m.data.find(secret), std::string::npos) << secret << " in " << m.name;
    }
  }
  const Member& log = all.at(1);
  EXPECT_NE(log.data.find("quillfern-server: listening on"), std::string::npos) << log.data;
  // Without this and the line before, an empty log.txt would pass the search above.
  EXPECT_NE(log.data.find("/setup?token=[redacted]"), std::string::npos) << log.data;

  boost::json::value settings = boost::json::parse(all.at(2).data);
  EXPECT_EQ(settings.at("enrollment_token"), "[redacted]");
  boost::json::value channels = boost::json::parse(all.at(5).data);
  // Only the names of the config keys appear, sorted, although the request sent url first.
  EXPECT_EQ(channels.at(0).at("config_keys"), boost::json::parse(R"(["secret_header","url"])"));
  boost::json::value manifest = boost::json::parse(all.at(0).data);
  EXPECT_EQ(manifest.at("instance_id").as_string().size(), 16u);
}

}  // namespace
}  // namespace quillfern::e2e
