// The dashboard JSON routes of the real binary: a script with an editor's session creates a
// dashboard, replaces it from the revision it read, loses a stale replace, clones the shipped
// dashboard and deletes its own; a viewer's session is refused.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Sends requests to the dashboard JSON routes under two sessions, an editor's and a viewer's, and
// checks status, error text and stored result. SetUp creates both accounts in the store before the
// server starts and keeps their tokens, which call sends as the session cookie. The steps inside a
// test depend on each other: the uid and the revision from one answer decide what the next request
// may do.
class DashboardAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      editor_ = makeAccount(s, "eddie", "editor");
      viewer_ = makeAccount(s, "vera", "viewer");
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HTTPResponse call(std::string method, std::string_view path, const std::string& token,
                    std::string body = "") {
    HTTPRequest req;
    req.method = std::move(method);
    req.url = server_.BaseURL() + std::string(path);
    req.headers = {{"Cookie", "quillfern_session=" + token}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    Result<HTTPResponse> r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  // The error_code overload does not throw on a malformed body: the test fails showing the text,
  // and the value is null.
  static boost::json::value json(const HTTPResponse& r) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }

  ServerProcess server_;
  HTTPClient client_;
  std::string editor_;
  std::string viewer_;
};

TEST_F(DashboardAPI, AScriptManagesItsDashboard) {
  HTTPResponse made = call("POST", "/api/v1/dashboards", editor_,
                           R"({"title":"Ops","panels":[{"type":"text","gridPos":{"w":6,"h":4}}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The request named no uid, so the path for the later steps comes from the answer.
  const std::string uid(json(made).at("uid").as_string());
  const std::string path = "/api/v1/dashboards/" + uid;

  HTTPResponse replaced = call("PUT", path, editor_, R"({"title":"Ops 2","revision":1})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(json(replaced).at("revision"), 2);

  // The replace above moved the dashboard from revision 1 to 2, so a second write based on 1 is a
  // conflict.
  HTTPResponse stale = call("PUT", path, editor_, R"({"title":"Ops 3","revision":1})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json(stale).at("error"), "dashboard changed since it was loaded");

  HTTPResponse exported = call("GET", path + "/export", viewer_);
  ASSERT_EQ(exported.status, 200);
  // Still the title of the first replace: the refused one wrote nothing.
  EXPECT_EQ(json(exported).at("title"), "Ops 2");
  // PUT replaces the whole document. Its body had no panels, so the text panel from the creation
  // is gone and the export shows null.
  EXPECT_EQ(json(exported).at("panels"), nullptr);

  HTTPResponse refused = call("DELETE", path, viewer_);
  EXPECT_EQ(refused.status, 403);

  // The 204 also shows that the viewer's refused delete left the dashboard in place.
  HTTPResponse gone = call("DELETE", path, editor_);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(call("GET", path + "/export", viewer_).status, 404);
}

TEST_F(DashboardAPI, TheShippedDashboardIsClonedNotChanged) {
  const std::string shipped = "/api/v1/dashboards/quillfern-fleet-health";
  // The editor may replace other dashboards, so this 403 comes from the target and not from the
  // role.
  HTTPResponse put = call("PUT", shipped, editor_, R"({"title":"Mine"})");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(json(put).at("error"), "shipped dashboards are read-only — use Save as");
  EXPECT_EQ(call("DELETE", shipped, editor_).status, 403);

  // The title travels in the query, where %20 decodes to a space, and the request has no body. The
  // copy records the uid it came from.
  HTTPResponse copy = call("POST", shipped + "/clone?title=Fleet%20mine", editor_);
  ASSERT_EQ(copy.status, 201) << copy.body;
  EXPECT_EQ(json(copy).at("title"), "Fleet mine");
  EXPECT_EQ(json(copy).at("derived_from_uid"), "quillfern-fleet-health");
  EXPECT_EQ(call("POST", shipped + "/clone", viewer_).status, 403);
}

}  // namespace
}  // namespace quillfern::e2e
