/*
 * Checks the three chat channel types in two ways: as functions that turn a message into payload
 * text, and as registered notifiers that post to an HTTP receiver on the loopback address. Table
 * rows name a type by its key and go through the registry, so registration and the virtual calls
 * are covered along the way. One helper wraps a send and hands back the result beside the error
 * text, because a send that fails can still have filled the result. The sample message has a fixed
 * time, which lets whole payloads be compared as strings. Pacing runs through a dispatcher on a
 * clock that jumps ahead, so the waits cost no real time.
 */
#include "internal/server/notify/chat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "internal/platform/clock/fake_clock.h"
#include "internal/server/notify/dispatcher.h"
#include "internal/server/notify/receiver_testing.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;
using testing::Receiver;

// Returns a reference, so there is nothing to hand back for an unknown key: the expectation prints
// the key first, then the process stops rather than dereference null.
const Notifier& type(std::string_view key) {
  const Notifier* n = Lookup(key);
  EXPECT_NE(n, nullptr) << key;
  if (n == nullptr) std::abort();
  return *n;
}

// ASSERT_TRUE cannot be used here because it returns void, and this function has a value to
// return. A receiver that fails to start therefore logs its error and aborts. On success ownership
// passes to the caller, and the receiver lives as long as that pointer.
std::unique_ptr<Receiver> receiver(Receiver::Answer answer) {
  auto rx = Receiver::Start(std::move(answer));
  EXPECT_TRUE(rx) << (rx ? "" : rx.error().text());
  if (!rx) std::abort();
  return std::move(*rx);
}

