// The delivery engine end to end: a dispatcher built over a real store as the server builds it,
// webhook channels saved through the channel store (secrets sealed), and a receiver of our own
// on 127.0.0.1; what arrives there and what the delivery log and the channels' last status say.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "internal/server/notify/channel_store.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/notify/receiver_testing.h"
#include "internal/server/notify/store_source.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

// Each test saves its channels and settings first, then builds the dispatcher, dispatches, and
// compares three views of the outcome: the requests received, the delivery log and the channel's
// stored status. Log and status are written by other threads, so the waiting helpers poll for
// them.
class DeliveryTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    open();
    quillfern::Result<secret::Box> b = secret::LoadOrCreate(root_ + "/secret.key");
    ASSERT_TRUE(b) << b.error().text();
    box_ = std::make_unique<secret::Box>(std::move(*b));
    // The store is given a bare pointer, so box_ has to stay alive while the store is in use. It
    // must be set before a channel is saved, because saving seals the secret header.
    store_->SetSecretBox(box_.get());
  }
  // The order matters. The dispatcher's workers post to the receiver and write to the store, so it
  // is closed and destroyed before either goes away. d_ is null when a test stopped before
  // building one.
  void TearDown() override {
    if (d_) d_->Close();
    d_.reset();
    rx_.reset();
    StoreTest::TearDown();
  }

  // The receiver answers with status (changeable while it runs) and the body "busy".
  void receive() {
    // The handler runs on the receiver's side while the test changes the status, so it reads the
    // atomic once and uses that one value for both the status line and the decision to write a
    // body.
    auto rx = Receiver::Start([this](http::ResponseWriter& w, http::Request&) {
      const int status = status_.load();
      w.WriteHeader(status);
      if (status >= 400) (void)w.Write("busy");
    });
    ASSERT_TRUE(rx) << rx.error().text();
    rx_ = std::move(*rx);
  }

  // A webhook channel to the receiver, saved as the channel pages save one.
  int64_t webhook(std::string name, std::string floor = "warning",
                  std::vector<model::Route> routes = {}) {
    model::Channel ch;
    ch.name = std::move(name);
    ch.type = "webhook";
    ch.min_severity = std::move(floor);
    // The channel's name goes into both the path and the token, so a request shows which channel
    // sent it: "ops" posts to /hook/ops with tok-ops.
    ch.config = {{"url", rx_->URL("http", "/hook/" + ch.name)},
                 {"secret_header", "tok-" + ch.name}};
    Status st = ChannelStore(*store_).SaveChannel(ch);
    EXPECT_TRUE(st) << st.error().text();
    // Routes are stored under the channel's id, which exists only once SaveChannel has filled it
    // in.
    if (!routes.empty()) {
      Status saved = store::Channels(*store_).SaveRoutes(ch.id, routes);
      EXPECT_TRUE(saved) << saved.error().text();
    }
    return ch.id;
  }

  void setting(std::string_view key, std::string_view value) {
    Status st = store::StoredSettings(*store_).SaveSetting(key, value);
    ASSERT_TRUE(st) << st.error().text();
  }

  // The dispatcher as start-up builds it, with a log that keeps its lines and quick retries.
  Dispatcher& dispatcher(int workers = 4) {
    Options o = StoreOptions(*store_);
    // Lines can come from worker threads, hence the lock. The view is copied into a string because
    // it need not outlive the call.
    o.logf = [this](std::string_view line) {
      std::lock_guard lock(notify_log_mu_);
      notify_log_.emplace_back(line);
    };
    o.base_backoff = 1ms;
    o.workers = workers;
    d_ = NewDispatcher(std::move(o));
    return *d_;
  }

  // A channel_id of 0 selects all channels. The store returns the newest record first, so the list
  // is reversed to let tests index it in the order things happened.
  std::vector<model::Delivery> deliveries(int64_t channel_id = 0) {
    store::DeliveryQuery q;
    q.channel_id = channel_id;
    q.limit = 1000;
    quillfern::Result<std::vector<model::Delivery>> got = store::Channels(*store_).Deliveries(q);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<model::Delivery> out = got ? *got : std::vector<model::Delivery>{};
    std::reverse(out.begin(), out.end());  // oldest first
    return out;
  }
  // Waits until the delivery log holds n records.
  std::vector<model::Delivery> waitDeliveries(size_t n) {
    // Polls for about ten seconds at least before giving up. A timeout is not reported here: the
    // caller gets whatever is there and has to check the size itself.
    for (int i = 0; i < 10'000; ++i) {
      if (count("SELECT COUNT(*) FROM notification_log") >= static_cast<int64_t>(n)) break;
      std::this_thread::sleep_for(1ms);
    }
    return deliveries();
  }

  // A missing channel fails the expectation and yields an empty one, so the caller's comparisons
  // fail instead of dereferencing nothing.
  model::Channel channel(int64_t id) {
    quillfern::Result<std::optional<model::Channel>> ch = store::Channels(*store_).GetChannel(id);
    EXPECT_TRUE(ch && *ch);
    return ch && *ch ? **ch : model::Channel{};
  }
  // The channel once its last status reads status: the recorder logs an attempt first and
  // sets the channel's result in a write of its own after it.
  model::Channel channelWhen(int64_t id, std::string_view status) {
    model::Channel ch = channel(id);
    for (int i = 0; i < 10'000 && ch.last_status != status; ++i) {
      std::this_thread::sleep_for(1ms);
      ch = channel(id);
    }
    return ch;
  }

  static model::Route route(std::string kind, std::string value) {
    model::Route r;
    r.kind = std::move(kind);
    r.value = std::move(value);
    return r;
  }

  // Messages differ only in severity and host. The fixed 94.2, 90, instance 11 and episode 5
  // reappear in the expected texts and log records.
  static Message problem(std::string severity, std::string host) {
    Message m;
    m.kind = "problem";
    m.severity = std::move(severity);
    m.hostname = std::move(host);
    m.rule_name = "Filesystem usage";
    m.entity_label = "/var";
    m.value = 94.2;
    m.threshold = 90;
    m.instance_id = 11;
    m.episode_id = 5;
    m.at = 1'787'000'000'000;
    return m;
  }

  static boost::json::object json(const std::string& body) {
    return boost::json::parse(body).as_object();
  }

  std::unique_ptr<secret::Box> box_;
  std::unique_ptr<Receiver> rx_;
  std::atomic<int> status_{204};
  // The log and its mutex are declared after this member and would be destroyed before it; the
  // reset in TearDown is what keeps a running dispatcher from logging into them.
  std::unique_ptr<Dispatcher> d_;
  std::mutex notify_log_mu_;
  std::vector<std::string> notify_log_;  // guarded by notify_log_mu_; the dispatcher's lines
};

