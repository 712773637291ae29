/*
 * Turns one rendered message into queued sends, one for each channel that wants it, and works them
 * off on a pool of threads. Dispatch either drops the message for quiet hours or passes it,
 * channel by channel, to the Grouper or straight to enqueue; a Grouper later feeds its combined
 * digest into the same enqueue. Workers take jobs under queue_mu_ and run deliver, which waits for
 * the channel's token bucket, sends, records and backs off. Close depends on its order: digests
 * into the queue first, then the idle wait, then the stop signal.
 */
#include "internal/server/notify/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/platform/flag/flag.h"
#include "internal/platform/text/text.h"

namespace quillfern::notify {

// The digest table of one grouping window: per channel, the non-critical problems that arrived
// since its first one, released as one message once the window has passed since that first
// message. One timer thread serves every pending digest of the table, each with its own
// deadline.
class Grouper {
 public:
  using FlushFunc = std::function<void(const Channel&, std::vector<Message>)>;

  // The timer starts in the body, once the members that timerLoop reads have been initialised.
  Grouper(std::chrono::nanoseconds window, FlushFunc flush)
      : window_(window), flush_(std::move(flush)) {
    timer_ = std::jthread([this](std::stop_token st) { timerLoop(st); });
  }
  // Digests still pending here are not sent, so an owner that wants them delivered calls flushAll
  // first. The stop request ends either wait in timerLoop; a release already under way finishes
  // before the join returns.
  ~Grouper() {
    timer_.request_stop();
    timer_.join();
  }

  std::chrono::nanoseconds window() const { return window_; }

  // Takes a groupable message (a problem that is not critical) into the channel's digest.
  bool add(const Channel& ch, const Message& m) {
    if (window_ <= std::chrono::nanoseconds(0)) return false;
    if (m.kind != kKindProblem || m.severity == "critical") return false;
    std::lock_guard lock(mu_);
    auto it = pending_.find(ch.id);
    if (it == pending_.end()) {
      // The deadline is set by the first message and never extended: with a 30 s window, messages
      // at 0 s and 20 s both leave at 30 s.
      it = pending_.emplace(ch.id, PendingGroup{ch, {}, std::chrono::steady_clock::now() + window_})
               .first;
      // Wakes a timer sleeping on an empty table. A timer already waiting for a deadline can sleep
      // on, since the window is fixed and a newer digest is never due before an older one.
      cv_.notify_all();
    }
    it->second.messages.push_back(m);
    return true;
  }

  // Sends every pending digest now and leaves the table empty.
  void flushAll() {
    std::map<int64_t, PendingGroup> taken;
    {
      std::lock_guard lock(mu_);
      // Taking the whole table under the lock means a digest goes out either here or in timerLoop,
      // not in both, and flush_ then runs without mu_ held.
      taken.swap(pending_);
    }
    for (auto& [id, g] : taken) {
      if (!g.messages.empty()) flush_(g.channel, std::move(g.messages));
    }
  }

 private:
  struct PendingGroup {
    // Copied from the message that opened the digest; later messages for the same id do not
    // replace it.
    Channel channel;
    std::vector<Message> messages;
    std::chrono::steady_clock::time_point due;
  };

  void timerLoop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      auto earliest = std::chrono::steady_clock::time_point::max();
      for (const auto& [id, g] : pending_) earliest = std::min(earliest, g.due);
      // The maximum time point stands for an empty table, so the timer sleeps until add puts
      // something in or a stop is requested.
      if (earliest == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock, st, [&] { return !pending_.empty(); });
        continue;
      }
      if (std::chrono::steady_clock::now() < earliest) {
        // The predicate is constantly false, so notifications from add do not end this wait; only
        // the deadline or a stop does. The loop then looks at the table afresh.
        cv_.wait_until(lock, st, earliest, [] { return false; });
        continue;
      }
      // Release every digest that is due, flushing outside the lock.
      std::vector<PendingGroup> due;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.due <= now) {
          due.push_back(std::move(it->second));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      // flush_ leads into enqueue and possibly the recorder and log hooks, so add must not be
      // blocked meanwhile. The digests in due are already out of the table and belong to this
      // thread alone.
      lock.unlock();
      for (PendingGroup& g : due) {
        if (!g.messages.empty()) flush_(g.channel, std::move(g.messages));
      }
      lock.lock();
    }
  }

  const std::chrono::nanoseconds window_;
  const FlushFunc flush_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int64_t, PendingGroup> pending_;  // guarded by mu_; by channel id
  std::jthread timer_;
};

