/*
 * Runs the alert list's reads and bulk actions against a store that the fixture opens and seeds
 * with two hosts and two rules. Each test inserts its instances with raw SQL, which lets it set up
 * combinations of state, acknowledgement, snooze and closing directly, and then compares ids,
 * counts or error texts. One time, read from the store during setup, serves both as the base of
 * the seeded snoozes and as the request time, so the outcomes don't depend on how long a test
 * runs. Membership in a filter is compared as a set; order has its own test.
 */
#include "internal/server/store/alert_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

// Hosts 1 (web-01) and 2 (db-2); rules 100 (CPU) and 200 (Disk, disabled).
class AlertListTest : public testing::StoreTest {
 protected:
  // The base setup and open() come first because store_ is used right after. Hosts and rules are
  // seeded here since the instance query joins both with inner joins: an instance lacking either
  // would not be listed.
  void SetUp() override {
    StoreTest::SetUp();
    open();
    now_ = store_->NowMS();
    exec(
        "INSERT INTO host (id, hostname, api_key, created_at) VALUES "
        "(1, 'web-01', 'k1', 1), (2, 'db-2', 'k2', 1)");
    exec(
        "INSERT INTO alert_rule (id, name, metric, enabled, created_at, updated_at) VALUES "
        "(100, 'CPU', 'cpu.usage_pct', 1, 1, 1), (200, 'Disk', 'disk.used_pct', 0, 1, 1)");
  }

  // An instance of rule on host, in state, since `since`; set adds columns ("ack_at = 5").
  void add(int64_t id, int64_t rule, int64_t host, std::string_view state, int64_t since,
           std::string_view set = "") {
    // The id goes into entity_id and entity_label, so instances of the same rule and host stay
    // distinct and a search can single one out, such as "label-2".
    exec(fmt::format(
        "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, entity_label, "
        "discovered_at, state, state_since, last_eval_at) VALUES "
        "({0}, {1}, 'host', 'h:{2}:{0}', {2}, 'label-{0}', 1, '{3}', {4}, {5})",
        id, rule, host, state, since, now_));
    // Runs as an update after the insert, so set can also replace a column the insert filled, such
    // as entity_label or last_eval_at.
    if (!set.empty()) exec(fmt::format("UPDATE alert_instance SET {} WHERE id = {}", set, id));
  }

  // Returns the ids in list order. The default limit of 0 is out of range and so means 300 rows. A
  // failed read is reported as a test failure and gives an empty vector instead of reading a
  // missing value.
  std::vector<int64_t> ids(const AlertQuery& q, int64_t limit = 0) {
    Result<std::vector<model::AlertInstance>> rows = AlertList(*store_).ListAlerts(q, now_, limit);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<int64_t> out;
    if (rows) {
      for (const model::AlertInstance& a : *rows) out.push_back(a.id);
    }
    return out;
  }
  static AlertQuery filter(std::string f) {
    AlertQuery q;
    q.filter = std::move(f);
    return q;
  }

  int64_t now_ = 0;
};

