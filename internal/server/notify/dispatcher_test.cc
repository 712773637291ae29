/*
 * Exercises the dispatcher through its public calls, with scripted channel types, an in-memory
 * recorder and fake clocks in place of the real ones. The channel types are registered by static
 * initialisers before the tests run, and their script lives in one process-wide state that SetUp
 * resets. A typical test builds Options with options(), creates a dispatcher and calls Dispatch or
 * SendNow; the fake Send takes its answer from the script and the recorder collects the attempts.
 * Work from Dispatch ends on other threads, so a test must wait with waitFor() or Close the
 * dispatcher before it counts attempts.
 */
#include "internal/server/notify/dispatcher.h"

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/clock/fake_clock.h"
#include "internal/platform/http/server.h"
#include "internal/server/notify/httpclient.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;

// A channel type whose answers the test scripts: a queue of response codes (0 means success),
// and optionally a gate that holds every send until released or stopped.
struct FakeState {
  // Guards the fields below; the test thread and the sending threads both touch them.
  std::mutex mu;
  // The _any variant is needed because only it has a wait that takes a stop token.
  std::condition_variable_any cv;
  std::vector<int> codes;  // consumed front first; empty: success
  std::vector<Message> sent;
  bool gate = false;  // sends wait while set
  int waiting = 0;    // sends held at the gate
};

// The object is created on first use and never destroyed, so it can be reached during static
// initialisation and by a thread still running at exit.
FakeState& fake() {
  static FakeState* s = new FakeState();
  return *s;
}

class FakeNotifier : public Notifier {
 public:
  std::string Describe(const Config&) const override { return "fake"; }
  std::string Label() const override { return "Fake"; }
  std::string Type() const override { return "fake"; }
  Status Validate(const Config&) const override { return {}; }
  // Passes the gate first, then notes the message, then takes one code from the script. The
  // message is kept before the code is looked at, so sent also holds messages whose send was
  // answered with an error code.
  Status Send(std::stop_token stop, const Config&, const Message& msg,
              Result& result) const override {
    FakeState& f = fake();
    std::unique_lock lock(f.mu);
    // Announced even when the gate is open, so that a test can block until waiting reaches 1 and
    // know that a worker has arrived here.
    ++f.waiting;
    f.cv.notify_all();
    // Gives up the lock while it waits, and returns when the gate opens or a stop is requested,
    // whichever comes first.
    f.cv.wait(lock, stop, [&] { return !f.gate; });
    --f.waiting;
    // A cancelled send leaves no trace in sent and consumes no code.
    if (stop.stop_requested()) return Fail("context canceled");
    f.sent.push_back(msg);
    if (f.codes.empty()) return {};
    int code = f.codes.front();
    f.codes.erase(f.codes.begin());
    if (code == 0) return {};
    result.response_code = code;
    return Fail(fmt::format("answered {}", code));
  }
};

// Runs during static initialisation, so the type is known before any test body starts. SetUp
// asserts the flag.
const bool kRegistered = [] {
  Register(std::make_unique<FakeNotifier>());
  return true;
}();

// Keeps every attempt and lets a test wait for a number of them.
class MemoryRecorder : public Recorder {
 public:
  // Notifies while holding the lock, after the attempt is stored, so a waiter that wakes sees the
  // new count.
  void RecordAttempt(const Attempt& a) override {
    std::lock_guard lock(mu_);
    attempts_.push_back(a);
    cv_.notify_all();
  }
  // Returns a copy of all attempts so far, which may be more than n. On a timeout the expectation
  // fails but the test goes on with what is there, which is why callers assert the size before
  // they index.
  std::vector<Attempt> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return attempts_.size() >= n; }))
        << "only " << attempts_.size() << " attempts";
    return attempts_;
  }
  std::vector<Attempt> all() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Attempt> attempts_;
};

// The floor is the lowest severity the channel takes; a test passes "critical" to make a channel
// that ignores warnings.
Channel channel(int64_t id, std::string type = "fake", std::string floor = "warning") {
  Channel c;
  c.id = id;
  c.name = fmt::format("chan-{}", id);
  c.type = std::move(type);
  c.min_severity = std::move(floor);
  return c;
}

