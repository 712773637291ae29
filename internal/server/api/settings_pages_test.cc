/*
 * Drives the settings page and its JSON routes through the test handler with an administrator's
 * session, then checks both the answer and what was stored. The fixture signs in one
 * administrator. Tests send forms with post or JSON with put, and read back through
 * StoredSettings, so a wrong page cannot hide a wrong row. Several tests build up state step by
 * step, and their later expectations depend on the earlier saves. The last test needs no server,
 * since it checks the plain text formatting on values built by hand.
 */
#include "internal/server/api/settings_pages.h"

#include <gtest/gtest.h>

#include "internal/server/api/pages_testing.h"
#include "internal/server/store/instance.h"
#include "internal/server/store/maintenance.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {
namespace {

using testing::contains;
using testing::Form;

// 48 characters, well over the 24 that RefusedValuesWriteNothing shows to be the minimum, so
// saving it is accepted.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

class SettingsPagesTest : public testing::PagesTest {
 protected:
  // The base fixture is prepared first, then the handler, then the account. The session token kept
  // in admin_ is what the tests pass to get, post and the cookie helper.
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler();
    admin_ = account("ada", "admin").token;
  }
  // A failed read marks the test as failed but still returns an empty map, so the caller carries
  // on without dereferencing an error.
  std::map<std::string, std::string> rows() {
    Result<std::map<std::string, std::string>> r = store::StoredSettings(*store_).GetSettings();
    EXPECT_TRUE(r);
    return r ? *r : std::map<std::string, std::string>{};
  }
  // Gives nullopt when there is no row and an empty string when an empty value is stored. The
  // tests depend on that difference, as with smtp_port, whose empty value is a real one.
  std::optional<std::string> row(const std::string& key) {
    auto all = rows();
    auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
  Answer put(std::string_view body) {
    return serve("PUT", "/api/v1/settings", {testing::cookie(admin_)}, body);
  }
  std::string admin_;
};

TEST_F(SettingsPagesTest, PageShowsTheFiveSectionsWithoutHTTPSOrUnbuiltSettings) {
  Answer a = get("/settings", admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  // The hidden section input identifies each form, so finding it proves that the form is there and
  // not just a heading with the same word.
  for (const char* id : {"general", "retention", "monitoring", "alerting", "agents"}) {
    EXPECT_TRUE(contains(
        a.body, "<input type=\"hidden\" name=\"section\" value=\"" + std::string(id) + "\">"))
        << id;
  }
  // The search is for the name attribute, so a key mentioned in help text or in the history would
  // not count as an input.
  for (const char* hidden : {"tls_enabled", "tls_hostname", "tls_private_key", "date_format",
                             "default_interval_seconds", "default_samples"}) {
    EXPECT_FALSE(contains(a.body, "name=\"" + std::string(hidden) + "\"")) << hidden;
  }
  // The monitoring section is left with the tick (which waits for a restart) and the factor.
  const size_t start = a.body.find("value=\"monitoring\"");
  // If the form was not found, start is npos and this search gives npos too. The assertion below
  // then stops the test before substr could throw.
  const size_t end = a.body.find("</form>", start);
  ASSERT_NE(start, std::string::npos);
  const std::string monitoring = a.body.substr(start, end - start);
  EXPECT_TRUE(contains(monitoring, "name=\"eval_tick_seconds\""));
  EXPECT_TRUE(contains(monitoring, "name=\"staleness_factor_pct\""));
  EXPECT_TRUE(contains(monitoring, ">restart</span>"));
  // Counts the inputs of this form alone. The slice begins at value="monitoring", which comes
  // after name="section" in the same tag, so the section input itself is not counted and the total
  // is 3.
  size_t names = 0;
  for (size_t at = monitoring.find("name=\""); at != std::string::npos;
       at = monitoring.find("name=\"", at + 1)) {
    ++names;
  }
  EXPECT_EQ(names, 3u) << monitoring;  // bools and the two fields
  // The About block with the instance identifier, made on this first view.
  Result<std::string> id = store::InstanceID(*store_);
  ASSERT_TRUE(id);
  EXPECT_TRUE(contains(a.body, "<code>" + *id + "</code>"));
  EXPECT_TRUE(contains(a.body, "Compact now"));
  // The support text is a script string, its line breaks escaped.
  EXPECT_TRUE(contains(a.body, "const text = \"Quillfern ")) << a.body;
  // The doubled backslash looks for a backslash followed by the letter n, the escaped form inside
  // the script string, not for a real line break.
  EXPECT_TRUE(contains(a.body, "\\ninstance=" + *id + " uptime="));
}

TEST_F(SettingsPagesTest, StoredSecretNeverReachesThePage) {
  // Stores both secrets directly, without the form, so the page is the only thing under test here.
  ASSERT_TRUE(store::StoredSettings(*store_).UpdateSettings(
      {{"enrollment_token", std::string(kToken)}, {"smtp_password", "hunter2hunter2"}}, "t"));
  Answer a = get("/settings", admin_);
  ASSERT_EQ(a.status, 200);
  // The password is searched for by its first seven characters, so a shortened form of it would
  // fail the test as well.
  EXPECT_FALSE(contains(a.body, kToken));
  EXPECT_FALSE(contains(a.body, "hunter2"));
  EXPECT_TRUE(contains(a.body, "name=\"enrollment_token\" value=\"\" placeholder=\"unchanged\""));
}

TEST_F(SettingsPagesTest, FirstSaveOfASectionWritesEveryFieldAndReportsIt) {
  // Three settings should be written: agent_timeout_seconds as 90, auto_approve as 1, and
  // auto_register as 0, because bools names it and the form does not post it.
  Answer a = post("/settings",
                  {{"section", "agents"},
                   {"bools", "auto_register auto_approve"},
                   {"enrollment_token", ""},
                   {"agent_timeout_seconds", "90"},
                   {"auto_approve", "1"},
                   {"not_a_setting", "x"}},
                  admin_);
  ASSERT_EQ(a.status, 303) << a.body;
  // Defaults included; the empty password box and the unknown key are left out.
  EXPECT_EQ(a.header.Get("Location"), "/settings?saved=3#agents");
  EXPECT_EQ(row("auto_register"), "0");
  EXPECT_EQ(row("auto_approve"), "1");
  EXPECT_EQ(row("agent_timeout_seconds"), "90");
  EXPECT_EQ(row("enrollment_token"), std::nullopt);
  EXPECT_EQ(row("not_a_setting"), std::nullopt);
  // The old value is nullopt although the setting has a default, because a change records the
  // earlier row and there was none.
  std::optional<store::SettingChange> c = audited("auto_register");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->old_value, std::nullopt);
  EXPECT_EQ(c->changed_by, "ada");

  // The address carries only the number of changes, yet the page has to name the settings that
  // were saved.
  Answer page = get("/settings?saved=3", admin_);
  // Newest first, so the keys come in reverse order.
  EXPECT_TRUE(
      contains(page.body, "Saved 3 changes: auto_register auto_approve agent_timeout_seconds"))
      << page.body;
  EXPECT_TRUE(contains(page.body, "<span class=\"muted\">unset</span>"));

  // Nothing changed the second time: saved=0 and no banner.
  a = post("/settings",
           {{"section", "agents"}, {"bools", "auto_register auto_approve"}, {"auto_approve", "1"}},
           admin_);
  // auto_register is again turned into 0 and auto_approve is again 1, both equal to their rows, so
  // neither counts as a change. The time-out is not posted and keeps its row.
  EXPECT_EQ(a.header.Get("Location"), "/settings?saved=0#agents");
  page = get("/settings?saved=0", admin_);
  EXPECT_FALSE(contains(page.body, "Saved 0"));
  // A negative count typed into the address must not produce a banner either.
  EXPECT_FALSE(contains(get("/settings?saved=-2", admin_).body, "Saved "));
}

TEST_F(SettingsPagesTest, HistoryShowsAStoredEmptyValueAsEmptyNotUnset) {
  // smtp_port accepts the empty text: first stored empty (no row before), then set to 25.
  ASSERT_EQ(put(R"({"smtp_port":""})").status, 200);
  ASSERT_EQ(put(R"({"smtp_port":"25"})").status, 200);
  const std::string body = get("/settings", admin_).body;
  // The history is listed newest first, so the first match is the change to 25 and the second is
  // the earlier change to the empty text.
  const size_t newest = body.find("<code>smtp_port</code>");
  ASSERT_NE(newest, std::string::npos) << body;
  const size_t oldest = body.find("<code>smtp_port</code>", newest + 1);
  ASSERT_NE(oldest, std::string::npos);
  // The row of the change from "" to 25 has an empty From; the first one was unset.
  const std::string_view from_newest = std::string_view(body).substr(newest, oldest - newest);
  // The slice runs from one key to the next, so it holds the newer change only. Searching the
  // whole page would find the "unset" of the older one.
  EXPECT_FALSE(contains(std::string(from_newest), "unset")) << from_newest;
  EXPECT_TRUE(contains(std::string(from_newest), "<td>25</td>")) << from_newest;
  EXPECT_TRUE(contains(body.substr(oldest), "<span class=\"muted\">unset</span>"));
}

TEST_F(SettingsPagesTest, CheckboxesAndPasswordBoxes) {
  // auto_register starts as 1, so the unticked case has to change a row and cannot pass just
  // because none exists.
  ASSERT_TRUE(store::StoredSettings(*store_).UpdateSettings(
      {{"enrollment_token", std::string(kToken)}, {"auto_register", "1"}}, "t"));
  struct {
    const char* name;
    Form form;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"unticked box stores 0", {{"bools", "auto_register"}}, "auto_register", "0"},
      {"ticked box stores 1",
       {{"bools", "auto_register"}, {"auto_register", "1"}},
       "auto_register",
       "1"},
      {"bools names no key", {{"bools", "nonsense  \t"}}, "nonsense", std::nullopt},
      {"empty box keeps the secret", {{"enrollment_token", ""}}, "enrollment_token", ""},
      {"blank box keeps the secret", {{"enrollment_token", "   "}}, "enrollment_token", ""},
  };
  // The cases share one store and run in order: the first turns auto_register from 1 to 0 and the
  // second turns it back to 1.
  for (const auto& c : cases) {
    Answer a = post("/settings", c.form, admin_);
    EXPECT_EQ(a.status, 303) << c.name;
    // For the secret, the check is against the token saved at the start and not against the want
    // column. A blank box must leave that token as it was.
    if (std::string_view(c.key) == "enrollment_token") {
      Result<store::Settings> s = store::StoredSettings(*store_).LoadSettings();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Str("enrollment_token"), kToken) << c.name;
    } else {
      EXPECT_EQ(row(c.key), c.want) << c.name;
    }
  }
}

