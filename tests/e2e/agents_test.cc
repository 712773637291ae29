// The agent routes of the real binary: enrolment with the shared token (new, re-keyed, refused,
// locked out, switched off) and the metric push with its answers and what it stores, one at a
// time and many at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/model/host.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/settings.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Secrets distinctive enough to be found anywhere they leak to.
constexpr std::string_view kEnrolToken = "enrol-e2e-7c1d5f03a9b2e6";

HeaderList enrolHeaders(std::string_view token) {
  return jsonWith({{"X-Enrolment-Token", std::string(token)}});
}

std::string hostnameBody(std::string_view name) {
  return "{\"hostname\":\"" + std::string(name) + "\"}";
}

// The audit rows as "key|old|new|actor" lines.
std::vector<std::string> auditRows(const ServerProcess& server) {
  sqlite::Conn c = sideConn(server.DataDir() + "/fleet.db");
  std::vector<std::string> out;
  EXPECT_TRUE(c.Query(
      "SELECT key, COALESCE(old_value, ''), new_value, changed_by FROM setting_audit ORDER BY id",
      [&](const sqlite::Stmt& s) {
        out.push_back(s.Text(0) + "|" + s.Text(1) + "|" + s.Text(2) + "|" + s.Text(3));
      }));
  return out;
}

void expectNoSecretIn(const std::vector<std::string>& texts,
                      const std::vector<std::string>& secrets, std::string_view where) {
  for (const std::string& t : texts) {
    for (const std::string& s : secrets) {
      EXPECT_EQ(t.find(s), std::string::npos) << where << " holds a secret: " << t;
    }
  }
}

// A connection to 127.0.0.1:port that has sent bytes.
int sendTo(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  return fd;
}

// Sends head (a request line and header fields, no body) to 127.0.0.1:port and reads the answer
// until the server closes the connection; waits at most ten seconds for each read, so a server
// that waits for the body it was promised gives nothing back. The body is never sent.
std::string headOnly(int port, const std::string& head) {
  int fd = sendTo(port, head);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;  // no answer (or no close) within ten seconds
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The head of each answer (up to its blank line) on the connections, read all at once; an
// answer that did not come within a minute is left as far as it got.
std::vector<std::string> answerHeads(const std::vector<int>& fds) {
  std::vector<std::string> heads(fds.size());
  std::vector<bool> whole(fds.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t left = fds.size();
  char buf[4096];
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (whole[i]) continue;
      polled.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (size_t j = 0; j < polled.size(); ++j) {
      if (polled[j].revents == 0) continue;
      const size_t i = index[j];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) heads[i].append(buf, static_cast<size_t>(n));
      if (n <= 0 || heads[i].find("\r\n\r\n") != std::string::npos) {
        whole[i] = true;
        --left;
      }
    }
  }
  return heads;
}

