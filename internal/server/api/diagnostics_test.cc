#include "internal/server/api/diagnostics.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/api/pages_testing.h"
#include "internal/server/api/zip_testing.h"
#include "internal/server/diag/log.h"
#include "internal/server/diag/ring.h"
#include "internal/server/notify/channel_store.h"
#include "internal/server/store/channels.h"
#include "internal/server/store/hosts.h"
#include "internal/server/store/instance.h"
#include "internal/server/store/settings.h"

namespace quillfern::api {
namespace {

using namespace std::chrono_literals;

using Member = testing::ZipMember;
using testing::unzip;

// What the central directory says of each member: its compression method and whether its
// extended timestamp field (when it has one) holds a modification time.
struct Stored {
  int method = -1;
  bool mtime = false;
};

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::vector<Stored> centralDirectory(const std::string& zip) {
  std::vector<Stored> out;
  if (zip.size() < 22 || le(zip, zip.size() - 22, 4) != 0x06054b50) {
    ADD_FAILURE() << "no end of central directory record";
    return out;
  }
  const size_t eocd = zip.size() - 22;
  size_t at = le(zip, eocd + 16, 4);
  for (uint32_t i = 0, n = le(zip, eocd + 10, 2); i < n && at + 46 <= zip.size(); ++i) {
    EXPECT_EQ(le(zip, at, 4), 0x02014b50u);
    Stored s{static_cast<int>(le(zip, at + 10, 2))};
    const size_t name = le(zip, at + 28, 2), extra = le(zip, at + 30, 2);
    const size_t comment = le(zip, at + 32, 2);
    for (size_t x = at + 46 + name; x + 4 <= at + 46 + name + extra;) {
      if (le(zip, x, 2) == 0x5455 && le(zip, x + 2, 2) > 0) s.mtime = (zip[x + 4] & 1) != 0;
      x += 4 + le(zip, x + 2, 2);
    }
    out.push_back(s);
    at += 46 + name + extra + comment;
  }
  return out;
}

// The text of a JSON string; a marker for any other value.
std::string jsonText(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "(not text) " + boost::json::serialize(v);
}

boost::json::value parse(const Member& m) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(m.data, ec);
  EXPECT_FALSE(ec) << m.name << ": " << m.data;
  return v;
}

const Member& member(const std::vector<Member>& all, std::string_view name) {
  for (const Member& m : all) {
    if (m.name == name) return m;
  }
  static const Member none;
  ADD_FAILURE() << "no member " << name;
  return none;
}

constexpr std::string_view kMemberOrder[] = {"manifest.json",    "log.txt",    "settings.json",
                                             "hosts.json",       "rules.json", "channels.json",
                                             "alert-events.json"};

class DiagnosticsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    makeHandler("console", "console-password");
  }

  Answer bundle() {
    return serve("GET", "/settings/diagnostics.zip",
                 {testing::basic("console", "console-password")});
  }

  // The bundle's members, after checking the answer and the archive's layout.
  std::vector<Member> members() {
    Answer a = bundle();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/zip");
    std::vector<Member> all = unzip(a.body);
    std::vector<std::string_view> names;
    names.reserve(all.size());
    names.reserve(all.size());
    for (const Member& m : all) names.push_back(m.name);
    EXPECT_EQ(names,
              std::vector<std::string_view>(std::begin(kMemberOrder), std::end(kMemberOrder)));
    for (const Stored& s : centralDirectory(a.body)) {
      EXPECT_EQ(s.method, 8);  // deflate
      EXPECT_FALSE(s.mtime);
    }
    return all;
  }

  void exec(std::string_view sql) {
    Result<sqlite::Pool::Lease> conn = store_->Writer();
    ASSERT_TRUE(conn);
    Status st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << st.error().text();
  }
};