namespace {

std::string pluralHosts(size_t n) { return n == 1 ? "1 host" : fmt::format("{} hosts", n); }

// A send answered with a final client error is not tried again.
bool worthRetrying(int code) { return code < 400 || code > 499 || code == 408 || code == 429; }

}  // namespace

// Needs at least one message, because the front of the list is read; both flush paths skip empty
// digests before calling.
Message Combine(const std::vector<Message>& msgs) {
  if (msgs.size() == 1) return msgs.front();
  std::vector<Message> sorted = msgs;
  // Stable, so messages of equal severity and host keep their order of arrival. The front element
  // is then the worst one and lends the digest its host, rule, links and time.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Message& a, const Message& b) {
    const int ra = severityRank(a.severity);
    const int rb = severityRank(b.severity);
    if (ra != rb) return ra > rb;
    return a.hostname < b.hostname;
  });
  std::set<std::string> hosts;
  // Counts distinct hosts: three messages from a, a and b read "3 alerts on 2 hosts".
  for (const Message& m : sorted) hosts.insert(m.hostname);
  const Message& first = sorted.front();
  const std::string worst = severityRank(first.severity) > 0 ? first.severity : "ok";

  Message out;
  out.kind = std::string(kKindProblem);
  out.severity = worst;
  out.subject = fmt::format("[{}] {} alerts on {}", text::ASCIIUpper(worst), sorted.size(),
                            pluralHosts(hosts.size()));
  out.hostname = first.hostname;
  out.rule_name = first.rule_name;
  out.instance_id = first.instance_id;
  out.alert_url = first.alert_url;
  out.host_url = first.host_url;
  out.at = first.at;
  out.body =
      fmt::format("{} alerts fired together on {}.\n\n", sorted.size(), pluralHosts(hosts.size()));
  for (const Message& m : sorted) {
    std::string target = m.hostname;
    if (!m.entity_label.empty()) target += " " + m.entity_label;
    out.body +=
        fmt::format("  [{}] {} \u2014 {}", text::ASCIIUpper(m.severity), target, m.rule_name);
    // A threshold is shown only beside a value; without a value the line ends at the rule name.
    if (m.value) {
      out.body += " (" + formatNumber(*m.value);
      if (m.threshold) out.body += " vs " + formatNumber(*m.threshold);
      out.body += ")";
    }
    out.body += "\n";
  }
  return out;
}

std::chrono::nanoseconds limiter::take(std::chrono::steady_clock::time_point t) {
  std::lock_guard lock(mu);
  // After a wait was handed out, last lies in the future; a t before it refills nothing. Otherwise
  // the elapsed time is credited, up to capacity.
  if (t > last) {
    tokens = std::min(capacity, tokens + per_sec * std::chrono::duration<double>(t - last).count());
    last = t;
  }
  if (tokens >= 1) {
    tokens -= 1;
    return std::chrono::nanoseconds(0);
  }
  // The time until the missing fraction of a token has been refilled: with 0.4 tokens left and 2
  // per second, 0.6 / 2 = 0.3 s. per_sec must be above zero, which Dispatcher::wait ensures when
  // it makes the bucket.
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>((1 - tokens) / per_sec * 1e9));
  // The token is spent in advance: the remaining fraction goes and last moves to the end of the
  // wait, so that the waited time is not credited a second time.
  tokens = 0;
  last = t + wait;
  return wait;
}

std::unique_ptr<Dispatcher> NewDispatcher(Options opts) {
  // The constructor is private and std::make_unique could not reach it; this function is a friend.
  return std::unique_ptr<Dispatcher>(new Dispatcher(std::move(opts)));
}

Dispatcher::Dispatcher(Options opts) : opts_(std::move(opts)) {
  if (!opts_.channels) opts_.channels = [] { return std::vector<Channel>(); };
  if (opts_.max_attempts <= 0) opts_.max_attempts = 4;
  if (opts_.base_backoff <= std::chrono::nanoseconds(0))
    opts_.base_backoff = std::chrono::seconds(2);
  if (opts_.max_backoff <= std::chrono::nanoseconds(0))
    opts_.max_backoff = std::chrono::seconds(30);
  if (opts_.workers <= 0) opts_.workers = 4;
  if (opts_.queue_depth <= 0) opts_.queue_depth = 256;
  if (opts_.clock == nullptr) opts_.clock = &SystemClock();
  if (!opts_.subject_for) opts_.subject_for = messageSubject;
  if (opts_.close_drain <= std::chrono::nanoseconds(0))
    opts_.close_drain = std::chrono::seconds(10);
  // The lowest bit is forced on because an xorshift state of zero would stay zero for good.
  rand_state_ =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1;
  // Workers start last, since they read the options as soon as they run and the defaults must be
  // in place by then.
  workers_.reserve(static_cast<size_t>(opts_.workers));
  for (int i = 0; i < opts_.workers; ++i) {
    workers_.emplace_back([this] { work(stop_.get_token()); });
  }
}

