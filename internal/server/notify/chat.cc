/*
 * Turns an alert into the JSON that Slack, Teams and Discord webhooks take, and posts it. ChatType
 * holds the shared path: Validate checks the webhook address, and Send asks the service for its
 * payload, posts it and turns the answer into a Result and a Status. Slack, Teams and Discord plug
 * in their fields, payloads and special texts. The payload builders write through a json::Writer
 * into a local string, which finish releases only if the writer reports no error. Within each
 * object the keys are written in alphabetical order, which new keys should follow.
 */
#include "internal/server/notify/chat.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <chrono>
#include <utility>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/server/notify/httpclient.h"

namespace quillfern::notify {
namespace {

// How much of an answer's body is read and kept as the result's detail.
constexpr size_t kDetailBytes = 1024;

// The limits the services put on their texts, in bytes as truncate counts.
constexpr size_t kSlackHeader = 150;
// facts yields at most six entries today, so this cap and Discord's only come into play if more
// are added.
constexpr size_t kSlackMaxFacts = 10;
constexpr size_t kTeamsTitle = 500;
constexpr size_t kTeamsFact = 1000;
constexpr size_t kDiscordTitle = 250;
constexpr size_t kDiscordDescription = 4000;
constexpr size_t kDiscordField = 1024;
constexpr size_t kDiscordMaxFields = 25;

// Host-name fragments of the retired Office 365 connectors (the connector webhook host, the
// Outlook connector host and the Office 365 domain), and where Teams workflow addresses live.
constexpr std::array<std::string_view, 3> kConnectorHosts = {"webhook.office.com",
                                                             "outlook.office.com", "office365.com"};
// Only quoted in the refusal text of Teams::validateHost; an address is not required to be on this
// host.
constexpr std::string_view kWorkflowHost = "logic.azure.com";

using Facts = std::vector<std::pair<std::string, std::string>>;

// The facts of Slack and Discord, each only when present: Host, Rule, Entity, Metric, Value,
// Threshold.
Facts facts(const Message& m) {
  Facts out;
  const auto text = [&](const char* label, const std::string& v) {
    if (!v.empty()) out.emplace_back(label, v);
  };
  text("Host", m.hostname);
  text("Rule", m.rule_name);
  text("Entity", m.entity_label);
  text("Metric", m.metric);
  // Tests for presence and not for zero, so a measured value of 0 is still shown.
  if (m.value) out.emplace_back("Value", formatNumber(*m.value));
  if (m.threshold) out.emplace_back("Threshold", formatNumber(*m.threshold));
  return out;
}

// {"text": text, "type": type}, the shape of Slack's text objects.
void slackText(json::Writer& w, std::string_view type, std::string_view text) {
  w.BeginObject().Key("text").String(text).Key("type").String(type).EndObject();
}

void slackButton(json::Writer& w, std::string_view label, std::string_view style,
                 std::string_view url) {
  w.BeginObject();
  // "Open host" passes an empty style, and the key is then left out instead of being sent as an
  // empty string.
  w.NonEmptyMember("style", style);
  w.Key("text");
  slackText(w, "plain_text", label);
  w.Key("type").String("button").Key("url").String(url).EndObject();
}

// Callers move in the string that w was built over, so w may only be asked for its status here and
// must not be written through again.
quillfern::Result<std::string> finish(const json::Writer& w, std::string out) {
  QF_TRY(w.status());
  return out;
}

using ParsedURL = boost::urls::url_view;

// The result is a view into url, so the caller must keep that text alive while using it. A URI
// reference may be relative: "hooks/abc" parses with no scheme and no host, which is why callers
// check those parts themselves.
quillfern::Result<ParsedURL> parseURL(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Fail(u.error().message());
  return *u;
}

// Severities other than critical and warning, unknown ones included, come out as "Good".
std::string_view teamsSeverityColour(std::string_view severity) {
  if (severity == "critical") return "Attention";
  if (severity == "warning") return "Warning";
  return "Good";
}

// Says only whether an address is set and quotes none of it, because the address is the
// credential.
std::string describeWebhook(const Config& cfg, std::string_view configured) {
  return cfg.Str("webhook_url").empty() ? "not configured" : std::string(configured);
}

}  // namespace

std::string truncate(std::string_view text, size_t n) {
  // A text that fits is returned unchanged. A longer one keeps its first n - 1 bytes and ends in
  // an ellipsis: a limit of 150 keeps 149 bytes. The test for n == 0 stops n - 1 from wrapping
  // round to a huge length, which would keep the whole text.
  if (text.size() <= n) return std::string(text);
  return std::string(text.substr(0, n == 0 ? 0 : n - 1)) + "\u2026";
}

// Slack reads these three characters as markup in mrkdwn text, so a rule named "a<b" must be sent
// as "a&lt;b".
std::string escapeSlack(std::string_view text) {
  return replaceBytes(text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}});
}

