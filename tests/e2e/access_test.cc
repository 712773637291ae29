// The route guard of the real binary on the JSON API: setup pending, each role against routes
// of each minimum role, the console credential over HTTP Basic, personal access tokens capped
// by their owner's current role, the address lockout, and the session's last use.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/platform/encoding/encoding.h"
#include "internal/server/auth/credentials.h"
#include "internal/server/model/account.h"
#include "internal/server/model/host.h"
#include "internal/server/store/hosts.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// The name is matched with regard to case: the test below gets 401 for "Root" with the right
// password.
constexpr std::string_view kConsoleUser = "root";
// Distinctive enough that finding it in a log message can only mean a leak.
constexpr std::string_view kConsolePass = "console-e2e-pass-4b8e2d";

std::pair<std::string, std::string> cookieHeader(const std::string& token) {
  return {"Cookie", "quillfern_session=" + token};
}
std::pair<std::string, std::string> bearerHeader(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}
// Basic credentials are the base64 of user:pass, split at the first colon, so the user must not
// contain one. The views are copied into strings because the + used here does not take a
// string_view.
std::pair<std::string, std::string> basicHeader(std::string_view user, std::string_view pass) {
  return {"Authorization",
          "Basic " + encoding::Base64Encode(std::string(user) + ":" + std::string(pass))};
}

