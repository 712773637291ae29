// The documented route tables against the real binary: every guarded route of every area
// challenges a caller nobody signed in (401 in JSON under "/api/", a sign-in redirect for a
// page), answers HEAD as GET, refuses the role just below its minimum with the role's name (in
// JSON under "/api/", in plain text for a page), lets its minimum role through, and refuses a
// state-changing request from another site.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/server/store/store.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

struct Route {
  const char* method;
  const char* path;  // a concrete address: ids that name nothing, so that no call changes much
  int role;          // the documented minimum: 1 viewer, 2 operator, 3 editor, 4 admin
};

// The guarded routes as the pages and the JSON API document them, area by area.
constexpr Route kRoutes[] = {
    // JSON API table.
    {"GET", "/api/v1/hosts", 1},
    {"POST", "/api/v1/hosts", 3},
    {"DELETE", "/api/v1/hosts/999999", 3},
    {"PATCH", "/api/v1/hosts/999999", 3},
    {"GET", "/api/v1/hosts/999999/metrics", 1},
    {"GET", "/api/v1/hosts/999999/series", 1},
    {"GET", "/api/v1/hosts/999999/processes", 1},
    {"GET", "/api/v1/hosts/999999/alerts", 1},
    {"PUT", "/api/v1/hosts/999999/parents", 3},
    {"GET", "/api/v1/servers", 1},
    {"POST", "/api/v1/servers", 3},
    {"DELETE", "/api/v1/servers/999999", 3},
    {"PATCH", "/api/v1/servers/999999", 3},
    {"GET", "/api/v1/servers/999999/metrics", 1},
    {"GET", "/api/v1/servers/999999/series", 1},
    {"GET", "/api/v1/servers/999999/processes", 1},
    {"GET", "/api/v1/servers/999999/alerts", 1},
    {"PUT", "/api/v1/servers/999999/parents", 3},
    {"GET", "/api/v1/alert-rules", 1},
    {"POST", "/api/v1/alert-rules/preview", 3},
    {"POST", "/api/v1/alert-rules", 3},
    {"GET", "/api/v1/alert-rules/999999", 1},
    {"DELETE", "/api/v1/alert-rules/999999", 3},
    {"PATCH", "/api/v1/alert-rules/999999", 3},
    {"GET", "/api/v1/alerts/rules", 1},
    {"POST", "/api/v1/alerts/rules", 3},
    {"GET", "/api/v1/alerts", 1},
    {"GET", "/api/v1/overview", 1},
    {"GET", "/api/v1/alerts/999999", 1},
    {"GET", "/api/v1/alerts/999999/series", 2},
    {"GET", "/api/v1/alerts/episodes", 1},
    {"GET", "/api/v1/alerts/events", 1},
    {"GET", "/api/v1/alerts/close-reasons", 1},
    {"POST", "/api/v1/alerts/999999/ack", 2},
    {"DELETE", "/api/v1/alerts/999999/ack", 2},
    {"POST", "/api/v1/alerts/999999/snooze", 2},
    {"DELETE", "/api/v1/alerts/999999/snooze", 2},
    {"POST", "/api/v1/alerts/999999/close", 2},
    {"POST", "/api/v1/alerts/999999/reopen", 2},
    {"GET", "/api/v1/maintenance", 2},
    {"POST", "/api/v1/maintenance", 2},
    {"DELETE", "/api/v1/maintenance/999999", 2},
    {"GET", "/api/v1/settings", 4},
    {"PUT", "/api/v1/settings", 4},
    {"GET", "/api/v1/settings/history", 4},
    {"GET", "/api/v1/settings/retention-estimate", 4},
    {"GET", "/api/v1/alerts/quality", 1},
    // Page table.
    {"GET", "/", 1},
    {"GET", "/hosts", 1},
    {"GET", "/hosts/999999", 1},
    {"POST", "/hosts/999999/delete", 3},
    {"POST", "/hosts/999999/monitoring", 3},
    {"GET", "/servers/999999", 1},
    {"POST", "/servers/999999/delete", 3},
    {"GET", "/hosts/new", 3},
    {"POST", "/hosts/new", 3},
    {"GET", "/servers/new", 3},
    {"POST", "/servers/new", 3},
    {"GET", "/alerts", 1},
    {"POST", "/alerts/bulk", 2},
    {"GET", "/alerts/999999", 1},
    {"POST", "/alerts/rules", 3},
    {"GET", "/alerts/rules", 1},
    {"GET", "/alerts/rules/new", 3},
    {"GET", "/alerts/rules/999999", 1},
    {"POST", "/alerts/rules/new/save", 3},
    {"POST", "/alerts/rules/999999/save", 3},
    {"POST", "/alerts/rules/999999/delete", 3},
    {"POST", "/alerts/999999/ack", 2},
    {"POST", "/maintenance", 2},
    {"POST", "/maintenance/999999/delete", 2},
    {"POST", "/maintenance/quick", 2},
    {"GET", "/alerts/quality", 1},
    {"GET", "/settings", 4},
    {"POST", "/settings", 4},
    {"POST", "/settings/compact", 4},
    // Accounts, directory, profile.
    {"GET", "/settings/users", 4},
    {"POST", "/settings/users", 4},
    {"POST", "/settings/users/999999", 4},
    {"POST", "/settings/users/999999/password", 4},
    {"POST", "/settings/users/999999/delete", 4},
    {"GET", "/api/v1/users", 4},
    {"GET", "/api/v1/me", 1},
    {"GET", "/settings/directory", 4},
    {"POST", "/settings/directory", 4},
    {"POST", "/settings/directory/test", 4},
    {"POST", "/settings/directory/groups", 4},
    {"POST", "/api/v1/directory/test", 4},
    {"GET", "/profile", 1},
    {"POST", "/profile", 1},
    {"POST", "/profile/password", 1},
    {"POST", "/profile/sessions/999999/revoke", 1},
    {"POST", "/profile/tokens", 3},  // the guard admits viewers; making a token needs editor
    {"POST", "/profile/tokens/999999/revoke", 1},
    // Notification channels.
    {"GET", "/settings/channels", 4},
    {"GET", "/settings/channels/new", 4},
    {"POST", "/settings/channels/new", 4},
    {"GET", "/settings/channels/999999", 4},
    {"POST", "/settings/channels/999999", 4},
    {"POST", "/settings/channels/999999/test", 4},
    {"POST", "/settings/channels/999999/delete", 4},
    {"POST", "/settings/channels/999999/routes", 4},
    {"POST", "/settings/channels/999999/template", 4},
    {"GET", "/api/v1/channels", 1},
    {"POST", "/api/v1/channels", 3},
    {"GET", "/api/v1/channels/999999", 1},
    {"DELETE", "/api/v1/channels/999999", 3},
    {"POST", "/api/v1/channels/999999/test", 3},
    {"GET", "/api/v1/notifications", 1},
    {"POST", "/api/v1/notifications/preview", 3},
    // Endpoints, certificates, availability.
    {"GET", "/endpoints", 1},
    {"GET", "/endpoints/new", 3},
    {"POST", "/endpoints/new", 3},
    {"GET", "/endpoints/999999", 1},
    {"GET", "/endpoints/999999/edit", 3},
    {"POST", "/endpoints/999999/edit", 3},
    {"POST", "/endpoints/999999/delete", 3},
    {"GET", "/api/v1/endpoints", 1},
    {"POST", "/api/v1/endpoints", 3},
    {"GET", "/api/v1/endpoints/999999", 1},
    {"PATCH", "/api/v1/endpoints/999999", 3},
    {"DELETE", "/api/v1/endpoints/999999", 3},
    {"GET", "/certificates", 1},
    {"GET", "/certificates/999999", 1},
    {"GET", "/certificates/new", 3},
    {"POST", "/certificates/999999/check", 2},
    {"GET", "/api/v1/certificates", 1},
    {"POST", "/api/v1/certificates/999999/check", 2},
    {"GET", "/availability", 1},
    {"GET", "/availability/new", 3},
    {"POST", "/availability/new", 3},
    {"GET", "/availability/999999", 3},
    {"POST", "/availability/999999", 3},
    {"POST", "/availability/999999/delete", 3},
    {"GET", "/api/v1/sla", 1},
    {"GET", "/availability.csv", 1},
    {"GET", "/alerts/incidents.csv", 1},
    // Dashboards.
    {"GET", "/dashboards", 1},
    {"GET", "/dashboards/nosuch", 1},
    {"GET", "/api/v1/dashboards", 1},
    {"GET", "/api/v1/dashboards/nosuch", 1},
    {"POST", "/api/v1/query", 1},
    {"GET", "/dashboards/new", 3},
    {"POST", "/dashboards/new", 3},
    {"POST", "/dashboards/import", 3},
    {"GET", "/dashboards/nosuch/edit", 3},
    {"GET", "/dashboards/nosuch/export", 1},
    {"POST", "/dashboards/nosuch/save", 3},
    {"POST", "/dashboards/nosuch/clone", 3},
    {"POST", "/dashboards/nosuch/delete", 3},
    {"POST", "/dashboards/nosuch/panels/add", 3},
    {"POST", "/dashboards/nosuch/panels/library", 3},
    {"POST", "/dashboards/nosuch/layout", 3},
    {"POST", "/dashboards/nosuch/panels/p1/remove", 3},
    {"POST", "/dashboards/nosuch/variables/add", 3},
    {"POST", "/dashboards/nosuch/variables/v/delete", 3},
    {"POST", "/api/v1/dashboards", 3},
    {"PUT", "/api/v1/dashboards/nosuch", 3},
    {"DELETE", "/api/v1/dashboards/nosuch", 3},
    {"POST", "/api/v1/dashboards/import", 3},
    {"POST", "/api/v1/dashboards/nosuch/clone", 3},
    {"GET", "/api/v1/dashboards/nosuch/export", 1},
    {"GET", "/api/v1/variables/hosts", 1},
    // Operations.
    {"GET", "/settings/config.json", 4},
    {"GET", "/settings/import", 4},
    {"POST", "/settings/import", 4},
    {"GET", "/api/v1/config", 4},
    {"POST", "/api/v1/config", 4},
    {"GET", "/settings/tls", 4},
    {"POST", "/settings/tls/certificate", 4},
    {"POST", "/settings/tls/generate", 4},
    {"POST", "/settings/tls/options", 4},
    {"POST", "/settings/tls/watch", 4},
    {"GET", "/settings/diagnostics.zip", 4},
};

