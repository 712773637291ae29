/*
 * Checks the channel settings pages and the channel JSON routes at two levels. The form and
 * masking helpers are called directly on hand-built values, while the fixture serves requests to a
 * handler and then compares the answer with what the store holds. Two channel types made for the
 * tests are registered first, because forms, validation and sends all go through the type looked
 * up by its key. The chat type records its messages in static state that outlives a test, so the
 * fixture empties it before each one. Rows that the ordinary save cannot produce are written by
 * SQL.
 */
#include "internal/server/api/channel_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/server/api/conventions.h"
#include "internal/server/api/pages_testing.h"
#include "internal/server/notify/channel_store.h"
#include "internal/server/secret/secret.h"
#include "internal/server/store/channels.h"

namespace quillfern::api {
namespace {

using testing::basic;
using testing::contains;
using testing::Form;

// A chat type of the tests: a secret address, a name, a switch, a text area and a choice. Its
// sends are counted and fail for a username of "refuse".
class ChatType : public notify::Notifier, public notify::Fielder {
 public:
  // Built from the username alone, so the list page can show where a channel delivers without
  // touching the secret address: a username of "bot" reads "chat as bot".
  std::string Describe(const notify::Config& cfg) const override {
    return "chat as " + cfg.Str("username");
  }
  std::string Label() const override { return "Chat"; }
  // Ignores the stop token and returns at once, so the deadline of a test send plays no part here.
  // The username picks the outcome, which lets a test choose success or refusal through the stored
  // settings.
  Status Send(std::stop_token, const notify::Config& cfg, const notify::Message& msg,
              notify::Result& result) const override {
    // Send is const and may run on a request thread, so the record is static and guarded by the
    // same mutex that sends() takes to count it.
    std::lock_guard lock(mu);
    // Recorded before the refusal is decided, so a refused message counts as a send as well.
    // TestSends relies on this when it expects 3 after two successes and one refusal.
    sent.push_back(msg);
    if (cfg.Str("username") == "refuse") {
      result.response_code = 403;
      // The line break is deliberate test data: it has to survive as %0A in the redirect of a
      // failed test.
      return Fail("it answered 403 Forbidden:\nno such hook");
    }
    result.response_code = 200;
    return {};
  }
  std::string Type() const override { return "chat"; }
  // Asks for the webhook URL and nothing else, so a missing name is refused elsewhere with a
  // different text. This text is matched exactly in the redirect of the create form and in the
  // JSON answer with status 400.
  Status Validate(const notify::Config& cfg) const override {
    if (cfg.Str("webhook_url").empty()) return Fail("a chat channel needs a webhook URL");
    return {};
  }
  // One field for each of the kinds password, text, bool, textarea and choice. The order is part
  // of the contract with the tests, which pick fields by position: 0 is the secret, 1 the
  // username, 2 the switch, 3 the notes and 4 the level.
  std::vector<notify::Field> Fields() const override {
    auto field = [](std::string key, std::string label, std::string kind, std::string def = "",
                    bool required = false, std::vector<std::string> choices = {}) {
      notify::Field f;
      f.key = std::move(key);
      f.label = std::move(label);
      f.kind = std::move(kind);
      f.default_value = std::move(def);
      f.required = required;
      f.choices = std::move(choices);
      return f;
    };
    // Only the address is required, which the form marks as "Webhook URL *". The username and the
    // level carry defaults, so a new form opens with "quillfern" and "low" filled in; the other
    // three have an empty default.
    return {
        field("webhook_url", "Webhook URL", "password", "", true),
        field("username", "Username", "text", "quillfern"),
        field("mention_all", "Mention everyone", "bool"),
        field("notes", "Notes", "textarea"),
        field("level", "Level", "choice", "low", false, {"low", "high"}),
    };
  }

  // Static because the registry owns the registered object and lookups hand it out as const; the
  // tests read the record through the class instead.
  static std::mutex mu;
  static std::vector<notify::Message> sent;  // guarded by mu
};
std::mutex ChatType::mu;
std::vector<notify::Message> ChatType::sent;

// A type without fields.
class BareType : public notify::Notifier {
 public:
  std::string Describe(const notify::Config&) const override { return "nowhere"; }
  // Sorts before "Chat" although this type is registered second, so the list page test can tell
  // label order from registration order.
  std::string Label() const override { return "Bare"; }
  Status Send(std::stop_token, const notify::Config&, const notify::Message&,
              notify::Result&) const override {
    return {};
  }
  std::string Type() const override { return "bare"; }
  Status Validate(const notify::Config&) const override { return {}; }
};

// The registry is shared by the whole process, while both the fixture and the plain tests need the
// types. Each of them calls this function, and the once flag turns later calls into no-ops, so
// tests can run alone or in any order.
void registerTestTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    notify::Register(std::make_unique<ChatType>());
    notify::Register(std::make_unique<BareType>());
  });
}

// Dereferences the lookup without a check, so registerTestTypes must have run before the first
// call.
const notify::Notifier& chat() { return *notify::Lookup("chat"); }

// Gives each test an administrator named "console" and short ways to send requests as that user.
// Tests count on starting without channels: several compare the full list, or expect a single row
// after one create.
class ChannelPagesTest : public testing::PagesTest {
 protected:
  // Types are registered before the handler is made, so they are known to every request a test
  // serves. The base set-up comes before makeHandler, which builds on what the base prepares.
  void SetUp() override {
    registerTestTypes();
    PagesTest::SetUp();
    makeHandler("console", "console-password");
    std::lock_guard lock(ChatType::mu);
    // Messages of an earlier test in the same process would otherwise shift both the counts and
    // sent[0], which TestSends reads.
    ChatType::sent.clear();
  }

