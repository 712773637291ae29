// The delivery engine: takes every notification as a rendered Message, holds back what quiet
// hours forbid, chooses the channels that want it, lets non-critical problems wait in a
// per-channel digest for the grouping window, and puts the rest on a bounded queue that a fixed
// pool of workers empties, sending through the channel's type with retries and back-off and
// reporting every attempt and every drop to a recorder. Its configuration is read through
// functions on every use, so a change applies to the next message without a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/logging/logging.h"
#include "internal/server/notify/channel.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"

namespace quillfern::notify {

// One delivery attempt or drop, as reported to the Recorder.
struct Attempt {
  int64_t channel_id = 0;
  std::string channel_name;
  std::string kind;  // the message's kind
  int64_t instance_id = 0;
  int64_t episode_id = 0;
  std::string status;  // "sent", "retrying", "failed" or "dropped"
  int attempt = 0;     // 0 for a drop, else counted from 1
  std::string error;   // empty on success
  int response_code = 0;
  std::chrono::nanoseconds duration{0};  // 0 for a drop and an unknown type
};

// Where attempts are reported; the store's recorder writes the delivery log. Called from the
// workers, the dispatching thread and request threads at once; it returns nothing and the
// dispatcher never looks at how it fared.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void RecordAttempt(const Attempt& a) = 0;
};

// The dispatcher's settings and hooks; a zero or empty field takes the default in brackets.
// Every hook may be called from several threads at once.
struct Options {
  std::function<std::vector<Channel>()> channels;  // the enabled channels now (required)
  std::shared_ptr<notify::Recorder> recorder;      // [nothing is recorded]
  Logger logf;                                     // [discard]
  int max_attempts = 0;                            // [4]
  std::chrono::nanoseconds base_backoff{0};        // [2 s]
  std::chrono::nanoseconds max_backoff{0};         // [30 s]
  int workers = 0;                                 // [4]
  int queue_depth = 0;                             // [256]
  // The time of quiet hours and attempt durations, and the wait between attempts (Sleep, which
  // ends at once on stop). Must outlive the dispatcher. [the system clock]
  const Clock* clock = nullptr;
  std::function<std::chrono::nanoseconds()> group_window;  // [no digests]
  std::function<notify::QuietHours()> quiet_hours;         // [never quiet]
  std::function<Subject(const Message&)> subject_for;      // [messageSubject]
  // How long Close lets the workers deliver what is queued before the stop signal; real time,
  // since shutdown does not wait on the clock above. [10 s]
  std::chrono::nanoseconds close_drain{0};
};

class Grouper;

// A token bucket of one channel: capacity tokens, refilled at per_sec tokens a second.
struct limiter {
  std::mutex mu;
  double tokens = 0;                           // guarded by mu
  double capacity = 0;                         // guarded by mu
  double per_sec = 0;                          // guarded by mu
  std::chrono::steady_clock::time_point last;  // guarded by mu; time of the last refill

  // Takes a token at t; returns how long to wait for it (0 when one was there).
  std::chrono::nanoseconds take(std::chrono::steady_clock::time_point t);
};

// The delivery engine, one per server. Dispatch and SendNow are safe from any thread; Close is
// called once at shutdown, after everything that dispatches has stopped.
class Dispatcher {
 public:
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Hands one notification to the channels; never waits for a delivery. False only when quiet
  // hours held the message (a "dropped" record for every channel that wants it), true
  // otherwise, also when no channel took it or a full queue dropped it.
  bool Dispatch(Message m);

  // One immediate recorded send of a test message to ch, past severity floors, routes, quiet
  // hours, digests and the queue, never retried. "unknown channel type %s" (no record) for a
  // type nobody registered; otherwise the type's result and error.
  quillfern::Result<Result> SendNow(std::stop_token stop, const Channel& ch, Message m);

  // Moves every pending digest to the queue, lets the workers deliver what is queued until the
  // queue is empty and no delivery is in progress (for at most close_drain), then gives the stop
  // signal once and waits for every thread the dispatcher started; a delivery still in progress
  // is cancelled and no further attempt follows. Calling it again does nothing more.
  void Close();

  // The flushes of earlier digest tables still running (finished ones are let go first); for
  // tests.
  size_t RunningFlushes();

  // The options in force, defaults filled.
  const Options& options() const { return opts_; }

 private:
  friend std::unique_ptr<Dispatcher> NewDispatcher(Options opts);
  struct Job {
    Channel channel;
    Message message;
  };

  explicit Dispatcher(Options opts);
  void work(std::stop_token stop);
  void enqueue(const Channel& ch, const Message& m);
  void deliver(const Job& j, std::stop_token stop);
  void record(const Attempt& a);
  // Waits for the channel's rate limit (none for a type that is not RateLimited).
  void wait(const Channel& ch, const Notifier& type, std::stop_token stop);
  // The channel's templates applied to m; on an error a log line and m as it came.
  Message applyTemplates(const Channel& ch, const Message& m);
  void log(std::string_view line);
  std::chrono::nanoseconds backoff(int n);
  // The digest table for the current window, or nullptr when there is none.
  std::shared_ptr<Grouper> group();

  Options opts_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Job> queue_;  // guarded by queue_mu_; at most opts_.queue_depth jobs

  // A thread that sends the digests of a table whose window has changed.
  struct Flush {
    std::atomic<bool> done{false};
    std::jthread thread;  // declared after done: joined before done goes
  };
  // Joins and drops the flushes that have finished. Caller holds group_mu_.
  void reapFlushes();

  std::mutex group_mu_;
  std::shared_ptr<Grouper> group_;               // guarded by group_mu_
  std::vector<std::unique_ptr<Flush>> flushes_;  // guarded by group_mu_; the unfinished ones

  // Signalled by a worker whenever it finishes a job, for Close's wait for an idle queue.
  std::condition_variable_any idle_cv_;  // with queue_mu_

  std::stop_source stop_;
  std::once_flag close_once_;
  std::vector<std::jthread> workers_;
  // Jobs taken off the queue and not yet finished; changed under queue_mu_, so that Close's wait
  // for an idle queue cannot miss the last one.
  std::atomic<int> in_flight_{0};

  std::mutex limiters_mu_;
  // guarded by limiters_mu_; by channel id, never removed; nullptr: the channel has no limit
  std::map<int64_t, std::shared_ptr<limiter>> limiters_;

  std::mutex rand_mu_;
  uint64_t rand_state_;  // guarded by rand_mu_; back-off jitter
};

// Fills the defaults, makes the queue and starts the workers at once. Cannot fail.
std::unique_ptr<Dispatcher> NewDispatcher(Options opts);

// The digest of several held messages: one message unchanged; more as one problem "[%s] %d
// alerts on %s" with the worst severity, listing each message, worst first, then by host.
Message Combine(const std::vector<Message>& msgs);

}  // namespace quillfern::notify
