/*
 * Delivers a notification as a mail with a text and an HTML part over SMTP, and checks and
 * describes the settings of such a channel. Send parses the addresses, connects through dialSMTP,
 * walks the SMTP dialogue in its fixed order and hands over the text made by buildMIME, which
 * calls htmlBody for the second part. One deadline from the send context limits the whole
 * exchange. Failures come back as statuses with a message for the user, and the first one ends the
 * send.
 */
#include "internal/server/notify/email.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/platform/smtp/address.h"
#include "internal/platform/smtp/mime.h"
#include "internal/platform/smtp/smtp.h"
#include "internal/platform/text/text.h"
#include "internal/server/netguard/netguard.h"

namespace quillfern::notify {
namespace {

// Connecting, the TLS handshake of mode "tls" included, takes at most this long.
constexpr std::chrono::seconds kDialTimeout{15};
constexpr int64_t kDefaultPort = 587;

using Clock = std::chrono::steady_clock;

// The address the envelope carries: the one in angle brackets when the text has a display name.
quillfern::Result<std::string> envelope(std::string_view text) {
  QF_ASSIGN_OR_RETURN(smtp::Address a, smtp::ParseAddress(text));
  return a.address;
}

// A connected client after the server's greeting.
quillfern::Result<std::unique_ptr<smtp::Client>> dialSMTP(const SendContext& ctx, const Config& cfg,
                                                          const std::string& address) {
  // Whichever ends first counts: with 10 s left in the send context, connecting gets 10 s, not 15.
  const Clock::time_point connect_by = std::min(Clock::now() + kDialTimeout, ctx.deadline());
  netguard::DialerOptions o;
  o.connect_timeout =
      std::max(std::chrono::milliseconds(0),
               std::chrono::ceil<std::chrono::milliseconds>(connect_by - Clock::now()));
  o.control = {};  // mail relays are reached directly, as internal as they may be
  const std::string failed = "could not connect to " + address;
  QF_ASSIGN_OR_RETURN(netguard::Socket sock, netguard::Dialer(o).Dial("tcp", address, ctx.stop()),
                      failed);
  smtp::Options so;
  so.host = cfg.Str("host");
  so.insecure_skip_verify = cfg.Bool("insecure_skip_verify");
  so.deadline = ctx.deadline();
  so.stop = ctx.stop();
  // Release gives the socket to the client, which owns it from here. In mode "tls" the handshake
  // happens inside Open and is still held to connect_by; the commands after it run under the
  // longer deadline in so.
  QF_ASSIGN_OR_RETURN(
      std::unique_ptr<smtp::Client> c,
      smtp::Client::Open(sock.Release(), so, cfg.Str("tls_mode") == "tls", connect_by), failed);
  QF_TRY(c->Greeting(), address + " answered, but not as an SMTP server");
  return c;
}

}  // namespace

// Splits at each comma, trims the pieces and leaves out empty ones, so "a, ,b," gives two entries
// and an empty text gives none.
std::vector<std::string> splitAddresses(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma the count is npos and substr takes the rest, so the last piece is handled
    // before the loop returns.
    const std::string_view piece = text::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Quotes are escaped along with the angle brackets because htmlBody also places text inside a
// double-quoted attribute.
std::string escapeHTML(std::string_view text) {
  return replaceBytes(
      text, {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}});
}

// The subject, labels, values and link come from the message and must go through escapeHTML; a new
// field added here needs the same, or its text could break the markup.
std::string htmlBody(const Message& m) {
  std::string out = "<div style=\"font-family:system-ui,sans-serif;font-size:14px;color:#111\">";
  out += fmt::format("<div style=\"border-left:4px solid {};padding:8px 12px;margin-bottom:12px\">",
                     severityColour(m.severity));
  out += "<strong>" + escapeHTML(m.subject) + "</strong></div>";
  out += "<table cellpadding=\"4\" style=\"border-collapse:collapse;font-size:13px\">";
  for (const auto& [label, value] : messageRows(m)) {
    out += fmt::format("<tr><td style=\"color:#666\">{}</td><td><strong>{}</strong></td></tr>",
                       escapeHTML(label), escapeHTML(value));
  }
  out += "</table>";
  if (!m.alert_url.empty()) {
    out += "<p><a href=\"" + escapeHTML(m.alert_url) + "\">Open this alert in Quillfern</a></p>";
  }
  out += "</div>";
  return out;
}

// Lines of the mail frame end in CRLF, and an empty line closes each header block. The HTML part
// stands last because in multipart/alternative the last form a reader can show is the preferred
// one.
std::string buildMIME(std::string_view from, const std::vector<std::string>& to, const Message& m) {
  std::string to_line;
  for (const std::string& r : to) {
    if (!to_line.empty()) to_line += ", ";
    to_line += r;
  }
  // The message time counts milliseconds since the epoch.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(m.at));
  std::string out;
  out += "From: " + std::string(from) + "\r\n";
  out += "To: " + to_line + "\r\n";
  // Header lines are limited to ASCII, so a subject with other characters, such as a dash, has to
  // be encoded. The bodies declare UTF-8 instead.
  out += "Subject: " + smtp::QEncodeHeader(m.subject) + "\r\n";
  out += "Date: " + smtp::Date(at) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  // Mails about the same alert instance share this id, which lets mail programs group them into
  // one thread. An id of 0 stands for no instance and gets no header.
  if (m.instance_id != 0) out += fmt::format("References: <alert-{}@quillfern>\r\n", m.instance_id);
  out += fmt::format("Content-Type: multipart/alternative; boundary={}\r\n\r\n", kMIMEBoundary);
  out += fmt::format("--{}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", kMIMEBoundary);
  out += m.body + "\r\n\r\n";
  out += fmt::format("--{}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n", kMIMEBoundary);
  out += htmlBody(m) + "\r\n\r\n";
  // The two trailing dashes mark the end of the last part.
  out += fmt::format("--{}--\r\n", kMIMEBoundary);
  return out;
}

std::string Email::Describe(const Config& cfg) const {
  const std::string host = cfg.Str("host");
  if (host.empty()) return "not configured";
  return fmt::format("{}:{} \u2192 {}", host, cfg.Int("port", kDefaultPort), cfg.Str("to"));
}

// Returns the first problem found, worded for the person filling in the form.
Status Email::Validate(const Config& cfg) const {
  if (text::TrimSpace(cfg.Str("host")).empty()) return Fail("an email channel needs an SMTP host");
  // The fallback is 0 here, so an unset port is refused, while Describe and Send fall back to 587.
  if (const int64_t port = cfg.Int("port", 0); port < 1 || port > 65535) {
    return Fail(fmt::format("port must be between 1 and 65535, got {}", Quote(cfg.Str("port"))));
  }
  if (const std::string mode = cfg.Str("tls_mode");
      mode != "" && mode != "starttls" && mode != "tls" && mode != "none") {
    return Fail("TLS must be starttls, tls or none");
  }
  QF_TRY(smtp::ParseAddress(text::TrimSpace(cfg.Str("from"))), "the From address does not parse");
  const std::vector<std::string> to = splitAddresses(cfg.Str("to"));
  if (to.empty()) return Fail("an email channel needs at least one recipient");
  for (const std::string& r : to) {
    QF_TRY(smtp::ParseAddress(r), fmt::format("recipient {} does not parse", Quote(r)));
  }
  // Send logs in only when there is a username, so a password alone would silently go unused.
  if (!cfg.Str("password").empty() && text::TrimSpace(cfg.Str("username")).empty()) {
    return Fail("a password was given with no username");
  }
  return {};
}

// All addresses are parsed before the connection is opened, so a malformed one fails without
// contacting the server. From there the order is fixed by SMTP: greeting, optional TLS upgrade,
// login, sender, recipients, then the body.
Status Email::Send(std::stop_token stop, const Config& cfg, const Message& msg,
                   Result& result) const {
  // The deadline bounds the whole conversation, so a server that stops answering cannot hold a
  // delivery worker.
  std::unique_ptr<SendContext> ctx = withTimeout(std::move(stop));
  const std::string from(text::TrimSpace(cfg.Str("from")));
  const std::vector<std::string> to = splitAddresses(cfg.Str("to"));
  // SMTP wants the bare addresses; the headers keep the texts as entered.
  QF_ASSIGN_OR_RETURN(const std::string envelope_from, envelope(from),
                      "the From address does not parse");
  std::vector<std::string> envelope_to;
  for (const std::string& r : to) {
    QF_ASSIGN_OR_RETURN(std::string bare, envelope(r),
                        fmt::format("recipient {} does not parse", Quote(r)));
    envelope_to.push_back(std::move(bare));
  }
  const std::string address =
      netguard::JoinHostPort(cfg.Str("host"), std::to_string(cfg.Int("port", kDefaultPort)));

  QF_ASSIGN_OR_RETURN(std::unique_ptr<smtp::Client> c, dialSMTP(*ctx, cfg, address));
  QF_TRY(c->Hello("localhost"), "the server did not take our greeting");
  if (cfg.Str("tls_mode") == "starttls") {
    // The offer is known only from the server's reply to Hello, so this check can't move above it.
    if (!c->Extension("STARTTLS")) {
      return Fail(fmt::format(
          "{} does not offer STARTTLS; try TLS mode \"none\" on port 25, or \"tls\" on port 465",
          address));
    }
    // The upgrade comes before the login so that in this mode the password travels encrypted.
    QF_TRY(c->StartTLS(), "STARTTLS failed");
  }
  // An empty username skips the login, as a relay without authentication needs.
  if (const std::string user(text::TrimSpace(cfg.Str("username"))); !user.empty()) {
    QF_TRY(c->AuthPlain(user, cfg.Str("password")), "the server rejected the login");
  }
  QF_TRY(c->Mail(envelope_from),
         fmt::format("the server rejected the From address {}", Quote(from)));
  // One refused recipient ends the send before Data, so the mail then goes to nobody rather than
  // to some of the list. Both lists have the same order, and the error quotes the address as it
  // was entered.
  for (size_t i = 0; i < to.size(); ++i) {
    QF_TRY(c->Rcpt(envelope_to[i]),
           fmt::format("the server rejected the recipient {}", Quote(to[i])));
  }
  QF_TRY(c->Data(), "the server refused the message body");
  QF_TRY(c->Write(buildMIME(from, to, msg)), "sending the body failed");
  // The server takes or refuses the message only in its reply here, so success can't be reported
  // any earlier.
  QF_TRY(c->EndData(), "the server rejected the message");
  (void)c->Quit();  // the message is delivered whatever QUIT meets
  result.response_code = 0;
  result.detail = "delivered";
  return {};
}

// The keys must match the names that Validate and Send read from the config, and the TLS choices
// must match the modes Validate accepts. The default port repeats kDefaultPort as text, so the two
// have to change together.
std::vector<Field> Email::Fields() const {
  return {
      {.key = "host", .label = "SMTP host", .kind = "text", .required = true},
      {.key = "port",
       .label = "Port",
       .help = "587 for STARTTLS, 465 for implicit TLS, 25 for an unauthenticated relay.",
       .kind = "number",
       .default_value = "587"},
      {.key = "tls_mode",
       .label = "TLS",
       .kind = "choice",
       .default_value = "starttls",
       .choices = {"starttls", "tls", "none"}},
      {.key = "username", .label = "Username", .kind = "text"},
      {.key = "password",
       .label = "Password",
       .help = "Stored encrypted. It is never shown again \u2014 replace it to change it.",
       .kind = "password"},
      {.key = "from", .label = "From address", .kind = "text", .required = true},
      {.key = "to",
       .label = "Recipients",
       .help = "Comma separated.",
       .kind = "text",
       .required = true},
      {.key = "insecure_skip_verify",
       .label = "Skip certificate verification",
       .help = "For an internal relay with a self-signed certificate.",
       .kind = "bool"},
  };
}

}  // namespace quillfern::notify