// Four channels split the cases for a warning on web-01: "all" wants it, "critical-only" has too
// high a floor, "tagged" matches by tag, and "db-hosts" does not match the host. Only the two that
// want it may get a dropped record.
TEST_F(DeliveryTest, QuietHoursDropsAreRecordedForTheChannelsThatWantTheMessage) {
  receive();
  // The tag comes from this host row, not from the message. It is stored as "prod" and routed as
  // "PROD", so the match has to ignore case.
  exec("INSERT INTO host (hostname, api_key, tags, created_at) VALUES ('web-01', 'k', 'prod', 1)");
  const int64_t all = webhook("all");
  const int64_t critical_only = webhook("critical-only", "critical");
  const int64_t tagged = webhook("tagged", "warning", {route("tag", "PROD")});
  const int64_t other_hosts = webhook("db-hosts", "warning", {route("host", "db-*")});
  // Quiet hours around the present minute, in a zone of their own.
  const auto now = std::chrono::system_clock::now();
  // Subtracting the start of the day leaves the UTC time of day in whole minutes. The window may
  // cross midnight: at 23:30 it runs from 22:30 to 00:30.
  const auto hhmm = [](std::chrono::system_clock::time_point t) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::minutes>(t - day));
    return fmt::format("{:02}:{:02}", clock.hours().count(), clock.minutes().count());
  };
  setting("quiet_hours_enabled", "1");
  setting("quiet_hours_start", hhmm(now - 1h));
  setting("quiet_hours_end", hhmm(now + 1h));
  setting("timezone", "UTC");

  // False means that no channel took the message. The log is read without waiting, so the drops
  // must already be recorded when Dispatch returns.
  EXPECT_FALSE(dispatcher().Dispatch(problem("warning", "web-01")));
  std::vector<model::Delivery> got = deliveries();
  ASSERT_EQ(got.size(), 2u);
  const std::string held =
      "held by quiet hours until " + hhmm(now + 1h) + "; critical alerts are never held";
  for (const model::Delivery& d : got) {
    EXPECT_EQ(d.status, "dropped");
    // Attempt 0 and the absent response code say that nothing was sent. The episode is left out as
    // well, although the message carries 5.
    EXPECT_EQ(d.attempt, 0);
    EXPECT_EQ(d.error, held);
    EXPECT_EQ(d.kind, "problem");
    EXPECT_EQ(d.instance_id, 11);
    EXPECT_EQ(d.episode_id, std::nullopt);
    EXPECT_EQ(d.response_code, std::nullopt);
  }
  EXPECT_EQ(got[0].channel_id, all);
  EXPECT_EQ(got[1].channel_id, tagged);
  EXPECT_EQ(channel(all).last_status, "dropped");
  EXPECT_EQ(channel(all).last_error, held);
  // A channel that did not want the message keeps an empty status, so its page shows no drop.
  EXPECT_EQ(channel(critical_only).last_status, "");
  EXPECT_EQ(channel(other_hosts).last_status, "");

  // A critical problem is never held: both channels it reaches deliver it at once.
  EXPECT_TRUE(d_->Dispatch(problem("critical", "web-01")));
  // Two drops plus three sends make five records: the critical problem reaches "all",
  // "critical-only" and "tagged". Closing before the count ensures that no send is still under
  // way.
  got = waitDeliveries(5);
  EXPECT_EQ(got.size(), 5u);
  d_->Close();
  EXPECT_EQ(rx_->Count(), 3u);
}

