// The host chart read: "GET /api/v1/hosts/{id}/metrics" with 400 points, as the host page asks
// for it, over the windows 1 h, 2.5 h, 24 h and 7 d, against the real server, beside the floor
// of what it reads: the bare range scan of the same rows from the partition files.
//
// Set-up: a fresh data directory seeded by "quillfern-server seed" (-hosts hosts, -hours of
// history at -interval seconds, through the time-series writer, rollups and all, and one
// snapshot per host through the ingest). Every window ends at the same instant, just after the
// seed, and the reads cycle through the hosts.
//
// Phases:
//   in-process (the Store opened by the benchmark, the server not running), per window, p50 of
//     scan      the floor: the bare scan of the chart series' rows of the window in the tier
//               the read picks, stepped from the partition files on one connection of its own;
//     lookup    what comes before the range read: the host (the handler's look-up) and its
//               series registry;
//     range     the range read of the time-series store: the rows and their bucketing (folded
//               inside the query, and for many raw series on several connections at once, so
//               it may take less than the bare scan);
//     chart     HostChartData whole (lookup, range, the pivot into points and the volumes);
//     json      the answer's JSON text of that ChartData;
//     so that pivot = chart - series registry - range (the pivot into points and the volumes).
//   http (the real server on 127.0.0.1, the console credential over HTTP Basic), per window:
//     one connection, requests back to back (p50, p99, answers a second), and -conns
//     connections for -seconds (answers a second and p50); http = p50 at one connection minus
//     the host look-up, chart and json in the process.
//
// Usage: chart_read_bench [-hosts N] [-hours H] [-interval S] [-points P] [-iterations I]
//                         [-requests R] [-conns C] [-seconds S] [-gzip] [-server PATH]
//                         [-dir D] [-keep]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/must.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/http/test_client.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/store/host_json.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/queries.h"
#include "internal/server/store/series.h"
#include "internal/server/store/store.h"
#include "internal/server/tsdb/partition.h"
#include "internal/server/tsdb/tier.h"
#include "internal/server/tsdb/tsdb.h"

extern char** environ;

namespace {

using quillfern::Result;
using quillfern::Status;
namespace store = quillfern::store;
namespace tsdb = quillfern::tsdb;
namespace sqlite = quillfern::sqlite;
namespace httpt = quillfern::http::testing;
using Clock = std::chrono::steady_clock;

using quillfern::bench::Check;
using quillfern::bench::Die;
using quillfern::bench::Must;

struct Config {
  int64_t hosts = 20;
  int64_t hours = 6;
  int64_t interval = 10;
  int64_t points = 400;
  int64_t iterations = 300;
  int64_t requests = 1000;
  int64_t conns = 8;
  int64_t seconds = 5;
  bool gzip = false;
  std::string server = QF_SERVER_BIN;
  std::string dir;
  bool keep = false;
};

Config parse(int argc, char** argv) {
  Config c;
  quillfern::flag::FlagSet fs("chart_read_bench");
  fs.Int64Var(c.hosts, "hosts", 20, "hosts of the seeded fleet");
  fs.Int64Var(c.hours, "hours", 6, "hours of seeded history");
  fs.Int64Var(c.interval, "interval", 10, "seconds between seeded samples");
  fs.Int64Var(c.points, "points", 400, "the points parameter of every read");
  fs.Int64Var(c.iterations, "iterations", 300, "in-process reads per window and measure");
  fs.Int64Var(c.requests, "requests", 1000, "requests per window on one connection");
  fs.Int64Var(c.conns, "conns", 8, "connections of the concurrent phase");
  fs.Int64Var(c.seconds, "seconds", 5, "seconds of the concurrent phase per window");
  fs.BoolVar(c.gzip, "gzip", false, "ask for gzip, as a browser does");
  fs.StringVar(c.server, "server", QF_SERVER_BIN, "the quillfern-server binary");
  fs.StringVar(c.dir, "dir", "", "working directory (kept); empty: a temporary one");
  fs.BoolVar(c.keep, "keep", false, "keep the temporary directory");
  quillfern::bench::ParseFlags(fs, "chart_read_bench", argc, argv);
  if (c.hosts < 1 || c.hours < 1 || c.interval < 1 || c.points < 1 || c.iterations < 1 ||
      c.requests < 1 || c.conns < 1 || c.seconds < 1) {
    Die("every count must be at least 1");
  }
  return c;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Quantiles {
  double p50 = 0;
  double p99 = 0;
};
Quantiles quantiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto q = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  return {q(0.5), q(0.99)};
}

struct Window {
  const char* name;
  int64_t ms;
};
constexpr Window kWindows[] = {
    {"1h", 3'600'000}, {"2.5h", 9'000'000}, {"24h", 86'400'000}, {"7d", 604'800'000}};

// The metrics of the host chart, as HostChartData keeps them.
const std::set<std::string, std::less<>> kChartMetrics = {
    "cpu.usage_pct", "mem.used_pct",  "swap.used_pct",  "load.1",     "load.5",    "load.15",
    "fs.used_pct",   "disk.read_bps", "disk.write_bps", "net.rx_bps", "net.tx_bps"};

struct Host {
  int64_t id = 0;
  std::vector<int64_t> chart_series;
};

// ---- Child processes ----

// Runs argv with its output in log_path; returns its pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& log_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ); rc != 0) {
    Die("start " + args[0] + ": " + std::strerror(rc));
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for pid; true when it exited with status 0.
bool awaitExit(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return false;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("bind a free port");
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  close(s);
  return ntohs(sa.sin_port);
}

// ---- The floor: the bare scan ----

// Connections of our own on the partition files of one tier, opened as the store opens them.
class Scanner {
 public:
  Scanner(std::string data_dir, const tsdb::Tier& tier) : dir_(std::move(data_dir)), tier_(tier) {}

