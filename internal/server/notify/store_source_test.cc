// The delivery engine's reads and writes over a real store: routing subjects, the settings
// readers and the recorder.
#include "internal/server/notify/store_source.h"

#include <gtest/gtest.h>

#include "internal/server/secret/secret.h"
#include "internal/server/store/store_testing.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;
using store::Store;

class ChannelsTest : public store::testing::StoreTest {
 protected:
  // Opens the secret box under root_, creating its key file on first use. EXPECT_TRUE only records
  // a failure, so the dereference below relies on LoadOrCreate having succeeded.
  secret::Box box(const std::string& name) {
    quillfern::Result<secret::Box> b = secret::LoadOrCreate(root_ + "/" + name);
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return *b;
  }
  // Writes the row through the connection from side() instead of the store under test, so the test
  // picks the id and both timestamps are 1. A failed insert returns from this helper only; the
  // calling test goes on.
  void channel(int64_t id, std::string_view name, bool enabled, std::string_view plain,
               std::string_view sealed) {
    sqlite::Conn c = side();
    ASSERT_TRUE(
        c.Exec("INSERT INTO notification_channel (id, name, type, enabled, config_json, "
               "config_encrypted, created_at, updated_at) VALUES (?, ?, 'slack', ?, ?, "
               "?, 1, 1)",
               id, name, enabled, plain, sealed));
  }
};

TEST_F(ChannelsTest, RouteSubjectTags) {
  Store& s = open();
  // The middle piece of ' prod , ,db ' is blank and must drop out, leaving prod and db. In SQLite
  // char(160) is the no-break space, which an ASCII-only trim would leave around "edge".
  exec(
      "INSERT INTO host (hostname, api_key, tags, created_at) VALUES "
      "('web-01', 'k1', ' prod , ,db ', 1), ('bare', 'k2', '', 1), "
      "('nbsp', 'k3', char(160) || 'edge' || char(160) || ',' || char(160), 1)");
  Message m;
  m.hostname = "web-01";
  m.rule_name = "CPU usage";
  m.severity = "warning";
  Subject sub = RouteSubject(s, m);
  EXPECT_EQ(sub.tags, (std::vector<std::string>{"prod", "db"}));
  EXPECT_EQ(sub.rule_name, "CPU usage");
  EXPECT_EQ(sub.severity, "warning");
  // The host lookup is case sensitive: "WEB-01" finds no row, so the subject has no tags.
  m.hostname = "WEB-01";
  EXPECT_TRUE(RouteSubject(s, m).tags.empty());
  m.hostname = "bare";
  EXPECT_TRUE(RouteSubject(s, m).tags.empty());
  // Trimmed of Unicode white space like route values, so that a tag route still matches.
  m.hostname = "nbsp";
  EXPECT_EQ(RouteSubject(s, m).tags, std::vector<std::string>{"edge"});
}

TEST_F(ChannelsTest, NotifySettingsReadEveryCall) {
  Store& s = open();
  // The readers are made once, before any setting row exists, and reused after the insert below. A
  // value cached at this point would fail the second half.
  auto [window, quiet] = NotifySettings(s);
  EXPECT_EQ(window(), 60s);
  QuietHours q = quiet();
  EXPECT_FALSE(q.enabled);
  EXPECT_EQ(q.start, "22:00");

  // An empty start falls back to 22:00, as a missing one does. The unknown time zone leaves
  // location null but does not switch the quiet hours off.
  exec(
      "INSERT INTO setting (key, value) VALUES ('grouping_window_seconds', '0'), "
      "('quiet_hours_enabled', '1'), ('quiet_hours_start', ''), ('timezone', 'Nowhere/Land')");
  EXPECT_EQ(window(), 0s);
  q = quiet();
  EXPECT_TRUE(q.enabled);
  EXPECT_EQ(q.start, "22:00");
  EXPECT_EQ(q.end, "07:00");
  EXPECT_EQ(q.location, nullptr);
  EXPECT_TRUE(logged("store: quiet hours: timezone \"Nowhere/Land\" is not known here"));
}

TEST_F(ChannelsTest, RecorderWritesLogAndLastStatus) {
  Store& s = open();
  channel(1, "one", true, "{}", "");
  // The fixed clock lets ts and last_sent_at be compared with exactly 5000.
  clock_.SetMS(5000);
  DeliveryRecorder rec(s);
  Attempt a;
  a.channel_id = 1;
  a.channel_name = "one";
  a.kind = "problem";
  a.instance_id = 7;
  a.status = "retrying";
  a.attempt = 1;
  a.error = "answered 503";
  a.response_code = 503;
  // 1900 microseconds is 1.9 ms; the log is expected to hold 1, so the fraction is cut and not
  // rounded.
  a.duration = std::chrono::microseconds(1900);
  rec.RecordAttempt(a);
  // The retry has its log row, but the channel's last status is still empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE last_status = ''"), 1);

  a.status = "failed";
  a.attempt = 2;
  // Zero for the response code and the duration stands for "none"; both must reach the log as
  // NULL.
  a.response_code = 0;
  a.duration = 0ns;
  rec.RecordAttempt(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE last_status = 'failed' AND "
                  "last_error = 'answered 503' AND last_sent_at IS NULL"),
            1);

  // The failure left last_sent_at NULL. After this success and the drop that follows, the last
  // status is the drop's while the time of sending is still there.
  a.status = "sent";
  a.error = "";
  rec.RecordAttempt(a);
  a.status = "dropped";
  rec.RecordAttempt(a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_channel WHERE last_status = 'dropped' AND "
                  "last_sent_at = 5000"),
            1);

  // One row for each call so far: retrying, failed, sent and dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE status = 'retrying' AND "
                  "duration_ms = 1 AND response_code = 503 AND instance_id = 7 AND "
                  "episode_id IS NULL AND ts = 5000"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE status = 'failed' AND "
                  "duration_ms IS NULL AND response_code IS NULL"),
            1);

  // A drop that names no channel is logged but touches no channel.
  Attempt none;
  none.status = "dropped";
  rec.RecordAttempt(none);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notification_log WHERE channel_id IS NULL"), 1);
}

}  // namespace
}  // namespace quillfern::notify