Message sample(std::string_view base = "https://mon.example") {
  return SampleMessage(base, std::chrono::sys_seconds(1'787'000'000s));
}

// One send; the result and the error text ("" on success).
std::pair<Result, std::string> send(std::string_view key, const Config& cfg,
                                    const Message& m = sample()) {
  // Send fills res through a reference, so it is returned on failure too: an answer of 404 gives
  // both a response code and an error. The empty stop token can never be triggered, so no send
  // here is cancelled.
  Result res;
  Status st = type(key).Send({}, cfg, m, res);
  return {res, st ? "" : st.error().text()};
}

// Pins what the rest of the program reads from a type without knowing its class: key, label, limit
// and form fields. Each field is flattened to one string, so a mismatch in key, kind, default or
// order shows up in a single comparison.
TEST(Chat, Registered) {
  struct {
    const char* type;
    const char* label;
    RateLimited::Limit limit;
    std::vector<std::string> fields;  // key:kind=default
  } cases[] = {
      {"slack",
       "Slack",
       {1, "1s"},
       {"webhook_url:password=", "username:text=Quillfern", "icon_emoji:text=:rotating_light:"}},
      {"teams", "Microsoft Teams", {4, "1s"}, {"webhook_url:password="}},
      {"discord", "Discord", {5, "2s"}, {"webhook_url:password=", "username:text=Quillfern"}},
  };
  for (const auto& c : cases) {
    const Notifier& n = type(c.type);
    EXPECT_EQ(n.Type(), c.type);
    EXPECT_EQ(n.Label(), c.label);
    // RateLimited and Fielder are separate interfaces that a Notifier may or may not implement, so
    // they are found by dynamic_cast. The assertion must come before the pointer is used.
    const auto* limited = dynamic_cast<const RateLimited*>(&n);
    ASSERT_NE(limited, nullptr) << c.type;
    EXPECT_EQ(limited->RateLimit().count, c.limit.count) << c.type;
    EXPECT_EQ(limited->RateLimit().period, c.limit.period) << c.type;
    // The address is a credential, so it has to be in the secret set. The set is compared as a
    // whole: marking a user name as secret as well would fail too.
    EXPECT_EQ(SecretFields(n), (std::set<std::string, std::less<>>{"webhook_url"})) << c.type;
    const auto* fielder = dynamic_cast<const Fielder*>(&n);
    ASSERT_NE(fielder, nullptr);
    std::vector<std::string> fields;
    for (const Field& f : fielder->Fields()) {
      fields.push_back(f.key + ":" + f.kind + "=" + f.default_value);
      // Only the address is required; the user name and the emoji may be left blank, and the
      // payload then omits them.
      EXPECT_EQ(f.required, f.key == "webhook_url") << c.type << " " << f.key;
      EXPECT_TRUE(f.choices.empty());
    }
    EXPECT_EQ(fields, c.fields) << c.type;
  }
  // The type list is ordered by label, as the page's buttons are.
  std::vector<std::string> labels;
  // The list is narrowed to five known types, so a further registered type does not disturb the
  // comparison. Sorting by label differs from sorting by key: "teams" follows "slack", but
  // "Microsoft Teams" comes before "Slack".
  for (const Notifier* n : Types()) {
    if (n->Type() == "discord" || n->Type() == "email" || n->Type() == "teams" ||
        n->Type() == "slack" || n->Type() == "webhook") {
      labels.push_back(n->Label());
    }
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Discord", "Email", "Microsoft Teams", "Slack", "Webhook"}));
}

// An absent key, an empty text and pure white space all give the missing text; an address that is
// not https, has no host or does not parse gives the malformed one. Only Teams refuses by host,
// and its rows include OUTLOOK.Office.com because the host is compared in lower case. A port, as
// in logic.azure.com:443, does no harm.
TEST(Chat, Validate) {
  const std::string connector =
      "that is an Office 365 connector URL, which Microsoft is retiring and which cannot render "
      "this card. In Teams use the channel menu \u2192 Workflows \u2192 \"Post to a channel when "
      "a webhook request is received\", and paste the URL that gives you instead (it is on "
      "logic.azure.com).";
  struct {
    const char* type;
    const char* url;   // nullptr: absent
    std::string want;  // "": passes
  } cases[] = {
      {"slack", nullptr, "a Slack channel needs an incoming webhook URL"},
      {"slack", "  \t", "a Slack channel needs an incoming webhook URL"},
      {"slack", "https://hooks.slack.com/services/T0/B0/X", ""},
      {"slack", "  https://hooks.example.org/x  ", ""},  // trimmed; any host is accepted
      {"slack", "HTTPS://hooks.example.org/x", ""},
      {"slack", "http://hooks.slack.com/services/T0/B0/X",
       "that does not look like a Slack incoming webhook URL"},
      {"slack", "https:///services", "that does not look like a Slack incoming webhook URL"},
      {"slack", "hooks.slack.com/services", "that does not look like a Slack incoming webhook URL"},
      {"slack", "https://exa mple.org/x", "that does not look like a Slack incoming webhook URL"},
      {"teams", "", "a Microsoft Teams channel needs a workflow URL"},
      {"teams", "http://prod.westus.logic.azure.com/workflows/1",
       "that does not look like a Teams workflow URL"},
      {"teams", "https://", "that does not look like a Teams workflow URL"},
      {"teams", "https://prod-01.westus.logic.azure.com:443/workflows/1/triggers/manual", ""},
      {"teams", "https://contoso.webhook.office.com/webhookb2/abc", connector},
      {"teams", "https://OUTLOOK.Office.com/webhook/abc", connector},
      {"teams", "https://outlook.office365.com/webhook/abc", connector},
      {"discord", nullptr, "a Discord channel needs a webhook URL"},
      {"discord", "ftp://discord.com/api/webhooks/1/x",
       "that does not look like a Discord webhook URL"},
      {"discord", "https://discord.com/api/webhooks/1/x", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    // A null url leaves the key out of the config altogether, which is a different input from an
    // empty string and must lead to the same answer.
    if (c.url != nullptr) cfg["webhook_url"] = c.url;
    Status st = type(c.type).Validate(cfg);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.type << " " << (c.url ? c.url : "(absent)");
  }
}

// Guards against a description leaking the credential. Slack and Discord give a fixed phrase;
// Teams adds the host and any port, but not the path or the query, where SECRET and the signature
// sit. A text without a usable host falls back to the plain phrase instead of being echoed.
TEST(Chat, Describe) {
  struct {
    const char* type;
    const char* url;
    const char* want;
  } cases[] = {
      {"slack", "", "not configured"},
      {"slack", "https://hooks.slack.com/services/T0/B0/SECRET", "an incoming webhook"},
      {"discord", "", "not configured"},
      {"discord", "https://discord.com/api/webhooks/1/SECRET", "a Discord webhook"},
      {"teams", "  ", "not configured"},
      {"teams", " https://prod-01.westus.logic.azure.com:443/workflows/SECRET?sig=x ",
       "a Teams workflow at prod-01.westus.logic.azure.com:443"},
      {"teams", "https://prod.logic.azure.com/workflows/SECRET",
       "a Teams workflow at prod.logic.azure.com"},
      {"teams", "not a url at all", "a Teams workflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(type(c.type).Describe(Config{{"webhook_url", c.url}}), c.want) << c.url;
  }
}

// The limit is inclusive: 150 bytes pass unchanged, while 151 bytes become 149 and the ellipsis.
// The ellipsis counts as one toward the limit though it takes three bytes in UTF-8, so a cut text
// can be longer than n bytes.
TEST(Chat, TruncateCountsBytes) {
  const std::string s150(150, 's');
  EXPECT_EQ(truncate(s150, 150), s150);
  EXPECT_EQ(truncate(s150 + "x", 150), std::string(149, 's') + "\u2026");
  EXPECT_EQ(truncate("", 150), "");
  // "é" is two bytes: a cut after 4 bytes keeps half of it.
  EXPECT_EQ(truncate("abc\u00e9def", 5), "abc\xc3\u2026");
}

// Asterisks pass through because only the three characters are replaced, so a user's own *bold*
// still formats in Slack.
TEST(Chat, EscapeSlack) {
  EXPECT_EQ(escapeSlack("a<b&c>d"), "a&lt;b&amp;c&gt;d");
  EXPECT_EQ(escapeSlack("&amp;"), "&amp;amp;");  // one pass: nothing is taken as escaped already
  EXPECT_EQ(escapeSlack("plain *text*"), "plain *text*");
}

// The test message's payloads, byte for byte.
TEST(Chat, PayloadsOfTheTestMessage) {
  // A whole-string comparison works because keys are written in sorted order and the sample is
  // fixed. It also pins the order inside arrays, which readers see: Slack lists the rule before
  // the entity.
  quillfern::Result<std::string> slack = slackPayload(sample(), "Quillfern", ":rotating_light:");
  ASSERT_TRUE(slack);
  EXPECT_EQ(
      *slack,
      R"js({"attachments":[{"blocks":[)js"
      R"js({"text":{"emoji":true,"text":"[TEST] web-01 /var — Filesystem usage","type":"plain_text"},"type":"header"},)js"
      R"js({"fields":[{"text":"*Host*\nweb-01","type":"mrkdwn"},{"text":"*Rule*\nFilesystem usage","type":"mrkdwn"},)js"
      R"js({"text":"*Entity*\n/var","type":"mrkdwn"},{"text":"*Metric*\nfs.used_pct","type":"mrkdwn"},)js"
      R"js({"text":"*Value*\n94.2","type":"mrkdwn"},{"text":"*Threshold*\n90","type":"mrkdwn"}],"type":"section"},)js"
      R"js({"text":{"text":"*Why:* 6 of the last 10 samples were at or above 90%","type":"mrkdwn"},"type":"section"},)js"
      R"js({"elements":[{"style":"danger","text":{"text":"Open alert","type":"plain_text"},"type":"button","url":"https://mon.example/alerts/4711"},)js"
      R"js({"text":{"text":"Open host","type":"plain_text"},"type":"button","url":"https://mon.example/hosts/1"}],"type":"actions"},)js"
      R"js({"elements":[{"text":"Quillfern alert #4711 · 2026-08-17 20:53:20 UTC","type":"mrkdwn"}],"type":"context"}],)js"
      R"js("color":"#c0392b","fallback":"[TEST] web-01 /var — Filesystem usage"}],)js"
      R"js("icon_emoji":":rotating_light:","username":"Quillfern"})js");

  // Teams gets its facts in a different order from Slack, entity before rule, and adds the state,
  // the reason and the time as rows of the same fact set.
  quillfern::Result<std::string> teams = teamsPayload(sample());
  ASSERT_TRUE(teams);
  EXPECT_EQ(
      *teams,
      R"js({"attachments":[{"content":{)js"
      R"js("actions":[{"title":"Open in Quillfern","type":"Action.OpenUrl","url":"https://mon.example/alerts/4711"}],)js"
      R"js("body":[{"color":"Attention","size":"Medium","text":"[TEST] web-01 /var — Filesystem usage","type":"TextBlock","weight":"Bolder","wrap":true},)js"
      R"js({"facts":[{"title":"Host","value":"web-01"},{"title":"Entity","value":"/var"},)js"
      R"js({"title":"Rule","value":"Filesystem usage"},{"title":"Metric","value":"fs.used_pct"},)js"
      R"js({"title":"Value","value":"94.2"},{"title":"Threshold","value":"90"},)js"
      R"js({"title":"State","value":"critical (was warning)"},)js"
      R"js({"title":"Why","value":"6 of the last 10 samples were at or above 90%"},)js"
      R"js({"title":"At","value":"2026-08-17 20:53:20 UTC"}],"type":"FactSet"}],)js"
      R"js("type":"AdaptiveCard","version":"1.4"},)js"
      R"js("contentType":"application/vnd.microsoft.card.adaptive","contentUrl":null}],"type":"message"})js");

  // Discord takes its colour as a decimal number: 12597547 is 0xC0392B, the same red that Slack
  // gets as "#c0392b". The time goes out as an ISO timestamp rather than as text in the footer.
  quillfern::Result<std::string> discord = discordPayload(sample(), "Quillfern");
  ASSERT_TRUE(discord);
  EXPECT_EQ(
      *discord,
      R"js({"embeds":[{"color":12597547,"description":"6 of the last 10 samples were at or above 90%",)js"
      R"js("fields":[{"inline":true,"name":"Host","value":"web-01"},{"inline":true,"name":"Rule","value":"Filesystem usage"},)js"
      R"js({"inline":true,"name":"Entity","value":"/var"},{"inline":true,"name":"Metric","value":"fs.used_pct"},)js"
      R"js({"inline":true,"name":"Value","value":"94.2"},{"inline":true,"name":"Threshold","value":"90"}],)js"
      R"js("footer":{"text":"Quillfern alert #4711"},"timestamp":"2026-08-17T20:53:20Z",)js"
      R"js("title":"[TEST] web-01 /var — Filesystem usage","url":"https://mon.example/alerts/4711"}],)js"
      R"js("username":"Quillfern"})js");
}

// Without links, facts or a user name, and with the severities' colours.
TEST(Chat, PayloadsLeaveOutWhatIsNotThere) {
  // The message has no host, rule, entity, reason or links, and its numeric fields keep their
  // defaults. The payloads must drop the parts that would be empty, yet the alert number still
  // appears as #0.
  Message bare;
  bare.kind = "problem";
  bare.subject = "[WARNING]  \u2014 ";
  bare.at = 1'787'000'000'000;
  bare.severity = "warning";
  const std::string slack = *slackPayload(bare, "", "");
  EXPECT_EQ(slack.find("\"fields\""), std::string::npos);
  EXPECT_EQ(slack.find("\"actions\""), std::string::npos);
  // Both the facts and the reason are section blocks in Slack, so the absence of "section" shows
  // that neither was written.
  EXPECT_EQ(slack.find("\"section\""), std::string::npos);
  EXPECT_EQ(slack.find("\"username\""), std::string::npos);
  EXPECT_EQ(slack.find("\"icon_emoji\""), std::string::npos);
  EXPECT_NE(slack.find("Quillfern alert #0 \u00b7 "), std::string::npos);
  const std::string discord = *discordPayload(bare, "");
  EXPECT_EQ(discord.find("\"fields\""), std::string::npos);
  EXPECT_EQ(discord.find("\"url\""), std::string::npos);
  EXPECT_EQ(discord.find("\"description\""), std::string::npos);
  EXPECT_EQ(discord.find("\"username\""), std::string::npos);
  EXPECT_NE(discord.find(R"("footer":{"text":"Quillfern alert #0"})"), std::string::npos);
  // messageRows always yields the state and the time.
  const std::string teams = *teamsPayload(bare);
  EXPECT_NE(teams.find(R"({"facts":[{"title":"State","value":"warning"},{"title":"At","value":)"),
            std::string::npos)
      << teams;
  EXPECT_EQ(teams.find("\"actions\""), std::string::npos);

  // The three services express one severity differently: Slack as a hex text plus a button style,
  // Teams as a named colour, Discord as an integer. The integers equal the hex values, for example
  // 0xD98A00 = 14256640 and 0x2E9E5B = 3055195. Only critical gets the "danger" button.
  struct {
    const char* severity;
    const char* slack;
    const char* style;
    const char* teams;
    const char* discord;
  } colours[] = {
      {"critical", R"("color":"#c0392b")", R"("style":"danger")", R"("color":"Attention")",
       R"("color":12597547)"},
      {"warning", R"("color":"#d98a00")", R"("style":"primary")", R"("color":"Warning")",
       R"("color":14256640)"},
      {"ok", R"("color":"#2e9e5b")", R"("style":"primary")", R"("color":"Good")",
       R"("color":3055195)"},
  };
  for (const auto& c : colours) {
    Message m = sample();
    m.severity = c.severity;
    EXPECT_NE(slackPayload(m, "", "")->find(c.slack), std::string::npos) << c.severity;
    EXPECT_NE(slackPayload(m, "", "")->find(c.style), std::string::npos) << c.severity;
    EXPECT_NE(teamsPayload(m)->find(c.teams), std::string::npos) << c.severity;
    EXPECT_NE(discordPayload(m, "")->find(c.discord), std::string::npos) << c.severity;
  }

  // No host address: no "Open host" button; Teams and Discord never carry it.
  Message no_host = sample();
  // Clearing only the host link shows that the two buttons depend on their own addresses: "Open
  // alert" has to survive.
  no_host.host_url.clear();
  EXPECT_EQ(slackPayload(no_host, "", "")->find("Open host"), std::string::npos);
  EXPECT_NE(slackPayload(no_host, "", "")->find("Open alert"), std::string::npos);
  EXPECT_EQ(teamsPayload(sample())->find("/hosts/1"), std::string::npos);
  EXPECT_EQ(discordPayload(sample(), "")->find("/hosts/1"), std::string::npos);
}

TEST(Chat, TextsEscapedAndCutAsEachServiceWants) {
  Message m = sample();
  m.hostname = "a<b&c";
  m.subject = std::string(151, 's');
  const std::string slack = *slackPayload(m, "", "");
  // Slack's own escapes, then the JSON writer's.
  EXPECT_NE(slack.find(R"(*Host*\na\u0026lt;b\u0026amp;c)"), std::string::npos) << slack;
  // Only the header is cut to Slack's limit of 150; the fallback keeps all 151 bytes of the
  // subject.
  EXPECT_NE(slack.find("\"text\":\"" + std::string(149, 's') + "\u2026\""), std::string::npos);
  EXPECT_NE(slack.find("\"fallback\":\"" + std::string(151, 's') + "\""), std::string::npos);
  EXPECT_NE(discordPayload(m, "")->find(R"("value":"a\u003cb\u0026c")"), std::string::npos);
  EXPECT_NE(teamsPayload(m)->find(R"("value":"a\u003cb\u0026c")"), std::string::npos);

  // A cut inside "é" leaves a broken byte, which the writer sends as U+FFFD.
  m.subject = std::string(148, 's') + "\u00e9";  // 150 bytes: unchanged
  EXPECT_NE(slackPayload(m, "", "")->find(std::string(148, 's') + "\u00e9\""), std::string::npos);
  m.subject = std::string(148, 's') + "\u00e9x";  // 151 bytes: 148 + the first byte of "é"
  EXPECT_NE(slackPayload(m, "", "")->find(std::string(148, 's') + "\\ufffd\u2026\""),
            std::string::npos);
}

// The addresses are plain http, which Validate would refuse; Send does not validate, and that is
// what lets a local receiver stand in for the services. The expected bodies also show that a key
// absent from the config counts as empty at send time: the form's default user name and emoji are
// not filled in.
TEST(Chat, PostsThePayloadAsJSON) {
  auto rx = receiver(testing::Answering(200, "ok"));
  const struct {
    const char* type;
    Config cfg;
    std::string want;
  } cases[] = {
      {"slack",
       {{"webhook_url", rx->URL("http", "/services/T0/B0/X")}, {"username", "Quillfern"}},
       *slackPayload(sample(), "Quillfern", "")},
      {"teams", {{"webhook_url", rx->URL("http", "/workflows/1")}}, *teamsPayload(sample())},
      {"discord",
       {{"webhook_url", rx->URL("http", "/api/webhooks/1/x")}},
       *discordPayload(sample(), "")},
  };
  for (const auto& c : cases) {
    const auto [res, err] = send(c.type, c.cfg);
    EXPECT_EQ(err, "") << c.type;
    EXPECT_EQ(res.response_code, 200);
    EXPECT_EQ(res.detail, "ok");
  }
  std::vector<testing::Received> got = rx->Requests();
  ASSERT_EQ(got.size(), 3u);
  // The sends run one after another, so request i belongs to case i. The size assertion above
  // keeps the indexing within bounds.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].header.Get("Content-Type"), "application/json");
    EXPECT_EQ(got[i].body, cases[i].want) << cases[i].type;
  }
  EXPECT_EQ(got[0].target, "/services/T0/B0/X");
}

// Separates what is kept as the result from what is shown as the error. The detail is the trimmed
// body, capped at 1024 bytes, and keeps later lines; the error quotes only the first line, cut
// after 200 bytes, or says "no message" for an empty body. For 429, Discord repeats the requested
// wait, Teams has a fixed text and Slack uses the generic one.
TEST(Chat, Answers) {
  const std::string long_line(300, 'x');
  const auto answer = [](int status, const std::string& body, const std::string& retry_after = "") {
    // Captured by value because the handler outlives this call: the body and retry_after
    // parameters are references to temporaries that are gone by the time a request arrives.
    return [=](http::ResponseWriter& w, http::Request&) {
      if (!retry_after.empty()) w.header().Set("Retry-After", retry_after);
      w.WriteHeader(status);
      if (!body.empty()) (void)w.Write(body);
    };
  };
  struct {
    const char* type;
    Receiver::Answer answer;
    int code;
    std::string detail;
    std::string error;
  } cases[] = {
      {"slack", answer(200, " ok\n"), 200, "ok", ""},
      {"discord", answer(204, ""), 204, "", ""},
      {"slack", answer(404, "no_service"), 404, "no_service",
       "Slack answered 404 Not Found: no_service"},
      {"discord", answer(500, ""), 500, "",
       "Discord answered 500 Internal Server Error: no message"},
      {"teams", answer(400, "line one\nline two"), 400, "line one\nline two",
       "Microsoft Teams answered 400 Bad Request: line one"},
      {"slack", answer(400, long_line), 400, long_line,
       "Slack answered 400 Bad Request: " + std::string(200, 'x') + "\u2026"},
      {"discord", answer(429, "slow down", "3"), 429, "slow down",
       "Discord is rate limiting this webhook; it asked for 3s"},
      {"discord", answer(429, "slow down"), 429, "slow down",
       "Discord is rate limiting this webhook; it asked for a short wait"},
      {"teams", answer(429, "", "10"), 429, "",
       "Microsoft Teams is rate limiting this workflow; it asked to be tried again later"},
      {"slack", answer(429, "rate_limited", "1"), 429, "rate_limited",
       "Slack answered 429 Too Many Requests: rate_limited"},
      {"slack", answer(201, std::string(5000, 'y')), 201, std::string(1024, 'y'), ""},
  };
  // Not const, since the handler is moved out of the row into a receiver of its own. A fresh
  // receiver for each row keeps answers from mixing.
  for (auto& c : cases) {
    auto rx = receiver(std::move(c.answer));
    const auto [res, err] = send(c.type, {{"webhook_url", rx->URL("http", "/hook")}});
    EXPECT_EQ(res.response_code, c.code) << c.type << " " << c.code;
    EXPECT_EQ(res.detail, c.detail) << c.type << " " << c.code;
    EXPECT_EQ(err, c.error) << c.type << " " << c.code;
  }
}

TEST(Chat, FailuresBeforeAnAnswerNeverShowTheAddress) {
  std::string closed;
  {
    // The receiver is destroyed at the end of this block, which leaves a well-formed address with
    // nothing listening behind it. The sends below then fail while connecting, without needing an
    // outside host.
    auto rx = receiver(testing::Answering(200));
    closed = rx->URL("http", "/services/T0/B0/SECRETPATH");
  }
  // Two kinds of failure are covered: an address that cannot be reached, and one from which no
  // request can be built because of a leading space or a control character. The error may name the
  // scheme, host and port, but SECRETPATH must not turn up in either kind.
  struct {
    const char* type;
    std::string url;
    std::string prefix;
  } cases[] = {
      {"slack", closed, "could not reach Slack: POST http://127.0.0.1:"},
      {"teams", closed, "could not reach Microsoft Teams: POST http://127.0.0.1:"},
      {"discord", closed, "could not reach Discord: POST http://127.0.0.1:"},
      // The form stores the address trimmed; the JSON route as sent.
      {"slack", " " + closed, "could not build the request: "},
      {"discord", "https://discord.com/api/webhooks/SECRETPATH/\x01",
       "could not build the request: "},
  };
  for (const auto& c : cases) {
    const auto [res, err] = send(c.type, {{"webhook_url", c.url}});
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
    EXPECT_EQ(err.find("SECRETPATH"), std::string::npos) << err;
    // Zero marks that no answer arrived, which tells these failures apart from a refusal by the
    // service.
    EXPECT_EQ(res.response_code, 0);
  }
}

// A clock whose waits return at once, moving the clock to their end, and are recorded.
class WaitRecorder : public FakeClock {
 public:
  // The wait is recorded before the base class moves the clock; afterwards the difference would be
  // zero. The lock covers only the recording and is released before the base call. The method is
  // const in the interface, hence the mutable members.
  void WaitUntil(std::stop_token stop, SteadyTime until) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(until - Monotonic());
    }
    FakeClock::WaitUntil(stop, until);
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> waits_;  // guarded by mu_
};

// The limits behave as token buckets, and the fake time moves only through waits, so the recorded
// waits are exact. Discord's 5 per 2 s refills one token every 0.4 s: sends 1 to 5 use up the
// burst, and sends 6 and 7 wait 400 ms each.
TEST(Chat, SlackAndDiscordArePacedPerChannel) {
  auto rx = receiver(testing::Answering(200, "ok"));
  struct {
    const char* type;
    int sends;
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      // One a second: each send after the first waits for the next second.
      {"slack", 3, {1s, 1s}},
      // Five per two seconds: a burst of five, then 0.4 s for each further token.
      {"discord", 7, {400ms, 400ms}},
  };
  // Counts on across the rows, giving 101 to 104, so that no two channels in the test share an id.
  int64_t id = 100;
  for (const auto& c : cases) {
    // Declared before the dispatcher, which keeps a pointer to it, so it is destroyed after the
    // dispatcher.
    WaitRecorder clock;
    Options o;
    // The channel list can be empty because SendNow is handed its channel directly.
    o.channels = [] { return std::vector<Channel>{}; };
    o.clock = &clock;
    std::unique_ptr<Dispatcher> d = NewDispatcher(std::move(o));
    Channel ch;
    ch.id = ++id;
    ch.name = c.type;
    ch.type = c.type;
    ch.config = {{"webhook_url", rx->URL("http", "/hook")}};
    for (int i = 0; i < c.sends; ++i) {
      quillfern::Result<Result> r = d->SendNow({}, ch, sample());
      ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_EQ(clock.waits(), c.waits) << c.type;
    // Another channel of the type has a bucket of its own.
    Channel other = ch;
    other.id = ++id;
    ASSERT_TRUE(d->SendNow({}, other, sample()));
    // The count of waits is unchanged, so the send on the second channel went out at once although
    // the first channel's bucket was empty.
    EXPECT_EQ(clock.waits().size(), c.waits.size()) << c.type;
    d->Close();
  }
}

}  // namespace
}  // namespace quillfern::notify