  // Steps every row of the series in [from, to]; returns how many there were.
  int64_t Scan(const std::vector<int64_t>& ids, int64_t from, int64_t to) {
    int64_t rows = 0;
    double sink = 0;
    const std::string sql = fmt::format(
        "SELECT series_id, {0}, {1} FROM {2} WHERE series_id IN ({3}) AND {0} >= ? AND {0} <= ? "
        "ORDER BY series_id, {0}",
        tier_.isRaw() ? "ts" : "bucket_ts", tier_.isRaw() ? "value" : "lo, hi, av, n", tier_.table,
        sqlite::Placeholders(ids.size()));
    for (const std::string& key : tier_.keysBetween(from, to)) {
      sqlite::Conn* c = conn(key);
      if (c == nullptr) continue;
      sqlite::Stmt st = Must(c->Bound(sql), "prepare the scan");
      int idx = 1;
      for (int64_t id : ids) Check(st.BindInt(idx++, id), "bind");
      Check(st.BindInt(idx, from), "bind");
      Check(st.BindInt(idx + 1, to), "bind");
      for (;;) {
        Result<bool> row = st.Step();
        if (!row) Die("scan: " + row.error().text());
        if (!*row) break;
        sink += static_cast<double>(st.Int(0) + st.Int(1)) + st.Double(2);
        ++rows;
      }
    }
    sink_ += sink;
    return rows;
  }

 private:
  sqlite::Conn* conn(const std::string& key) {
    auto it = conns_.find(key);
    if (it != conns_.end()) return it->second.get();
    const std::string path = tier_.path(dir_, key);
    if (!std::filesystem::exists(path)) return conns_.emplace(key, nullptr).first->second.get();
    auto c = std::make_unique<sqlite::Conn>(Must(tsdb::openPartition(path, false), "open"));
    return conns_.emplace(key, std::move(c)).first->second.get();
  }

