/*
 * Checks the router from outside: routes are registered with handlers that echo their own pattern,
 * requests go through ServeHTTP into a ResponseRecorder, and the body then shows which route was
 * picked. Tables of requests cover precedence, 405 answers, redirects and path values, and two
 * tests register their routes in both orders to show that order does not matter. Classify is
 * compared with real dispatch on the same requests. The last test covers registration itself, with
 * patterns that must be refused and overlapping ones that must be accepted.
 */
#include "internal/platform/http/router.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/http/test_client.h"

namespace quillfern::http {
namespace {

// Each route answers its own pattern, plus its path values as "name=value" lines.
Handler echo(const std::string& pattern, const std::vector<std::string>& names = {}) {
  // The pattern and names are captured by copy, since the handler lives in the router longer than
  // the arguments of echo.
  return [pattern, names](ResponseWriter& w, Request& r) {
    std::string body = pattern;
    for (const std::string& n : names) body += "\n" + n + "=" + std::string(r.PathValue(n));
    (void)w.Write(body);
  };
}

struct Served {
  int status;
  std::string body;
  Header header;
};

// Runs one request through a fresh recorder. The headers come from sent_header(), so a header set
// too late to be sent would not be seen by a test.
Served serve(const Router& router, std::string_view method, std::string_view target) {
  Request r = testing::NewRequest(method, target);
  ResponseRecorder w;
  router.ServeHTTP(w, r);
  return {w.status(), w.body(), w.sent_header()};
}

// The set is full of overlaps on purpose: "/hosts/new" against "/hosts/{id}", and "/alerts/rules"
// against "/alerts/{id}", plus equal paths that differ only in method.
const std::vector<std::pair<std::string, std::vector<std::string>>> kRoutes = {
    {"GET /{$}", {}},
    {"GET /hosts", {}},
    {"GET /hosts/{id}", {"id"}},
    {"GET /hosts/new", {}},
    {"POST /hosts/new", {}},
    {"POST /hosts/{id}/delete", {"id"}},
    {"GET /alerts/{id}", {"id"}},
    {"GET /alerts/rules", {}},
    {"GET /alerts/rules/{id}", {"id"}},
    {"POST /alerts/{id}/{action}", {"id", "action"}},
    {"POST /alerts/bulk", {}},
    {"GET /api/v1/alert-rules/{id}", {"id"}},
    {"DELETE /api/v1/alert-rules/{id}", {"id"}},
    {"PATCH /api/v1/alert-rules/{id}", {"id"}},
    {"GET /static/", {}},
};

// Literal segments win over "{name}" whatever the order of registration.
TEST(Router, PrecedenceInEitherOrder) {
  // Each pass builds a new router from the same routes, once in the listed order and once
  // reversed, and expects identical answers.
  for (bool reversed : {false, true}) {
    auto routes = kRoutes;
    if (reversed) std::reverse(routes.begin(), routes.end());
    Router router;
    for (const auto& [p, names] : routes) ASSERT_TRUE(router.Handle(p, echo(p, names))) << p;

    // The less obvious rows: "/hosts/a%2Fb" is a single segment and its value is decoded to "a/b";
    // HEAD is answered by the GET route; "/hosts/" is a 404 because "{id}" does not take an empty
    // segment and "GET /hosts" ends one segment earlier.
    struct {
      const char* method;
      const char* target;
      int status;
      const char* body;
    } cases[] = {
        {"GET", "/", 200, "GET /{$}"},
        {"GET", "/hosts", 200, "GET /hosts"},
        {"GET", "/hosts/new", 200, "GET /hosts/new"},
        {"GET", "/hosts/7", 200, "GET /hosts/{id}\nid=7"},
        {"GET", "/hosts/a%2Fb", 200, "GET /hosts/{id}\nid=a/b"},
        {"POST", "/hosts/new", 200, "POST /hosts/new"},
        {"POST", "/hosts/3/delete", 200, "POST /hosts/{id}/delete\nid=3"},
        {"GET", "/alerts/rules", 200, "GET /alerts/rules"},
        {"GET", "/alerts/5", 200, "GET /alerts/{id}\nid=5"},
        {"GET", "/alerts/rules/5", 200, "GET /alerts/rules/{id}\nid=5"},
        {"POST", "/alerts/bulk", 200, "POST /alerts/bulk"},
        {"POST", "/alerts/7/ack", 200, "POST /alerts/{id}/{action}\nid=7\naction=ack"},
        {"GET", "/static/vendor/uPlot.min.js", 200, "GET /static/"},
        {"HEAD", "/hosts/9", 200, "GET /hosts/{id}\nid=9"},
        {"GET", "/nothing", 404, "404 page not found\n"},
        {"GET", "/hosts/", 404, "404 page not found\n"},
        {"GET", "/hosts/7/extra", 404, "404 page not found\n"},
    };
    for (const auto& c : cases) {
      Served s = serve(router, c.method, c.target);
      EXPECT_EQ(s.status, c.status) << c.method << " " << c.target << " reversed=" << reversed;
      EXPECT_EQ(s.body, c.body) << c.method << " " << c.target << " reversed=" << reversed;
    }
  }
}

TEST(Router, MethodNotAllowed) {
  Router router;
  for (const auto& [p, names] : kRoutes) ASSERT_TRUE(router.Handle(p, echo(p, names)));
  Served s = serve(router, "POST", "/api/v1/alert-rules/4");
  EXPECT_EQ(s.status, 405);
  // Names come out sorted, and HEAD is listed without a route of its own because GET answers it.
  EXPECT_EQ(s.header.Get("Allow"), "DELETE, GET, HEAD, PATCH");
  EXPECT_EQ(s.body, "Method Not Allowed\n");
  s = serve(router, "DELETE", "/hosts/3");
  EXPECT_EQ(s.status, 405);
  // "POST /hosts/{id}/delete" lies one segment deeper, so POST is not offered for this path.
  EXPECT_EQ(s.header.Get("Allow"), "GET, HEAD");
  // A pattern of another method elsewhere does not stop a less specific one of this method.
  s = serve(router, "POST", "/alerts/rules");  // POST /alerts/{id}/{action} needs two segments
  EXPECT_EQ(s.status, 405);
}

TEST(Router, MethodlessAndSubtree) {
  Router router;
  ASSERT_TRUE(router.Handle("/api/", echo("/api/")));
  ASSERT_TRUE(router.Handle("GET /api/v1/me", echo("GET /api/v1/me")));
  ASSERT_TRUE(router.Handle("/files/{name}", echo("/files/{name}", {"name"})));
  EXPECT_EQ(serve(router, "GET", "/api/v1/me").body, "GET /api/v1/me");
  // The search reaches the literal "me", finds only GET there, and backs up to the "/api/"
  // subtree. A methodless route thus turns what would be a 405 into an answer.
  EXPECT_EQ(serve(router, "POST", "/api/v1/me").body, "/api/");
  EXPECT_EQ(serve(router, "PUT", "/files/x").body, "/files/{name}\nname=x");
  // The path "/" is one empty segment, which matches none of the three patterns, and with no
  // methods collected the answer is 404 and not 405.
  EXPECT_EQ(serve(router, "GET", "/").status, 404);  // no root pattern

  // "/api" goes to the subtree, keeping the query.
  Served s = serve(router, "GET", "/api?x=1");
  EXPECT_EQ(s.status, 301);
  EXPECT_EQ(s.header.Get("Location"), "/api/?x=1");
}

TEST(Router, CleansPaths) {
  Router router;
  // The body "h" is not checked; the route exists so that the clean paths would have somewhere to
  // go.
  ASSERT_TRUE(router.Handle("GET /hosts/{id}", echo("h")));
  // Covers a doubled slash, ".." and "."; the second row also shows that the query survives the
  // redirect.
  struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/hosts//7", "/hosts/7"},
      {"/hosts/../hosts/7?a=b", "/hosts/7?a=b"},
      {"/./hosts/7", "/hosts/7"},
  };
  for (const auto& c : cases) {
    Served s = serve(router, "GET", c.target);
    EXPECT_EQ(s.status, 301) << c.target;
    EXPECT_EQ(s.header.Get("Location"), c.location) << c.target;
  }
}

// Classify answers the options of the route that ServeHTTP calls, under the same precedence.
TEST(Router, ClassifyFollowsDispatch) {
  struct Declared {
    const char* pattern;
    size_t limit;
    const char* lane;
  };
  // The nonzero limits all differ, so an answer taken from the wrong route shows up as a wrong
  // number. "/upload/" against "POST /upload/logo" and GET against PUT on "/files/{name}" check
  // that the method counts as well as the path.
  const std::vector<Declared> routes = {
      {"GET /{$}", 0, ""},  // nothing of its own
      {"POST /hosts/new", 100, ""},
      {"POST /hosts/{id}", 200, "slow"},
      {"POST /hosts/{id}/delete", 0, "slow"},
      {"/upload/", 300, ""},
      {"POST /upload/logo", 400, "uploads"},
      {"GET /files/{name}", 500, ""},
      {"PUT /files/{name}", 600, ""},
  };
  for (bool reversed : {false, true}) {
    auto order = routes;
    if (reversed) std::reverse(order.begin(), order.end());
    Router router;
    for (const Declared& d : order) {
      ASSERT_TRUE(router.Handle(d.pattern, echo(d.pattern),
                                RouteOptions{.max_body_bytes = d.limit, .lane = d.lane}))
          << d.pattern;
    }

    // The rows with an empty served pattern expect zero options, including "/hosts/7/../8", where
    // a route would match after cleaning. "/upload" is the case where the subtree exists but the
    // path lacks its final slash.
    struct {
      const char* method;
      const char* target;
      const char* served;  // the pattern ServeHTTP calls; "" when it answers itself
      size_t limit;
      const char* lane;
    } cases[] = {
        {"POST", "/hosts/new", "POST /hosts/new", 100, ""},  // a literal beats "{id}"
        {"POST", "/hosts/7", "POST /hosts/{id}", 200, "slow"},
        {"POST", "/hosts/a%2Fb?x=1", "POST /hosts/{id}", 200, "slow"},  // an escaped "/" is one
        {"POST", "/hosts/7/delete", "POST /hosts/{id}/delete", 0, "slow"},
        {"POST", "/upload/logo", "POST /upload/logo", 400, "uploads"},
        {"PUT", "/upload/logo", "/upload/", 300, ""},
        {"POST", "/upload/a/b", "/upload/", 300, ""},
        {"HEAD", "/files/x", "GET /files/{name}", 500, ""},
        {"PUT", "/files/x", "PUT /files/{name}", 600, ""},
        {"GET", "/", "GET /{$}", 0, ""},
        {"DELETE", "/files/x", "", 0, ""},     // 405
        {"POST", "/nothing", "", 0, ""},       // 404
        {"POST", "/hosts//7", "", 0, ""},      // redirected to its clean form
        {"POST", "/hosts/7/../8", "", 0, ""},  // likewise, though a "slow" route matches both
        {"POST", "/upload", "", 0, ""},        // redirected to the subtree
    };
    for (const auto& c : cases) {
      Request r = testing::NewRequest(c.method, c.target);
      RouteOptions got = router.Classify(r);
      EXPECT_EQ(got.max_body_bytes, c.limit) << c.method << " " << c.target;
      EXPECT_EQ(got.lane, c.lane) << c.method << " " << c.target;
      // Dispatches the same request for real, so the expected pattern is checked against ServeHTTP
      // too and the two functions cannot drift apart unnoticed.
      Served s = serve(router, c.method, c.target);
      // The handlers are made without value names, so the body is exactly the pattern.
      if (*c.served) {
        EXPECT_EQ(s.body, c.served) << c.method << " " << c.target;
      } else {
        // Redirect, 404 and 405 all count here; what matters is that no handler answered with 200.
        EXPECT_NE(s.status, 200) << c.method << " " << c.target;
      }
    }
  }
}

TEST(Router, RejectsBadAndConflictingPatterns) {
  // In a row with two patterns the first is valid alone and the clash comes from the second. "GET
  // /a/{x}/c" and "GET /a/b/{y}" both match /a/b/c, yet each also matches paths the other does
  // not.
  struct {
    std::vector<const char*> patterns;  // all but the last register; the last must fail
    const char* why;
  } cases[] = {
      {{"GET hosts"}, "no leading slash"},
      {{"GET/hosts"}, "no blank after the method"},
      {{"GET /a/{id"}, "unclosed wildcard"},
      {{"GET /a/{}"}, "empty wildcard name"},
      {{"GET /a/{x}/{x}"}, "duplicate name"},
      {{"GET /a/{$}/b"}, "{$} not last"},
      {{"GET /a//b"}, "empty segment"},
      {{"GET /a/x{y}"}, "wildcard inside a segment"},
      {{"GET /hosts/{id}", "GET /hosts/{name}"}, "same requests"},
      {{"GET /a/{x}/c", "GET /a/b/{y}"}, "overlap without precedence"},
      {{"GET /a/{x}", "/a/b"}, "method beats path the other way"},
      {{"/x/", "/x/"}, "duplicate subtree"},
  };
  for (const auto& c : cases) {
    Router router;
    // Writing i + 1 < size() avoids subtracting from an unsigned size, and a row with one pattern
    // registers nothing before the failing call.
    for (size_t i = 0; i + 1 < c.patterns.size(); ++i)
      ASSERT_TRUE(router.Handle(c.patterns[i], echo("")));
    EXPECT_FALSE(router.Handle(c.patterns.back(), echo(""))) << c.why;
  }
  // Distinct methods, or one pattern strictly inside another, are fine.
  Router ok;
  // All six overlap or share paths but can be ranked: "GET /a/b" is inside "GET /a/{x}", both are
  // inside "/a/", and "HEAD /h/{x}" is inside "GET /h/{x}" because GET includes HEAD.
  for (const char* p :
       {"GET /a/{x}", "POST /a/{x}", "GET /a/b", "/a/", "GET /h/{x}", "HEAD /h/{x}"})
    EXPECT_TRUE(ok.Handle(p, echo(p))) << p;
  EXPECT_EQ(serve(ok, "HEAD", "/h/1").body, "HEAD /h/{x}");  // an explicit HEAD beats GET
  // The wildcard under "/a/" has only GET and POST, so PUT falls back to the methodless subtree.
  EXPECT_EQ(serve(ok, "PUT", "/a/1").body, "/a/");
  EXPECT_EQ(serve(ok, "GET", "/a/b").body, "GET /a/b");
  // Overlapping with neither inside the other.
  EXPECT_FALSE(ok.Handle("/{any}/c", echo("")));
  EXPECT_FALSE(ok.Handle("HEAD /a/{x}", echo("")));  // HEAD /a/b matches it and GET /a/b
}

}  // namespace
}  // namespace quillfern::http