TEST_F(SettingsPagesTest, RefusedValuesWriteNothing) {
  // The first case pairs a bad value with a good one, retention_1m_days at 7. That row must still
  // be missing after the loop, which shows that one refused value stops the whole save.
  struct {
    Form form;
    const char* err;
  } cases[] = {
      {{{"section", "retention"}, {"retention_raw_days", "soon"}, {"retention_1m_days", "7"}},
       "Raw+samples+%28days%29+must+be+a+whole+number"},
      {{{"retention_raw_days", "0"}}, "must+be+at+least+1"},
      {{{"enrollment_token", "short"}}, "must+be+at+least+24+characters"},
  };
  for (const auto& c : cases) {
    Answer a = post("/settings", c.form, admin_);
    EXPECT_EQ(a.status, 303);
    // The message travels in the query string, so the expected texts are in escaped form: "+" for
    // a space and "%28" and "%29" for the parentheses.
    const std::string loc(a.header.Get("Location"));
    EXPECT_TRUE(loc.starts_with("/settings?err=")) << loc;
    EXPECT_TRUE(contains(loc, c.err)) << loc;
  }
  EXPECT_EQ(row("retention_1m_days"), std::nullopt);
  EXPECT_EQ(row("enrollment_token"), std::nullopt);
  // The SMTP port's default is empty, so an empty port is a value it takes.
  Answer a =
      post("/settings", {{"section", "alerting"}, {"smtp_port", ""}, {"smtp_host", "mx"}}, admin_);
  // Both settings count as changes, because neither had a row before, even though the port is
  // stored as empty text.
  EXPECT_EQ(a.header.Get("Location"), "/settings?saved=2#alerting");
  EXPECT_EQ(row("smtp_port"), "");
}