// The instance and episode ids are fixed and nonzero, so that a test can tell an attempt that
// carries them from one where they were left at 0.
Message problem(std::string severity, std::string host = "web-01") {
  Message m;
  m.kind = "problem";
  m.severity = std::move(severity);
  m.hostname = std::move(host);
  m.rule_name = "CPU usage";
  m.instance_id = 7;
  m.episode_id = 3;
  return m;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a table test. The waiting count is not reset, because
  // each send takes itself off again when it leaves the gate.
  void SetUp() override {
    ASSERT_TRUE(kRegistered);
    std::lock_guard lock(fake().mu);
    fake().codes.clear();
    fake().sent.clear();
    fake().gate = false;
  }
  // The log, the sleeps and the clock are declared after d_ and so are destroyed before it.
  // Closing here ends the dispatcher's work while they still exist.
  void TearDown() override {
    if (d_) d_->Close();
  }

  // The channel list is captured by value, so it outlives the caller's temporary. The log function
  // and the clock point into the fixture, so a dispatcher built from these options must be closed
  // before the fixture goes.
  Options options(const std::vector<Channel>& channels) {
    Options o;
    o.channels = [channels] { return channels; };
    o.recorder = rec_;
    o.logf = [this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(l);
    };
    o.clock = &clock_;
    return o;
  }

  // A clock whose waits return at once and are recorded, their length and all.
  class SleepRecorder : public FakeClock {
   public:
    explicit SleepRecorder(DispatcherTest& t) : t_(t) {}
    // Stores the requested length, not the moment. Fake time does not move, so retries follow each
    // other at once and the lengths can be checked afterwards.
    void WaitUntil(std::stop_token, SteadyTime until) const override {
      std::lock_guard lock(t_.log_mu_);
      t_.sleeps_.push_back(until - Monotonic());
    }

   private:
    DispatcherTest& t_;
  };

  std::shared_ptr<MemoryRecorder> rec_ = std::make_shared<MemoryRecorder>();
  std::unique_ptr<Dispatcher> d_;
  // Guards both log_ and sleeps_, which are written from the dispatcher's threads.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  SleepRecorder clock_{*this};
};

TEST_F(DispatcherTest, Defaults) {
  // Nothing is set, so every value read back, the clock and the callbacks included, was filled in
  // by the dispatcher.
  d_ = NewDispatcher(Options{});
  const Options& o = d_->options();
  EXPECT_EQ(o.workers, 4);
  EXPECT_EQ(o.queue_depth, 256);
  EXPECT_EQ(o.max_attempts, 4);
  EXPECT_EQ(o.base_backoff, 2s);
  EXPECT_EQ(o.max_backoff, 30s);
  EXPECT_TRUE(o.clock && o.subject_for && o.channels);
}

TEST_F(DispatcherTest, NoChannelsAnswersByQuietHours) {
  Options o = options({});
  // 23:00 lies inside the window 22:00 to 07:00, which crosses midnight.
  clock_.Set(date::sys_days(date::year(2024) / 5 / 1) + 23h);
  bool quiet = false;
  // Captures the flag by reference: flipping it changes the answer of the next Dispatch without a
  // new dispatcher, which shows the setting is asked for per message.
  o.quiet_hours = [&] { return ParseQuietHours(quiet, "22:00", "07:00", "").first; };
  d_ = NewDispatcher(o);
  EXPECT_TRUE(d_->Dispatch(problem("warning")));
  quiet = true;
  EXPECT_FALSE(d_->Dispatch(problem("warning")));
  d_->Close();
  EXPECT_TRUE(rec_->all().empty());
}

TEST_F(DispatcherTest, QuietHoursDropForChannelsThatWant) {
  // Channel 2 takes only critical messages, so the warning was never meant for it and only channel
  // 1 gets a "dropped" attempt.
  Options o = options({channel(1), channel(2, "fake", "critical")});
  clock_.Set(date::sys_days(date::year(2024) / 5 / 1) + 23h);
  o.quiet_hours = [] { return ParseQuietHours(true, "22:00", "7:00", "").first; };
  d_ = NewDispatcher(o);
  EXPECT_FALSE(d_->Dispatch(problem("warning")));
  std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel_id, 1);
  EXPECT_EQ(got[0].status, "dropped");
  // Attempt 0 marks a message that was never sent, since real sends count from 1. The episode id
  // is 0 although the message had 3, while the instance id is kept.
  EXPECT_EQ(got[0].attempt, 0);
  EXPECT_EQ(got[0].episode_id, 0);
  EXPECT_EQ(got[0].instance_id, 7);
  // The hours were given as "7:00"; the text shows them in the two-digit form.
  EXPECT_EQ(got[0].error, "held by quiet hours until 07:00; critical alerts are never held");

  // A critical problem passes: both channels deliver it.
  EXPECT_TRUE(d_->Dispatch(problem("critical")));
  // One drop from before plus one delivery for each of the two channels makes three.
  got = rec_->waitFor(3);
  EXPECT_EQ(got[1].status, "sent");
  EXPECT_EQ(got[2].status, "sent");
}

