/*
 * Checks the email channel type at two levels: its pure parts (field list, config rules, address
 * splitting, HTML and MIME text) by comparing exact strings, and its SMTP conversation by sending
 * to a scripted receiver on loopback. The channel is reached through the registry, so registration
 * is exercised by every test that validates, describes or sends. In the sending tests a Script
 * says how the server behaves, receiver() starts it, channel() builds a config pointing at its
 * port, and send() returns the outcome, which is then compared with the lines the receiver
 * recorded. A test CA shared by the suite has to exist before a TLS receiver starts.
 */
#include "internal/server/notify/email.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "internal/platform/smtp/smtp_testing.h"
#include "internal/platform/testpki/testpki.h"

namespace quillfern::notify {
namespace {

using namespace std::chrono_literals;
using smtp::testing::Receiver;
using smtp::testing::Script;
using smtp::testing::Security;
using smtp::testing::Session;

// Finds the channel by its type name, as registered. A null result aborts the whole binary,
// because a reference has to be returned; ASSERT_NE can't be used here, since it returns without a
// value.
const Notifier& email() {
  const Notifier* n = Lookup("email");
  EXPECT_NE(n, nullptr);
  if (n == nullptr) std::abort();
  return *n;
}

// The time is fixed so that the exact dates expected below hold: 1,787,000,000 s after the epoch
// is 2026-08-17 20:53:20 UTC, which appears in the HTML "At" row and in the Date header.
Message sample() {
  return SampleMessage("https://mon.example", std::chrono::sys_seconds(1'787'000'000s));
}

TEST(Email, Registered) {
  const Notifier& n = email();
  EXPECT_EQ(n.Type(), "email");
  EXPECT_EQ(n.Label(), "Email");
  EXPECT_EQ(dynamic_cast<const RateLimited*>(&n), nullptr);  // not paced
  // The login name is not among the secrets, only the password is; a new secret field has to be
  // added to this set.
  EXPECT_EQ(SecretFields(n), (std::set<std::string, std::less<>>{"password"}));
  const auto* fielder = dynamic_cast<const Fielder*>(&n);
  ASSERT_NE(fielder, nullptr);
  std::vector<Field> fields = fielder->Fields();
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const Field& f : fields) {
    // Packs a field into one string, key:kind=default, with a "!" when it is required.
    // "port:number=587" is thus an optional number with default 587, and "host:text=!" a required
    // text without a default.
    keys.push_back(f.key + ":" + f.kind + "=" + f.default_value + (f.required ? "!" : ""));
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"host:text=!", "port:number=587", "tls_mode:choice=starttls",
                                      "username:text=", "password:password=", "from:text=!",
                                      "to:text=!", "insecure_skip_verify:bool="}));
  fields[2].choices.clear();  // each call gives a fresh copy
  // Index 2 is tls_mode, so this check relies on the field order compared above.
  EXPECT_EQ(fielder->Fields()[2].choices, (std::vector<std::string>{"starttls", "tls", "none"}));
}

// Each case lays a few changes over a config that passes, so an error can only come from the
// changed keys. Texts are compared in full because the user sees them.
TEST(Email, Validate) {
  const Config good = {{"host", "smtp.example.org"},
                       {"port", "587"},
                       {"tls_mode", "starttls"},
                       {"from", "Ops <ops@example.org>"},
                       {"to", "a@example.org"}};
  struct {
    Config change;  // over good; a value of "\x7f" removes the key
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"host", "  "}}, "an email channel needs an SMTP host"},
      {{{"port", ""}}, "port must be between 1 and 65535, got \"\""},
      {{{"port", "\x7f"}}, "port must be between 1 and 65535, got \"\""},
      {{{"port", "0"}}, "port must be between 1 and 65535, got \"0\""},
      {{{"port", "70000"}}, "port must be between 1 and 65535, got \"70000\""},
      {{{"port", "x25"}}, "port must be between 1 and 65535, got \"x25\""},
      {{{"port", " 25"}}, ""},
      {{{"tls_mode", "STARTTLS"}}, "TLS must be starttls, tls or none"},
      {{{"tls_mode", ""}}, ""},
      {{{"tls_mode", "none"}}, ""},
      {{{"tls_mode", "tls"}}, ""},
      {{{"from", ""}}, "the From address does not parse: no address"},
      {{{"from", "ops"}}, "the From address does not parse: missing @ in the address"},
      {{{"from", "  ops@example.org  "}}, ""},
      {{{"to", " , ,"}}, "an email channel needs at least one recipient"},
      {{{"to", "a@example.org, b"}}, "recipient \"b\" does not parse: missing @ in the address"},
      {{{"to", " a@example.org ,, B <b@example.org> "}}, ""},
      {{{"password", "pw"}}, "a password was given with no username"},
      {{{"password", "pw"}, {"username", " "}}, "a password was given with no username"},
      {{{"password", "pw"}, {"username", "mailer"}}, ""},
      {{{"username", "mailer"}}, ""},
      // The first failing rule is the one reported.
      {{{"host", ""}, {"port", "0"}}, "an email channel needs an SMTP host"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's changes out of the next.
    Config cfg = good;
    for (const auto& [k, v] : c.change) {
      // Erasing tells a missing key from an empty one. For the port both must give the same text,
      // with the value quoted as "".
      if (v == "\x7f") {
        cfg.erase(k);
      } else {
        cfg[k] = v;
      }
    }
    Status st = email().Validate(cfg);
    // A Status is true on success, so an empty want means that the config is accepted.
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
}