TEST(DiagnosticsFileName, UTCStampInTheName) {
  using std::chrono::sys_days;
  struct {
    std::chrono::system_clock::time_point t;
    const char* want;
  } cases[] = {
      {sys_days{std::chrono::year{2026} / 2 / 3} + 9h + 5min + 7s + 900ms,
       "quillfern-diagnostics-20260203-090507.zip"},
      {sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s,
       "quillfern-diagnostics-19991231-235959.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticsFileName(c.t), c.want);
}

TEST_F(DiagnosticsTest, NoSecretReachesAnyMember) {
  // Secrets in the settings, a channel, its last error and the log ring.
  const std::string token = "enrol-4d1f0c9e8b7a6f5e4d3c2b1a0";
  const std::string smtp = "smtp-pass-Zq81xx";
  const std::string hook = "https://hooks.example.com/services/T000/B000/XSECRETPATHX";
  const std::string header = "Bearer-hdr-SEKRIT-99";
  ASSERT_TRUE(store::StoredSettings(*store_).UpdateSettings(
      {{"enrollment_token", token},
       {"smtp_password", smtp},
       {"instance_name", "lab"},
       {"webhook_url", "https://hooks.example.com/services/T1/B1/WEBHOOKTOKEN"}},
      "test"));
  ASSERT_TRUE(store::StoredSettings(*store_).SaveSetting("session_lifetime_hours", "opaque-77"));

  model::Channel ch;
  ch.name = "ops hook";
  ch.type = "webhook";
  ch.config = {{"url", hook}, {"secret_header", header}};
  Status saved = notify::ChannelStore(*store_).SaveChannel(ch);
  ASSERT_TRUE(saved) << saved.error().text();
  const std::vector<model::Route> routes = {{.kind = "tag", .value = "prod"},
                                            {.kind = "severity", .value = "critical"}};
  ASSERT_TRUE(store::Channels(*store_).SaveRoutes(ch.id, routes));
  ASSERT_TRUE(
      store::Channels(*store_).RecordChannelResult(ch.id, "failed", "post " + hook + ": 500"));

  diag::LogRing().Write("2026/02/03 09:00:00 fetch https://alice:s3cr3tpass@example.com/ failed\n");
  diag::LogRing().Write("2026/02/03 09:00:01 agent said token=tok-abcdef123456 refused\n");
  diag::LogRing().Write("2026/02/03 09:00:02 header Authorization: Bearer abcdefghijkl123456\n");

  std::vector<Member> all = members();
  const std::string secrets[] = {token,
                                 smtp,
                                 "XSECRETPATHX",
                                 header,
                                 "s3cr3tpass",
                                 "tok-abcdef123456",
                                 "abcdefghijkl123456",
                                 "opaque-77",
                                 "WEBHOOKTOKEN"};
  for (const Member& m : all) {
    for (const std::string& s : secrets) {
      EXPECT_EQ(m.data.find(s), std::string::npos) << s << " in " << m.name;
    }
  }

  boost::json::object settings = parse(member(all, "settings.json")).as_object();
  EXPECT_EQ(jsonText(settings.at("enrollment_token")), std::string(kRedacted));
  EXPECT_EQ(jsonText(settings.at("smtp_password")), std::string(kRedacted));
  EXPECT_EQ(jsonText(settings.at("tls_private_key")), "");  // a secret that is not set
  EXPECT_EQ(jsonText(settings.at("instance_name")), "lab");
  EXPECT_EQ(jsonText(settings.at("webhook_url")), "https://hooks.example.com/[redacted]");
  EXPECT_EQ(jsonText(settings.at("session_lifetime_hours")),
            std::string(kRedacted));  // rows without a definition
  EXPECT_EQ(jsonText(settings.at("instance_id")), std::string(kRedacted));
  EXPECT_EQ(settings.size(), store::SettingDefs().size() + 2);

  boost::json::array channels = parse(member(all, "channels.json")).as_array();
  ASSERT_EQ(channels.size(), 1u);
  boost::json::object c = channels[0].as_object();
  EXPECT_EQ(jsonText(c.at("name")), "ops hook");
  EXPECT_EQ(c.at("config_keys"), boost::json::parse(R"(["secret_header","url"])"));
  EXPECT_EQ(c.at("routes"),
            boost::json::parse(R"(["host is tagged prod","severity is critical"])"));
  EXPECT_EQ(jsonText(c.at("last_status")), "failed");
  EXPECT_NE(c.at("last_error").as_string().find("[redacted]"), std::string::npos);
  EXPECT_FALSE(c.contains("config_error"));

  const std::string& log = member(all, "log.txt").data;
  EXPECT_NE(log.find("agent said token=[redacted] refused"), std::string::npos) << log;
  EXPECT_FALSE(log.ends_with("\n"));
}

TEST_F(DiagnosticsTest, ManifestNamesTheInstanceAndItsShape) {
  Result<model::CreatedHost> web = store::Hosts(*store_).CreateHost("web-1");
  ASSERT_TRUE(web);
  std::vector<Member> all = members();
  const std::string& text = member(all, "manifest.json").data;
  EXPECT_TRUE(text.starts_with("{\n  \"generated_at\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  boost::json::object m = parse(member(all, "manifest.json")).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "hosts_by_kind", "instance_id",
                                            "num_cpu", "num_threads", "os_arch", "runtime_version",
                                            "schema_version", "table_rows"}));
  EXPECT_EQ(jsonText(m.at("generated_at")), "2024-03-08T00:00:00Z");  // the test clock
  Result<std::string> id = store::InstanceID(*store_);
  ASSERT_TRUE(id);
  EXPECT_EQ(jsonText(m.at("instance_id")), *id);  // made by the bundle, and kept
  EXPECT_EQ(m.at("hosts_by_kind"), boost::json::parse(R"({"machine":1})"));
  EXPECT_GE(m.at("num_cpu").as_int64(), 1);
  EXPECT_GE(m.at("num_threads").as_int64(), 1);
  EXPECT_GT(m.at("schema_version").as_int64(), 0);
  const boost::json::object& rows = m.at("table_rows").as_object();
  EXPECT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows.at("host"), 1);
  EXPECT_EQ(rows.at("app_user"), 0);

  boost::json::array hosts = parse(member(all, "hosts.json")).as_array();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(jsonText(hosts[0].at("hostname")), "web-1");
  EXPECT_TRUE(hosts[0].at("last_seen").is_null());
  EXPECT_FALSE(hosts[0].as_object().contains("ip_address"));
}

