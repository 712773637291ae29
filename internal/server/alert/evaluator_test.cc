/*
 * Checks the alert evaluator against a real store by running ticks and reading back the returned
 * counts, the rows written and the notifications handed over. One fixture builds evaluators
 * without a notifier, for tick length, failures and stopping. The other switches off the shipped
 * rules, creates hosts, rules and samples, then calls RunOnce through tick() and moves its fake
 * clock by hand. Alert state lives in the store, so a tick carries on from what earlier ticks
 * wrote, even under a new evaluator. Tests therefore depend on order: set up rows, advance the
 * clock, write a sample just behind it, then tick.
 */
#include "internal/server/alert/evaluator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/store/alerts.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/lifecycle.h"
#include "internal/server/store/maintenance_windows.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/series.h"
#include "internal/server/store/settings.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::alert {
namespace {

using namespace std::chrono_literals;

// The evaluator's own clock stands still at 2023-11-14.
const FakeClock& fixedClock() {
  // Allocated once and never freed, because evaluators keep a reference to their clock and need it
  // to outlive them.
  static const FakeClock* c = new FakeClock();
  return *c;
}

// Keeps what it is handed and answers as told.
class RecordingNotifier : public Notifier {
 public:
  // Records before it answers, so a refused notification still shows up in got. The hook runs
  // inside the evaluator's hand-over, which lets a test spend clock time or request a stop in the
  // middle of a tick.
  bool Send(const Notification& n) override {
    got.push_back(n);
    if (on_send) on_send(n);
    return accept;
  }
  // In hand-over order. A later push may move the elements, so copy one that must survive another
  // tick.
  std::vector<Notification> got;
  // While false, the evaluator takes each notification as not delivered: it isn't counted and its
  // episode isn't marked notified.
  bool accept = true;
  // May be empty, in which case Send skips it.
  std::function<void(const Notification&)> on_send;
};

// For tests that need no notifier. It passes null, which the evaluator treats as a notifier that
// accepts everything.
class EvaluatorTest : public store::testing::StoreTest {
 protected:
  // The log function takes log_mu_ because two tests call Run on a second thread while the
  // fixture's log belongs to the test's thread. Call open() first, since store_ is dereferenced
  // here.
  std::unique_ptr<Evaluator> evaluator(int64_t tick) {
    return NewEvaluator(*store_, &fixedClock(), nullptr, tick, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
};

// A tick of the configuration file beyond a year (eval_tick_seconds=9223372036854775807) made
// the first wait overflow its conversion to nanoseconds.
TEST_F(EvaluatorTest, TickOutsideOneSecondToAYearIsThirty) {
  open();
  // Covers both edges of the accepted range: 1 and kMaxTickSeconds are kept, while 0 and
  // kMaxTickSeconds + 1 fall back to 30 seconds.
  struct {
    int64_t in;
    std::chrono::seconds want;
  } cases[] = {{0, 30s},
               {-5, 30s},
               {1, 1s},
               {45, 45s},
               {kMaxTickSeconds, std::chrono::seconds(kMaxTickSeconds)},
               {kMaxTickSeconds + 1, 30s},
               {std::numeric_limits<int64_t>::max(), 30s}};
  for (const auto& c : cases) EXPECT_EQ(evaluator(c.in)->Tick(), c.want) << c.in;
  // Runs the loop with the largest input, so the first wait is really computed and not just the
  // stored tick length. With the fallback in place that wait is 30 seconds.
  auto e = evaluator(std::numeric_limits<int64_t>::max());
  // Declared after e, so it is destroyed first: the jthread joins before the evaluator it uses
  // goes away.
  std::jthread run([&](std::stop_token st) { e->Run(st); });
  run.request_stop();
}

TEST_F(EvaluatorTest, RunOnceRegistersTheShippedRulesOnANewHost) {
  store::Store& s = open();
  auto e = evaluator(30);
  Result<TickStats> st = e->RunOnce({});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->rules, 11);  // the shipped rules
  // Rules without a host give no work items, so this tick registers nothing.
  EXPECT_EQ(st->instances, 0);
  EXPECT_EQ(st->duration, 0ms);

  // A host that never reported: one instance per host-level shipped rule, each left as it
  // is (the policy "ignore" skips them, the reachability rule never saw a sample).
  ASSERT_TRUE(store::Hosts(s).CreateHost("web-01"));
  st = e->RunOnce({});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->rules, 11);
  // The other three of the eleven rules get no instance from a host that has no series.
  EXPECT_EQ(st->instances, 8);
  EXPECT_EQ(st->created, 8);
  EXPECT_EQ(st->transitions, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance WHERE state = 'ok'"), 8);
  st = e->RunOnce({});
  ASSERT_TRUE(st);
  // The second tick finds the eight rows that the first one registered, so nothing counts as new
  // and the table doesn't grow.
  EXPECT_EQ(st->created, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance"), 8);

  exec("UPDATE alert_rule SET enabled = 0");
  st = e->RunOnce({});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rules, 0);
}

TEST_F(EvaluatorTest, RunOnceFailsWithItsContext) {
  store::Store& s = open();
  auto e = evaluator(30);
  // The enabled rules are the first thing a tick reads, so a closed store fails there and the
  // error carries that step's prefix.
  ASSERT_TRUE(s.Close());
  Result<TickStats> st = e->RunOnce({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("load rules: ")) << st.error().text();
}

TEST_F(EvaluatorTest, RunEvaluatesOneTickAfterTheCallAndLogsFailures) {
  store::Store& s = open();
  // Drives only the waits of Run. RunOnce uses fixedClock(), so the ticks themselves add no time
  // here and the recorded moments show the waits alone.
  FakeClock loop;  // jumps to the end of every wait
  const auto start = loop.Monotonic();
  std::stop_source src;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::duration> at;
  // Captures locals by reference without a lock, which works because Run is called on the test's
  // own thread below.
  auto e = NewEvaluator(s, &fixedClock(), nullptr, 30, [&](std::string_view l) {
    lines.emplace_back(l);
    at.push_back(loop.Monotonic() - start);
    // The stop is requested from inside the third tick's log call. Run finishes that tick and
    // returns before a fourth.
    if (lines.size() == 3) src.request_stop();
  });
  e->SetPeriodicClockForTest(loop);
  // Closed after the evaluator is built, so construction still sees an open store and the failure
  // falls in the ticks.
  ASSERT_TRUE(s.Close());  // every tick fails, and says so
  e->Run(src.get_token());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& l : lines) {
    EXPECT_TRUE(l.starts_with("quillfern-server: alert evaluation failed: load rules: ")) << l;
  }
  // The first entry is 30s and not 0s because Run waits a full interval before its first
  // evaluation. A failed tick neither ends the loop nor shifts the later ones.
  EXPECT_EQ(at, (std::vector<std::chrono::steady_clock::duration>{30s, 60s, 90s}));
}

TEST(LogsTick, TransitionsOrMoreThanHalfTheInterval) {
  // The test is twice the wall time against the interval, strictly greater. For 5 s: 2 × 2500 =
  // 5000 is not above 5000, but 2 × 2501 = 5002 is. A single transition logs the tick even at 0
  // ms.
  struct {
    int64_t transitions;
    std::chrono::milliseconds wall;
    std::chrono::seconds tick;
    bool logs;
  } cases[] = {
      {0, 3ms, 1s, false},  // a quick 1-second tick
      {0, 500ms, 1s, false},
      {0, 501ms, 1s, true},
      {0, 15s, 30s, false},
      {0, 15001ms, 30s, true},
      {1, 0ms, 30s, true},
      // Half of 5 seconds is 2.5 seconds, not 2.
      {0, 2001ms, 5s, false},
      {0, 2500ms, 5s, false},
      {0, 2501ms, 5s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogsTick(c.transitions, c.wall, c.tick), c.logs)
        << c.transitions << " " << c.wall.count() << "ms " << c.tick.count() << "s";
  }
}

TEST_F(EvaluatorTest, StopEndsTheWaitBetweenTicks) {
  open();
  // Drops whatever opening the store may have logged, so the check at the end speaks for the
  // evaluator alone.
  clearLog();
  // An hour's interval: the join below comes back promptly only if the stop request interrupts the
  // wait.
  auto e = evaluator(3600);
  std::jthread run([&](std::stop_token st) { e->Run(st); });
  run.request_stop();
  // Joined explicitly so that the log is read after the loop's thread has ended.
  run.join();
  EXPECT_TRUE(logLines().empty());
}

// ---- Ticks over a real store and time-series store ----

// The fleet of a test: only the rules it makes are enabled; every rule judges one sample
// against its thresholds, without new-instance grace.
class FleetTick : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clock_.SetMS(kNow);
    open();
    exec("UPDATE alert_rule SET enabled = 0");
  }

