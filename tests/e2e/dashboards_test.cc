// Dashboard files through the real binary: the download of the shipped dashboard for a viewer,
// an import over the JSON API and through the list page's upload form, the round trip of an
// exported file with overwrite, the refusals (a shipped uid, a key the file may not carry, a
// body over 1 MiB through the HTTP layer's limit, a viewer), the editor's variable Remove forms,
// and the browser's grid engine among the static files.
#include "internal/server/store/dashboards.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

constexpr std::string_view kBoundary = "e2e-dashboard-file";

std::string upload(std::string_view file, std::string_view overwrite) {
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{1}\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"overwrite\"\r\n\r\n{2}\r\n--{0}--\r\n",
      kBoundary, file, overwrite);
}

class Dashboards : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    withStore(server_, [&](store::Store& s) {
      vic_ = makeAccount(s, "vic", "viewer");
      edie_ = makeAccount(s, "edie", "editor");
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HTTPResponse call(std::string method, std::string_view path, std::string body = "",
                    const std::string* session = nullptr, HeaderList headers = kJSON) {
    return sessionCall(client_, server_, std::move(method), path, std::move(body),
                       session ? *session : edie_, std::move(headers));
  }

  ServerProcess server_;
  HTTPClient client_;
  std::string vic_, edie_;
};

TEST_F(Dashboards, ExportImportRoundTrip) {
  HTTPResponse shipped = call("GET", "/dashboards/quillfern-fleet-health/export", "", &vic_, {});
  ASSERT_EQ(shipped.status, 200) << shipped.body;
  EXPECT_EQ(shipped.Header("Content-Disposition"),
            R"(attachment; filename="fleet-health.quillfern-dashboard.json")");
  EXPECT_EQ(shipped.Header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_FALSE(shipped.body.empty());
  EXPECT_EQ(shipped.body.back(), '\n');
  EXPECT_EQ(shipped.body.find("\n\n"), std::string::npos);

  // The shipped file itself is refused, overwrite or not.
  for (std::string_view q : {"", "?overwrite=1"}) {
    HTTPResponse r = call("POST", "/api/v1/dashboards/import" + std::string(q), shipped.body);
    EXPECT_EQ(r.status, 409) << r.body;
  }

  // With its uid and local flag taken out it is a dashboard of the user's.
  std::string mine = shipped.body;
  const std::string uid_line = R"("uid": "quillfern-fleet-health")";
  mine.replace(mine.find(uid_line), uid_line.size(), R"("uid": "team-fleet")");
  HTTPResponse created = call("POST", "/api/v1/dashboards/import", mine);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(jsonText(created, "uid"), "team-fleet");

  HTTPResponse file = call("GET", "/api/v1/dashboards/team-fleet/export", "", &vic_, {});
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "application/json; charset=utf-8");
  HTTPResponse web =
      call("POST", "/dashboards/import", upload(file.body, "1"), nullptr,
           {{"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}});
  EXPECT_EQ(web.status, 303) << web.body;
  EXPECT_EQ(web.Header("Location"), "/dashboards/team-fleet/edit");

  // The overwrite replaced the dashboard: one more revision, the same panels.
  HTTPResponse again = call("GET", "/api/v1/dashboards/team-fleet/export", "", &vic_, {});
  EXPECT_TRUE(contains(again.body, "\"revision\": 2,")) << again.body;
  std::string expected = file.body;
  expected.replace(expected.find("\"revision\": 1,"), 14, "\"revision\": 2,");
  EXPECT_EQ(again.body, expected);
}

TEST_F(Dashboards, Refusals) {
  HTTPResponse local = call("POST", "/api/v1/dashboards/import", R"({"title":"t","id":4})");
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(jsonText(local, "error"),
            R"(remove "id" from the file and import again: row ids are local to an install)");

  // Past 1 MiB the HTTP layer stops reading; the answer is still the importer's.
  std::string big = R"({"title":"big"})";
  big.resize((1 << 20) + 4096, ' ');
  HTTPResponse large = call("POST", "/api/v1/dashboards/import", big);
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(jsonText(large, "error"), "that file is too large to be a dashboard");

  HTTPResponse viewer = call("POST", "/api/v1/dashboards/import", R"({"title":"t"})", &vic_);
  EXPECT_EQ(viewer.status, 403);

  HTTPResponse none = call("GET", "/api/v1/dashboards/missing/export", "", &vic_, {});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  HTTPResponse empty = sessionForm(client_, server_, "/dashboards/import", "document=", edie_);
  EXPECT_EQ(empty.status, 303);
  EXPECT_EQ(empty.Header("Location"), "/dashboards?err=choose+a+file+or+paste+a+dashboard");

  sqlite::Conn c = sideConn(server_.DataDir() + "/fleet.db");
  Result<int64_t> n = c.QueryValue<int64_t>("SELECT COUNT(*) FROM dashboard");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

// The editor's variable table through the real router: a name with "/" is removed through its
// one escaped segment, and ".." (a step of the path in any browser) is offered no Remove form
// that would post to the dashboard's own delete.
TEST_F(Dashboards, EditorVariableRemoveForms) {
  HTTPResponse made = sessionForm(client_, server_, "/dashboards/new", "title=Vars", edie_);
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string edit = made.Header("Location");
  const std::string base = edit.substr(0, edit.size() - std::string_view("/edit").size());
  for (std::string_view name : {"..%2F..%2F..%2Fhosts%2F1", ".."}) {
    HTTPResponse added = sessionForm(client_, server_, base + "/variables/add",
                                     fmt::format("name={}&type=constant", name), edie_);
    EXPECT_EQ(added.Header("Location"), edit + "?saved=1") << name;
  }
  HTTPResponse page = call("GET", edit, "", nullptr, {});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(contains(page.body, "/variables/../")) << page.body;
  const std::string remove = base + "/variables/..%2F..%2F..%2Fhosts%2F1/delete";
  EXPECT_TRUE(contains(page.body, "action=\"" + remove + "\"")) << page.body;
  HTTPResponse removed = sessionForm(client_, server_, remove, "", edie_);
  EXPECT_EQ(removed.Header("Location"), edit + "?saved=1");
  HTTPResponse after = call("GET", edit, "", nullptr, {});
  EXPECT_FALSE(contains(after.body, "hosts%2F1"));
  EXPECT_TRUE(contains(after.body, "<td class=\"mono\">$..</td>")) << after.body;
}

TEST_F(Dashboards, TheGridEngineIsServed) {
  HTTPResponse js = call("GET", "/static/gridlayout.js", "", &vic_, {});
  ASSERT_EQ(js.status, 200);
  EXPECT_TRUE(contains(js.body, "QuillfernGrid")) << js.body.substr(0, 200);
}

}  // namespace
}  // namespace quillfern::e2e
