/*
 * Sends requests to the server's handler as a viewer, an operator, an editor and an administrator,
 * and checks the status, headers and page text that come back. SetUp signs the four accounts in
 * before each test, and a test picks its caller by passing that account's session through
 * cookie(), or sends no cookie to act as a visitor. Most expectations sit in tables of paths: role
 * checks, redirects from old addresses and page titles. The role table depends on its callers
 * being ordered from the lowest role to the highest.
 */
#include <gtest/gtest.h>

#include "internal/server/api/signin_testing.h"

namespace quillfern::api {
namespace {

using testing::basic;
using testing::cookie;

class WebRoutesTest : public testing::SigninTest {
 protected:
  // The base set-up runs first, then the handler is made, and only then do the accounts sign in.
  // The console name and password given here are the ones RolesOfTheTable later sends as a basic
  // credential.
  void SetUp() override {
    SigninTest::SetUp();
    makeHandler("console", "console-password");
    viewer_ = signedIn("vic", "viewer");
    operator_ = signedIn("otto", "operator");
    editor_ = signedIn("edie", "editor");
    admin_ = signedIn("ada", "admin");
  }

  // What signedIn returned for each account, ready to be passed to cookie().
  std::string viewer_, operator_, editor_, admin_;
};

TEST_F(WebRoutesTest, RootIsTheOverviewAndNothingElse) {
  Answer root = serve("GET", "/", {cookie(viewer_)});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<title>Quillfern — Overview</title>"), std::string::npos);
  // The active class and the href are matched as one string, so a different highlighted entry
  // would not satisfy this.
  EXPECT_NE(root.body.find("class=\"nav-item active\" href=\"/\""), std::string::npos);
  // A viewer sees no Admin group; an administrator does.
  EXPECT_EQ(root.body.find("href=\"/settings/users\""), std::string::npos);
  EXPECT_NE(serve("GET", "/", {cookie(admin_)}).body.find("href=\"/settings/users\""),
            std::string::npos);

  // A signed-in caller is used so that the answer is the 404 itself; a visitor without a session
  // could be sent to the login page instead.
  Answer other = serve("GET", "/no-such-page", {cookie(viewer_)});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  // HEAD is answered on a page that the table below lists only under GET.
  EXPECT_EQ(serve("HEAD", "/hosts", {cookie(viewer_)}).status, 200);
}

TEST_F(WebRoutesTest, RolesOfTheTable) {
  // Until their pages are built, pages answer inside the frame and form targets 501; the built
  // form targets send the browser on.
  struct {
    const char* method;
    const char* path;
    const char* role;  // the lowest role that passes
    int status = 0;    // of the callers that pass; 0: 200 for a page, 501 for a form target
  } cases[] = {
      {"GET", "/hosts", "viewer"},
      {"GET", "/hosts/3", "viewer", 404},  // no host 3
      {"GET", "/hosts/new", "editor"},
      {"POST", "/hosts/new", "editor", 200},
      {"POST", "/hosts/3/delete", "editor", 303},
      {"POST", "/hosts/3/monitoring", "editor", 303},
      {"POST", "/servers/3/delete", "editor", 303},
      {"POST", "/servers/new", "editor", 200},
      {"GET", "/api/v1/overview", "viewer"},
      {"GET", "/alerts", "viewer"},
      {"GET", "/alerts/7", "viewer", 404},
      {"GET", "/alerts/quality", "viewer"},
      {"POST", "/alerts/bulk", "operator", 303},
      {"POST", "/alerts/7/ack", "operator", 303},
      {"POST", "/alerts/nope/ack", "operator", 400},
      {"POST", "/maintenance/quick", "operator", 303},
      {"GET", "/alerts/rules", "viewer"},
      {"POST", "/alerts/rules", "editor", 303},
      {"GET", "/alerts/rules/new", "editor"},
      {"GET", "/alerts/rules/5", "viewer"},
      {"POST", "/alerts/rules/new/save", "editor", 303},
      {"POST", "/alerts/rules/5/save", "editor", 303},
      {"POST", "/alerts/rules/5/delete", "editor", 303},
      {"POST", "/maintenance", "operator", 303},
      {"POST", "/maintenance/2/delete", "operator", 303},
      {"GET", "/settings", "admin"},
      {"POST", "/settings", "admin", 303},
      {"POST", "/settings/compact", "admin", 303},
  };
  // Lowest role first. The loop below needs this order, because it treats every caller from the
  // matching role onwards as allowed.
  const std::pair<const char*, std::string*> callers[] = {
      {"viewer", &viewer_}, {"operator", &operator_}, {"editor", &editor_}, {"admin", &admin_}};
  for (const auto& c : cases) {
    bool passes = false;
    for (const auto& [role, session] : callers) {
      // Once true, this stays true for the rest of the row. For an "operator" row the viewer gets
      // 403, the operator matches, and the editor and administrator then pass without matching by
      // name.
      passes = passes || std::string_view(role) == c.role;
      // The form is sent with every request, GET rows included, so one call serves both kinds of
      // row.
      Answer a = serve(c.method, c.path, {cookie(*session), testing::form()});
      if (passes) {
        // An explicit status wins over the default: GET /hosts/3 wants 404 from each caller that
        // passes, while GET /hosts has 0 and wants 200.
        const int want = c.status != 0 ? c.status : std::string_view(c.method) == "GET" ? 200 : 501;
        EXPECT_EQ(a.status, want) << c.method << " " << c.path << " as " << role;
      } else {
        EXPECT_EQ(a.status, 403) << c.method << " " << c.path << " as " << role;
        // The refusal names the role the row requires, not the role the caller has.
        EXPECT_EQ(a.body, "this needs the " + std::string(c.role) + " role\n");
      }
    }
  }
  // The console credential passes the administrator's pages.
  EXPECT_EQ(serve("GET", "/settings", {basic("console", "console-password")}).status, 200);
}

TEST_F(WebRoutesTest, LiteralSegmentsWin) {
  // /hosts/3 and /hosts/new have the same shape, so the title is what shows that "new" reached the
  // add page and was not read as a host id.
  Answer new_host = serve("GET", "/hosts/new", {cookie(editor_)});
  EXPECT_NE(new_host.body.find("<title>Quillfern — Add Server</title>"), std::string::npos);
  Answer rules = serve("GET", "/alerts/rules", {cookie(viewer_)});
  EXPECT_NE(rules.body.find("<title>Quillfern — Alert rules</title>"), std::string::npos);
  EXPECT_NE(rules.body.find("class=\"nav-item active\" href=\"/alerts/rules\""), std::string::npos);
}

TEST_F(WebRoutesTest, OlderServerAddresses) {
  // An id is carried over unchecked, so "abc" redirects too, and its query is kept. The encoded
  // line break stays encoded in Location and the colon becomes %3A, so the value remains a single
  // header line. /servers/new drops its query, and a viewer gets 403 with no Location, because the
  // role is checked before the redirect.
  struct {
    const char* target;
    const std::string* session;
    int status;
    const char* location;
  } cases[] = {
      {"/servers/12", &viewer_, 301, "/hosts/12"},
      {"/servers/12?from=now-1h", &viewer_, 301, "/hosts/12?from=now-1h"},
      {"/servers/abc", &viewer_, 301, "/hosts/abc"},
      {"/servers/a%0D%0ASet-Cookie:x", &viewer_, 301, "/hosts/a%0D%0ASet-Cookie%3Ax"},
      {"/servers/new", &editor_, 301, "/hosts/new"},
      {"/servers/new?x=1", &editor_, 301, "/hosts/new"},
      {"/servers/new", &viewer_, 403, ""},
  };
  for (const auto& c : cases) {
    Answer a = serve("GET", c.target, {cookie(*c.session)});
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.target;
  }
  // Behind the guard: the visitor signs in first and comes back to the old address.
  Answer anon = serve("GET", "/servers/12?from=now-1h");
  // The whole old address, query included, is escaped into one parameter value: "/" becomes %2F,
  // "?" becomes %3F and "=" becomes %3D.
  EXPECT_EQ(anon.header.Get("Location"), "/login?next=%2Fservers%2F12%3Ffrom%3Dnow-1h");
}

TEST_F(WebRoutesTest, OtherMethodsAre405) {
  Answer del = serve("DELETE", "/hosts/3", {cookie(editor_)});
  EXPECT_EQ(del.status, 405);
  // Looks for GET within the header, so other methods may be listed beside it.
  EXPECT_NE(del.header.Get("Allow").find("GET"), std::string::npos);
}

TEST_F(WebRoutesTest, NavigationTargetsAnswerWithTheirPages) {
  struct {
    const char* path;
    const char* title;
    // The lowest role that may open the page, and the role just under it that must be refused.
    // Testing these two pins the boundary without trying all four accounts.
    const std::string* lowest;
    const std::string* below;  // nullptr: every caller passes
  } cases[] = {
      {"/dashboards", "Dashboards", &viewer_, nullptr},
      {"/endpoints", "Endpoints", &viewer_, nullptr},
      {"/certificates", "Certificates", &viewer_, nullptr},
      {"/availability", "Availability", &viewer_, nullptr},
      {"/profile", "Profile", &viewer_, nullptr},
      {"/settings/tls", "HTTPS", &admin_, &editor_},
      {"/settings/directory", "Directory", &admin_, &editor_},
  };
  for (const auto& c : cases) {
    Answer a = serve("GET", c.path, {cookie(*c.lowest)});
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_NE(a.body.find("<title>Quillfern — " + std::string(c.title) + "</title>"),
              std::string::npos)
        << c.path;
    if (c.below != nullptr) {
      EXPECT_EQ(serve("GET", c.path, {cookie(*c.below)}).status, 403) << c.path;
    }
  }
  // Without a cookie the page redirects to sign-in, and next carries the path to come back to.
  EXPECT_EQ(serve("GET", "/dashboards").header.Get("Location"), "/login?next=%2Fdashboards");
}

}  // namespace
}  // namespace quillfern::api
