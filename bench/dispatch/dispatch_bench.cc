// The delivery engine over a real data directory: how long one Dispatch takes with many
// channels, and how many deliveries a second the workers reach with every attempt recorded.
//
// Set-up: a fresh data directory with its secret key, -channels enabled webhook channels saved
// through the channel store (each with a secret header, so its settings are sealed and opened
// again on every dispatch; every second one with two routes, a host route that does not match
// and a severity route that does), all pointing at a receiver of our own on 127.0.0.1 that
// answers 204 at once. The dispatcher is built as start-up builds it, with -workers workers and
// a queue deep enough for the burst. Every message is a critical problem, so no digest holds it
// and every channel takes it.
//
// Phases:
//   reads: what every Dispatch reads, each read timed on its own with the engine idle.
//   idle:  -dispatches messages one at a time, each only once every delivery of the one before
//          is recorded: the latency of Dispatch alone (it reads the channels with their routes,
//          the settings twice and the host's tags, and queues one job per channel).
//   burst: -burst messages dispatched back to back; the latency of each Dispatch while the
//          workers deliver, and the deliveries a second from the first Dispatch until the last
//          attempt is recorded in notification_log.
// Then the records are counted in the database, and the receiver's connections reported.
//
// Usage: dispatch_bench [-channels N] [-dispatches D] [-burst B] [-workers W] [-dir D]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/flags.h"
#include "bench/common/must.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/sqlite/sqlite.h"
#include "internal/server/notify/channel_store.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/notify/receiver_testing.h"
#include "internal/server/notify/store_source.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/store.h"

namespace {

using quillfern::Result;
using quillfern::Status;
namespace notify = quillfern::notify;
namespace store = quillfern::store;
namespace model = quillfern::model;
namespace secret = quillfern::secret;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using quillfern::bench::Check;
using quillfern::bench::Die;
using quillfern::bench::Must;

struct Config {
  int channels = 20;
  int dispatches = 2000;
  int burst = 2000;
  int workers = 4;
  std::string dir;
};

double micros(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The store's recorder, counting the attempts it has written, their sends' time and its own.
class CountingRecorder : public notify::Recorder {
 public:
  explicit CountingRecorder(std::shared_ptr<notify::Recorder> inner) : inner_(std::move(inner)) {}
  void RecordAttempt(const notify::Attempt& a) override {
    const auto t0 = Clock::now();
    inner_->RecordAttempt(a);
    const auto took = Clock::now() - t0;
    if (a.status != "sent") failed_.fetch_add(1);
    std::lock_guard lock(mu_);
    ++recorded_;
    recording_ += took;
    sending_ += a.duration;
    cv_.notify_all();
  }
  // The mean time of one send and of recording one attempt, in microseconds.
  std::pair<double, double> means() {
    std::lock_guard lock(mu_);
    const auto n = static_cast<double>(std::max<int64_t>(recorded_, 1));
    return {micros(sending_) / n, micros(recording_) / n};
  }
  void waitFor(int64_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 120s, [&] { return recorded_ >= n; })) {
      Die(fmt::format("only {} of {} attempts recorded after 120 s", recorded_, n));
    }
  }
  int64_t failed() const { return failed_.load(); }

 private:
  std::shared_ptr<notify::Recorder> inner_;
  std::atomic<int64_t> failed_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t recorded_ = 0;          // guarded by mu_
  Clock::duration recording_{0};  // guarded by mu_
  Clock::duration sending_{0};    // guarded by mu_
};

notify::Message critical(int i) {
  notify::Message m;
  m.kind = "problem";
  m.severity = "critical";
  m.hostname = fmt::format("web-{:03}", i % 200);
  m.rule_name = "Filesystem usage";
  m.entity_label = "/var";
  m.metric = "fs.used_pct";
  m.value = 97.5;
  m.threshold = 95;
  m.reason = "6 of the last 10 samples were at or above 95%";
  m.instance_id = 1000 + i;
  m.episode_id = 5000 + i;
  m.at = 1'787'000'000'000 + i;
  return m;
}

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
};
Latency quantiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto q = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))];
  };
  return {q(0.5), q(0.99), us.back()};
}