// Describe has to cope with configs that Validate would refuse, such as the empty one. The
// recipients appear as entered, not split and rejoined, and an IPv6 host gets no brackets: "::1"
// with port 2525 reads "::1:2525".
TEST(Email, Describe) {
  struct {
    Config cfg;
    const char* want;
  } cases[] = {
      {{}, "not configured"},
      {{{"host", "smtp.example.org"}, {"port", "465"}, {"to", "a@x, b@x"}},
       "smtp.example.org:465 \u2192 a@x, b@x"},
      {{{"host", "smtp.example.org"}, {"to", "a@x"}}, "smtp.example.org:587 \u2192 a@x"},
      {{{"host", "::1"}, {"port", "2525"}, {"to", "a@x"}}, "::1:2525 \u2192 a@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(email().Describe(c.cfg), c.want);
}

// Pieces keep their display names: "B <b@x>, a@x" gives "B <b@x>" and "a@x". Text made of
// separators and blanks alone gives an empty list, which is what lets Validate report a missing
// recipient.
TEST(Email, SplitAddresses) {
  struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"a@x", {"a@x"}},
      {" a@x ,b@x,, \tc@x ", {"a@x", "b@x", "c@x"}},
      {"B <b@x>, a@x", {"B <b@x>", "a@x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAddresses(c.in), c.want) << c.in;
}

TEST(Email, HTMLPart) {
  // The ampersand comes first in the input and must be escaped just once: replacing it after "<"
  // would turn "&lt;" into "&amp;lt;".
  EXPECT_EQ(escapeHTML("a&b<c>\"d\"'e'"), "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39;");
  Message m = sample();
  // Markup in both the host name and the subject shows that the table cells and the heading are
  // each escaped.
  m.hostname = "web<01>";
  m.subject = "[TEST] web<01> & co";
  EXPECT_EQ(
      htmlBody(m),
      "<div style=\"font-family:system-ui,sans-serif;font-size:14px;color:#111\">"
      "<div style=\"border-left:4px solid #c0392b;padding:8px 12px;margin-bottom:12px\">"
      "<strong>[TEST] web&lt;01&gt; &amp; co</strong></div>"
      "<table cellpadding=\"4\" style=\"border-collapse:collapse;font-size:13px\">"
      "<tr><td style=\"color:#666\">Host</td><td><strong>web&lt;01&gt;</strong></td></tr>"
      "<tr><td style=\"color:#666\">Entity</td><td><strong>/var</strong></td></tr>"
      "<tr><td style=\"color:#666\">Rule</td><td><strong>Filesystem usage</strong></td></tr>"
      "<tr><td style=\"color:#666\">Metric</td><td><strong>fs.used_pct</strong></td></tr>"
      "<tr><td style=\"color:#666\">Value</td><td><strong>94.2</strong></td></tr>"
      "<tr><td style=\"color:#666\">Threshold</td><td><strong>90</strong></td></tr>"
      "<tr><td style=\"color:#666\">State</td><td><strong>critical (was warning)</strong></td></tr>"
      "<tr><td style=\"color:#666\">Why</td><td><strong>6 of the last 10 samples were at or "
      "above 90%</strong></td></tr>"
      "<tr><td style=\"color:#666\">At</td><td><strong>2026-08-17 20:53:20 UTC</strong></td></tr>"
      "</table><p><a href=\"https://mon.example/alerts/4711\">Open this alert in "
      "Quillfern</a></p></div>");

  // Every row, also an empty one, and no link without an address; a recovery is green.
  Message bare;
  bare.severity = "ok";
  bare.at = 0;
  const std::string html = htmlBody(bare);
  EXPECT_NE(html.find("solid #2e9e5b;"), std::string::npos);
  EXPECT_NE(html.find("<td style=\"color:#666\">Host</td><td><strong></strong></td>"),
            std::string::npos);
  EXPECT_EQ(html.find("<a href"), std::string::npos);
}

// The non-ASCII dash forces the subject into an RFC 2047 word, where a space becomes "_" and the
// dash its three UTF-8 bytes, =E2=80=94. Recipients are joined with ", " and keep their display
// names.
TEST(Email, MIMEMessage) {
  const Message m = sample();
  EXPECT_EQ(buildMIME("Ops <ops@example.org>", {"a@example.org", "B <b@example.org>"}, m),
            "From: Ops <ops@example.org>\r\n"
            "To: a@example.org, B <b@example.org>\r\n"
            "Subject: =?utf-8?q?[TEST]_web-01_/var_=E2=80=94_Filesystem_usage?=\r\n"
            "Date: Mon, 17 Aug 2026 20:53:20 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "References: <alert-4711@quillfern>\r\n"
            "Content-Type: multipart/alternative; boundary=quillfern-boundary-8f2a1c\r\n"
            "\r\n"
            "--quillfern-boundary-8f2a1c\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n" +
                m.body +
                "\r\n\r\n"
                "--quillfern-boundary-8f2a1c\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "\r\n" +
                htmlBody(m) +
                "\r\n\r\n"
                "--quillfern-boundary-8f2a1c--\r\n");

  Message plain = m;
  // Without an instance id there is no alert to thread under, so the References line must be
  // absent altogether.
  plain.instance_id = 0;
  plain.subject = "[WARNING] web-01 load";
  const std::string out = buildMIME("ops@example.org", {"a@example.org"}, plain);
  EXPECT_EQ(out.find("References:"), std::string::npos);
  // Searching with the line breaks on both sides proves that the plain ASCII subject is a whole
  // header line, left unencoded.
  EXPECT_NE(out.find("\r\nSubject: [WARNING] web-01 load\r\n"), std::string::npos);
}

// Sends through receivers of our own on loopback; the test CA is the one root this binary's
// clients trust while the suite runs.
class EmailSend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The qualified name is needed: inside this namespace plain Result is the outcome of a send,
    // not the value-or-error template.
    quillfern::Result<std::unique_ptr<testpki::TrustedCA>> ca = testpki::TrustedCA::Make();
    ASSERT_TRUE(ca) << ca.error().text();
    // Ownership passes to the static pointer, as the CA has to outlive every test of the suite;
    // TearDownTestSuite deletes it.
    ca_ = ca->release();
  }
  static void TearDownTestSuite() { delete ca_; }

  static std::unique_ptr<Receiver> receiver(Script script, std::string host = "127.0.0.1") {
    // A TLS script without a certificate of its own gets one from the trusted test CA. A script
    // that brings its own keeps it, which the self-signed test depends on.
    if (script.security != Security::kPlain && script.pki.leaf_pem.empty()) script.pki = ca_->pki();
    auto rx = Receiver::Start(std::move(host), std::move(script));
    EXPECT_TRUE(rx) << rx.error().text();
    // Callers dereference the pointer at once, so a receiver that did not start ends the run here.
    if (!rx) std::abort();
    return std::move(*rx);
  }

  // A channel of rx: mode none, a login, a From with a display name and two recipients.
  static Config channel(const Receiver& rx, std::string host = "127.0.0.1") {
    // The host must be the one the receiver listens on, so a test that starts it elsewhere passes
    // the same host to both. The blanks around the From text are part of the input; the trimmed
    // form is what headers and errors must show.
    return {{"host", std::move(host)},
            {"port", std::to_string(rx.Port())},
            {"tls_mode", "none"},
            {"username", " mailer "},
            {"password", "s3cret"},
            {"from", " Ops Team <ops@example.org> "},
            {"to", "a@example.org, B Second <b@example.org>"}};
  }

  // Returns the result with the error text, empty on success, so that failing tests can also check
  // that the result was left untouched.
  static std::pair<Result, std::string> send(const Config& cfg, const Message& m = sample()) {
    Result res;
    // The empty stop token can never signal a stop; a test that needs one calls Send itself.
    Status st = email().Send({}, cfg, m, res);
    return {res, st ? "" : st.error().text()};
  }

  static testpki::TrustedCA* ca_;
};

testpki::TrustedCA* EmailSend::ca_ = nullptr;

// What the receiver reads from a complete send with channel()'s config, in order. The AUTH line
// follows from the login set there, so the two change together. The failure cases take prefixes by
// position: the first 3 lines end with MAIL FROM, 5 with the second RCPT TO, 6 with DATA. Adding
// or moving a line shifts those cuts.
const std::vector<std::string> kConversation = {
    "EHLO localhost",
    "AUTH PLAIN AG1haWxlcgBzM2NyZXQ=",
    "MAIL FROM:<ops@example.org> BODY=8BITMIME SMTPUTF8",
    "RCPT TO:<a@example.org>",
    "RCPT TO:<b@example.org>",
    "DATA",
    "QUIT",
};

TEST_F(EmailSend, TheConversationAndTheMessage) {
  auto rx = receiver(Script{});
  Message m = sample();
  // Bare line feeds and leading dots are the two things SMTP transport has to alter, so the body
  // holds both.
  m.body = "first line\n.a line that begins with a dot\n..and two\nlast\n";
  const auto [res, err] = send(channel(*rx), m);
  ASSERT_EQ(err, "");
  EXPECT_EQ(res.response_code, 0);
  EXPECT_EQ(res.detail, "delivered");
  const Session s = rx->First();
  EXPECT_FALSE(s.tls);
  // The envelope carries the bare addresses, the headers the texts as entered (trimmed).
  EXPECT_EQ(s.lines, kConversation);
  const std::string want =
      buildMIME("Ops Team <ops@example.org>", {"a@example.org", "B Second <b@example.org>"}, m);
  std::string crlf;  // as the receiver reads it: every line feed a CRLF
  for (size_t i = 0; i < want.size(); ++i) {
    // A CR is added only where one is missing: "last\n" becomes "last\r\n", while header lines
    // that already end in CRLF stay as they are. The test for index 0 keeps want[i - 1] in range.
    if (want[i] == '\n' && (i == 0 || want[i - 1] != '\r')) crlf += '\r';
    crlf += want[i];
  }
  EXPECT_EQ(s.message, crlf);
  // The message is the text after the receiver took the extra dots off again, so it must match
  // what was composed.
  EXPECT_NE(s.message.find("\r\n.a line that begins with a dot\r\n..and two\r\n"),
            std::string::npos);
  // The data is the text as it travelled, with one more dot before each line that starts with one:
  // ".a" went out as "..a" and "..and" as "...and". Without this a line holding a single dot would
  // end the message early.
  EXPECT_NE(s.data.find("\r\n..a line that begins with a dot\r\n...and two\r\n"),
            std::string::npos);
}

// After STARTTLS the client must greet again, because what the server said before encryption no
// longer counts. The expected lines are therefore a greeting, STARTTLS and then the full
// conversation, with the login sent only once TLS is up.
TEST_F(EmailSend, StartTLSThenGreetsAgain) {
  Script script;
  script.security = Security::kStartTLS;
  auto rx = receiver(std::move(script));
  Config cfg = channel(*rx);
  cfg["tls_mode"] = "starttls";
  const auto [res, err] = send(cfg);
  ASSERT_EQ(err, "");
  const Session s = rx->First();
  EXPECT_TRUE(s.tls);
  std::vector<std::string> want = {"EHLO localhost", "STARTTLS"};
  want.insert(want.end(), kConversation.begin(), kConversation.end());
  EXPECT_EQ(s.lines, want);
}

// With TLS from the first byte the SMTP lines equal those of a plain session, with no STARTTLS
// among them. The IPv6 literal goes into the config without brackets.
TEST_F(EmailSend, ImplicitTLSToAnIPv6Literal) {
  Script script;
  script.security = Security::kImplicitTLS;
  auto rx = receiver(std::move(script), "::1");
  Config cfg = channel(*rx, "::1");
  cfg["tls_mode"] = "tls";
  const auto [res, err] = send(cfg);
  ASSERT_EQ(err, "");
  const Session s = rx->First();
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.lines, kConversation);
}

