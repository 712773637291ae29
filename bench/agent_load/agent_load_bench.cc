// End-to-end agent load: starts the real quillfern-server on a temporary data directory and
// loopback port, enrols N agents over HTTP with the shared enrolment token, then has every agent
// push a realistic snapshot (16 cores, 3 mounts, 2 interfaces, 20 processes) every interval
// (--interval-ms, 400 ms: more than the server takes, so the rate is its throughput) over its
// own keep-alive connection, for a fixed time. Pushes are scheduled open-loop (each
// agent's n-th push is due at start + n x interval, whatever the server does), and at most one
// push per agent is in flight, as a real agent behaves.
//
// History: with --fill-hours H (default 6) every agent pushes once right after its enrolment,
// which registers its series; the server is stopped (SIGTERM), the partitions of every tier are
// filled with H hours of history of every series the agents registered (bench/common/fill.h;
// a store seeded by --before keeps the history it has), and the server is started again on the
// same data directory before the measured pushes, so that they meet a store in its steady state
// rather than empty files. 0 skips all of it.
//
// Reports the accepted snapshots per second of the pushes sent in the measured window, p50/p99/
// max latency of a push (from its first byte written to its answer read), errors (any answer
// but 204, a broken connection, an answer later than 30 s after the window), pushes sent more
// than an interval late because the previous one had not been answered yet (the server fell
// behind the offered rate), the median latency of the first and of the last third of the window
// (a rising one means a queue that grows), and the server's CPU time, resident memory and
// thread count (the peak of /proc/<pid>/status Threads, sampled during the window).
//
// --find-max searches the largest fleet the server holds at an agent's interval
// (--find-max-interval-ms, 10 s) and at the same fill: push p99 under --p99-ms (100), no push
// sent late, no error and a latency not trending up over the window. The fill is done once for
// --agents agents, the upper bound; each trial uses the first n of them for a window of
// --warmup and --duration, n doubling from --min-agents until a trial fails, then bisected to
// 10% (--min-agents defaults to a quarter of --agents). One more window at half the largest fleet
// that held gives the latency at half load.
//
// Every agent is enrolled and has history; the --run window pushes from the first --run-agents
// of them (default all).
//
// --before CMD runs a shell command on the data directory before the server first starts (to
// seed it, say); each --beside CMD gets one more window like the --run one, with the command
// started as its measurement starts (a backup of the live store, say), and reports how long it
// took. Both see QF_DIR, QF_DATA_DIR and QF_CONFIG.
//
// Usage: agent_load_bench --run [--agents N] [--run-agents N] [--interval-ms I] [--warmup S]
//                         [--duration S]
//                         [--threads T] [--fill-hours H] [--server PATH] [--keep]
//                         [--before CMD] [--beside CMD]...
//        agent_load_bench --find-max [--agents MAX] [--min-agents N] [--p99-ms P]
//                         [--find-max-interval-ms I] [...]
//        (--run --find-max: the window of all agents first, then the search, on one fill)
// Without arguments it only says how to run it (bench/run.sh runs it through run.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/fill.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "pkg/metrics/snapshot.h"

extern char** environ;

namespace {

namespace metrics = quillfern::metrics;
namespace store = quillfern::store;
namespace bench = quillfern::bench;
namespace sqlite = quillfern::sqlite;
using Clock = std::chrono::steady_clock;
using quillfern::Result;

constexpr int64_t kAnswerTimeoutNS = 30'000'000'000;

struct Config {
  int agents = 2000;
  int run_agents = 0;  // the --run window's fleet, the first of the agents; 0: all of them
  // The --run window pushes often enough to saturate the server, so that its rate is the
  // server's throughput; find-max and its half-load window push at an agent's interval.
  int64_t interval_ms = 400;
  int64_t max_interval_ms = 10'000;
  int warmup_s = 10;
  int duration_s = 20;
  int threads = 4;
  int fill_hours = 6;
  bool run = false;  // the one window of --agents agents
  bool find_max = false;
  int min_agents = 0;  // 0: a quarter of --agents
  double p99_limit_ms = 100;
  std::string server = QF_SERVER_BIN;
  bool keep = false;
  // Shell commands: one run on the data directory before the server first starts, and each of
  // the others beside a window of the --run fleet of its own, started as its measurement starts.
  // They see QF_DIR, QF_DATA_DIR and QF_CONFIG.
  std::string before;
  std::vector<std::string> beside;
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "agent_load: {}\n", what);
  std::exit(1);
}

Config parse(int argc, char** argv) {
  Config c;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--run") {
      c.run = true;
    } else if (a == "--find-max") {
      c.find_max = true;
    } else if (a == "--agents") {
      c.agents = std::stoi(value());
    } else if (a == "--run-agents") {
      c.run_agents = std::stoi(value());
    } else if (a == "--min-agents") {
      c.min_agents = std::stoi(value());
    } else if (a == "--p99-ms") {
      c.p99_limit_ms = std::stod(value());
    } else if (a == "--interval-ms") {
      c.interval_ms = std::stoll(value());
    } else if (a == "--find-max-interval-ms") {
      c.max_interval_ms = std::stoll(value());
    } else if (a == "--warmup") {
      c.warmup_s = std::stoi(value());
    } else if (a == "--duration") {
      c.duration_s = std::stoi(value());
    } else if (a == "--threads") {
      c.threads = std::stoi(value());
    } else if (a == "--fill-hours") {
      c.fill_hours = std::stoi(value());
    } else if (a == "--server") {
      c.server = value();
    } else if (a == "--keep") {
      c.keep = true;
    } else if (a == "--before") {
      c.before = value();
    } else if (a == "--beside") {
      c.beside.push_back(value());
    } else {
      die("unknown argument " + a);
    }
  }
  if (c.agents < 1 || c.interval_ms < 1 || c.max_interval_ms < 1 || c.duration_s < 1 ||
      c.threads < 1 || c.warmup_s < 0 || c.min_agents < 0 || c.run_agents < 0 || c.fill_hours < 0) {
    die("counts must be at least 1 (--warmup, --fill-hours, --run-agents, --min-agents at least "
        "0)");
  }
  if (c.run_agents == 0 || c.run_agents > c.agents) c.run_agents = c.agents;
  if (c.min_agents == 0) c.min_agents = std::max(1, c.agents / 4);
  if (!c.find_max) c.run = true;
  c.threads = std::min(c.threads, c.agents);
  return c;
}