Dispatcher::~Dispatcher() { Close(); }

void Dispatcher::log(std::string_view line) {
  if (opts_.logf) opts_.logf(line);
}

void Dispatcher::record(const Attempt& a) {
  if (opts_.recorder) opts_.recorder->RecordAttempt(a);
}

std::shared_ptr<Grouper> Dispatcher::group() {
  const std::chrono::nanoseconds window =
      opts_.group_window ? opts_.group_window() : std::chrono::nanoseconds(0);
  std::lock_guard lock(group_mu_);
  // A table is reused only while the window is unchanged, as a Grouper's window is fixed for its
  // lifetime.
  if (group_ && group_->window() == window) return group_;
  if (group_) {
    // The window changed: the old table's digests go out at once, on a thread of their own
    // that lets the table (and its timer) go before it says it is done.
    reapFlushes();
    auto f = std::make_unique<Flush>();
    // Moving group_ into the thread leaves it null, which is what a switch to a window of zero
    // needs below. The done pointer stays valid when flushes_ grows, because the vector holds
    // pointers to the Flush objects. Setting done comes last, so a join after it is short.
    f->thread = std::jthread([old = std::move(group_), done = &f->done]() mutable {
      old->flushAll();
      old.reset();
      done->store(true);
    });
    flushes_.push_back(std::move(f));
  }
  if (window <= std::chrono::nanoseconds(0)) return nullptr;
  // The callback captures this, so the table and its timer must be gone before the dispatcher is;
  // Close sees to that.
  group_ = std::make_shared<Grouper>(
      window,
      [this](const Channel& ch, const std::vector<Message>& msgs) { enqueue(ch, Combine(msgs)); });
  return group_;
}

bool Dispatcher::Dispatch(Message m) {
  m = Render(std::move(m));
  const QuietHours quiet = opts_.quiet_hours ? opts_.quiet_hours() : QuietHours{};
  const auto now = opts_.clock->Now();
  if (quiet.Holds(m, now)) {
    const std::string until = quiet.ClockText(quiet.NextEnd(now));
    const Subject subject = opts_.subject_for(m);
    for (const Channel& ch : opts_.channels()) {
      // Only channels that would have received the message get a "dropped" record.
      if (!channelWants(ch, subject, m)) continue;
      Attempt a;
      a.channel_id = ch.id;
      a.channel_name = ch.name;
      a.kind = m.kind;
      a.instance_id = m.instance_id;
      a.status = "dropped";
      a.error = fmt::format("held by quiet hours until {}; critical alerts are never held", until);
      record(a);
    }
    return false;
  }
  const std::vector<Channel> channels = opts_.channels();
  if (channels.empty()) return true;
  const Subject subject = opts_.subject_for(m);
  std::shared_ptr<Grouper> g;
  bool looked = false;
  for (const Channel& ch : channels) {
    if (!channelWants(ch, subject, m)) continue;
    // The table is looked up at the first channel that wants the message and kept for the rest, so
    // one message never spans two windows and an unwanted one does not touch the table at all.
    if (!looked) {
      g = group();
      looked = true;
    }
    // add refuses critical messages and those that are not problems, which therefore go to the
    // queue without delay.
    if (g && g->add(ch, m)) continue;
    enqueue(ch, m);
  }
  return true;
}

void Dispatcher::enqueue(const Channel& ch, const Message& m) {
  {
    std::lock_guard lock(queue_mu_);
    // The limit covers waiting jobs only: with a depth of 256 and 4 workers, up to 260 jobs can be
    // held at once. The lock ends with this block, so the recorder and log hooks below run without
    // it.
    if (queue_.size() < static_cast<size_t>(opts_.queue_depth)) {
      queue_.push_back(Job{ch, m});
      queue_cv_.notify_one();
      return;
    }
  }
  Attempt a;
  a.channel_id = ch.id;
  a.channel_name = ch.name;
  a.kind = m.kind;
  a.instance_id = m.instance_id;
  a.status = "dropped";
  a.error = "the notification queue is full; this channel is not keeping up";
  record(a);
  log(fmt::format("notify: queue full, dropped a {} for channel {}", m.kind, Quote(ch.name)));
}