TEST_F(DispatcherTest, TagRoutesFoldUnicodeCase) {
  Channel ulm = channel(1);
  ulm.routes = {Route{.kind = "tag", .value = "\xC3\xBClm"}};  // ülm
  Channel ascii = channel(2);
  ascii.routes = {Route{.kind = "tag", .value = "ulm"}};
  Options o = options({ulm, ascii});
  // Replaces the subject's tags with one that differs from the route in case and has spaces around
  // it. It must still match channel 1, while plain "ulm" on channel 2 must not.
  o.subject_for = [](const Message& m) {
    Subject s = messageSubject(m);
    s.tags = {" \xC3\x9Clm "};  // Ülm
    return s;
  };
  d_ = NewDispatcher(o);
  EXPECT_TRUE(d_->Dispatch(problem("critical")));
  // Closing first finishes the queued work, so the missing attempt for channel 2 means it was not
  // routed there rather than not yet recorded.
  d_->Close();
  std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel_id, 1);
  EXPECT_EQ(got[0].status, "sent");
}

// An unregistered type can't succeed later, so it is recorded as failed at the first attempt with
// no retry and no duration. SendNow returns the same error but adds no attempt, so the count stays
// at 1.
TEST_F(DispatcherTest, UnknownTypeFailsOnce) {
  d_ = NewDispatcher(options({channel(4, "pager")}));
  EXPECT_TRUE(d_->Dispatch(problem("critical")));
  std::vector<Attempt> got = rec_->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "failed");
  EXPECT_EQ(got[0].attempt, 1);
  EXPECT_EQ(got[0].error, "unknown channel type pager");
  EXPECT_EQ(got[0].episode_id, 0);
  EXPECT_EQ(got[0].duration, 0ns);

  auto sent = d_->SendNow({}, channel(4, "pager"), problem("critical"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "unknown channel type pager");
  d_->Close();
  EXPECT_EQ(rec_->all().size(), 1u);
}

TEST_F(DispatcherTest, RetriesWithBackoff) {
  // Each case pairs the scripted answers with the statuses expected. Four times 503 uses up the
  // default four attempts, so the last is "failed"; 404 is final at once; 429, 408 and 500 are
  // retried until the 0 succeeds.
  struct {
    std::vector<int> codes;
    std::vector<std::string> want;
  } cases[] = {
      {{503, 503, 503, 503}, {"retrying", "retrying", "retrying", "failed"}},
      {{404}, {"failed"}},
      {{429, 0}, {"retrying", "sent"}},
      {{408, 500, 0}, {"retrying", "retrying", "sent"}},
  };
  for (const auto& c : cases) {
    // Every case starts from a clean script, recorder and sleep list; otherwise attempts and waits
    // of the case before would be counted again. The previous dispatcher is already closed at this
    // point.
    SetUp();
    rec_ = std::make_shared<MemoryRecorder>();
    sleeps_.clear();
    {
      std::lock_guard lock(fake().mu);
      fake().codes = c.codes;
    }
    d_ = NewDispatcher(options({channel(1)}));
    EXPECT_TRUE(d_->Dispatch(problem("critical")));
    std::vector<Attempt> got = rec_->waitFor(c.want.size());
    d_->Close();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.want[i]) << i;
      EXPECT_EQ(got[i].attempt, static_cast<int>(i + 1));
      EXPECT_EQ(got[i].episode_id, 3);
    }
    // Back-off n is 2 s x 2^(n-1) times a factor in [0.75, 1).
    std::lock_guard lock(log_mu_);
    // There is a wait between two attempts but none after the last, so four attempts make three
    // waits.
    ASSERT_EQ(sleeps_.size(), c.want.size() - 1);
    for (size_t i = 0; i < sleeps_.size(); ++i) {
      // For i = 1 the full wait is 4 s, so the recorded one must lie from 3 s up to but not
      // including 4 s; for i = 2 it is 6 s to 8 s. All stay below the 30 s cap.
      const auto full = std::chrono::nanoseconds(2s) * (1 << i);
      EXPECT_GE(sleeps_[i], full * 3 / 4);
      EXPECT_LT(sleeps_[i], full);
    }
  }
}

