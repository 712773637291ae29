// The alert engine of the real binary on a 2-second tick: an agent pushes over HTTP, a rule of
// our own fires on it, and the notifications reach a webhook receiver of our own on 127.0.0.1:
// the problem once with its message body and links under base_url, no renotify, the recovery,
// "Agent not reporting" once the agent is silent for two and a half intervals, a suppress_notify
// window that holds a problem while the state still changes, and the tick's log line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/server/notify/receiver_testing.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/rules.h"
#include "tests/e2e/e2e_data.h"
#include "tests/e2e/forms.h"

namespace quillfern::e2e {
namespace {

constexpr std::string_view kConsoleUser = "console";
constexpr std::string_view kConsolePass = "console-e2e-evaluator-5b2e";
constexpr int kInterval = 2;  // the agent's push interval, in seconds

class Evaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rx = notify::testing::Receiver::Start(notify::testing::Answering(200, "ok"));
    ASSERT_TRUE(rx) << rx.error().text();
    receiver_ = std::move(*rx);
    server_.WriteConfig("eval_tick_seconds=2\nadmin_username=" + std::string(kConsoleUser) +
                        "\nadmin_password=" + std::string(kConsolePass) + "\n");
    withStore(server_, [&](store::Store& s) {
      Result<model::CreatedHost> h = store::Hosts(s).CreateHost("web-01");
      ASSERT_TRUE(h) << h.error().text();
      host_id_ = h->host.id;
      key_ = h->api_key;
      model::AlertRule r;
      r.name = "CPU hot";
      r.metric = "cpu.usage_pct";
      r.scope_kind = "host";
      r.scope_value = "web-01";
      r.samples = r.violating_samples = r.dealerting_samples = 1;
      r.crit_threshold = 90;
      r.no_data_policy = "ignore";
      r.new_instance_grace_seconds = 0;
      Result<model::AlertRule> made = store::Rules(s).CreateRule(r, 2);
      ASSERT_TRUE(made) << made.error().text();
      rule_id_ = made->id;
      store::StoredSettings settings(s);
      ASSERT_TRUE(settings.SaveSetting("base_url", "https://quillfern.example//"));
      ASSERT_TRUE(settings.SaveSetting("grouping_window_seconds", "0"));  // no digests
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    HTTPResponse made = json("POST", "/api/v1/channels",
                             R"({"name":"Receiver","type":"webhook","config":{"url":")" +
                                 receiver_->URL("http", "/hook") + R"("}})");
    ASSERT_EQ(made.status, 201) << made.body;
    pusher_ = std::jthread([this](std::stop_token stop) {
      HTTPClient agent;
      while (!stop.stop_requested()) {
        if (pushing_) {
          (void)agent.Post(server_.BaseURL() + "/api/v1/metrics",
                           snapshotAt(nowMillis(), cpu_.load(), kInterval),
                           jsonWith({{"X-API-Key", key_}}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  void TearDown() override {
    pusher_.request_stop();
    if (pusher_.joinable()) pusher_.join();
  }

  HTTPResponse json(std::string method, std::string_view path, std::string body = "") {
    return consoleCall(client_, server_, kConsoleUser, kConsolePass, std::move(method), path,
                       std::move(body));
  }
  // The n-th delivery (from 1) as JSON, waiting for it; null when it did not come.
  boost::json::object delivery(size_t n) {
    if (!receiver_->WaitFor(n, 30s)) {
      ADD_FAILURE() << "no delivery " << n << "; log:\n" << server_.Log();
      return {};
    }
    boost::json::value v = parseJSON(receiver_->Requests()[n - 1].body);
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  int64_t value(const std::string& sql) {
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    Result<int64_t> v = db.QueryValue<int64_t>(sql);
    return v ? *v : -1;
  }
  // Waits up to timeout for sql to give a count above 0.
  bool waitFor(const std::string& sql, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (value(sql) > 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::unique_ptr<notify::testing::Receiver> receiver_;
  ServerProcess server_;
  HTTPClient client_;
  int64_t host_id_ = 0;
  int64_t rule_id_ = 0;
  std::string key_;
  std::atomic<double> cpu_{95};
  std::atomic<bool> pushing_{true};
  std::jthread pusher_;
};

std::string text(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

TEST_F(Evaluation, NotificationsOfATickReachTheWebhook) {
  // The problem, with the message body and links under the base URL without its slashes.
  boost::json::object problem = delivery(1);
  EXPECT_EQ(text(problem, "kind"), "problem");
  EXPECT_EQ(text(problem, "severity"), "critical");
  EXPECT_EQ(text(problem, "subject"), "[CRITICAL] web-01 web-01 — CPU hot");
  EXPECT_EQ(text(problem, "hostname"), "web-01");
  EXPECT_EQ(text(problem, "rule"), "CPU hot");
  EXPECT_EQ(text(problem, "entity"), "web-01");
  EXPECT_EQ(text(problem, "metric"), "cpu.usage_pct");
  EXPECT_EQ(text(problem, "previous_state"), "ok");
  const int64_t instance = problem["instance_id"].to_number<int64_t>();
  const int64_t at = problem["at"].to_number<int64_t>();
  EXPECT_EQ(value(fmt::format("SELECT rule_id FROM alert_instance WHERE id = {}", instance)),
            rule_id_);
  EXPECT_EQ(problem["episode_id"].to_number<int64_t>(),
            value(fmt::format("SELECT id FROM alert_episode WHERE instance_id = {}", instance)));
  EXPECT_EQ(text(problem, "alert_url"),
            fmt::format("https://quillfern.example/alerts/{}", instance));
  EXPECT_EQ(text(problem, "host_url"), fmt::format("https://quillfern.example/hosts/{}", host_id_));
  EXPECT_EQ(text(problem, "body"), fmt::format("Host:      web-01\n"
                                               "Entity:    web-01\n"
                                               "Rule:      CPU hot\n"
                                               "Metric:    cpu.usage_pct\n"
                                               "Value:     95\n"
                                               "Threshold: 90\n"
                                               "State:     critical (was ok)\n"
                                               "Why:       1/1 violating (need 1): [crit]\n"
                                               "At:        {}\n"
                                               "\n"
                                               "https://quillfern.example/alerts/{}\n",
                                               utc(at, "%Y-%m-%d %H:%M:%S UTC"), instance));
  std::vector<std::string> keys;
  for (const auto& kv : problem) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "severity", "subject", "body", "hostname",
                                            "rule", "entity", "metric", "value", "threshold",
                                            "previous_state", "reason", "alert_url", "host_url",
                                            "instance_id", "episode_id", "at"}));
  EXPECT_EQ(
      value(fmt::format("SELECT notified FROM alert_episode WHERE instance_id = {}", instance)), 1);

  // Three more ticks while it fires: no renotify.
  std::this_thread::sleep_for(6500ms);
  EXPECT_EQ(receiver_->Count(), 1u);

  cpu_ = 10;
  boost::json::object recovery = delivery(2);
  EXPECT_EQ(text(recovery, "kind"), "recovery");
  EXPECT_EQ(text(recovery, "severity"), "ok");
  EXPECT_EQ(text(recovery, "subject"), "[RESOLVED] web-01 web-01 — CPU hot");
  EXPECT_EQ(recovery["episode_id"], problem["episode_id"]);

  // The agent falls silent: "Agent not reporting" turns to no_data once the last report is
  // more than two and a half intervals old.
  pushing_ = false;
  boost::json::object silent = delivery(3);
  EXPECT_EQ(text(silent, "rule"), "Agent not reporting");
  EXPECT_EQ(text(silent, "kind"), "problem");
  EXPECT_EQ(text(silent, "severity"), "warning");
  EXPECT_TRUE(text(silent, "reason").starts_with("no sample for ")) << text(silent, "reason");
  const int64_t last_seen =
      value(fmt::format("SELECT last_seen FROM host_current WHERE host_id = {}", host_id_));
  const int64_t turned = value(
      "SELECT ts FROM alert_event WHERE kind = 'state_change' AND to_state = 'no_data' AND "
      "rule_name = 'Agent not reporting'");
  EXPECT_GT(turned - last_seen, kInterval * 2500);
  EXPECT_LT(turned - last_seen, kInterval * 2500 + 2 * 2000 + 1500);  // within a tick or so

  pushing_ = true;
  boost::json::object back = delivery(4);
  EXPECT_EQ(text(back, "rule"), "Agent not reporting");
  EXPECT_EQ(text(back, "kind"), "recovery");

  // A suppress_notify window on the host: the state changes, nothing is sent.
  const int64_t now = nowMillis();
  HTTPResponse window =
      json("POST", "/api/v1/maintenance",
           fmt::format(R"({{"name":"Patch night","matcher_kind":"host","matcher_value":"web-01",)"
                       R"("mode":"suppress_notify","starts_at":{},"ends_at":{}}})",
                       now - 1000, now + 3'600'000));
  ASSERT_EQ(window.status, 201) << window.body;
  cpu_ = 97;
  EXPECT_TRUE(waitFor(fmt::format("SELECT COUNT(*) FROM alert_event WHERE instance_id = {} AND "
                                  "to_state = 'critical' AND ts > {}",
                                  instance, now),
                      15s));
  std::this_thread::sleep_for(4500ms);
  EXPECT_EQ(receiver_->Count(), 4u);
  EXPECT_EQ(value(fmt::format("SELECT suppressed_by_maintenance FROM alert_instance WHERE id = {}",
                              instance)),
            1);

  std::optional<std::string> line = server_.WaitForLog("quillfern-server: evaluated ", 1s);
  ASSERT_TRUE(line) << server_.Log();
  EXPECT_TRUE(contains(*line, " instances in ")) << *line;
  EXPECT_TRUE(contains(*line, " transitions, ")) << *line;
  EXPECT_FALSE(contains(server_.Log(), "alert evaluation failed")) << server_.Log();
}

// Closed and reopened by hand, a firing alert names the episode its close ended: the problem
// already went out for it, so the ticks after the reopen send nothing more (they sent it again
// on every tick), and the recovery still comes.
TEST_F(Evaluation, AnAlertReopenedByHandIsNotSentAgainOnEveryTick) {
  boost::json::object problem = delivery(1);
  ASSERT_EQ(text(problem, "kind"), "problem");
  const int64_t instance = problem["instance_id"].to_number<int64_t>();
  const std::string actions = fmt::format("/api/v1/alerts/{}/", instance);
  HTTPResponse closed = json("POST", actions + "close", R"({"reason_code":"expected"})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  HTTPResponse reopened = json("POST", actions + "reopen");
  ASSERT_EQ(reopened.status, 200) << reopened.body;

  std::this_thread::sleep_for(6500ms);  // three ticks
  EXPECT_EQ(receiver_->Count(), 1u);

  cpu_ = 10;
  boost::json::object recovery = delivery(2);
  EXPECT_EQ(text(recovery, "kind"), "recovery");
  EXPECT_EQ(recovery["episode_id"], problem["episode_id"]);
}

}  // namespace
}  // namespace quillfern::e2e