int64_t nowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t wallMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The server process ----

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    die("bind: " + std::string(strerror(errno)));
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The enrolment switch and token, stored before the server starts (the token sealed with the
// key file the server will load).
void storeEnrolment(const std::string& data_dir, const std::string& token) {
  store::OpenOptions o;
  o.dir = data_dir;
  o.log = [](std::string_view) {};
  Result<std::unique_ptr<store::Store>> s = store::Store::Open(o);
  if (!s) die("open store: " + s.error().text());
  Result<quillfern::secret::Box> box = quillfern::secret::LoadOrCreate(data_dir + "/secret.key");
  if (!box) die("secret key: " + box.error().text());
  (*s)->SetSecretBox(&*box);
  store::StoredSettings settings(**s);
  if (!settings.SaveSetting("enrollment_token", token) ||
      !settings.SaveSetting("auto_register", "1")) {
    die("store the enrolment settings");
  }
  if (!(*s)->Close()) die("close store");
}

struct Server {
  pid_t pid = -1;
  std::string log_path;
};

// Runs cmd with sh -c, with QF_DIR, QF_DATA_DIR and QF_CONFIG of dir in its environment; returns
// its pid.
pid_t spawnShell(const std::string& cmd, const std::string& dir) {
  setenv("QF_DIR", dir.c_str(), 1);
  setenv("QF_DATA_DIR", (dir + "/data").c_str(), 1);
  setenv("QF_CONFIG", (dir + "/server.conf").c_str(), 1);
  std::vector<std::string> args = {"/bin/sh", "-c", cmd};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ); rc != 0) {
    die("start /bin/sh: " + std::string(strerror(rc)));
  }
  return pid;
}

// Waits for pid; dies unless it exited with status 0.
void awaitShell(pid_t pid, const std::string& cmd) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) die("wait: " + cmd);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("command failed: " + cmd);
}

// Starts the server on dir/data, listening on port, its output in dir/<log_name>; returns once
// it listens.
Server startServer(const Config& c, const std::string& dir, int port, const std::string& log_name) {
  const std::string config = dir + "/server.conf";
  std::ofstream(config) << "listen=127.0.0.1:" << port << "\ndata_dir=" << dir << "/data\n";
  Server s;
  s.log_path = dir + "/" + log_name;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, s.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> args = {c.server, "-config", config};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (int rc = posix_spawn(&s.pid, c.server.c_str(), &fa, nullptr, argv.data(), environ); rc != 0) {
    die("start " + c.server + ": " + strerror(rc));
  }
  posix_spawn_file_actions_destroy(&fa);
  for (int i = 0; i < 1200; ++i) {
    std::ifstream in(s.log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("quillfern-server: listening on") != std::string::npos) return s;
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) die("the server ended at start:\n" + ss.str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die("the server did not start listening within 60 s");
}

// SIGTERM, then waits for the exit; true when the server stopped with status 0 (else its log is
// printed).
bool stopServer(Server& s) {
  kill(s.pid, SIGTERM);
  int status = 0;
  waitpid(s.pid, &status, 0);
  s.pid = -1;
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean) {
    std::ifstream in(s.log_path);
    fmt::print(stderr, "agent_load: the server did not stop cleanly:\n{}\n",
               std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  return clean;
}

struct ProcStat {
  int64_t cpu_ticks = 0;  // user and system time
  int64_t threads = 0;
  int64_t rss_kb = 0;
  int64_t peak_rss_kb = 0;
};

ProcStat procStat(pid_t pid) {
  ProcStat out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  size_t close_paren = text.rfind(')');
  if (close_paren != std::string::npos) {
    std::istringstream fields(text.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // After the name: state is field 3, utime 14, stime 15 (1-based, man 5 proc).
    if (f.size() > 12) {
      out.cpu_ticks = std::stoll(f[11]) + std::stoll(f[12]);
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) out.peak_rss_kb = std::stoll(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) out.threads = std::stoll(line.substr(8));
  }
  return out;
}

// ---- HTTP on plain sockets ----

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + std::string(strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    die("connect: " + std::string(strerror(errno)));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string postText(std::string_view path, std::string_view header, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n{}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      path, header, body.size(), body);
}

struct Answer {
  int status = 0;
  size_t length = 0;  // bytes of buf the answer took
  std::string_view body;
  bool close = false;
};

// One whole answer at the start of buf, or nullopt while more bytes are needed. Answers carry a
// Content-Length (or, for 204, no body).
std::optional<Answer> parseAnswer(std::string_view buf) {
  size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = buf.substr(0, head_end);
  Answer a;
  if (head.size() < 12) return a;  // status 0: broken
  a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  size_t content_length = 0;
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line(
        head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2));
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (line.rfind("content-length:", 0) == 0) content_length = std::stoul(line.substr(15));
    if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos)
      a.close = true;
    pos = next;
  }
  if (buf.size() < head_end + 4 + content_length) return std::nullopt;
  a.body = buf.substr(head_end + 4, content_length);
  a.length = head_end + 4 + content_length;
  return a;
}

