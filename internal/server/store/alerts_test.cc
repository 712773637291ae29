/*
 * Seeds alert rows with plain SQL, calls the store's Alerts and Rules views on them, and reads the
 * tables back with more SQL. The plain fixture leaves each test to open the store and add its own
 * rows, while the tick fixture prepares two instances with one episode each and wraps a complete
 * tick in a helper. count() hands back the single number a query yields, so the tests also use it
 * to read ids and 0-or-1 truth values. Several tests compare the state before and after a failed
 * call, because the writes under test promise to store everything or nothing.
 */
#include "internal/server/store/alerts.h"

#include <gtest/gtest.h>

#include "internal/server/model/rule.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/rules.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::AlertRule;

// A test calls open() first, then fleet(), then instance(): the instance rows name rule 100 and
// one of the hosts that fleet() inserts.
class AlertsTest : public testing::StoreTest {
 protected:
  // Hosts 1 to 3 with current-state rows, and a rule of id 100.
  void fleet() {
    exec(
        "INSERT INTO host (id, hostname, api_key, created_at) VALUES (1, 'a', 'k1', 1), "
        "(2, 'b', 'k2', 1), (3, 'c', 'k3', 1)");
    // The counters start at 9 and 9, values no refresh in these tests produces, so a row that was
    // left alone (read as 99) can be told from one recounted to zero.
    exec(
        "INSERT INTO host_current (host_id, last_seen, updated_at, open_crit, open_warn) VALUES "
        "(1, 1, 1, 9, 9), (2, 1, 1, 9, 9), (3, 1, 1, 9, 9)");
    exec(
        "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
        "(100, 'r', 'cpu.usage_pct', 1, 1)");
  }
  // Host, entity and state are pasted into the SQL text, so they must not contain a quote. The
  // rule and the entity type are the same for each row, which leaves the entity text alone to keep
  // the identity unique. A closed instance gets closed_at 5, an open one NULL.
  void instance(int64_t host, const char* entity, const char* state, bool closed) {
    exec(
        fmt::format("INSERT INTO alert_instance (rule_id, entity_type, entity_id, host_id, "
                    "discovered_at, state, state_since, last_eval_at, closed_at) VALUES "
                    "(100, 'host', '{}', {}, 1, '{}', 1, 1, {})",
                    entity, host, state, closed ? "5" : "NULL"));
  }
};