TEST_F(DeliveryTest, WarningsOnTwoHostsLeaveAsOneDigestAfterTheWindow) {
  receive();
  const int64_t id = webhook("ops");
  setting("grouping_window_seconds", "1");
  Dispatcher& d = dispatcher();
  // Taken before the first dispatch, so the measured time includes the whole window and cannot
  // fall short of it.
  const auto started = std::chrono::steady_clock::now();
  // web-02 goes in first, yet the digest lists web-01 first and takes its hostname from it: the
  // order in the text does not depend on arrival.
  ASSERT_TRUE(d.Dispatch(problem("warning", "web-02")));
  ASSERT_TRUE(d.Dispatch(problem("warning", "web-01")));
  EXPECT_EQ(rx_->Count(), 0u);  // held for the window
  ASSERT_TRUE(rx_->WaitFor(1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  const std::vector<model::Delivery> got = waitDeliveries(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "sent");
  EXPECT_EQ(got[0].channel_id, id);
  EXPECT_EQ(got[0].episode_id, std::nullopt);  // a digest carries no episode
  const testing::Received req = rx_->Requests().at(0);
  const boost::json::object body = json(req.body);
  EXPECT_EQ(body.at("subject").as_string(), "[WARNING] 2 alerts on 2 hosts");
  EXPECT_EQ(body.at("hostname").as_string(), "web-01");
  EXPECT_EQ(body.at("body").as_string(),
            "2 alerts fired together on 2 hosts.\n\n"
            "  [WARNING] web-01 /var \u2014 Filesystem usage (94.2 vs 90)\n"
            "  [WARNING] web-02 /var \u2014 Filesystem usage (94.2 vs 90)\n");
  EXPECT_EQ(req.header.Get("Authorization"), "tok-ops");  // the sealed secret, opened
  d_->Close();
  // Still one request after Close, so the digest was not flushed a second time.
  EXPECT_EQ(rx_->Count(), 1u);
}

TEST_F(DeliveryTest, RetriesThenFailsAndTheLastStatusFollowsFinalAttemptsOnly) {
  receive();
  const int64_t id = webhook("ops");
  Dispatcher& d = dispatcher();

  status_ = 204;
  ASSERT_TRUE(d.Dispatch(problem("critical", "web-01")));
  waitDeliveries(1);
  // Waiting for the log record alone would not be enough, because the channel's status is written
  // after it.
  model::Channel ch = channelWhen(id, "sent");
  EXPECT_EQ(ch.last_status, "sent");
  EXPECT_EQ(ch.last_error, "");
  EXPECT_EQ(ch.last_sent_at, clock_.NowMS());

  status_ = 503;
  // Moves the clock so that the earlier success and the coming failure have different times;
  // otherwise the check that last_sent_at is kept could not tell them apart.
  clock_.Advance(1min);
  ASSERT_TRUE(d.Dispatch(problem("critical", "web-01")));
  std::vector<model::Delivery> got = waitDeliveries(5);
  ASSERT_EQ(got.size(), 5u);
  // One success, then four attempts at the second message: three that will be retried and a last
  // one that gives up. Since the success sits at index 0, the attempt number of each later record
  // equals its index.
  const char* want[] = {"sent", "retrying", "retrying", "retrying", "failed"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].status, want[i]) << i;
    EXPECT_EQ(got[i].episode_id, 5);
  }
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].attempt, static_cast<int>(i));
    EXPECT_EQ(got[i].response_code, 503);
    EXPECT_EQ(got[i].error, "it answered 503 Service Unavailable: busy");
  }
  ch = channelWhen(id, "failed");
  EXPECT_EQ(ch.last_status, "failed");
  EXPECT_EQ(ch.last_error, "it answered 503 Service Unavailable: busy");
  EXPECT_EQ(ch.last_sent_at, clock_.NowMS() - 60'000);  // kept from the send before

  // A final client error is not tried again.
  status_ = 404;
  ASSERT_TRUE(d.Dispatch(problem("critical", "web-01")));
  got = waitDeliveries(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5].status, "failed");
  EXPECT_EQ(got[5].attempt, 1);
  EXPECT_EQ(got[5].error, "it answered 404 Not Found: busy");
  d_->Close();
  // One success, four attempts answered 503 and one answered 404 make six requests.
  EXPECT_EQ(rx_->Count(), 6u);
}

