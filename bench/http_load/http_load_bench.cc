// A server for load checks with wrk: with "--serve ADDR" it serves a static file at
// "/static/app.js" (through the file server over a built-in tree) and a small JSON answer at
// "/api/v1/ping" until SIGTERM or SIGINT, printing "listening on HOST:PORT" once bound.
// Without arguments it only says how it is run (bench/run.sh calls every *_bench so).
#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/embed/embed.h"
#include "internal/platform/http/fileserver.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace http = quillfern::http;

namespace {

// A script-like text of about 8 KiB, the size of a typical page script.
std::string scriptText() {
  std::string s;
  for (int i = 0; s.size() < 8192; ++i)
    s += fmt::format("export function step{}(x) {{ return x * {} + 1; }}\n", i, i);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--serve") {
    std::puts(
        "http_load_bench: a load-check server; bench/http_load/run.sh runs it with --serve ADDR");
    return 0;
  }
  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::string script = scriptText();
  const quillfern::embed::FS tree({{"static/app.js", script}});
  http::Router router;
  quillfern::Status st = router.Handle("GET /static/", http::FileServer(tree));
  if (st) {
    st = router.Handle("GET /api/v1/ping", [](http::ResponseWriter& w, http::Request&) {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(fmt::format("{{\"status\":\"ok\",\"time_ms\":{}}}\n", now));
    });
  }
  if (!st) {
    std::fprintf(stderr, "http_load_bench: %s\n", st.error().text().c_str());
    return 1;
  }
  http::ServerOptions opts;
  // Optional "--io N" and "--workers N" try other thread counts.
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--io") opts.io_threads = std::atoi(argv[i + 1]);
    if (flag == "--workers") opts.min_workers = std::atoi(argv[i + 1]);
  }
  opts.error_log = [](std::string_view m) {
    std::fprintf(stderr, "http_load_bench: %.*s\n", static_cast<int>(m.size()), m.data());
  };
  auto server = http::Server::Listen(
      argv[2], [&](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); },
      std::move(opts));
  if (!server) {
    std::fprintf(stderr, "http_load_bench: %s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->Addr().c_str());
  std::fflush(stdout);
  quillfern::Status served;
  std::thread serving([&] { served = (*server)->Serve(); });
  int sig = 0;
  sigwait(&signals, &sig);
  quillfern::Status down =
      (*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  serving.join();
  if (!down) {
    std::fprintf(stderr, "http_load_bench: %s\n", down.error().text().c_str());
    return 1;
  }
  return 0;
}