void Dispatcher::reapFlushes() {
  // Erasing a Flush destroys its jthread, which joins; testing done first keeps that from blocking
  // on a flush still at work while group_mu_ is held.
  std::erase_if(flushes_, [](const std::unique_ptr<Flush>& f) { return f->done.load(); });
}

size_t Dispatcher::RunningFlushes() {
  std::lock_guard lock(group_mu_);
  reapFlushes();
  return flushes_.size();
}

void Dispatcher::work(std::stop_token stop) {
  for (;;) {
    Job j;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      // Stop wins over a queue that still has jobs: whatever is left after Close's drain time is
      // not delivered.
      if (stop.stop_requested()) return;
      j = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so Close cannot see an empty queue and a zero count
      // while a job is in hand.
      in_flight_.fetch_add(1);
    }
    deliver(j, stop);
    {
      std::lock_guard lock(queue_mu_);
      in_flight_.fetch_sub(1);
    }
    idle_cv_.notify_all();
  }
}

// n is the attempt that has just failed. With a base of 2 s and a maximum of 30 s the delays
// before jitter are 2, 4, 8, 16 and then 30 s. Doubling ends once the maximum is reached, which
// also keeps a large n from overflowing.
std::chrono::nanoseconds Dispatcher::backoff(int n) {
  std::chrono::nanoseconds d = opts_.base_backoff;
  for (int i = 1; i < n && d < opts_.max_backoff; ++i) d *= 2;
  d = std::min(d, opts_.max_backoff);
  double r;
  {
    std::lock_guard lock(rand_mu_);
    // xorshift64*: jitter only, no need for a cryptographic source.
    rand_state_ ^= rand_state_ >> 12;
    rand_state_ ^= rand_state_ << 25;
    rand_state_ ^= rand_state_ >> 27;
    // The top 53 bits divided by 2^53 give r from 0 up to but not including 1, so the delay falls
    // between 75% and 100% of d: 6 to 8 s for a d of 8 s.
    r = static_cast<double>((rand_state_ * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
  }
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(d.count()) * (0.75 + 0.25 * r)));
}

void Dispatcher::wait(const Channel& ch, const Notifier& type, std::stop_token stop) {
  const auto* limited = dynamic_cast<const RateLimited*>(&type);
  if (limited == nullptr) return;
  const RateLimited::Limit limit = limited->RateLimit();
  quillfern::Result<std::chrono::nanoseconds> period = flag::ParseDuration(limit.period);
  // A period that does not parse means no limit, not a failed send.
  if (!period) return;
  std::shared_ptr<limiter> l;
  {
    std::lock_guard lock(limiters_mu_);
    auto it = limiters_.find(ch.id);
    if (it == limiters_.end()) {
      std::shared_ptr<limiter> made;
      // Without a positive count and period the entry stays null, which is remembered as "no
      // limit". The values found at a channel's first send stay in use for the dispatcher's
      // lifetime.
      if (limit.count > 0 && *period > std::chrono::nanoseconds(0)) {
        made = std::make_shared<limiter>();
        // The bucket starts full, so a first burst of count sends passes unhindered. A count of 30
        // per 60 s then refills 0.5 tokens a second, one send every 2 s.
        made->tokens = made->capacity = limit.count;
        made->per_sec = limit.count / std::chrono::duration<double>(*period).count();
        made->last = opts_.clock->Monotonic();
      }
      it = limiters_.emplace(ch.id, std::move(made)).first;
    }
    // Copied out so that take and the sleep run without limiters_mu_; a channel waiting for its
    // token does not hold up the others.
    l = it->second;
  }
  if (!l) return;
  const std::chrono::nanoseconds d = l->take(opts_.clock->Monotonic());
  if (d > std::chrono::nanoseconds(0)) opts_.clock->Sleep(stop, d);
}

Message Dispatcher::applyTemplates(const Channel& ch, const Message& m) {
  auto [applied, st] = ApplyTemplate(ch.subject_template, ch.body_template, m);
  if (st) return applied;
  log(fmt::format("notify: channel {} template: {} \u2014 sending the default message",
                  Quote(ch.name), st.error().text()));
  return m;
}

