#include "internal/server/probe/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfern::probe {

std::unique_ptr<EndpointChecker> NewEndpointChecker(store::Store& s,
                                                    std::function<void(std::string_view)> logf) {
  if (!logf) logf = [](std::string_view) {};
  return std::unique_ptr<EndpointChecker>(new EndpointChecker(s, std::move(logf)));
}

EndpointChecker::EndpointChecker(store::Store& s, std::function<void(std::string_view)> logf)
    : store_(s), logf_(std::move(logf)) {
  ProberOptions opts;
  opts.now = [&s] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(s.NowMS()));
  };
  prober_ = New(std::move(opts));
}

int workerCount(size_t n, int configured, unsigned processors) {
  int w = configured > 0 ? configured
                         : static_cast<int>(std::min<unsigned>(8 * std::max(processors, 1u), 64));
  if (static_cast<size_t>(w) > n) w = static_cast<int>(n);
  return std::max(w, 1);
}

int EndpointChecker::workersFor(size_t n) const {
  return workerCount(n, workers, std::thread::hardware_concurrency());
}

void EndpointChecker::RunBackground(std::stop_token stop) {
  store::RunPeriodic(
      stop, kProbePeriod, /*pass_at_start=*/true, [&] { RunDue(stop); }, periodic_);
  prober_->Close();
}

void EndpointChecker::RunDue(std::stop_token stop) {
  quillfern::Result<std::vector<store::Endpoint>> due = store_.EndpointsDue(store_.NowMS());
  if (!due) {
    logf_("quillfern-server: endpoints: could not list due probes: " + due.error().text());
    return;
  }
  if (due->empty()) return;

  struct outcome {
    const store::Endpoint* endpoint;
    Result result;
    int64_t at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<outcome> results;  // guarded by mu; room for every endpoint, so no worker waits
  int running = workersFor(due->size());  // guarded by mu; the pass ends when it reaches 0
  std::atomic<size_t> next{0};            // the hand-out: endpoints go in due order

  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(running));
  for (int w = running; w > 0; --w) {
    pool.emplace_back([&] {
      for (;;) {
        if (stop.stop_requested()) break;  // no further endpoint is handed out
        const size_t i = next.fetch_add(1);
        if (i >= due->size()) break;
        if (stop.stop_requested()) break;  // taken at the moment of the stop: not probed
        const store::Endpoint& e = (*due)[i];
        Result r = prober_->Run(stop, e.ProbeConfig());
        const int64_t at = store_.NowMS();
        std::lock_guard lock(mu);
        results.push_back(outcome{&e, std::move(r), at});
        cv.notify_one();
      }
      std::lock_guard lock(mu);
      --running;
      cv.notify_one();
    });
  }

  for (;;) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !results.empty() || running == 0; });
    if (results.empty()) break;
    outcome o = std::move(results.front());
    results.pop_front();
    lock.unlock();
    if (Status st = store_.RecordProbe(stop, *o.endpoint, o.result, o.at); !st) {
      logf_(fmt::format("quillfern-server: endpoint {}: {}", o.endpoint->url, st.error().text()));
    }
  }
}

}  // namespace quillfern::probe
