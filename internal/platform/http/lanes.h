// Handler lanes: bounded pools of handler threads, one per lane, that one or more servers share.
// A route names its lane (RouteOptions::lane), so that requests which wait long on something
// else (a store's write queue, say) queue up in a pool of their own instead of holding the
// threads that the other routes need.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace quillfern::http {

namespace internal {
class WorkerPool;
}  // namespace internal

// The threads of one lane.
struct LaneOptions {
  // "" is the default lane: it runs every request whose route names no lane, or a lane that is
  // not in the set.
  std::string name;
  // Threads kept ready.
  int min_threads = 1;
  // The bound. Above min_threads the pool grows while requests wait behind busy handlers; at
  // it (or when it equals min_threads) requests wait in order, holding no thread.
  int max_threads = 1;
};

// A fixed set of lanes with their threads, started by Make. Requests that wait for a thread are
// queued, never refused. Several servers may share one set (ServerOptions::lanes): the set
// stops when its last holder lets it go, running what is still queued and then joining every
// thread, so it must not be let go from one of its own tasks. Thread-safe.
class Lanes {
 public:
  // Starts the lanes. Fails when there is no default lane, a name is given twice, or a bound
  // is below 1 or below its min_threads.
  static Result<std::shared_ptr<Lanes>> Make(std::vector<LaneOptions> lanes);
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Runs task on the pool of the named lane (the default lane for a name not in the set).
  void Submit(std::string_view lane, std::function<void()> task);
  // The threads the lane has now (the default lane's for a name not in the set).
  int Threads(std::string_view lane) const;
  // The requests waiting in the lane for a thread.
  int Waiting(std::string_view lane) const;

 private:
  struct Lane {
    std::string name;
    std::unique_ptr<internal::WorkerPool> pool;
  };
  explicit Lanes(std::vector<Lane> lanes);
  internal::WorkerPool& find(std::string_view lane) const;

  std::vector<Lane> lanes_;  // the default lane first; fixed after Make
};

}  // namespace quillfern::http