// With one worker and room for one message, the first is held at the gate, the second fills the
// queue and the third is dropped. Dispatch still answers true for the third.
TEST_F(DispatcherTest, FullQueueDrops) {
  {
    std::lock_guard lock(fake().mu);
    fake().gate = true;
  }
  Options o = options({channel(1)});
  o.workers = 1;
  o.queue_depth = 1;
  d_ = NewDispatcher(o);
  EXPECT_TRUE(d_->Dispatch(problem("critical")));
  {
    // The one worker holds the first message at the gate.
    std::unique_lock lock(fake().mu);
    // Without this wait the first message might still sit in the queue, and the second would be
    // dropped instead of the third.
    ASSERT_TRUE(fake().cv.wait_for(lock, 10s, [] { return fake().waiting == 1; }));
  }
  EXPECT_TRUE(d_->Dispatch(problem("critical")));  // waits on the queue
  EXPECT_TRUE(d_->Dispatch(problem("critical")));  // finds it full
  // No wait is needed: the drop is recorded before Dispatch returns, and the other two messages
  // have no attempt yet.
  std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "dropped");
  EXPECT_EQ(got[0].attempt, 0);
  EXPECT_EQ(got[0].error, "the notification queue is full; this channel is not keeping up");
  {
    std::lock_guard lock(log_mu_);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "notify: queue full, dropped a problem for channel \"chan-1\"");
  }
  {
    std::lock_guard lock(fake().mu);
    fake().gate = false;
    // The held worker checks the gate only when it is woken, so clearing the flag alone would
    // leave it waiting.
    fake().cv.notify_all();
  }
  got = rec_->waitFor(3);
  EXPECT_EQ(got[1].status, "sent");
  EXPECT_EQ(got[2].status, "sent");
}

// The gate is never opened, so only the stop request from Close can end the send.
TEST_F(DispatcherTest, CloseCancelsASendInProgress) {
  {
    std::lock_guard lock(fake().mu);
    fake().gate = true;
  }
  Options o = options({channel(1)});
  o.close_drain = 1ns;  // the held send never ends by itself
  d_ = NewDispatcher(o);
  EXPECT_TRUE(d_->Dispatch(problem("critical")));
  {
    std::unique_lock lock(fake().mu);
    ASSERT_TRUE(fake().cv.wait_for(lock, 10s, [] { return fake().waiting == 1; }));
  }
  d_->Close();  // returns only once the cancelled send has ended
  std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), 1u);
  // The cancelled attempt was the first of four, so it is marked "retrying", yet no second one
  // follows.
  EXPECT_EQ(got[0].status, "retrying");
  EXPECT_EQ(got[0].error, "context canceled");
  d_->Close();  // a second close does nothing
}

// Two warnings within the 50 ms window become one digest, while the critical problem skips the
// grouping and arrives first. That makes two attempts for three messages.
TEST_F(DispatcherTest, DigestsGroupNonCriticalProblems) {
  Options o = options({channel(1)});
  o.group_window = [] { return std::chrono::nanoseconds(50ms); };
  d_ = NewDispatcher(o);
  Message a = problem("warning", "web-02");
  a.entity_label = "/var";
  a.value = 94.2;
  a.threshold = 90;
  EXPECT_TRUE(d_->Dispatch(a));
  EXPECT_TRUE(d_->Dispatch(problem("warning", "web-01")));
  EXPECT_TRUE(d_->Dispatch(problem("critical", "db")));  // goes out at once
  std::vector<Attempt> got = rec_->waitFor(2);
  d_->Close();
  std::lock_guard lock(fake().mu);
  ASSERT_EQ(fake().sent.size(), 2u);
  EXPECT_EQ(fake().sent[0].severity, "critical");
  const Message& digest = fake().sent[1];
  EXPECT_EQ(digest.subject, "[WARNING] 2 alerts on 2 hosts");
  // web-02 was dispatched first, but the digest is ordered by host, so web-01 leads both here and
  // in the body.
  EXPECT_EQ(digest.hostname, "web-01");
  EXPECT_EQ(digest.body,
            "2 alerts fired together on 2 hosts.\n\n"
            "  [WARNING] web-01 \u2014 CPU usage\n"
            "  [WARNING] web-02 /var \u2014 CPU usage (94.2 vs 90)\n");
}