  // Returns a new list on each call, so a caller may append its own Content-Type without affecting
  // later requests.
  testing::Headers admin() { return {basic("console", "console-password")}; }
  Answer adminGet(std::string_view target) { return serve("GET", target, admin()); }
  // The form is a list of pairs and not a map, so a name may repeat; RoutesForm depends on that
  // for its parallel kinds and values. An empty form still goes out with the form content type and
  // an empty body.
  Answer adminForm(std::string_view target, const Form& f) {
    testing::Headers h = admin();
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return serve("POST", target, h, testing::encodeForm(f));
  }
  // Adds no Content-Type. The JSON routes accept that, whereas a request that declares text/plain
  // is answered 415 in TemplatePreview.
  Answer adminJSON(std::string_view method, std::string_view target, std::string_view body) {
    return serve(method, target, admin(), body);
  }

  // A stored chat channel.
  model::Channel saved(std::string name, model::ChannelConfig cfg, bool enabled = true) {
    model::Channel ch;
    ch.name = std::move(name);
    ch.type = "chat";
    ch.enabled = enabled;
    ch.config = std::move(cfg);
    // Saving writes the new row's id into ch, so the object passed in is the one to return;
    // callers build their paths from its id.
    Status st = notify::ChannelStore(*store_).SaveChannel(ch);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(st) << st.error().text();
    return ch;
  }
  // Reads from the store and not through a page or the JSON, so a test sees the real secret
  // instead of bullets. The outer result covers a failed read and the inner optional a missing
  // row. Either one marks the test as failed and gives a default channel, so the caller can carry
  // on without dereferencing nothing.
  model::Channel reread(int64_t id) {
    Result<std::optional<model::Channel>> ch = store::Channels(*store_).GetChannel(id);
    EXPECT_TRUE(ch && *ch);
    return ch && *ch ? **ch : model::Channel{};
  }
  // Runs one statement on the writer connection.
  void exec(std::string_view sql, const auto&... args) {
    // The lease is local to this helper, so the writer connection is given back before the test
    // serves its next request, which may need to write too.
    Result<sqlite::Pool::Lease> conn = store_->Writer();
    // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
    // failed and runs on.
    ASSERT_TRUE(conn);
    Result<int64_t> done = (*conn)->Exec(sql, args...);
    ASSERT_TRUE(done) << done.error().text();
  }
  // Seals the channel's secrets under a key that is not this server's.
  void sealElsewhere(int64_t id) {
    // A second key file beside the server's own stands for a database restored without its key.
    // The sealed text is well-formed JSON with a valid address, so the key is the one thing wrong
    // with it, and reading the channel gives the kWrongKey text as its config_error.
    Result<secret::Box> other = secret::LoadOrCreate(root_ + "/other.key");
    ASSERT_TRUE(other);
    Result<std::string> sealed = other->Encrypt(R"({"webhook_url":"https://hooks.example/x"})");
    ASSERT_TRUE(sealed);
    // Written straight to the column, because a save through the channel store would put settings
    // sealed by this server there.
    exec("UPDATE notification_channel SET config_encrypted = ? WHERE id = ?", *sealed, id);
  }
  // Counts messages that reached the chat type, refused ones included. It takes the mutex itself,
  // so a caller must not hold ChatType::mu: the mutex is not recursive.
  static size_t sends() {
    std::lock_guard lock(ChatType::mu);
    return ChatType::sent.size();
  }
  // Filters by channel alone and returns an empty list when the read fails, after marking the test
  // as failed.
  std::vector<model::Delivery> deliveries(int64_t channel_id) {
    store::DeliveryQuery q;
    q.channel_id = channel_id;
    Result<std::vector<model::Delivery>> rows = store::Channels(*store_).Deliveries(q);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<model::Delivery>{};
  }
  // Appends the query as it stands, so it must be encoded already. The same parameter also carries
  // an action, as in "/test" or "/routes".
  static std::string page(int64_t id, std::string_view query = "") {
    return "/settings/channels/" + std::to_string(id) + std::string(query);
  }
};

// Compared byte for byte with the Location header, hence the encoded form: a space is "+", a comma
// is %2C, and %E2%80%94 is the UTF-8 encoding of the dash.
constexpr std::string_view kTestOK =
    "?test_ok=Sent.+Check+the+destination+%E2%80%94+if+nothing+arrived%2C+the+message+left+"
    "Quillfern+successfully+and+the+problem+is+downstream.";
// One text for one condition, expected in four places: the list page, the edit page, the redirect
// of a test send and the JSON answer of a test send.
constexpr std::string_view kWrongKey =
    "its credentials were encrypted with a different key; re-enter them";

// ---- The form's fields and how a post changes the settings ----

TEST(ChannelFieldsTest, BuildFieldsShowsDefaultsValuesAndWhetherASecretIsSet) {
  registerTestTypes();
  // A null configuration is the case of a new channel: nothing is stored, so defaults show and no
  // secret counts as set.
  std::vector<ChannelField> fresh = buildFields(chat(), nullptr);
  ASSERT_EQ(fresh.size(), 5u);
  EXPECT_EQ(fresh[0].key, "webhook_url");
  EXPECT_TRUE(fresh[0].IsPassword());
  EXPECT_FALSE(fresh[0].already_set);
  EXPECT_EQ(fresh[1].value, "quillfern");  // the default fills a new form
  EXPECT_EQ(fresh[4].value, "low");

  // Covers three states of a key: set, present but empty, and absent, as for notes and level. The
  // empty username has to behave like an absent one and fall back to its default.
  model::ChannelConfig cfg{
      {"webhook_url", "https://hooks.example/x"}, {"username", ""}, {"mention_all", "1"}};
  std::vector<ChannelField> stored = buildFields(chat(), &cfg);
  EXPECT_TRUE(stored[0].already_set);
  EXPECT_EQ(stored[0].value, "");           // a secret never reaches the form
  EXPECT_EQ(stored[1].value, "quillfern");  // an empty value shows the default
  EXPECT_TRUE(stored[2].On());
  // On compares the value with "1" whatever the kind is, so a text area without a value is simply
  // not on.
  EXPECT_FALSE(stored[3].On());

  // This type is not a Fielder, so the keys in cfg produce no inputs.
  EXPECT_TRUE(buildFields(*notify::Lookup("bare"), &cfg).empty());
}

// A posted form with body.
http::Request formRequest(std::string body) {
  // The path is of no interest to applyChannelForm; it reads the body, which the content type
  // below declares as a form.
  Result<http::Request> r = http::Request::Make("POST", "/settings/channels/1");
  EXPECT_TRUE(r);
  r->header.Set("Content-Type", "application/x-www-form-urlencoded");
  r->SetBody(std::move(body));
  return std::move(*r);
}

TEST(ChannelFieldsTest, ApplyChannelForm) {
  registerTestTypes();
  // The starting point of every case. The key "extra" belongs to no field of the chat type and
  // must come through each post unchanged, so a save does not lose settings the form cannot show.
  const model::ChannelConfig before{{"webhook_url", "https://hooks.example/old"},
                                    {"username", "bot"},
                                    {"mention_all", "1"},
                                    {"notes", "call Ann"},
                                    {"extra", "kept"}};
  // In the first case "webhook_url=++" decodes to two spaces and trims to blank, so the old secret
  // stays; mention_all is missing and notes is empty, so both keys go. In the third, webhook_url
  // is not sent at all, which counts as blank too, and "on" is not "1", so the switch is removed.
  // Level is absent from both and gains no key: the default belongs to the form and is not stored.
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
    // A new channel with the same settings for each case, since applyChannelForm edits the
    // configuration in place and one case would otherwise feed the next.
    model::Channel ch;
    ch.config = before;
    ASSERT_TRUE(applyChannelForm(ch, chat(), r));
    // Compares the whole configuration, so a key left behind fails the case just as a wrong value
    // does.
    EXPECT_EQ(ch.config, c.want);
  }

