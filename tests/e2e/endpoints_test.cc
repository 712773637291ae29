// The endpoint pages and JSON routes of the real binary: a form create with its redirect, the
// list and detail pages, the JSON create, read, change and delete, and the role refusals.
// Every endpoint made here is disabled, so the server's checkers never probe it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

// Drives the endpoint routes with two stored sessions, edie as editor and vic as viewer: vic is
// refused writes that edie may make, and vic's reads show what edie changed. The accounts must be
// made before the server starts, as the store is opened directly for them. The session token goes
// with each call, so one client serves both users.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      edie_ = makeAccount(s, "edie", "editor");
      vic_ = makeAccount(s, "vic", "viewer");
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HTTPResponse call(std::string method, std::string_view path, const std::string& session,
                    std::string body = "") {
    return sessionCall(client_, server_, std::move(method), path, std::move(body), session);
  }

  ServerProcess server_;
  HTTPClient client_;
  std::string edie_, vic_;
};

TEST_F(Endpoints, FormCreateAndPages) {
  // No "enabled" field is sent, just as a browser leaves out an unticked box, and so the endpoint
  // is made disabled.
  HTTPResponse made = sessionForm(client_, server_, "/endpoints/new",
                                  formBody({{"url", "https://shop.test/health?x=1"},
                                            {"check_http", "1"},
                                            {"interval_seconds", "60"},
                                            {"timeout_seconds", "10"}}),
                                  edie_);
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string location = made.Header("Location");
  EXPECT_TRUE(contains(location, "?ok=Created")) << location;
  // Cuts the notice off the redirect to get the detail path: "/endpoints/7?ok=Created" becomes
  // "/endpoints/7".
  const std::string detail = location.substr(0, location.find('?'));

  HTTPResponse list = call("GET", "/endpoints", vic_);
  EXPECT_EQ(list.status, 200);
  // No name was sent, so the list shows the host part of the URL.
  EXPECT_TRUE(contains(list.body, ">shop.test</a>")) << list.body;
  EXPECT_TRUE(contains(list.body, "disabled"));
  HTTPResponse page = call("GET", detail, vic_);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "https://shop.test/health?x=1"));
  EXPECT_TRUE(contains(page.body, "no probes yet"));

  // Comes before edie's delete, so that the 403 is about the role and not about a missing
  // endpoint.
  EXPECT_EQ(sessionForm(client_, server_, detail + "/delete", "", vic_).status, 403);
  HTTPResponse del = sessionForm(client_, server_, detail + "/delete", "", edie_);
  EXPECT_EQ(del.status, 303);
  EXPECT_EQ(del.Header("Location"), "/endpoints?ok=Deleted");
  EXPECT_EQ(call("GET", detail, vic_).status, 404);
  // An id that is not a number gets its own answer, unlike a well-formed id that no longer exists.
  EXPECT_EQ(call("GET", "/endpoints/abc", vic_).body, "invalid id\n");
}

TEST_F(Endpoints, JSONRoutes) {
  EXPECT_EQ(call("GET", "/api/v1/endpoints", vic_).body, "[]\n");
  const std::string body = R"({"url": "db.test:5432", "check_tcp": true, "enabled": false})";
  EXPECT_EQ(call("POST", "/api/v1/endpoints", vic_, body).status, 403);
  HTTPResponse made = call("POST", "/api/v1/endpoints", edie_, body);
  ASSERT_EQ(made.status, 201) << made.body;
  const int64_t id = parseJSON(made.body).at("host_id").as_int64();
  const std::string path = fmt::format("/api/v1/endpoints/{}", id);

  HTTPResponse renamed = call("PATCH", path, edie_, R"({"hostname": "db", "tcp_port": 5433})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  boost::json::object got = parseJSON(call("GET", path, vic_).body).as_object();
  EXPECT_EQ(got.at("hostname").as_string(), "db");
  EXPECT_EQ(got.at("tcp_port").as_int64(), 5433);
  // The PATCH did not name this field, so the value from the create has to survive it.
  EXPECT_FALSE(got.at("enabled").as_bool());
  // One entry also shows that vic's refused POST stored nothing.
  EXPECT_EQ(parseJSON(call("GET", "/api/v1/endpoints", vic_).body).as_array().size(), 1u);

  HTTPResponse refused = call("PATCH", path, edie_, R"({"interval_seconds": 5})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"the interval has to be at least 10 seconds\"}\n");

  EXPECT_EQ(call("DELETE", path, edie_).status, 204);
  EXPECT_EQ(call("GET", path, vic_).body, "{\"error\":\"no endpoint with that id\"}\n");
  // Deleting an id that is not there answers 204 too, so a repeated delete is no error.
  EXPECT_EQ(call("DELETE", "/api/v1/endpoints/777", edie_).status, 204);
}

}  // namespace
}  // namespace quillfern::e2e