// Sends a request and reads its answer on a blocking socket.
std::optional<std::string> roundTrip(int fd, const std::string& request, int* status) {
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string buf;
  char chunk[16384];
  for (;;) {
    if (std::optional<Answer> a = parseAnswer(buf)) {
      *status = a->status;
      return std::string(a->body);
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// ---- Agents ----

// A realistic snapshot of agent i; its figures drift with each push.
struct SnapshotMaker {
  metrics::Snapshot base;

  explicit SnapshotMaker(int i) {
    base.hostname = fmt::format("agent-{:05}", i);
    base.meta = {"Ubuntu 22.04.4 LTS", "5.15.0-105-generic",
                 fmt::format("10.20.{}.{}", i / 250, i % 250 + 2), "1.4.0", 10};
    base.cpu.cores_pct.assign(16, 0);
    base.memory = {64ull << 30, 20ull << 30, 8ull << 30, 2ull << 30,
                   24ull << 30, 36ull << 30, 8ull << 30, 1ull << 30};
    static const char* const kMounts[][3] = {
        {"/", "nvme0n1p2", "ext4"}, {"/home", "nvme0n1p3", "ext4"}, {"/srv", "sda1", "xfs"}};
    for (const auto& m : kMounts) {
      metrics::Disk d;
      d.mount = m[0];
      d.device = m[1];
      d.fstype = m[2];
      d.total_bytes = 1ull << 40;
      d.inodes_total = 64'000'000;
      d.inodes_free = 60'000'000;
      d.inodes_free_pct = 93.75;
      base.disks.push_back(d);
    }
    base.network = {{"ens3", 0, 0, 0, 0}, {"docker0", 0, 0, 0, 0}};
    for (int p = 0; p < 20; ++p) {
      base.processes.push_back({4000 + p, fmt::format("svc-{}", p), p % 4 == 0 ? "R" : "S", 0,
                                static_cast<uint64_t>(80 + p) << 20});
    }
  }

  std::string body(int64_t n, int64_t ts_ms) {
    metrics::Snapshot& s = base;
    s.timestamp = metrics::Time{ts_ms / 1000, static_cast<int32_t>(ts_ms % 1000) * 1'000'000};
    const double wave = static_cast<double>(n % 40);
    s.cpu.usage_pct = 15 + wave;
    for (size_t c = 0; c < s.cpu.cores_pct.size(); ++c)
      s.cpu.cores_pct[c] = 10 + wave + static_cast<double>(c);
    s.load = metrics::Load{2 + wave / 20, 1.8, 1.5};
    s.uptime_sec = 1'000'000 + static_cast<double>(n) * 10;
    for (size_t d = 0; d < s.disks.size(); ++d) {
      metrics::Disk& disk = s.disks[d];
      disk.used_bytes = (200ull << 30) + static_cast<uint64_t>(n) * 4096 + d;
      disk.free_bytes = disk.total_bytes - disk.used_bytes;
      disk.usage_pct =
          100.0 * static_cast<double>(disk.used_bytes) / static_cast<double>(disk.total_bytes);
      disk.read_bytes_per_sec = 5e5 + wave * 1000;
      disk.write_bytes_per_sec = 1e6 + wave * 1000;
      disk.read_iops = 40 + wave;
      disk.write_iops = 90 + wave;
    }
    for (metrics::Network& nic : s.network) {
      nic.rx_bytes_per_sec = 2e6 + wave * 100;
      nic.tx_bytes_per_sec = 7e5 + wave * 100;
      nic.rx_packets_per_sec = 1500 + wave;
      nic.tx_packets_per_sec = 1100 + wave;
    }
    for (size_t p = 0; p < s.processes.size(); ++p)
      s.processes[p].cpu_pct = wave / static_cast<double>(p + 1);
    std::string out;
    metrics::AppendJSON(out, s);
    return out;
  }
};

struct Agent {
  int index = 0;
  int fd = -1;
  std::string key;
  SnapshotMaker maker;
  int64_t n = 0;       // pushes made
  int64_t due_ns = 0;  // when the next push is due
  bool busy = false;   // a push is in flight
  bool dead = false;   // its connection broke
  std::string out;
  size_t sent = 0;
  std::string in;
  int64_t started_ns = 0;  // first byte of the push in flight

  explicit Agent(int i) : index(i), maker(i) {}
};

struct Tally {
  int64_t accepted = 0;  // 204 within the measured window
  int64_t errors = 0;
  int64_t late = 0;        // sent more than one interval after it was due
  int64_t reconnects = 0;  // connections the server closed between two pushes
  std::vector<int64_t> latencies_ns;
  std::vector<int64_t> sent_ns;  // beside latencies_ns: when each of those pushes was sent
  std::vector<std::string> error_samples;

  void error(std::string what) {
    ++errors;
    if (error_samples.size() < 5) error_samples.push_back(std::move(what));
  }
};

// Enrols the agents of one thread over their own connections; returns the number enrolled.
// With push_once each agent pushes one snapshot right after, which registers its series.
int enrolAll(std::vector<Agent*>& agents, int port, const std::string& token, bool push_once,
             Tally& t) {
  int ok = 0;
  for (Agent* a : agents) {
    a->fd = connectTo(port);
    int status = 0;
    std::optional<std::string> body =
        roundTrip(a->fd,
                  postText("/api/v1/agents/register", "X-Enrolment-Token: " + token,
                           fmt::format("{{\"hostname\":\"agent-{:05}\"}}", a->index)),
                  &status);
    const std::string_view marker = "\"api_key\":\"";
    size_t at = body ? body->find(marker) : std::string::npos;
    if (!body || status != 201 || at == std::string::npos) {
      t.error(fmt::format("enrol agent {}: status {} {}", a->index, status, body.value_or("")));
      a->dead = true;
      continue;
    }
    at += marker.size();
    a->key = body->substr(at, body->find('"', at) - at);
    if (push_once) {
      body = roundTrip(
          a->fd,
          postText("/api/v1/metrics", "X-API-Key: " + a->key, a->maker.body(a->n++, wallMS())),
          &status);
      if (!body || status != 204) {
        t.error(fmt::format("first push of agent {}: status {} {}", a->index, status,
                            body.value_or("")));
        a->dead = true;
        continue;
      }
    }
    fcntl(a->fd, F_SETFL, fcntl(a->fd, F_GETFL) | O_NONBLOCK);
    ++ok;
  }
  return ok;
}

// A new connection for an enrolled agent (after a restart of the server, or a broken one).
void reconnect(Agent& a, int port) {
  if (a.fd >= 0) close(a.fd);
  a.fd = connectTo(port);
  fcntl(a.fd, F_SETFL, fcntl(a.fd, F_GETFL) | O_NONBLOCK);
  a.dead = false;
  a.busy = false;
  a.in.clear();
  a.out.clear();
  a.sent = 0;
}

// Runs the pushes of one thread's agents from start_ns until end_ns, then waits for the answers
// still owed; only pushes sent inside [measure_ns, end_ns) are counted.
// Agent i of the fleet of fleet_size starts at i / fleet_size of the first interval, so the
// pushes of the whole fleet are spread evenly over every interval. A connection that the
// server closes between pushes (idle, or after an answer that says so) is opened again for the
// next push, as an agent does.
void pushLoop(std::vector<Agent*>& agents, int fleet_size, int port, int64_t interval_ns,
              int64_t start_ns, int64_t measure_ns, int64_t end_ns, Tally& t) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  using Due = std::pair<int64_t, Agent*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
  for (Agent* a : agents) {
    if (a->dead) continue;
    a->due_ns = start_ns + interval_ns * static_cast<int64_t>(a->index % fleet_size) / fleet_size;
    queue.push({a->due_ns, a});
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = a;
    epoll_ctl(ep, EPOLL_CTL_ADD, a->fd, &ev);
  }
  int in_flight = 0;
  // A push counts when it was sent inside the window; after the window nothing more is sent.
  auto counted = [&](const Agent* a) {
    return a->started_ns >= measure_ns && a->started_ns < end_ns;
  };
  auto fail = [&](Agent* a, std::string why) {
    if (counted(a)) t.error(fmt::format("agent {}: {}", a->index, why));
    a->dead = true;
    if (a->busy) {
      a->busy = false;
      --in_flight;
    }
    epoll_ctl(ep, EPOLL_CTL_DEL, a->fd, nullptr);
  };
  auto drop = [&](Agent* a) {
    epoll_ctl(ep, EPOLL_CTL_DEL, a->fd, nullptr);
    close(a->fd);
    a->fd = -1;
    ++t.reconnects;
  };
  auto flush = [&](Agent* a) {
    while (a->sent < a->out.size()) {
      ssize_t n = write(a->fd, a->out.data() + a->sent, a->out.size() - a->sent);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return fail(a, std::string("write: ") + strerror(errno));
      a->sent += static_cast<size_t>(n);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (a->sent < a->out.size() ? uint32_t{EPOLLOUT} : 0u);
    ev.data.ptr = a;
    epoll_ctl(ep, EPOLL_CTL_MOD, a->fd, &ev);
  };
  auto launch = [&](Agent* a, int64_t now) {
    if (a->fd < 0) {
      reconnect(*a, port);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = a;
      epoll_ctl(ep, EPOLL_CTL_ADD, a->fd, &ev);
    }
    a->started_ns = now;
    if (counted(a) && now - a->due_ns > interval_ns) ++t.late;
    const int64_t wall = wallMS();
    a->out = postText("/api/v1/metrics", "X-API-Key: " + a->key, a->maker.body(a->n++, wall));
    a->sent = 0;
    a->in.clear();
    a->busy = true;
    ++in_flight;
    flush(a);
  };

  std::vector<epoll_event> events(256);
  char chunk[16384];
  for (;;) {
    int64_t now = nowNS();
    while (!queue.empty() && queue.top().first <= now) {
      Agent* a = queue.top().second;
      queue.pop();
      if (!a->dead && now < end_ns) launch(a, now);
    }
    if (in_flight == 0 && (queue.empty() || now >= end_ns)) break;
    if (now > end_ns + kAnswerTimeoutNS) {
      for (Agent* a : agents) {
        if (a->busy) fail(a, "no answer within 30 s");
      }
      break;
    }
    int64_t wait_ns = queue.empty() ? 10'000'000 : std::max<int64_t>(0, queue.top().first - now);
    int timeout_ms = static_cast<int>(std::min<int64_t>(wait_ns / 1'000'000, 10));
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout_ms);
    now = nowNS();
    for (int i = 0; i < n; ++i) {
      Agent* a = static_cast<Agent*>(events[static_cast<size_t>(i)].data.ptr);
      if (a->dead || a->fd < 0) continue;
      if (events[static_cast<size_t>(i)].events & EPOLLOUT) flush(a);
      if (a->dead || !(events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        continue;
      for (;;) {
        ssize_t got = read(a->fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got == 0 && !a->busy) {
          drop(a);
          break;
        }
        if (got <= 0) {
          fail(a, got == 0 ? "connection closed by the server"
                           : std::string("read: ") + strerror(errno));
          break;
        }
        a->in.append(chunk, static_cast<size_t>(got));
      }
      if (a->dead || a->fd < 0 || !a->busy) continue;
      std::optional<Answer> ans = parseAnswer(a->in);
      if (!ans) continue;
      a->busy = false;
      --in_flight;
      a->in.erase(0, ans->length);
      if (counted(a)) {
        if (ans->status == 204) {
          ++t.accepted;
          t.latencies_ns.push_back(now - a->started_ns);
          t.sent_ns.push_back(a->started_ns);
        } else {
          t.error(fmt::format("agent {}: status {} {}", a->index, ans->status, ans->body));
        }
      }
      if (ans->close) drop(a);
      a->due_ns += interval_ns;
      queue.push({a->due_ns, a});
    }
  }
  close(ep);
}

int64_t percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(i, sorted.size() - 1)];
}

double medianMS(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(percentile(v, 0.5)) / 1e6;
}

// The figures of one measured window.
struct Window {
  int agents = 0;
  int64_t interval_ms = 0;
  double seconds = 0;
  int64_t accepted = 0;
  int64_t errors = 0;
  int64_t late = 0;
  int64_t reconnects = 0;
  double rate = 0;  // accepted snapshots per second
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double first_third_ms = 0;  // median latency of the pushes sent in the window's first third
  double last_third_ms = 0;   // and in its last third
  double cpu_pct = 0;         // of one core
  ProcStat end;               // the server at the end of the window
  int64_t peak_threads = 0;
  int64_t peak_rss_kb = 0;
  std::vector<std::string> error_samples;

  // Latency rising over the window: the last third's median half again the first's, and 5 ms
  // more at least, so that noise around a millisecond does not count.
  bool Rising() const {
    return last_third_ms > 1.5 * first_third_ms && last_third_ms > first_third_ms + 5;
  }
};

// Pushes from the first n agents, each every interval_ms, for warm-up and window, and measures
// the window.
Window runWindow(const Config& c, std::vector<std::unique_ptr<Agent>>& agents, int n,
                 int64_t interval_ms, int port, pid_t server_pid) {
  const int threads = std::min(c.threads, n);
  std::vector<std::vector<Agent*>> shares(static_cast<size_t>(threads));
  for (int i = 0; i < n; ++i) {
    shares[static_cast<size_t>(i % threads)].push_back(agents[static_cast<size_t>(i)].get());
  }
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  const int64_t interval_ns = interval_ms * 1'000'000;
  const int64_t start_ns = nowNS() + 100'000'000;
  const int64_t measure_ns = start_ns + static_cast<int64_t>(c.warmup_s) * 1'000'000'000;
  const int64_t end_ns = measure_ns + static_cast<int64_t>(c.duration_s) * 1'000'000'000;

  // The server's counters at the start and the end of the window, and its peaks in between.
  ProcStat before;
  ProcStat after;
  int64_t peak_threads = 0;
  int64_t peak_rss_kb = 0;
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(measure_ns - nowNS()));
    before = procStat(server_pid);
    peak_threads = before.threads;
    peak_rss_kb = before.rss_kb;
    for (int64_t now = nowNS(); now < end_ns; now = nowNS()) {
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(std::min<int64_t>(100'000'000, end_ns - now)));
      after = procStat(server_pid);
      peak_threads = std::max(peak_threads, after.threads);
      peak_rss_kb = std::max(peak_rss_kb, after.rss_kb);
    }
  });
  {
    std::vector<std::thread> ts;
    ts.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      ts.emplace_back([&, i] {
        pushLoop(shares[static_cast<size_t>(i)], n, port, interval_ns, start_ns, measure_ns, end_ns,
                 tallies[static_cast<size_t>(i)]);
      });
    }
    for (std::thread& t : ts) t.join();
  }
  sampler.join();

  Window w;
  w.agents = n;
  w.interval_ms = interval_ms;
  Tally all;
  for (Tally& t : tallies) {
    all.accepted += t.accepted;
    all.errors += t.errors;
    all.late += t.late;
    all.reconnects += t.reconnects;
    all.latencies_ns.insert(all.latencies_ns.end(), t.latencies_ns.begin(), t.latencies_ns.end());
    all.sent_ns.insert(all.sent_ns.end(), t.sent_ns.begin(), t.sent_ns.end());
    for (std::string& e : t.error_samples) {
      if (all.error_samples.size() < 5) all.error_samples.push_back(std::move(e));
    }
  }
  const int64_t third = (end_ns - measure_ns) / 3;
  std::vector<int64_t> first, last;
  for (size_t i = 0; i < all.sent_ns.size(); ++i) {
    if (all.sent_ns[i] < measure_ns + third) first.push_back(all.latencies_ns[i]);
    if (all.sent_ns[i] >= end_ns - third) last.push_back(all.latencies_ns[i]);
  }
  w.first_third_ms = medianMS(std::move(first));
  w.last_third_ms = medianMS(std::move(last));
  std::sort(all.latencies_ns.begin(), all.latencies_ns.end());
  w.seconds = static_cast<double>(end_ns - measure_ns) / 1e9;
  w.accepted = all.accepted;
  w.errors = all.errors;
  w.late = all.late;
  w.reconnects = all.reconnects;
  w.rate = static_cast<double>(all.accepted) / w.seconds;
  w.p50_ms = static_cast<double>(percentile(all.latencies_ns, 0.50)) / 1e6;
  w.p99_ms = static_cast<double>(percentile(all.latencies_ns, 0.99)) / 1e6;
  w.max_ms = all.latencies_ns.empty() ? 0 : static_cast<double>(all.latencies_ns.back()) / 1e6;
  w.cpu_pct = static_cast<double>(after.cpu_ticks - before.cpu_ticks) /
              static_cast<double>(sysconf(_SC_CLK_TCK)) / w.seconds * 100;
  w.end = after;
  w.peak_threads = peak_threads;
  w.peak_rss_kb = peak_rss_kb;
  w.error_samples = std::move(all.error_samples);
  return w;
}

