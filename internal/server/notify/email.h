// The e-mail channel type: each notification as one two-part MIME message (the rendered body as
// plain text, and a small HTML view of the message's fields) through the SMTP server the
// channel names, one connection per message. Its connections do not pass the outbound address
// guard: mail relays are internal by nature. Stateless: Send runs on every worker and request
// thread at once.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/server/notify/message.h"
#include "internal/server/notify/registry.h"

namespace quillfern::notify {

// The boundary of every message's two parts.
inline constexpr std::string_view kMIMEBoundary = "quillfern-boundary-8f2a1c";

// The recipients of a "to" text: split at commas, trimmed, empty pieces dropped, in order.
std::vector<std::string> splitAddresses(std::string_view text);
// "&", "<", ">", "\"" and "'" as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", in one pass.
std::string escapeHTML(std::string_view text);
// The HTML part, on one line: the subject under the severity's colour, then every row of
// messageRows and the link to the alert when there is one.
std::string htmlBody(const Message& m);
// The message as it goes out: From, To, Subject (RFC 2047 words when it needs them), Date,
// MIME-Version, References (with an instance id) and Content-Type header lines, then the plain
// text and HTML parts under kMIMEBoundary. from and the recipients are the header texts.
std::string buildMIME(std::string_view from, const std::vector<std::string>& to, const Message& m);

// Type "email". Not rate limited.
class Email : public Notifier, public Fielder {
 public:
  // "not configured" without a host, else "%s:%d → %s": host, port (587 when unset) and the
  // recipients as entered.
  std::string Describe(const Config& cfg) const override;
  std::string Label() const override { return "Email"; }
  // One SMTP conversation under the send's deadline: connect (15 s at most, TLS from the first
  // byte in mode "tls"), EHLO "localhost", STARTTLS in mode "starttls", AUTH PLAIN when a user
  // name is set, MAIL FROM and RCPT TO with the bare addresses, the message, QUIT. Each step
  // fails with its own text and the server's reply; on success the result is {0, "delivered"}.
  Status Send(std::stop_token stop, const Config& cfg, const Message& msg,
              Result& result) const override;
  std::string Type() const override { return "email"; }
  // The host, a port from 1 to 65535, a known TLS mode, a From address and at least one
  // recipient that parse as RFC 5322 mailboxes, and no password without a user name; the first
  // failing rule is reported.
  Status Validate(const Config& cfg) const override;
  std::vector<Field> Fields() const override;
};

}  // namespace quillfern::notify