  std::string dir_;
  const tsdb::Tier& tier_;
  std::map<std::string, std::unique_ptr<sqlite::Conn>> conns_;
  double sink_ = 0;
};

// ---- What one window read costs in the process ----

struct InProcess {
  std::string tier;
  int64_t bucket_ms = 0;
  size_t series = 0;
  int64_t rows = 0;  // per host
  size_t bytes = 0;  // the answer, newline included
  double scan = 0, get_host = 0, list_series = 0, range = 0, chart = 0, json = 0;
};

std::string answerJSON(const store::ChartData& d) {
  std::string out;
  quillfern::json::Writer w(out);
  store::WriteJSON(w, d);
  out += '\n';
  return out;
}

InProcess measureInProcess(const Config& c, store::Store& st, const std::vector<Host>& hosts,
                           int64_t from, int64_t to) {
  InProcess m;
  const int64_t width = tsdb::BucketFor(from, to, c.points);
  const tsdb::RangeResult probe =
      Must(st.Samples().Range(hosts[0].chart_series, from, to, width), "range");
  m.tier = probe.tier;
  m.bucket_ms = probe.bucket;
  m.series = probe.series.size();
  const auto tier = std::find_if(tsdb::kTiers.begin(), tsdb::kTiers.end(),
                                 [&](const tsdb::Tier& t) { return t.name == probe.tier; });
  Scanner scanner(st.Samples().dir(), *tier);
  m.rows = scanner.Scan(hosts[0].chart_series, from, to);
  std::vector<store::ChartData> answers;
  answers.reserve(hosts.size());
  for (const Host& h : hosts) {
    answers.push_back(
        Must(store::HostQueries(st).HostChartData({}, h.id, from, to, c.points), "chart"));
  }
  m.bytes = answerJSON(answers[0]).size();

  // Each round times every measure once, one after the other, so that a busy machine weighs on
  // all of them alike.
  std::array<std::vector<double>, 6> ms;
  const auto time = [&](size_t k, auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    ms[k].push_back(millis(Clock::now() - t0));
  };
  for (int64_t i = 0; i < c.iterations; ++i) {
    const Host& h = hosts[static_cast<size_t>(i) % hosts.size()];
    time(0, [&] { scanner.Scan(h.chart_series, from, to); });
    time(1, [&] { (void)Must(store::Hosts(st).GetHost(h.id), "get host"); });
    time(2, [&] { (void)Must(store::SeriesRegistry(st).ListSeries(h.id), "list series"); });
    time(3, [&] { (void)Must(st.Samples().Range(h.chart_series, from, to, width), "range"); });
    time(4, [&] {
      (void)Must(store::HostQueries(st).HostChartData({}, h.id, from, to, c.points), "chart");
    });
    time(5, [&] {
      if (answerJSON(answers[static_cast<size_t>(i) % answers.size()]).empty()) Die("no JSON");
    });
  }
  m.scan = quantiles(ms[0]).p50;
  m.get_host = quantiles(ms[1]).p50;
  m.list_series = quantiles(ms[2]).p50;
  m.range = quantiles(ms[3]).p50;
  m.chart = quantiles(ms[4]).p50;
  m.json = quantiles(ms[5]).p50;
  return m;
}

// ---- Over HTTP ----

struct OverHTTP {
  Quantiles one;  // one connection
  double one_rate = 0;
  double one_cpu = 0;  // the server's CPU time per answer, ms
  Quantiles many;      // c.conns connections
  double many_rate = 0;
  double many_cpu = 0;
  size_t bytes = 0;
};

// The CPU time (user and system) the process has used so far, in ms.
double cpuMS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() < 13) return 0;  // after the name: utime is field 14, stime 15 (man 5 proc)
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) * 1000.0 /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Requests {
 public:
  Requests(const Config& c, int port, const std::vector<Host>& hosts, int64_t from, int64_t to,
           const std::string& auth)
      : addr_(fmt::format("127.0.0.1:{}", port)), hosts_(hosts) {
    std::string extra = "Authorization: Basic " + auth + "\r\n";
    if (c.gzip) extra += "Accept-Encoding: gzip\r\n";
    for (const Host& h : hosts) {
      texts_.push_back(httpt::RequestText(
          "GET",
          fmt::format("/api/v1/hosts/{}/metrics?from={}&to={}&points={}", h.id, from, to, c.points),
          extra));
    }
  }

  httpt::Client connect() const {
    std::optional<httpt::Client> cl = httpt::Client::Connect(addr_);
    if (!cl) Die("connect to " + addr_);
    return std::move(*cl);
  }

  // One request on cl; its time in ms. Dies on anything but 200.
  double once(httpt::Client& cl, size_t i, size_t* bytes = nullptr) const {
    const auto t0 = Clock::now();
    if (!cl.Send(texts_[i % texts_.size()])) Die("send");
    std::optional<httpt::WireResponse> r = cl.Read();
    const double ms = millis(Clock::now() - t0);
    if (!r || r->status != 200) {
      Die(fmt::format("GET metrics of host {}: {}", hosts_[i % hosts_.size()].id,
                      r ? fmt::format("status {}: {}", r->status, r->body) : "no answer"));
    }
    if (bytes != nullptr) *bytes = r->body.size();
    return ms;
  }

 private:
  std::string addr_;
  const std::vector<Host>& hosts_;
  std::vector<std::string> texts_;
};

