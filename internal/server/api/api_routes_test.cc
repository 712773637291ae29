// The JSON route table with the agent and host routes, through the whole handler over a real
// store (the console credential over HTTP Basic passes the guard).
#include <gtest/gtest.h>

#include "internal/server/api/api_testing.h"
#include "internal/server/diag/log.h"
#include "internal/server/model/host.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/settings.h"
#include "pkg/metrics/snapshot.h"

namespace quillfern::api {
namespace {

// The handler with a console credential; requests carry it over HTTP Basic unless their
// headers name another "Authorization" (an empty one sends none).
class RoutesTest : public testing::ServeTest {
 protected:
  static constexpr std::string_view kConsole = "console-pass-phrase";

  // The base comes first because the handler is built over the store it opens. The log sink holds
  // a pointer to this fixture, so TearDown has to remove it before the fixture goes away.
  void SetUp() override {
    ServeTest::SetUp();
    makeHandler("root", std::string(kConsole));
    diag::SetLogSinkForTest([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override {
    diag::SetLogSinkForTest({});
    ServeTest::TearDown();
  }

  // Takes the body before the headers, the other way round from serve, because most calls here
  // send a body and no headers of their own.
  Answer api(std::string_view method, std::string_view target, std::string_view body = "",
             testing::Headers headers = {}, std::string_view peer = "192.0.2.7:5555") {
    // Set inside the predicate when the caller names the header at all, even with an empty value.
    // So no header means the console credential is added, an empty one is dropped and nothing is
    // sent, and any other value goes out unchanged.
    bool auth = false;
    std::erase_if(headers, [&](const auto& h) {
      if (h.first != "Authorization") return false;
      auth = true;
      return h.second.empty();
    });
    if (!auth) headers.push_back(testing::basic("root", kConsole));
    return serve(method, target, headers, body, peer);
  }

  // Saves to the store under a handler that is already running; the tests rely on the next request
  // seeing the new values. Flags are stored as "1" and "0". A failed ASSERT leaves only this
  // helper, not the test that called it.
  void enableEnrolment(std::string_view token, bool auto_register = true, bool approve = true) {
    ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("enrollment_token", token));
    ASSERT_TRUE(
        store::StoredSettings(*store_).SaveSetting("auto_register", auto_register ? "1" : "0"));
    ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("auto_approve", approve ? "1" : "0"));
  }

  // A small snapshot body taken at the given Unix time in milliseconds, which must not be negative
  // for the split below to hold.
  static std::string snapshotAt(int64_t ms) {
    metrics::Snapshot s;
    // The pushing host is found by its API key, so this name must have no effect on where the
    // sample lands.
    s.hostname = "ignored";
    // Whole seconds, then the rest in nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    s.timestamp = metrics::Time{ms / 1000, static_cast<int32_t>(ms % 1000) * 1'000'000};
    s.cpu.usage_pct = 12.5;
    s.memory.total_bytes = 1 << 30;
    s.memory.available_bytes = 1 << 29;
    // The idle process is listed first on purpose, so that a reader serving the busiest first has
    // to reorder them.
    s.processes = {{1, "init", "S", 0.5, 1 << 20}, {2, "busy", "R", 42, 2 << 20}};
    std::string out;
    metrics::AppendJSON(out, s);
    return out;
  }

  std::string log_;
};

TEST_F(RoutesTest, EnrolmentGuard) {
  const testing::Headers right = {{"X-Enrolment-Token", "the-shared-token"}};
  // No token set, or auto-registration off: 403 even for the right token, and nothing counted.
  Answer a = api("POST", "/api/v1/agents/register", R"({"hostname":"web-01"})", right);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.err(),
            "auto-registration is off on this server. Enrol this host from the dashboard, or "
            "turn it on under Settings, Agents.");
  enableEnrolment("the-shared-token", false);
  // Seven wrong tokens are more than the six that bring on the back-off further down. If they were
  // counted while registration is off, the valid registration after this loop would be answered
  // with 429.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(api("POST", "/api/v1/agents/register", "{}", {{"X-Enrolment-Token", "x"}}).status,
              403);
  }
  enableEnrolment("the-shared-token");
  EXPECT_EQ(api("POST", "/api/v1/agents/register", R"({"hostname":"web-01"})", right).status, 201);

  // A missing header is not counted; wrong tokens are, up to the back-off.
  for (int i = 0; i < 8; ++i) {
    a = api("POST", "/api/v1/agents/register", "{}", {});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.err(), "missing X-Enrolment-Token header");
  }
  // Each of the six guesses is still answered with 401. The back-off shows on the request after
  // them, and there it refuses even the right token.
  for (int i = 0; i < 6; ++i) {
    a = api("POST", "/api/v1/agents/register", "{}", {{"X-Enrolment-Token", "guess"}});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.err(), "invalid enrolment token");
  }
  a = api("POST", "/api/v1/agents/register", R"({"hostname":"web-02"})", right);
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.err(), "too many failed attempts from this address");
  // Other addresses enrol as before.
  EXPECT_EQ(
      api("POST", "/api/v1/agents/register", R"({"hostname":"web-02"})", right, "192.0.2.99:4000")
          .status,
      201);
}