// Each row differs from a plain open alert in one respect, so a wrong id in a result points at the
// condition that broke.
TEST_F(AlertListTest, SavedFilterConditions) {
  add(1, 100, 1, "critical", 10);
  // Open but not in a state that "unhandled" accepts, so it shows up under "all" alone.
  add(2, 100, 2, "pending", 10);
  add(3, 100, 1, "warning", 10, "ack_at = 5, ack_by = 'otto'");
  add(4, 200, 1, "warning", 10, fmt::format("snooze_until = {}", now_ + 3'600'000));
  // A snooze that ended after the last evaluation but before the request time: its row still
  // says snoozed, the filters go by the request time.
  add(5, 200, 2, "warning", 10,
      fmt::format("snooze_until = {}, last_eval_at = {}", now_ - 60'000, now_ - 600'000));
  // Closed, which removes it from the open filters and leaves it to "muted".
  add(6, 100, 1, "critical", 10, "closed_at = 5, reopen_not_before = 9");
  add(7, 200, 1, "no_data", 10, "is_flapping = 1");
  add(8, 100, 1, "warning", 10, "suppressed_by_maintenance = 1");
  add(9, 200, 2, "ok", 10);
  // Closed as well, yet absent from "muted": the state condition drops "ok" rows under each
  // filter.
  add(10, 100, 2, "ok", 10, "closed_at = 5");
  struct {
    const char* filter;
    std::set<int64_t> want;
  } cases[] = {
      {"unhandled", {1, 5, 7}},
      {"all", {1, 2, 3, 4, 5, 7, 8}},
      {"acked", {3}},
      {"snoozed", {4}},
      {"flapping", {7}},
      {"muted", {6}},
      {"no-such-filter", {1, 2, 3, 4, 5, 7, 8}},
  };
  for (const auto& c : cases) {
    // Compared as sets, since the order is not what this test is about.
    std::vector<int64_t> got = ids(filter(c.filter));
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), c.want) << c.filter;
  }

  // Row 5 must be listed although, judged at its own last evaluation, it is still snoozed: the
  // snooze ends 60 seconds before now_, the evaluation lies 600 seconds before it.
  Result<std::vector<model::AlertInstance>> unhandled =
      AlertList(*store_).ListAlerts(filter("unhandled"), now_, 0);
  ASSERT_TRUE(unhandled);
  const auto five = std::ranges::find(*unhandled, 5, &model::AlertInstance::id);
  ASSERT_NE(five, unhandled->end());
  EXPECT_TRUE(five->Suppression(five->last_eval_at).snoozed);

  Result<std::map<std::string, int64_t>> counts = AlertList(*store_).CountAlertsByFilter(now_);
  ASSERT_TRUE(counts) << counts.error().text();
  // The sizes of the sets above, without the unknown word: "unhandled" has 1, 5 and 7, hence 3. A
  // count that disagrees with its list would fail here.
  const std::map<std::string, int64_t> want = {{"unhandled", 3}, {"all", 7},      {"acked", 1},
                                               {"snoozed", 1},   {"flapping", 1}, {"muted", 1}};
  EXPECT_EQ(*counts, want);
}

// Host and rule narrow together, and the search is an OR over host name, rule name and label.
// "disk" finds row 2 by its rule, "  DB-2 " finds rows 2 and 3 by their host once trimmed and
// lowered.
TEST_F(AlertListTest, HostRuleAndSearch) {
  add(1, 100, 1, "warning", 10);
  add(2, 200, 2, "warning", 10);
  // Capitals and an underscore in the label let "big_v" test lowering on the column's side; the
  // replaced label also keeps row 3 out of the "label-_" result.
  add(3, 100, 2, "warning", 10, "entity_label = 'Big_Volume'");
  struct {
    int64_t host, rule;
    const char* search;
    std::set<int64_t> want;
  } cases[] = {
      {2, 0, "", {2, 3}},
      {0, 100, "", {1, 3}},
      {2, 100, "", {3}},
      {0, 0, "  DB-2 ", {2, 3}},
      {0, 0, "disk", {2}},
      {0, 0, "big_v", {3}},
      // The user's "%" and "_" keep their pattern meaning.
      {0, 0, "w%1", {1}},
      {0, 0, "label-_", {1, 2}},
      {0, 0, "'; DROP TABLE host; --", {}},
  };
  for (const auto& c : cases) {
    AlertQuery q = filter("all");
    q.host_id = c.host;
    q.rule_id = c.rule;
    q.search = c.search;
    std::vector<int64_t> got = ids(q);
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), c.want) << c.search;
  }
  // The quoted search text was bound as a value, so both seeded hosts are still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM host"), 2);
}

// Expects unreachable, critical, warning, no_data. Row 3 has the oldest start, 50, and still comes
// last, which shows that rank is compared before time.
TEST_F(AlertListTest, WorstAndLongestFiringFirstAndKeptByTheLimit) {
  // Written in an order unlike the list's; the critical ones come last.
  add(1, 100, 1, "warning", 300);
  add(2, 100, 2, "warning", 100);
  add(3, 200, 1, "no_data", 50);
  add(4, 200, 2, "unreachable", 900);
  add(5, 100, 1, "critical", 800);
  add(6, 200, 1, "critical", 900);
  // The current episode's start is the fired time, not state_since.
  exec(
      "INSERT INTO alert_episode (id, instance_id, rule_id, host_id, started_at, worst_state) "
      "VALUES (60, 6, 200, 1, 700, 'critical')");
  // By state_since row 6 (900) would follow row 5 (800). Its episode started at 700, so it must
  // come before it.
  exec("UPDATE alert_instance SET current_episode_id = 60 WHERE id = 6");
  EXPECT_EQ(ids(filter("all")), (std::vector<int64_t>{4, 6, 5, 2, 1, 3}));
  // Over the limit, the rows kept are the first of that order.
  EXPECT_EQ(ids(filter("all"), 3), (std::vector<int64_t>{4, 6, 5}));
}