// A single message comes back with its own subject. Several take the worst severity of the group
// and count distinct hosts: b, a and a give 3 alerts on 2 hosts.
TEST_F(DispatcherTest, CombineSingleAndWorst) {
  Message one = problem("warning");
  one.subject = "own";
  EXPECT_EQ(Combine({one}).subject, "own");
  Message ok = problem("ok", "b");
  Message crit = problem("critical", "a");
  Message c = Combine({ok, crit, problem("critical", "a")});
  EXPECT_EQ(c.subject, "[CRITICAL] 3 alerts on 2 hosts");
  EXPECT_EQ(c.kind, "problem");
  // The parts carry episode 3, but a combined message belongs to no single episode.
  EXPECT_EQ(c.episode_id, 0);
  EXPECT_EQ(Combine({problem("ok"), problem("ok")}).subject, "[OK] 2 alerts on 1 host");
}

// SendNow works on the calling thread and does not retry, so a 500, which Dispatch would try
// again, is "failed" at once. The channel is passed in directly and need not be in the configured
// list.
TEST_F(DispatcherTest, SendNowRecordsOneAttempt) {
  {
    std::lock_guard lock(fake().mu);
    fake().codes = {500};
  }
  d_ = NewDispatcher(options({}));
  Message m = problem("critical");
  m.kind = "test";
  auto r = d_->SendNow({}, channel(9), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "answered 500");
  std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "failed");
  EXPECT_EQ(got[0].response_code, 500);
  std::lock_guard lock(fake().mu);
  ASSERT_EQ(fake().sent.size(), 1u);
  EXPECT_EQ(fake().sent[0].subject, "[TEST] web-01 \u2014 CPU usage");  // rendered
}

// The fake type with a rate limit.
class LimitedNotifier : public FakeNotifier, public RateLimited {
 public:
  LimitedNotifier(std::string type, int count, std::string period)
      : type_(std::move(type)), count_(count), period_(std::move(period)) {}
  // The name comes from the constructor, so one class can be registered several times with
  // different limits.
  std::string Type() const override { return type_; }
  Limit RateLimit() const override { return {count_, period_}; }

 private:
  std::string type_;
  int count_;
  std::string period_;
};

// The last two limits are unusable, a period that doesn't parse and a count of zero; the rate
// limit test expects both to send without waiting.
const bool kLimitedRegistered = [] {
  Register(std::make_unique<LimitedNotifier>("fake-5-per-2s", 5, "2s"));
  Register(std::make_unique<LimitedNotifier>("fake-1-per-1s", 1, "1s"));
  Register(std::make_unique<LimitedNotifier>("fake-bad-period", 1, "soon"));
  Register(std::make_unique<LimitedNotifier>("fake-zero", 0, "1s"));
  return true;
}();

// A fake clock whose waits move it forward and are recorded.
class SleepingClock : public FakeClock {
 public:
  // The length is taken before the base class moves the time, since afterwards the difference
  // would be gone. The lock covers only the list, not the wait.
  void WaitUntil(std::stop_token stop, SteadyTime until) const override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(until - Monotonic());
    }
    FakeClock::WaitUntil(stop, until);
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;  // guarded by mu_
};

