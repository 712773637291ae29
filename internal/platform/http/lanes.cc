/*
 * Checks a set of lane options, builds one worker pool per lane and routes tasks to the pools by
 * name. The default lane is moved to the front during set-up, so a lookup that finds no match
 * falls back on the first pool. Submitting and both counters share that lookup, and it takes no
 * lock because the vector stays unchanged after construction.
 */
#include "internal/platform/http/lanes.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/platform/http/worker_pool.h"

namespace quillfern::http {

Result<std::shared_ptr<Lanes>> Lanes::Make(std::vector<LaneOptions> lanes) {
  // Only the unnamed lanes move forward; the rest keep their order. One look at the front then
  // tells whether a default lane exists.
  std::stable_partition(lanes.begin(), lanes.end(),
                        [](const LaneOptions& l) { return l.name.empty(); });
  if (lanes.empty() || !lanes.front().name.empty()) return Fail("http: lanes: no default lane");
  for (size_t i = 0; i < lanes.size(); ++i) {
    const LaneOptions& l = lanes[i];
    const std::string shown = l.name.empty() ? std::string("the default lane") : Quote(l.name);
    if (l.max_threads < 1)
      return Fail(fmt::format("http: lanes: {} needs a bound of at least one thread", shown));
    if (l.max_threads < l.min_threads) {
      return Fail(fmt::format("http: lanes: {} keeps {} threads ready, more than its bound of {}",
                              shown, l.min_threads, l.max_threads));
    }
    for (size_t j = 0; j < i; ++j) {
      if (lanes[j].name == l.name) return Fail(fmt::format("http: lanes: {} given twice", shown));
    }
  }
  std::vector<Lane> made;
  made.reserve(lanes.size());
  for (LaneOptions& l : lanes) {
    // A negative minimum passes the checks above and is raised to 0 here.
    made.push_back({std::move(l.name), std::make_unique<internal::WorkerPool>(
                                           std::max(l.min_threads, 0), l.max_threads)});
  }
  return std::shared_ptr<Lanes>(new Lanes(std::move(made)));
}

Lanes::Lanes(std::vector<Lane> lanes) : lanes_(std::move(lanes)) {}

Lanes::~Lanes() {
  // The pools stop one after another, in lane order.
  for (Lane& l : lanes_) l.pool->Stop();
}

internal::WorkerPool& Lanes::find(std::string_view lane) const {
  for (const Lane& l : lanes_) {
    if (l.name == lane) return *l.pool;
  }
  return *lanes_.front().pool;
}

void Lanes::Submit(std::string_view lane, std::function<void()> task) {
  find(lane).Submit(std::move(task));
}

int Lanes::Threads(std::string_view lane) const { return find(lane).threads(); }
int Lanes::Waiting(std::string_view lane) const { return find(lane).waiting(); }

}  // namespace quillfern::http