// Builds one attachment, since the attachment carries the colour, and puts the blocks inside it:
// header, facts, reason, buttons and a context line. The middle three are left out when they would
// be empty; header and context are always there.
quillfern::Result<std::string> slackPayload(const Message& m, std::string_view username,
                                            std::string_view icon_emoji) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("attachments").BeginArray().BeginObject().Key("blocks").BeginArray();

  w.BeginObject().Key("text").BeginObject();
  // Shortened for the header block only; the fallback text below carries the whole subject.
  w.Key("emoji").Bool(true).Key("text").String(truncate(m.subject, kSlackHeader));
  w.Key("type").String("plain_text").EndObject();
  w.Key("type").String("header").EndObject();

  // The whole section is skipped when there are no facts, as Slack does not accept an empty field
  // list.
  if (const Facts f = facts(m); !f.empty()) {
    w.BeginObject().Key("fields").BeginArray();
    for (size_t i = 0; i < f.size() && i < kSlackMaxFacts; ++i) {
      // Gives "*Host*" with "web-01" on the line below. Only the value is escaped, because the
      // labels are fixed words.
      slackText(w, "mrkdwn", fmt::format("*{}*\n{}", f[i].first, escapeSlack(f[i].second)));
    }
    w.EndArray().Key("type").String("section").EndObject();
  }
  if (!m.reason.empty()) {
    w.BeginObject().Key("text");
    slackText(w, "mrkdwn", "*Why:* " + escapeSlack(m.reason));
    w.Key("type").String("section").EndObject();
  }
  // The outer test keeps an actions block without buttons from being written; each button then has
  // a test of its own.
  if (!m.alert_url.empty() || !m.host_url.empty()) {
    w.BeginObject().Key("elements").BeginArray();
    if (!m.alert_url.empty()) {
      slackButton(w, "Open alert", m.severity == "critical" ? "danger" : "primary", m.alert_url);
    }
    if (!m.host_url.empty()) slackButton(w, "Open host", "", m.host_url);
    w.EndArray().Key("type").String("actions").EndObject();
  }
  w.BeginObject().Key("elements").BeginArray();
  slackText(w, "mrkdwn",
            fmt::format("Quillfern alert #{} \u00b7 {}", m.instance_id, formatTime(m.at)));
  w.EndArray().Key("type").String("context").EndObject();

  w.EndArray();
  w.Key("color").String(severityColour(m.severity));
  w.Key("fallback").String(m.subject);
  w.EndObject().EndArray();
  // Left out when blank, so that the webhook's own icon and name apply.
  w.NonEmptyMember("icon_emoji", icon_emoji);
  w.NonEmptyMember("username", username);
  w.EndObject();
  return finish(w, std::move(out));
}

// Wraps one Adaptive Card in a message attachment. The button is written only when there is an
// alert address, and the facts only when at least one has a value.
quillfern::Result<std::string> teamsPayload(const Message& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("attachments").BeginArray().BeginObject().Key("content").BeginObject();
  if (!m.alert_url.empty()) {
    w.Key("actions").BeginArray().BeginObject();
    w.Key("title").String("Open in Quillfern").Key("type").String("Action.OpenUrl");
    w.Key("url").String(m.alert_url).EndObject().EndArray();
  }
  w.Key("body").BeginArray();
  w.BeginObject().Key("color").String(teamsSeverityColour(m.severity));
  w.Key("size").String("Medium").Key("text").String(truncate(m.subject, kTeamsTitle));
  w.Key("type").String("TextBlock").Key("weight").String("Bolder").Key("wrap").Bool(true);
  w.EndObject();
  const auto rows = messageRows(m);
  // messageRows can return rows with empty values. They are skipped in the loop, so this looks
  // ahead to avoid opening a FactSet that would end up with no facts.
  const bool any =
      std::any_of(rows.begin(), rows.end(), [](const auto& r) { return !r.second.empty(); });
  if (any) {
    w.BeginObject().Key("facts").BeginArray();
    for (const auto& [label, value] : rows) {
      if (value.empty()) continue;
      w.BeginObject().Key("title").String(label);
      w.Key("value").String(truncate(value, kTeamsFact)).EndObject();
    }
    w.EndArray().Key("type").String("FactSet").EndObject();
  }
  w.EndArray();
  w.Key("type").String("AdaptiveCard").Key("version").String("1.4").EndObject();
  w.Key("contentType").String("application/vnd.microsoft.card.adaptive");
  // The card is inline under "content", so there is no address to give.
  w.Key("contentUrl").Null();
  w.EndObject().EndArray();
  w.Key("type").String("message").EndObject();
  return finish(w, std::move(out));
}

