/*
 * Exercises ValidateSLA on plain values first, then the Availability operations on a store that
 * the fixture opens for each test. The store tests plant rows directly with exec where the area
 * only reads tables, and go through the create, update and delete calls where it writes them. The
 * fake clock is set by hand before a write, so the recorded times can be compared exactly. The
 * period queries use rows that touch the edges of the period, so a changed comparison operator
 * shows up as an extra or absent row.
 */
#include "internal/server/store/availability.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/server/store/store_testing.h"

namespace quillfern::store {
namespace {

using model::SLA;

class AvailabilityTest : public testing::StoreTest {
 protected:
  // The base set-up has to run before open(), and open() before a test calls area(), because
  // area() dereferences store_.
  void SetUp() override {
    StoreTest::SetUp();
    open();
  }
  // Makes a new view on each call, so what one call leaves for the next lives in the store rather
  // than in the Availability object.
  Availability area() { return Availability(*store_); }
};

TEST(ValidateSLATest, Refusals) {
  const std::string long_name(121, 'x');
  // Each case starts from an accepted target and spoils it. NaN needs its own case because it
  // compares false with everything, so a check written as "at most 0 or at least 100" would let it
  // through. 99.9995 is below 100 but above the 99.999 cap, so it reaches the later rule with its
  // own message.
  struct {
    const char* name;
    std::function<void(SLA&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"defaults", [](SLA&) {}, ""},
      {"blank name", [](SLA& s) { s.name = " \t"; }, "it needs a name"},
      {"long name", [&](SLA& s) { s.name = long_name; }, "the name is longer than 120 characters"},
      {"120 code points",
       [](SLA& s) {
         // 60 one-byte letters and 60 two-byte ones make 120 characters in 180 bytes, so this case
         // fails if the limit is ever measured in bytes.
         s.name = std::string(60, 'x') + [] {
           std::string e;
           for (int i = 0; i < 60; ++i) e += "\u00e9";
           return e;
         }();
       },
       ""},
      {"tag without value",
       [](SLA& s) {
         // The value holds two spaces, so it counts as absent only if it is trimmed before the
         // test for emptiness.
         s.scope_kind = "tag";
         s.scope_value = "  ";
       },
       "a tag target needs something to match on"},
      {"empty scope", [](SLA& s) { s.scope_kind = ""; }, "unknown scope \"\""},
      {"target 100", [](SLA& s) { s.target_pct = 100; }, "the target must be above 0"},
      {"target 0", [](SLA& s) { s.target_pct = 0; }, "the target must be above 0"},
      {"target NaN", [](SLA& s) { s.target_pct = std::nan(""); }, "the target must be above 0"},
      {"target 99.999", [](SLA& s) { s.target_pct = 99.999; }, ""},
      {"target 99.9995", [](SLA& s) { s.target_pct = 99.9995; },
       "99.99950% allows less downtime than the evaluation tick can resolve; the number would be "
       "noise"},
      {"rolling 0 days", [](SLA& s) { s.window_days = 0; },
       "a rolling window is between 1 and 365 days"},
      {"rolling 366 days", [](SLA& s) { s.window_days = 366; },
       "a rolling window is between 1 and 365 days"},
      {"unknown window", [](SLA& s) { s.window_kind = "weekly"; }, "unknown window \"weekly\""},
      {"unknown counts", [](SLA& s) { s.counts = "all"; }, "unknown counts \"all\""},
  };
  for (const auto& c : cases) {
    SLA s;
    // A name is all that a default-constructed target lacks; the "defaults" case proves the
    // remaining fields valid as they stand.
    s.name = "n";
    c.change(s);
    Status st = ValidateSLA(s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    // Stops the whole test on an unexpected success, because the lines after it read st.error(),
    // which needs a failed status.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(kBadTarget)) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; a case may
    // therefore give just the opening words of a longer message.
    EXPECT_EQ(st.error().text().rfind("bad availability target: " + c.want, 0), 0u)
        << c.name << ": " << st.error().text();
  }
}

TEST(ValidateSLATest, Normalises) {
  SLA s;
  s.name = "  Web ";
  s.scope_kind = "global";
  s.scope_value = "ignored";
  s.window_kind = "calendar_month";
  // A calendar month has no length in days, so the 45 must be replaced by 0 rather than kept or
  // refused.
  s.window_days = 45;
  s.counts = "";
  ASSERT_TRUE(ValidateSLA(s));
  EXPECT_EQ(s.name, "Web");
  EXPECT_EQ(s.scope_value, "");
  EXPECT_EQ(s.window_days, 0);
  EXPECT_EQ(s.counts, "unavailable");

  SLA r;
  r.name = " x ";
  r.window_kind = "";
  r.target_pct = 100;
  EXPECT_FALSE(ValidateSLA(r));
  EXPECT_EQ(r.name, "x");  // trimmed before the failing rule
}

TEST_F(AvailabilityTest, SeededTargetAndCrud) {
  // A newly opened store already holds one target, which is why the later list has three entries
  // after two successful creates.
  Result<std::vector<SLA>> list = area().ListSLAs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Fleet availability");
  EXPECT_TRUE((*list)[0].exclude_maintenance);

  clock_.SetMS(5'000);
  SLA s;
  s.name = "API";
  s.scope_kind = "tag";
  s.scope_value = " prod ";
  s.counts = "probes";
  s.exclude_maintenance = false;
  ASSERT_TRUE(area().CreateSLA(s));
  EXPECT_GT(s.id, 0);
  EXPECT_EQ(s.created_at, 5'000);
  // Reads the row back instead of trusting s, so the trimmed scope value and the false flag are
  // shown to have reached the table.
  Result<SLA> got = area().GetSLA(s.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->scope_value, "prod");
  EXPECT_EQ(got->counts, "probes");
  EXPECT_FALSE(got->exclude_maintenance);

  SLA lower;
  lower.name = "api";
  EXPECT_TRUE(area().CreateSLA(lower));  // names are compared exactly
  SLA again;
  again.name = "API";
  Status dup = area().CreateSLA(again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "bad availability target: a target called \"API\" already exists");
  EXPECT_TRUE(dup.error().Is(kBadTarget));

  list = area().ListSLAs();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name.substr(0, 3), "API");  // API and api before Fleet
  EXPECT_EQ((*list)[2].name, "Fleet availability");

  clock_.SetMS(9'000);
  got->target_pct = 99.5;
  got->enabled = false;
  ASSERT_TRUE(area().UpdateSLA(*got));
  EXPECT_EQ(got->updated_at, 9'000);
  Result<SLA> after = area().GetSLA(s.id);
  ASSERT_TRUE(after);
  // 99.5 has an exact binary form, so equality is sound after the trip through the database.
  EXPECT_EQ(after->target_pct, 99.5);
  EXPECT_FALSE(after->enabled);
  EXPECT_EQ(after->created_at, 5'000);

  // The name now belongs to the row created from lower, so the update must be refused as a
  // duplicate even though the row's own id exists.
  got->name = "api";
  Status taken = area().UpdateSLA(*got);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(kBadTarget));

  ASSERT_TRUE(area().DeleteSLA(s.id));
  EXPECT_TRUE(area().GetSLA(s.id).error().Is(kNotFound));
  EXPECT_TRUE(area().DeleteSLA(s.id).error().Is(kNotFound));
  // after was read before the rename attempt and still carries the free name "API", so the update
  // passes the name rule and fails only for the deleted id.
  SLA gone = *after;
  EXPECT_TRUE(area().UpdateSLA(gone).error().Is(kNotFound));
}

TEST_F(AvailabilityTest, HostTagsAndMaintenanceSpans) {
  // Covers blanks around tags, empty pieces between commas and a host without tags. PROD and prod
  // stay two tags, and capitals sort first because the order is by byte.
  exec(
      "INSERT INTO host (id, hostname, api_key, created_at, tags) VALUES "
      "(1, 'a', 'k1', 1, ' prod, db ,,'), (2, 'b', 'k2', 1, 'PROD,edge'), (3, 'c', 'k3', 1, '')");
  Result<std::vector<std::string>> tags = area().HostTags();
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<std::string>{"PROD", "db", "edge", "prod"}));

  // For the period 100 to 200, the first window ends exactly at 100 and the last starts exactly at
  // 200, so neither overlaps. The middle one is returned whole as 50 to 150, not clipped to the
  // period, and although its matcher names a host that was never inserted.
  exec(
      "INSERT INTO maintenance_window (name, matcher_kind, matcher_value, mode, starts_at, "
      "ends_at) VALUES ('before', 'all', '', 'suppress_notify', 0, 100), "
      "('over', 'host', '9', 'suppress_notify', 50, 150), "
      "('after', 'all', '', 'suppress_notify', 200, 300)");
  Result<std::vector<model::Interval>> spans = area().MaintenanceIntervals(100, 200);
  ASSERT_TRUE(spans);
  EXPECT_EQ(*spans, (std::vector<model::Interval>{{50, 150}}));
}

TEST_F(AvailabilityTest, OutageEpisodesOfLiveRules) {
  exec("INSERT INTO host (id, hostname, api_key, created_at) VALUES (1, 'a', 'k1', 1)");
  exec(
      "INSERT INTO alert_rule (id, name, metric, created_at, updated_at) VALUES "
      "(901, 'up', 'host.reachable', 1, 1)");
  exec(
      "INSERT INTO alert_instance (id, rule_id, entity_type, entity_id, host_id, discovered_at, "
      "state, state_since, last_eval_at) VALUES (1, 901, 'volume', 'v:1:/var', 1, 1, 'ok', 1, 1), "
      "(2, 901, 'host', 'h:1', 1, 1, 'ok', 1, 1)");
  // Rule 902 does not exist (any more).
  exec(
      "INSERT INTO alert_episode (instance_id, rule_id, host_id, started_at, resolved_at, "
      "worst_state) VALUES (1, 901, 1, 10, 20, 'critical'), (2, 901, 1, 30, NULL, 'warning'), "
      "(2, 901, 1, 0, 5, 'critical'), (2, 902, 1, 12, 14, 'critical'), "
      "(2, 901, 1, 40, 50, 'critical')");
  // An episode qualifies when it starts before 40 and is open or resolved after 5. That keeps 10
  // to 20 and the open one from 30, in order of start.
  Result<std::vector<OutageEpisode>> eps = area().OutageEpisodes(5, 40);
  ASSERT_TRUE(eps);
  // Neither the one resolved at 5, the one starting at 40, nor the gone rule's.
  ASSERT_EQ(eps->size(), 2u);
  EXPECT_EQ((*eps)[0].entity_id, "v:1:/var");
  EXPECT_EQ((*eps)[0].metric, "host.reachable");
  // Comparing an optional with a number is true only when it holds a value, so this also proves
  // the episode is closed.
  EXPECT_EQ((*eps)[0].resolved_at, 20);
  EXPECT_EQ((*eps)[1].entity_id, "h:1");
  EXPECT_FALSE((*eps)[1].resolved_at);
}

}  // namespace
}  // namespace quillfern::store
