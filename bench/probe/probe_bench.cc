// The endpoint checker over a real data directory: how long one pass takes when many HTTP
// endpoints are due at once, and whether their connections are reused from pass to pass.
//
// Set-up: a fresh data directory with -endpoints enabled endpoints whose one check is HTTP
// with a keyword, spread over -targets targets of our own on 127.0.0.1 (one port, so one
// origin, each) that answer 200 at once with a body of -body bytes, the keyword at its start.
// A body above 256 KiB is drained; one above 512 KiB is cut, and its connection cannot be
// reused. The checker is built as start-up builds it, with its default worker count.
//
// Each of -passes passes makes every endpoint due (next_due 0) and then runs one RunDue, which
// probes them all and records every result (series samples and the endpoint_current row).
// Reported: the time of each pass (median and slowest), probes a second over all passes, the
// endpoints found up after the last pass, and the connections the targets saw (with reuse,
// far fewer than one per probe while no target has more than two probes under way at once:
// the pool keeps two idle connections per origin).
//
// Usage: probe_bench [-endpoints N] [-passes P] [-body B] [-targets T]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/must.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/server.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/probe/checker.h"
#include "internal/server/store/store.h"

namespace {

namespace http = quillfern::http;
namespace probe = quillfern::probe;
namespace sqlite = quillfern::sqlite;
namespace store = quillfern::store;
using quillfern::bench::Check;
using quillfern::bench::Die;
using quillfern::bench::Must;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Config {
  int endpoints = 0;
  int passes = 0;
  int body = 0;
  int targets = 0;
};

Config parse(int argc, char** argv) {
  int64_t endpoints, passes, body;
  quillfern::flag::FlagSet fs("probe_bench");
  fs.Int64Var(endpoints, "endpoints", 500, "enabled HTTP endpoints, all due on every pass");
  fs.Int64Var(passes, "passes", 10, "checker passes");
  fs.Int64Var(body, "body", 4096, "bytes of the target's answer");
  int64_t targets;
  fs.Int64Var(targets, "targets", 50, "target servers (ports), the endpoints spread over them");
  quillfern::bench::ParseFlags(fs, "probe_bench", argc, argv);
  if (endpoints < 1 || passes < 1 || body < 8 || targets < 1) {
    Die("-endpoints, -passes and -targets must be at least 1, -body at least 8");
  }
  return Config{static_cast<int>(endpoints), static_cast<int>(passes), static_cast<int>(body),
                static_cast<int>(targets)};
}

}  // namespace

int main(int argc, char** argv) {
  const Config c = parse(argc, argv);
  const std::string dir = quillfern::bench::TempDir("probe-bench");

  std::mutex mu;
  std::set<std::string> peers;  // guarded by mu
  const std::string answer = "marker" + std::string(static_cast<size_t>(c.body) - 6, 'x');
  http::ServerOptions so;
  so.io_threads = 1;
  so.min_workers = 1;
  so.max_workers = 8;
  std::vector<std::unique_ptr<http::Server>> targets;
  std::vector<std::thread> serving;
  for (int t = 0; t < c.targets; ++t) {
    targets.push_back(Must(http::Server::Listen(
                               "127.0.0.1:0",
                               [&](http::ResponseWriter& w, http::Request& r) {
                                 {
                                   std::lock_guard lock(mu);
                                   peers.insert(r.remote_addr);
                                 }
                                 (void)w.Write(answer);
                               },
                               so),
                           "listen"));
    serving.emplace_back([&s = *targets.back()] { (void)s.Serve(); });
  }

  store::OpenOptions o;
  o.dir = dir + "/data";
  o.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  std::unique_ptr<store::Store> st = Must(store::Store::Open(o), "open store");
  {
    sqlite::Conn db = Must(sqlite::Conn::Open(o.dir + "/fleet.db"), "open fleet.db");
    Check(db.ExecScript("BEGIN"), "begin");
    for (int i = 1; i <= c.endpoints; ++i) {
      (void)Must(db.Exec("INSERT INTO host (id, hostname, api_key, kind, created_at) "
                         "VALUES (?, ?, ?, 'endpoint', 1)",
                         i, fmt::format("endpoint-{}", i), fmt::format("key-{}", i)),
                 "insert host");
      (void)Must(db.Exec("INSERT INTO endpoint (host_id, url, keyword, check_http, check_tls, "
                         "interval_seconds, timeout_seconds, created_at) "
                         "VALUES (?, ?, 'marker', 1, 0, 60, 10, 1)",
                         i, "http://" + targets[i % targets.size()]->Addr() + "/health"),
                 "insert endpoint");
    }
    Check(db.ExecScript("COMMIT"), "commit");
  }

  std::atomic<int> failures{0};
  std::unique_ptr<probe::EndpointChecker> checker =
      probe::NewEndpointChecker(*st, [&](std::string_view line) {
        ++failures;
        fmt::print(stderr, "{}\n", line);
      });
  std::vector<double> ms;
  sqlite::Conn db = Must(sqlite::Conn::Open(o.dir + "/fleet.db"), "open fleet.db");
  for (int p = 0; p < c.passes; ++p) {
    Check(db.ExecScript("UPDATE endpoint_current SET next_due = 0"), "make due");
    const auto start = Clock::now();
    checker->RunDue({});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const int64_t up =
      Must(db.QueryValue<int64_t>("SELECT COUNT(*) FROM endpoint_current WHERE up = 1"), "count");
  double total = 0;
  for (double m : ms) total += m;
  std::sort(ms.begin(), ms.end());
  size_t connections = 0;
  {
    std::lock_guard lock(mu);
    connections = peers.size();
  }
  fmt::print(
      "probe_bench: {} endpoints on {} targets, {} passes, {}-byte answers, {} workers\n"
      "  pass: median {:.1f} ms, slowest {:.1f} ms\n"
      "  probes recorded: {:.0f}/s\n"
      "  up after the last pass: {} of {}; failures logged: {}\n"
      "  connections the targets saw: {} for {} probes\n",
      c.endpoints, c.targets, c.passes, c.body,
      checker->workersFor(static_cast<size_t>(c.endpoints)), ms[ms.size() / 2], ms.back(),
      1000.0 * c.endpoints * c.passes / total, up, c.endpoints, failures.load(), connections,
      c.endpoints * c.passes);

  checker.reset();
  Check(st->Close(), "close store");
  for (auto& t : targets) (void)t->Shutdown(Clock::now() + 5s);
  for (std::thread& t : serving) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