TEST_F(DispatcherTest, RateLimitsWaitForTokens) {
  ASSERT_TRUE(kLimitedRegistered);
  // Five per 2 s refill at 2.5 tokens a second, so one token takes 0.4 s. With one per second, the
  // first of three sends is free and the other two wait 1 s each.
  struct {
    const char* type;
    int sends;
    std::vector<std::chrono::nanoseconds> want_sleeps;
  } cases[] = {
      // A burst of five passes at once; the sixth waits 0.4 s for its token.
      {"fake-5-per-2s", 6, {400ms}},
      {"fake-1-per-1s", 3, {1s, 1s}},
      {"fake-bad-period", 3, {}},
      {"fake-zero", 3, {}},
      {"fake", 3, {}},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    // Each case has its own clock, dispatcher and channel id, so no tokens or waits carry over.
    SleepingClock clock;
    Options o = options({});
    o.clock = &clock;
    auto d = NewDispatcher(o);
    const Channel ch = channel(++id, c.type);
    for (int i = 0; i < c.sends; ++i) ASSERT_TRUE(d->SendNow({}, ch, problem("critical")));
    EXPECT_EQ(clock.sleeps(), c.want_sleeps) << c.type;
    d->Close();
  }

  // Takes at the same moment on an empty bucket get the same wait, reckoned from their own time.
  limiter l;
  l.capacity = 1;
  l.per_sec = 0.5;
  const auto t = std::chrono::steady_clock::time_point(10s);
  l.last = t;
  // One token takes 1 / 0.5 = 2 s. The second take at the same moment also gets 2 s rather than 4
  // s, so a refused take leaves no debt behind. After 4 s a token is there and the wait is 0.
  EXPECT_EQ(l.take(t), 2s);
  EXPECT_EQ(l.take(t), 2s);
  EXPECT_EQ(l.take(t + 4s), 0s);
}

// The bad channel names a field that doesn't exist in its body template. Both of its sends, one
// through Dispatch and one through SendNow, must fall back to the default message and write one
// log line each.
TEST_F(DispatcherTest, ChannelTemplatesAppliedOrDefaultWithALogLine) {
  Channel good = channel(21);
  good.subject_template = "{{.Severity}} on {{.Hostname}}";
  good.body_template = "value {{.Value}}";
  Channel bad = channel(22);
  bad.subject_template = "{{.Severity}} on {{.Hostname}}";
  bad.body_template = "{{.Nope}}";
  d_ = NewDispatcher(options({good, bad}));
  Message m = problem("critical");
  m.value = 97.5;
  ASSERT_TRUE(d_->Dispatch(m));
  // Lets both queued deliveries finish before the direct send is added, so that sent holds exactly
  // three messages below.
  rec_->waitFor(2);
  ASSERT_TRUE(d_->SendNow({}, bad, m));

  const Message rendered = Render(m);
  std::lock_guard lock(fake().mu);
  ASSERT_EQ(fake().sent.size(), 3u);
  int templated = 0;
  // The two channels are served by several workers, so their order is not fixed and each message
  // is told apart by its subject.
  for (const Message& sent : fake().sent) {
    if (sent.subject == "critical on web-01") {
      ++templated;
      EXPECT_EQ(sent.body, "value 97.5");
    } else {
      // The subject the subject template made is discarded too.
      EXPECT_EQ(sent.subject, rendered.subject);
      EXPECT_EQ(sent.body, rendered.body);
    }
  }
  EXPECT_EQ(templated, 1);
  std::lock_guard log_lock(log_mu_);
  ASSERT_EQ(log_.size(), 2u);
  for (const std::string& line : log_) {
    EXPECT_TRUE(
        line.starts_with("notify: channel \"chan-22\" template: the body template failed: "))
        << line;
    EXPECT_TRUE(line.ends_with(" \u2014 sending the default message")) << line;
  }
}

TEST_F(DispatcherTest, WindowChangesLetTheirFlushesGo) {
  std::atomic<int> hours{1};
  Options o = options({channel(1)});
  // The windows are hours long, so no digest goes out by time during the test; only a changed
  // window or Close releases it.
  o.group_window = [&] { return std::chrono::nanoseconds(std::chrono::hours(hours.load())); };
  d_ = NewDispatcher(o);
  // Each message finds a new window: the table before it is flushed on a thread of its own.
  constexpr int kChanges = 100;
  for (int i = 1; i <= kChanges; ++i) {
    hours = i;
    ASSERT_TRUE(d_->Dispatch(problem("warning")));
  }
  // The last warning has seen no newer window and is still held, hence one fewer than the changes.
  rec_->waitFor(kChanges - 1);
  // Every flush has sent its digest; the finished threads are let go, not kept until Close.
  for (int i = 0; i < 10'000 && d_->RunningFlushes() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(d_->RunningFlushes(), 0u);

  // A flush started just before Close is joined by it, and its digest delivered.
  hours = kChanges + 1;
  // The critical message is sent at once, and its new window also releases the warning still held.
  // That gives 99 + 1 + 1 = 101 attempts.
  ASSERT_TRUE(d_->Dispatch(problem("critical")));
  d_->Close();
  EXPECT_EQ(d_->RunningFlushes(), 0u);
  const std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), static_cast<size_t>(kChanges + 1));
  for (const Attempt& a : got) EXPECT_EQ(a.status, "sent");
}