// The ids of the registered series above after, from the fleet database of a stopped server.
std::vector<int64_t> seriesIDs(const std::string& data_dir, int64_t after = 0) {
  sqlite::OpenOptions o;
  o.read_only = true;
  Result<sqlite::Conn> c = sqlite::Conn::Open(data_dir + "/fleet.db", o);
  if (!c) die("open fleet.db: " + c.error().text());
  std::vector<int64_t> ids;
  quillfern::Status st = c->Query(
      "SELECT id FROM series WHERE id > ? ORDER BY id",
      [&](const sqlite::Stmt& r) { ids.push_back(r.Int(0)); }, after);
  if (!st) die("read the series: " + st.error().text());
  return ids;
}

// Fills hours of history, ending at end_ms, for every series registered in data_dir after the
// series numbered after.
void fillHistory(const Config& c, const std::string& data_dir, int64_t end_ms, int agents,
                 int64_t after) {
  const std::vector<int64_t> ids = seriesIDs(data_dir, after);
  const int64_t need = bench::FillBytesEstimate(static_cast<int64_t>(ids.size()), c.fill_hours);
  const int64_t free = bench::FreeBytes(data_dir);
  fmt::print("fill: {} series of {} agents, {} h; needs about {} of disk, {} free\n", ids.size(),
             agents, c.fill_hours, bench::FormatBytes(need), bench::FormatBytes(free));
  if (free >= 0 && free < need + (int64_t{2} << 30)) {
    die("not enough free disk for the fill (2 GB kept spare): fewer agents or hours");
  }
  bench::FillOptions fo;
  fo.data_dir = data_dir;
  fo.series = ids;
  fo.end_ms = end_ms;
  fo.hours = c.fill_hours;
  fo.log = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };
  Result<bench::FillReport> r = bench::Fill(fo);
  if (!r) die(r.error().text());
  fmt::print(
      "fill: {} h of history for {} series from {} to {}: {} rows in {:.1f} s, {} ({} bytes) of "
      "partitions on disk\n",
      c.fill_hours, ids.size(), bench::FormatUTC(end_ms - c.fill_hours * int64_t{3'600'000}),
      bench::FormatUTC(end_ms), r->rows, r->seconds, bench::FormatBytes(r->bytes), r->bytes);
  // A spread of the series, over the fill and the first pushes after it.
  std::vector<int64_t> some;
  for (size_t i = 0; i < ids.size(); i += std::max<size_t>(1, ids.size() / 100)) {
    some.push_back(ids[i]);
  }
  Result<bench::RollupCheck> check = bench::CheckRollups(
      data_dir, some, end_ms - c.fill_hours * int64_t{3'600'000}, end_ms + 3'600'000);
  if (!check) die("rollup check: " + check.error().text());
  fmt::print("rollup check after the fill: {} series, {} buckets: {} mismatches\n", check->series,
             check->buckets, check->mismatches);
  for (const std::string& e : check->examples) fmt::print("  mismatch: {}\n", e);
  if (check->mismatches != 0) die("the rollups do not match the raw samples");
}