constexpr const char* kRoleNames[] = {"", "viewer", "operator", "editor", "admin"};

class RouteTables : public ::testing::Test {
 protected:
  // The route's method (or another) as the account of the session ("" for nobody).
  HTTPResponse call(const Route& route, const std::string& session, std::string_view method = "",
                    HeaderList headers = {}) {
    if (!session.empty()) headers.emplace_back("Cookie", "quillfern_session=" + session);
    Result<HTTPResponse> r = client_.Do({method.empty() ? route.method : std::string(method),
                                         server_.BaseURL() + route.path, std::move(headers), ""});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }

  ServerProcess server_;
  HTTPClient client_;
};

TEST_F(RouteTables, EachRouteGuardsItsDocumentedRole) {
  server_.WriteConfig();
  std::string session[5];  // by rank; nobody at 0
  withStore(server_, [&](store::Store& s) {
    for (int i = 1; i <= 4; ++i) session[i] = makeAccount(s, kRoleNames[i], kRoleNames[i]);
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();

  for (const Route& route : kRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const bool api = std::string_view(route.path).starts_with("/api/");
    const bool get = std::string_view(route.method) == "GET";

    // Nobody: challenged, in JSON under "/api/", else sent to sign in (back here after a GET).
    HTTPResponse anon = call(route, "");
    if (api) {
      EXPECT_EQ(anon.status, 401);
      EXPECT_EQ(anon.body, "{\"error\":\"authentication required\"}\n");
    } else {
      EXPECT_EQ(anon.status, 303);
      const std::string want =
          get && std::string_view(route.path) != "/" ? "/login?next=" : "/login";
      EXPECT_TRUE(anon.Header("Location").starts_with(want)) << anon.Header("Location");
    }
    if (get) {
      EXPECT_EQ(call(route, "", "HEAD").status, anon.status);
    }

    // The role just below the minimum: refused with the minimum's name.
    const std::string refusal = "this needs the " + std::string(kRoleNames[route.role]) + " role";
    if (route.role > 1) {
      HTTPResponse below = call(route, session[route.role - 1]);
      EXPECT_EQ(below.status, 403);
      EXPECT_EQ(below.body, api ? "{\"error\":\"" + refusal + "\"}\n" : refusal + "\n");
    }

    // The minimum role passes the guard (whatever the handler then makes of the empty request).
    HTTPResponse ok = call(route, session[route.role]);
    EXPECT_NE(ok.status, 401) << ok.body;
    EXPECT_EQ(ok.body.find("this needs the "), std::string::npos) << ok.status << " " << ok.body;

    // A state-changing request from another site is refused before any of that.
    if (!get) {
      HTTPResponse cross = call(route, session[4], "", {{"Sec-Fetch-Site", "cross-site"}});
      EXPECT_EQ(cross.status, 403);
      EXPECT_NE(cross.body.find("this request came from another site"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quillfern::e2e
