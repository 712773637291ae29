// End-to-end agent load: starts the real quillfern-server on a temporary data directory and
// loopback port, enrols N agents over HTTP with the shared enrolment token, then has every agent
// push a realistic snapshot (16 cores, 3 mounts, 2 interfaces, 20 processes) every interval
// over its own keep-alive connection, for a fixed time. Pushes are scheduled open-loop (each
// agent's n-th push is due at start + n x interval, whatever the server does), and at most one
// push per agent is in flight, as a real agent behaves.
//
// Reports the accepted snapshots per second of the pushes sent in the measured window, p50/p99/
// max latency of a push (from its first byte written to its answer read), errors (any answer
// but 204, a broken connection, an answer later than 30 s after the window), pushes sent more
// than an interval late because the previous one had not been answered yet (the server fell
// behind the offered rate), and the server's CPU time and resident memory over the window.
//
// Usage: agent_load_bench --run [--agents N] [--interval-ms I] [--warmup S] [--duration S]
//                         [--threads T] [--server PATH] [--keep]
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/secret/secret.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store.h"
#include "pkg/metrics/snapshot.h"

extern char** environ;

namespace {

namespace metrics = quillfern::metrics;
namespace store = quillfern::store;
using Clock = std::chrono::steady_clock;
using quillfern::Result;

constexpr int64_t kAnswerTimeoutNS = 30'000'000'000;

struct Config {
  int agents = 2000;
  int64_t interval_ms = 400;
  int warmup_s = 5;
  int duration_s = 30;
  int threads = 4;
  std::string server = QF_SERVER_BIN;
  bool keep = false;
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
    } else if (a == "--agents") {
      c.agents = std::stoi(value());
    } else if (a == "--interval-ms") {
      c.interval_ms = std::stoll(value());
    } else if (a == "--warmup") {
      c.warmup_s = std::stoi(value());
    } else if (a == "--duration") {
      c.duration_s = std::stoi(value());
    } else if (a == "--threads") {
      c.threads = std::stoi(value());
    } else if (a == "--server") {
      c.server = value();
    } else if (a == "--keep") {
      c.keep = true;
    } else {
      die("unknown argument " + a);
    }
  }
  if (c.agents < 1 || c.interval_ms < 1 || c.duration_s < 1 || c.threads < 1 || c.warmup_s < 0) {
    die("counts must be at least 1");
  }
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

Server startServer(const Config& c, const std::string& dir, int port) {
  const std::string config = dir + "/server.conf";
  std::ofstream(config) << "listen=127.0.0.1:" << port << "\ndata_dir=" << dir << "/data\n";
  Server s;
  s.log_path = dir + "/server.log";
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
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(s.log_path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("quillfern-server: listening on") != std::string::npos) return s;
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) die("the server ended at start:\n" + ss.str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die("the server did not start listening within 30 s");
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
    // After the name: state is field 3, utime 14, stime 15, num_threads 20 (1-based, man 5 proc).
    if (f.size() > 17) {
      out.cpu_ticks = std::stoll(f[11]) + std::stoll(f[12]);
      out.threads = std::stoll(f[17]);
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) out.peak_rss_kb = std::stoll(line.substr(6));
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
  int64_t late = 0;  // sent more than one interval after it was due
  std::vector<int64_t> latencies_ns;
  std::vector<std::string> error_samples;

  void error(std::string what) {
    ++errors;
    if (error_samples.size() < 5) error_samples.push_back(std::move(what));
  }
};

// Enrols the agents of one thread over their own connections; returns the number enrolled.
int enrolAll(std::vector<Agent*>& agents, int port, const std::string& token, Tally& t) {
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
    fcntl(a->fd, F_SETFL, fcntl(a->fd, F_GETFL) | O_NONBLOCK);
    ++ok;
  }
  return ok;
}