TEST_F(DiagnosticsTest, EmptyLogsAndListsStillMakeAWholeBundle) {
  std::vector<Member> all = members();
  EXPECT_EQ(member(all, "alert-events.json").data, "null\n");
  EXPECT_EQ(member(all, "channels.json").data, "[]\n");
  EXPECT_TRUE(parse(member(all, "rules.json")).is_array());  // the shipped rules
}

TEST_F(DiagnosticsTest, EventsNewestFirst) {
  exec(
      "INSERT INTO alert_event (rule_name, entity_label, ts, kind, from_state, to_state, actor) "
      "VALUES ('Disk <full>', 'web-1 /', 10, 'state_change', 'ok', 'warning', 'system'), "
      "('Disk <full>', 'web-1 /', 20, 'ack', 'warning', 'warning', 'ann');");
  std::vector<Member> all = members();
  const Member& events = member(all, "alert-events.json");
  EXPECT_NE(events.data.find("Disk \\u003cfull\\u003e"), std::string::npos) << events.data;
  boost::json::array list = parse(events).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(jsonText(list[0].at("kind")), "ack");
  EXPECT_EQ(jsonText(list[1].at("kind")), "state_change");
}

TEST_F(DiagnosticsTest, UnreadableRulesLeaveTheOtherMembers) {
  exec("ALTER TABLE alert_rule RENAME TO alert_rule_gone;");
  std::vector<Member> all = members();
  boost::json::object rules = parse(member(all, "rules.json")).as_object();
  EXPECT_EQ(rules.size(), 1u);
  EXPECT_NE(rules.at("error").as_string().find("alert_rule"), std::string::npos);
  EXPECT_EQ(member(all, "channels.json").data, "[]\n");
  EXPECT_EQ(member(all, "alert-events.json").data, "null\n");
  boost::json::object m = parse(member(all, "manifest.json")).as_object();
  EXPECT_EQ(m.at("table_rows").at("alert_rule"), -1);
}

TEST_F(DiagnosticsTest, OnlyAdministrators) {
  struct {
    const char* role;
    int want;
  } cases[] = {{"viewer", 403}, {"operator", 403}, {"editor", 403}, {"admin", 200}};
  for (const auto& c : cases) {
    Account a = account(std::string("user-") + c.role, c.role);
    Answer got = get("/settings/diagnostics.zip", a.token);
    EXPECT_EQ(got.status, c.want) << c.role;
    if (c.want == 200) {
      EXPECT_EQ(got.header.Get("Content-Disposition"),
                "attachment; filename=\"quillfern-diagnostics-20240308-000000.zip\"");
    }
  }
  EXPECT_EQ(serve("GET", "/settings/diagnostics.zip").status, 303);  // to sign-in
}

// An answer whose every write fails, as when the client has gone.
class GoneWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  Status Write(std::string_view) override { return Fail("connection closed"); }
  Status Flush() override { return Fail("connection closed"); }

 private:
  http::Header header_;
};

TEST_F(DiagnosticsTest, LostConnectionEndsTheBundleAfterTheFirstJSONMember) {
  // Enough log to fill the archive's write buffer while log.txt is written.
  for (int i = 0; i < 1000; ++i) {
    diag::LogRing().Write(
        fmt::format("2026/02/03 09:00:00 filler {}\n", encoding::SHA256Hex(std::to_string(i))));
  }
  std::vector<std::string> logged;
  std::mutex mu;
  diag::SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  Result<http::Request> r = http::Request::Make("GET", "/settings/diagnostics.zip");
  ASSERT_TRUE(r);
  r->host = "monitor:8080";
  r->remote_addr = "192.0.2.7:5555";
  r->header.Add("Authorization", testing::basic("console", "console-password").second);
  GoneWriter w;
  handler_->ServeHTTP(w, *r);
  diag::SetLogSinkForTest(nullptr);

  std::vector<std::string> ours;
  for (const std::string& l : logged) {
    if (size_t at = l.find("quillfern-server: diagnostics: "); at != std::string::npos) {
      ours.push_back(l.substr(at + 31, l.find(':', at + 31) - at - 31));
    }
  }
  // The log goes on to the next member; a JSON member ends the bundle.
  EXPECT_EQ(ours, (std::vector<std::string>{"log.txt", "settings.json"}));
}

}  // namespace
}  // namespace quillfern::api