// Seeds 1001 warnings, one more than the cap, so a missing cap would show as 1001.
TEST_F(AlertListTest, LimitsAndCountsStopAtAThousand) {
  exec(fmt::format(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1001) "
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
      "state, state_since, last_eval_at) SELECT x, 100, 'host', 'h:1:' || x, 1, 1, 'warning', x, "
      "{} FROM n",
      now_));
  // 0 and 1001 both lie outside the accepted range and fall back to 300; 1000 is the largest limit
  // that is honoured.
  EXPECT_EQ(ids(filter("all"), 0).size(), 300u);
  EXPECT_EQ(ids(filter("all"), 1001).size(), 300u);
  EXPECT_EQ(ids(filter("all"), 1000).size(), 1000u);
  Result<std::map<std::string, int64_t>> counts = AlertList(*store_).CountAlertsByFilter(now_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->at("all"), 1000);
  // A filter without rows still has an entry, with 0; at() would throw if the key were missing.
  EXPECT_EQ(counts->at("acked"), 0);
}

TEST_F(AlertListTest, ByRule) {
  // Rule 400 gets a single "ok" instance below, so it must not appear and three rows remain.
  exec(
      "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
      "(300, 'Load', 'load.1', 1, 1), (400, 'Quiet', 'mem.used_pct', 1, 1)");
  add(1, 100, 1, "warning", 300, "ack_at = 5");
  add(2, 100, 2, "pending", 200);
  add(3, 200, 1, "unreachable", 400);
  add(4, 200, 2, "no_data", 500);
  add(5, 300, 1, "pending", 100);
  // Closed, so it must not count: rule 100 keeps a total of 2 and one warning.
  add(6, 100, 1, "warning", 50, "closed_at = 5");
  add(7, 400, 1, "ok", 10);
  add(8, 300, 2, "warning", 600);
  add(9, 300, 1, "warning", 700);
  Result<std::vector<RuleAlertSummary>> rows = AlertList(*store_).ListAlertsByRule();
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  // First although disabled and smaller than rule 300, because its unreachable instance counts as
  // critical.
  const RuleAlertSummary& disk = (*rows)[0];
  EXPECT_EQ(disk.rule_id, 200);
  EXPECT_EQ(disk.worst_state, "critical");
  EXPECT_FALSE(disk.enabled);
  EXPECT_EQ(disk.critical, 1);
  EXPECT_EQ(disk.no_data, 1);
  EXPECT_EQ(disk.total, 2);
  EXPECT_EQ(disk.oldest_ms, 400);
  // Two warning rules: the one with more instances first; a pending instance counts towards
  // the total only.
  EXPECT_EQ((*rows)[1].rule_id, 300);
  EXPECT_EQ((*rows)[1].total, 3);
  EXPECT_EQ((*rows)[1].warning, 2);
  EXPECT_EQ((*rows)[1].oldest_ms, 100);
  const RuleAlertSummary& cpu = (*rows)[2];
  EXPECT_EQ(cpu.rule_id, 100);
  EXPECT_EQ(cpu.rule_name, "CPU");
  EXPECT_EQ(cpu.metric, "cpu.usage_pct");
  EXPECT_EQ(cpu.total, 2);
  EXPECT_EQ(cpu.warning, 1);
  EXPECT_EQ(cpu.acked, 1);
  EXPECT_EQ(cpu.worst_state, "warning");

  // A rule whose open instances are all pending is worst "ok".
  exec("UPDATE alert_instance SET state = 'pending' WHERE rule_id = 300");
  // Rule 300 still has the most instances, 3, but its worst state is now "ok", so it drops behind
  // the other two.
  rows = AlertList(*store_).ListAlertsByRule();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->back().rule_id, 300);
  EXPECT_EQ(rows->back().worst_state, "ok");
  EXPECT_EQ(rows->back().warning + rows->back().critical + rows->back().no_data, 0);
}

