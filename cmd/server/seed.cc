// "seed": a synthetic fleet written into the Store, cancelled by SIGINT or SIGTERM.
#include "internal/server/seed/seed.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/server/tools.h"

namespace quillfern::cmd {
namespace {

// Turns SIGINT and SIGTERM into a stop request while it lives. The signals are blocked in the
// calling thread first, so the threads started later (the time-series writer) inherit the mask
// and one watcher takes them; the mask is restored when it ends.
class StopOnSignal {
 public:
  StopOnSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    watcher_ = std::jthread([this](std::stop_token done) {
      const timespec poll{0, 100'000'000};  // how soon the watcher notices its own end
      while (!done.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &poll) > 0) {
          cancel_.request_stop();
          return;
        }
      }
    });
  }
  ~StopOnSignal() {
    watcher_.request_stop();
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  std::stop_token token() const { return cancel_.get_token(); }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::stop_source cancel_;
  std::jthread watcher_;
};

}  // namespace

int runSeed(std::span<const std::string> args) {
  flag::FlagSet fs("seed");
  std::string config_path, data_dir;
  seed::Options o;
  fs.StringVar(config_path, "config", kDefaultConfig, "path to config file");
  fs.StringVar(data_dir, "data-dir", "", "write here instead of reading the config file");
  fs.Int64Var(o.hosts, "hosts", 10, "how many hosts to create");
  fs.Float64Var(o.days, "days", 1, "how many days of history to generate");
  fs.Int64Var(o.interval, "interval", 30, "collection interval in seconds");
  fs.Int64Var(o.cores, "cores", 16, "CPU cores per host");
  fs.Int64Var(o.mounts, "mounts", 3, "filesystems per host");
  fs.Int64Var(o.disks, "disks", 3, "block devices per host");
  fs.Int64Var(o.interfaces, "interfaces", 2, "network interfaces per host");
  fs.StringVar(o.prefix, "prefix", "seed", "hostname prefix");
  fs.Int64Var(o.seed, "seed", 1, "random seed");
  if (std::optional<int> status = parseFlags(fs, args)) return *status;

  std::optional<StopOnSignal> signals(std::in_place);
  Result<ToolStore> t = openStoreForTool(config_path, data_dir);
  if (!t) {
    toolLogf("quillfern-server: seed: {}", t.error().text());
    return 1;
  }
  store::Store& st = *t->store;
  o.progress = [](std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
  };
  Result<seed::Result> r = seed::Run(signals->token(), st, std::move(o));
  if (!r) {
    toolLogf("quillfern-server: seed: {}", r.error().text());
    signals.reset();
    (void)st.Close();
    return 1;
  }
  if (Status cp = st.Samples().Checkpoint(); !cp) {
    toolLogf("quillfern-server: seed: checkpoint: {}", cp.error().text());
  }
  fmt::print("\nseeded {} hosts, {} series, {} samples in {} ({:.0f} samples/sec)\n", r->hosts,
             r->series, r->samples, roundedDuration(r->elapsed, std::chrono::milliseconds(1)),
             r->samples_per_sec);
  printUsage(st);
  signals.reset();
  (void)st.Close();  // every write has been awaited and checkpointed
  return 0;
}

}  // namespace quillfern::cmd