quillfern::Result<std::string> discordPayload(const Message& m, std::string_view username) {
  using namespace std::chrono;
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("embeds").BeginArray().BeginObject();
  // Discord wants the colour as an integer, where Slack takes a string.
  w.Key("color").Int(severityColourInt(m.severity));
  if (!m.reason.empty()) w.Key("description").String(truncate(m.reason, kDiscordDescription));
  if (const Facts f = facts(m); !f.empty()) {
    w.Key("fields").BeginArray();
    for (size_t i = 0; i < f.size() && i < kDiscordMaxFields; ++i) {
      w.BeginObject().Key("inline").Bool(true).Key("name").String(f[i].first);
      w.Key("value").String(truncate(f[i].second, kDiscordField)).EndObject();
    }
    w.EndArray();
  }
  w.Key("footer").BeginObject();
  w.Key("text").String(fmt::format("Quillfern alert #{}", m.instance_id)).EndObject();
  // m.at counts milliseconds since the epoch. Rounding down to whole seconds keeps %S from
  // printing a fraction: 1500 becomes 1970-01-01T00:00:01Z.
  const sys_time<milliseconds> at{milliseconds(m.at)};
  w.Key("timestamp").String(date::format("%Y-%m-%dT%H:%M:%SZ", floor<seconds>(at)));
  w.Key("title").String(truncate(m.subject, kDiscordTitle));
  w.NonEmptyMember("url", m.alert_url);
  w.EndObject().EndArray();
  w.NonEmptyMember("username", username);
  w.EndObject();
  return finish(w, std::move(out));
}

Status ChatType::Validate(const Config& cfg) const {
  // Kept in a named string because url, and the parsed URL after it, are views into it.
  const std::string stored = cfg.Str("webhook_url");
  const std::string_view url = text::TrimSpace(stored);
  if (url.empty()) return Fail(std::string(missingText()));
  quillfern::Result<ParsedURL> u = parseURL(url);
  if (!u || text::ASCIILower(u->scheme()) != "https" || u->encoded_host().empty()) {
    return Fail(std::string(malformedText()));
  }
  // Lower-cased because validateHost compares bytes with lower-case fragments.
  return validateHost(text::ASCIILower(u->encoded_host()));
}

Status ChatType::Send(std::stop_token stop, const Config& cfg, const Message& msg,
                      Result& result) const {
  std::unique_ptr<SendContext> ctx = withTimeout(std::move(stop));
  QF_ASSIGN_OR_RETURN(std::string body, payload(cfg, msg));
  HTTPRequest req;
  req.url = cfg.Str("webhook_url");
  // Neither error names the address: it is the channel's credential, and the delivery log
  // that keeps these texts is open to viewers.
  if (quillfern::Result<ParsedURL> u = parseURL(req.url); !u) {
    return Fail(std::move(u).error().Wrap("could not build the request"));
  }
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  // Stops a long answer from being read in full, since only this much is kept as the detail.
  req.body_limit = kDetailBytes;
  QF_ASSIGN_OR_RETURN(HTTPResponse res, httpClient(false).Do(*ctx, req),
                      fmt::format("could not reach {}", service()));
  // Filled in before the status is judged, so a refused delivery also records its code and the
  // service's answer.
  result.response_code = res.status;
  result.detail = std::string(text::TrimSpace(res.body));
  if (res.status < 400) return {};
  // The service may word its own rate-limit text; an empty one falls through to the general
  // message below.
  if (res.status == 429) {
    if (std::string text = tooManyRequests(res.header.Get("Retry-After")); !text.empty()) {
      return Fail(std::move(text));
    }
  }
  // Only the first line of the answer goes into the error; the detail keeps the rest of what was
  // read.
  return Fail(
      fmt::format("{} answered {}: {}", service(), statusLine(res), firstLine(result.detail)));
}

