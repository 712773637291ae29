#include "internal/server/api/channel_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/pages_testing.h"

namespace quillfern::api {
namespace {

using testing::basic;
using testing::contains;
using testing::Form;

// A chat type of the tests: a secret address, a name, a switch, a text area and a choice. Its
// sends are counted and fail for a username of "refuse".
class ChatType : public notify::Notifier, public notify::Fielder {
 public:
  std::string Describe(const notify::Config& cfg) const override {
    return "chat as " + cfg.Str("username");
  }
  std::string Label() const override { return "Chat"; }
  Status Send(std::stop_token, const notify::Config& cfg, const notify::Message& msg,
              notify::Result& result) const override {
    std::lock_guard lock(mu);
    sent.push_back(msg);
    if (cfg.Str("username") == "refuse") {
      result.response_code = 403;
      return Fail("it answered 403 Forbidden:\nno such hook");
    }
    result.response_code = 200;
    return {};
  }
  std::string Type() const override { return "chat"; }
  Status Validate(const notify::Config& cfg) const override {
    if (cfg.Str("webhook_url").empty()) return Fail("a chat channel needs a webhook URL");
    return {};
  }
  std::vector<notify::Field> Fields() const override {
    auto field = [](std::string key, std::string label, std::string kind,
                    std::string def = "", bool required = false,
                    std::vector<std::string> choices = {}) {
      notify::Field f;
      f.key = std::move(key);
      f.label = std::move(label);
      f.kind = std::move(kind);
      f.default_value = std::move(def);
      f.required = required;
      f.choices = std::move(choices);
      return f;
    };
    return {
        field("webhook_url", "Webhook URL", "password", "", true),
        field("username", "Username", "text", "quillfern"),
        field("mention_all", "Mention everyone", "bool"),
        field("notes", "Notes", "textarea"),
        field("level", "Level", "choice", "low", false, {"low", "high"}),
    };
  }

  static std::mutex mu;
  static std::vector<notify::Message> sent;  // guarded by mu
};
std::mutex ChatType::mu;
std::vector<notify::Message> ChatType::sent;

// A type without fields.
class BareType : public notify::Notifier {
 public:
  std::string Describe(const notify::Config&) const override { return "nowhere"; }
  std::string Label() const override { return "Bare"; }
  Status Send(std::stop_token, const notify::Config&, const notify::Message&,
              notify::Result&) const override {
    return {};
  }
  std::string Type() const override { return "bare"; }
  Status Validate(const notify::Config&) const override { return {}; }
};

void registerTestTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    notify::Register(std::make_unique<ChatType>());
    notify::Register(std::make_unique<BareType>());
  });
}

const notify::Notifier& chat() { return *notify::Lookup("chat"); }

class ChannelPagesTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    registerTestTypes();
    PagesTest::SetUp();
    makeHandler("console", "console-password");
    std::lock_guard lock(ChatType::mu);
    ChatType::sent.clear();
  }

  testing::Headers admin() { return {basic("console", "console-password")}; }
  Answer adminGet(std::string_view target) { return serve("GET", target, admin()); }
  Answer adminForm(std::string_view target, const Form& f) {
    testing::Headers h = admin();
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return serve("POST", target, h, testing::encodeForm(f));
  }
  Answer adminJSON(std::string_view method, std::string_view target, std::string_view body) {
    return serve(method, target, admin(), body);
  }
};

// ---- The form's fields and how a post changes the settings ----

TEST(ChannelFieldsTest, BuildFieldsShowsDefaultsValuesAndWhetherASecretIsSet) {
  registerTestTypes();
  std::vector<ChannelField> fresh = buildFields(chat(), nullptr);
  ASSERT_EQ(fresh.size(), 5u);
  EXPECT_EQ(fresh[0].key, "webhook_url");
  EXPECT_TRUE(fresh[0].IsPassword());
  EXPECT_FALSE(fresh[0].already_set);
  EXPECT_EQ(fresh[1].value, "quillfern");  // the default fills a new form
  EXPECT_EQ(fresh[4].value, "low");

  model::ChannelConfig cfg{{"webhook_url", "https://hooks.example/x"}, {"username", ""},
                           {"mention_all", "1"}};
  std::vector<ChannelField> stored = buildFields(chat(), &cfg);
  EXPECT_TRUE(stored[0].already_set);
  EXPECT_EQ(stored[0].value, "");  // a secret never reaches the form
  EXPECT_EQ(stored[1].value, "quillfern");  // an empty value shows the default
  EXPECT_TRUE(stored[2].On());
  EXPECT_FALSE(stored[3].On());

  EXPECT_TRUE(buildFields(*notify::Lookup("bare"), &cfg).empty());
}