Config parse(int argc, char** argv) {
  Config c;
  int64_t channels, dispatches, burst, workers;
  quillfern::flag::FlagSet fs("dispatch_bench");
  fs.Int64Var(channels, "channels", 20, "enabled webhook channels");
  fs.Int64Var(dispatches, "dispatches", 2000, "messages of the idle phase, one at a time");
  fs.Int64Var(burst, "burst", 2000, "messages of the burst phase, back to back");
  fs.Int64Var(workers, "workers", 4, "delivery workers");
  fs.StringVar(c.dir, "dir", "", "data directory (kept); empty: a temporary one");
  quillfern::bench::ParseFlags(fs, "dispatch_bench", argc, argv);
  if (channels < 1 || dispatches < 1 || burst < 1 || workers < 1) {
    Die("-channels, -dispatches, -burst and -workers must be at least 1");
  }
  c.channels = static_cast<int>(channels);
  c.dispatches = static_cast<int>(dispatches);
  c.burst = static_cast<int>(burst);
  c.workers = static_cast<int>(workers);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Config c = parse(argc, argv);
  const bool own_dir = c.dir.empty();
  if (own_dir) c.dir = quillfern::bench::TempDir("dispatch-bench");
  store::OpenOptions so;
  so.dir = c.dir + "/data";
  so.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  std::unique_ptr<store::Store> st = Must(store::Store::Open(so), "open store");
  secret::Box box = Must(secret::LoadOrCreate(c.dir + "/secret.key"), "secret key");
  st->SetSecretBox(&box);

  notify::testing::Receiver::Options ro;
  ro.keep = false;
  ro.workers = 2 * c.workers;
  std::unique_ptr<notify::testing::Receiver> rx =
      Must(notify::testing::Receiver::Start(notify::testing::Answering(204), ro), "receiver");

  for (int i = 0; i < c.channels; ++i) {
    model::Channel ch;
    ch.name = fmt::format("hook-{:02}", i);
    ch.type = "webhook";
    ch.min_severity = "warning";
    ch.config = {{"url", rx->URL("http", "/hook/" + ch.name)},
                 {"headers", "X-Source: bench"},
                 {"secret_header", fmt::format("Bearer token-{:02}", i)}};
    Check(notify::ChannelStore(*st).SaveChannel(ch), "save channel");
    if (i % 2 == 1) {
      std::vector<model::Route> routes(2);
      routes[0].kind = "host";
      routes[0].value = "db-*";
      routes[1].kind = "severity";
      routes[1].value = "warning";
      Check(store::Channels(*st).SaveRoutes(ch.id, routes), "save routes");
    }
  }

  // As start-up builds it, with the queue deep enough for the burst.
  notify::Options o = notify::StoreOptions(*st);
  o.logf = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  auto recorder = std::make_shared<CountingRecorder>(o.recorder);
  o.recorder = recorder;
  o.workers = c.workers;
  o.queue_depth = c.burst * c.channels;
  std::unique_ptr<notify::Dispatcher> d = notify::NewDispatcher(std::move(o));

  fmt::print("{} webhook channels ({} with two routes), {} workers, receiver answering 204\n",
             c.channels, c.channels / 2, c.workers);

  // What every Dispatch reads, each on its own with the engine idle.
  {
    const auto readers = notify::NotifySettings(*st);
    const notify::Message m = critical(0);
    const auto time = [](const auto& read) {
      std::vector<double> us;
      for (int i = 0; i < 500; ++i) {
        const auto t0 = Clock::now();
        read();
        us.push_back(micros(Clock::now() - t0));
      }
      return quantiles(std::move(us)).p50_us;
    };
    fmt::print(
        "reads of one Dispatch, p50: channels with routes {:.0f} us, grouping window {:.0f} us, "
        "quiet hours {:.0f} us, routing subject {:.0f} us\n",
        time([&] { (void)store::Channels(*st).DispatchChannels(); }),
        time([&] { (void)readers.first(); }), time([&] { (void)readers.second(); }),
        time([&] { (void)notify::RouteSubject(*st, m); }));
  }

  // Idle: one message at a time.
  std::vector<double> idle;
  idle.reserve(static_cast<size_t>(c.dispatches));
  int64_t recorded = 0;
  for (int i = 0; i < c.dispatches; ++i) {
    const auto t0 = Clock::now();
    if (!d->Dispatch(critical(i))) Die("a dispatch was held");
    idle.push_back(micros(Clock::now() - t0));
    recorded += c.channels;
    recorder->waitFor(recorded);
  }
  const Latency li = quantiles(idle);
  fmt::print(
      "Dispatch, idle engine:   p50 {:7.0f} us  p99 {:7.0f} us  max {:7.0f} us  ({} calls)\n",
      li.p50_us, li.p99_us, li.max_us, idle.size());

  // Burst: back to back, while the workers deliver.
  std::vector<double> busy;
  busy.reserve(static_cast<size_t>(c.burst));
  const auto start = Clock::now();
  for (int i = 0; i < c.burst; ++i) {
    const auto t0 = Clock::now();
    if (!d->Dispatch(critical(c.dispatches + i))) Die("a dispatch was held");
    busy.push_back(micros(Clock::now() - t0));
  }
  const auto dispatched = Clock::now();
  recorded += static_cast<int64_t>(c.burst) * c.channels;
  recorder->waitFor(recorded);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  d->Close();
  const Latency lb = quantiles(busy);
  fmt::print(
      "Dispatch, during burst:  p50 {:7.0f} us  p99 {:7.0f} us  max {:7.0f} us  ({} calls "
      "in {:.2f} s)\n",
      lb.p50_us, lb.p99_us, lb.max_us, busy.size(),
      std::chrono::duration<double>(dispatched - start).count());
  const int64_t burst_deliveries = static_cast<int64_t>(c.burst) * c.channels;
  fmt::print("burst: {} deliveries recorded in {:.2f} s: {:.0f} deliveries/s\n", burst_deliveries,
             seconds, static_cast<double>(burst_deliveries) / seconds);
  const auto [send_us, record_us] = recorder->means();
  fmt::print("per attempt, on its worker: send {:.0f} us, recording {:.0f} us (both phases)\n",
             send_us, record_us);

  quillfern::sqlite::Conn side = Must(quillfern::sqlite::Conn::Open(so.dir + "/fleet.db"), "open");
  const int64_t sent =
      Must(side.QueryValue<int64_t>("SELECT COUNT(*) FROM notification_log WHERE status = 'sent'"),
           "count");
  const int64_t all =
      Must(side.QueryValue<int64_t>("SELECT COUNT(*) FROM notification_log"), "count");
  fmt::print("notification_log: {} rows, {} sent, {} not sent (recorder saw {} not sent)\n", all,
             sent, all - sent, recorder->failed());
  fmt::print("receiver: {} requests over {} connections\n", rx->Count(), rx->Connections());

  d.reset();
  rx.reset();
  Check(st->Close(), "close store");
  st.reset();
  if (own_dir) std::filesystem::remove_all(c.dir);
  return 0;
}