// Instance 1 (h:1, critical) of host 1 with an open episode 10; instance 2 (h:2, warning) of
// host 2 with episode 20, already closed by hand.
class TickTest : public AlertsTest {
 protected:
  void SetUp() override {
    AlertsTest::SetUp();
    open();
    fleet();
    // Instance 1 carries a full acknowledgement and close record, so a test can see which columns
    // a clear flag empties and which it keeps. Neither row sets current_episode_id, so a value
    // found there later was written by a tick.
    exec(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
        "state, state_since, last_eval_at, ack_by, ack_at, ack_comment, ack_sticky, closed_at, "
        "closed_by, close_reason_code, close_comment, close_state, reopen_not_before) VALUES "
        "(1, 100, 'host', 'h:1', 1, 1, 'critical', 1, 1, 'otto', 5, 'on it', 0, 6, 'otto', "
        "'fixed', 'rebooted', 'critical', 7), "
        "(2, 100, 'host', 'h:2', 2, 1, 'warning', 1, 1, NULL, NULL, NULL, 1, NULL, NULL, NULL, "
        "NULL, NULL, NULL)");
    exec(
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state) "
        "VALUES (10, 1, 100, 1, 2, 'warning')");
    // This episode ended at 8, before the 50 at which tick() tries to end it again, so an
    // overwritten end would show.
    exec(
        "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state, "
        "resolved_at, resolution, close_reason_code) "
        "VALUES (20, 2, 100, 2, 2, 'warning', 8, 'manual_close', 'expected')");
  }

  // What a tick writes that the tests look for.
  int64_t rows() {
    // Packs four counts into one number, one decimal digit each as long as the last three stay
    // below 10. The seeded rows give 2001: two episodes, no events, no instance in "ok", one ended
    // episode. A tick that succeeds gives 3322. Peaks are not part of the number.
    return count("SELECT COUNT(*) FROM alert_episode") * 1000 +
           count("SELECT COUNT(*) FROM alert_event") * 100 +
           count("SELECT COUNT(*) FROM alert_instance WHERE state = 'ok'") * 10 +
           count("SELECT COUNT(*) FROM alert_episode WHERE resolved_at IS NOT NULL");
  }

  // A tick that opens an episode for instance 2, ends episodes 10 and 20, raises the peak of
  // 10, writes three events (the third of instance third_event_instance) and updates both
  // instances to "ok" with every clear flag on instance 1.
  Status tick(int64_t third_event_instance) {
    model::AlertEventRow e1, e2, e3;
    for (model::AlertEventRow* e : {&e1, &e2, &e3}) {
      e->rule_name = "r";
      e->entity_label = "a";
      e->ts = 50;
      e->kind = "state_change";
      e->actor = "system";
    }
    // The events and updates are locals of this function. The tick's lists hold pointers to them,
    // which works because ApplyTick has returned before they go out of scope.
    e1.instance_id = 1;
    e2.instance_id = 2;
    e3.instance_id = third_event_instance;
    InstanceUpdate u1, u2;
    u1.id = 1;
    u2.id = 2;
    for (InstanceUpdate* u : {&u1, &u2}) {
      u->state = "ok";
      u->previous_state = "warning";
      u->state_since = 50;
      u->last_eval_at = 50;
      u->sample_window = "[1]";
    }
    // The flags are set on instance 1 only, the one with an acknowledgement and a close to lose.
    u1.clear_ack = u1.clear_snooze = u1.clear_close = true;
    TickWrite w;
    NewEpisode opened;
    opened.instance_id = 2;
    opened.rule_id = 100;
    opened.host_id = 2;
    opened.started_at = 50;
    opened.worst_state = "warning";
    // Runs inside ApplyTick once the episode has its id. It captures e2 and u2 by reference, and
    // the tick's lists point at the same objects, so the id lands in rows that are written later
    // in the same transaction. With copies in the lists, both rows would be stored without the
    // episode.
    opened.assign = [&](int64_t id) {
      e2.episode_id = id;
      u2.current_episode_id = id;
    };
    w.new_episodes.push_back(std::move(opened));
    w.close_episodes = {{10, 50, "recovered"}, {20, 50, "recovered"}};
    w.worst = {{10, "critical", 97.5}};
    w.events = {&e1, &e2, &e3};
    w.updates = {&u1, &u2};
    return Alerts(*store_).ApplyTick(w);
  }
};

TEST_F(TickTest, WritesTheWholeTick) {
  // The third event names instance 1, which exists, so nothing in this tick breaks a reference.
  ASSERT_TRUE(tick(1));
  EXPECT_EQ(count("SELECT worst_state = 'critical' AND worst_value = 97.5 AND resolved_at = 50 "
                  "AND resolution = 'recovered' FROM alert_episode WHERE id = 10"),
            1);
  // An episode ended by hand keeps its first end.
  EXPECT_EQ(count("SELECT resolved_at = 8 AND resolution = 'manual_close' AND "
                  "close_reason_code = 'expected' FROM alert_episode WHERE id = 20"),
            1);
  // The new episode's id reached the event and the update written after it.
  const int64_t fresh = count("SELECT id FROM alert_episode WHERE instance_id = 2 AND id != 20");
  // SQLite hands out a row id above the highest one in the table, here 20.
  EXPECT_GT(fresh, 20);
  EXPECT_EQ(count("SELECT episode_id FROM alert_event WHERE instance_id = 2"), fresh);
  EXPECT_EQ(count("SELECT current_episode_id FROM alert_instance WHERE id = 2"), fresh);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_event WHERE from_state IS NULL AND detail IS NULL "
                  "AND actor = 'system'"),
            3);
  // Cleared: the acknowledgement but not its stickiness, the close but not its record.
  EXPECT_EQ(count("SELECT ack_by IS NULL AND ack_at IS NULL AND ack_comment IS NULL AND "
                  "ack_sticky = 0 AND closed_at IS NULL AND reopen_not_before IS NULL AND "
                  "closed_by = 'otto' AND close_reason_code = 'fixed' AND "
                  "close_comment = 'rebooted' AND close_state = 'critical' AND state = 'ok' AND "
                  "previous_state = 'warning' AND last_sample_at IS NULL AND sample_window = '[1]' "
                  "FROM alert_instance WHERE id = 1"),
            1);

  // Episode 10 has just been ended and 20 was ended before, which leaves the new episode as the
  // only open one.
  Result<std::map<int64_t, model::EpisodePeak>> open = Alerts(*store_).OpenEpisodePeaks();
  ASSERT_TRUE(open) << open.error().text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->begin()->first, fresh);
  EXPECT_EQ(open->begin()->second.worst_state, "warning");
  // Two marks at different times show that the count adds up (2) while the time is replaced (70).
  ASSERT_TRUE(Alerts(*store_).MarkEpisodeNotified(fresh, 60));
  ASSERT_TRUE(Alerts(*store_).MarkEpisodeNotified(fresh, 70));
  open = Alerts(*store_).OpenEpisodePeaks();
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->at(fresh).notified);
  EXPECT_EQ(open->at(fresh).notify_count, 2);
  EXPECT_EQ(open->at(fresh).last_notified_at, 70);
}