std::string Slack::Describe(const Config& cfg) const {
  return describeWebhook(cfg, "an incoming webhook");
}

// The "password" kind is what makes SaveChannel seal the address; the name and icon are stored as
// plain settings.
std::vector<Field> Slack::Fields() const {
  return {
      {.key = "webhook_url",
       .label = "Incoming webhook URL",
       .help = "From Slack: Apps \u2192 Incoming Webhooks. The URL is the credential, so it is "
               "stored encrypted and never shown again.",
       .kind = "password",
       .required = true},
      {.key = "username", .label = "Post as", .kind = "text", .default_value = "Quillfern"},
      {.key = "icon_emoji", .label = "Icon", .kind = "text", .default_value = ":rotating_light:"},
  };
}

quillfern::Result<std::string> Slack::payload(const Config& cfg, const Message& m) const {
  return slackPayload(m, cfg.Str("username"), cfg.Str("icon_emoji"));
}

std::string Teams::Describe(const Config& cfg) const {
  const std::string stored = cfg.Str("webhook_url");
  const std::string_view url = text::TrimSpace(stored);
  if (url.empty()) return "not configured";
  quillfern::Result<ParsedURL> u = parseURL(url);
  if (!u || u->encoded_host().empty()) return "a Teams workflow";
  // Shows the host and port, which tell one workflow from another, and leaves out the path and
  // query, where the credential is.
  return "a Teams workflow at " + std::string(u->encoded_host_and_port());
}

std::vector<Field> Teams::Fields() const {
  return {
      {.key = "webhook_url",
       .label = "Workflow URL",
       .help = "In Teams, open the channel menu \u2192 Workflows \u2192 \"Post to a channel when a "
               "webhook request is received\". The URL that workflow gives you goes here. It is "
               "the credential, so it is stored encrypted and never shown again. An older Office "
               "365 connector URL will not work: Microsoft is retiring those, and they do not "
               "accept the card this sends.",
       .kind = "password",
       .required = true},
  };
}

Status Teams::validateHost(std::string_view host) const {
  // Looks for the fragment anywhere in the host, so subdomains such as "x.webhook.office.com" are
  // caught too. The first hit returns the refusal.
  for (const std::string_view fragment : kConnectorHosts) {
    if (host.find(fragment) == std::string_view::npos) continue;
    return Fail(fmt::format(
        "that is an Office 365 connector URL, which Microsoft is retiring and which cannot "
        "render this card. In Teams use the channel menu \u2192 Workflows \u2192 \"Post to a "
        "channel when a webhook request is received\", and paste the URL that gives you instead "
        "(it is on {}).",
        kWorkflowHost));
  }
  return {};
}

quillfern::Result<std::string> Teams::payload(const Config&, const Message& m) const {
  return teamsPayload(m);
}

// Gives the same text whatever Retry-After says.
std::string Teams::tooManyRequests(std::string_view) const {
  return "Microsoft Teams is rate limiting this workflow; it asked to be tried again later";
}

std::string Discord::Describe(const Config& cfg) const {
  return describeWebhook(cfg, "a Discord webhook");
}

std::vector<Field> Discord::Fields() const {
  return {
      {.key = "webhook_url",
       .label = "Webhook URL",
       .help = "From Discord: Server Settings \u2192 Integrations \u2192 Webhooks. The URL is the "
               "credential, so it is stored encrypted and never shown again.",
       .kind = "password",
       .required = true},
      {.key = "username", .label = "Post as", .kind = "text", .default_value = "Quillfern"},
  };
}

quillfern::Result<std::string> Discord::payload(const Config& cfg, const Message& m) const {
  return discordPayload(m, cfg.Str("username"));
}

// Quotes the header as it came and adds the unit: "5" gives "it asked for 5s". Without the header
// no number is named.
std::string Discord::tooManyRequests(std::string_view retry_after) const {
  if (retry_after.empty()) {
    return "Discord is rate limiting this webhook; it asked for a short wait";
  }
  return fmt::format("Discord is rate limiting this webhook; it asked for {}s", retry_after);
}

}  // namespace quillfern::notify