  // A percent sign needs two hex digits and "2&" is not a pair of them, so decoding fails. The
  // whole form is refused, although its other fields are well-formed.
  http::Request broken = formRequest("name=Ops%2&enabled=1&min_severity=warning");
  model::Channel ch;
  Status st = applyChannelForm(ch, chat(), broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not read the form");

  // The settings cases above look at the configuration only; this one checks the columns beside
  // it. " On call " loses its outer spaces and keeps the inner one.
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
  // Sets only the identity, so every other field shows the model's own default. That is why
  // channels 3 and 5 come out with "enabled":true.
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
  // No type is registered as "pager", so nothing says which keys are secret and all are treated as
  // such: number becomes bullets and the empty key is left out.
  model::Channel unknown = channel(5, "Old", "pager");
  unknown.config = {{"number", "+44 20 7946 0000"}, {"empty", ""}};

  std::string out;
  json::Writer w(out);
  writeValue(w, maskChannels({set, unset, unknown}));
  // The exact text pins the alphabetical order of the keys, the null of a channel that has not
  // sent, and the absence of an empty secret, none of which a search for single parts would catch
  // together.
  EXPECT_EQ(
      out,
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

// Registers nothing itself. The method comes back readable, which an unregistered type would not
// allow, so the test relies on the webhook type being in the registry already.
TEST(MaskChannelsTest, AWebhooksHeaderLinesAreMaskedLikeItsSecret) {
  model::Channel hook;
  hook.id = 9;
  hook.name = "Receiver";
  hook.type = "webhook";
  // Two keys differ only in their ending: secret_header holds a secret and is masked, while
  // secret_header_name is just the name of a header and stays readable.
  hook.config = {{"url", "https://hooks.internal/alerts"},
                 {"method", "POST"},
                 {"headers", "Authorization: Bearer abc"},
                 {"secret_header", "s3cret"},
                 {"secret_header_name", "X-Token"}};
  model::Channel bare = hook;
  // Empty headers must disappear and not turn into bullets, which would claim that something is
  // set.
  bare.config = {{"url", "https://hooks.internal/alerts"}, {"headers", ""}};
  std::vector<MaskedChannel> masked = maskChannels({hook, bare});
  EXPECT_EQ(masked[0].config,
            (std::map<std::string, std::string>{{"headers", std::string(kMaskedSecret)},
                                                {"method", "POST"},
                                                {"secret_header", std::string(kMaskedSecret)},
                                                {"secret_header_name", "X-Token"},
                                                {"url", "https://hooks.internal/alerts"}}));
  EXPECT_EQ(masked[1].config,
            (std::map<std::string, std::string>{{"url", "https://hooks.internal/alerts"}}));
}

// ---- The pages ----

TEST_F(ChannelPagesTest, ListPageWithoutChannels) {
  Answer page = adminGet("/settings/channels?notice=Channel+deleted.");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — Notification channels</title>"));
  EXPECT_TRUE(contains(page.body, "class=\"nav-item active\" href=\"/settings/channels\""));
  EXPECT_TRUE(contains(page.body, "Channel deleted."));
  EXPECT_TRUE(contains(page.body,
                       "No channels yet. Alerts are still evaluated and visible here; "
                       "nothing is being sent."));
  // One button per type, in the order of their labels.
  const size_t bare = page.body.find("href=\"/settings/channels/new?type=bare\">Add Bare</a>");
  const size_t chat = page.body.find("href=\"/settings/channels/new?type=chat\">Add Chat</a>");
  // Both positions are checked before they are compared: npos is the largest size_t, so a missing
  // second button would otherwise pass the order check.
  ASSERT_NE(bare, std::string::npos);
  ASSERT_NE(chat, std::string::npos);
  EXPECT_LT(bare, chat);
}

TEST_F(ChannelPagesTest, NewChannelForm) {
  // A missing type and one nobody registered get the same redirect to the list, because there is
  // no form to draw without a type.
  for (const char* target : {"/settings/channels/new", "/settings/channels/new?type=pager"}) {
    Answer a = adminGet(target);
    EXPECT_EQ(a.status, 303) << target;
    EXPECT_EQ(a.header.Get("Location"), "/settings/channels?err=pick+a+channel+type") << target;
  }
  // The err parameter is how a refused create reports back, so this address is the one
  // CreateFromTheForm expects as a redirect.
  Answer page = adminGet("/settings/channels/new?type=chat&err=a+chat+channel+needs+a+webhook+URL");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(contains(page.body, "<title>Quillfern — New channel</title>"));
  EXPECT_TRUE(contains(page.body, "New Chat channel"));
  EXPECT_TRUE(contains(page.body, "a chat channel needs a webhook URL"));
  EXPECT_TRUE(contains(page.body, "action=\"/settings/channels/new\""));
  EXPECT_TRUE(contains(page.body, "<input type=\"hidden\" name=\"type\" value=\"chat\">"));
  // Both this tick and the selected "warning" below come from the defaults of a new channel;
  // nothing in the address asks for them.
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
  // An editor is the closest case worth checking: a signed-in account with more than viewing
  // rights is still turned away.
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
  // An empty list and not null, unlike the deliveries route, which answers "null" when it has no
  // record.
  EXPECT_EQ(a.body, "[]\n");
}

TEST_F(ChannelPagesTest, TemplatePreview) {
  // Previews use a fixed sample alert: host web-01, rule "Filesystem usage", severity critical. A
  // template that fails is a normal answer with status 200 and the reason in "error"; only a body
  // that is not JSON gives 400. The keys are sorted, so the default subject is the last one and
  // its expected part can include the closing brace.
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
    // Picks out the two template failures, whose texts start with "the"; "invalid JSON" does not
    // match. In those answers "ok" follows "error" and ends the body.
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
  // The body is acceptable JSON, so it is the viewer's role that is refused.
  EXPECT_EQ(serve("POST", "/api/v1/notifications/preview", h, "{}").status, 403);
}

TEST_F(ChannelPagesTest, ListPageShowsEachChannelsHealth) {
  model::Channel ok =
      saved("Working", {{"webhook_url", "https://hooks.example/a"}, {"username", "bot"}});
  // The health columns are set by SQL to put the row in a known state without sending anything.
  // The time lies 120,000 ms, or two minutes, before the tests' fixed clock.
  exec("UPDATE notification_channel SET last_status = 'sent', last_sent_at = ? WHERE id = ?",
       kNow - 120'000, ok.id);
  saved("Off", {{"webhook_url", "https://hooks.example/b"}}, false);
  model::Channel failed = saved("Failing", {{"webhook_url", "https://hooks.example/c"}});
  exec(
      "UPDATE notification_channel SET last_status = 'failed', last_error = 'it answered 404' "
      "WHERE id = ?",
      failed.id);
  model::Channel broken = saved("Restored", {{"webhook_url", "https://hooks.example/d"}});
  // Done after the save, so the row has every other column of a working channel and differs only
  // in its sealed settings.
  sealElsewhere(broken.id);
  exec(
      "INSERT INTO notification_channel (name, type, created_at, updated_at) "
      "VALUES ('Retired', 'pager', 0, 0)");

  Answer page = adminGet("/settings/channels");
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string& b = page.body;
  EXPECT_TRUE(
      contains(b, "<a href=\"/settings/channels/" + std::to_string(ok.id) + "\">Working</a>"));
  EXPECT_TRUE(contains(b, "<td>Chat</td>"));
  EXPECT_TRUE(contains(b, "<td class=\"mono\">chat as bot</td>"));
  // "sent" and the time relative to the page's clock (the real one).
  const size_t sent = b.find("sent ");
  ASSERT_NE(sent, std::string::npos);
  // The page measures age by the real clock, so the number cannot be predicted. The four
  // characters before the end of that cell are checked instead.
  EXPECT_EQ(b.substr(b.find("</td>", sent) - 4, 4), " ago");
  EXPECT_TRUE(contains(b, "status-offline\" title=\"disabled\""));
  EXPECT_TRUE(contains(b, "status-critical\" title=\"it answered 404\""));
  EXPECT_TRUE(contains(b, "<span class=\"text-crit\">failed</span> it answered 404"));
  EXPECT_TRUE(contains(b, "status-critical\" title=\"" + std::string(kWrongKey) + "\""));
  EXPECT_TRUE(contains(b, "<span class=\"text-crit\">" + std::string(kWrongKey) + "</span>"));
  EXPECT_TRUE(contains(b, "<td>pager</td>"));  // a type nobody registered shows its key
  EXPECT_TRUE(contains(b, "never used"));
  EXPECT_TRUE(contains(b, "action=\"/settings/channels/" + std::to_string(ok.id) + "/test\""));
  // In the store's order: by name.
  EXPECT_LT(b.find(">Failing</a>"), b.find(">Off</a>"));
  // The channels were saved as Working, Off, Failing, Restored, so an order by id would fail both
  // of these checks.
  EXPECT_LT(b.find(">Restored</a>"), b.find(">Working</a>"));
}

TEST_F(ChannelPagesTest, CreateFromTheForm) {
  // An unknown type returns to the list, while the two refusals below return to the form of their
  // type, where the user can try again.
  Answer unknown = adminForm("/settings/channels/new", {{"type", "pager"}, {"name", "x"}});
  EXPECT_EQ(unknown.status, 303);
  EXPECT_EQ(unknown.header.Get("Location"), "/settings/channels?err=unknown+channel+type");

  // This post has a name but no address, and the next has an address but a name of two spaces that
  // trims to nothing. Each thus meets exactly one of the two refusals.
  Answer invalid = adminForm("/settings/channels/new", {{"type", "chat"}, {"name", "Ops"}});
  EXPECT_EQ(invalid.header.Get("Location"),
            "/settings/channels/new?type=chat&err=a+chat+channel+needs+a+webhook+URL");
  Answer nameless = adminForm("/settings/channels/new",
                              {{"type", "chat"}, {"name", "  "}, {"webhook_url", "https://h/x"}});
  EXPECT_EQ(nameless.header.Get("Location"),
            "/settings/channels/new?type=chat&err=a+channel+needs+a+name");

  Answer made = adminForm("/settings/channels/new", {{"type", "chat"},
                                                     {"name", " Ops on-call "},
                                                     {"enabled", "1"},
                                                     {"min_severity", "critical"},
                                                     {"webhook_url", " https://hooks.example/s "},
                                                     {"username", ""},
                                                     {"mention_all", "1"}});
  ASSERT_EQ(made.status, 303);
  // Reads the new id from the store, since the redirect of a successful create has to name it.
  Result<std::vector<model::Channel>> all = store::Channels(*store_).ListChannels();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const model::Channel& ch = all->front();
  EXPECT_EQ(made.header.Get("Location"),
            page(ch.id, "?notice=Saved.+Send+a+test+before+you+rely+on+it."));
  EXPECT_EQ(ch.name, "Ops on-call");
  EXPECT_TRUE(ch.enabled);
  EXPECT_EQ(ch.min_severity, "critical");
  // The blank username is stored as no key at all, not as an empty value or the default
  // "quillfern".
  EXPECT_EQ(ch.config, (model::ChannelConfig{{"webhook_url", "https://hooks.example/s"},
                                             {"mention_all", "1"}}));
}

TEST_F(ChannelPagesTest, SavingKeepsABlankSecretAndDropsClearedFields) {
  model::Channel ch = saved("Ops", {{"webhook_url", "https://hooks.example/old"},
                                    {"username", "bot"},
                                    {"mention_all", "1"},
                                    {"notes", "call Ann"}});
  // Posts what a browser would send after unticking the switch and clearing the notes: mention_all
  // is missing and notes is empty, and both must go. The blank webhook_url means "unchanged",
  // since the form cannot show the stored secret.
  Answer kept = adminForm(page(ch.id), {{"name", "Ops"},
                                        {"enabled", "1"},
                                        {"min_severity", "warning"},
                                        {"webhook_url", ""},
                                        {"username", "bot"},
                                        {"notes", ""}});
  EXPECT_EQ(kept.status, 303);
  EXPECT_EQ(kept.header.Get("Location"), page(ch.id, "?notice=Saved."));
  EXPECT_EQ(
      reread(ch.id).config,
      (model::ChannelConfig{{"webhook_url", "https://hooks.example/old"}, {"username", "bot"}}));

  Answer replaced = adminForm(
      page(ch.id),
      {{"name", "Ops"}, {"min_severity", "warning"}, {"webhook_url", "https://hooks.example/new"}});
  EXPECT_EQ(replaced.header.Get("Location"), page(ch.id, "?notice=Saved."));
  model::Channel now = reread(ch.id);
  EXPECT_EQ(now.config.Str("webhook_url"), "https://hooks.example/new");
  EXPECT_FALSE(now.enabled);  // the switch was not sent

  // The name is the only reason for refusal here: the omitted secret counts as kept. The row must
  // still hold its old name afterwards.
  Answer refused = adminForm(page(ch.id), {{"name", ""}});
  EXPECT_EQ(refused.header.Get("Location"), page(ch.id, "?err=a+channel+needs+a+name"));
  EXPECT_EQ(reread(ch.id).name, "Ops");
}

TEST_F(ChannelPagesTest, UnknownChannelsAre404) {
  model::Channel ch = saved("Ops", {{"webhook_url", "https://hooks.example/a"}});
  // Inserted with a fixed id so that the loop can name it; the id is valid and the row exists, but
  // its type cannot be looked up.
  exec(
      "INSERT INTO notification_channel (id, name, type, created_at, updated_at) "
      "VALUES (90, 'Retired', 'pager', 0, 0)");
  // Four ways for loading to fail with the same answer: text that is no number, an id without a
  // row, a row of an unregistered type, and 20 digits, which exceed the int64 maximum of
  // 9223372036854775807.
  for (const std::string id : {"abc", "999", "90", "99999999999999999999"}) {
    for (const char* action : {"", "/test", "/routes", "/template"}) {
      const std::string target = "/settings/channels/" + id + action;
      // The empty action is the edit page, read with GET; the other three are posts.
      Answer a = *action == '\0' ? adminGet(target) : adminForm(target, {});
      EXPECT_EQ(a.status, 404) << target;
      EXPECT_EQ(a.body, "404 page not found\n") << target;
    }
    // Deleting gives 404 only for an id that does not parse. For a number without a channel it
    // reports success, which DeleteFromThePage checks.
    if (id != "abc") continue;
    Answer del = adminForm("/settings/channels/abc/delete", {});
    EXPECT_EQ(del.status, 404);
  }
  // Shows that the path itself works for a real id, so the 404s above come from loading the
  // channel and not from routing.
  EXPECT_EQ(adminGet(page(ch.id)).status, 200);
  // The form for a new channel is never taken for a channel id.
  EXPECT_EQ(adminGet("/settings/channels/new?type=chat").status, 200);
}

TEST_F(ChannelPagesTest, EditPage) {
  model::Channel ch = saved(
      "Ops",
      {{"webhook_url", "https://hooks.example/a"}, {"username", "bot"}, {"mention_all", "1"}});
  ASSERT_TRUE(store::Channels(*store_).SaveRoutes(
      ch.id, std::vector<model::Route>{{.id = 0, .kind = "host", .value = "web-*", .ord = 0}}));
  ASSERT_TRUE(notify::ChannelStore(*store_).SaveTemplates(ch.id, "{{.Hostname}} down", ""));
  // Logged directly in the store, so the page has a failed attempt with a response code to show
  // without a real send.
  model::Delivery d;
  d.channel_id = ch.id;
  d.channel_name = "Ops";
  d.kind = "problem";
  d.status = "failed";
  d.attempt = 2;
  d.error = "it answered 500 Internal Server Error: boom";
  d.response_code = 500;
  ASSERT_TRUE(store::Channels(*store_).LogDelivery(d));

  // The %0A in test_err becomes a line break again and must reach the preformatted block intact.
  Answer a = adminGet(page(ch.id, "?notice=Saved.&test_err=it+answered+403%3A%0Ano+such+hook"));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string& b = a.body;
  EXPECT_TRUE(contains(b, "<title>Quillfern — Edit Ops</title>"));
  EXPECT_TRUE(contains(b, "<h1 class=\"page-title\">Ops</h1>"));
  EXPECT_TRUE(contains(b, "Saved."));
  EXPECT_TRUE(contains(b, "<pre class=\"test-output\">it answered 403:\nno such hook</pre>"));
  EXPECT_TRUE(contains(b, "action=\"/settings/channels/" + std::to_string(ch.id) + "\""));
  EXPECT_TRUE(contains(b, "placeholder=\"•••••••• — leave blank to keep it\""));
  EXPECT_FALSE(contains(b, "https://hooks.example/a"));  // the secret never reaches the page
  EXPECT_TRUE(contains(b, "name=\"mention_all\" value=\"1\" checked"));
  EXPECT_TRUE(contains(b, "<option value=\"host\" selected>host</option>"));
  EXPECT_TRUE(contains(b, "value=\"web-*\""));
  EXPECT_TRUE(contains(b, "<option value=\"\">— add a rule —</option>"));
  EXPECT_TRUE(contains(b, "value=\"{{.Hostname}} down\""));
  // Rendered by the server from the stored subject and the sample alert, so the preview is right
  // before any script runs.
  EXPECT_TRUE(contains(b, "data-preview-subject>web-01 down</pre>"));
  EXPECT_TRUE(contains(b, "<code>{{.Hostname}}</code>"));
  EXPECT_TRUE(contains(b, "/static/channel_edit.js?v="));
  EXPECT_TRUE(contains(b, "Recent delivery attempts"));
  EXPECT_TRUE(contains(b, "<td class=\"text-crit\">failed</td>"));
  EXPECT_TRUE(contains(b, "<span class=\"mono\">500</span> it answered 500"));

  // The page has to keep opening for a channel whose settings cannot be read, as it is the place
  // to enter them again.
  sealElsewhere(ch.id);
  Answer broken = adminGet(page(ch.id, "?test_ok=Sent."));
  EXPECT_TRUE(contains(broken.body,
                       "<strong>This channel cannot be used.</strong> " + std::string(kWrongKey)));
  // The test result is taken from the address and shown regardless of the channel's state, which
  // is why it appears beside the warning.
  EXPECT_TRUE(contains(broken.body, "<strong>Test sent.</strong> Sent."));
}

TEST_F(ChannelPagesTest, TestSends) {
  model::Channel on = saved("On", {{"webhook_url", "https://hooks.example/a"}});
  // Switched off on purpose: a test send must go out all the same and be recorded like that of an
  // enabled channel.
  model::Channel off = saved("Off", {{"webhook_url", "https://hooks.example/b"}}, false);
  for (const model::Channel& ch : {on, off}) {
    Answer a = adminForm(page(ch.id, "/test"), {});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), page(ch.id, kTestOK)) << ch.name;
    std::vector<model::Delivery> log = deliveries(ch.id);
    ASSERT_EQ(log.size(), 1u) << ch.name;
    EXPECT_EQ(log[0].kind, "test");
    EXPECT_EQ(log[0].status, "sent");
    // A test updates the channel's last status too, so it counts towards the health shown on the
    // list page.
    EXPECT_EQ(reread(ch.id).last_status, "sent");
  }
  EXPECT_EQ(sends(), 2u);
  {
    // Held in a block of its own, because the sends below and sends() take the same mutex and
    // would deadlock if it were still locked.
    std::lock_guard lock(ChatType::mu);
    EXPECT_EQ(ChatType::sent[0].kind, "test");
    EXPECT_EQ(ChatType::sent[0].subject, "[TEST] web-01 /var — Filesystem usage");
  }

  model::Channel refusing =
      saved("Refusing", {{"webhook_url", "https://h/c"}, {"username", "refuse"}});
  Answer failed = adminForm(page(refusing.id, "/test"), {});
  EXPECT_EQ(failed.header.Get("Location"),
            page(refusing.id, "?test_err=it+answered+403+Forbidden%3A%0Ano+such+hook"));
  EXPECT_EQ(reread(refusing.id).last_status, "failed");

  // Credentials that cannot be opened: refused before anything is sent or recorded.
  sealElsewhere(on.id);
  Answer wrong_key = adminForm(page(on.id, "/test"), {});
  EXPECT_EQ(wrong_key.header.Get("Location"),
            page(on.id, "?test_err=" + http::QueryEscape(kWrongKey)));
  // Still 3, from two successes and one refusal: the chat type was not called for the channel with
  // the foreign key, whose log also keeps its single entry.
  EXPECT_EQ(sends(), 3u);
  EXPECT_EQ(deliveries(on.id).size(), 1u);

  // The same through JSON.
  EXPECT_EQ(adminJSON("POST", "/api/v1/channels/" + std::to_string(off.id) + "/test", "").body,
            "{\"ok\":true}\n");
  // A test that fails is reported with status 200 and "ok":false; 404 is kept for a channel that
  // does not exist.
  Answer json_wrong = adminJSON("POST", "/api/v1/channels/" + std::to_string(on.id) + "/test", "");
  EXPECT_EQ(json_wrong.status, 200);
  EXPECT_EQ(json_wrong.body, "{\"error\":\"" + std::string(kWrongKey) + "\",\"ok\":false}\n");
  // Both ids give the same 404 here, whereas the JSON delete answers 400 for one that does not
  // parse.
  for (const char* id : {"999", "x"}) {
    Answer missing = adminJSON("POST", std::string("/api/v1/channels/") + id + "/test", "");
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(missing.body, "{\"error\":\"no such channel\"}\n") << id;
  }
  // One more than before, from the JSON test of the switched-off channel.
  EXPECT_EQ(sends(), 4u);
}

TEST_F(ChannelPagesTest, DeleteFromThePage) {
  model::Channel ch = saved("Ops", {{"webhook_url", "https://hooks.example/a"}});
  for (int64_t id : {ch.id, ch.id + 100}) {  // an id no channel has reports success too
    Answer a = adminForm(page(id, "/delete"), {});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), "/settings/channels?notice=Channel+deleted.");
  }
  // A missing row is a successful read with an empty optional, so the two levels are checked
  // separately: a store error must not pass for a deletion.
  Result<std::optional<model::Channel>> gone = store::Channels(*store_).GetChannel(ch.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(ChannelPagesTest, RoutesForm) {
  model::Channel ch = saved("Ops", {{"webhook_url", "https://hooks.example/a"}});
  const std::string target = page(ch.id, "/routes");
  // Kinds and values are separate repeated fields matched by position. The second pair has a blank
  // kind and is dropped with its value, yet it still takes up a place, so "critical" stays with
  // "severity" and does not slide up to the gap.
  Answer saved_routes = adminForm(target, {{"route_kind", "host"},
                                           {"route_value", " web-* "},
                                           {"route_kind", ""},
                                           {"route_value", "dropped"},
                                           {"route_kind", "severity"},
                                           {"route_value", "critical"}});
  EXPECT_EQ(saved_routes.header.Get("Location"), page(ch.id, "?notice=Routing+saved."));
  // Keeps the order the store returns, so the comparisons check the order of the routes as well as
  // their content.
  auto routes = [&] {
    Result<std::vector<model::Route>> r = store::Channels(*store_).Routes(ch.id);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const model::Route& route : r ? *r : std::vector<model::Route>{}) {
      out.push_back(route.kind + "=" + route.value);
    }
    return out;
  };
  EXPECT_EQ(routes(), (std::vector<std::string>{"host=web-*", "severity=critical"}));

  // A host route without a value is refused and the routes stay; a kind without a value at
  // its position has an empty value.
  Answer refused =
      adminForm(target, {{"route_kind", "tag"}, {"route_value", "prod"}, {"route_kind", "host"}});
  EXPECT_EQ(refused.header.Get("Location"), page(ch.id, "?err=a+host+route+needs+a+value"));
  // The tag route in the refused post was complete, but nothing of it is saved: the form replaces
  // the routes as a whole or not at all.
  EXPECT_EQ(routes(), (std::vector<std::string>{"host=web-*", "severity=critical"}));

  // A kind of one space trims to blank, so no route remains. That is a valid save with its own
  // notice, because a channel without routes hears more and not less.
  Answer cleared = adminForm(target, {{"route_kind", " "}, {"route_value", "x"}});
  EXPECT_EQ(cleared.header.Get("Location"),
            page(ch.id, "?notice=" + http::QueryEscape("Routing cleared — this channel now "
                                                       "hears everything at or above its "
                                                       "severity.")));
  EXPECT_TRUE(routes().empty());

  testing::Headers h = admin();
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Sent as a raw body, since encodeForm would produce correct escapes; "zz" is not a pair of hex
  // digits.
  Answer broken = serve("POST", target, h, "route_kind=%zz");
  EXPECT_EQ(broken.header.Get("Location"), page(ch.id, "?err=could+not+read+the+form"));
}

TEST_F(ChannelPagesTest, TemplateForm) {
  model::Channel ch = saved("Ops", {{"webhook_url", "https://hooks.example/a"}});
  Answer ok = adminForm(page(ch.id, "/template"), {{"subject_template", " {{.Hostname}} "},
                                                   {"body_template", "at {{.Time}}\n"}});
  EXPECT_EQ(ok.header.Get("Location"), page(ch.id, "?notice=Template+saved."));
  model::Channel now = reread(ch.id);
  EXPECT_EQ(now.subject_template, " {{.Hostname}} ");  // as typed
  EXPECT_EQ(now.body_template, "at {{.Time}}\n");

  Answer refused = adminForm(page(ch.id, "/template"), {{"subject_template", "{{.Nope}}"}});
  const std::string location(refused.header.Get("Location"));
  // A search backwards from position 0 can match only at the start, so this is a prefix check.
  // What follows in the message is the template engine's own detail and is not pinned.
  EXPECT_EQ(location.rfind(page(ch.id, "?err=the+subject+template+failed"), 0), 0u) << location;
  // The templates are checked before they are stored, so the earlier subject is still there.
  EXPECT_EQ(reread(ch.id).subject_template, " {{.Hostname}} ");

  // A template the form leaves out is an empty one, as for a blank input.
  Answer subject_only = adminForm(page(ch.id, "/template"), {{"subject_template", "{{.Rule}}"}});
  EXPECT_EQ(subject_only.header.Get("Location"), page(ch.id, "?notice=Template+saved."));
  now = reread(ch.id);
  EXPECT_EQ(now.subject_template, "{{.Rule}}");
  EXPECT_EQ(now.body_template, "");

  // A form that does not decode saves nothing: it does not stand for two empty templates.
  testing::Headers h = admin();
  h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The body field decodes well and only the subject is broken. If the pair were handled field by
  // field, "x" would be saved.
  Answer broken =
      serve("POST", page(ch.id, "/template"), h, "subject_template=%ZZ&body_template=x");
  EXPECT_EQ(broken.header.Get("Location"), page(ch.id, "?err=could+not+read+the+form"));
  now = reread(ch.id);
  EXPECT_EQ(now.subject_template, "{{.Rule}}");
  EXPECT_EQ(now.body_template, "");

  // The same form as multipart/form-data.
  testing::Headers mh = admin();
  mh.emplace_back("Content-Type", "multipart/form-data; boundary=b");
  // With the boundary "b", each part opens with "--b" and "--b--" ends the body; the line breaks
  // around them are not part of the values, so the stored body is exactly "mb".
  Answer multipart =
      serve("POST", page(ch.id, "/template"), mh,
            "--b\r\nContent-Disposition: form-data; name=\"subject_template\"\r\n\r\n"
            "M {{.Rule}}\r\n--b\r\nContent-Disposition: form-data; "
            "name=\"body_template\"\r\n\r\nmb\r\n--b--\r\n");
  EXPECT_EQ(multipart.header.Get("Location"), page(ch.id, "?notice=Template+saved."));
  now = reread(ch.id);
  EXPECT_EQ(now.subject_template, "M {{.Rule}}");
  EXPECT_EQ(now.body_template, "mb");
}

TEST_F(ChannelPagesTest, CreateGetAndDeleteThroughJSON) {
  // The rows run in order against one store: the third fails because the first has already taken
  // the name "A". An empty want marks that case, whose text is checked only for its prefix because
  // the rest comes from further down.
  struct {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the whole answer, or for a 201 its "enabled"
  } cases[] = {
      {"enabled when absent",
       R"({"name":"A","type":"chat","config":{"webhook_url":"https://h/a"}})", 201, "true"},
      {"disabled when false",
       R"({"name":"B","type":"chat","enabled":false,"config":{"webhook_url":"https://h/b"}})", 201,
       "false"},
      {"a name in use", R"({"name":"A","type":"chat","config":{"webhook_url":"https://h/c"}})", 400,
       ""},
      {"an unknown type", R"({"name":"C","type":"pager"})", 400,
       "{\"error\":\"unknown channel type \\\"pager\\\"\"}\n"},
      {"the type's validation", R"({"name":"C","type":"chat"})", 400,
       "{\"error\":\"a chat channel needs a webhook URL\"}\n"},
      {"a setting that is not text", R"({"name":"C","type":"chat","config":{"a":1}})", 400,
       "{\"error\":\"invalid JSON\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = adminJSON("POST", "/api/v1/channels", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 201) {
      EXPECT_TRUE(contains(a.body, "\"enabled\":" + c.want)) << a.body;
      EXPECT_TRUE(contains(a.body, "\"webhook_url\":\"••••••••\"")) << a.body;
    } else if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want);
    } else {
      EXPECT_EQ(a.err().rfind("create channel: ", 0), 0u) << a.body;
    }
  }

