// The chat and e-mail channel types of the real binary, through the channel JSON routes: test
// sends to an HTTPS receiver of our own (its CA named by SSL_CERT_FILE for the server) checked
// byte for byte, its refusals as the test answer and the delivery log report them, and SMTP
// receivers of our own (plain, STARTTLS, implicit TLS, [::1]) checked line by line.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <map>

#include "internal/platform/smtp/smtp_testing.h"
#include "internal/platform/testpki/testpki.h"
#include "internal/server/notify/channel_store.h"
#include "internal/server/notify/receiver_testing.h"
#include "re2/re2.h"
#include "tests/e2e/e2e_data.h"

namespace quillfern::e2e {
namespace {

// Stores channels through the JSON routes of a running server, asks for a test send of each, and
// compares what the in-process receivers recorded with fixed text. The usual path is create(),
// then test(), whose returned string is the failure, then the receiver's requests or sessions,
// picked by position. Receivers are started by the tests and must still be alive when a send
// happens, while the CA behind their certificates is shared by the whole suite. The store is
// written directly just while the server is not running: before start(), or between the stop and
// start of restartWithBaseURL().
constexpr std::string_view kConsoleUser = "root";
constexpr std::string_view kConsolePass = "console-e2e-pass-7c1f3a";
constexpr std::string_view kBase = "https://mon.example";

using notify::testing::Receiver;
using smtp::testing::Script;
using smtp::testing::Security;

// Server, client and name counter are new for every test; the static ca_ is the one thing tests
// share. Tests call start() themselves rather than through SetUp, because some must first start
// receivers or put rows in the store.
class ChannelTypes : public ::testing::Test {
 protected:
  // One CA for every receiver; the server trusts it through SSL_CERT_FILE, which it inherits.
  static void SetUpTestSuite() {
    // The suite set-up runs before any test starts a server, so the CA is in place by the time a
    // child process inherits the environment.
    Result<std::unique_ptr<testpki::TrustedCA>> ca = testpki::TrustedCA::Make();
    ASSERT_TRUE(ca) << ca.error().text();
    // Ownership leaves the unique_ptr here; ca_ is a raw static pointer that TearDownTestSuite
    // deletes after the last test.
    ca_ = ca->release();
  }
  static void TearDownTestSuite() { delete ca_; }

  void start() {
    // Writes the credential that api() sends. A test that needed a config earlier, to open the
    // store, has it written again here before the server reads it.
    server_.WriteConfig("admin_username=" + std::string(kConsoleUser) +
                        "\nadmin_password=" + std::string(kConsolePass) + "\n");
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }
  // The running server stopped, base_url stored, and started again on the same data.
  void restartWithBaseURL() {
    // The stop must come first and end with status 0, so that the store is opened for writing when
    // no server is using it. Channels created before the restart keep their ids, which lets the
    // caller go on testing the same ones.
    ASSERT_EQ(server_.Stop(), 0) << server_.Log();
    withStore(server_, [](store::Store& s) {
      ASSERT_TRUE(store::StoredSettings(s).SaveSetting("base_url", std::string(kBase) + "/"));
    });
    ASSERT_TRUE(server_.StartAndWait()) << server_.Log();
  }

  HTTPResponse api(std::string method, std::string_view path, std::string body = "") {
    return consoleCall(client_, server_, kConsoleUser, kConsolePass, std::move(method), path,
                       std::move(body));
  }

  // Creates a channel over the JSON route; its id.
  int64_t create(std::string_view type, const std::map<std::string, std::string>& config) {
    // All config values go out as JSON strings, the port of a mail channel included.
    boost::json::object cfg;
    for (const auto& [k, v] : config) cfg[k] = v;
    // The running number keeps names apart, since a name already in use is refused: the first two
    // calls of a test may give "slack 1" and "teams 2".
    boost::json::object body{{"name", std::string(type) + " " + std::to_string(++made_)},
                             {"type", type},
                             {"config", cfg}};
    HTTPResponse r = api("POST", "/api/v1/channels", boost::json::serialize(body));
    EXPECT_EQ(r.status, 201) << r.body;
    boost::json::value v = parseJSON(r.body);
    // An answer without an id gives 0 instead of throwing; the status check above has already
    // recorded the failure by then.
    return v.is_object() && v.as_object().contains("id") ? v.at("id").to_number<int64_t>() : 0;
  }