// The failing event comes after the episode insert, the ends, the peak and two good events, so the
// transaction already holds work of four kinds that has to be rolled back.
TEST_F(TickTest, AFailedEventStoresNothing) {
  const int64_t before = rows();
  Status st = tick(999);  // no such instance: the third event breaks its reference
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("append state_change event: ")) << st.error().text();
  EXPECT_EQ(rows(), before);
  // rows() does not cover the peak, so the old worst state of episode 10 is checked here, along
  // with its missing end.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_episode WHERE id = 10 AND worst_state = 'warning' "
                  "AND resolved_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance WHERE id = 1 AND closed_at = 6"), 1);
}

TEST_F(TickTest, AnEmptyTickTouchesNothing) {
  // Closing the store first makes the test strict: a tick that asked for a connection would fail
  // here.
  ASSERT_TRUE(store_->Close());
  // Nothing to write: no transaction, so even a closed store is no failure.
  EXPECT_TRUE(Alerts(*store_).ApplyTick(TickWrite{}));
}

// An update of an instance that stays in its state writes every column of the decision; a
// clear flag still clears its group, and the people's columns stay otherwise.
TEST_F(TickTest, AnUpdateInTheSameStateWritesTheDecision) {
  const struct {
    const char* name;
    bool clear_ack;
    bool clear_close;
    const char* want;  // of instance 1 after the write
  } cases[] = {
      {"no flag", false, false, "ack_by = 'otto' AND ack_at = 5 AND closed_at = 6"},
      {"clear ack", true, false, "ack_by IS NULL AND ack_at IS NULL AND closed_at = 6"},
      {"clear close", false, true,
       "ack_by = 'otto' AND closed_at IS NULL AND reopen_not_before IS NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the columns an earlier case cleared are put back before the
    // next write.
    exec(
        "UPDATE alert_instance SET ack_by = 'otto', ack_at = 5, closed_at = 6, "
        "reopen_not_before = 7 WHERE id = 1");
    InstanceUpdate u;
    u.id = 1;
    u.state = "critical";
    // The seeded row is in "critical" too, as this flag requires. The previous state, the times
    // and the counters below all differ from the stored ones, so a column that the shorter write
    // left out would fail the check.
    u.same_state = true;
    u.previous_state = "warning";
    u.state_since = 40;
    u.last_eval_at = 50;
    u.last_sample_at = 45;
    u.last_value = 97.5;
    u.sample_window = "[2]";
    u.dealert_count = 3;
    u.flap_buffer = 5;
    u.is_flapping = true;
    u.current_episode_id = 10;
    u.suppressed_by_maintenance = true;
    u.suppressed_by_dependency = true;
    u.clear_ack = c.clear_ack;
    u.clear_close = c.clear_close;
    TickWrite w;
    // Only the update list is filled. That is enough for ApplyTick to write, since it skips its
    // work only when all five lists are empty.
    w.updates = {&u};
    ASSERT_TRUE(Alerts(*store_).ApplyTick(w));
    EXPECT_EQ(count("SELECT state = 'critical' AND previous_state = 'warning' AND "
                    "state_since = 40 AND last_eval_at = 50 AND last_sample_at = 45 AND "
                    "last_value = 97.5 AND sample_window = '[2]' AND dealert_count = 3 AND "
                    "flap_buffer = 5 AND is_flapping = 1 AND current_episode_id = 10 AND "
                    "suppressed_by_maintenance = 1 AND suppressed_by_dependency = 1 "
                    "FROM alert_instance WHERE id = 1"),
              1);
    EXPECT_EQ(count(std::string("SELECT ") + c.want + " FROM alert_instance WHERE id = 1"), 1);
  }
}

TEST_F(TickTest, CreateInstancesAllOrNothing) {
  // State and sample window are left unset so that the defaults filled in by CreateInstances can
  // be checked.
  model::AlertInstance fresh;
  fresh.rule_id = 100;
  fresh.entity_type = "volume";
  fresh.entity_id = "v:3:/";
  fresh.host_id = 3;
  fresh.discovered_at = fresh.state_since = fresh.last_eval_at = 40;
  // Takes over the identity of seeded instance 1: rule 100, "host", "h:1".
  model::AlertInstance taken = fresh;
  taken.entity_type = "host";
  taken.entity_id = "h:1";
  taken.host_id = 1;

  // The good record goes first, so its insert has succeeded when the second one fails. That is why
  // both the row count and the reset id of both[0] are worth checking.
  std::vector<model::AlertInstance> both = {fresh, taken};
  Status st = Alerts(*store_).CreateInstances(both);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create instance h:1: ")) << st.error().text();
  EXPECT_TRUE(st.error().Is(sqlite::kConstraint));
  EXPECT_EQ(both[0].id, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance"), 2);

  std::vector<model::AlertInstance> one = {fresh};
  ASSERT_TRUE(Alerts(*store_).CreateInstances(one));
  EXPECT_GT(one[0].id, 2);
  EXPECT_EQ(one[0].state, "ok");
  EXPECT_EQ(one[0].sample_window, "[]");
  Result<std::map<model::InstanceKey, model::AlertInstance>> all = Alerts(*store_).LoadInstances();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  // The key is rule id, entity type and entity id; the host is not part of it.
  const model::AlertInstance& stored = all->at({100, "volume", "v:3:/"});
  EXPECT_EQ(stored.id, one[0].id);
  EXPECT_EQ(stored.entity_label, "");
  EXPECT_FALSE(stored.current_episode_id);
  // Closed instances are part of the tick's map, with the lifecycle columns as stored.
  const model::AlertInstance& closed = all->at({100, "host", "h:1"});
  EXPECT_EQ(closed.closed_at, 6);
  EXPECT_FALSE(closed.ack_sticky);
  EXPECT_EQ(closed.current_episode_id, std::nullopt);
  EXPECT_EQ(closed.hostname, "");  // no display fields
  // An empty list is accepted and succeeds.
  std::vector<model::AlertInstance> none;
  EXPECT_TRUE(Alerts(*store_).CreateInstances(none));
}

TEST_F(AlertsTest, OpenCounts) {
  Store& s = open();
  fleet();
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 0);
  instance(1, "h:1", "critical", false);
  instance(1, "h:1:a", "unreachable", false);
  instance(1, "h:1:b", "warning", false);
  instance(1, "h:1:c", "critical", true);
  instance(2, "h:2", "pending", false);
  instance(2, "h:2:a", "ok", false);
  instance(3, "h:3", "no_data", false);
  // Host 1 adds three (its fourth instance is closed), host 2 adds the pending one but not the
  // "ok" one, and host 3 adds one. A pending instance therefore counts as open here, although it
  // goes into neither host counter below.
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 5);

  // Host 3 is left out on purpose. Host 1 has two critical-side instances and one warning, read as
  // 21; host 2 has only pending and "ok", read as 0; host 3 must still show its seeded 99.
  ASSERT_TRUE(Alerts(s).RefreshHostAlertCounts({1, 2}));
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 1"), 21);
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 2"), 0);
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 3"), 99);
  // The empty list reaches host 3 as well, whose single "no_data" instance counts as a warning: 0
  // * 10 + 1.
  ASSERT_TRUE(Alerts(s).RefreshHostAlertCounts({}));
  EXPECT_EQ(count("SELECT open_crit * 10 + open_warn FROM host_current WHERE host_id = 3"), 1);
}