  // A bucket of 300 s starts at kNow - 250 s.
  static constexpr int64_t kNow = 1'700'000'100'000 + 250'000;

  // Needs one sample out of one to fire and one to recover, so each test can change state with a
  // single sample. A missing threshold means that level is not judged. The scope stays at its
  // default, which matches any host, unless the test narrows it.
  static model::AlertRule quick(std::string name, std::string metric, std::optional<double> warn,
                                std::optional<double> crit) {
    model::AlertRule r;
    r.name = std::move(name);
    r.metric = std::move(metric);
    r.samples = r.violating_samples = r.dealerting_samples = 1;
    r.warn_threshold = warn;
    r.crit_threshold = crit;
    r.new_instance_grace_seconds = 0;
    return r;
  }
  // Returns 0 on failure. It uses EXPECT because GoogleTest's ASSERT macros need a function that
  // returns void.
  int64_t rule(model::AlertRule r) {
    Result<model::AlertRule> made = store::Rules(*store_).CreateRule(std::move(r), 0);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : 0;
  }
  int64_t host(std::string_view name) {
    Result<model::CreatedHost> h = store::Hosts(*store_).CreateHost(name);
    EXPECT_TRUE(h) << h.error().text();
    return h ? h->host.id : 0;
  }
  // One sample of the series (registered on first use).
  void sample(int64_t host_id, std::string_view metric, std::string_view subkey, int64_t ts,
              double v) {
    // Looks the series up by host, metric and subkey, so repeated calls append to one series. The
    // subkey is the mount for a volume and empty for a host metric. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    Result<int64_t> id = store::SeriesRegistry(*store_).SeriesID(host_id, metric, subkey, "");
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(store_->Samples().Write({{*id, ts, v}}));
  }
  // The host last reported at ts.
  void seen(int64_t host_id, int64_t ts) {
    // An upsert: the first call for a host creates its row, and a later one moves last_seen alone.
    exec(fmt::format(
        "INSERT INTO host_current (host_id, last_seen, updated_at) VALUES ({0}, {1}, {1}) "
        "ON CONFLICT (host_id) DO UPDATE SET last_seen = {1}",
        host_id, ts));
  }
  // Shares clock_ and notifier_ with the test, so advancing the clock sets the time of the next
  // tick and got fills up during it. Several evaluators may be built in one test; they meet in the
  // same store.
  std::unique_ptr<Evaluator> evaluator(int64_t tick = 30) {
    return NewEvaluator(*store_, &clock_, notifier_, tick, [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  // For ticks expected to succeed. A failure is reported and zero counts are returned, so tests of
  // a failing tick call RunOnce themselves.
  TickStats tick(Evaluator& e) {
    Result<TickStats> st = e.RunOnce({});
    EXPECT_TRUE(st) << st.error().text();
    return st ? *st : TickStats{};
  }
  // "state|last_value" of the rule's instance on the entity, or "none".
  std::string instance(int64_t rule_id, std::string_view entity_id) {
    sqlite::Conn c = side();
    // SQLite writes a REAL as text with a decimal point, hence "95.0" for a sample of 95. An
    // instance that has had no value reads "-", as in "ok|-".
    Result<std::string> r = c.QueryValue<std::string>(
        fmt::format("SELECT state || '|' || COALESCE(last_value, '-') FROM alert_instance "
                    "WHERE rule_id = {} AND entity_id = '{}'",
                    rule_id, entity_id));
    // A failed query gives "none" as well as a missing row.
    return r ? *r : "none";
  }
  // Joins the first column of each row with "; ". Queries glue their columns together with ||,
  // which yields NULL as soon as one part is NULL, so nullable columns need COALESCE.
  std::string texts(std::string_view sql) {
    sqlite::Conn c = side();
    std::string out;
    Result<sqlite::Stmt> q = c.Prepare(sql);
    EXPECT_TRUE(q) << q.error().text();
    while (q && *q->Step()) {
      if (!out.empty()) out += "; ";
      out += q->Text(0);
    }
    return out;
  }

  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

TEST_F(FleetTick, AProblemGoesOutOnceWithItsNewEpisodeAndTheRecoveryAfterIt) {
  const int64_t h = host("web-01");
  const int64_t r = rule(quick("CPU usage high", "cpu.usage_pct", std::nullopt, 90));
  auto e = evaluator();
  seen(h, kNow - 5000);
  sample(h, "cpu.usage_pct", "", kNow - 5000, 95);
  TickStats st = tick(*e);
  EXPECT_EQ(st.instances, 1);
  // One tick is enough to register the instance and to decide it, so created and transitions are
  // both 1 here.
  EXPECT_EQ(st.created, 1);
  EXPECT_EQ(st.transitions, 1);
  EXPECT_EQ(st.notifications, 1);
  ASSERT_EQ(notifier_->got.size(), 1u);
  // A copy, because the recovery pushed into got further down may move the element.
  const Notification n = notifier_->got[0];
  EXPECT_EQ(n.kind, "problem");
  EXPECT_EQ(n.hostname, "web-01");
  EXPECT_EQ(n.entity_label, "web-01");
  EXPECT_EQ(n.state, "critical");
  EXPECT_EQ(n.prev_state, "ok");
  EXPECT_EQ(n.value, 95);
  // The value 95 is judged against the critical level of 90, the sole threshold of this rule.
  EXPECT_EQ(n.threshold, 90);
  EXPECT_EQ(n.reason, "1/1 violating (need 1): [crit]");
  EXPECT_EQ(n.at, kNow);
  ASSERT_TRUE(n.episode_id);
  // Notified and its count are written after the hand-over, once the notifier has accepted, and
  // not in the tick's main transaction.
  EXPECT_EQ(texts(fmt::format("SELECT notified || ',' || notify_count || ',' || last_notified_at "
                              "|| ',' || worst_state FROM alert_episode WHERE id = {}",
                              *n.episode_id)),
            fmt::format("1,1,{},critical", kNow));
  EXPECT_EQ(
      texts("SELECT kind || ',' || from_state || ',' || to_state || ',' || episode_id || "
            "',' || detail FROM alert_event"),
      fmt::format("state_change,ok,critical,{},1/1 violating (need 1): [crit]", *n.episode_id));
  // The open-alert count is refreshed within the same tick that changed the alert, so it already
  // shows 1.
  EXPECT_EQ(count(fmt::format("SELECT open_crit FROM host_current WHERE host_id = {}", h)), 1);

  // Still firing: no transition, and the rule does not re-notify; a higher value raises the
  // episode's peak.
  clock_.Advance(30s);
  // The tick is at kNow + 30 s, so this sample is 5 seconds old. Samples must follow the clock or
  // the tick would see the old one again.
  sample(h, "cpu.usage_pct", "", kNow + 25'000, 97);
  st = tick(*e);
  EXPECT_EQ(st.transitions, 0);
  EXPECT_EQ(st.notifications, 0);
  EXPECT_EQ(notifier_->got.size(), 1u);
  EXPECT_EQ(count("SELECT worst_value FROM alert_episode"), 97);

  clock_.Advance(30s);
  sample(h, "cpu.usage_pct", "", kNow + 55'000, 10);
  st = tick(*e);
  EXPECT_EQ(st.transitions, 1);
  ASSERT_EQ(notifier_->got.size(), 2u);
  EXPECT_EQ(notifier_->got[1].kind, "recovery");
  // The recovery names the episode that the problem opened, even though the same tick clears the
  // instance's link to it, as the last check shows.
  EXPECT_EQ(notifier_->got[1].episode_id, n.episode_id);
  EXPECT_EQ(texts("SELECT resolution FROM alert_episode"), "recovered");
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "ok|10.0");
  EXPECT_EQ(count(fmt::format("SELECT open_crit FROM host_current WHERE host_id = {}", h)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance WHERE current_episode_id IS NOT NULL"), 0);
}

TEST_F(FleetTick, AHostScopedRuleBeatsAGlobalOneWithoutAConflict) {
  const int64_t web = host("web-01");
  const int64_t db = host("db-01");
  const int64_t global = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  model::AlertRule scoped = quick("CPU of web-01", "cpu.usage_pct", 99, std::nullopt);
  scoped.scope_kind = "host";
  // A host scope takes the host's name, as here, or its id in decimal, as other tests pass it.
  scoped.scope_value = "web-01";
  const int64_t mine = rule(scoped);
  auto e = evaluator();
  // Two instances for two hosts, not three: on web-01 the scoped rule replaces the global one
  // instead of adding to it. Items are sorted by host id, so web-01's instance is created first.
  EXPECT_EQ(tick(*e).instances, 2);
  EXPECT_EQ(texts("SELECT rule_id || ' ' || entity_id FROM alert_instance ORDER BY id"),
            fmt::format("{} h:{}; {} h:{}", mine, web, global, db));
  EXPECT_FALSE(logged("alert config warning"));
}

TEST_F(FleetTick, EqualRulesAreWarnedOnceWhileTheConflictLasts) {
  host("web-01");
  const int64_t a = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  const int64_t b = rule(quick("CPU again", "cpu.usage_pct", 70, 90));
  // The text must match exactly. Host 1 is web-01, the first host of a new store, and the rule
  // created first has the lower id and wins.
  const std::string warning = fmt::format(
      "quillfern-server: alert config warning: rules {} (CPU) and {} (CPU again) both match "
      "cpu.usage_pct on host 1 with equal specificity; using the lower id",
      a, b);
  auto e = evaluator();
  const auto warnings = [&] {
    int n = 0;
    for (const std::string& l : logLines()) n += l == warning ? 1 : 0;
    return n;
  };
  tick(*e);
  EXPECT_EQ(warnings(), 1) << fmt::format("{}", fmt::join(logLines(), "\n"));
  EXPECT_EQ(texts("SELECT rule_id FROM alert_instance"), std::to_string(a));
  // The conflict is still there but its text is remembered, so the count stays at 1.
  tick(*e);
  EXPECT_EQ(warnings(), 1);

  // With one rule disabled the conflict disappears and its text is forgotten. Enabling the rule
  // again makes it a new conflict, and the second warning brings the count to 2.
  ASSERT_TRUE(store::Rules(*store_).SetRuleEnabled(b, false));
  tick(*e);
  ASSERT_TRUE(store::Rules(*store_).SetRuleEnabled(b, true));
  tick(*e);
  EXPECT_EQ(warnings(), 2);
}

// The rule an entity was first offered to may be replaced, and freed, before a third rule of the
// metric is weighed against the kept one: the entity's key must not point into either.
TEST_F(FleetTick, ThreeRulesOnOneEntityKeepTheMostSpecific) {
  const int64_t web = host("web-01");
  const int64_t first = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  model::RuleOverride o;
  o.rule_id = first;
  o.warn_threshold = 70;
  ASSERT_TRUE(store::Rules(*store_).CreateOverride(o));  // the first rule gets a copy of its own
  model::AlertRule scoped = quick("CPU of web-01", "cpu.usage_pct", 99, std::nullopt);
  scoped.scope_kind = "host";
  scoped.scope_value = "web-01";
  const int64_t mine = rule(scoped);
  rule(quick("CPU again", "cpu.usage_pct", 70, 90));
  auto e = evaluator();
  // Calls buildWork directly, so the chosen rule can be seen without a tick. Both vectors must
  // stay alive while w is used, because the items point into hosts.
  Result<std::vector<model::AlertRule>> rules = store::Rules(*store_).ListEnabledRules();
  ASSERT_TRUE(rules);
  Result<std::vector<model::Host>> hosts =
      store::Hosts(*store_).ListHostsFiltered(store::HostQuery{}, kNow);
  ASSERT_TRUE(hosts);
  Result<Work> w = e->buildWork(*rules, *hosts);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ(w->items.size(), 1u);
  EXPECT_EQ(w->items[0].rule->id, mine);
  EXPECT_EQ(w->items[0].host->id, web);
  // The two unscoped rules are equally specific, but the scoped rule has already replaced the
  // first when the third is weighed, so no tie arises.
  EXPECT_TRUE(w->conflicts.empty());
}

TEST_F(FleetTick, AHostWithMonitoringOffKeepsItsInstancesAsTheyAre) {
  const int64_t h = host("web-01");
  const int64_t other = host("db-01");
  const int64_t r = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  sample(h, "cpu.usage_pct", "", kNow - 1000, 95);
  auto e = evaluator();
  tick(*e);
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "critical|95.0");

  ASSERT_TRUE(store::Hosts(*store_).SetMonitoringEnabled(h, false));
  clock_.Advance(30s);
  // A value that would end the alert if the host were still evaluated; the instance must stay
  // critical all the same.
  sample(h, "cpu.usage_pct", "", kNow + 29'000, 10);
  const TickStats st = tick(*e);
  EXPECT_EQ(st.instances, 1);  // db-01 only
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "critical|95.0");
  // The evaluation time stays at the first tick, which shows that the row was left alone and not
  // decided again with the same result. The row of db-01 moves on by 30 seconds.
  EXPECT_EQ(count(fmt::format("SELECT last_eval_at FROM alert_instance WHERE host_id = {}", h)),
            kNow);
  EXPECT_EQ(count(fmt::format("SELECT last_eval_at FROM alert_instance WHERE host_id = {}", other)),
            kNow + 30'000);
}

// Rules on one metric that reduce it in different ways, each scoped to its own host with the
// same samples: every host is judged on its own rule's reduction.
TEST_F(FleetTick, EachRuleIsJudgedOnItsOwnReduction) {
  struct {
    const char* aggregation;
    int64_t window_seconds;
    const char* want;
  } cases[] = {
      {"avg", 0, "ok|20.0"},    // the newest raw sample
      {"max", 300, "ok|50.0"},  // the last 300-second bucket, by aggregation
      {"min", 300, "ok|10.0"}, {"avg", 300, "ok|30.0"},
      {"max", 0, "ok|20.0"},  // a raw read takes the newest value whatever the aggregation
  };
  std::vector<std::pair<int64_t, int64_t>> made;  // rule, host
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int64_t h = host(fmt::format("host-{}", i));
    // The threshold of 99 lies above every sample, so each instance stays ok and the stored value
    // alone tells which reduction was used.
    model::AlertRule r = quick(fmt::format("rule {}", i), "cpu.usage_pct", 99, std::nullopt);
    r.aggregation = cases[i].aggregation;
    r.window_seconds = cases[i].window_seconds;
    // Scoping by the host's own id keeps the five rules on one metric from competing for the same
    // host.
    r.scope_kind = "host";
    r.scope_value = std::to_string(h);
    made.emplace_back(rule(r), h);
    // With a 300-second reporting interval the newest sample, 100 seconds old, doesn't count as
    // missing data.
    exec(fmt::format("UPDATE host SET interval_seconds = 300 WHERE id = {}", h));
    // One bucket of 300 s holds 10, 50 and 40; the newest raw sample is 20.
    for (auto [ago, v] : {std::pair<int64_t, double>{240, 10}, {200, 50}, {150, 40}, {100, 20}}) {
      // The bucket began 250 seconds before kNow, so the samples lie 10, 50, 100 and 150 seconds
      // into it. All four count towards the average: (10 + 50 + 40 + 20) / 4 = 30.
      sample(h, "cpu.usage_pct", "", kNow - ago * 1000, v);
    }
  }
  auto e = evaluator();
  tick(*e);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(instance(made[i].first, fmt::format("h:{}", made[i].second)), cases[i].want)
        << cases[i].aggregation << " " << cases[i].window_seconds;
  }
}

TEST_F(FleetTick, ARawReadReachesBackFiveMinutesOrTwoTicks) {
  const int64_t h = host("web-01");
  exec("UPDATE host SET interval_seconds = 200");  // so that 350 s is no gap in the data
  const int64_t r = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  // The reach is the larger of 300 seconds and two ticks. A 30-second tick gives max(300, 60) =
  // 300, which misses this sample; a 200-second tick gives max(300, 400) = 400, which includes it.
  sample(h, "cpu.usage_pct", "", kNow - 350'000, 95);
  auto e = evaluator(30);
  tick(*e);
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "ok|-");  // older than 300 s: no sample
  auto slow = evaluator(200);                              // two ticks: 400 s
  // The same clock time and the same stored instance as before; only the tick length differs, so
  // the longer reach alone turns it critical.
  tick(*slow);
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "critical|95.0");
}

TEST_F(FleetTick, SizeScalingUsesTheVolumesSize) {
  const int64_t h = host("web-01");
  model::AlertRule fs = quick("Filesystem", "fs.used_pct", 80, 90);
  fs.size_scaling_enabled = true;
  const int64_t r = rule(fs);
  // On 5 GB the thresholds become about 73.6 and 86.8; a mount of unknown size keeps them.
  exec(fmt::format(
      "INSERT INTO volume_current (host_id, mount, device, size_bytes, last_seen) VALUES "
      "({0}, '/small', 'sda1', 5368709120, 1), ({0}, '/unknown', 'sda2', 0, 1)",
      h));
  sample(h, "fs.used_pct", "/small", kNow - 1000, 88);
  sample(h, "fs.used_pct", "/unknown", kNow - 1000, 88);
  auto e = evaluator();
  tick(*e);
  // The same value gives two states: 88 is above the scaled critical level of 86.8 but below the
  // unscaled 90, where it passes only the warning level of 80.
  EXPECT_EQ(instance(r, fmt::format("v:{}:/small", h)), "critical|88.0");
  EXPECT_EQ(instance(r, fmt::format("v:{}:/unknown", h)), "warning|88.0");
  ASSERT_EQ(notifier_->got.size(), 2u);
  // Items are ordered by subkey within a rule, so /small is handed over before /unknown.
  EXPECT_EQ(notifier_->got[0].entity_label, "/small on web-01");
  ASSERT_TRUE(notifier_->got[0].threshold);
  EXPECT_NEAR(*notifier_->got[0].threshold, 86.8, 0.01);
  EXPECT_EQ(notifier_->got[1].threshold, 80);
}

TEST_F(FleetTick, ASuppressDetectWindowHoldsAFiringInstanceInOk) {
  const int64_t h = host("web-01");
  const int64_t r = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  sample(h, "cpu.usage_pct", "", kNow - 1000, 95);
  auto e = evaluator();
  tick(*e);
  ASSERT_EQ(instance(r, fmt::format("h:{}", h)), "critical|95.0");

  // Names no host and so takes in web-01. It starts at kNow, which means the next tick, 30 seconds
  // later, falls inside it.
  model::MaintenanceWindow w;
  w.name = "patching";
  w.mode = "suppress_detect";
  w.starts_at = kNow;
  w.ends_at = kNow + 3'600'000;
  ASSERT_TRUE(store::MaintenanceWindows(*store_).CreateMaintenanceWindow(w));
  clock_.Advance(30s);
  sample(h, "cpu.usage_pct", "", kNow + 29'000, 96);
  const TickStats st = tick(*e);
  // The sample of 96 still violates, yet the instance goes from critical to ok and its episode
  // ends. That counts as a transition, and the instance still records 96 as its last value.
  EXPECT_EQ(st.transitions, 1);
  EXPECT_EQ(st.notifications, 0);  // the recovery is held by the window too
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "ok|96.0");
  EXPECT_EQ(texts("SELECT resolution FROM alert_episode"), "recovered");
  EXPECT_EQ(texts("SELECT detail FROM alert_event ORDER BY id DESC LIMIT 1"),
            "held in ok: maintenance window in suppress_detect mode");
  EXPECT_EQ(count("SELECT suppressed_by_maintenance FROM alert_instance"), 1);
}

TEST_F(FleetTick, EveryParentDownMakesAHostUnreachable) {
  const int64_t router = host("router");
  const int64_t web = host("web-01");
  // Uses the shipped reachability rule, which SetUp had disabled with the others.
  exec("UPDATE alert_rule SET enabled = 1 WHERE metric = 'host.reachable'");
  model::AlertRule cpu = quick("CPU", "cpu.usage_pct", 80, 90);
  const int64_t c = rule(cpu);
  ASSERT_TRUE(store::Alerts(*store_).SetHostParents(web, {router}));
  // Both last reported 100 s ago: past the reachability limit (75 s) and down (90 s).
  seen(router, kNow - 100'000);
  seen(web, kNow - 100'000);
  sample(web, "cpu.usage_pct", "", kNow - 100'000, 95);
  auto e = evaluator();
  tick(*e);
  // Both hosts are silent for the same time. The router has no parent and gets no_data; web-01 has
  // its one parent down, so it becomes unreachable and is marked as suppressed.
  EXPECT_EQ(texts("SELECT e.entity_id || ' ' || e.state || ' ' || e.suppressed_by_dependency "
                  "FROM alert_instance e JOIN alert_rule r ON r.id = e.rule_id "
                  "WHERE r.metric = 'host.reachable' ORDER BY e.host_id"),
            fmt::format("h:{} no_data 0; h:{} unreachable 1", router, web));
  EXPECT_EQ(
      texts(fmt::format(
          "SELECT detail FROM alert_event WHERE to_state = 'unreachable' AND host_id = {}", web)),
      "no sample for 100s; every parent is down, so this is unreachable rather than down");
  // The host's other instance is suppressed by dependency, and so nothing of web-01 goes out.
  EXPECT_EQ(texts(fmt::format("SELECT suppressed_by_dependency FROM alert_instance "
                              "WHERE rule_id = {} AND host_id = {}",
                              c, web)),
            "1");
  // Whatever went out must belong to the router, the cause; alerts of the host behind it would
  // only repeat the same outage.
  for (const Notification& n : notifier_->got) EXPECT_EQ(n.host_id, router) << n.entity_label;
}

TEST_F(FleetTick, AFailedWriteSendsNothingAndTheNextTickRepeatsIt) {
  const int64_t h = host("web-01");
  const int64_t r = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  sample(h, "cpu.usage_pct", "", kNow - 1000, 95);
  // Makes the event insert abort, which fails the tick's transaction after the decisions are made
  // but before anything is handed over.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON alert_event BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto e = evaluator();
  Result<TickStats> failed = e->RunOnce({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "persist tick: append state_change event: no");
  EXPECT_TRUE(notifier_->got.empty());
  // Registering instances is a write of its own, earlier in the tick, so the row survives while
  // the episode and the new state are rolled back.
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "ok|-");  // registered, nothing decided
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_episode"), 0);

  exec("DROP TRIGGER refuse");
  const TickStats st = tick(*e);
  // The instance exists from the failed tick, so none is created. Its state is still ok, so the
  // same transition is decided again and this time sent.
  EXPECT_EQ(st.created, 0);
  EXPECT_EQ(st.transitions, 1);
  EXPECT_EQ(st.notifications, 1);
  ASSERT_EQ(notifier_->got.size(), 1u);
  EXPECT_EQ(notifier_->got[0].kind, "problem");
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "critical|95.0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_episode WHERE notified = 1"), 1);
}

TEST_F(FleetTick, NewInstancesWhoseRegistrationFailedSitTheTickOut) {
  const int64_t web = host("web-01");
  const int64_t r = rule(quick("CPU", "cpu.usage_pct", 80, 90));
  sample(web, "cpu.usage_pct", "", kNow - 1000, 95);
  auto e = evaluator();
  // Registers web-01 before the trigger exists, which leaves db-01 as the one instance that cannot
  // be created.
  tick(*e);
  const int64_t db = host("db-01");
  sample(db, "cpu.usage_pct", "", kNow - 1000, 95);
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON alert_instance BEGIN SELECT RAISE(ABORT, 'no'); "
      "END");
  clearLog();
  notifier_->got.clear();
  TickStats st = tick(*e);
  // The tick goes on without db-01: its violating sample leads to no event and no notification
  // until a later tick can register it.
  EXPECT_EQ(st.instances, 1);  // web-01 only
  EXPECT_EQ(st.created, 0);
  EXPECT_EQ(st.transitions, 0);
  EXPECT_TRUE(notifier_->got.empty());
  EXPECT_TRUE(
      logged("quillfern-server: could not register 1 newly discovered instance(s): "
             "create instance h:2: no"))
      << fmt::format("{}", fmt::join(logLines(), "\n"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_event"), 1);  // web-01's of the first tick

  exec("DROP TRIGGER refuse");
  st = tick(*e);
  EXPECT_EQ(st.created, 1);
  // Once registered, db-01 is decided in that same tick from the sample that was waiting.
  EXPECT_EQ(instance(r, fmt::format("h:{}", db)), "critical|95.0");
}

TEST_F(FleetTick, AClosedInstanceStillFiringReopensWhenItsGuardEnds) {
  const int64_t h = host("web-01");
  const int64_t r = rule(quick("CPU", "cpu.usage_pct", std::nullopt, 90));
  sample(h, "cpu.usage_pct", "", kNow - 1000, 95);
  auto e = evaluator();
  tick(*e);
  const int64_t id = count("SELECT id FROM alert_instance");
  store::CloseOptions close;
  close.by = "otto";
  close.reason_code = "expected";
  close.comment = "vendor is on it";
  // Counted from the close at kNow: the tick at 30 seconds is inside the guard, the one at 70
  // seconds past it.
  close.guard_seconds = 60;
  ASSERT_TRUE(store::Lifecycle(*store_).CloseAlert(id, close));
  notifier_->got.clear();

  clock_.Advance(30s);  // inside the guard: muted, no episode
  sample(h, "cpu.usage_pct", "", kNow + 29'000, 96);
  TickStats st = tick(*e);
  EXPECT_EQ(st.transitions, 0);
  EXPECT_TRUE(notifier_->got.empty());

  clock_.Advance(40s);
  sample(h, "cpu.usage_pct", "", kNow + 69'000, 97);
  st = tick(*e);
  // Re-opening counts as a transition although the state was critical before and after.
  EXPECT_EQ(st.transitions, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_episode"), 2);
  const int64_t episode = count("SELECT MAX(id) FROM alert_episode");
  // The event has no from_state, hence the COALESCE to "-". The actor filter leaves out the close,
  // which was made by a person.
  EXPECT_EQ(texts("SELECT kind || ',' || COALESCE(from_state, '-') || ',' || episode_id || ',' || "
                  "detail FROM alert_event WHERE actor = 'system' ORDER BY id DESC LIMIT 1"),
            fmt::format("reopen,-,{},still firing: 1/1 at crit or worse; re-open guard expired "
                        "while still firing",
                        episode));
  // The instance now points to the second episode, and the notification must name that one and not
  // the episode the close ended.
  EXPECT_EQ(count("SELECT current_episode_id FROM alert_instance"), episode);
  EXPECT_EQ(count("SELECT closed_at IS NULL FROM alert_instance"), 1);
  ASSERT_EQ(notifier_->got.size(), 1u);
  EXPECT_EQ(notifier_->got[0].kind, "problem");
  EXPECT_EQ(notifier_->got[0].episode_id, episode);
  EXPECT_EQ(instance(r, fmt::format("h:{}", h)), "critical|97.0");
}

// A close ends the episode and a reopen by hand leaves it ended, so the firing instance names
// an ended episode. Its problem was notified once: a rule that does not re-notify stays quiet,
// and one that does waits out its interval from that notification, not one send per tick; its
// recovery goes out, while that of an instance still closed stays muted.
TEST_F(FleetTick, AnInstanceReopenedByHandKeepsItsEpisodesNotifications) {
  const int64_t h = host("web-01");
  model::AlertRule every_minute = quick("CPU", "cpu.usage_pct", std::nullopt, 90);
  every_minute.renotify_interval_seconds = 60;
  const int64_t once = rule(quick("Memory", "mem.used_pct", std::nullopt, 90));
  const int64_t renotifies = rule(every_minute);
  const int64_t stays_closed = rule(quick("Swap", "swap.used_pct", std::nullopt, 90));
  // Gives the three metrics the same value at the same time, so the rules differ only in their
  // re-notify interval and in whether they are reopened.
  const auto samples = [&](int64_t ts, double v) {
    for (const char* metric : {"cpu.usage_pct", "mem.used_pct", "swap.used_pct"}) {
      sample(h, metric, "", ts, v);
    }
  };
  samples(kNow - 1000, 95);
  auto e = evaluator();
  tick(*e);
  ASSERT_EQ(notifier_->got.size(), 3u);
  store::Lifecycle life(*store_);
  for (const int64_t r : {once, renotifies, stays_closed}) {
    const int64_t id = count(fmt::format("SELECT id FROM alert_instance WHERE rule_id = {}", r));
    store::CloseOptions close;
    close.by = "otto";
    close.reason_code = "expected";
    ASSERT_TRUE(life.CloseAlert(id, close));
    // Swap is left closed, as the contrast to the two instances that are reopened.
    if (r != stays_closed) {
      ASSERT_TRUE(life.Reopen(id, "otto"));
    }
  }
  notifier_->got.clear();

  for (int64_t i = 1; i <= 3; ++i) {  // 30 s, 60 s and 90 s after the problem went out
    clock_.Advance(30s);
    samples(kNow + i * 30'000 - 1000, 96);
    tick(*e);
  }
  // Only CPU has an interval, counted from the send at kNow. At 30 s it isn't due, at 60 s it is,
  // and at 90 s only 30 s have passed since the last send.
  ASSERT_EQ(notifier_->got.size(), 1u);
  EXPECT_EQ(notifier_->got[0].rule_name, "CPU");
  EXPECT_EQ(notifier_->got[0].at, kNow + 60'000);
  // Three first problems and one repeat for CPU make 4.
  EXPECT_EQ(count("SELECT SUM(notify_count) FROM alert_episode"), 4);

  notifier_->got.clear();
  clock_.Advance(30s);
  samples(kNow + 119'000, 10);
  tick(*e);
  // Two of the three instances report their recovery; Swap, still closed, stays silent.
  ASSERT_EQ(notifier_->got.size(), 2u);
  for (const Notification& n : notifier_->got) {
    EXPECT_EQ(n.kind, "recovery");
    EXPECT_NE(n.rule_name, "Swap");
  }
}

TEST_F(FleetTick, AProblemHeldByQuietHoursIsOfferedAgain) {
  const int64_t h = host("web-01");
  rule(quick("CPU", "cpu.usage_pct", 80, std::nullopt));
  sample(h, "cpu.usage_pct", "", kNow - 1000, 85);
  auto e = evaluator();
  // A notifier that refuses stands in for quiet hours. The evaluator sees just the false answer.
  notifier_->accept = false;
  TickStats st = tick(*e);
  EXPECT_EQ(st.notifications, 0);
  EXPECT_EQ(notifier_->got.size(), 1u);
  EXPECT_EQ(count("SELECT notified FROM alert_episode"), 0);

  clock_.Advance(30s);
  notifier_->accept = true;
  st = tick(*e);
  // The state doesn't change on this tick. The problem goes out because its episode is still not
  // marked as notified.
  EXPECT_EQ(st.transitions, 0);
  EXPECT_EQ(st.notifications, 1);
  ASSERT_EQ(notifier_->got.size(), 2u);
  EXPECT_EQ(notifier_->got[1].kind, "problem");
  EXPECT_EQ(notifier_->got[1].episode_id, notifier_->got[0].episode_id);
  EXPECT_EQ(count("SELECT notified FROM alert_episode"), 1);

  clock_.Advance(30s);
  tick(*e);
  EXPECT_EQ(notifier_->got.size(), 2u);  // notified once: no renotify interval
}

TEST_F(FleetTick, TheGlobalSwitchIsOffOnlyForZero) {
  struct {
    const char* stored;  // nullptr: no row
    size_t sent;
  } cases[] = {{"0", 0}, {"false", 1}, {"", 1}, {nullptr, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored == nullptr ? "no row" : c.stored);
    // Disables the rules of earlier cases, so their hosts give no items, and removes the stored
    // switch, so each case starts from its own setting.
    exec("UPDATE alert_rule SET enabled = 0; DELETE FROM setting");
    if (c.stored != nullptr) {
      ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("notifications_enabled", c.stored));
    }
    notifier_->got.clear();
    // A new host per case gives a new instance, so the tick has a transition to notify about. The
    // counter keeps the names distinct.
    const int64_t h = host(fmt::format("web-{}", ++n));
    model::AlertRule r = quick("CPU", "cpu.usage_pct", 80, 90);
    r.scope_kind = "host";
    r.scope_value = std::to_string(h);
    rule(r);
    sample(h, "cpu.usage_pct", "", kNow - 1000, 95);
    auto e = evaluator();
    const TickStats st = tick(*e);
    EXPECT_EQ(st.transitions, 1);  // states and events are written either way
    EXPECT_EQ(notifier_->got.size(), c.sent);
    EXPECT_EQ(
        count(fmt::format(
            "SELECT COUNT(*) FROM alert_event WHERE kind = 'state_change' AND host_id = {}", h)),
        1);
  }
}

// The log decision of Run on ticks that do work: a firing instance whose rule re-notifies on
// every tick, handed over by a notifier that takes as long as told (on the loop's clock).
TEST_F(FleetTick, RunLogsATickThatTookMoreThanHalfTheInterval) {
  struct {
    int64_t tick_seconds;
    std::chrono::milliseconds cost;
    bool logs;
  } cases[] = {
      {1, 3ms, false},
      {1, 501ms, true},
      {5, 2400ms, false},
      {5, 2600ms, true},
  };
  const int64_t h = host("web-01");
  // The four cases move the loop's clock by less than a minute in total, well within this
  // interval, so one sample serves them all.
  exec("UPDATE host SET interval_seconds = 120");  // the sample stays data for the whole test
  model::AlertRule r = quick("CPU", "cpu.usage_pct", 80, 90);
  // An interval of 0 is always due, so each later tick makes one notification without a
  // transition, and the hook below runs once per tick.
  r.renotify_interval_seconds = 0;
  rule(r);
  sample(h, "cpu.usage_pct", "", kNow - 1000, 95);
  FakeClock loop(FakeClock::FromMS(kNow));  // moves on from case to case
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}s tick, {}ms", c.tick_seconds, c.cost.count()));
    std::stop_source src;
    std::vector<std::string> lines;
    int sends = 0;
    // Advancing the clock during the hand-over makes the tick last that long. The third send
    // requests the stop, so each case runs three ticks. The hook refers to locals of this case and
    // must be set anew before each Run.
    notifier_->on_send = [&](const Notification&) {
      loop.Advance(c.cost);
      if (++sends == 3) src.request_stop();
    };
    // The same clock measures the tick and drives the waits, so the time spent in the hook shows
    // up in both.
    auto e = NewEvaluator(*store_, &loop, notifier_, c.tick_seconds,
                          [&](std::string_view l) { lines.emplace_back(l); });
    e->SetPeriodicClockForTest(loop);
    e->Run(src.get_token());
    // The first tick of the first case opened the episode; the others are steady.
    std::vector<std::string> steady;
    // The tick that opens the episode is logged for its transition whatever it cost, so only lines
    // with 0 transitions say something about the duration.
    for (const std::string& l : lines) {
      if (l.find("(0 transitions") != std::string::npos) steady.push_back(l);
    }
    if (c.logs) {
      ASSERT_FALSE(steady.empty());
      // Twice the cost against the interval: 1002 ms exceeds 1000 and 5200 ms exceeds 5000, so
      // these log, while 6 ms and 4800 ms don't. Durations below a second print in milliseconds,
      // longer ones in seconds.
      EXPECT_EQ(steady.back(),
                fmt::format("quillfern-server: evaluated 1 instances in {} (0 transitions, 1 "
                            "notifications)",
                            c.cost == 501ms ? "501ms" : "2.6s"));
    } else {
      EXPECT_TRUE(steady.empty()) << fmt::format("{}", fmt::join(lines, "\n"));
    }
  }
}

}  // namespace
}  // namespace quillfern::alert
