/*
 * Pins down what an alert instance derives from its fields (open or not, when it fired, its
 * subkey, what suppresses it at a given time) and the JSON of instances, suppression states and
 * events. Some tests reuse one record and change a field between expectations, so later checks
 * depend on earlier assignments. The JSON checks compare literal text, which makes key order and
 * the choice between null and a left-out key part of what is held fixed.
 */
#include "internal/server/model/alert.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"

namespace quillfern::model {
namespace {

template <class T>
std::string jsonOf(const T& v) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, v);
  return out;
}

TEST(AlertInstanceTest, OpenAndFired) {
  AlertInstance a;
  a.state = "pending";
  a.state_since = 50;
  EXPECT_TRUE(a.IsOpen());
  EXPECT_EQ(a.FiredAt(), 50);
  // Until an episode start is set, FiredAt falls back to state_since (50); once set, the episode
  // start wins (40).
  a.episode_started_at = 40;
  EXPECT_EQ(a.FiredAt(), 40);
  a.closed_at = 60;
  EXPECT_FALSE(a.IsOpen());
  // With the close time cleared, only the state can make the next check false.
  a.closed_at.reset();
  a.state = "ok";
  EXPECT_FALSE(a.IsOpen());

  struct {
    const char* entity_id;
    const char* want;
  } subkeys[] = {{"v:3:/var%3Alog", "/var:log"}, {"h:3", ""}, {"nonsense", ""}};
  // The subkey is what follows the second colon, percent-decoded: "/var%3Alog" gives "/var:log".
  // An id without that part gives "".
  for (const auto& c : subkeys) {
    a.entity_id = c.entity_id;
    EXPECT_EQ(a.Subkey(), c.want) << c.entity_id;
  }
}

TEST(AlertInstanceTest, SuppressionAtATime) {
  AlertInstance a;
  a.snooze_until = 1000;
  a.reopen_not_before = 5000;
  a.ack_at = 10;
  a.ack_by = "otto";
  a.ack_sticky = false;
  SuppressionState during = a.Suppression(999);
  EXPECT_TRUE(during.snoozed);
  EXPECT_EQ(during.snooze_until, 1000);
  EXPECT_TRUE(during.acked);
  EXPECT_EQ(during.ack_by, "otto");
  EXPECT_FALSE(during.ack_sticky);
  // At and after its end the snooze is over; the guard's end is reported regardless.
  SuppressionState after = a.Suppression(1000);
  EXPECT_FALSE(after.snoozed);
  EXPECT_FALSE(after.snooze_until);
  EXPECT_FALSE(after.closed);
  EXPECT_EQ(after.muted_until, 5000);
  // The ended snooze's time and the false ack_sticky are left out, not written as null or false.
  EXPECT_EQ(jsonOf(after),
            R"({"acked":true,"ack_by":"otto","snoozed":false,"maintenance":false,)"
            R"("dependency":false,"closed":false,"muted_until":5000,"flapping":false})");
}

TEST(AlertJSONTest, DisplayFieldsOnlyWhenSet) {
  AlertInstance a;
  a.id = 7;
  a.state = "critical";
  // Ending on reopen_not_before proves that no display field follows it.
  const std::string bare = jsonOf(a);
  EXPECT_TRUE(bare.ends_with(R"("close_state":"","reopen_not_before":null})")) << bare;
  EXPECT_NE(bare.find(R"("last_sample_at":0,"last_value":null,"current_episode_id":null,)"
                      R"("sample_window":"[]","dealert_count":0,"flap_buffer":0,)"),
            std::string::npos)
      << bare;
  a.hostname = "web-01";
  a.crit_threshold = 90;
  a.episode_started_at = 12;
  EXPECT_TRUE(
      jsonOf(a).ends_with(R"("reopen_not_before":null,"hostname":"web-01","crit_threshold":90,)"
                          R"("episode_started_at":12})"));

  AlertEventRow e;
  e.rule_name = "CPU usage";
  e.entity_label = "web-01";
  e.ts = 5;
  e.kind = "ack";
  e.to_state = "warning";
  e.actor = "otto";
  EXPECT_EQ(jsonOf(e),
            R"({"instance_id":null,"episode_id":null,"rule_name":"CPU usage",)"
            R"("entity_label":"web-01","host_id":null,"ts":5,"kind":"ack","to_state":"warning",)"
            R"("actor":"otto"})");
}

}  // namespace
}  // namespace quillfern::model