  // A test send; the failure's text, "" when it went out.
  std::string test(int64_t id) {
    // The route answers 200 for a failed send too and reports the outcome in the body, so the
    // status says nothing about delivery and callers must look at the returned text.
    HTTPResponse r = api("POST", "/api/v1/channels/" + std::to_string(id) + "/test");
    EXPECT_EQ(r.status, 200) << r.body;
    return jsonText(r, "error");
  }

  // Every HTTPS receiver presents the same leaf certificate and key of the suite's CA, so
  // SetUpTestSuite must have set ca_ before this is called.
  static std::unique_ptr<Receiver> https(Receiver::Answer answer) {
    Receiver::Options o;
    auto cert = http::Certificate::FromPEM(ca_->pki().leaf_pem, ca_->pki().leaf_key_pem);
    EXPECT_TRUE(cert) << cert.error().text();
    o.certificate = *cert;
    auto rx = Receiver::Start(std::move(answer), o);
    EXPECT_TRUE(rx) << rx.error().text();
    // A function that returns a value cannot use ASSERT, and the next line dereferences the
    // result, so a receiver that did not start ends the process here.
    if (!rx) std::abort();
    return std::move(*rx);
  }

  static std::unique_ptr<smtp::testing::Receiver> mail(Script script,
                                                       std::string host = "127.0.0.1") {
    // Only the STARTTLS and implicit TLS scripts need a certificate; a plain script is passed on
    // without one.
    if (script.security != Security::kPlain) script.pki = ca_->pki();
    auto rx = smtp::testing::Receiver::Start(std::move(host), std::move(script));
    EXPECT_TRUE(rx) << rx.error().text();
    if (!rx) std::abort();
    return std::move(*rx);
  }