// Each test gets its own server process and client. The fixture does not start the server: a test
// writes the config, fills the store through withStore, and only then calls StartAndWait. Changes
// made while the server runs go through a side connection to its database.
class Access : public ::testing::Test {
 protected:
  // Sends one request and returns whatever status came back. A transport failure is recorded as a
  // test failure and gives an empty response, so the caller's own checks still run.
  HTTPResponse call(std::string method, std::string_view path, HeaderList headers = {},
                    std::string body = "") {
    HTTPRequest req;
    req.method = std::move(method);
    // The base URL is asked for on each call, as the fixture exists before the server is started.
    req.url = server_.BaseURL() + std::string(path);
    req.headers = std::move(headers);
    // Any body is labelled as JSON; a request without one carries no content type.
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    Result<HTTPResponse> r = client_.Do(req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }

  ServerProcess server_;
  HTTPClient client_;
};

TEST_F(Access, SetupPendingAnswers503BeforeLookingAtCredentials) {
  server_.WriteConfig();
  std::string token;
  // The token has no owner, so creating it leaves the instance without an account, and the config
  // names no console credential either. Setup therefore stays pending although a valid admin token
  // exists.
  withStore(server_, [&](store::Store& s) {
    Result<model::NewToken> t =
        auth::CreateAPIToken(s, "script", "admin", "e2e", std::nullopt, std::nullopt);
    ASSERT_TRUE(t);
    token = t->token;
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  // No credential, a valid one and a wrong one must get the same answer, which shows that the
  // guard decides before it reads any of them.
  for (const HeaderList& h : {HeaderList{}, HeaderList{bearerHeader(token)},
                              HeaderList{basicHeader("admin", "anything")}}) {
    HTTPResponse r = call("GET", "/api/v1/hosts", h);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"error\":\"this instance has no accounts yet; complete setup first\"}\n");
  }
}

TEST_F(Access, EachRoleOnTheHostRoutes) {
  server_.WriteConfig();
  std::map<std::string, std::string> session;
  int64_t host_id = 0;
  withStore(server_, [&](store::Store& s) {
    for (std::string role : {"viewer", "operator", "editor", "admin"}) {
      // makeAccount returns a session token, which the requests below send as the cookie.
      session[role] = makeAccount(s, "u-" + role, role);
    }
    Result<model::CreatedHost> h = store::Hosts(s).CreateHost("app-1");
    ASSERT_TRUE(h);
    host_id = h->host.id;
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  const std::string one = "/api/v1/servers/" + std::to_string(host_id);

  struct Route {
    const char* method;
    std::string path;
    const char* body;
    const char* need;
    int ok;
  };
  // The need column holds the lowest role that may use the route, and ok the status for a role
  // that may. The %s is filled with the caller's role, so the editor and the admin create
  // new-editor and new-admin instead of the same hostname twice.
  const Route routes[] = {
      {"GET", "/api/v1/hosts", "", "viewer", 200},
      {"GET", one + "/metrics", "", "viewer", 200},
      {"GET", "/api/v1/hosts/" + std::to_string(host_id) + "/series?from=now-1h", "", "viewer",
       200},
      {"PATCH", one, "{\"tags\":\"prod\"}", "editor", 200},
      {"POST", "/api/v1/hosts", "{\"hostname\":\"new-%s\"}", "editor", 201},
  };
  const int rank[] = {1, 2, 3, 4};
  const char* roles[] = {"viewer", "operator", "editor", "admin"};
  for (const Route& r : routes) {
    // The string_view makes this a comparison of text; two const char* would be compared by
    // address. Only viewer (1) and editor (3) occur as needs in the table.
    const int need = r.need == std::string_view("viewer") ? 1 : 3;
    for (int i = 0; i < 4; ++i) {
      std::string body = r.body;
      if (size_t p = body.find("%s"); p != std::string::npos) body.replace(p, 2, roles[i]);
      HTTPResponse a = call(r.method, r.path, {cookieHeader(session[roles[i]])}, body);
      // For an editor route the need is 3: viewer (1) and operator (2) get 403, editor (3) and
      // admin (4) get the route's own status.
      if (rank[i] >= need) {
        EXPECT_EQ(a.status, r.ok) << roles[i] << " " << r.method << " " << r.path << ": " << a.body;
      } else {
        EXPECT_EQ(a.status, 403) << roles[i] << " " << r.method << " " << r.path;
        // The message can name the editor role outright, because a viewer route admits all four
        // roles and never comes here.
        EXPECT_EQ(a.body, "{\"error\":\"this needs the editor role\"}\n");
      }
    }
    // Nobody: 401.
    HTTPResponse anon = call(r.method, r.path, {}, r.body);
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.body, "{\"error\":\"authentication required\"}\n");
  }
  // Comes after the table because its routes need the host. Once it is deleted, a viewer who could
  // read its metrics gets 404, not 403.
  HTTPResponse gone = call("DELETE", one, {cookieHeader(session["admin"])});
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(call("GET", one + "/metrics", {cookieHeader(session["viewer"])}).status, 404);
}

TEST_F(Access, SessionUseIsRecordedAtMostOnceAMinute) {
  server_.WriteConfig();
  std::string token;
  int64_t user = 0;
  withStore(server_, [&](store::Store& s) { token = makeAccount(s, "ann", "viewer", &user); });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
  // Reads the column straight from the database, past the server; -1 stands for a failed query or
  // no row.
  auto lastSeen = [&] {
    return db.QueryValue<int64_t>("SELECT last_seen_at FROM session WHERE user_id = ?", user)
        .value_or(-1);
  };
  const int64_t created = lastSeen();
  // Used within the minute: not rewritten.
  EXPECT_EQ(call("GET", "/api/v1/hosts", {cookieHeader(token)}).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/hosts", {cookieHeader(token)}).status, 200);
  EXPECT_EQ(lastSeen(), created);
  // Last seen more than a minute ago: the next use moves it to now.
  ASSERT_TRUE(
      db.Exec("UPDATE session SET last_seen_at = last_seen_at - 61000 WHERE user_id = ?", user));
  EXPECT_EQ(call("GET", "/api/v1/hosts", {cookieHeader(token)}).status, 200);
  // The update set the column to 61,000 ms before its first value, so it reaches that value again
  // only if the request rewrote it.
  EXPECT_GE(lastSeen(), created);
}

TEST_F(Access, ConsoleCredentialAndTokens) {
  server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                      "\nadmin_password=" + std::string(kConsolePass) + "\n");
  std::string admin_token, ownerless, session;
  int64_t owner = 0;
  withStore(server_, [&](store::Store& s) {
    session = makeAccount(s, "olga", "admin", &owner);
    // This token belongs to olga and the next one to nobody, so the changes to her account below
    // concern only this one.
    Result<model::NewToken> t = auth::CreateAPIToken(s, "ci", "admin", "olga", owner, std::nullopt);
    ASSERT_TRUE(t);
    admin_token = t->token;
    Result<model::NewToken> o =
        auth::CreateAPIToken(s, "bot", "editor", "console admin", std::nullopt, std::nullopt);
    ASSERT_TRUE(o);
    ownerless = o->token;
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();

  // The console credential over Basic acts as an administrator.
  HTTPResponse created = call("POST", "/api/v1/hosts", {basicHeader(kConsoleUser, kConsolePass)},
                              "{\"hostname\":\"c1\"}");
  EXPECT_EQ(created.status, 201) << created.body;
  // The password is right and only the case of the name differs.
  EXPECT_EQ(call("GET", "/api/v1/hosts", {basicHeader("Root", kConsolePass)}).status, 401);

  // Tokens: an editor token creates hosts; the admin token acts as its owner does now.
  EXPECT_EQ(
      call("POST", "/api/v1/hosts", {bearerHeader(ownerless)}, "{\"hostname\":\"t1\"}").status,
      201);
  EXPECT_EQ(
      call("POST", "/api/v1/hosts", {bearerHeader(admin_token)}, "{\"hostname\":\"t2\"}").status,
      201);
  {
    // The role is changed in the database behind the running server, so the next answer shows
    // whether it is looked up on each request. The block closes the connection before that request
    // is sent.
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    ASSERT_TRUE(db.Exec("UPDATE app_user SET role = 'viewer' WHERE id = ?", owner));
  }
  HTTPResponse capped =
      call("POST", "/api/v1/hosts", {bearerHeader(admin_token)}, "{\"hostname\":\"t3\"}");
  // The token still says admin, but its owner is now a viewer, and the lower of the two counts:
  // creating a host is refused while the read below still works.
  EXPECT_EQ(capped.status, 403);
  EXPECT_EQ(capped.body, "{\"error\":\"this needs the editor role\"}\n");
  EXPECT_EQ(call("GET", "/api/v1/hosts", {bearerHeader(admin_token)}).status, 200);
  {
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    ASSERT_TRUE(db.Exec("UPDATE app_user SET enabled = 0 WHERE id = ?", owner));
  }
  // With the owner disabled the token counts as no credential at all, hence 401 and not 403.
  EXPECT_EQ(call("GET", "/api/v1/hosts", {bearerHeader(admin_token)}).status, 401);

  // Unknown tokens count against the address: after the free ones it is locked out, and even
  // the right console credential is challenged; an account session is still served.
  const std::string wrong = "quillfern_pat_" + std::string(43, 'Z');
  // The answer stays 401 throughout; these routes do not reveal the lockout with a status of its
  // own.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("GET", "/api/v1/hosts", {bearerHeader(wrong)}).status, 401);
  // Waiting out the first back-off and failing once more doubles it, so the check below has two
  // seconds.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(call("GET", "/api/v1/hosts", {bearerHeader(wrong)}).status, 401);
  // The same credential created a host earlier in this test, so only the lockout can explain the
  // 401.
  EXPECT_EQ(call("GET", "/api/v1/hosts", {basicHeader(kConsoleUser, kConsolePass)}).status, 401);
  {
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    // The session belongs to the account disabled above, so it is enabled again first. Its role is
    // still viewer, which is enough for this read.
    ASSERT_TRUE(db.Exec("UPDATE app_user SET enabled = 1 WHERE id = ?", owner));
  }
  EXPECT_EQ(call("GET", "/api/v1/hosts", {cookieHeader(session)}).status, 200);

  // None of the secrets reaches the log.
  for (const std::string& m : server_.Messages()) {
    for (const std::string& secret :
         {std::string(kConsolePass), admin_token, ownerless, session, wrong}) {
      EXPECT_EQ(m.find(secret), std::string::npos) << "the log holds a secret: " << m;
    }
  }
}

}  // namespace
}  // namespace quillfern::e2e