TEST_F(AlertsTest, ClosedStoreCountsZero) {
  Store& s = open();
  fleet();
  instance(1, "h:1", "critical", false);
  // Shows that there is something to count, so the zero after Close() comes from the failed read
  // and not from an empty table.
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 1);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(Alerts(s).CountOpenAlerts(), 0);
}

TEST_F(AlertsTest, HostParents) {
  Store& s = open();
  fleet();
  // 3 comes before 2 so that "the first parent" cannot be confused with the lowest id.
  ASSERT_TRUE(Alerts(s).SetHostParents(1, {3, 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent WHERE host_id = 1"), 2);
  EXPECT_EQ(count("SELECT parent_host_id FROM host WHERE id = 1"), 3);

  // The host itself stands second in the list, so the check has to look beyond the first parent.
  Status self = Alerts(s).SetHostParents(1, {2, 1});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text(), "a host cannot be its own parent");
  // A repeated parent is not merged: the second insert of the same pair fails, and the transaction
  // with it.
  Status twice = Alerts(s).SetHostParents(1, {2, 2});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text().starts_with("add parent 2: ")) << twice.error().text();
  Status missing = Alerts(s).SetHostParents(1, {42});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("add parent 42: "));
  // Every failure kept the earlier parents.
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent WHERE host_id = 1"), 2);
  EXPECT_EQ(count("SELECT parent_host_id FROM host WHERE id = 1"), 3);

  ASSERT_TRUE(Alerts(s).SetHostParents(1, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM host_parent"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM host WHERE id = 1 AND parent_host_id IS NULL"), 1);
  // An unknown host with no parents is no failure.
  EXPECT_TRUE(Alerts(s).SetHostParents(77, {}));

  ASSERT_TRUE(Alerts(s).SetHostParents(1, {3, 2}));
  ASSERT_TRUE(Alerts(s).SetHostParents(2, {1}));  // no check for cycles
  Result<std::map<int64_t, std::vector<int64_t>>> parents = Alerts(s).HostParents();
  ASSERT_TRUE(parents) << parents.error().text();
  EXPECT_EQ(*parents, (std::map<int64_t, std::vector<int64_t>>{{1, {3, 2}}, {2, {1}}}));
}