// Runs the pushes of one thread's agents from start_ns until end_ns, then waits for the answers
// still owed; only pushes sent inside [measure_ns, end_ns) are counted.
void pushLoop(std::vector<Agent*>& agents, int64_t interval_ns, int64_t start_ns,
              int64_t measure_ns, int64_t end_ns, Tally& t) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  using Due = std::pair<int64_t, Agent*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
  for (Agent* a : agents) {
    if (a->dead) continue;
    // Agents start spread evenly over the first interval.
    a->due_ns = start_ns + interval_ns * static_cast<int64_t>(a->index % 1000) / 1000;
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
      if (a->dead) continue;
      if (events[static_cast<size_t>(i)].events & EPOLLOUT) flush(a);
      if (a->dead || !(events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        continue;
      for (;;) {
        ssize_t got = read(a->fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
          fail(a, got == 0 ? "connection closed by the server"
                           : std::string("read: ") + strerror(errno));
          break;
        }
        a->in.append(chunk, static_cast<size_t>(got));
      }
      if (a->dead || !a->busy) continue;
      std::optional<Answer> ans = parseAnswer(a->in);
      if (!ans) continue;
      a->busy = false;
      --in_flight;
      a->in.erase(0, ans->length);
      if (counted(a)) {
        if (ans->status == 204) {
          ++t.accepted;
          t.latencies_ns.push_back(now - a->started_ns);
        } else {
          t.error(fmt::format("agent {}: status {} {}", a->index, ans->status, ans->body));
        }
      }
      if (ans->close) {
        fail(a, "the server closed the connection");
        continue;
      }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    fmt::print(
        "agent_load: end-to-end agent load; run bench/agent_load/run.sh <builddir> "
        "(or agent_load_bench --run)\n");
    return 0;
  }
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
  const std::string token = "agent-load-enrolment-token";
  storeEnrolment(dir + "/data", token);
  const int port = freePort();
  Server server = startServer(c, dir, port);

  fmt::print(
      "agent_load: {} agents, a push every {} ms ({:.0f}/s offered), {} s warm-up, {} s "
      "measured, {} client threads, server {}\n",
      c.agents, c.interval_ms, c.agents * 1000.0 / static_cast<double>(c.interval_ms), c.warmup_s,
      c.duration_s, c.threads, c.server);

  std::vector<std::unique_ptr<Agent>> agents;
  agents.reserve(static_cast<size_t>(c.agents));
  for (int i = 0; i < c.agents; ++i) agents.push_back(std::make_unique<Agent>(i));
  std::vector<std::vector<Agent*>> shares(static_cast<size_t>(c.threads));
  for (int i = 0; i < c.agents; ++i)
    shares[static_cast<size_t>(i % c.threads)].push_back(agents[static_cast<size_t>(i)].get());
  std::vector<Tally> tallies(static_cast<size_t>(c.threads));

  // Enrolment.
  const auto enrol_start = Clock::now();
  std::atomic<int> enrolled{0};
  {
    std::vector<std::thread> ts;
    ts.reserve(static_cast<size_t>(c.threads));
    for (int i = 0; i < c.threads; ++i) {
      ts.emplace_back([&, i] {
        enrolled +=
            enrolAll(shares[static_cast<size_t>(i)], port, token, tallies[static_cast<size_t>(i)]);
      });
    }
    for (std::thread& t : ts) t.join();
  }
  const double enrol_s = std::chrono::duration<double>(Clock::now() - enrol_start).count();
  int64_t enrol_errors = 0;
  for (Tally& t : tallies) enrol_errors += std::exchange(t.errors, 0);
  fmt::print("enrolment: {} agents in {:.2f} s ({:.0f}/s), errors {}\n", enrolled.load(), enrol_s,
             enrolled.load() / enrol_s, enrol_errors);

  // Pushes.
  const int64_t interval_ns = c.interval_ms * 1'000'000;
  const int64_t start_ns = nowNS() + 100'000'000;
  const int64_t measure_ns = start_ns + static_cast<int64_t>(c.warmup_s) * 1'000'000'000;
  const int64_t end_ns = measure_ns + static_cast<int64_t>(c.duration_s) * 1'000'000'000;
  ProcStat before;
  std::thread sampler([&] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(measure_ns - nowNS()));
    before = procStat(server.pid);
  });
  ProcStat after;
  std::thread sampler_end([&] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(end_ns - nowNS()));
    after = procStat(server.pid);
  });
  {
    std::vector<std::thread> ts;
    ts.reserve(static_cast<size_t>(c.threads));
    for (int i = 0; i < c.threads; ++i) {
      ts.emplace_back([&, i] {
        pushLoop(shares[static_cast<size_t>(i)], interval_ns, start_ns, measure_ns, end_ns,
                 tallies[static_cast<size_t>(i)]);
      });
    }
    for (std::thread& t : ts) t.join();
  }
  sampler.join();
  sampler_end.join();

  Tally all;
  for (Tally& t : tallies) {
    all.accepted += t.accepted;
    all.errors += t.errors;
    all.late += t.late;
    all.latencies_ns.insert(all.latencies_ns.end(), t.latencies_ns.begin(), t.latencies_ns.end());
    for (std::string& e : t.error_samples) {
      if (all.error_samples.size() < 5) all.error_samples.push_back(std::move(e));
    }
  }
  all.errors += enrol_errors;
  std::sort(all.latencies_ns.begin(), all.latencies_ns.end());
  const double window_s = static_cast<double>(end_ns - measure_ns) / 1e9;
  const double rate = static_cast<double>(all.accepted) / window_s;
  const double p50 = static_cast<double>(percentile(all.latencies_ns, 0.50)) / 1e6;
  const double p99 = static_cast<double>(percentile(all.latencies_ns, 0.99)) / 1e6;
  const double max =
      all.latencies_ns.empty() ? 0 : static_cast<double>(all.latencies_ns.back()) / 1e6;
  const double cpu_pct = static_cast<double>(after.cpu_ticks - before.cpu_ticks) /
                         static_cast<double>(sysconf(_SC_CLK_TCK)) / window_s * 100;

  fmt::print(
      "push: {} accepted in {:.0f} s: {:.0f} snapshots/s, p50 {:.2f} ms, p99 {:.2f} ms, "
      "max {:.2f} ms, errors {}, sent late {}\n",
      all.accepted, window_s, rate, p50, p99, max, all.errors, all.late);
  fmt::print(
      "server: CPU {:.0f}% of one core over the window, resident {:.1f} MiB (peak {:.1f} "
      "MiB), {} threads\n",
      cpu_pct, static_cast<double>(after.rss_kb) / 1024,
      static_cast<double>(after.peak_rss_kb) / 1024, after.threads);
  for (const std::string& e : all.error_samples) fmt::print("  error: {}\n", e);
  fmt::print(
      "agent_load result: snapshots_per_s={:.0f} p50_ms={:.2f} p99_ms={:.2f} errors={} "
      "rss_mib={:.1f} cpu_pct={:.0f}\n",
      rate, p50, p99, all.errors, static_cast<double>(after.rss_kb) / 1024, cpu_pct);

  for (auto& a : agents) {
    if (a->fd >= 0) close(a->fd);
  }
  kill(server.pid, SIGTERM);
  int status = 0;
  waitpid(server.pid, &status, 0);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean) {
    std::ifstream in(server.log_path);
    fmt::print(stderr, "agent_load: the server did not stop cleanly:\n{}\n",
               std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  if (c.keep) {
    fmt::print("data and server log kept in {}\n", dir);
  } else {
    std::filesystem::remove_all(dir);
  }
  return all.errors == 0 && clean ? 0 : 1;
}
