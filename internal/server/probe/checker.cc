/*
 * Runs the probe passes: lists the due endpoints, spreads them over a pool of threads that share
 * one prober, and writes the outcomes to the store from the calling thread. Workers claim
 * endpoints through an atomic index and pass outcomes back through a queue under one mutex. A pass
 * is over when no worker is running and the queue is empty.
 */
#include "internal/server/probe/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/task/periodic.h"
#include "internal/server/store/endpoints.h"

namespace quillfern::probe {

std::unique_ptr<EndpointChecker> NewEndpointChecker(store::Store& s, Logger log) {
  if (!log) log = [](std::string_view) {};
  // The constructor is private, so std::make_unique could not call it; this function is a friend.
  return std::unique_ptr<EndpointChecker>(new EndpointChecker(s, std::move(log)));
}

EndpointChecker::EndpointChecker(store::Store& s, Logger log)
    : store_(s), log_(std::move(log)), periodic_(&SystemClock()) {
  ProberOptions opts;
  opts.clock = &s.clock();
  prober_ = New(std::move(opts));
}

int workerCount(size_t n, int configured, unsigned processors) {
  // hardware_concurrency may return 0 when the count is unknown; that is taken as one processor,
  // giving 8. The cap of 64 does not touch a configured number.
  int w = configured > 0 ? configured
                         : static_cast<int>(std::min<unsigned>(8 * std::max(processors, 1u), 64));
  if (static_cast<size_t>(w) > n) w = static_cast<int>(n);
  return std::max(w, 1);
}

int EndpointChecker::workersFor(size_t n) const {
  return workerCount(n, workers, std::thread::hardware_concurrency());
}

void EndpointChecker::RunBackground(std::stop_token stop) {
  task::RunPeriodic(
      stop, "endpoint check", kProbePeriod, /*pass_at_start=*/true, [&] { RunDue(stop); }, log_,
      *periodic_);
  // RunDue joins its workers before it returns, so no probe is using the prober here.
  prober_->Close();
}

void EndpointChecker::RunDue(std::stop_token stop) {
  store::Endpoints endpoints(store_);
  quillfern::Result<std::vector<model::Endpoint>> due = endpoints.EndpointsDue(store_.NowMS());
  if (!due) {
    log_("quillfern-server: endpoints: could not list due probes: " + due.error().text());
    return;
  }
  if (due->empty()) return;

  struct Outcome {
    // Points into due, which stays unchanged until the pool has been joined.
    const model::Endpoint* endpoint;
    Result result;
    int64_t at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> results;  // guarded by mu; room for every endpoint, so no worker waits
  int running = workersFor(due->size());  // guarded by mu; the pass ends when it reaches 0
  std::atomic<size_t> next{0};            // the hand-out: endpoints go in due order

  // Declared after everything the workers use, so it is destroyed, and its threads joined, first.
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(running));
  // Counts on a copy, because workers already started may be lowering running.
  for (int w = running; w > 0; --w) {
    pool.emplace_back([&] {
      for (;;) {
        if (stop.stop_requested()) break;  // no further endpoint is handed out
        const size_t i = next.fetch_add(1);
        if (i >= due->size()) break;
        if (stop.stop_requested()) break;  // taken at the moment of the stop: not probed
        const model::Endpoint& e = (*due)[i];
        Result r = prober_->Run(stop, ProbeConfig(e));
        const int64_t at = store_.NowMS();
        std::lock_guard lock(mu);
        results.push_back(Outcome{&e, std::move(r), at});
        cv.notify_one();
      }
      // Comes after this worker's last push, so 0 with an empty queue means that no outcome is
      // left.
      std::lock_guard lock(mu);
      --running;
      cv.notify_one();
    });
  }

  for (;;) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty() || running == 0; });
    if (results.empty()) break;
    Outcome o = std::move(results.front());
    results.pop_front();
    // Recording happens without the lock, so workers can deliver meanwhile.
    lock.unlock();
    if (Status st = endpoints.RecordProbe(stop, *o.endpoint, o.result, o.at); !st) {
      log_(fmt::format("quillfern-server: endpoint {}: {}", o.endpoint->url, st.error().text()));
    }
  }
}

}  // namespace quillfern::probe