TEST_F(AlertsTest, CountRows) {
  Store& s = open();
  fleet();
  EXPECT_EQ(countableTables().size(), 11u);
  Result<int64_t> n = Alerts(s).CountRows("host");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  // A real table outside the list, a text with a quote in it and the empty name all get the same
  // refusal, with the name quoted in the message.
  for (const char* bad : {"sqlite_master", "host\"; DROP TABLE host; --", ""}) {
    Result<int64_t> r = Alerts(s).CountRows(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), Quote(bad) + " is not a table this counts");
  }
  // Proves that the names in the list exist in the schema, since counting a missing table would
  // fail.
  for (const std::string& t : countableTables()) EXPECT_TRUE(Alerts(s).CountRows(t)) << t;
}

TEST_F(AlertsTest, EnabledRulesOfAFreshDatabase) {
  Store& s = open();
  Result<std::vector<AlertRule>> rules = Rules(s).ListEnabledRules();
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 11u);
  EXPECT_EQ(rules->front().name, "Agent not reporting");
  EXPECT_EQ(rules->front().metric, "host.reachable");
  EXPECT_TRUE(rules->front().builtin);
  // Strictly rising ids show both the order and that no rule is listed twice.
  for (size_t i = 1; i < rules->size(); ++i) EXPECT_LT((*rules)[i - 1].id, (*rules)[i].id);
  // Points into the vector held by rules, so it must not be used after rules is assigned again
  // below.
  const AlertRule* free_space = nullptr;
  for (const AlertRule& r : *rules) {
    if (r.name == "Filesystem free space") free_space = &r;
  }
  ASSERT_NE(free_space, nullptr);
  EXPECT_EQ(free_space->guard_metric, "fs.used_pct");
  EXPECT_FALSE(free_space->warn_threshold.has_value());
  // 3 * 1024 * 1024 * 1024, a whole number that a double holds exactly, so comparing for equality
  // is sound.
  EXPECT_EQ(free_space->crit_threshold, 3221225472.0);
  EXPECT_EQ(free_space->direction, "below");
  EXPECT_EQ(free_space->scope_value, "");

  exec("UPDATE alert_rule SET enabled = 0 WHERE name = 'CPU usage'");
  // One of the eleven rules is now disabled, which leaves ten.
  rules = Rules(s).ListEnabledRules();
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 10u);
}

}  // namespace
}  // namespace quillfern::store