class Agents : public ::testing::Test {
 protected:
  // Stores the enrolment settings, then starts the server.
  void start(std::string_view token, bool auto_register, std::string_view extra_config = "") {
    server_.WriteConfig(extra_config);
    withStore(server_, [&](store::Store& s) {
      ASSERT_TRUE(store::StoredSettings(s).SaveSetting("enrollment_token", token));
      ASSERT_TRUE(store::StoredSettings(s).SaveSetting("auto_register", auto_register ? "1" : "0"));
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
    base_ = server_.BaseURL();
  }

  HTTPResponse post(std::string_view path, std::string body, HeaderList headers) {
    Result<HTTPResponse> r =
        client_.Post(base_ + std::string(path), std::move(body), std::move(headers));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : HTTPResponse{};
  }
  HTTPResponse enrol(std::string_view name, std::string_view token) {
    return post("/api/v1/agents/register", hostnameBody(name), enrolHeaders(token));
  }
  HTTPResponse push(std::string_view key, std::string body) {
    return post("/api/v1/metrics", std::move(body), jsonWith({{"X-API-Key", std::string(key)}}));
  }

  ServerProcess server_;
  HTTPClient client_;
  std::string base_;
};

TEST_F(Agents, EnrolPushAndStore) {
  start(kEnrolToken, true);

  HTTPResponse first = enrol("web-01", kEnrolToken);
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  boost::json::value v = parseJSON(first.body);
  const int64_t id = v.at("host_id").as_int64();
  const std::string old_key(v.at("api_key").as_string());
  EXPECT_EQ(v.at("hostname").as_string(), "web-01");
  EXPECT_TRUE(v.at("monitoring_enabled").as_bool());  // auto_approve is on by default
  EXPECT_FALSE(v.at("existing").as_bool());
  EXPECT_EQ(old_key.size(), 36u);

  // Enrolled again: 200, a new key, and the old one stops working at once.
  HTTPResponse again = enrol("web-01", kEnrolToken);
  ASSERT_EQ(again.status, 200) << again.body;
  boost::json::value w = parseJSON(again.body);
  EXPECT_TRUE(w.at("existing").as_bool());
  EXPECT_EQ(w.at("host_id").as_int64(), id);
  const std::string key(w.at("api_key").as_string());
  EXPECT_NE(key, old_key);
  EXPECT_TRUE(server_.WaitForLog(
      "quillfern-server: \"web-01\" re-enrolled from 127.0.0.1; its previous API key no longer "
      "works",
      5s))
      << server_.Log();

  const int64_t ts = nowMillis() - 1000;
  HTTPResponse refused = push(old_key, snapshotAt(ts));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"invalid API key\"}\n");
  HTTPResponse missing = post("/api/v1/metrics", snapshotAt(ts), kJSON);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(jsonText(missing, "error"), "missing X-API-Key header");

  HTTPResponse stored = push(key, snapshotAt(ts));
  EXPECT_EQ(stored.status, 204) << stored.body;
  EXPECT_EQ(stored.body, "");
  EXPECT_EQ(push(key, snapshotAt(ts)).status, 204);  // not newer: dropped, answered the same

  // What the push stored: the current state in fleet.db, the samples in the day's partition.
  {
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    Result<std::tuple<double, int64_t>> cur = db.QueryRow<double, int64_t>(
        "SELECT cpu_pct, last_seen FROM host_current WHERE host_id = ?", id);
    ASSERT_TRUE(cur) << cur.error().text();
    EXPECT_DOUBLE_EQ(std::get<0>(*cur), 37.5);
    EXPECT_EQ(std::get<1>(*cur), ts);
    EXPECT_EQ(db.QueryValue<std::string>("SELECT os_name FROM host WHERE id = ?", id).value_or("?"),
              "Debian GNU/Linux 12");
    EXPECT_GT(
        db.QueryValue<int64_t>("SELECT COUNT(*) FROM series WHERE host_id = ?", id).value_or(0),
        10);
    const std::string part = server_.DataDir() + "/metrics/" + partitionDay(ts) + ".db";
    ASSERT_TRUE(std::filesystem::exists(part)) << part;
    sqlite::Conn raw = sideConn(part);
    const int64_t sid =
        db.QueryValue<int64_t>(
              "SELECT id FROM series WHERE host_id = ? AND metric = 'cpu.usage_pct'", id)
            .value_or(-1);
    Result<int64_t> cpu = raw.QueryValue<int64_t>(
        "SELECT COUNT(*) FROM metric_sample WHERE ts = ? AND series_id = ?", ts, sid);
    EXPECT_GT(raw.QueryValue<int64_t>("SELECT COUNT(*) FROM metric_sample").value_or(0), 10);
    EXPECT_EQ(cpu.value_or(0), 1);
  }

  // Refusals of the body.
  struct {
    std::string body;
    HeaderList headers;
    int status;
    std::string error;
  } cases[] = {
      {snapshotAt(nowMillis() + 3'600'000),
       {},
       400,
       "sample timestamp is too far in the future: host " + std::to_string(id) + " is "},
      {"{\"cpu\":", {}, 400, "invalid JSON"},
      {"", {}, 400, "invalid JSON"},
      {"{\"memory\":{\"total_bytes\":-1}}", {}, 400, "invalid JSON"},
      {snapshotAt(ts),
       {{"Content-Type", "text/plain"}},
       415,
       "this endpoint takes application/json"},
      {"{\"hostname\":\"" + std::string(5 << 20, 'a') + "\"}",
       {},
       413,
       "that request body is larger than the 4 MiB limit"},
  };
  for (const auto& c : cases) {
    HeaderList h = c.headers.empty() ? kJSON : c.headers;
    h.emplace_back("X-API-Key", key);
    HTTPClient fresh;  // a refused oversized body closes its connection
    Result<HTTPResponse> r = fresh.Post(base_ + "/api/v1/metrics", c.body, h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(jsonText(*r, "error").substr(0, c.error.size()), c.error) << r->body;
  }

  // The audit rows name the host and the client address; no secret reaches the log or them.
  std::vector<std::string> audit = auditRows(server_);
  std::vector<std::string> agent_rows;
  for (const std::string& row : audit) {
    if (row.starts_with("agent.")) agent_rows.push_back(row);
  }
  EXPECT_EQ(agent_rows, (std::vector<std::string>{"agent.enrolled||web-01|127.0.0.1",
                                                  "agent.reenrolled||web-01|127.0.0.1"}));
  const std::vector<std::string> secrets = {std::string(kEnrolToken), old_key, key};
  expectNoSecretIn(server_.Messages(), secrets, "the log");
  expectNoSecretIn(audit, secrets, "setting_audit");
}

TEST_F(Agents, WrongTokensLockTheAddressOut) {
  start(kEnrolToken, true);
  // A missing header is a misconfigured agent, not a guess: never counted.
  for (int i = 0; i < 8; ++i) {
    HTTPResponse r = post("/api/v1/agents/register", hostnameBody("db-1"), kJSON);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(jsonText(r, "error"), "missing X-Enrolment-Token header");
  }
  // Five wrong tokens are free, the sixth sets a back-off of a second.
  for (int i = 0; i < 6; ++i) {
    HTTPResponse r = enrol("db-1", "not-the-token");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(jsonText(r, "error"), "invalid enrolment token");
  }
  // Waiting it out and failing once more doubles it, so the check below has two seconds.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(enrol("db-1", "not-the-token").status, 401);
  HTTPResponse locked = enrol("db-1", kEnrolToken);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(jsonText(locked, "error"), "too many failed attempts from this address");

  // Once the back-off has passed the right token enrols and clears the record: the next wrong
  // token is a free one again.
  int status = 0;
  for (int i = 0; i < 60 && status != 201; ++i) {
    std::this_thread::sleep_for(100ms);
    status = enrol("db-1", kEnrolToken).status;
  }
  EXPECT_EQ(status, 201);
  EXPECT_EQ(enrol("db-2", "not-the-token").status, 401);
  EXPECT_EQ(enrol("db-2", kEnrolToken).status, 201);
}

TEST_F(Agents, AutoRegistrationOff) {
  start(kEnrolToken, false);
  const std::string off =
      "auto-registration is off on this server. Enrol this host from the dashboard, or turn it "
      "on under Settings, Agents.";
  for (std::string_view token : {kEnrolToken, std::string_view("wrong"), std::string_view()}) {
    HTTPResponse r = enrol("db-1", token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(jsonText(r, "error"), off);
  }
  // Wrong tokens while it is off are not counted against the address.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(enrol("db-1", "wrong").status, 403);

  // The switch is read on every request: turned on, the right token enrols at once.
  {
    sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
    ASSERT_TRUE(db.Exec("UPDATE setting SET value = '1' WHERE key = 'auto_register'"));
  }
  EXPECT_EQ(enrol("db-1", kEnrolToken).status, 201);
}

TEST_F(Agents, NoTokenSetMeansOff) {
  start("", true);
  EXPECT_EQ(enrol("db-1", "").status, 403);
  EXPECT_EQ(enrol("db-1", "anything").status, 403);
}

TEST_F(Agents, ServedWhileSetupIsPending) {
  // No account and no console credential: the guarded routes answer 503, the agents are served.
  server_.WriteConfig();
  std::string key;
  withStore(server_, [&](store::Store& s) {
    Result<model::CreatedHost> h = store::Hosts(s).CreateHost("edge-1");
    ASSERT_TRUE(h);
    key = h->api_key;
    ASSERT_TRUE(store::StoredSettings(s).SaveSetting("enrollment_token", kEnrolToken));
    ASSERT_TRUE(store::StoredSettings(s).SaveSetting("auto_register", "1"));
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  base_ = server_.BaseURL();
  EXPECT_EQ(push(key, snapshotAt(nowMillis())).status, 204);
  EXPECT_EQ(enrol("edge-2", kEnrolToken).status, 201);
  Result<HTTPResponse> hosts = client_.Get(base_ + "/api/v1/hosts");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->status, 503);
  EXPECT_EQ(jsonText(*hosts, "error"), "this instance has no accounts yet; complete setup first");
}

TEST_F(Agents, BodyOverTheRouteLimitIsRefusedAfterTheHeaders) {
  // A push promised at 16 MiB, four times its route's limit, and a form post past the form
  // limit: each is answered from its headers alone, as its route answers any body too large,
  // and the connection closes; the body never has to arrive.
  server_.WriteConfig();
  std::string key;
  withStore(server_, [&](store::Store& s) {
    Result<model::CreatedHost> h = store::Hosts(s).CreateHost("edge-1");
    ASSERT_TRUE(h);
    key = h->api_key;
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  struct {
    std::string head;
    std::string want;  // the start of the answer
    std::string body;  // a part of its body
  } cases[] = {
      {"POST /api/v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n",
       "HTTP/1.1 413 ", "that request body is larger than the 4 MiB limit"},
      {"POST /api/v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           "400000\r\n" + std::string(4 << 20, ' ') + "\r\n1\r\n",
       "HTTP/1.1 413 ", "that request body is larger than the 4 MiB limit"},
      // Without an account the sign-in form sends the caller to setup, body unread.
      {"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 303 ", ""},
  };
  for (const auto& c : cases) {
    const std::string answer = headOnly(server_.Port(), c.head);
    EXPECT_TRUE(answer.starts_with(c.want)) << c.head.substr(0, 40) << ": " << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
  }
  // The server is still there for a push of the right size.
  base_ = server_.BaseURL();
  EXPECT_EQ(push(key, snapshotAt(nowMillis())).status, 204);
}

// More agents push at once than the agents' lane has threads and than the time-series writer
// queues: with both listeners up, every push is answered 204 and stored, and the server's
// threads stay within their bound all along (the waiting pushes hold none). The bound counts
// every thread of the process, the three of the time-series read pool and the three checkpoint
// threads beside the first among them.
TEST_F(Agents, ConcurrentPushesAreAllStoredWithinTheThreadBound) {
  constexpr int kAgents = 400;
  constexpr int kMaxThreads = 64 + 3 + 3;
  server_.WriteConfig();
  const int https_port = FreePort();
  storeCertificate(server_, selfSigned(), https_port);
  std::vector<std::string> keys;
  withStore(server_, [&](store::Store& s) {
    for (int i = 0; i < kAgents; ++i) {
      Result<model::CreatedHost> h = store::Hosts(s).CreateHost("load-" + std::to_string(i));
      ASSERT_TRUE(h) << h.error().text();
      keys.push_back(h->api_key);
    }
  });
  ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  ASSERT_TRUE(server_.WaitForLog("quillfern-server: listening for HTTPS on 127.0.0.1:" +
                                 std::to_string(https_port)))
      << server_.Log();

  std::atomic<bool> answered{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!answered.load()) {
      most = std::max(most.load(), server_.Threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  const int64_t ts = nowMillis() - 1000;
  const std::string body = snapshotAt(ts);
  std::vector<int> fds;
  fds.reserve(keys.size());
  for (const std::string& key : keys) {
    fds.push_back(sendTo(server_.Port(),
                         "POST /api/v1/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  const std::vector<std::string> heads = answerHeads(fds);
  answered = true;
  sampler.join();
  for (int fd : fds) ::close(fd);

  int no_content = 0;
  for (const std::string& head : heads) {
    if (head.starts_with("HTTP/1.1 204 ")) {
      ++no_content;
    } else {
      ADD_FAILURE() << "answer: " << head;
    }
  }
  EXPECT_EQ(no_content, kAgents);
  EXPECT_GT(most.load(), 0);
  EXPECT_LE(most.load(), kMaxThreads);

  // Each host's current state, and one sample at ts of every series registered.
  sqlite::Conn db = sideConn(server_.DataDir() + "/fleet.db");
  EXPECT_EQ(db.QueryValue<int64_t>("SELECT COUNT(*) FROM host_current WHERE last_seen = ?", ts)
                .value_or(-1),
            kAgents);
  const int64_t series = db.QueryValue<int64_t>("SELECT COUNT(*) FROM series").value_or(-1);
  EXPECT_GT(series, int64_t{10} * kAgents);
  sqlite::Conn raw = sideConn(server_.DataDir() + "/metrics/" + partitionDay(ts) + ".db");
  EXPECT_EQ(
      raw.QueryValue<int64_t>("SELECT COUNT(*) FROM metric_sample WHERE ts = ?", ts).value_or(-1),
      series);
}

}  // namespace
}  // namespace quillfern::e2e
