// The endpoint checker in the real binary: endpoints stored before start are probed at once over
// loopback, each result lands in endpoint_current, and an address that the outbound guard
// refuses is recorded in the guard's words.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http/http.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/probe/loopback_testing.h"
#include "internal/server/store/store.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/fixture.h"

namespace quillfern::e2e {
namespace {

// Waits up to 30 s until n endpoints have a recorded probe.
void waitForProbes(sqlite::Conn& db, int64_t n) {
  // The deadline uses the steady clock, so a wall clock change cannot stretch or cut the wait.
  // Running out of time is not reported here: the function just returns, and the caller's checks
  // on the rows fail instead.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // A query that fails counts as 0 recorded probes, so it is tried again until the deadline rather
  // than ending the wait.
  while (db.QueryValue<int64_t>("SELECT COUNT(*) FROM endpoint_current WHERE last_checked > 0")
                 .value_or(0) < n &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
}

TEST(Probes, StoredEndpointsAreProbedAtStart) {
  // Both locals are declared before the target because its handler refers to them: destruction
  // runs in reverse order, so they outlive the server that calls it.
  std::mutex mu;
  std::string user_agent;
  probe::testing::HTTPServer target([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    user_agent = r.header.Get("User-Agent");
    (void)w.Write("all good");
  });
  ServerProcess server;
  server.WriteConfig();
  {
    withStore(server, [](store::Store&) {});  // the schema
    // The enclosing block ends this connection's life before the server process starts on the same
    // database file.
    sqlite::Conn db = sideConn(server.DataDir() + "/fleet.db");
    // The fixed host ids 1 and 2 are what the queries below select by. The keyword 'good' occurs
    // in the target's answer "all good", so the first endpoint can count as up; the second has no
    // keyword and a link-local address.
    ASSERT_TRUE(db.ExecScript(
        "INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
        "(1, 'web', 'k1', 'endpoint', 1), (2, 'metadata', 'k2', 'endpoint', 1);"
        "INSERT INTO endpoint (host_id, url, keyword, check_http, check_tls, interval_seconds, "
        "timeout_seconds, created_at) VALUES "
        "(1, '" +
        target.URL("http", "/health?full=1") +
        "', 'good', 1, 0, 60, 5, 1),"
        "(2, 'http://169.254.169.254/latest/meta-data/', '', 1, 0, 60, 5, 1);"));
  }
  ASSERT_TRUE(server.StartAndWait()) << server.Log();

  sqlite::Conn db = sideConn(server.DataDir() + "/fleet.db");
  // Both endpoints must be waited for: the refused one gets a last_checked time too, although no
  // connection is made.
  waitForProbes(db, 2);
  Result<std::tuple<int64_t, int64_t, std::string>> web =
      db.QueryRow<int64_t, int64_t, std::string>(
          "SELECT up, status, error FROM endpoint_current WHERE host_id = 1");
  ASSERT_TRUE(web) << web.error().text() << "\n" << server.Log();
  EXPECT_EQ(std::get<0>(*web), 1) << std::get<2>(*web);
  EXPECT_EQ(std::get<1>(*web), 200);
  Result<std::tuple<int64_t, std::string>> meta =
      db.QueryRow<int64_t, std::string>("SELECT up, error FROM endpoint_current WHERE host_id = 2");
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(std::get<0>(*meta), 0);
  // Only the prefix is compared, which ties the error to the refused address and leaves the reason
  // after it free to change.
  EXPECT_TRUE(std::get<1>(*meta).starts_with("refused to connect to 169.254.169.254: "))
      << std::get<1>(*meta);
  {
    // The server is still running here and may probe again, so the read takes the same lock as the
    // handler.
    std::lock_guard lock(mu);
    EXPECT_EQ(user_agent, "Quillfern");
  }
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

// An interval that no clock reaches: the probe is recorded, the endpoint is never due again,
// and the server keeps running.
TEST(Probes, AnIntervalPastTheEndOfTimeIsRecordedAsNeverDue) {
  probe::testing::HTTPServer target(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  ServerProcess server;
  server.WriteConfig();
  {
    withStore(server, [](store::Store&) {});  // the schema
    sqlite::Conn db = sideConn(server.DataDir() + "/fleet.db");
    // The interval is the largest int64_t, so adding even one second to it, or turning it into a
    // smaller unit, would overflow.
    ASSERT_TRUE(db.ExecScript(
        "INSERT INTO host (id, hostname, api_key, kind, created_at) VALUES "
        "(1, 'slow', 'k1', 'endpoint', 1);"
        "INSERT INTO endpoint (host_id, url, check_http, check_tls, interval_seconds, "
        "timeout_seconds, created_at) VALUES (1, '" +
        target.URL("http", "/") + "', 1, 0, 9223372036854775807, 5, 1);"));
  }
  ASSERT_TRUE(server.StartAndWait()) << server.Log();

  sqlite::Conn db = sideConn(server.DataDir() + "/fleet.db");
  waitForProbes(db, 1);
  Result<std::tuple<int64_t, int64_t>> row =
      db.QueryRow<int64_t, int64_t>("SELECT up, next_due FROM endpoint_current WHERE host_id = 1");
  ASSERT_TRUE(row) << row.error().text() << "\n" << server.Log();
  EXPECT_EQ(std::get<0>(*row), 1);
  // The due time stops at the largest int64_t; a wrapped sum would be negative and make the
  // endpoint look overdue.
  EXPECT_EQ(std::get<1>(*row), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
}  // namespace quillfern::e2e