  Result<std::vector<model::Channel>> all = store::Channels(*store_).ListChannels();
  ASSERT_TRUE(all);
  // Two of the six requests succeeded, so a refused create leaves no row behind. The list is
  // ordered by name, which makes the first entry "A".
  ASSERT_EQ(all->size(), 2u);
  const int64_t id = all->front().id;
  const std::string viewer = account("vi", "viewer").token;
  Answer one = get("/api/v1/channels/" + std::to_string(id), viewer);
  EXPECT_EQ(one.status, 200);
  // The severity was not in the posted JSON, so "warning" is the default given on creation. A
  // viewer may read the channel but sees bullets for its secret.
  EXPECT_EQ(one.body,
            "{\"config\":{\"webhook_url\":\"••••••••\"},\"config_error\":\"\","
            "\"enabled\":true,\"id\":" +
                std::to_string(id) +
                ",\"last_error\":\"\",\"last_sent_at\":null,\"last_status\":\"\","
                "\"min_severity\":\"warning\",\"name\":\"A\",\"type\":\"chat\"}\n");
  Answer list = get("/api/v1/channels", viewer);
  EXPECT_EQ(list.json().as_array().size(), 2u);
  EXPECT_EQ(get("/api/v1/channels/999", viewer).body, "{\"error\":\"no such channel\"}\n");
  EXPECT_EQ(serve("POST", "/api/v1/channels", {testing::cookie(viewer)}, "{}").status, 403);

