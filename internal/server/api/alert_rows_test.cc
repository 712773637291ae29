/*
 * Checks the alert rows and the page blocks that read them, in two layers. The first tests build
 * instances and episodes by hand, turn them into rows and compare link, firing time, threshold and
 * flags with values worked out on paper. The later ones parse the page templates, render one named
 * block at a time and search the HTML for the expected pieces. Both layers start mostly from the
 * same sample instance, changed field by field, so an expected value comes either from that sample
 * or from the test's own assignments.
 */
#include "internal/server/api/alert_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "internal/server/api/funcs.h"

namespace quillfern::api {
namespace {

// Milliseconds in an hour. Times in these tests are small multiples of it, so an alert fired at 10
// hours has a link starting at 9 hours, which is 32400000.
constexpr int64_t kHour = 3'600'000;

// A volume alert on host 7 with both thresholds set. It has no episode start, acknowledgement or
// snooze, so each test adds just the part it is about. The state began at hour 50 and was last
// evaluated at hour 60; the two differ so that a mix-up of them shows.
model::AlertInstance instance(std::string state) {
  model::AlertInstance a;
  a.id = 41;
  a.rule_id = 3;
  a.host_id = 7;
  a.entity_type = "volume";
  a.entity_id = "v:7:/var";
  a.entity_label = "/var on db-1";
  a.state = std::move(state);
  a.state_since = 50 * kHour;
  a.last_eval_at = 60 * kHour;
  a.last_value = 93.4;
  a.hostname = "db-1";
  a.rule_name = "Disk full";
  a.metric = "disk_used_pct";
  a.warn_threshold = 80;
  a.crit_threshold = 90;
  return a;
}

// Every case fires at hour 10. An open alert ends its window at "now"; one resolved at hour 20
// ends it an hour later, at 21 * 3600000 = 75600000. The "i:9:eth0" case passes host 7 but expects
// host 9, because the entity id wins over the argument when it parses.
TEST(AlertRows, EntityLink) {
  struct {
    int64_t host;
    const char* entity;
    std::optional<int64_t> resolved;
    const char* want;
  } cases[] = {
      {7, "v:7:/var", std::nullopt, "/hosts/7?from=32400000&highlight=%2Fvar&tab=volumes&to=now"},
      {7, "h:7", 20 * kHour, "/hosts/7?from=32400000&to=75600000"},
      {7, "i:9:eth0", std::nullopt, "/hosts/9?from=32400000&to=now"},
      // An episode whose instance is gone has no entity id: its own host, only the window.
      {4, "", 20 * kHour, "/hosts/4?from=32400000&to=75600000"},
      {4, "garbage", std::nullopt, "/hosts/4?from=32400000&to=now"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entityLink(c.host, c.entity, 10 * kHour, c.resolved), c.want) << c.entity;
  }
}

TEST(AlertRows, InstanceRow) {
  model::AlertInstance a = instance("critical");
  // Later than state_since at hour 50, so the row must take its firing time, and with it the start
  // of its link, from the episode.
  a.episode_started_at = 55 * kHour;
  a.ack_at = 58 * kHour;
  a.ack_by = "otto";
  // The snooze ended after the request time would say, but not before the last evaluation.
  a.snooze_until = 61 * kHour;
  // A reason code alone does not make the row closed: the code is passed on while the closed flag
  // stays false.
  a.close_reason_code = "fixed";
  alertView v = instanceView(a);
  EXPECT_EQ(v.instance_id, 41);
  EXPECT_EQ(v.fired_at, 55 * kHour);
  EXPECT_EQ(v.link, entityLink(7, "v:7:/var", 55 * kHour, std::nullopt));
  EXPECT_EQ(v.subkey, "/var");
  EXPECT_EQ(v.state, "critical");
  EXPECT_EQ(v.worst_state, "critical");
  EXPECT_EQ(v.threshold, 90);
  EXPECT_EQ(v.ValueStr(), "93.4%");
  EXPECT_EQ(v.ThresholdStr(), "90.0%");
  EXPECT_TRUE(v.acked);
  EXPECT_EQ(v.suppression.ack_by, "otto");
  EXPECT_TRUE(v.snoozed);
  EXPECT_FALSE(v.closed);
  EXPECT_EQ(v.close_reason, "fixed");
  EXPECT_EQ(v.ResolvedAtValue(), 0);

  // Only the evaluation time moves, from hour 60 to hour 62. The snooze runs to hour 61, so the
  // same instance turns from snoozed to not snoozed with no clock involved.
  a.last_eval_at = 62 * kHour;
  EXPECT_FALSE(instanceView(a).snoozed);
}

// A critical alert falls back to the warning threshold of 80 when the rule has no critical one.
// The fallback does not work the other way: "no_data" with only a critical threshold of 90 shows
// no threshold at all.
TEST(AlertRows, ThresholdFollowsTheState) {
  struct {
    const char* state;
    std::optional<double> warn, crit, want;
  } cases[] = {
      {"critical", 80, 90, 90},
      {"critical", 80, std::nullopt, 80},
      {"warning", 80, 90, 80},
      {"no_data", std::nullopt, 90, std::nullopt},
  };
  for (const auto& c : cases) {
    model::AlertInstance a = instance(c.state);
    a.warn_threshold = c.warn;
    a.crit_threshold = c.crit;
    EXPECT_EQ(instanceView(a).threshold, c.want) << c.state;
  }
  // Without an episode the row fired when the state began.
  EXPECT_EQ(instanceView(instance("warning")).fired_at, 50 * kHour);
}

TEST(AlertRows, EpisodeRow) {
  model::AlertEpisode e;
  e.id = 5;
  e.instance_id = 41;
  e.host_id = 7;
  e.started_at = 10 * kHour;
  e.resolved_at = 20 * kHour;
  e.resolution = "recovered";
  e.worst_state = "critical";
  e.worst_value = 97;
  e.hostname = "db-1";
  e.metric = "disk_used_pct";
  e.entity_id = "v:7:/var";
  // Set so that the test can tell whether it leaks: the row of an episode must leave its state
  // empty even though the episode carries one.
  e.state = "ok";
  std::vector<alertView> rows = episodeViews({e});
  // Fatal on a wrong count, since the next line reads the first element.
  ASSERT_EQ(rows.size(), 1u);
  const alertView& v = rows[0];
  EXPECT_EQ(v.state, "");
  EXPECT_EQ(v.worst_state, "critical");
  EXPECT_EQ(v.subkey, "/var");
  EXPECT_EQ(v.ValueStr(), "97.0%");
  EXPECT_EQ(v.threshold, std::nullopt);
  EXPECT_EQ(v.ResolvedAtValue(), 20 * kHour);
  EXPECT_EQ(v.link, "/hosts/7?from=32400000&highlight=%2Fvar&tab=volumes&to=75600000");
  EXPECT_FALSE(v.acked || v.snoozed || v.closed || v.flapping);
}

// Renders single template blocks, without the handler or a store.
class AlertBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<tmpl::Set>> set = ParsePageTemplates();
    ASSERT_TRUE(set) << set.error().text();
    set_ = std::move(*set);
  }
  // A failed render is recorded and gives an empty string. The recorded failure is what separates
  // it from a block that rightly printed nothing, which is also the empty string.
  std::string render(std::string_view name, const tmpl::Value& data) {
    Result<std::string> out = set_->Execute(name, data);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : "";
  }
  static bool has(const std::string& html, std::string_view part) {
    return html.find(part) != std::string::npos;
  }

