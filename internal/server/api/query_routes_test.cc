/*
 * Exercises the panel query route through the handler, from the signed-in request to the JSON
 * answer. The fixture builds the handler and a viewer account for each test, and the tests post
 * bodies through one helper that adds the session cookie. They cover access by role, the refusals,
 * the choice of bucket size and a request whose caller has already left. Tests that need stored
 * samples first create a host with a CPU series.
 */
#include "internal/server/api/query_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/server/api/pages_testing.h"
#include "internal/server/diag/log.h"

namespace quillfern::api {
namespace {

class QueryRouteTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    viewer_ = account("vic", "viewer").token;
  }
  Answer query(std::string_view body, const std::string& token) {
    return serve("POST", "/api/v1/query", {testing::cookie(token)}, body);
  }

  // The session token of the account made in SetUp, not its name.
  std::string viewer_;
};

// The second query has an unknown kind on purpose: the answer must still be 200, with the error in
// that query's slot and the first query's result beside it.
TEST_F(QueryRouteTest, EverySignedInRoleGetsData) {
  const std::string body =
      R"({"from":"now-1h","to":"now","points":100,"queries":[{"ref":"3:A","kind":"top_volumes"},)"
      R"({"ref":"3:B","kind":"nope"}]})";
  for (const char* role : {"viewer", "operator", "editor", "admin"}) {
    Answer a = query(body, account(std::string("u-") + role, role).token);
    ASSERT_EQ(a.status, 200) << role << ": " << a.body;
    boost::json::object o = a.json().as_object();
    EXPECT_EQ(o.at("to").as_int64() - o.at("from").as_int64(), 3'600'000) << role;
    // Neither query asks for a series, so no bucket size is reported.
    EXPECT_EQ(o.at("bucket_ms").as_int64(), 0);
    const boost::json::array& results = o.at("results").as_array();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].as_object().at("ref").as_string(), "3:A");
    EXPECT_EQ(results[1].as_object().at("error").as_string(), "unknown query kind \"nope\"");
  }
  EXPECT_EQ(serve("POST", "/api/v1/query", {}, body).status, 401);
}

TEST_F(QueryRouteTest, Refusals) {
  std::string many = R"({"queries":[)";
  // One more than the limit of 100, the smallest count that is refused.
  for (int i = 0; i < 101; ++i)
    many += std::string(i == 0 ? "" : ",") + R"({"kind":"top_volumes"})";
  many += "]}";
  struct {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"queries":[]})", 400, "no queries"},
      {R"({"from":"now-1h"})", 400, "no queries"},
      {many, 400, "too many queries in one request"},
      {"not json", 400, "invalid JSON"},
      {R"({"queries":[{"kind":"top_volumes"}],"points":"many"})", 400, "invalid JSON"},
      {R"({"queries":[{"kind":"top_volumes"}],"vars":{"host":5}})", 400, "invalid JSON"},
  };
  for (const auto& c : cases) {
    Answer a = query(c.body, viewer_);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(a.err(), c.error) << c.body.substr(0, 60);
  }
  // The body is a valid query, so only the content type can account for the 415.
  Answer plain =
      serve("POST", "/api/v1/query", {testing::cookie(viewer_), {"Content-Type", "text/plain"}},
            R"({"queries":[{"kind":"top_volumes"}]})");
  EXPECT_EQ(plain.status, 415);
}

TEST_F(QueryRouteTest, PointsOutsideTheRangeAskFor400Buckets) {
  // A fatal failure inside a helper only leaves the helper; this wrapper makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(hostWithCPUSeries("web-1"));
  // A window of 400 x 30 s: 400 points ask for 30 s buckets, 2000 for 10 s.
  const int64_t to = kNow;
  // The window is 12,000,000 ms. Divided by 400 that is exactly 30,000 ms; divided by 2000 it is
  // 6,000 ms, yet 10,000 is expected below, so the bucket size is not always the plain quotient.
  const int64_t from = to - int64_t{400} * 30'000;
  // The in-range "400" is the yardstick: the other values must give the same bucket size. null
  // counts as no value and is not refused as a wrong type.
  for (const char* points : {"0", "5000", "null", "-3", "400"}) {
    // Doubled braces are fmt's escape for literal ones. "$host" is filled in from vars, so the
    // single series expected below also shows that the variable was resolved.
    const std::string body = fmt::format(
        R"({{"from":"{}","to":"{}","points":{},"queries":[{{"kind":"host_series","host":"$host",)"
        R"("metric":"cpu.usage_pct"}}],"vars":{{"host":"web-1"}}}})",
        from, to, points);
    Answer a = query(body, viewer_);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().as_object().at("bucket_ms").as_int64(), 30'000) << points;
    EXPECT_EQ(
        a.json().as_object().at("results").as_array()[0].as_object().at("series").as_array().size(),
        1u)
        << a.body;
  }
  const std::string fine = fmt::format(
      R"({{"from":"{}","to":"{}","points":2000,"queries":[{{"kind":"host_series","host":"web-1",)"
      R"("metric":"cpu.usage_pct"}}]}})",
      from, to);
  EXPECT_EQ(query(fine, viewer_).json().as_object().at("bucket_ms").as_int64(), 10'000);
}

// The caller went away: the reads end at once, and the cut short read is not logged as a fault.
TEST_F(QueryRouteTest, ACallerThatWentAwayEndsTheReads) {
  ASSERT_NO_FATAL_FAILURE(hostWithCPUSeries("web-1"));
  const std::string body =
      R"({"from":"now-30d","to":"now","queries":[{"kind":"host_series","host":"web-1",)"
      R"("metric":"cpu.usage_pct"}]})";
  // The same body succeeds first, so the later 500 can only come from the stop request.
  ASSERT_EQ(query(body, viewer_).status, 200);
  std::stop_source left;
  // Stop is requested before the query is sent, so the test does not depend on timing.
  left.request_stop();
  stop_ = left.get_token();
  std::string log;
  diag::SetLogSinkForTest([&log](std::string_view line) { log += line; });
  Answer a = query(body, viewer_);
  // The sink holds a reference to the local log, so it is taken out before the checks and before
  // log goes out of scope.
  diag::SetLogSinkForTest({});
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(a.err(), "query error");
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace quillfern::api