TEST_F(SettingsPagesTest, RetentionSaveTakesEffectAtOnce) {
  Answer a = post("/settings", {{"section", "retention"}, {"retention_raw_days", "3"}}, admin_);
  ASSERT_EQ(a.status, 303);
  // Reads the retention of the running sample store, not the settings row, so a save that was
  // stored but never applied would fail. Index 0 is the raw tier.
  EXPECT_EQ(store_->Samples().Retention()[0], 3);
}

TEST_F(SettingsPagesTest, JSONSettingsMaskSecrets) {
  Answer a = serve("GET", "/api/v1/settings", {testing::cookie(admin_)});
  ASSERT_EQ(a.status, 200);
  // A secret that was never set reads as empty, while a stored one reads as a fixed mask further
  // down, so a client can tell the two apart without seeing the value.
  EXPECT_EQ(a.str("enrollment_token"), "");
  EXPECT_EQ(a.str("timezone"), "UTC");

  ASSERT_TRUE(put(R"({"enrollment_token":")" + std::string(kToken) + R"("})").status == 200);
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("session_lifetime_hours", "12"));
  a = serve("GET", "/api/v1/settings", {testing::cookie(admin_)});
  EXPECT_EQ(a.str("enrollment_token"), "••••••••");
  EXPECT_EQ(a.str("session_lifetime_hours"), "12");
  EXPECT_FALSE(contains(a.body, kToken));
}