OverHTTP measureHTTP(const Config& c, const Requests& req, pid_t server) {
  OverHTTP m;
  {
    httpt::Client cl = req.connect();
    for (size_t i = 0; i < 100; ++i) req.once(cl, i, &m.bytes);  // warm-up
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(c.requests));
    const auto t0 = Clock::now();
    const double cpu0 = cpuMS(server);
    for (size_t i = 0; i < static_cast<size_t>(c.requests); ++i) ms.push_back(req.once(cl, i));
    m.one_rate = static_cast<double>(c.requests) / (millis(Clock::now() - t0) / 1000);
    m.one_cpu = (cpuMS(server) - cpu0) / static_cast<double>(c.requests);
    m.one = quantiles(std::move(ms));
  }
  std::vector<std::vector<double>> per(static_cast<size_t>(c.conns));
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < per.size(); ++t) {
    threads.emplace_back([&, t] {
      httpt::Client cl = req.connect();
      for (size_t i = 0; i < 20; ++i) req.once(cl, t + i);
      while (!go.load()) std::this_thread::yield();
      for (size_t i = t; !done.load(); i += per.size()) per[t].push_back(req.once(cl, i));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto t0 = Clock::now();
  const double cpu0 = cpuMS(server);
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
  done = true;
  const double secs = millis(Clock::now() - t0) / 1000;
  const double cpu = cpuMS(server) - cpu0;
  for (std::thread& th : threads) th.join();
  std::vector<double> all;
  for (const auto& v : per) all.insert(all.end(), v.begin(), v.end());
  m.many_rate = static_cast<double>(all.size()) / secs;
  m.many_cpu = cpu / std::max<double>(1, static_cast<double>(all.size()));
  m.many = quantiles(std::move(all));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parse(argc, argv);
  const bool own_dir = c.dir.empty();
  if (own_dir) c.dir = quillfern::bench::TempDir("chart-read-bench");
  std::filesystem::create_directories(c.dir);
  const std::string data = c.dir + "/data";

  // The fleet, as an operator seeds one.
  {
    const auto t0 = Clock::now();
    pid_t pid = spawn({c.server, "seed", "-data-dir", data, "-hosts", std::to_string(c.hosts),
                       "-days", fmt::format("{}", static_cast<double>(c.hours) / 24), "-interval",
                       std::to_string(c.interval)},
                      c.dir + "/seed.log");
    if (!awaitExit(pid)) Die("seed failed:\n" + readFile(c.dir + "/seed.log"));
    fmt::print("seeded {} hosts with {} h at {} s in {:.1f} s\n", c.hosts, c.hours, c.interval,
               millis(Clock::now() - t0) / 1000);
  }
  const int64_t to = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  std::vector<Host> hosts;
  std::vector<InProcess> local;
  {
    store::OpenOptions so;
    so.dir = data;
    so.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
    std::unique_ptr<store::Store> st = Must(store::Store::Open(so), "open store");
    for (const auto& h : Must(store::Hosts(*st).ListHosts(), "list hosts")) {
      Host host{h.id, {}};
      for (const store::Series& s : Must(store::SeriesRegistry(*st).ListSeries(h.id), "series")) {
        if (kChartMetrics.contains(s.metric)) host.chart_series.push_back(s.id);
      }
      hosts.push_back(std::move(host));
    }
    if (hosts.empty()) Die("the seed made no hosts");
    for (const Window& w : kWindows)
      local.push_back(measureInProcess(c, *st, hosts, to - w.ms, to));
    Check(st->Close(), "close store");
  }

  // The real server, with a console credential to read as.
  const int port = freePort();
  const std::string password = "chart-read-bench-console";
  std::ofstream(c.dir + "/server.conf")
      << "listen=127.0.0.1:" << port << "\ndata_dir=" << data
      << "\nadmin_username=bench\nadmin_password=" << password << "\n";
  const std::string log_path = c.dir + "/server.log";
  pid_t server = spawn({c.server, "-config", c.dir + "/server.conf"}, log_path);
  for (int i = 0;; ++i) {
    if (readFile(log_path).find("quillfern-server: listening on") != std::string::npos) break;
    int status = 0;
    if (waitpid(server, &status, WNOHANG) == server)
      Die("the server ended:\n" + readFile(log_path));
    if (i > 1200) Die("the server did not listen within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string auth = quillfern::encoding::Base64Encode(std::string("bench:") + password);
  std::vector<OverHTTP> remote;
  for (const Window& w : kWindows) {
    remote.push_back(measureHTTP(c, Requests(c, port, hosts, to - w.ms, to, auth), server));
  }
  kill(server, SIGTERM);
  if (!awaitExit(server))
    fmt::print(stderr, "the server did not stop cleanly:\n{}\n", readFile(log_path));

  fmt::print("\n{} hosts, {} chart series each, {} points, {}{}\n", hosts.size(),
             hosts[0].chart_series.size(), c.points, c.gzip ? "gzip, " : "",
             "p50 in ms (release build, one run)");
  fmt::print(
      "{:<6} {:>4} {:>6} {:>6} {:>7} | {:>5} {:>6} {:>6} {:>5} {:>5} {:>5} | {:>6} {:>6} {:>5} "
      "{:>6} {:>6} | {:>6} {:>6} {:>6}\n",
      "window", "tier", "bucket", "rows", "bytes", "scan", "lookup", "range", "pivot", "json",
      "http", "p50", "p99", "ans/s", "cpu", "/scan", fmt::format("p50@{}", c.conns),
      fmt::format("ans/s"), "cpu");
  for (size_t i = 0; i < local.size(); ++i) {
    const InProcess& l = local[i];
    const OverHTTP& r = remote[i];
    // The handler looks the host up, then reads the chart (its series, the range read, the
    // pivot and the volumes) and writes the JSON; the rest is HTTP.
    const double http = r.one.p50 - l.get_host - l.chart - l.json;
    fmt::print(
        "{:<6} {:>4} {:>5}s {:>6} {:>7} | {:>5.2f} {:>6.2f} {:>6.2f} {:>5.2f} {:>5.2f} {:>5.2f} | "
        "{:>6.2f} {:>6.2f} {:>5.0f} {:>6.2f} {:>6.1f} | {:>6.2f} {:>6.0f} {:>6.2f}\n",
        kWindows[i].name, l.tier, l.bucket_ms / 1000, l.rows, r.bytes, l.scan,
        l.get_host + l.list_series, l.range, l.chart - l.list_series - l.range, l.json, http,
        r.one.p50, r.one.p99, r.one_rate, r.one_cpu, r.one.p50 / std::max(l.scan, 1e-6), r.many.p50,
        r.many_rate, r.many_cpu);
  }
  fmt::print(
      "(ms; in the process: scan (the floor), lookup, range, pivot = chart - series - range, "
      "json; http = p50 - the rest; cpu = the server's CPU per answer; /scan = p50 / scan)\n");
  fmt::print(
      "chart_read result: window=2.5h p50_ms={:.2f} answers_per_s_{}={:.0f} scan_ms={:.2f}\n",
      remote[1].one.p50, c.conns, remote[1].many_rate, local[1].scan);

  if (own_dir && !c.keep) std::filesystem::remove_all(c.dir);
  return 0;
}