// Follows one hostname through a first and a second registration, then checks how bad bodies are
// refused.
TEST_F(RoutesTest, EnrolmentAnswers) {
  enableEnrolment("tok", true, false);
  // The empty "Authorization" keeps the console credential out, so the enrolment token alone has
  // to be enough.
  const testing::Headers tok = {{"X-Enrolment-Token", "tok"}, {"Authorization", ""}};
  // The spaces around the name are trimmed and the unknown member "x" is ignored.
  Answer a = api("POST", "/api/v1/agents/register", R"({"hostname":"  db-1  ","x":1})", tok);
  ASSERT_EQ(a.status, 201);
  // Compares raw text, since parsing would hide the member order: "host_id" must come first. The
  // store is new, so the first host gets id 1.
  EXPECT_EQ(a.body.substr(0, 12), "{\"host_id\":1");
  boost::json::value v = a.json();
  EXPECT_EQ(std::string(v.at("hostname").as_string()), "db-1");
  EXPECT_EQ(v.at("monitoring_enabled").as_bool(), false);  // auto_approve off
  EXPECT_EQ(v.at("existing").as_bool(), false);
  const std::string first_key(v.at("api_key").as_string());
  EXPECT_TRUE(first_key.starts_with("qfn_"));

  // The name is known by now, so the answer is 200 instead of 201 and carries a fresh key in place
  // of the first.
  a = api("POST", "/api/v1/agents/register", R"({"hostname":"db-1"})", tok);
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.json().at("existing").as_bool());
  EXPECT_NE(a.str("api_key"), first_key);
  EXPECT_NE(log_.find("quillfern-server: \"db-1\" re-enrolled from 192.0.2.7; its previous API "
                      "key no longer works"),
            std::string::npos)
      << log_;
  Result<std::vector<store::SettingChange>> audit =
      store::StoredSettings(*store_).SettingHistory(10);
  // Newest first. The count of two also shows that the three settings saved by enableEnrolment
  // leave no entries in this history. The change is credited to the caller's address without its
  // port, as no account is involved.
  ASSERT_TRUE(audit && audit->size() == 2);
  EXPECT_EQ((*audit)[0].key, "agent.reenrolled");
  EXPECT_EQ((*audit)[1].key, "agent.enrolled");
  EXPECT_EQ((*audit)[1].new_value, "db-1");
  EXPECT_EQ((*audit)[1].changed_by, "192.0.2.7");

  // A hostname of the wrong type gets the same answer as text that is not JSON at all, while a
  // missing one is treated like an empty one.
  struct {
    const char* body;
    const char* content_type;
    int status;
    const char* error;
  } cases[] = {
      {R"({"hostname":""})", "application/json", 400, "bad hostname: a hostname is required"},
      {"{}", "application/json", 400, "bad hostname: a hostname is required"},
      {R"({"hostname":7})", "application/json", 400, "invalid JSON"},
      {"[1]", "application/json", 400, "invalid JSON"},
      {"{", "application/json", 400, "invalid JSON"},
      {R"({"hostname":"a"})", "text/plain", 415, "this endpoint takes application/json"},
  };
  for (const auto& c : cases) {
    // A copy per case, so that content types do not pile up. Giving one explicitly keeps serve
    // from adding its JSON default.
    testing::Headers h = tok;
    h.emplace_back("Content-Type", c.content_type);
    a = api("POST", "/api/v1/agents/register", c.body, h);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.err(), c.error) << c.body;
  }
}