void Dispatcher::deliver(const Job& j, std::stop_token stop) {
  Attempt base;
  base.channel_id = j.channel.id;
  base.channel_name = j.channel.name;
  base.kind = j.message.kind;
  base.instance_id = j.message.instance_id;
  const Notifier* type = Lookup(j.channel.type);
  if (type == nullptr) {
    Attempt a = base;
    a.status = "failed";
    a.attempt = 1;
    a.error = "unknown channel type " + j.channel.type;
    record(a);
    return;
  }
  base.episode_id = j.message.episode_id;
  // Applied once before the loop, so retries send the same text.
  const Message msg = applyTemplates(j.channel, j.message);
  for (int n = 1; n <= opts_.max_attempts; ++n) {
    if (stop.stop_requested()) return;
    wait(j.channel, *type, stop);
    // Checked again because a stop ends the rate-limit sleep early, and no send should begin after
    // that.
    if (stop.stop_requested()) return;
    Result res;
    const auto started = opts_.clock->Now();
    Status st = type->Send(stop, j.channel.config, msg, res);
    const auto took = opts_.clock->Now() - started;
    Attempt a = base;
    a.attempt = n;
    a.response_code = res.response_code;
    a.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
    if (st) {
      a.status = "sent";
      record(a);
      return;
    }
    a.error = st.error().text();
    // A 404 ends the job at once, while 408, 429, 503 and codes below 400 are tried again. With 4
    // attempts that all return 503, the records read "retrying" three times and then "failed".
    if (n == opts_.max_attempts || !worthRetrying(res.response_code)) {
      a.status = "failed";
      record(a);
      return;
    }
    a.status = "retrying";
    record(a);
    // The sleep occupies this worker and the job still counts as in flight, so Close waits for it
    // within the drain time.
    opts_.clock->Sleep(stop, backoff(n));
    if (stop.stop_requested()) return;
  }
}

quillfern::Result<Result> Dispatcher::SendNow(std::stop_token stop, const Channel& ch, Message m) {
  const Notifier* type = Lookup(ch.type);
  if (type == nullptr) return Fail("unknown channel type " + ch.type);
  // Runs on the caller's thread and draws from the same bucket as the workers, so a test send can
  // block here and uses up part of the channel's allowance.
  wait(ch, *type, stop);
  // Rendering happens here because this path bypasses Dispatch, which does it for queued messages.
  m = applyTemplates(ch, Render(std::move(m)));
  Result res;
  const auto started = opts_.clock->Now();
  Status st = type->Send(stop, ch.config, m, res);
  const auto took = opts_.clock->Now() - started;
  Attempt a;
  a.channel_id = ch.id;
  a.channel_name = ch.name;
  a.kind = m.kind;
  a.instance_id = m.instance_id;
  a.episode_id = m.episode_id;
  a.status = st ? "sent" : "failed";
  a.attempt = 1;
  a.error = st ? "" : st.error().text();
  a.response_code = res.response_code;
  a.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  record(a);
  if (!st) return std::unexpected(std::move(st).error());
  return res;
}

void Dispatcher::Close() {
  // A second caller blocks until the first has finished, so the destructor can call Close after an
  // explicit one.
  std::call_once(close_once_, [this] {
    std::shared_ptr<Grouper> g;
    std::vector<std::unique_ptr<Flush>> flushes;
    {
      std::lock_guard lock(group_mu_);
      // Both are taken out under the lock but flushed and joined after it is released, so
      // group_mu_ is not held while digests are being queued.
      g = std::move(group_);
      flushes.swap(flushes_);
    }
    flushes.clear();  // joins the flushes of earlier windows: their digests are queued
    if (g) {
      g->flushAll();
      g.reset();  // the last holder: joins the timer, so a release under way is queued too
    }
    {
      // Queued notifications belong to episodes already marked notified: deliver them.
      std::unique_lock lock(queue_mu_);
      // Must come after the digests are queued, or an empty queue would end the wait too early. It
      // returns as soon as the workers are idle, or when close_drain has passed with jobs left.
      idle_cv_.wait_for(lock, opts_.close_drain,
                        [&] { return queue_.empty() && in_flight_.load() == 0; });
    }
    stop_.request_stop();
    for (std::jthread& w : workers_) {
      if (w.joinable()) w.join();
    }
  });
}

}  // namespace quillfern::notify