  std::unique_ptr<tmpl::Set> set_;
};

TEST_F(AlertBlocksTest, ActionsButtonCarriesTheRow) {
  model::AlertInstance a = instance("warning");
  a.ack_at = 58 * kHour;
  // The quote would end the attribute early if it were written as it is; the block must print it
  // as &#34;. The tags in the rule name below test the same for angle brackets.
  a.ack_by = "o\"tto";
  a.rule_name = "<b>Disk</b>";
  const alertView v = instanceView(a);
  const std::vector<model::CloseReason> reasons;
  const std::map<std::string, tmpl::Value> args = {
      {"A", tmpl::Ref(v)}, {"Reasons", tmpl::Ref(reasons)}, {"Back", tmpl::Value("/alerts")}};
  const std::string html = render("alert_actions", tmpl::Ref(args));
  // The entity text is made of the hostname and the subkey, not of entity_label, which reads "/var
  // on db-1" in the sample. A flag that is off gives an empty attribute, as data-snoozed does
  // here, and one that is on gives "1".
  for (const char* want : {"class=\"btn btn-xs act-open\"", "type=\"button\"", "data-alert=\"41\"",
                           "data-rule=\"&lt;b&gt;Disk&lt;/b&gt;\"", "data-entity=\"db-1 · /var\"",
                           "data-state=\"warning\"", "data-value=\"93.4%\"", "data-acked=\"1\"",
                           "data-ackby=\"o&#34;tto\"", "data-snoozed=\"\""}) {
    EXPECT_TRUE(has(html, want)) << want << "\n" << html;
  }
}

