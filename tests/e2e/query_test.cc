// The panel query route of the real binary: an agent pushes over HTTP, then one
// "POST /api/v1/query" answers series targets (one of them naming its host through a variable)
// from one range read, row targets from the current-state tables, and an unknown kind in its own
// result; the refusals of the route and its guard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Each test gets its own server with one viewer account and one host. Pushes authenticate with the
// host's key, queries with the viewer's session cookie.
class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.WriteConfig();
    // The account and the host are written straight to the store before the server starts, so no
    // test has to create them over HTTP.
    withStore(server_, [&](store::Store& s) {
      viewer_ = makeAccount(s, "vic", "viewer");
      Result<model::CreatedHost> h = store::Hosts(s).CreateHost("web-01");
      ASSERT_TRUE(h) << h.error().text();
      key_ = h->api_key;
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  // A transport failure is recorded and yields an empty response, so callers can look at the
  // status without checking for an error first. Passing no headers sends the query as nobody.
  HTTPResponse query(const std::string& body, HeaderList headers) {
    Result<HTTPResponse> r =
        client_.Post(server_.BaseURL() + "/api/v1/query", body, jsonWith(std::move(headers)));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse asViewer(const std::string& body) {
    return query(body, {{"Cookie", "quillfern_session=" + viewer_}});
  }

  ServerProcess server_;
  HTTPClient client_;
  std::string viewer_;
  std::string key_;
};

TEST_F(Query, OneCallAnswersEveryPanelTarget) {
  const int64_t now = nowMillis();
  // The snapshots are dated 20 and 10 minutes back, oldest first. Both lie inside the queried
  // hour, and being 10 minutes apart they cannot share a 30-second bucket, which is why two points
  // are expected below.
  for (int64_t m : {20, 10}) {
    Result<HTTPResponse> pushed =
        client_.Post(server_.BaseURL() + "/api/v1/metrics", snapshotAt(now - m * 60'000, 60),
                     jsonWith({{"X-API-Key", key_}}));
    ASSERT_TRUE(pushed);
    ASSERT_EQ(pushed->status, 204) << pushed->body;
  }
  // Only "host" is given a value, so "$host" becomes web-01 while "$other" stays unresolved. That
  // target and the unknown kind sit among valid ones to show that a bad target does not fail the
  // whole call.
  HTTPResponse r =
      asViewer(R"({"from":"now-1h","to":"now","points":120,"vars":{"host":"web-01"},"queries":[)"
               R"({"ref":"1:A","kind":"host_series","host":"$host","metric":"cpu.usage_pct"},)"
               R"({"ref":"2:A","kind":"top_hosts","metric":"cpu.usage_pct"},)"
               R"({"ref":"3:A","kind":"host_series","host":"$other","metric":"cpu.usage_pct"},)"
               R"({"ref":"4:A","kind":"top_volumes"},)"
               R"({"ref":"5:A","kind":"nope"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object o = parseJSON(r.body).as_object();
  EXPECT_EQ(o.at("bucket_ms").as_int64(), 30'000);  // one hour over 120 points
  EXPECT_EQ(o.at("resolution").as_string(), "raw");
  // Both ends are relative to one "now", so the span is exactly 60 * 60 * 1000 ms, with no drift
  // between them.
  EXPECT_EQ(o.at("to").as_int64() - o.at("from").as_int64(), 3'600'000);
  const boost::json::array& res = o.at("results").as_array();
  // Every target has a result, even a failed one, in the order asked; the indexes below rely on
  // this.
  ASSERT_EQ(res.size(), 5u);

  const boost::json::object& a = res[0].as_object();
  EXPECT_EQ(a.at("ref").as_string(), "1:A");
  const boost::json::object& series = a.at("series").as_array().at(0).as_object();
  EXPECT_EQ(series.at("unit").as_string(), "percent");
  EXPECT_EQ(series.at("points").as_array().size(), 2u) << r.body;
  // This is the 60 passed to snapshotAt: a bucket holding a single sample averages to that sample.
  EXPECT_EQ(series.at("points").as_array()[0].as_object().at("av").to_number<double>(), 60);
  // The ranked series is the same one, read once for both.
  const boost::json::object& top = res[1].as_object().at("series").as_array().at(0).as_object();
  EXPECT_EQ(top.at("key"), series.at("key"));
  EXPECT_EQ(top.at("label").as_string(), "web-01");
  EXPECT_EQ(top.at("points"), series.at("points"));

  EXPECT_EQ(res[2].as_object().at("error").as_string(), "variable $other has no value");
  // The target named no host, so the row itself has to say which host the volume belongs to.
  const boost::json::object& vol = res[3].as_object().at("rows").as_array().at(0).as_object();
  EXPECT_EQ(vol.at("label").as_string(), "/");
  EXPECT_EQ(vol.at("sublabel").as_string(), "web-01");
  EXPECT_EQ(vol.at("status").as_string(), "up");
  EXPECT_EQ(res[4].as_object().at("error").as_string(), "unknown query kind \"nope\"");
}

TEST_F(Query, RefusalsAndTheGuard) {
  const std::string one = R"({"queries":[{"kind":"top_volumes"}]})";
  // The body is a valid query, so the missing session is the only ground for refusal.
  EXPECT_EQ(query(one, {}).status, 401);
  // This is well-formed JSON, so it gets past the parser and is refused for its empty list; the
  // lone brace further down fails in the parser itself.
  HTTPResponse none = asViewer(R"({"queries":[]})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(jsonText(none, "error"), "no queries");
  HTTPResponse bad = asViewer("{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(jsonText(bad, "error"), "invalid JSON");
  // The body that got 401 above now succeeds, which also shows that ref, the time range and the
  // point count may be left out.
  EXPECT_EQ(asViewer(one).status, 200);
}

}  // namespace
}  // namespace quillfern::e2e