TEST_F(SettingsPagesTest, JSONUpdate) {
  Answer a = put("{}");
  EXPECT_EQ(a.status, 200);
  // An update that changes nothing answers with JSON null and not with an empty array, so clients
  // must accept both shapes.
  EXPECT_EQ(a.body, "null\n");

  // One unknown key refuses the whole object.
  a = put(R"({"timezone":"Europe/Oslo","bogus":"1"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.err(), "unknown setting \"bogus\"");
  EXPECT_EQ(row("timezone"), std::nullopt);

  a = put(R"({"timezone":"Europe/Oslo","notifications_enabled":"off"})");
  ASSERT_EQ(a.status, 200) << a.body;
  boost::json::value v = a.json();
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 2u);
  const boost::json::object& first = v.as_array()[0].as_object();
  // The changes come back in key order, so notifications_enabled precedes timezone although the
  // body sent them the other way round. The word "off" is stored as "0".
  EXPECT_EQ(first.at("key"), "notifications_enabled");
  EXPECT_EQ(first.at("new_value"), "0");
  EXPECT_TRUE(first.at("old_value").is_null());
  EXPECT_EQ(first.at("changed_by"), "ada");

  struct {
    std::string body;
    testing::Headers headers;
    int status;
  } refusals[] = {
      {R"({"timezone":5})", {}, 400},
      {"not json", {}, 400},
      {R"({"timezone":"UTC"})", {{"Content-Type", "text/plain"}}, 415},
  };
  // The last case has a valid body and fails on its content type alone. The cookie is added to
  // each, so none is refused for want of a session.
  for (const auto& c : refusals) {
    testing::Headers h = c.headers;
    h.push_back(testing::cookie(admin_));
    EXPECT_EQ(serve("PUT", "/api/v1/settings", h, c.body).status, c.status) << c.body;
  }
}

TEST_F(SettingsPagesTest, JSONHistory) {
  Answer a = serve("GET", "/api/v1/settings/history", {testing::cookie(admin_)});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "null\n");
  ASSERT_TRUE(put(R"({"timezone":"Europe/Oslo","instance_name":"lab"})").status == 200);
  a = serve("GET", "/api/v1/settings/history?limit=1", {testing::cookie(admin_)});
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(a.json().is_array());
  EXPECT_EQ(a.json().as_array().size(), 1u);
  // A limit that is not a number does not fail the request, and both changes made above come back.
  a = serve("GET", "/api/v1/settings/history?limit=x", {testing::cookie(admin_)});
  EXPECT_EQ(a.json().as_array().size(), 2u);
}