// A posted form with body.
http::Request formRequest(std::string body) {
  Result<http::Request> r = http::Request::Make("POST", "/settings/channels/1");
  EXPECT_TRUE(r);
  r->header.Set("Content-Type", "application/x-www-form-urlencoded");
  r->SetBody(std::move(body));
  return std::move(*r);
}

TEST(ChannelFieldsTest, ApplyChannelForm) {
  registerTestTypes();
  const model::ChannelConfig before{{"webhook_url", "https://hooks.example/old"},
                                    {"username", "bot"},
                                    {"mention_all", "1"},
                                    {"notes", "call Ann"},
                                    {"extra", "kept"}};
  struct {
    const char* name;
    std::string body;
    model::ChannelConfig want;
  } cases[] = {
      {"a blank secret keeps the stored one, an unticked switch and a cleared text go",
       "name=+Ops+&enabled=1&min_severity=critical&webhook_url=++&username=bot&notes=",
       {{"webhook_url", "https://hooks.example/old"}, {"username", "bot"}, {"extra", "kept"}}},
      {"a new secret replaces the stored one; values are trimmed",
       "name=Ops&webhook_url=+https%3A%2F%2Fhooks.example%2Fnew+&username=+ann+&mention_all=1"
       "&notes=call+Ann&level=high",
       {{"webhook_url", "https://hooks.example/new"},
        {"username", "ann"},
        {"mention_all", "1"},
        {"notes", "call Ann"},
        {"level", "high"},
        {"extra", "kept"}}},
      {"a switch is on only for exactly 1",
       "name=Ops&mention_all=on&username=bot&notes=call+Ann",
       {{"webhook_url", "https://hooks.example/old"},
        {"username", "bot"},
        {"notes", "call Ann"},
        {"extra", "kept"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = formRequest(c.body);
    model::Channel ch;
    ch.config = before;
    ASSERT_TRUE(applyChannelForm(ch, chat(), r));
    EXPECT_EQ(ch.config, c.want);
  }

  http::Request broken = formRequest("name=Ops%2&enabled=1&min_severity=warning");
  model::Channel ch;
  Status st = applyChannelForm(ch, chat(), broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not read the form");

  http::Request named_form = formRequest("name=+On+call+&enabled=1&min_severity=critical");
  model::Channel named;
  ASSERT_TRUE(applyChannelForm(named, chat(), named_form));
  EXPECT_EQ(named.name, "On call");
  EXPECT_TRUE(named.enabled);
  EXPECT_EQ(named.min_severity, "critical");
}

// ---- The channel JSON ----

TEST(MaskChannelsTest, SecretsAreBulletsWhenSetAndAbsentWhenEmpty) {
  registerTestTypes();
  auto channel = [](int64_t id, std::string name, std::string type) {
    model::Channel ch;
    ch.id = id;
    ch.name = std::move(name);
    ch.type = std::move(type);
    return ch;
  };
  model::Channel set = channel(3, "Ops", "chat");
  set.min_severity = "warning";
  set.config = {{"webhook_url", "https://hooks.example/x"}, {"username", "bot"}};
  set.last_sent_at = 1'700'000'000'000;
  model::Channel unset = channel(4, "Quiet", "chat");
  unset.enabled = false;
  unset.config = {{"webhook_url", ""}, {"username", "bot"}};
  unset.config_error = "its credentials were encrypted with a different key; re-enter them";
  model::Channel unknown = channel(5, "Old", "pager");
  unknown.config = {{"number", "+44 20 7946 0000"}, {"empty", ""}};

  std::string out;
  json::Writer w(out);
  writeValue(w, maskChannels({set, unset, unknown}));
  EXPECT_EQ(out,
            "[{\"config\":{\"username\":\"bot\",\"webhook_url\":\"••••••••\"},\"config_error\":\"\","
            "\"enabled\":true,\"id\":3,\"last_error\":\"\",\"last_sent_at\":1700000000000,"
            "\"last_status\":\"\",\"min_severity\":\"warning\",\"name\":\"Ops\",\"type\":\"chat\"},"
            "{\"config\":{\"username\":\"bot\"},\"config_error\":\"its credentials were encrypted "
            "with a different key; re-enter them\",\"enabled\":false,\"id\":4,\"last_error\":\"\","
            "\"last_sent_at\":null,\"last_status\":\"\",\"min_severity\":\"\",\"name\":\"Quiet\","
            "\"type\":\"chat\"},"
            "{\"config\":{\"number\":\"••••••••\"},\"config_error\":\"\",\"enabled\":true,"
            "\"id\":5,\"last_error\":\"\",\"last_sent_at\":null,\"last_status\":\"\","
            "\"min_severity\":\"\",\"name\":\"Old\",\"type\":\"pager\"}]");
}

// ---- The pages ----

TEST_F(ChannelPagesTest, ListPageWithoutChannels) {
  Answer page = adminGet("/settings/channels?notice=Channel+deleted.");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Notification channels</title>"));
  EXPECT_TRUE(contains(page.body, "class=\"nav-item active\" href=\"/settings/channels\""));
  EXPECT_TRUE(contains(page.body, "Channel deleted."));
  EXPECT_TRUE(contains(page.body, "No channels yet. Alerts are still evaluated and visible here; "
                                  "nothing is being sent."));
  // One button per type, in the order of their labels.
  const size_t bare = page.body.find("href=\"/settings/channels/new?type=bare\">Add Bare</a>");
  const size_t chat = page.body.find("href=\"/settings/channels/new?type=chat\">Add Chat</a>");
  ASSERT_NE(bare, std::string::npos);
  ASSERT_NE(chat, std::string::npos);
  EXPECT_LT(bare, chat);
}

TEST_F(ChannelPagesTest, NewChannelForm) {
  for (const char* target : {"/settings/channels/new", "/settings/channels/new?type=pager"}) {
    Answer a = adminGet(target);
    EXPECT_EQ(a.status, 303) << target;
    EXPECT_EQ(a.header.Get("Location"), "/settings/channels?err=pick+a+channel+type") << target;
  }
  Answer page = adminGet("/settings/channels/new?type=chat&err=a+chat+channel+needs+a+webhook+URL");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — New channel</title>"));
  EXPECT_TRUE(contains(page.body, "New Chat channel"));
  EXPECT_TRUE(contains(page.body, "a chat channel needs a webhook URL"));
  EXPECT_TRUE(contains(page.body, "action=\"/settings/channels/new\""));
  EXPECT_TRUE(contains(page.body, "<input type=\"hidden\" name=\"type\" value=\"chat\">"));
  EXPECT_TRUE(contains(page.body, "name=\"enabled\" value=\"1\" checked"));
  EXPECT_TRUE(contains(page.body, "<option value=\"warning\" selected>warning</option>"));
  EXPECT_TRUE(contains(page.body, "Webhook URL *"));
  EXPECT_TRUE(contains(page.body, "placeholder=\"not set\""));
  EXPECT_TRUE(contains(page.body, "name=\"username\" value=\"quillfern\""));
  EXPECT_TRUE(contains(page.body, "<option value=\"low\" selected>low</option>"));
  EXPECT_TRUE(contains(page.body, "You can send a test once it is saved."));
  // Nothing that needs a stored channel.
  EXPECT_FALSE(contains(page.body, "Send test notification"));
  EXPECT_FALSE(contains(page.body, "Save routing"));
}

TEST_F(ChannelPagesTest, PagesAreForAdministrators) {
  const std::string editor = account("ed", "editor").token;
  for (const char* target : {"/settings/channels", "/settings/channels/new?type=chat"}) {
    Answer a = get(target, editor);
    EXPECT_EQ(a.status, 403) << target;
    EXPECT_EQ(a.body, "this needs the admin role\n");
  }
}

// ---- The JSON routes ----

TEST_F(ChannelPagesTest, ListJSONWithoutChannelsIsAnEmptyList) {
  const std::string viewer = account("vi", "viewer").token;
  Answer a = get("/api/v1/channels", viewer);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]\n");
}

TEST_F(ChannelPagesTest, TemplatePreview) {
  struct {
    const char* name;
    std::string body;
    int status;
    std::string want;  // a part of the answer
  } cases[] = {
      {"both templates", R"({"subject":"{{.Hostname}} is {{.Severity}}","body":"on {{.Rule}}"})",
       200, R"({"body":"on Filesystem usage","ok":true,"subject":"web-01 is critical"})"},
      {"blank templates give the defaults", R"({"subject":"","body":""})", 200,
       R"("subject":"[TEST] web-01 /var — Filesystem usage"})"},
      {"a variable that does not exist", R"({"subject":"{{.Nope}}"})", 200,
       R"({"error":"the subject template failed: )"},
      {"a template that does not parse", R"({"body":"{{if}"})", 200,
       R"({"error":"the body template will not parse: )"},
      {"not JSON", "subject=x", 400, R"({"error":"invalid JSON"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = adminJSON("POST", "/api/v1/notifications/preview", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(contains(a.body, c.want)) << a.body;
    if (contains(c.want, "error\":\"the")) {
      EXPECT_TRUE(contains(a.body, "\"ok\":false}\n"));
    }
  }
  testing::Headers form = admin();
  form.emplace_back("Content-Type", "text/plain");
  Answer plain = serve("POST", "/api/v1/notifications/preview", form, "{}");
  EXPECT_EQ(plain.status, 415);

  const std::string viewer = account("vi", "viewer").token;
  testing::Headers h = {testing::cookie(viewer)};
  EXPECT_EQ(serve("POST", "/api/v1/notifications/preview", h, "{}").status, 403);
}

}  // namespace
}  // namespace quillfern::api