TEST_F(DeliveryTest, ChannelTemplatesAndTheDefaultTextWhenOneFailsAtSendTime) {
  receive();
  const int64_t templated = webhook("templated");
  const int64_t oversized = webhook("oversized");
  ChannelStore channels(*store_);
  ASSERT_TRUE(channels.SaveTemplates(templated, "{{.Severity}} on {{.Hostname}}",
                                     "value {{.Value}} ({{.Subject}})"));
  // Renders for the test message, so it is stored, but not for a long reason.
  ASSERT_TRUE(channels.SaveTemplates(oversized, "", "{{.Reason}}{{.Reason}}"));

  Message m = problem("critical", "web-01");
  // The template repeats the reason, so 40,000 bytes become 80,000 and exceed the size limit at
  // send time, although the same template was accepted when saved.
  m.reason = std::string(40'000, 'r');
  ASSERT_TRUE(dispatcher().Dispatch(m));
  ASSERT_TRUE(rx_->WaitFor(2, 10s));
  d_->Close();

  // Render gives the default subject and body to compare with. The two channels may arrive in
  // either order, so each request is told apart by its path.
  const Message rendered = Render(m);
  for (const testing::Received& req : rx_->Requests()) {
    const boost::json::object body = json(req.body);
    if (req.target == "/hook/templated") {
      EXPECT_EQ(body.at("subject").as_string(), "critical on web-01");
      EXPECT_EQ(body.at("body").as_string(), "value 94.2 (" + rendered.subject + ")");
    } else {
      EXPECT_EQ(req.target, "/hook/oversized");
      EXPECT_EQ(body.at("subject").as_string(), rendered.subject);
      EXPECT_EQ(body.at("body").as_string(), rendered.body);
    }
  }
  const std::vector<model::Delivery> got = waitDeliveries(2);
  ASSERT_EQ(got.size(), 2u);
  for (const model::Delivery& d : got) EXPECT_EQ(d.status, "sent");
  std::lock_guard lock(notify_log_mu_);
  // Exactly one line is expected: the fallback is reported for the oversized channel, and the
  // working template logs nothing.
  EXPECT_EQ(notify_log_,
            std::vector<std::string>{
                "notify: channel \"oversized\" template: the body template produced 80000 "
                "bytes, which is more than a notification should be \u2014 sending the "
                "default message"});
}

// The single worker lets a queue build up, and the window of an hour means that only Close can
// release the held warning. Each channel gets ten critical messages and one digest, so two
// channels make 22.
TEST_F(DeliveryTest, CloseDeliversAndRecordsWhatWasQueued) {
  receive();
  webhook("one");
  webhook("two");
  setting("grouping_window_seconds", "3600");
  Dispatcher& d = dispatcher(1);
  constexpr int kCritical = 10;
  for (int i = 0; i < kCritical; ++i) {
    ASSERT_TRUE(d.Dispatch(problem("critical", fmt::format("db-{:02}", i))));
  }
  ASSERT_TRUE(d.Dispatch(problem("warning", "web-01")));  // held in each channel's digest
  d.Close();

  constexpr size_t kWant = 2 * (static_cast<size_t>(kCritical) + 1);
  EXPECT_EQ(rx_->Count(), kWant);
  // Read without polling: Close must return only after the records are written, not merely after
  // the requests have gone out.
  const std::vector<model::Delivery> got = deliveries();
  ASSERT_EQ(got.size(), kWant);
  for (const model::Delivery& r : got) EXPECT_EQ(r.status, "sent") << r.error;
}

}  // namespace
}  // namespace quillfern::notify