  Answer bad = adminJSON("DELETE", "/api/v1/channels/x", "");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid id\"}\n");
  // The same id twice and then one that never existed: deleting can be repeated, and each call
  // answers 204 without a body.
  for (int64_t target : {id, id, int64_t{999}}) {
    Answer del = adminJSON("DELETE", "/api/v1/channels/" + std::to_string(target), "");
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
  }
  EXPECT_EQ(get("/api/v1/channels/" + std::to_string(id), viewer).status, 404);
}

TEST_F(ChannelPagesTest, DeliveriesJSON) {
  const std::string viewer = account("vi", "viewer").token;
  EXPECT_EQ(get("/api/v1/notifications", viewer).body, "null\n");

  model::Channel a = saved("A", {{"webhook_url", "https://h/a"}});
  model::Channel b = saved("B", {{"webhook_url", "https://h/b"}});
  // Sixty rows with known shares: even numbers go to channel A, which makes 30; multiples of three
  // are failures, which makes 20; the first ten carry instance 7. The times rise by one, so the
  // newest is the last written.
  for (int i = 0; i < 60; ++i) {
    model::Delivery d;
    d.channel_id = i % 2 == 0 ? a.id : b.id;
    d.channel_name = i % 2 == 0 ? "A" : "B";
    d.kind = "problem";
    d.ts = kNow + i;
    d.status = i % 3 == 0 ? "failed" : "sent";
    d.attempt = 1;
    d.instance_id = i < 10 ? std::optional<int64_t>(7) : std::nullopt;
    ASSERT_TRUE(store::Channels(*store_).LogDelivery(d));
  }
  // Turns an answer that is not a list into -1, which keeps "null" apart from an empty list.
  auto count = [&](std::string_view query) {
    boost::json::value v = get("/api/v1/notifications" + std::string(query), viewer).json();
    return v.is_array() ? static_cast<int>(v.as_array().size()) : -1;
  };
  // Without a usable limit the answer stops at 50 of the 60 rows: that holds for a missing limit,
  // for text and for 0. A channel id that is not a number is ignored as a filter, and "+3+"
  // decodes to " 3 " and is trimmed before it is read.
  struct {
    const char* query;
    int want;
  } cases[] = {
      {"", 50},
      {"?limit=abc&channel_id=x", 50},
      {"?limit=0", 50},
      {"?limit=+3+", 3},
      {"?limit=100", 60},
      {"?instance_id=7", 10},
      {"?status=failed&limit=100", 20},
      {"?channel_id=99999999999999999999", -1},  // the largest id: no record, null
  };
  for (const auto& c : cases) EXPECT_EQ(count(c.query), c.want) << c.query;
  EXPECT_EQ(count("?limit=100&channel_id=" + std::to_string(a.id)), 30);

  Answer newest = get("/api/v1/notifications?limit=1", viewer);
  // The last row written has i = 59: odd, so channel B, and 59 leaves 2 when divided by 3, so
  // "sent". Fields without a value, such as the instance, the error and the response code, are
  // left out and not written as null.
  EXPECT_EQ(newest.body, "[{\"id\":60,\"channel_id\":" + std::to_string(b.id) +
                             ",\"channel_name\":\"B\",\"kind\":\"problem\",\"ts\":" +
                             std::to_string(kNow + 59) + ",\"status\":\"sent\",\"attempt\":1}]\n");
}

}  // namespace
}  // namespace quillfern::api