TEST_F(AlertBlocksTest, Badges) {
  model::AlertInstance a = instance("critical");
  // The comparison is with the whole output, so a row with nothing to show must not leave even
  // white space behind.
  EXPECT_EQ(render("suppression_badges", tmpl::ToValue(instanceView(a))), "");

  a.ack_at = 1;
  a.ack_by = "otto";
  a.ack_sticky = false;
  // One millisecond past the last evaluation is enough to count as snoozed.
  a.snooze_until = a.last_eval_at + 1;
  a.suppressed_by_maintenance = true;
  a.suppressed_by_dependency = true;
  a.is_flapping = true;
  const std::string html = render("suppression_badges", tmpl::ToValue(instanceView(a)));
  const size_t acked = html.find(">acked otto<");
  const size_t snoozed = html.find(">snoozed<");
  const size_t maintenance = html.find(">maintenance<");
  const size_t suppressed = html.find(">suppressed<");
  const size_t flapping = html.find("class=\"chip chip-warning\" title=\"Notifications are held");
  // Needed before the order check. A missing badge has the position npos, the largest value, which
  // breaks the chain of strict comparisons for the first four badges but would satisfy it for the
  // last one.
  ASSERT_NE(flapping, std::string::npos) << html;
  EXPECT_TRUE(acked < snoozed && snoozed < maintenance && maintenance < suppressed &&
              suppressed < flapping)
      << html;
  EXPECT_TRUE(has(html, "title=\"Acknowledged by otto — will re-notify if it escalates\"")) << html;
  // Only this flag changes between the two renders, so the different title comes from it alone.
  a.ack_sticky = true;
  EXPECT_TRUE(has(render("suppression_badges", tmpl::ToValue(instanceView(a))),
                  "Acknowledged by otto — stays acknowledged if it gets worse"));
}

// No row is passed, so this is the drawer before the script fills it: the forms that undo an
// acknowledgement or a snooze start hidden. The ids and data-act values are looked up as exact
// text, so renaming one in the template fails here.
TEST_F(AlertBlocksTest, DrawerHoldsWhatTheShellScriptFills) {
  const std::vector<model::CloseReason> reasons = {{"fixed", "Fixed", 900, false},
                                                   {"other", "Other", 3600, true}};
  const std::map<std::string, tmpl::Value> args = {{"Reasons", tmpl::Ref(reasons)},
                                                   {"Back", tmpl::Value("/alerts?filter=all")}};
  const std::string html = render("alert_action_drawer", tmpl::Ref(args));
  for (const char* want : {"id=\"act-drawer\"",
                           "id=\"act-scrim\"",
                           "id=\"act-title\"",
                           "id=\"act-sub\"",
                           "id=\"act-state\"",
                           "id=\"act-close\"",
                           "id=\"act-ack\"",
                           "id=\"act-unack\"",
                           "id=\"act-snooze\"",
                           "id=\"act-unsnooze\"",
                           "id=\"act-close-form\"",
                           "data-act=\"ack\"",
                           "data-act=\"unack\" hidden",
                           "data-act=\"snooze\"",
                           "data-act=\"unsnooze\" hidden",
                           "name=\"comment\" required",
                           "name=\"sticky\" value=\"1\" checked",
                           "<option value=\"4320\">3 days</option>",
                           "<option value=\"other\">Other</option>",
                           "name=\"guard_minutes\"",
                           "placeholder=\"the reason's default\""}) {
    EXPECT_TRUE(has(html, want)) << want << "\n" << html;
  }
  // Every one of the five forms returns to the page.
  size_t backs = 0;
  // Stepping one character past each match keeps find from returning the same one again. The query
  // string in the address shows that the filter survives the return.
  for (size_t at = 0;
       (at = html.find("name=\"back\" value=\"/alerts?filter=all\"", at)) != std::string::npos;
       ++at) {
    ++backs;
  }
  EXPECT_EQ(backs, 5u);
}

}  // namespace
}  // namespace quillfern::api