// The window's figures, then one line "agent_load <kind>result: key=value ...".
void printWindow(const Config& c, const Window& w, std::string_view kind) {
  fmt::print(
      "push: {} agents every {} ms: {} accepted in {:.0f} s: {:.0f} snapshots/s, p50 {:.2f} ms, "
      "p99 {:.2f} ms, max {:.2f} ms, errors {}, sent late {}, connections reopened {}\n",
      w.agents, w.interval_ms, w.accepted, w.seconds, w.rate, w.p50_ms, w.p99_ms, w.max_ms,
      w.errors, w.late, w.reconnects);
  fmt::print(
      "latency over the window: median {:.2f} ms in its first third, {:.2f} ms in its last "
      "third{}\n",
      w.first_third_ms, w.last_third_ms, w.Rising() ? " (rising: the queue grows)" : "");
  fmt::print(
      "server: CPU {:.0f}% of one core over the window, resident {:.1f} MiB (peak {:.1f} "
      "MiB), {} threads (peak {} during the window)\n",
      w.cpu_pct, static_cast<double>(w.end.rss_kb) / 1024,
      static_cast<double>(w.end.peak_rss_kb) / 1024, w.end.threads, w.peak_threads);
  for (const std::string& e : w.error_samples) fmt::print("  error: {}\n", e);
  fmt::print(
      "agent_load {}result: snapshots_per_s={:.0f} p50_ms={:.2f} p99_ms={:.2f} errors={} "
      "rss_mib={:.1f} cpu_pct={:.0f} late={} threads_peak={} fill_hours={} agents={} "
      "interval_ms={}\n",
      kind, w.rate, w.p50_ms, w.p99_ms, w.errors, static_cast<double>(w.end.rss_kb) / 1024,
      w.cpu_pct, w.late, w.peak_threads, c.fill_hours, w.agents, w.interval_ms);
}