TEST_F(SettingsPagesTest, RetentionEstimateTakesProposals) {
  Answer a = serve("GET",
                   "/api/v1/settings/retention-estimate?retention_raw_days=abc&retention_1m_days=0"
                   "&retention_5m_days=%2012&retention_1h_days=",
                   {testing::cookie(admin_)});
  ASSERT_EQ(a.status, 200) << a.body;
  const boost::json::value doc = a.json();
  const boost::json::array& tiers = doc.as_object().at("tiers").as_array();
  ASSERT_EQ(tiers.size(), 4u);
  // Only the 0 for 1m is taken, and it turns that tier off. The text "abc", the 12 with a leading
  // space (sent as %20) and the empty value are passed over, leaving 7, 90 and 730 days.
  struct {
    const char* tier;
    int64_t days;
    bool enabled;
  } want[] = {{"raw", 7, true}, {"1m", 0, false}, {"5m", 90, true}, {"1h", 730, true}};
  for (size_t i = 0; i < 4; ++i) {
    const boost::json::object& t = tiers[i].as_object();
    EXPECT_EQ(t.at("tier"), want[i].tier);
    EXPECT_EQ(t.at("retention_days"), want[i].days) << want[i].tier;
    EXPECT_EQ(t.at("enabled"), want[i].enabled) << want[i].tier;
  }
  EXPECT_EQ(tiers[1].as_object().at("projected_bytes"), 0);
}

TEST_F(SettingsPagesTest, CompactReportsTheBytesFreed) {
  Answer a = post("/settings/compact", {}, admin_);
  ASSERT_EQ(a.status, 303);
  const std::string loc(a.header.Get("Location"));
  EXPECT_TRUE(loc.starts_with("/settings?compacted=")) << loc;
  // The number of bytes freed varies, so only the unit is checked. The "+" is the escaped space
  // between number and unit.
  EXPECT_TRUE(loc.ends_with("+B#retention") || loc.ends_with("+KB#retention")) << loc;
  Answer page = get("/settings?compacted=0+B", admin_);
  EXPECT_TRUE(contains(page.body, "Compacted. 0 B returned to the filesystem."));
}

TEST(SettingsSupportText, UptimeAndTierLines) {
  // 177125 seconds is 49 hours (176400) plus 725 seconds, which is 12 minutes and 5 seconds.
  // Leading zero units are dropped but later ones are kept, so 3600 gives "1h0m0s".
  struct {
    int64_t in;
    const char* want;
  } uptimes[] = {{0, "0s"}, {42, "42s"}, {300, "5m0s"}, {177125, "49h12m5s"}, {3600, "1h0m0s"}};
  for (const auto& c : uptimes) EXPECT_EQ(uptimeText(c.in), c.want) << c.in;

  SettingsData d;
  d.about = AboutData{"0.4.24", "gcc-12.2.0", "linux/amd64", 34, 3, 2048, 65, "00112233aabbccdd"};
  store::RetentionEstimate est;
  // 1288490189 bytes is 1.2 times 2^30, and 41 << 20 is exactly 41 MB, so both are shown in units
  // of 1024.
  est.tiers.push_back(store::RetentionPlan{
      .tier = "1m", .retention_days = 30, .bytes = 1288490189, .bytes_per_day = 41 << 20});
  d.retention = est;
  // One changed field, one at its default, one secret: only the changed key, never a value.
  d.sections.push_back(SettingsSection{"general",
                                       "General",
                                       "",
                                       {{store::LookupSetting("timezone"), "Europe/Oslo"},
                                        {store::LookupSetting("instance_name"), "Quillfern"},
                                        {store::LookupSetting("smtp_password"), ""}}});
  EXPECT_EQ(d.Diagnostics(),
            "Quillfern 0.4.24\n"
            "compiler=gcc-12.2.0 platform=linux/amd64 schema=34\n"
            "instance=00112233aabbccdd uptime=1m5s\n"
            "hosts=3\n"
            "database=2 KB\n"
            "tier 1m    30d    1.2 GB  41 MB/day\n"
            "non-default: timezone\n");
}

}  // namespace
}  // namespace quillfern::api