  ServerProcess server_;
  HTTPClient client_;
  int made_ = 0;
  static testpki::TrustedCA* ca_;
};

testpki::TrustedCA* ChannelTypes::ca_ = nullptr;

// The test message's payloads; {AT} is its time as the messages write it, {ISO} the same in
// RFC 3339, {ACTIONS} and {ALERT} the parts that need a base URL.
constexpr std::string_view kSlack =
    R"js({"attachments":[{"blocks":[)js"
    R"js({"text":{"emoji":true,"text":"[TEST] web-01 /var — Filesystem usage","type":"plain_text"},"type":"header"},)js"
    R"js({"fields":[{"text":"*Host*\nweb-01","type":"mrkdwn"},{"text":"*Rule*\nFilesystem usage","type":"mrkdwn"},)js"
    R"js({"text":"*Entity*\n/var","type":"mrkdwn"},{"text":"*Metric*\nfs.used_pct","type":"mrkdwn"},)js"
    R"js({"text":"*Value*\n94.2","type":"mrkdwn"},{"text":"*Threshold*\n90","type":"mrkdwn"}],"type":"section"},)js"
    R"js({"text":{"text":"*Why:* 6 of the last 10 samples were at or above 90%","type":"mrkdwn"},"type":"section"},)js"
    R"js({ACTIONS})js"
    R"js({"elements":[{"text":"Quillfern alert #4711 · {AT}","type":"mrkdwn"}],"type":"context"}],)js"
    R"js("color":"#c0392b","fallback":"[TEST] web-01 /var — Filesystem usage"}],)js"
    R"js("icon_emoji":":rotating_light:","username":"Quillfern"})js";
// Ends with a comma because it is put before another element of the "blocks" array. With an empty
// slot the array is still valid JSON, as the element before the slot brings its own comma.
constexpr std::string_view kSlackActions =
    R"js({"elements":[{"style":"danger","text":{"text":"Open alert","type":"plain_text"},"type":"button","url":"https://mon.example/alerts/4711"},)js"
    R"js({"text":{"text":"Open host","type":"plain_text"},"type":"button","url":"https://mon.example/hosts/1"}],"type":"actions"},)js";
// In "{{ACTIONS}" the first brace opens the JSON object and the second belongs to the slot, so
// replacing "{ACTIONS}" leaves the object's brace standing.
constexpr std::string_view kTeams =
    R"js({"attachments":[{"content":{{ACTIONS})js"
    R"js("body":[{"color":"Attention","size":"Medium","text":"[TEST] web-01 /var — Filesystem usage","type":"TextBlock","weight":"Bolder","wrap":true},)js"
    R"js({"facts":[{"title":"Host","value":"web-01"},{"title":"Entity","value":"/var"},)js"
    R"js({"title":"Rule","value":"Filesystem usage"},{"title":"Metric","value":"fs.used_pct"},)js"
    R"js({"title":"Value","value":"94.2"},{"title":"Threshold","value":"90"},)js"
    R"js({"title":"State","value":"critical (was warning)"},)js"
    R"js({"title":"Why","value":"6 of the last 10 samples were at or above 90%"},)js"
    R"js({"title":"At","value":"{AT}"}],"type":"FactSet"}],)js"
    R"js("type":"AdaptiveCard","version":"1.4"},)js"
    R"js("contentType":"application/vnd.microsoft.card.adaptive","contentUrl":null}],"type":"message"})js";
// The trailing comma separates this member from "body", which follows the slot directly.
constexpr std::string_view kTeamsActions =
    R"js("actions":[{"title":"Open in Quillfern","type":"Action.OpenUrl","url":"https://mon.example/alerts/4711"}],)js";
// The colour is the one of the Slack payload written in decimal: 0xc0392b is 192 * 65536 + 57 *
// 256 + 43 = 12597547. A change of one constant needs the same change in the other.
constexpr std::string_view kDiscord =
    R"js({"embeds":[{"color":12597547,"description":"6 of the last 10 samples were at or above 90%",)js"
    R"js("fields":[{"inline":true,"name":"Host","value":"web-01"},{"inline":true,"name":"Rule","value":"Filesystem usage"},)js"
    R"js({"inline":true,"name":"Entity","value":"/var"},{"inline":true,"name":"Metric","value":"fs.used_pct"},)js"
    R"js({"inline":true,"name":"Value","value":"94.2"},{"inline":true,"name":"Threshold","value":"90"}],)js"
    R"js("footer":{"text":"Quillfern alert #4711"},"timestamp":"{ISO}",)js"
    R"js("title":"[TEST] web-01 /var — Filesystem usage"{ALERT}}]})js";
// Here the comma leads, because the slot comes after the last fixed member, "title", and an empty
// slot must not leave a comma before the closing brace.
constexpr std::string_view kDiscordAlert = R"js(,"url":"https://mon.example/alerts/4711")js";

// Replaces every occurrence of each key, in the map's key order. Keys must not be empty, or the
// search would match at every position and never end.
std::string fill(std::string_view tmpl, const std::map<std::string, std::string>& with) {
  std::string out(tmpl);
  for (const auto& [key, value] : with) {
    // The search goes on behind the inserted value, so a value that contained its own key would
    // not be replaced again.
    for (size_t at = out.find(key); at != std::string::npos;
         at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

// The instant a payload names, as the messages write it ("2026-08-17 20:53:20 UTC") or as an
// ISO timestamp, given in the first form and checked against the window of the test send.
std::string payloadTime(const std::string& body, int64_t from_ms, int64_t to_ms) {
  // Takes the first time found in the body. Both "2026-08-17 20:53:20 UTC" and
  // "2026-08-17T20:53:20Z" come out as "2026-08-17 20:53:20"; a fraction after the seconds would
  // not match.
  std::string day, clock;
  if (!RE2::PartialMatch(body, R"((\d{4}-\d\d-\d\d)[ T](\d\d:\d\d:\d\d)(?: UTC|Z))", &day,
                         &clock)) {
    ADD_FAILURE() << "no time in " << body;
    return "";
  }
  const std::string at = day + " " + clock;
  // Comparing as strings orders these times correctly because all fields have a fixed width and
  // run from year to second. The bounds are in whole seconds like the payload, so a send within
  // the same second as from_ms still passes.
  EXPECT_GE(at, utc(from_ms, "%Y-%m-%d %H:%M:%S"));
  EXPECT_LE(at, utc(to_ms, "%Y-%m-%d %H:%M:%S"));
  return at;
}

// The same three channels send twice, first with no base URL and then with one, so the two rounds
// differ in the link parts alone.
TEST_F(ChannelTypes, ChatPayloadsOfTheTestMessageByteForByte) {
  auto rx = https(notify::testing::Answering(200, "ok"));
  start();
  const int64_t slack = create("slack", {{"webhook_url", rx->URL("https", "/services/T0/B0/S")},
                                         {"username", "Quillfern"},
                                         {"icon_emoji", ":rotating_light:"}});
  const int64_t teams = create("teams", {{"webhook_url", rx->URL("https", "/workflows/1")}});
  const int64_t discord = create("discord", {{"webhook_url", rx->URL("https", "/api/webhooks/1")}});

  for (const bool with_base : {false, true}) {
    if (with_base) restartWithBaseURL();
    // The receiver lives through the restart and keeps its requests: seen is 0 in the first round
    // and 3 in the second, which then looks at requests 3 to 5.
    const size_t seen = rx->Count();
    const int64_t from = nowMillis();
    // The sends run one after another, so this order fixes the positions used below: Slack at
    // seen, Teams at seen + 1, Discord at seen + 2.
    for (const int64_t id : {slack, teams, discord}) EXPECT_EQ(test(id), "") << id;
    const int64_t to = nowMillis();
    std::vector<notify::testing::Received> got = rx->Requests();
    // Must be fatal because the code below indexes these three requests; the exact count also
    // shows that no send was repeated.
    ASSERT_EQ(got.size(), seen + 3);
    for (size_t i = seen; i < got.size(); ++i) {
      EXPECT_EQ(got[i].method, "POST");
      EXPECT_EQ(got[i].header.Get("Content-Type"), "application/json");
    }
    // Each send reads the clock itself: a payload is filled with its own instant.
    const auto slotsOf = [&](const std::string& body) {
      const std::string at = payloadTime(body, from, to);
      // A time found has 10 + 1 + 8 = 19 characters. The check guards against the empty string
      // payloadTime returns on failure, on which substr(11) would throw.
      const std::string iso = at.size() == 19 ? at.substr(0, 10) + "T" + at.substr(11) + "Z" : "";
      return std::map<std::string, std::string>{{"{AT}", at + " UTC"}, {"{ISO}", iso}};
    };
    std::map<std::string, std::string> slack_slots = slotsOf(got[seen].body),
                                       teams_slots = slotsOf(got[seen + 1].body),
                                       discord_slots = slotsOf(got[seen + 2].body);
    // Without a base URL the slots are filled with nothing, so the comparison also proves that the
    // payload holds no link or button at all.
    slack_slots["{ACTIONS}"] = with_base ? std::string(kSlackActions) : "";
    teams_slots["{ACTIONS}"] = with_base ? std::string(kTeamsActions) : "";
    discord_slots["{ALERT}"] = with_base ? std::string(kDiscordAlert) : "";
    EXPECT_EQ(got[seen].body, fill(kSlack, slack_slots)) << "base " << with_base;
    EXPECT_EQ(got[seen + 1].body, fill(kTeams, teams_slots)) << "base " << with_base;
    EXPECT_EQ(got[seen + 2].body, fill(kDiscord, discord_slots)) << "base " << with_base;
  }
}

TEST_F(ChannelTypes, ChatRefusalsAsTheTestAndTheDeliveryLogReportThem) {
  // Longer than the 200 characters the expected error keeps before its ellipsis. The handler
  // refers to it, so it is declared before the receiver and outlives it.
  const std::string long_line(300, 'x');
  // The path picks the answer. "/429s/" and "/429/" cannot be mistaken for each other because the
  // closing slash is part of the search; "/long/" matches none of them and gets the 400.
  auto rx = https([&](http::ResponseWriter& w, http::Request& r) {
    const std::string_view p = r.path;
    if (p.find("/404/") != std::string_view::npos) {
      w.WriteHeader(404);
      (void)w.Write("no_service");
    } else if (p.find("/500/") != std::string_view::npos) {
      // No body is written, which is the case reported as "no message".
      w.WriteHeader(500);
    } else if (p.find("/429s/") != std::string_view::npos) {
      // The expected text turns this header into "3s". The other 429 branch leaves it out, and
      // there Discord and Teams each have wording of their own.
      w.header().Set("Retry-After", "3");
      w.WriteHeader(429);
    } else if (p.find("/429/") != std::string_view::npos) {
      w.WriteHeader(429);
      (void)w.Write("slow down");
    } else {
      w.WriteHeader(400);
      (void)w.Write(long_line + "\nsecond line");
    }
  });
  std::string closed;
  {
    // Started just to obtain an address: the receiver is destroyed at the end of this block, so
    // later nothing listens on that port and the connection fails.
    auto gone = https(notify::testing::Answering(200));
    closed = gone->URL("https", "/services/T0/B0/SECRET-refused");
  }
  start();
  // Each address carries the word SECRET in its path, so that one search at the end finds a leak
  // from whichever case.
  struct {
    const char* type;
    std::string url;
    std::string want;
  } cases[] = {
      {"slack", rx->URL("https", "/404/SECRET-a"), "Slack answered 404 Not Found: no_service"},
      {"discord", rx->URL("https", "/500/SECRET-b"),
       "Discord answered 500 Internal Server Error: no message"},
      {"discord", rx->URL("https", "/429s/SECRET-c"),
       "Discord is rate limiting this webhook; it asked for 3s"},
      {"discord", rx->URL("https", "/429/SECRET-d"),
       "Discord is rate limiting this webhook; it asked for a short wait"},
      {"teams", rx->URL("https", "/429/SECRET-e"),
       "Microsoft Teams is rate limiting this workflow; it asked to be tried again later"},
      {"slack", rx->URL("https", "/long/SECRET-f"),
       "Slack answered 400 Bad Request: " + std::string(200, 'x') + "\u2026"},
      {"slack", closed,
       "could not reach Slack: POST " + closed.substr(0, closed.find("/services")) + ": "},
  };
  for (const auto& c : cases) {
    const std::string err = test(create(c.type, {{"webhook_url", c.url}}));
    // A wanted text ending in ": " is compared as a prefix, because what follows is the connection
    // error's own wording. The prefix holds scheme, host and port but none of the path.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(c.want)) << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
  // The webhook address is the channel's credential: no answer, record or log line shows it.
  HTTPResponse log = api("GET", "/api/v1/notifications?limit=100");
  EXPECT_EQ(log.status, 200);
  // Shows that the log really holds these failures; without it the search for SECRET below would
  // also pass on an empty list.
  EXPECT_NE(log.body.find("Slack answered 404 Not Found: no_service"), std::string::npos);
  EXPECT_EQ(log.body.find("SECRET"), std::string::npos) << log.body;
  EXPECT_EQ(api("GET", "/api/v1/channels").body.find("SECRET"), std::string::npos);
  EXPECT_EQ(server_.Log().find("SECRET"), std::string::npos) << server_.Log();
}

// A mail channel of rx: mode none, a login, a From with a display name.
std::map<std::string, std::string> mailConfig(const smtp::testing::Receiver& rx,
                                              std::string host = "127.0.0.1",
                                              std::string mode = "none") {
  // The display name in "from" is there on purpose: the envelope must carry the bare address,
  // while the message header keeps the text as entered.
  return {{"host", std::move(host)},     {"port", std::to_string(rx.Port())},
          {"tls_mode", std::move(mode)}, {"username", "mailer"},
          {"password", "s3cret"},        {"from", "Quillfern Alerts <ops@example.org>"},
          {"to", "a@example.org"}};
}

// What a receiver records for a successful send with mailConfig(). The AUTH line is the encoded
// login, so a change of username or password there needs a new line here. The message itself is
// not among the lines; it is kept in the session's message and data.
const std::vector<std::string> kConversation = {
    "EHLO localhost",
    "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=",
    "MAIL FROM:<ops@example.org> BODY=8BITMIME SMTPUTF8",
    "RCPT TO:<a@example.org>",
    "DATA",
    "QUIT",
};

TEST_F(ChannelTypes, MailConversationsLineByLine) {
  auto plain = mail(Script{});
  Script starttls;
  starttls.security = Security::kStartTLS;
  auto upgraded = mail(std::move(starttls));
  Script implicit;
  implicit.security = Security::kImplicitTLS;
  auto tls = mail(std::move(implicit));
  auto v6 = mail(Script{}, "::1");
  Script refusing;
  refusing.replies["RCPT TO:<b@"] = "550 5.1.1 no such user";
  auto second = mail(std::move(refusing));
  // Also a loopback address, but not one that counts as local for a login without encryption: the
  // client must give up after EHLO and never send the password.
  auto remote = mail(Script{}, "127.0.0.2");
  auto dotted = mail(Script{});

  // A body template with a line that begins with a dot; templates are saved on the forms, so
  // this channel is stored before the server starts.
  int64_t dotted_id = 0;
  // This config comes before the store is opened; start() writes it again with the console
  // credential.
  server_.WriteConfig();
  withStore(server_, [&](store::Store& s) {
    model::Channel ch;
    ch.name = "dotted mail";
    ch.type = "email";
    for (auto& [k, v] : mailConfig(*dotted)) ch.config.insert_or_assign(k, v);
    ASSERT_TRUE(notify::ChannelStore(s).SaveChannel(ch));
    // The id is known only after SaveChannel has filled it in, and SaveTemplates needs it.
    dotted_id = ch.id;
    ASSERT_TRUE(notify::ChannelStore(s).SaveTemplates(
        ch.id, "", "{{.Hostname}} is full\n.{{.Entity}} at {{.Value}}%\n..and a second dot\n"));
  });
  start();

  std::map<std::string, std::string> second_cfg = mailConfig(*second);
  // Three recipients with the refused one in the middle: the third is never offered.
  second_cfg["to"] = "a@example.org, b@example.org, c@example.org";
  struct {
    const char* name;
    std::map<std::string, std::string> config;
    smtp::testing::Receiver* rx;
    std::string want;  // the test send's error; "@" stands for the receiver's address
    std::vector<std::string> lines;
    bool tls;
  } cases[] = {
      {"plain", mailConfig(*plain), plain.get(), "", kConversation, false},
      {"STARTTLS", mailConfig(*upgraded, "127.0.0.1", "starttls"), upgraded.get(), "",
       [] {
         // After the upgrade the client must greet again, as what the server offered before
         // encryption no longer counts. The expected lines are therefore EHLO, STARTTLS and then
         // the whole usual conversation.
         std::vector<std::string> l = {"EHLO localhost", "STARTTLS"};
         l.insert(l.end(), kConversation.begin(), kConversation.end());
         return l;
       }(),
       true},
      {"implicit TLS", mailConfig(*tls, "127.0.0.1", "tls"), tls.get(), "", kConversation, true},
      {"[::1]", mailConfig(*v6, "::1"), v6.get(), "", kConversation, false},
      {"refused second recipient", second_cfg, second.get(),
       "the server rejected the recipient \"b@example.org\": 550 5.1.1 no such user",
       [] {
         std::vector<std::string> l(kConversation.begin(), kConversation.begin() + 4);
         l.emplace_back("RCPT TO:<b@example.org>");
         return l;
       }(),
       false},
      {"no STARTTLS offered",
       mailConfig(*plain, "127.0.0.1", "starttls"),
       plain.get(),
       "@ does not offer STARTTLS; try TLS mode \"none\" on port 25, or \"tls\" on port 465",
       {"EHLO localhost"},
       false},
      {"login to a host that is not local",
       mailConfig(*remote, "127.0.0.2"),
       remote.get(),
       "the server rejected the login: unencrypted connection",
       {"EHLO localhost"},
       false},
  };
  for (auto& c : cases) {
    // The plain receiver serves two cases, so the session of this send is found by the count taken
    // before it, not by a fixed index.
    const size_t before = c.rx->Sessions().size();
    const std::string err = test(create("email", c.config));
    std::string want = c.want;
    // The address is known only once the receiver runs, so the table holds "@" in its place.
    if (want.starts_with("@")) want = c.rx->Address() + want.substr(1);
    EXPECT_EQ(err, want) << c.name;
    // The receiver may finish recording its session after the server has answered the test, so
    // wait before reading it.
    ASSERT_TRUE(c.rx->WaitFor(before + 1, 10s)) << c.name;
    const smtp::testing::Session s = c.rx->Sessions().at(before);
    EXPECT_EQ(s.lines, c.lines) << c.name;
    EXPECT_EQ(s.tls, c.tls) << c.name;
    // Refused sends never reach DATA and have no message to look at. In the expected subject,
    // "=E2=80=94" stands for the three UTF-8 bytes of the dash and "_" for a blank.
    if (want.empty()) {
      // The headers keep the From text as entered; the subject travels as encoded words.
      EXPECT_TRUE(
          s.message.starts_with("From: Quillfern Alerts <ops@example.org>\r\n"
                                "To: a@example.org\r\n"
                                "Subject: =?utf-8?q?[TEST]_web-01_/var_=E2=80=94_"
                                "Filesystem_usage?=\r\nDate: "))
          << c.name << "\n"
          << s.message;
      EXPECT_NE(s.message.find("\r\nReferences: <alert-4711@quillfern>\r\n"), std::string::npos);
      EXPECT_NE(s.message.find("This is a test notification from Quillfern. Nothing is wrong."),
                std::string::npos);
      EXPECT_TRUE(s.message.ends_with("\r\n--quillfern-boundary-8f2a1c--\r\n")) << c.name;
    }
  }

  EXPECT_EQ(test(dotted_id), "");
  const smtp::testing::Session s = dotted->First();
  EXPECT_EQ(s.lines, kConversation);
  // The message after the receiver has undone the dot escaping: the body is exactly what the
  // template gave, with line ends turned into CRLF.
  EXPECT_NE(s.message.find("\r\n\r\nweb-01 is full\r\n./var at 94.2%\r\n..and a second dot\r\n"),
            std::string::npos)
      << s.message;
  // The raw bytes on the wire, where a line that begins with a dot gets one more: "./var" travels
  // as "../var" and "..and" as "...and". Without that a line of a single dot would end the message
  // early.
  EXPECT_NE(s.data.find("\r\n../var at 94.2%\r\n...and a second dot\r\n"), std::string::npos);

  // The password is a secret: masked in the channel JSON, never in the log.
  EXPECT_EQ(api("GET", "/api/v1/channels").body.find("s3cret"), std::string::npos);
  EXPECT_EQ(server_.Log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quillfern::e2e