TEST_F(RoutesTest, Push) {
  Result<model::CreatedHost> h = store::Hosts(*store_).CreateHost("app-1");
  ASSERT_TRUE(h);
  const testing::Headers key = {{"X-API-Key", h->api_key}, {"Authorization", ""}};
  Answer a = api("POST", "/api/v1/metrics", snapshotAt(kNow - 1000), {{"Authorization", ""}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.err(), "missing X-API-Key header");
  // No "Authorization" is named here, so the console credential goes along, and it must not make
  // up for a bad API key.
  a = api("POST", "/api/v1/metrics", snapshotAt(kNow - 1000),
          {{"X-API-Key", "qfn_00000000000000000000000000000000"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.err(), "invalid API key");

  a = api("POST", "/api/v1/metrics", snapshotAt(kNow - 1000), key);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // The same snapshot again is not newer: 204 all the same.
  EXPECT_EQ(api("POST", "/api/v1/metrics", snapshotAt(kNow - 1000), key).status, 204);
  // The store's clock stands at kNow, so 360000 ms ahead is the 360s named in the error.
  a = api("POST", "/api/v1/metrics", snapshotAt(kNow + 360'000), key);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.err(), "sample timestamp is too far in the future: host " +
                         std::to_string(h->host.id) + " is 360s ahead");
  EXPECT_EQ(api("POST", "/api/v1/metrics", "{\"cpu\":{\"usage_pct\":\"high\"}}", key).status, 400);

  // The push is stored: the processes route serves its list, busiest first.
  a = api("GET", "/api/v1/hosts/" + std::to_string(h->host.id) + "/processes");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json().as_array().size(), 2u);
  // "busy" at 42 percent comes before "init" at 0.5 although it was sent second. The name is
  // copied within the statement because json() parses the body again and returns a temporary.
  EXPECT_EQ(std::string(a.json().as_array()[0].at("name").as_string()), "busy");
}

// Both prefixes run over one store, so each pass has to delete the host it creates: the next one
// begins by expecting an empty list and then reuses the same hostname.
TEST_F(RoutesTest, HostRoutesUnderBothPrefixes) {
  for (std::string prefix : {"/api/v1/hosts", "/api/v1/servers"}) {
    SCOPED_TRACE(prefix);
    // An empty fleet lists as [].
    Answer a = api("GET", prefix);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "[]\n");

    a = api("POST", prefix, R"({"hostname":"   web-01   "})");
    ASSERT_EQ(a.status, 201);
    const int64_t id = a.json().at("id").as_int64();
    EXPECT_EQ(a.str("hostname"), "web-01");
    EXPECT_TRUE(a.str("api_key").starts_with("qfn_"));
    a = api("POST", prefix, R"({"hostname":"=web"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.err(), "bad hostname: a hostname cannot begin with '='");
    a = api("POST", prefix, R"({"hostname":"web-01"})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err(), "hostname already exists or db error");

    a = api("GET", prefix);
    // One entry, so neither the refused name nor the duplicate was stored. The host has not pushed
    // yet, hence "unknown", and its key appears in the creation answer but not in the list.
    ASSERT_EQ(a.json().as_array().size(), 1u);
    EXPECT_EQ(std::string(a.json().as_array()[0].at("status").as_string()), "unknown");
    EXPECT_FALSE(a.json().as_array()[0].as_object().contains("api_key"));

    const std::string one = prefix + "/" + std::to_string(id);
    // An empty patch is valid and answers with the unchanged host.
    a = api("PATCH", one, "{}");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.str("hostname"), "web-01");
    a = api("PATCH", one, R"({"tags":"prod, eu","monitoring_enabled":false})");
    EXPECT_EQ(a.str("tags"), "prod, eu");
    EXPECT_FALSE(a.json().at("monitoring_enabled").as_bool());
    // Empty text and null differ: the first clears the tags, the second leaves the flag as the
    // patch before set it, at false.
    a = api("PATCH", one, R"({"tags":"","monitoring_enabled":null})");
    EXPECT_EQ(a.str("tags"), "");
    EXPECT_FALSE(a.json().at("monitoring_enabled").as_bool());
    a = api("PATCH", prefix + "/999", R"({"monitoring_enabled":true})");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.err(), "not found");
    EXPECT_EQ(api("PATCH", prefix + "/x", "{}").err(), "invalid id");

    // A point count of 0 and a start that is not a number are tolerated and do not lead to a 400.
    a = api("GET", one + "/metrics?points=0&from=soon");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().at("host_id").as_int64(), id);
    // Bounds at the ends of 64 bits are unreadable: the last hour is read instead.
    a = api("GET", one + "/metrics?from=-9223372036854775808&to=9223372036854775807");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().at("to").as_int64() - a.json().at("from").as_int64(), 3'600'000);
    EXPECT_EQ(api("GET", prefix + "/999/metrics").err(), "host not found");
    // Blank metric names are skipped and the large point count is accepted. Nothing has been
    // pushed, so the series come back as null, as do the processes below, unlike the host list,
    // which is [] when empty.
    a = api("GET", one + "/series?metrics=%20,%20,cpu.usage_pct&points=6000");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.json().at("series").is_null());
    EXPECT_EQ(api("GET", one + "/processes").body, "null\n");
    EXPECT_EQ(api("GET", prefix + "/abc/series").status, 400);

    // A POST to a host's address names the methods it has.
    a = api("POST", one, "{}");
    EXPECT_EQ(a.status, 405);
    // GET is not among them, because a single host has no read route at its own address.
    EXPECT_EQ(a.header.Get("Allow"), "DELETE, PATCH");

    EXPECT_EQ(api("DELETE", one).status, 204);
    // Deleting a host that does not exist also answers 204, so a repeated delete does no harm.
    EXPECT_EQ(api("DELETE", prefix + "/999").status, 204);
    EXPECT_EQ(api("GET", prefix).body, "[]\n");
  }
}

TEST_F(RoutesTest, AgentRoutesAnswerWhileSetupIsPending) {
  // Replaces the handler from SetUp over the same store.
  makeHandler();  // no console credential, no account
  Result<model::CreatedHost> host = store::Hosts(*store_).CreateHost("edge-1");
  ASSERT_TRUE(host);
  EXPECT_EQ(api("POST", "/api/v1/metrics", snapshotAt(kNow), {{"X-API-Key", host->api_key}}).status,
            204);
  // The console credential is still sent, but this handler knows none, so the pending setup
  // answers with 503 before any role is looked at.
  Answer a = api("GET", "/api/v1/hosts");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.err(), "this instance has no accounts yet; complete setup first");
}

}  // namespace
}  // namespace quillfern::api