// A receiver of our own on 127.0.0.1 that answers 204 and keeps the bodies it was sent.
class BodyReceiver {
 public:
  // Port 0 lets the system choose a free port, which url() reads back from the server. Serve
  // blocks, so it runs on a thread of its own.
  BodyReceiver() {
    http::ServerOptions o;
    o.io_threads = 1;
    o.min_workers = 1;
    o.max_workers = 2;
    auto s = http::Server::Listen(
        "127.0.0.1:0",
        [this](http::ResponseWriter& w, http::Request& r) {
          quillfern::Result<std::string_view> body = r.Body();
          std::lock_guard lock(mu_);
          // Copies the body before the answer is written, so once a client has its 204 the body is
          // already in the list.
          bodies_.emplace_back(body ? *body : "");
          w.WriteHeader(204);
        },
        std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown has to come first: it makes Serve return, and the join would wait forever without
  // that.
  ~BodyReceiver() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    thread_.join();
  }
  std::string url() const { return "http://" + server_->Addr() + "/hook"; }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

// Posts the message's subject to the configured "url" with the shared client.
class PostSubject : public Notifier {
 public:
  std::string Describe(const Config&) const override { return "post"; }
  std::string Label() const override { return "Post"; }
  std::string Type() const override { return "post-subject"; }
  Status Validate(const Config&) const override { return {}; }
  Status Send(std::stop_token stop, const Config& cfg, const Message& msg,
              Result& result) const override {
    // Joins the caller's stop token with a time limit, so a receiver that hangs can't hold the
    // worker.
    auto ctx = withTimeout(stop);
    HTTPRequest req;
    req.url = cfg.Str("url");
    req.body = msg.subject;
    QF_ASSIGN_OR_RETURN(HTTPResponse res, httpClient(false).Do(*ctx, req));
    // Set before the status is judged, so an unexpected answer is recorded with its code as well.
    // A transport error has returned earlier and leaves the code alone.
    result.response_code = res.status;
    if (res.status != 204) return Fail(fmt::format("answered {}", res.status));
    return {};
  }
};

const bool kPostRegistered = [] {
  Register(std::make_unique<PostSubject>());
  return true;
}();

TEST_F(DispatcherTest, CloseDeliversWhatIsQueued) {
  ASSERT_TRUE(kPostRegistered);
  BodyReceiver rx;
  Channel ch = channel(31, "post-subject");
  ch.config["url"] = rx.url();
  Options o = options({ch});
  // Drops the fixture's fake clock, so the dispatcher falls back to its default one.
  o.clock = nullptr;  // real sends, real durations
  o.workers = 1;
  // An hour never passes here, so only Close can release the digest of the two warnings.
  o.group_window = [] { return std::chrono::nanoseconds(1h); };
  d_ = NewDispatcher(o);
  constexpr int kCritical = 20;
  for (int i = 0; i < kCritical; ++i) {
    ASSERT_TRUE(d_->Dispatch(problem("critical", fmt::format("db-{:02}", i))));
  }
  ASSERT_TRUE(d_->Dispatch(problem("warning", "web-01")));  // held in the digest
  ASSERT_TRUE(d_->Dispatch(problem("warning", "web-02")));
  d_->Close();  // the one worker has most of the queue still ahead of it

  const std::vector<std::string> bodies = rx.bodies();
  // Twenty critical messages and one digest for the two warnings.
  ASSERT_EQ(bodies.size(), static_cast<size_t>(kCritical + 1));
  // The single worker takes the queue in order, so the digest that Close adds comes after every
  // critical message.
  EXPECT_EQ(bodies.back(), "[WARNING] 2 alerts on 2 hosts");
  const std::vector<Attempt> got = rec_->all();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCritical + 1));
  for (const Attempt& a : got) {
    EXPECT_EQ(a.status, "sent") << a.error;
    EXPECT_EQ(a.response_code, 204);
  }
}

}  // namespace
}  // namespace quillfern::notify