TEST_F(EmailSend, CertificatesAreVerifiedUnlessSwitchedOff) {
  quillfern::Result<testpki::PKI> self = testpki::MakeSelfSigned();
  ASSERT_TRUE(self);
  // The empty value leaves verification on and "true" turns it off; nothing else differs between
  // the two rounds.
  for (const char* skip : {"", "true"}) {
    Script script;
    script.security = Security::kImplicitTLS;
    // This certificate does not come from the test CA. Setting it here stops receiver() from
    // putting in a trusted one.
    script.pki = *self;
    auto rx = receiver(std::move(script));
    Config cfg = channel(*rx);
    cfg["tls_mode"] = "tls";
    cfg["insecure_skip_verify"] = skip;
    const auto [res, err] = send(cfg);
    if (std::string_view(skip).empty()) {
      EXPECT_EQ(err, "could not connect to " + rx->Address() +
                         ": tls: certificate verify failed: self-signed certificate");
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Each case breaks one step and checks three things: the error names that step and quotes the
// server's reply, the result keeps its defaults, and the receiver got nothing after the refused
// command, not even QUIT.
TEST_F(EmailSend, FailuresNameTheirStep) {
  // Takes any argument, so it can stand for "no change" in both the script and the config column.
  const auto none = [](auto&) {};
  struct {
    const char* name;
    std::function<void(Script&)> script;
    std::function<void(Config&)> config;
    std::string want;                // "@" stands for the receiver's address
    std::vector<std::string> lines;  // what the receiver was sent
  } cases[] = {
      {"no STARTTLS",
       none,
       [](Config& c) { c["tls_mode"] = "starttls"; },
       "@ does not offer STARTTLS; try TLS mode \"none\" on port 25, or \"tls\" on port 465",
       {"EHLO localhost"}},
      {"greeting",
       [](Script& s) { s.greeting = "554 5.3.2 not today"; },
       none,
       "@ answered, but not as an SMTP server: 554 5.3.2 not today",
       {}},
      {"HELO",
       [](Script& s) {
         // Refusing EHLO makes the client fall back to HELO, which is how the reply set for HELO
         // comes into play.
         s.refuse_ehlo = true;
         s.replies["HELO"] = "501 5.5.4 who are you";
       },
       none,
       "the server did not take our greeting: HELO: 501 5.5.4 who are you",
       {"EHLO localhost", "HELO localhost"}},
      {"login",
       [](Script& s) { s.password = "other"; },
       none,
       "the server rejected the login: 535 5.7.8 credentials invalid",
       {"EHLO localhost", "AUTH PLAIN AG1haWxlcgBzM2NyZXQ="}},
      {"from",
       [](Script& s) { s.replies["MAIL"] = "553 5.7.1 not you"; },
       none,
       "the server rejected the From address \"Ops Team <ops@example.org>\": 553 5.7.1 not you",
       {kConversation.begin(), kConversation.begin() + 3}},
      // Nothing is sent when one recipient is refused.
      {"second of three recipients",
       [](Script& s) { s.replies["RCPT TO:<b@"] = "550 5.1.1 no such user"; },
       [](Config& c) { c["to"] += ", c@example.org"; },
       "the server rejected the recipient \"B Second <b@example.org>\": 550 5.1.1 no such user",
       {kConversation.begin(), kConversation.begin() + 5}},
      {"data",
       [](Script& s) { s.replies["DATA"] = "554 5.5.1 no valid recipients"; },
       none,
       "the server refused the message body: 554 5.5.1 no valid recipients",
       {kConversation.begin(), kConversation.begin() + 6}},
      {"end of data",
       [](Script& s) { s.data_reply = "552 5.3.4 message too big"; },
       none,
       "the server rejected the message: 552 5.3.4 message too big",
       {kConversation.begin(), kConversation.begin() + 6}},
  };
  for (const auto& c : cases) {
    Script script;
    // The script is changed before the receiver starts because starting consumes it; the config is
    // changed afterwards because it needs the receiver's port.
    c.script(script);
    auto rx = receiver(std::move(script));
    Config cfg = channel(*rx);
    c.config(cfg);
    const auto [res, err] = send(cfg);
    std::string want = c.want;
    // The port is known only at run time, so a leading "@" is replaced by the receiver's address
    // here.
    if (want.starts_with("@")) want = rx->Address() + want.substr(1);
    EXPECT_EQ(err, want) << c.name;
    EXPECT_EQ(res.response_code, 0) << c.name;
    EXPECT_EQ(res.detail, "") << c.name;
    EXPECT_EQ(rx->First().lines, c.lines) << c.name;
  }
}

TEST_F(EmailSend, NoCredentialsInTheClearToAHostThatIsNotLocal) {
  auto rx = receiver(Script{}, "127.0.0.2");
  const auto [res, err] = send(channel(*rx, "127.0.0.2"));
  EXPECT_EQ(err, "the server rejected the login: unencrypted connection");
  EXPECT_EQ(rx->First().lines, (std::vector<std::string>{"EHLO localhost"}));
}

TEST_F(EmailSend, NoServer) {
  int port = 0;
  {
    auto rx = receiver(Script{});
    // The receiver is destroyed at the end of this block and its port outlives it, which yields a
    // port that refuses connections.
    port = rx->Port();
  }
  Config cfg = {{"host", "127.0.0.1"},
                {"port", std::to_string(port)},
                {"from", "ops@example.org"},
                {"to", "a@example.org"}};
  const auto [res, err] = send(cfg);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  // The address appears twice: once from the channel's own text and once from the dial error it
  // wraps.
  EXPECT_EQ(err,
            "could not connect to " + at + ": dial tcp " + at + ": connect: connection refused");
}

TEST_F(EmailSend, AStopEndsTheConversation) {
  Script script;
  script.replies["MAIL"] = "";  // reads MAIL FROM, then answers nothing
  auto rx = receiver(std::move(script));
  std::stop_source stop;
  // Declared after the stop source it refers to, so it is joined before that source is destroyed,
  // also when an assertion leaves the test early.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  Result res;
  const auto before = std::chrono::steady_clock::now();
  Status st = email().Send(stop.get_token(), channel(*rx), sample(), res);
  ASSERT_FALSE(st);
  // The error names the step that was waiting when the stop came, here MAIL FROM, and gives
  // cancellation as the cause rather than a time-out.
  EXPECT_EQ(st.error().text(),
            "the server rejected the From address \"Ops Team <ops@example.org>\": operation was "
            "canceled");
  // The stop comes after 200 ms; the wide bound allows for slow machines and still shows that the
  // wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
}  // namespace quillfern::notify