// The failing id 3 stands before the good id 2, so an applied count of 2 proves that the loop
// carries on after a failure. Id 3 is refused for its "ok" state, id 99 because there is no such
// row.
TEST_F(AlertListTest, BulkAppliesEachIdOnItsOwn) {
  add(1, 100, 1, "warning", 10);
  add(2, 100, 2, "critical", 10);
  add(3, 200, 1, "ok", 10);
  BulkAction ack;
  ack.instance_ids = {1, 3, 2, 99};
  ack.action = "ack";
  ack.by = "otto";
  ack.comment = "on it";
  BulkResult r = AlertList(*store_).ApplyBulk(ack, now_);
  EXPECT_EQ(r.applied, 2);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{"alert 3: this alert is not open", "alert 99: not found"}));
  // sticky was left at its default of true, and a bulk acknowledgement sets no expiry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance WHERE ack_by = 'otto' AND ack_sticky = 1 "
                  "AND ack_expires_at IS NULL"),
            2);

  // Each case is refused for both ids, so nothing is applied. The two ids are open alerts, which
  // leaves the request itself as the cause: a comment of blanks, a reason that needs a comment, no
  // reason, or an unknown action.
  struct {
    const char* action;
    const char* comment;
    const char* reason;
    const char* first_error;
  } refusals[] = {
      {"ack", "  ", "", "alert 1: an acknowledgement needs a comment saying who is on it and why"},
      {"close", "", "other", "alert 1: this close reason requires a comment"},
      {"close", "", "", "alert 1: pick a close reason"},
      {"mute", "x", "", "alert 1: unknown bulk action \"mute\""},
  };
  for (const auto& c : refusals) {
    BulkAction a;
    a.instance_ids = {1, 2};
    a.action = c.action;
    a.comment = c.comment;
    a.reason_code = c.reason;
    BulkResult got = AlertList(*store_).ApplyBulk(a, now_);
    EXPECT_EQ(got.applied, 0) << c.action;
    EXPECT_EQ(got.failed, 2) << c.action;
    ASSERT_EQ(got.errors.size(), 2u);
    EXPECT_EQ(got.errors[0], c.first_error);
  }
}

TEST_F(AlertListTest, BulkSnoozeAndClose) {
  add(1, 100, 1, "warning", 10);
  add(2, 100, 2, "critical", 10);
  // 0 and below mean an hour; a length past the clock's range holds at its end.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The same instance is snoozed three times, so each pass also shows that a new snooze replaces
  // the previous end. The largest minutes value times 60,000 would overflow; the expected end is
  // the largest int64_t.
  for (const auto& [minutes, until] :
       {std::pair<int64_t, int64_t>{0, now_ + 3'600'000}, {-5, now_ + 3'600'000}, {kMax, kMax}}) {
    BulkAction a;
    a.instance_ids = {1};
    a.action = "snooze";
    a.minutes = minutes;
    a.comment = "deploy";
    EXPECT_EQ(AlertList(*store_).ApplyBulk(a, now_).applied, 1);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM alert_instance WHERE id = 1 AND "
                                "snooze_until = {} AND snooze_reason = 'deploy'",
                                until)),
              1)
        << minutes;
  }
  // Instance 1 is still snoozed at this point, and a snooze does not prevent closing. "fixed" is
  // accepted without a comment, unlike "other".
  BulkAction close;
  close.instance_ids = {1, 2};
  close.action = "close";
  close.reason_code = "fixed";
  close.by = "otto";
  BulkResult r = AlertList(*store_).ApplyBulk(close, now_);
  EXPECT_EQ(r.applied, 2);
  EXPECT_TRUE(r.errors.empty());
  // The reason's own guard: 900 seconds for "fixed".
  EXPECT_EQ(count("SELECT COUNT(*) FROM alert_instance WHERE closed_by = 'otto' AND "
                  "reopen_not_before - closed_at = 900000"),
            2);
}

}  // namespace
}  // namespace quillfern::store
