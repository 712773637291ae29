// The real binary killed with SIGKILL at random moments while agents push, and started again on
// the same data directory: no answered push is lost from the raw tier, and every rollup bucket
// counts exactly the raw samples it covers, although agents retry pushes that got no answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/server/store/hosts.h"
#include "internal/server/tsdb/rollup_testing.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

TEST(Crash, RollupsAgreeWithRawAfterKillsUnderLoad) {
  constexpr int kHosts = 24;
  constexpr int kPushers = 6;
  constexpr int kKills = 5;
  ServerProcess server;
  server.WriteConfig();
  std::vector<std::string> keys;
  withStore(server, [&](store::Store& s) {
    for (int h = 0; h < kHosts; ++h) {
      Result<model::CreatedHost> c = store::Hosts(s).CreateHost(fmt::format("crash-{:02}", h));
      ASSERT_TRUE(c) << c.error().text();
      keys.push_back(c->api_key);
    }
  });
  ASSERT_TRUE(server.StartAndWait()) << server.Log();

  // Each agent pushes one snapshot a second of its own clock, from half an hour ago on, and
  // pushes the same snapshot again until it is answered, as an agent does.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::vector<int64_t>> answered(kHosts);  // guarded by mu
  const int64_t start = nowMillis() - int64_t{30} * 60 * 1000;
  std::vector<std::jthread> pushers;
  pushers.reserve(kPushers);
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      HTTPClient client;
      std::map<int, int64_t> next;
      for (int h = p; h < kHosts; h += kPushers) next[h] = start;
      while (!stop.load()) {
        for (auto& [h, ts] : next) {
          const double cpu = static_cast<double>((ts / 1000 * 7 + h) % 100);
          Result<HTTPResponse> r =
              client.Post(server.BaseURL() + "/api/v1/metrics", snapshotAt(ts, cpu),
                          jsonWith({{"X-API-Key", keys[h]}}));
          if (r && r->status == 204) {
            std::lock_guard lock(mu);
            answered[h].push_back(ts);
            ts += 1000;
          } else {
            std::this_thread::sleep_for(20ms);  // the server is down: try the same push again
          }
        }
      }
    });
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause(150, 900);
  for (int k = 0; k < kKills; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    ASSERT_TRUE(server.Signal(SIGKILL));
    ASSERT_EQ(server.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(server.StartAndWait()) << server.Log();
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  pushers.clear();
  ASSERT_EQ(server.Stop(), 0) << server.Log();

  // Every answered push has its CPU sample in raw.
  sqlite::Conn fleet = sideConn(server.DataDir() + "/fleet.db");
  std::map<int64_t, int> series_host;  // the cpu.usage_pct series of each host
  for (int h = 0; h < kHosts; ++h) {
    Result<int64_t> id = fleet.QueryValue<int64_t>(
        "SELECT s.id FROM series s JOIN host h ON h.id = s.host_id "
        "WHERE h.hostname = ? AND s.metric = 'cpu.usage_pct'",
        fmt::format("crash-{:02}", h));
    ASSERT_TRUE(id) << id.error().text();
    series_host[*id] = h;
  }
  std::vector<std::set<int64_t>> stored(kHosts);
  Result<std::vector<std::string>> days = tsdb::kTiers[0].existingKeys(server.DataDir());
  ASSERT_TRUE(days) << days.error().text();
  for (const std::string& key : *days) {
    sqlite::Conn raw = sideConn(tsdb::kTiers[0].path(server.DataDir(), key));
    ASSERT_TRUE(raw.Query("SELECT series_id, ts FROM metric_sample", [&](const sqlite::Stmt& r) {
      if (auto it = series_host.find(r.Int(0)); it != series_host.end())
        stored[it->second].insert(r.Int(1));
    }));
  }
  size_t total = 0;
  for (int h = 0; h < kHosts; ++h) {
    total += answered[h].size();
    for (int64_t ts : answered[h]) {
      EXPECT_TRUE(stored[h].contains(ts)) << "host " << h << " lost its answered push of " << ts;
    }
  }
  EXPECT_GT(total, static_cast<size_t>(kHosts * kKills));  // the load went on across the kills
  EXPECT_EQ(tsdb::RollupMismatches(server.DataDir()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillfern::e2e