// New connections for the first n agents whose connection broke in an earlier window.
void revive(std::vector<std::unique_ptr<Agent>>& agents, int n, int port) {
  for (int i = 0; i < n; ++i) {
    if (agents[static_cast<size_t>(i)]->dead) reconnect(*agents[static_cast<size_t>(i)], port);
  }
}

// Why a trial failed, or "" when the fleet held.
std::string verdict(const Config& c, const Window& w) {
  std::vector<std::string> why;
  if (w.errors > 0) why.push_back(fmt::format("{} errors", w.errors));
  if (w.late > 0) why.push_back(fmt::format("{} pushes sent late", w.late));
  if (w.p99_ms >= c.p99_limit_ms) why.push_back(fmt::format("p99 {:.1f} ms", w.p99_ms));
  if (w.Rising()) {
    why.push_back(
        fmt::format("latency rising ({:.1f} to {:.1f} ms)", w.first_third_ms, w.last_third_ms));
  }
  std::string out;
  for (const std::string& s : why) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Doubling from --min-agents, then bisection to 10%, over the first n of the agents; returns the
// window of the largest fleet that held.
std::optional<Window> findMax(const Config& c, std::vector<std::unique_ptr<Agent>>& agents,
                              int port, pid_t server_pid) {
  const int upper = static_cast<int>(agents.size());
  fmt::print(
      "find-max: the largest fleet pushing every {} ms with p99 under {:.0f} ms, no push sent "
      "late, no error and no rising latency; {} h of history filled once for {} agents (the "
      "upper bound), each trial pushes from the first n of them for {} s of warm-up and {} s "
      "measured\n",
      c.max_interval_ms, c.p99_limit_ms, c.fill_hours, upper, c.warmup_s, c.duration_s);
  int trial = 0;
  std::optional<Window> best;
  std::optional<std::pair<int, std::string>> failed;  // the smallest failing n and why
  auto run = [&](int n) {
    revive(agents, n, port);
    Window w = runWindow(c, agents, n, c.max_interval_ms, port, server_pid);
    const std::string why = verdict(c, w);
    fmt::print(
        "find-max trial {}: {} agents: {}: {:.0f} snapshots/s of {:.0f} offered, p50 {:.2f} ms, "
        "p99 {:.2f} ms, max {:.2f} ms, errors {}, late {}, median {:.2f} -> {:.2f} ms, CPU "
        "{:.0f}%, threads peak {}, resident {:.1f} MiB\n",
        ++trial, n, why.empty() ? "holds" : "fails (" + why + ")", w.rate,
        n * 1000.0 / static_cast<double>(c.max_interval_ms), w.p50_ms, w.p99_ms, w.max_ms, w.errors,
        w.late, w.first_third_ms, w.last_third_ms, w.cpu_pct, w.peak_threads,
        static_cast<double>(w.peak_rss_kb) / 1024);
    std::fflush(stdout);
    if (why.empty()) {
      if (!best || n > best->agents) best = w;
    } else if (!failed || n < failed->first) {
      failed = std::pair{n, why};
    }
    // Let a server that fell behind finish its backlog before the next trial: every push has
    // been answered, but the writes behind them can still be draining.
    std::this_thread::sleep_for(std::chrono::seconds(why.empty() ? 2 : 10));
    return why.empty();
  };
  int lo = 0;
  int hi = upper + 1;
  for (int n = std::min(c.min_agents, upper);; n = std::min(2 * n, upper)) {
    if (!run(n)) {
      hi = n;
      break;
    }
    lo = n;
    if (n == upper) break;
  }
  while (hi <= upper && hi - lo > std::max(10, lo / 10)) {
    const int mid = lo + (hi - lo) / 2;
    if (run(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (!best) {
    fmt::print("find-max result: not even {} agents hold ({})\n", std::min(c.min_agents, upper),
               failed ? failed->second : "");
  } else {
    fmt::print(
        "find-max result: {} agents hold at a push every {} ms ({:.0f} snapshots/s, p99 {:.2f} "
        "ms, server threads peak {}, CPU {:.0f}%), {} h fill; {}\n",
        best->agents, c.max_interval_ms, best->rate, best->p99_ms, best->peak_threads,
        best->cpu_pct, c.fill_hours,
        failed ? fmt::format("{} agents fail ({})", failed->first, failed->second)
               : fmt::format("the upper bound: raise --agents to search further"));
  }
  fmt::print(
      "agent_load find-max result: max_agents={} snapshots_per_s={:.0f} p99_ms={:.2f} "
      "threads_peak={} cpu_pct={:.0f} fill_hours={} interval_ms={} upper_bound={} "
      "upper_bound_held={}\n",
      best ? best->agents : 0, best ? best->rate : 0, best ? best->p99_ms : 0,
      best ? best->peak_threads : 0, best ? best->cpu_pct : 0, c.fill_hours, c.max_interval_ms,
      upper, best && best->agents == upper ? 1 : 0);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    fmt::print(
        "agent_load: end-to-end agent load; run bench/agent_load/run.sh <builddir> "
        "(or agent_load_bench --run, or --find-max)\n");
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, through a pipe too
  const Config c = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  // A socket per agent here and in the server.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(c.agents) + 256) {
    die(fmt::format("open files are limited to {}, too few for {} agents", lim.rlim_cur, c.agents));
  }

  char tmpl[] = "/var/tmp/qf-agent-load-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp: " + std::string(strerror(errno)));
  const std::string dir = tmpl;
  const std::string data_dir = dir + "/data";
  const std::string token = "agent-load-enrolment-token";
  storeEnrolment(data_dir, token);
  int port = freePort();
  if (!c.before.empty()) {
    // startServer writes the configuration; the command may want it first.
    std::ofstream(dir + "/server.conf")
        << "listen=127.0.0.1:" << port << "\ndata_dir=" << data_dir << "\n";
    const auto t = Clock::now();
    awaitShell(spawnShell(c.before, dir), c.before);
    fmt::print("before: `{}` in {:.1f} s\n", c.before,
               std::chrono::duration<double>(Clock::now() - t).count());
  }
  // The series that --before made have their own history: the fill is for the agents' series.
  const std::vector<int64_t> before_agents = seriesIDs(data_dir);
  const int64_t agents_after = before_agents.empty() ? 0 : before_agents.back();
  Server server = startServer(c, dir, port, "server.log");

  if (!c.run) {
    fmt::print(
        "agent_load: up to {} agents, a push every {} ms, {} client threads, {} h of history, "
        "server {}\n",
        c.agents, c.max_interval_ms, c.threads, c.fill_hours, c.server);
  } else {
    fmt::print(
        "agent_load: {} agents of {} enrolled, a push every {} ms ({:.0f}/s offered), {} s "
        "warm-up, {} s measured, {} client threads, {} h of history, server {}\n",
        c.run_agents, c.agents, c.interval_ms,
        c.run_agents * 1000.0 / static_cast<double>(c.interval_ms), c.warmup_s, c.duration_s,
        c.threads, c.fill_hours, c.server);
  }

  std::vector<std::unique_ptr<Agent>> agents;
  agents.reserve(static_cast<size_t>(c.agents));
  for (int i = 0; i < c.agents; ++i) agents.push_back(std::make_unique<Agent>(i));
  std::vector<std::vector<Agent*>> shares(static_cast<size_t>(c.threads));
  for (int i = 0; i < c.agents; ++i)
    shares[static_cast<size_t>(i % c.threads)].push_back(agents[static_cast<size_t>(i)].get());
  std::vector<Tally> tallies(static_cast<size_t>(c.threads));

  // Enrolment, and with a fill one push each; the history ends before the first of them.
  const bool fill = c.fill_hours > 0;
  const int64_t fill_end = wallMS() / bench::kFillStepMS * bench::kFillStepMS;
  const auto enrol_start = Clock::now();
  std::atomic<int> enrolled{0};
  {
    std::vector<std::thread> ts;
    ts.reserve(static_cast<size_t>(c.threads));
    for (int i = 0; i < c.threads; ++i) {
      ts.emplace_back([&, i] {
        enrolled += enrolAll(shares[static_cast<size_t>(i)], port, token, fill,
                             tallies[static_cast<size_t>(i)]);
      });
    }
    for (std::thread& t : ts) t.join();
  }
  const double enrol_s = std::chrono::duration<double>(Clock::now() - enrol_start).count();
  int64_t enrol_errors = 0;
  for (Tally& t : tallies) {
    enrol_errors += t.errors;
    for (const std::string& e : t.error_samples) fmt::print("  error: {}\n", e);
  }
  fmt::print("enrolment: {} agents in {:.2f} s ({:.0f}/s){}, errors {}\n", enrolled.load(), enrol_s,
             enrolled.load() / enrol_s, fill ? ", one push each" : "", enrol_errors);
  if (enrol_errors > 0) die("enrolment failed");

  bool clean = true;
  if (fill) {
    // The partitions are written directly, so the server must not hold them meanwhile.
    for (auto& a : agents) {
      close(a->fd);
      a->fd = -1;
    }
    clean = stopServer(server) && clean;
    fillHistory(c, data_dir, fill_end, c.agents, agents_after);
    port = freePort();
    server = startServer(c, dir, port, "server-filled.log");
    for (auto& a : agents) reconnect(*a, port);
    fmt::print("server restarted on the filled data directory\n");
  }

  int64_t errors = 0;
  if (c.run) {
    Window w = runWindow(c, agents, c.run_agents, c.interval_ms, port, server.pid);
    printWindow(c, w, "");
    errors = w.errors;
    for (size_t i = 0; i < c.beside.size(); ++i) {
      const std::string& cmd = c.beside[i];
      // The command starts as the window's measurement does, after its warm-up.
      Clock::time_point started;
      Clock::time_point ended;
      std::thread runner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100) +
                                    std::chrono::seconds(c.warmup_s));
        started = Clock::now();
        awaitShell(spawnShell(cmd, dir), cmd);
        ended = Clock::now();
      });
      Window b = runWindow(c, agents, c.run_agents, c.interval_ms, port, server.pid);
      const Clock::time_point window_end = Clock::now();
      runner.join();
      fmt::print("beside: `{}` took {:.1f} s{}\n", cmd,
                 std::chrono::duration<double>(ended - started).count(),
                 ended < window_end ? ", ending inside the window" : "");
      printWindow(c, b, fmt::format("beside-{} ", i + 1));
      errors += b.errors;
    }
  }
  if (c.find_max) {
    if (std::optional<Window> best = findMax(c, agents, port, server.pid)) {
      // Half of the largest fleet that held: the latency with room to spare.
      const int half = std::max(1, best->agents / 2);
      fmt::print("half load: {} agents, a push every {} ms\n", half, c.max_interval_ms);
      revive(agents, half, port);
      Window w = runWindow(c, agents, half, c.max_interval_ms, port, server.pid);
      printWindow(c, w, "half-load ");
    }
  }

  for (auto& a : agents) {
    if (a->fd >= 0) close(a->fd);
  }
  clean = stopServer(server) && clean;
  if (c.keep) {
    fmt::print("data and server logs kept in {}\n", dir);
  } else {
    std::filesystem::remove_all(dir);
  }
  return errors == 0 && clean ? 0 : 1;
}
